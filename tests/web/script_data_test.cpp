// Data in script blocks: nothing a value holds can end the element, and
// every raw template variable is such data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/json_read.hpp"
#include "web/script_data.hpp"

namespace quorvane::web {
namespace {

TEST(ScriptBlockJson, EscapesWhatCouldEndTheElementAndReadsBack) {
  const std::vector<std::string> values = {
      "</script><script>alert(1)</script>", "<!-- x", "a & b > c", "line\u2028sep\u2029para", "zażółć", "]]>",
  };
  for (const auto& v : values) {
    const core::json doc = {{"error", v}, {"list", core::json::array({v})}};
    const std::string text = script_block_json(doc);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << v;
    EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos) << v;
    EXPECT_EQ(text.find("\xE2\x80\xA9"), std::string::npos) << v;
    EXPECT_EQ(text.find('\n'), std::string::npos) << v;
    EXPECT_EQ(core::read_json(text), doc) << v;
  }
}

// Every triple-brace variable of the templates stands alone inside a
// <script type="application/json"> element and is named *_json (the views
// fill those with script_block_json).
TEST(ScriptBlockJson, RawTemplateVariablesAreScriptData) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(QV_SOURCE_DIR) / "templates";
  ASSERT_TRUE(fs::is_directory(dir));
  const std::regex raw(R"(\{\{\{\s*([^}\s]+)\s*\}\}\}|\{\{&\s*([^}\s]+)\s*\}\})");
  const std::regex allowed(R"(<script type="application/json" id="[A-Za-z0-9_-]+">\{\{\{([a-z_]+_json)\}\}\}</script>)");
  int seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::string rest = std::regex_replace(text, allowed, "");
    for (std::sregex_iterator it(text.begin(), text.end(), allowed), end; it != end; ++it) ++seen;
    std::smatch m;
    EXPECT_FALSE(std::regex_search(rest, m, raw)) << entry.path().filename() << ": " << m.str();
  }
  EXPECT_GE(seen, 4);
}

}  // namespace
}  // namespace quorvane::web
