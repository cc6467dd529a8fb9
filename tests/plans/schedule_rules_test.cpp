// Cron subset, slot keys and the due-plan rule, with injected times in real
// tzdata zones (daylight-saving days included).
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "plans/due_rule.hpp"
#include "plans/plans_test_support.hpp"
#include "plans/schedule_slots.hpp"

namespace qp = quorvane::plans;
using qv_test::local_at;

namespace {

using Opt = std::optional<int>;

// The parser splits on spaces, tabs and line ends and keeps minute, hour, day of month and
// weekday. The month and a sixth field are dropped, so "30 2 * 6 1 7" reads as minute 30, hour 2,
// no day, weekday 1. Four fields are too few, and a step, range, list or day name makes the whole
// text unreadable.
TEST(ParseCron, Table) {
  struct Case {
    std::optional<std::string> text;
    std::optional<qp::ParsedCron> expected;
  };
  // Numbers pass without a range test: "-1 +2 15 * 3" gives minute -1 and hour 2. They are refused
  // later, when a slot is built from them, as HourOrMinuteOutOfRangeThrows shows.
  const Case cases[] = {
      {"30 2 * * *", qp::ParsedCron{30, 2, {}, {}}},
      {"30\t2 * *  *", qp::ParsedCron{30, 2, {}, {}}},
      {"  30 2 * * *\n", qp::ParsedCron{30, 2, {}, {}}},
      {"30 2 * *", std::nullopt},
      {"30 2 * 6 1 7", qp::ParsedCron{30, 2, {}, 1}},
      {"*/5 * * * *", std::nullopt},
      {"0 8-17 * * *", std::nullopt},
      {"0 2 * * 1,3", std::nullopt},
      {"0 2 * * MON", std::nullopt},
      {"05 02 * * *", qp::ParsedCron{5, 2, {}, {}}},
      {"-1 +2 15 * 3", qp::ParsedCron{-1, 2, 15, 3}},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fallback text is for the case without a cron text, which would otherwise have nothing to
    // print on failure.
    EXPECT_EQ(qp::parse_cron_time(c.text), c.expected) << c.text.value_or("<none>");
  }
}

struct SlotCase {
  std::optional<std::string> type, cron;
  // `now` is wall-clock text in `zone`, not UTC; local_at takes the earlier reading when the clock
  // shows that time twice.
  std::string zone, now;
  // Nothing means that today has no slot or that its slot is still ahead.
  std::optional<std::string> due_key;
};

// The key holds the plan type and the scheduled local minute, not the moment of the look: 02:00:00
// and 23:59:59 on 4 March both give "daily:2025-03-04T02:00". Only today's slot counts, so at
// midnight the key disappears until the next slot is reached.
TEST(DueSlotKey, Table) {
  // Weekdays count from Monday as 0: Monday 2025-06-02 matches 0, while 7 does not match Sunday
  // 2025-06-08. A daily plan ignores the day and weekday fields, but a weekly or monthly plan
  // whose own field is a star has no slot. Day 31 is left out in April, not moved to the 30th.
  const SlotCase cases[] = {
      {"daily", "0 2 * * *", "Europe/Warsaw", "2025-03-04 01:59:59", std::nullopt},
      {"daily", "0 2 * * *", "Europe/Warsaw", "2025-03-04 02:00:00", "daily:2025-03-04T02:00"},
      {"daily", "0 2 * * *", "Europe/Warsaw", "2025-03-04 23:59:59", "daily:2025-03-04T02:00"},
      {"daily", "0 2 * * *", "Europe/Warsaw", "2025-03-05 00:00:00", std::nullopt},
      {"daily", "0 2 * * *", "Europe/Warsaw", "2025-03-05 02:00:00", "daily:2025-03-05T02:00"},
      {"daily", "* 2 * * *", "Europe/Warsaw", "2025-03-04 12:00:00", std::nullopt},
      {"daily", "0 2 15 * 3", "Europe/Warsaw", "2025-03-04 12:00:00", "daily:2025-03-04T02:00"},
      {"weekly", "0 2 * * 0", "Europe/Warsaw", "2025-06-02 02:00:00", "weekly:2025-06-02T02:00"},
      {"weekly", "0 2 * * 0", "Europe/Warsaw", "2025-06-03 12:00:00", std::nullopt},
      {"weekly", "0 2 * * 7", "Europe/Warsaw", "2025-06-08 12:00:00", std::nullopt},
      {"weekly", "0 2 * * *", "Europe/Warsaw", "2025-06-02 12:00:00", std::nullopt},
      {"monthly", "0 2 31 * *", "Europe/Warsaw", "2025-03-31 12:00:00", "monthly:2025-03-31T02:00"},
      {"monthly", "0 2 31 * *", "Europe/Warsaw", "2025-04-30 12:00:00", std::nullopt},
      {"monthly", "0 2 * * *", "Europe/Warsaw", "2025-04-30 12:00:00", std::nullopt},
      {"manual", "0 2 * * *", "Europe/Warsaw", "2025-04-30 12:00:00", std::nullopt},
      {"hourly", "0 2 * * *", "Europe/Warsaw", "2025-04-30 12:00:00", std::nullopt},
      {"daily", std::nullopt, "Europe/Warsaw", "2025-04-30 12:00:00", std::nullopt},
      // Spring gap: 02:30 does not exist on 30 March; the first time after it
      // is 03:00, and the key keeps the scheduled time.
      {"daily", "30 2 * * *", "Europe/Warsaw", "2025-03-30 01:59:59", std::nullopt},
      {"daily", "30 2 * * *", "Europe/Warsaw", "2025-03-30 03:00:00", "daily:2025-03-30T02:30"},
      {"daily", "30 2 * * *", "Asia/Kolkata", "2025-03-30 02:30:00", "daily:2025-03-30T02:30"},
      {"daily", "30 2 * * *", "Asia/Kolkata", "2025-03-30 02:29:59", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qp::due_schedule_slot_key(c.type, c.cron, local_at(c.zone, c.now)), c.due_key)
        << c.type.value_or("-") << " " << c.cron.value_or("-") << " " << c.now;
  }
}

TEST(DueSlotKey, RepeatedHourGoesBackBelowTheSlot) {
  // 26 October 2025 in Warsaw: 02:00-02:59 happens twice.
  const auto first = local_at("Europe/Warsaw", "2025-10-26 02:30:00");
  // Second pass, UTC+1: 02:10 is 01:10 UTC, 40 minutes after the first 02:30 at 00:30 UTC,
  // although the wall clock reads less.
  const auto between = local_at("Europe/Warsaw", "2025-10-26 02:10:00", true);
  const auto second = local_at("Europe/Warsaw", "2025-10-26 02:30:00", true);
  // The rest of the test means something only if real time moved forward while the wall clock went
  // back, so a wrong order ends it here.
  ASSERT_LT(first.get_sys_time(), between.get_sys_time());
  EXPECT_EQ(qp::due_schedule_slot_key("daily", "30 2 * * *", first), "daily:2025-10-26T02:30");
  // The slot is compared with the wall clock, so a slot already reached is not due again for a
  // while. A caller can therefore see the same key vanish and come back.
  EXPECT_EQ(qp::due_schedule_slot_key("daily", "30 2 * * *", between), std::nullopt);
  // Both passes give the same text, with no mark of which one it was. That lets a stored key stop
  // a second run in the repeated hour.
  EXPECT_EQ(qp::due_schedule_slot_key("daily", "30 2 * * *", second), "daily:2025-10-26T02:30");
}

// A number outside the clock's range is an error, not "nothing due", and should_run_plan lets it
// reach its caller. This holds for the fixed types; a "cron" plan with "99 * * * *" is simply not
// due in the table below.
TEST(DueSlotKey, HourOrMinuteOutOfRangeThrows) {
  const auto now = local_at("Europe/Warsaw", "2025-03-04 12:00:00");
  for (const char* cron : {"0 24 * * *", "60 2 * * *", "0 -1 * * *", "-5 2 * * *"}) {
    EXPECT_THROW(qp::due_schedule_slot_key("daily", cron, now), quorvane::core::InvalidValueError) << cron;
    EXPECT_THROW(qp::should_run_plan("daily", cron, std::nullopt, std::nullopt, now),
                 quorvane::core::InvalidValueError)
        << cron;
  }
}

// The base class must be called by hand in both overrides, because the test framework runs only
// the most derived SetUp and TearDown. Without that call the zone reader would not be set to
// Warsaw, or would stay set for later tests.
class DueRuleTest : public qv_test::ZoneFixture {
 protected:
  void SetUp() override {
    ZoneFixture::SetUp();
    // The log tests below look for lines that should_run_plan writes while deciding, so the level
    // goes down to debug for the whole fixture.
    quorvane::core::set_log_level(quorvane::core::LogLevel::debug);
  }
  void TearDown() override {
    // A fixed level is put back, not the one found at the start, so tests that run afterwards
    // begin at warning.
    quorvane::core::set_log_level(quorvane::core::LogLevel::warning);
    ZoneFixture::TearDown();
  }
};

struct DueCase {
  const char* what;
  // `last_run_utc` is UTC while `now_local` is Warsaw time, so the two texts cannot be compared by
  // eye: "2025-03-04 01:40:00" is a run at 02:40 local. An empty value stands for a NULL column.
  std::optional<std::string> type, cron, last_run_utc, key;
  std::string now_local;
  bool due;
};

// A plan is due when its slot of today is reached and no run counts for it. Daily: a run at 01:00
// local does not count for 02:00, one at 02:40 does. Weekly: a run one to six days back blocks the
// slot, one seven days back or earlier the same day does not. Monthly: a run on 3 May blocks 15
// May. For fixed types the key blocks only together with a last run that is not before the slot or
// cannot be read; for "cron" the key blocks even with no last run.
TEST_F(DueRuleTest, Table) {
  // Warsaw: UTC+1 in winter, UTC+2 from 30 March 2025 (2025-06-02 is a Monday).
  const DueCase cases[] = {
      {"before slot", "daily", "0 2 * * *", {}, {}, "2025-03-04 01:59:00", false},
      {"at slot", "daily", "0 2 * * *", {}, {}, "2025-03-04 02:00:00", true},
      {"later that day", "daily", "0 2 * * *", {}, {}, "2025-03-04 23:30:00", true},
      {"next midnight", "daily", "0 2 * * *", {}, {}, "2025-03-05 00:00:00", false},
      {"ran 02:40 today", "daily", "0 2 * * *", "2025-03-04 01:40:00", {}, "2025-03-04 03:00:00", false},
      {"ran by hand 01:00", "daily", "0 2 * * *", "2025-03-04 00:00:00", {}, "2025-03-04 02:00:00", true},
      {"ran yesterday", "daily", "0 2 * * *", "2025-03-03 01:40:00", {}, "2025-03-04 02:00:00", true},
      {"weekly other day", "weekly", "0 2 * * 0", {}, {}, "2025-06-03 12:00:00", false},
      {"weekly 7 days ago", "weekly", "0 2 * * 0", "2025-05-26 00:30:00", {}, "2025-06-02 03:00:00", true},
      {"weekly 6 days ago", "weekly", "0 2 * * 0", "2025-05-27 00:30:00", {}, "2025-06-02 03:00:00", false},
      {"weekly 1 day ago", "weekly", "0 2 * * 0", "2025-06-01 10:00:00", {}, "2025-06-02 03:00:00", false},
      {"weekly same day before", "weekly", "0 2 * * 0", "2025-06-01 22:30:00", {}, "2025-06-02 03:00:00", true},
      {"weekly ran after slot", "weekly", "0 2 * * 0", "2025-06-02 00:10:00", {}, "2025-06-02 03:00:00", false},
      {"weekly star", "weekly", "0 2 * * *", {}, {}, "2025-06-02 03:00:00", false},
      {"monthly run on 3rd", "monthly", "0 2 15 * *", "2025-05-03 10:00:00", {}, "2025-05-15 03:00:00", false},
      {"monthly last month", "monthly", "0 2 15 * *", "2025-04-15 10:00:00", {}, "2025-05-15 03:00:00", true},
      {"monthly 31 in April", "monthly", "0 2 31 * *", {}, {}, "2025-04-30 12:00:00", false},
      {"monthly 31 in Feb", "monthly", "0 2 31 * *", {}, {}, "2025-02-28 12:00:00", false},
      {"star minute", "daily", "* 2 * * *", {}, {}, "2025-03-04 12:00:00", false},
      {"star hour", "daily", "0 * * * *", {}, {}, "2025-03-04 12:00:00", false},
      {"manual", "manual", "0 2 * * *", {}, {}, "2025-03-04 12:00:00", false},
      {"no cron", "daily", {}, {}, {}, "2025-03-04 12:00:00", false},
      {"other type", "hourly", "0 2 * * *", {}, {}, "2025-03-04 12:00:00", false},
      {"key done", "daily", "0 2 * * *", "2025-03-04 01:10:00", "daily:2025-03-04T02:00", "2025-03-04 12:00:00",
       false},
      {"key stale null run", "daily", "0 2 * * *", {}, "daily:2025-03-04T02:00", "2025-03-04 12:00:00", true},
      {"key pre-schedule claim", "daily", "0 2 * * *", "2025-03-03 23:00:00", "daily:2025-03-04T02:00",
       "2025-03-04 12:00:00", true},
      {"key bad last run", "daily", "0 2 * * *", "garbage", "daily:2025-03-04T02:00", "2025-03-04 12:00:00", false},
      {"key of yesterday", "daily", "0 2 * * *", "2025-03-03 01:10:00", "daily:2025-03-03T02:00",
       "2025-03-04 12:00:00", true},
      {"moved to 03:00", "daily", "0 3 * * *", "2025-03-04 01:40:00", "daily:2025-03-04T02:00",
       "2025-03-04 03:00:00", true},
      // Spring gap: 02:30 is due from 03:00 and, once run, done.
      {"gap before", "daily", "30 2 * * *", {}, {}, "2025-03-30 01:59:59", false},
      {"gap after", "daily", "30 2 * * *", "2025-03-29 01:35:00", "daily:2025-03-29T02:30", "2025-03-30 03:00:00",
       true},
      {"gap ran", "daily", "30 2 * * *", "2025-03-30 01:05:00", "daily:2025-03-30T02:30", "2025-03-30 03:30:00",
       false},
      // A typed cron text: its latest slot of today, once.
      {"quarter, slot claimed", "cron", "*/15 * * * *", {}, "cron:2025-03-04T10:00", "2025-03-04 10:14:59", false},
      {"quarter, next slot", "cron", "*/15 * * * *", {}, "cron:2025-03-04T10:00", "2025-03-04 10:15:00", true},
      {"quarter, ran after slot", "cron", "*/15 * * * *", "2025-03-04 09:16:00", "cron:2025-03-04T10:00",
       "2025-03-04 10:20:00", false},
      {"quarter, ran before slot", "cron", "*/15 * * * *", "2025-03-04 09:10:00", {}, "2025-03-04 10:20:00", true},
      {"weekdays only, Saturday", "cron", "0 9 * * 0-4", {}, {}, "2025-03-08 12:00:00", false},
      {"weekdays only, Tuesday", "cron", "0 9 * * 0-4", {}, {}, "2025-03-04 12:00:00", true},
      {"before first slot today", "cron", "0 9,17 * * *", {}, {}, "2025-03-04 08:59:00", false},
      {"list, second slot", "cron", "0 9,17 * * *", {}, "cron:2025-03-04T09:00", "2025-03-04 17:00:00", true},
      {"unreadable text", "cron", "99 * * * *", {}, {}, "2025-03-04 12:00:00", false},
  };
  for (const auto& c : cases) {
    // Each time here is read as its first pass if repeated; the repeated hour itself is covered by
    // runs_in_a_day.
    const auto now = local_at("Europe/Warsaw", c.now_local);
    EXPECT_EQ(qp::should_run_plan(c.type, c.cron, c.last_run_utc, c.key, now), c.due) << c.what;
  }
}

TEST_F(DueRuleTest, SlotKeyWarningsAndDebugLines) {
  const auto now = local_at("Europe/Warsaw", "2025-03-04 12:00:00");
  {
    // Each block has its own capture, so a line found there was written by that block's call and
    // not by an earlier one.
    quorvane::core::LogCapture cap;
    // A key with no last run is taken as a start that left no result, so the slot may be tried
    // again.
    EXPECT_TRUE(qp::should_run_plan("daily", "0 2 * * *", std::nullopt, "daily:2025-03-04T02:00", now));
    EXPECT_TRUE(cap.contains(
        "should_run_plan: stale schedule_slot_key daily:2025-03-04T02:00 with NULL last_run_at — allowing retry"));
  }
  {
    quorvane::core::LogCapture cap;
    // 23:00 UTC on 3 March is 00:00 on 4 March in Warsaw, two hours before the slot. The run
    // cannot have served it, so the key is ignored although it names today's slot.
    EXPECT_TRUE(qp::should_run_plan("daily", "0 2 * * *", "2025-03-03 23:00:00", "daily:2025-03-04T02:00", now));
    EXPECT_TRUE(cap.contains("should_run_plan: ignoring pre-schedule claim daily:2025-03-04T02:00 "
                             "(last_run=2025-03-04 00:00:00+01:00 < scheduled 2025-03-04 02:00:00+01:00)"));
  }
  {
    quorvane::core::LogCapture cap;
    // A last run that cannot be read cannot be shown to lie before the slot, so the key wins and
    // the plan stays blocked.
    EXPECT_FALSE(qp::should_run_plan("daily", "0 2 * * *", "garbage", "daily:2025-03-04T02:00", now));
    EXPECT_TRUE(cap.contains("should_run_plan: slot daily:2025-03-04T02:00 already claimed"));
  }
  {
    quorvane::core::LogCapture cap;
    EXPECT_TRUE(qp::should_run_plan("daily", "0 2 * * *", std::nullopt, std::nullopt, now));
    // The line gives the slot and the look in the application zone, with CET as the winter
    // abbreviation.
    EXPECT_TRUE(cap.contains("should_run_plan: daily due (scheduled 02:00 Europe/Warsaw, now 2025-03-04 12:00 CET)"));
  }
}

// The scheduler's view of one day: a daily 02:30 plan looked at every 30
// seconds, its run ending a minute after each start. Counts the starts.
int runs_in_a_day(const std::string& day_local_start, int hours) {
  const auto* zone = date::locate_zone("Europe/Warsaw");
  // The loop walks in system time, so each step is 30 real seconds whatever the wall clock does.
  // The local day is then 23, 24 or 25 hours long, which is why the caller passes the length.
  auto t = qv_test::local_at("Europe/Warsaw", day_local_start).get_sys_time();
  const auto end = t + std::chrono::hours(hours);
  std::optional<std::string> last_run, key;
  int runs = 0;
  // The end is left out, so a 23-hour day gets 2760 looks and the next midnight is not among them.
  for (; t < end; t += std::chrono::seconds(30)) {
    // Built from a system time, the local time is never ambiguous: each pass of the repeated hour
    // gets its own offset.
    const qp::ZonedTime now(zone, t);
    if (!qp::should_run_plan("daily", "30 2 * * *", last_run, key, now)) continue;
    // The claim of the start: refused when the row holds this key already.
    const auto due = qp::due_schedule_slot_key("daily", "30 2 * * *", now);
    // Needed for the October day, where the same key returns in the second pass. The test for a
    // value comes first because two empty optionals compare equal.
    if (due && key == due) continue;
    key = due;
    ++runs;
    // Stored as UTC text like the last runs in the tables, cut to whole seconds so that %S prints
    // no fraction. The end is set at once: a start at 02:30:00 stores 02:31:00, which the look at
    // 02:30:30 already sees.
    last_run = date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(t + std::chrono::minutes(1)));
  }
  return runs;
}

// One start is expected on each kind of day: the skipped hour must not lose the 02:30 run and the
// repeated hour must not double it.
TEST_F(DueRuleTest, DaylightSavingDaysRunOnce) {
  EXPECT_EQ(runs_in_a_day("2025-03-30 00:00:00", 23), 1);  // 23-hour day
  EXPECT_EQ(runs_in_a_day("2025-10-26 00:00:00", 25), 1);  // 25-hour day
  EXPECT_EQ(runs_in_a_day("2025-06-10 00:00:00", 24), 1);
  // 03:00 is the first moment after the gap. The plan is due there, yet its key still says 02:30,
  // so later looks that day meet the same key.
  const auto at3 = local_at("Europe/Warsaw", "2025-03-30 03:00:00");
  EXPECT_TRUE(qp::should_run_plan("daily", "30 2 * * *", std::nullopt, std::nullopt, at3));
  EXPECT_EQ(qp::due_schedule_slot_key("daily", "30 2 * * *", at3), "daily:2025-03-30T02:30");
}

}  // namespace

namespace {

struct NextRunCase {
  const char* what;
  std::optional<std::string> type, cron, last_run_utc, key;
  // Local time like the look itself; nothing means that no next run is shown.
  std::optional<std::string> next_local;
};

}  // namespace

// What the plans list shows as the next run, seen on Tuesday 2025-03-04
// 06:17:32 in Warsaw (UTC+1).
TEST_F(DueRuleTest, NextRunTable) {
  // A slot that is due but not served is the answer even when it has passed: 06:15 at 06:17:32.
  // Once served, by its key or by a run at 05:16 UTC (06:16 local), the answer moves to 06:30. The
  // search forward has a limit: the next 29 February is in 2028, too far ahead, so nothing is
  // shown.
  const NextRunCase cases[] = {
      {"a cron slot due and not yet served", "cron", "*/15 * * * *", std::nullopt, std::nullopt,
       "2025-03-04 06:15:00"},
      {"a cron slot served by its key", "cron", "*/15 * * * *", std::nullopt, "cron:2025-03-04T06:15",
       "2025-03-04 06:30:00"},
      {"a cron slot served by a later run", "cron", "*/15 * * * *", "2025-03-04 05:16:00", std::nullopt,
       "2025-03-04 06:30:00"},
      {"a daily slot later today", "daily", "0 8 * * *", std::nullopt, std::nullopt, "2025-03-04 08:00:00"},
      {"a daily slot run today", "daily", "0 2 * * *", "2025-03-04 01:05:00", std::nullopt, "2025-03-05 02:00:00"},
      {"a weekly slot on Monday", "weekly", "0 2 * * 0", std::nullopt, std::nullopt, "2025-03-10 02:00:00"},
      {"a monthly slot on the 31st", "monthly", "0 2 31 * *", std::nullopt, std::nullopt, "2025-03-31 02:00:00"},
      {"a cron text for the end of a month", "cron", "30 23 28-31 * *", std::nullopt, std::nullopt,
       "2025-03-28 23:30:00"},
      {"a leap day beyond the horizon", "cron", "0 12 29 2 *", std::nullopt, std::nullopt, std::nullopt},
      {"a manual plan", "manual", "0 2 * * *", std::nullopt, std::nullopt, std::nullopt},
      {"no cron text", "daily", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  const auto now = local_at("Europe/Warsaw", "2025-03-04 06:17:32");
  for (const auto& c : cases) {
    const auto next = qp::next_schedule_run_local(c.type, c.cron, c.last_run_utc, c.key, now);
    const std::optional<date::local_seconds> want =
        c.next_local ? qv_test::local_seconds_of(*c.next_local) : std::nullopt;
    // Wall-clock values are compared, with no offset, so a result in UTC would be an hour off here
    // and fail.
    EXPECT_EQ(next, want) << c.what;
  }
}
