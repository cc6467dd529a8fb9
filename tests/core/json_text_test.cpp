// Stored JSON text written compactly and in ASCII without being decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_text.hpp"

namespace quorvane::core {
namespace {

TEST(CompactAsciiJsonText, DropsBlanksOutsideStringsAndEscapesWhatIsNotAscii) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"([{"date": "2024-05-10", "size_kb": 12.50}, {"a b": [1, 2] }])",
       R"([{"date":"2024-05-10","size_kb":12.50},{"a b":[1,2]}])"},
      {"\n{ \"q\" : \"say \\\" , \\\\\" ,\t\"k\": null }\r\n", R"({"q":"say \" , \\","k":null})"},
      {"[\"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xe2\x80\xa8\", \"\xf0\x9f\x98\x80\"]",
       R"(["za\u017c\u00f3\u0142\u0107 \u2028","\ud83d\ude00"])"},
      {"[\"\xff\"]", R"(["\ufffd"])"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = compact_ascii_json_text(c.text);
    EXPECT_EQ(got, c.want);
    // Compacting must not change the meaning. Empty text and the one with the raw byte ff are not
    // valid JSON, so they have no parsed value to compare.
    if (!got.empty() && c.text.find('\xff') == std::string::npos) {
      EXPECT_EQ(json::parse(got), json::parse(c.text));
    }
  }
}

}  // namespace
}  // namespace quorvane::core
