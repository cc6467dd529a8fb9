#include "config/translations.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace quorvane::config {
namespace {

std::set<std::string> placeholder_names(const std::string& text) {
  static const std::regex re(R"(\{(\w+)\})");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

TEST(TranslationTable, SizesAndEnglishOnlyKeys) {
  const auto& t = translations();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_GE(t.at("en").size(), 1287u);
  EXPECT_GE(t.at("pl").size(), 1284u);
  std::set<std::string> english_only;
  for (const auto& [key, text] : t.at("en"))
    if (!t.at("pl").count(key)) english_only.insert(key);
  for (const auto& [key, text] : t.at("pl")) EXPECT_TRUE(t.at("en").count(key)) << key;
  EXPECT_EQ(english_only, (std::set<std::string>{"Link expired or invalid. Request a new link.", "What to migrate:",
                                                 "Open the guides directly in the panel using the menu on the left."}));
}

TEST(TranslationTable, PlaceholderParityAndNoDoubledBraces) {
  const auto& t = translations();
  int sentence_keys = 0;
  for (const auto& [key, en] : t.at("en")) {
    if (key == en) ++sentence_keys;
    auto key_names = placeholder_names(key);
    if (!key_names.empty()) {
      EXPECT_EQ(key_names, placeholder_names(en)) << key;
    }
    auto pl = t.at("pl").find(key);
    if (pl != t.at("pl").end()) {
      EXPECT_EQ(placeholder_names(en), placeholder_names(pl->second)) << key;
    }
    EXPECT_EQ(en.find("{{"), std::string::npos);
    EXPECT_EQ(en.find("}}"), std::string::npos);
  }
  EXPECT_GE(sentence_keys, 1209);
}

// A counted text agrees with its number in both languages (Polish: 1 baza,
// 2-4 bazy except 12-14, else baz), and every form stands beside its text.
TEST(TranslationTable, CountedTextsAgreeWithTheirNumber) {
  const std::string key = "Serial migration completed: {done} databases.";
  struct Case {
    const char* lang;
    long long n;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"en", 1, "Serial migration completed: 1 database."},  {"en", 2, "Serial migration completed: 2 databases."},
      {"en", 0, "Serial migration completed: 0 databases."}, {"de", 1, "Serial migration completed: 1 database."},
      {"pl", 1, "Migracja seryjna zakończona: 1 baza."},      {"pl", 3, "Migracja seryjna zakończona: 3 bazy."},
      {"pl", 5, "Migracja seryjna zakończona: 5 baz."},       {"pl", 12, "Migracja seryjna zakończona: 12 baz."},
      {"pl", 22, "Migracja seryjna zakończona: 22 bazy."},    {"pl", 0, "Migracja seryjna zakończona: 0 baz."},
      {"pl", 111, "Migracja seryjna zakończona: 111 baz."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_text(c.lang, counted_key(c.lang, key, c.n), {{"done", std::to_string(c.n)}}), c.expected)
        << c.lang << " " << c.n;
  // A text without counted forms is its own key for every number.
  EXPECT_EQ(counted_key("pl", "Stopped", 1), "Stopped");
  for (const auto& [lang, table] : translations())
    for (const auto& [form_key, text] : table)
      for (const std::string form : {" [one]", " [few]"})
        if (form_key.ends_with(form)) {
          const std::string base = form_key.substr(0, form_key.size() - form.size());
          ASSERT_TRUE(table.count(base)) << lang << ": " << form_key;
          EXPECT_EQ(placeholder_names(text), placeholder_names(table.at(base))) << lang << ": " << form_key;
        }
}

struct LookupCase {
  const char* lang;
  const char* key;
  TextArgs args;
  std::string expected;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ChoosesLanguageAndFills) {
  const auto& c = GetParam();
  EXPECT_EQ(get_text(c.lang, c.key, c.args), c.expected);
}

const char* kAttempts = "Too many failed attempts. Try again in {minutes}min {seconds}s.";
const char* kSpecial = "Password must contain at least one special character (!@#$%^&*()_+-=[]{}|;:,.<>?)";

INSTANTIATE_TEST_SUITE_P(
    Rules, Lookup,
    ::testing::Values(
        LookupCase{"pl", "Dashboard", {}, "Pulpit"}, LookupCase{"PL", "Dashboard", {}, "Dashboard"},
        LookupCase{"de", "Dashboard", {}, "Dashboard"}, LookupCase{" pl", "Dashboard", {}, "Dashboard"},
        LookupCase{"pl-PL", "Dashboard", {}, "Dashboard"}, LookupCase{"", "Dashboard", {}, "Dashboard"},
        LookupCase{"en", "Rows", {}, "Rows (approx.)"},
        LookupCase{"en", kAttempts, {{"minutes", "3"}}, kAttempts},
        LookupCase{"en", kAttempts, {{"minutes", "3"}, {"seconds", "5"}}, "Too many failed attempts. Try again in 3min 5s."},
        LookupCase{"en", "Backup report single title", {{"db", "shop"}}, "Backup report: shop"},
        LookupCase{"en", "SQL dump ready ({size} MB) — LZMA compression starting...", {{"size", "3"}},
                   "SQL dump ready (3 MB) — LZMA compression starting..."},
        LookupCase{"pl", "SQL dump ready ({size} MB) — LZMA compression starting...", {{"size", "3"}},
                   "Zrzut SQL gotowy (3 MB) — start kompresji LZMA..."},
        LookupCase{"pl", "SQL dump ready ({size}) — LZMA compression starting...", {{"size", "512 B"}},
                   "Zrzut SQL gotowy (512 B) — start kompresji LZMA..."},
        LookupCase{"pl", "Backup report single title", {{"db", "shop"}}, "Raport backupu: shop"},
        LookupCase{"pl", "No such key {n}", {{"n", "7"}, {"unused", "x"}}, "No such key 7"},
        LookupCase{"en", kSpecial, {}, kSpecial},
        LookupCase{"pl", "What to migrate:", {}, "What to migrate:"},
        LookupCase{"pl", "Link expired or invalid. Request a new link.", {}, "Link expired or invalid. Request a new link."},
        LookupCase{"en", "Report body backup single", {},
                   "Backup of database {db} completed.\n\nStatus: {info}\nSize: {size_kb} KB\n\nCSV and PDF report attached."}));

TEST(Lookup, FormattingFailuresOtherThanMissingNamesAreRaised) {
  EXPECT_THROW(get_text("en", kSpecial, {{"x", "1"}}), core::InvalidValueError);
  EXPECT_THROW(get_text("en", "unpaired { brace", {{"x", "1"}}), core::InvalidValueError);
  EXPECT_THROW(get_text("en", "unpaired } brace", {{"x", "1"}}), core::InvalidValueError);
  EXPECT_THROW(get_text("en", "numbered {0}", {{"x", "1"}}), core::InvalidValueError);
  EXPECT_EQ(get_text("en", "doubled {{x}}", {{"x", "1"}}), "doubled {x}");
  EXPECT_THROW(format_text("{x}", {}, false), core::InvalidValueError);
}

}  // namespace
}  // namespace quorvane::config
