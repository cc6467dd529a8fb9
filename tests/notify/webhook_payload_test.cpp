// Webhook payload forms: golden bodies (member order included) and the
// styling, item and format-name rules as tables.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "notify/code_point_cut.hpp"
#include "notify/webhook_alerts.hpp"

namespace quorvane::notify {
namespace {

using ordered_json = nlohmann::ordered_json;

// Golden bodies are read from the source tree, so the working directory does not matter, and
// compared with what the payload builder returns. The ordered type matters: the plain
// nlohmann::json sorts its keys and would hide a changed member order. If the file cannot be
// opened, the expectation names it first, and then parsing the empty text throws.
ordered_json golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/notify/golden/" + name + ".json");
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ordered_json::parse(ss.str());
}

// Eleven texts, "db01: błąd" to "db11: błąd", then an integer and a fraction, so that the list is
// long and mixes item types.
std::vector<core::json> thirteen_items() {
  std::vector<core::json> items;
  for (int i = 1; i <= 11; ++i) items.push_back(fmt::format("db{:02d}: błąd", i));
  items.push_back(42);
  items.push_back(3.5);
  return items;
}

// Counted in code points, not bytes. The phrase has 20 of them, so 15 rounds reach exactly 300;
// the final cut keeps the length right should the phrase change.
std::string summary_300() {
  std::string s;
  while (code_point_count(s) < 300) s += "Zażółć gęślą jaźń – ";
  return first_code_points(s, 300);
}

// Fixed, since a golden body can't match a time that moves.
constexpr const char* kTs = "2026-12-26T10:15:30.123456Z";

TEST(WebhookPayload, MatchesTheGoldenBodies) {
  struct Case {
    std::string golden, format;
    WebhookAlert alert;
  };
  // The formats are spelled with blanks and capitals on purpose: the payload builder must
  // normalise the name itself.
  std::vector<Case> cases;
  cases.push_back({"generic_13_items", "generic",
                   WebhookAlert{"warning", "Plan nocny: 13 baz z błędami", thirteen_items(), kTs, "Quorvane"}});
  cases.push_back({"slack_critical_capitals", " Slack ",
                   WebhookAlert{"CRITICAL", "Kopia nieudana", thirteen_items(), kTs, "Quorvane"}});
  cases.push_back({"teams_empty_level", "TEAMS", WebhookAlert{"", "Test alertu", std::nullopt, kTs, "Quorvane"}});
  WebhookAlert discord;  // default source and time text
  discord.level = "high";
  discord.summary = summary_300();
  cases.push_back({"discord_long_summary", "discord", discord});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // dump() keeps the member order, so equal texts mean equal order too.
    EXPECT_EQ(build_webhook_payload(c.format, c.alert).dump(2), golden(c.golden).dump(2));
  }
}

TEST(WebhookPayload, LevelStylesInEveryForm) {
  struct Case {
    std::string level;
    std::string slack, theme;
    long discord;
  };
  // The level is compared without regard to case but is not trimmed, so " high" falls to the same
  // blue as an unknown word. Discord takes the colour as a number: b91c1c in hex is 12131356.
  const std::vector<Case> cases = {
      {"high", "#b91c1c", "b91c1c", 12131356},   {"Critical", "#b91c1c", "b91c1c", 12131356},
      {"medium", "#b45309", "b45309", 11817737}, {"WARNING", "#b45309", "b45309", 11817737},
      {"low", "#2563eb", "2563eb", 2450411},     {"info", "#2563eb", "2563eb", 2450411},
      {"notice", "#2563eb", "2563eb", 2450411},  {" high", "#2563eb", "2563eb", 2450411},
      {"", "#2563eb", "2563eb", 2450411},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level '" + c.level + "'");
    const WebhookAlert alert{c.level, "s", std::nullopt, "", "Quorvane"};
    EXPECT_EQ(build_webhook_payload("slack", alert)["attachments"][0]["color"], c.slack);
    EXPECT_EQ(build_webhook_payload("teams", alert)["themeColor"], c.theme);
    EXPECT_EQ(build_webhook_payload("discord", alert)["embeds"][0]["color"], c.discord);
  }
}

TEST(WebhookPayload, BodiesWithoutItemsAndDefaults) {
  const WebhookAlert alert{"info", "Tylko podsumowanie", std::nullopt, "", "Quorvane"};
  EXPECT_EQ(build_webhook_payload("slack", alert)["attachments"][0]["text"], "Tylko podsumowanie");
  EXPECT_EQ(build_webhook_payload("slack", alert)["attachments"][0]["ts"], "");
  EXPECT_EQ(build_webhook_payload("teams", alert)["sections"][0]["text"], "Tylko podsumowanie");
  EXPECT_EQ(build_webhook_payload("discord", alert)["embeds"][0]["description"], "Tylko podsumowanie");
  // The separator stays even when the time text after it is empty.
  EXPECT_EQ(build_webhook_payload("discord", alert)["embeds"][0]["footer"]["text"], "info · ");
  // Without items the generic form still carries the member, as an empty array and not as null.
  EXPECT_EQ(build_webhook_payload("generic", alert)["items"], ordered_json::array());

  // Once there are items, the Discord description is built from them and the summary "s" is absent
  // from it. It is cut to 1800 characters.
  WebhookAlert long_items{"info", "s", std::vector<core::json>{std::string(2000, 'a')}, "", "Q"};
  EXPECT_EQ(build_webhook_payload("discord", long_items)["embeds"][0]["description"], std::string(1800, 'a'));
  EXPECT_EQ(build_webhook_payload("teams", long_items)["sections"][0]["activityTitle"], "Q");
}

TEST(WebhookPayload, ItemTextForms) {
  // Texts go in without quotes, 2.0 keeps its decimal, and booleans and null are spelled the
  // Python way.
  const std::vector<std::pair<core::json, std::string>> cases = {
      {"tekst", "tekst"}, {7, "7"}, {-3, "-3"}, {2.0, "2.0"}, {0.1, "0.1"},
      {true, "True"},     {false, "False"},      {nullptr, "None"},
  };
  for (const auto& [item, text] : cases) EXPECT_EQ(webhook_item_text(item), text) << item.dump();
}

TEST(WebhookPayload, FormatNames) {
  // Texts are trimmed and lowercased before the lookup. Unknown names and values that are not text
  // fall back to generic instead of failing.
  const std::vector<std::pair<core::json, std::string>> cases = {
      {nullptr, "generic"}, {"", "generic"},       {"   ", "generic"},   {"xml", "generic"},
      {false, "generic"},   {0, "generic"},        {true, "generic"},    {" Slack ", "slack"},
      {"TEAMS", "teams"},   {"discord", "discord"}, {"generic", "generic"}, {"\tteams\n", "teams"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(normalize_webhook_format(value), name) << value.dump();
  EXPECT_EQ(WEBHOOK_FORMATS.size(), 4u);
}

TEST(WebhookPayload, CutsNeverSplitACharacter) {
  const std::string polish = "ąćęłńóśźż";
  // The nine letters take two bytes each, so a cut by bytes would give "ą" for 2 and half a letter
  // for 3. A limit beyond the end returns the whole text.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, ""}, {1, "ą"}, {3, "ąćę"}, {9, polish}, {50, polish}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(first_code_points(polish, n), expected) << n;
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(first_code_points("a\xff" "b", 2), "a\xff");  // a stray byte is one character
  EXPECT_EQ(code_point_count("😀x"), 2u);
}

TEST(AlertTime, TextsAndParsing) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 12 / 26} + hours{10} + minutes{5} + seconds{7};
  EXPECT_EQ(alert_time_text(t), "2026-12-26T10:05:07");
  // The fraction appears only when it is not zero, and then with all six digits.
  EXPECT_EQ(alert_time_text(t + microseconds{42}), "2026-12-26T10:05:07.000042");
  EXPECT_EQ(parse_alert_time("2026-12-26T10:05:07.000042"), t + microseconds{42});
  EXPECT_EQ(parse_alert_time("2026-12-26T10:05:07"), t);
  // Parsing accepts more than the writer produces: a blank in place of the T, and a short
  // fraction, where .5 means 500 ms.
  EXPECT_EQ(parse_alert_time("2026-12-26 10:05:07.5"), t + milliseconds{500});
  // A zone suffix is refused, even Z, so a caller holding such a text must strip it first.
  for (const char* bad : {"", "yesterday", "2026-12-26T10:05:07Z", "2026-12-26T10:05:07+00:00", "2026-13-01T00:00:00",
                          "2026-12-26T25:00:00"})
    EXPECT_EQ(parse_alert_time(bad), std::nullopt) << bad;
}

// The second argument is the rank given to a word that is not known: "notice" ranks 1 with a
// fallback of 1, but 0 with a fallback of 0. Known words ignore it.
TEST(AlertLevels, Ranks) {
  const std::vector<std::tuple<std::string, int, int>> cases = {
      {"low", 1, 1}, {"info", 1, 1}, {"medium", 2, 2}, {"warning", 2, 2},
      {"high", 3, 3}, {"critical", 3, 3}, {"notice", 1, 0}, {"", 1, 0}};
  for (const auto& [word, as_new, as_last] : cases) {
    EXPECT_EQ(alert_level_rank(word, 1), as_new) << word;
    EXPECT_EQ(alert_level_rank(word, 0), as_last) << word;
  }
}

}  // namespace
}  // namespace quorvane::notify
