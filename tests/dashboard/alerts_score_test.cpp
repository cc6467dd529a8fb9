// Backup alerts, their keys and order, and the recovery score, on a manual
// clock. The dismissal store is exercised against the real settings table by
// the integration tests; here no application database is configured, so the
// stored set reads as empty.
#include <gtest/gtest.h>

#include <date/date.h>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "dashboard/backup_alerts.hpp"
#include "dashboard/recovery_score.hpp"

namespace quorvane::dashboard {
namespace {

using core::json;

// Freezes the dashboard's time at 13:00 on 10 May 2024, so that ages in days come out the same on
// every run. Dates in the tests are built relative to that day through day() and entry().
class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::set("SERVER", "127.0.0.1");
    config::set("PG_PORT", "1");  // nothing listens: the dismissed set reads as empty at once
    clock.set(date::sys_days{date::year{2024} / 5 / 10} + std::chrono::hours(13));
    detail::set_dashboard_clock(&clock);
  }
  // The dashboard was handed a pointer to a member of this fixture, so it must be cleared before
  // the fixture and its clock are destroyed.
  void TearDown() override { detail::set_dashboard_clock(nullptr); }

  // Counts backwards from the frozen day: day(3) is 2024-05-07, and a negative offset such as
  // day(-1) gives a future date, 2024-05-11.
  static std::string day(int offset) {
    return date::format("%F", date::sys_days{date::year{2024} / 5 / 10} - date::days{offset});
  }
  static json entry(int age, long long size = 100) { return {{"date", day(age)}, {"size_kb", size}}; }

  core::ManualClock clock;
};

TEST_F(AlertsTest, StaleLevelsFollowTheDayThresholds) {
  struct Case { int age; std::optional<std::string> level; };
  // Both sides of each threshold are covered: nothing at 2 days, a warning from 3 to 6, critical
  // at 7. A backup dated tomorrow raises no alert.
  for (const auto& c : std::vector<Case>{{2, std::nullopt}, {3, "warning"}, {6, "warning"}, {7, "critical"}, {-1, std::nullopt}}) {
    SCOPED_TRACE(c.age);
    const json alerts = compute_backup_alerts({{"shop", 1, json::array({entry(c.age)})}});
    if (!c.level) {
      EXPECT_TRUE(alerts.empty()) << alerts.dump();
    } else {
      // ASSERT rather than EXPECT, because the lines below index element 0 and must not run on an
      // empty list.
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0]["kind"], "stale");
      EXPECT_EQ(alerts[0]["level"], *c.level);
      EXPECT_EQ(alerts[0]["days"], c.age);
      EXPECT_EQ(alerts[0]["last_date"], day(c.age));
    }
  }
}

TEST_F(AlertsTest, NewestEntryDecidesTheSizeAlerts) {
  // 5 March newer than 1 March whatever the list order; the first of two equal dates decides.
  json drop = {{"date", day(0)}, {"size_kb", 40}, {"anomaly", true}, {"anomaly_reason", "drop"}, {"drop_percent", 62.5}};
  struct Case { json entries; std::vector<std::string> kinds; };
  // An older zero size is ignored once a newer entry has a size, as the second row shows. A zero
  // size that is also marked as a drop yields zero_size alone, not two alerts. Staleness is judged
  // separately, so a nine-day-old empty backup gives both kinds, stale first.
  const std::vector<Case> cases = {
      {json::array({entry(0, 0), entry(5, 100)}), {"zero_size"}},
      {json::array({entry(5, 0), entry(0, 100)}), {}},
      {json::array({entry(0, 100), entry(0, 0)}), {}},
      {json::array({drop}), {"size_drop"}},
      {json::array({json{{"date", day(0)}, {"size_kb", 0}, {"anomaly", true}, {"anomaly_reason", "drop"}}}), {"zero_size"}},
      {json::array({entry(9, 0)}), {"stale", "zero_size"}},
      {json::array({json{{"date", day(0) + " 10:00"}, {"size_kb", 0}}, json{{"date", day(1)}, {"size_kb", "x"}}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.dump());
    const json alerts = compute_backup_alerts({{"shop", std::nullopt, c.entries}});
    ASSERT_EQ(alerts.size(), c.kinds.size()) << alerts.dump();
    for (std::size_t i = 0; i < alerts.size(); ++i) EXPECT_EQ(alerts[i]["kind"], c.kinds[i]);
    // The percentage is taken over from the entry's own drop_percent and not worked out again; the
    // entry holds no earlier size to compute it from.
    if (!alerts.empty() && alerts[0]["kind"] == "size_drop") {
      EXPECT_EQ(alerts[0]["drop_percent"], 62.5);
    }
  }
}

TEST_F(AlertsTest, AlertsAreOrderedCriticalFirstThenByDays) {
  // The input is deliberately out of order. A zero size ranks as critical, so it precedes the
  // five-day-old warning even though its own backup is from today; a size drop is only a warning
  // and comes last.
  const json alerts = compute_backup_alerts({
      {"w3", 1, json::array({entry(3)})},
      {"drop", 1, json::array({json{{"date", day(0)}, {"size_kb", 4}, {"anomaly", true}, {"anomaly_reason", "drop"}}})},
      {"c7", 1, json::array({entry(7)})},
      {"zero", 1, json::array({entry(0, 0)})},
      {"w5", 1, json::array({entry(5)})},
      {"c10", 1, json::array({entry(10)})},
  });
  std::vector<std::string> order;
  for (const auto& a : alerts) order.push_back(a["db"].get<std::string>() + ":" + a["kind"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"c10:stale", "c7:stale", "zero:zero_size", "w5:stale", "w3:stale",
                                             "drop:size_drop"}));
}

// A missing server leaves the first part empty, while server 0 is written as 0, so the two stay
// distinct. Blanks around name and kind are trimmed. A bar inside a name is not escaped, so a key
// cannot be split back into its parts by counting bars.
TEST(AlertKeys, KeysJoinServerNameAndKind) {
  EXPECT_EQ(backup_alert_key(5, "shop", "stale"), "5|shop|stale");
  EXPECT_EQ(backup_alert_key(std::nullopt, " shop ", " zero_size "), "|shop|zero_size");
  EXPECT_EQ(backup_alert_key(0, "a|b", "stale"), "0|a|b|stale");
  // Sorting works in place. Level outranks days: the critical alert without days (n 2) follows the
  // critical ones with 10 and 8 days but still precedes the warning with 4.
  json alerts = json::array({{{"level", "warning"}, {"days", 4}, {"n", 1}}, {{"level", "critical"}, {"n", 2}},
                             {{"level", "critical"}, {"days", 8}, {"n", 3}}, {{"level", "critical"}, {"days", 10}, {"n", 4}}});
  sort_backup_alerts(alerts);
  std::vector<int> order;
  for (const auto& a : alerts) order.push_back(a["n"]);
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
}

// Reuses the frozen clock and date helpers of AlertsTest for the score, whose parts add up to at
// most 100 before the alert penalty is taken off.
class ScoreTest : public AlertsTest {
 protected:
  // Inputs that reach 100: 40 for a backup from today, 25 for a recent verify, 15 for encryption,
  // 10 for the S3 repository and 10 for jobs. The job error count is left at its default, which
  // scores as no errors.
  RecoveryInputs best() {
    RecoveryInputs in;
    in.alerts_source = {{"shop", 1, json::array({entry(0)})}};
    in.last_verify_ok_at = day(0) + " 08:00:00";
    in.encryption_enabled = true;
    in.has_s3_repo = true;
    return in;
  }
  static json alerts_of(int critical, int warning) {
    json out = json::array();
    for (int i = 0; i < critical; ++i) out.push_back({{"level", "critical"}});
    for (int i = 0; i < warning; ++i) out.push_back({{"level", "warning"}});
    return out;
  }
};

// The 10 points come from the jobs part alone, since no recorded errors counts as a good result.
// The list also pins the order of the components, which other tests here rely on when they pick
// them by index: 0 freshness, 1 verify, 3 jobs, 5 alerts.
TEST_F(ScoreTest, NothingGivenScoresTenCritical) {
  const json s = compute_recovery_score({}, clock);
  EXPECT_EQ(s["score"], 10);
  EXPECT_EQ(s["level"], "critical");
  EXPECT_TRUE(s["backup_age_days"].is_null());
  std::vector<std::string> details;
  for (const auto& c : s["components"]) details.push_back(c["id"].get<std::string>() + "=" + c["detail"].get<std::string>());
  EXPECT_EQ(details, (std::vector<std::string>{"freshness=no_backup_data", "verify=never", "encryption=off",
                                               "jobs=errors=0", "offsite=local_only",
                                               "alerts=critical=0,warning=0,penalty=0"}));
}

TEST_F(ScoreTest, AlertsLowerTheBestScore) {
  struct Case { int critical, warning; int score; const char* level; int penalty; };
  // A critical alert costs 15 and a warning 5, capped at 60: four critical and one warning would
  // be 65, so the score stops at 40. The level is not a function of the score alone: 95 with one
  // warning is not ok, and 70 with two critical alerts is critical, though 70 without alerts is
  // ok.
  for (const auto& c : std::vector<Case>{{0, 0, 100, "ok", 0}, {0, 1, 95, "warning", 5}, {1, 0, 85, "warning", 15},
                                         {2, 0, 70, "critical", 30}, {4, 1, 40, "critical", 60}}) {
    SCOPED_TRACE(c.critical * 10 + c.warning);
    RecoveryInputs in = best();
    in.alerts = alerts_of(c.critical, c.warning);
    const json s = compute_recovery_score(in, clock);
    EXPECT_EQ(s["score"], c.score);
    EXPECT_EQ(s["level"], c.level);
    EXPECT_EQ(s["alert_penalty"], c.penalty);
  }
  RecoveryInputs in;
  in.alerts = alerts_of(4, 1);
  in.encryption_enabled = true;
  in.has_s3_repo = true;
  in.recent_job_errors = 0;  // base 35
  const json s = compute_recovery_score(in, clock);
  // 35 minus 60 would be negative, so the score is floored at 0.
  EXPECT_EQ(s["score"], 0);
  EXPECT_EQ(s["components"][5]["detail"], "critical=4,warning=1,penalty=60");
  // Levels are matched by exact spelling; Critical with a capital and the short form warn add no
  // penalty.
  in.alerts = json::array({{{"level", "Critical"}}, {{"level", "warn"}}});
  EXPECT_EQ(compute_recovery_score(in, clock)["alert_penalty"], 0);
}

TEST_F(ScoreTest, ComponentPointsFollowAges) {
  struct Fresh { int age; int points; };
  // The steps are 40 points up to 1 day, 28 up to 3, 12 up to 7 and 0 beyond. A future date counts
  // as age 0.
  for (const auto& c : std::vector<Fresh>{{0, 40}, {1, 40}, {2, 28}, {3, 28}, {4, 12}, {7, 12}, {8, 0}, {-1, 40}}) {
    RecoveryInputs in;
    // The second database is always the fresher one, so the test also shows that the newest backup
    // across databases sets the age: with 8 days in b and 20 in a, the result is 8.
    in.alerts_source = {{"a", 1, json::array({entry(20)})}, {"b", 2, json::array({entry(c.age)})}};
    const json s = compute_recovery_score(in, clock);
    EXPECT_EQ(s["components"][0]["points"], c.points) << c.age;
    EXPECT_EQ(s["backup_age_days"], std::max(0, c.age));
  }
  struct Verify { std::string when; int points; std::string detail; };
  // Up to 7 days earns 25, up to 30 earns 15, and older ones still earn 5, even after a year.
  // Leading blanks and a time part are tolerated, but a date without zero padding or one that does
  // not exist, such as 30 February, counts as never verified.
  for (const auto& c : std::vector<Verify>{{day(7), 25, "age_days=7"}, {day(8), 15, "age_days=8"}, {day(30), 15, "age_days=30"},
                                           {day(31), 5, "age_days=31"}, {day(365), 5, "age_days=365"},
                                           {day(-3), 25, "age_days=0"}, {"  " + day(1) + "T10:00:00+02:00", 25, "age_days=1"},
                                           {"2024-3-5", 0, "never"}, {"2024-02-30", 0, "never"}}) {
    RecoveryInputs in;
    in.last_verify_ok_at = c.when;
    const json s = compute_recovery_score(in, clock);
    EXPECT_EQ(s["components"][1]["points"], c.points) << c.when;
    EXPECT_EQ(s["components"][1]["detail"], c.detail) << c.when;
  }
  // One error halves the 10 points and two remove them; a negative count is treated as zero.
  for (const auto& [errors, points] : std::vector<std::pair<int, int>>{{-3, 10}, {0, 10}, {1, 5}, {2, 0}}) {
    RecoveryInputs in;
    in.recent_job_errors = errors;
    EXPECT_EQ(compute_recovery_score(in, clock)["components"][3]["points"], points) << errors;
  }
  RecoveryInputs in;
  // The age of 1 comes from the record's day field. The array dated today must not count here, or
  // the age would be 0.
  in.alerts_source = {{"a", 1, json::array({json{{"date", ""}, {"day", "2024-05-09"}}, "2024-3-5", json::array({day(0), 1})})}};
  EXPECT_EQ(compute_recovery_score(in, clock)["backup_age_days"], 1);
}

TEST_F(ScoreTest, LevelBoundariesSitAtFortyAndSeventy) {
  // base 40 (fresh 40) -> warning; base 28+10 = 38 -> critical; base 70 -> ok only without alerts.
  RecoveryInputs in;
  in.alerts_source = {{"a", 1, json::array({entry(0)})}};
  // Five errors take away the 10 job points, leaving exactly the 40 for freshness, the lowest
  // score that is still a warning.
  in.recent_job_errors = 5;
  EXPECT_EQ(compute_recovery_score(in, clock)["level"], "warning");  // 40
  in.alerts_source = {{"a", 1, json::array({entry(2)})}};
  in.recent_job_errors = 0;
  EXPECT_EQ(compute_recovery_score(in, clock)["score"], 38);
  EXPECT_EQ(compute_recovery_score(in, clock)["level"], "critical");
  in.alerts_source = {{"a", 1, json::array({entry(0)})}};
  in.encryption_enabled = true;
  // The same inputs object is carried through the test, so the zero errors set above still give
  // their 10 points. A verify 40 days old adds 5, which lands exactly on 70.
  in.last_verify_ok_at = day(40);  // 40 + 5 + 15 + 10 = 70
  EXPECT_EQ(compute_recovery_score(in, clock)["score"], 70);
  EXPECT_EQ(compute_recovery_score(in, clock)["level"], "ok");
}

}  // namespace
}  // namespace quorvane::dashboard
