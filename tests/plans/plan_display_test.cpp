// Display fields of the plans page.
#include <gtest/gtest.h>

#include "plans/plan_model_display.hpp"

namespace quorvane::plans {
namespace {

// Checks the texts that the plans page derives from stored columns: the retention, the start time
// and the names behind lists of ids. Stored values may be missing, malformed or of an unexpected
// shape, and the functions then answer with a fallback or an empty result. The cases pin the
// normal output and these fallbacks alike.
TEST(PlanDisplay, RetentionTexts) {
  struct Case {
    std::optional<std::string> days;
    std::string document;
    std::string expected;
  };
  // The document decides when it is usable, otherwise the days column does: the type days without
  // a value shows 21 from the column, and the unknown type weeks shows 30. An empty gfs config
  // gets 7, 12 and 3.
  const std::vector<Case> cases = {
      {"30", "", "30 dni"},
      {"30", "{}", "30 dni"},
      {"30", R"({"type": "simple", "config": {"type": "count", "value": 5}})", "5 kopii"},
      {"30", R"({"type": "simple", "config": {"type": "days", "value": 12}})", "12 dni"},
      {"21", R"({"type": "simple", "config": {"type": "days"}})", "21 dni"},
      {"30", R"({"type": "simple", "config": {"type": "weeks", "value": 2}})", "30 dni"},
      {"30", R"({"type": "gfs", "config": {}})", "7 dziennych, 12 miesięcznych, 3 rocznych"},
      {"30", R"({"type": "gfs", "config": {"daily": 14, "monthly": 6, "yearly": 1}})",
       "14 dziennych, 6 miesięcznych, 1 rocznych"},
      {"30", "not json", "30 dni"},
      {"30", R"({"type": "gfs", "config": [1]})", "30 dni"},
      {"30", "[1]", "30 dni"},
      {std::nullopt, "", "None dni"},
  };
  for (const auto& c : cases) EXPECT_EQ(retention_display(c.days, c.document), c.expected) << c.document;
}

TEST(PlanDisplay, StartTimeFromCron) {
  struct Case {
    std::optional<std::string> cron, type, expected;
  };
  // Cron puts the minute first, so 30 2 reads as 02:30. Steps, lists and stars name no single time
  // and give nothing. The hour is not range-checked, and a missing type, unlike manual, does not
  // hide the time.
  const std::vector<Case> cases = {
      {"30 2 * * *", "daily", "02:30"},  {"5 7 * * 1", "weekly", "07:05"}, {"0 25 * * *", "daily", "25:00"},
      {"* 2 * * *", "daily", std::nullopt}, {"0 */2 * * *", "daily", std::nullopt}, {"0 1,2 * * *", "daily", std::nullopt},
      {"30", "daily", std::nullopt},     {"30 2 * * *", "manual", std::nullopt}, {"30 2 * * *", std::nullopt, "02:30"},
      {std::nullopt, "daily", std::nullopt}, {"", "daily", std::nullopt},   {"  15  4  1 * * ", "monthly", "04:15"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(schedule_time_display(c.cron, c.type), c.expected) << c.cron.value_or("-") << " " << c.type.value_or("-");
}

TEST(PlanDisplay, NamesOfStoredIdLists) {
  const std::map<std::string, std::string> servers = {{"1", "Prod"}, {"2", "Stage"}};
  const std::map<std::string, std::string> paths = {{"1", "/srv/a"}, {"2", ""}};
  struct Case {
    std::optional<std::string> list;
    std::vector<std::string> names, paths;
    bool parse_error;
  };
  // Only whole numbers are looked up: 1 gives Prod, but the text "1" gives the fallback Serwer 1,
  // as the unknown 99 does. Server 2 has an empty path, which is left out. An object is valid
  // JSON, so it gives empty lists without a parse error.
  const std::vector<Case> cases = {
      {"[1, 99]", {"Prod", "Serwer 99"}, {"/srv/a"}, false},
      {R"(["1", 2])", {"Serwer 1", "Stage"}, {}, false},
      {R"({"a": 1})", {}, {}, false},
      {R"([null, 1.5, {"x": 1}, 1])", {"Prod"}, {"/srv/a"}, false},
      {"nope", {}, {}, true},
      {std::nullopt, {}, {}, false},
      {"", {}, {}, false},
  };
  for (const auto& c : cases) {
    const IdNames got = names_for_ids(c.list, servers, "Serwer ", &paths);
    EXPECT_EQ(got.names, c.names) << c.list.value_or("-");
    EXPECT_EQ(got.paths, c.paths) << c.list.value_or("-");
    EXPECT_EQ(got.parse_error.has_value(), c.parse_error) << c.list.value_or("-");
  }
}

}  // namespace
}  // namespace quorvane::plans
