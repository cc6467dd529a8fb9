// The client character sets that MySQL objects are made under in the
// tests of dumps: a name, the client's option, and a text literal whose
// bytes are one character of that set.
#pragma once

#include <string>
#include <vector>

namespace quorvane::test_support {

struct MysqlCreationSetting {
  std::string name, option, prelude, text;
};

inline std::vector<MysqlCreationSetting> mysql_charset_settings() {
  return {
      {"gbk", "--default-character-set=gbk", "", "'\xb5\xa1'"},
      {"big5", "--default-character-set=big5", "", "'\xa4\xa4'"},
      {"sjis", "--default-character-set=sjis", "", "'\x82\xa0'"},
      {"cp932", "--default-character-set=cp932", "", "'\x82\xa0'"},
      {"gb18030", "--default-character-set=gb18030", "", "'\xb5\xa1'"},
      {"latin1", "--default-character-set=latin1", "", "'\xe9'"},
      {"utf8mb4", "--default-character-set=utf8mb4", "", "'\xc3\xa9'"},
  };
}

}  // namespace quorvane::test_support
