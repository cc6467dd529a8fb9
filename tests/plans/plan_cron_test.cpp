// Schedules to cron texts, and the check that a scheduled plan can run.
#include <gtest/gtest.h>

#include "plans/cron.hpp"
#include "plans/plan_model_values.hpp"

namespace quorvane::plans {
namespace {

using J = PlanJson;

// Three functions are run over tables of cases: one turns schedule fields into a cron text, one
// says why such fields cannot be scheduled, and one turns a typed cron text back into a schedule.
// The conversion is lenient and puts defaults in place of what it cannot read, so bad input has to
// be caught by the refusal check. Fields are JSON values because the same field may hold a number,
// a text or null.
struct CronCase {
  J type, time, weekday, day;
  std::optional<std::string> expected;
};

TEST(PlanCron, ConversionTable) {
  // An unreadable time becomes 02:00, a missing weekday 0 and a missing day 1. Ranges are not
  // checked here: 25:70 turns into 70 25, minute first. The type is matched with its letter case,
  // so Daily gives no cron text, just as manual does.
  const std::vector<CronCase> cases = {
      {"manual", "25:99", 3, 5, std::nullopt},
      {"daily", "02:00", nullptr, nullptr, "0 2 * * *"},
      {"daily", "07:05", nullptr, nullptr, "5 7 * * *"},
      {"daily", "7:5", nullptr, nullptr, "5 7 * * *"},
      {"daily", "23:59", 4, 12, "59 23 * * *"},
      {"daily", "noon", nullptr, nullptr, "0 2 * * *"},
      {"daily", "", nullptr, nullptr, "0 2 * * *"},
      {"daily", "12:30:00", nullptr, nullptr, "0 2 * * *"},
      {"daily", nullptr, nullptr, nullptr, "0 2 * * *"},
      {"daily", "25:70", nullptr, nullptr, "70 25 * * *"},
      {"weekly", "23:45", 4, nullptr, "45 23 * * 4"},
      {"weekly", "23:45", nullptr, nullptr, "45 23 * * 0"},
      {"weekly", "06:00", "6", nullptr, "0 6 * * 6"},
      {"monthly", "01:15", nullptr, 31, "15 1 31 * *"},
      {"monthly", "01:15", nullptr, nullptr, "15 1 1 * *"},
      {"monthly", "bad", nullptr, 10, "0 2 10 * *"},
      {"Daily", "10:00", nullptr, nullptr, std::nullopt},
      {nullptr, "10:00", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_cron_from_schedule(c.type, c.time, c.weekday, c.day), c.expected)
        << c.type << " " << c.time << " " << c.weekday << " " << c.day;
}

// No refusal means that the plan can be scheduled with these fields.
struct RefusalCase {
  J type, time, weekday, day;
  std::optional<std::string> refusal;
};

TEST(PlanCron, ScheduledPlansNeedARealTimeAndDay) {
  const std::string bad_time = "Nieprawidłowa godzina harmonogramu (GG:MM)";
  const std::string bad_weekday = "Nieprawidłowy dzień tygodnia (0-6)";
  const std::string bad_day = "Nieprawidłowy dzień miesiąca (1-31)";
  // This check is stricter than the conversion. The time noon would quietly become 02:00 there but
  // is refused here, and 7:05 passes while 7:5 does not, since minutes need two digits. A null
  // weekday is accepted because the conversion has a default for it.
  const std::vector<RefusalCase> cases = {
      {"manual", "25:99", 9, 40, std::nullopt},      // nothing is scheduled
      {"hourly", "25:99", 9, 40, std::nullopt},      // no cron text either
      {"daily", "00:00", nullptr, nullptr, std::nullopt},
      {"daily", "23:59", nullptr, nullptr, std::nullopt},
      {"daily", "7:05", nullptr, nullptr, std::nullopt},
      {"daily", "25:70", nullptr, nullptr, bad_time},
      {"daily", "24:00", nullptr, nullptr, bad_time},
      {"daily", "12:60", nullptr, nullptr, bad_time},
      {"daily", "noon", nullptr, nullptr, bad_time},
      {"daily", "-1:30", nullptr, nullptr, bad_time},
      {"daily", "7:5", nullptr, nullptr, bad_time},
      {"daily", nullptr, nullptr, nullptr, bad_time},
      {"daily", 200, nullptr, nullptr, bad_time},
      {"weekly", "23:45", 6, nullptr, std::nullopt},
      {"weekly", "23:45", "0", nullptr, std::nullopt},
      {"weekly", "23:45", nullptr, nullptr, std::nullopt},
      {"weekly", "23:45", 7, nullptr, bad_weekday},
      {"weekly", "23:45", -1, nullptr, bad_weekday},
      {"weekly", "23:45", "", nullptr, bad_weekday},
      {"weekly", "23:45", "mon", nullptr, bad_weekday},
      {"monthly", "01:15", nullptr, 31, std::nullopt},
      {"monthly", "01:15", nullptr, "1", std::nullopt},
      {"monthly", "01:15", nullptr, 0, bad_day},
      {"monthly", "01:15", nullptr, 32, bad_day},
      {"monthly", "01:15", 9, 15, std::nullopt},     // weekday is not read
  };
  for (const auto& c : cases)
    EXPECT_EQ(schedule_refusal(c.type, c.time, c.weekday, c.day), c.refusal)
        << c.type << " " << c.time << " " << c.weekday << " " << c.day;
}


// A cron text typed by hand: the schedule it sets, or the editor's refusal.
TEST(PlanCron, TypedTextSetsTheSchedule) {
  const std::string bad_time = "Nieprawidłowa godzina harmonogramu (GG:MM)";
  const std::string bad_weekday = "Nieprawidłowy dzień tygodnia (0-6)";
  const std::string bad_day = "Nieprawidłowy dzień miesiąca (1-31)";
  const std::string bad_cron = "Nieprawidłowy harmonogram cron (minuta godzina dzień miesiąc dzień_tygodnia)";
  // An empty refusal marks a text that must be accepted; type and cron are compared only then.
  struct Case {
    std::string text, type, cron, refusal;
  };
  // Texts that fit a daily, weekly or monthly plan get that type, and other valid ones keep the
  // type cron. Leading zeros and extra spaces are dropped, so 05 07 is stored as 5 7. A plain
  // number out of range gets the message of its field, as 99 minutes does, while a month of 13 or
  // a malformed field gets the general one.
  const std::vector<Case> cases = {
      {"30 2 * * *", "daily", "30 2 * * *", ""},
      {"05 07 * * *", "daily", "5 7 * * *", ""},
      {"0 6 * * 6", "weekly", "0 6 * * 6", ""},
      {"15 1 31 * *", "monthly", "15 1 31 * *", ""},
      {"*/15 * * * *", "cron", "*/15 * * * *", ""},
      {"  0   9,17  *  *  0-4 ", "cron", "0 9,17 * * 0-4", ""},
      {"0 2 1 1 *", "cron", "0 2 1 1 *", ""},
      {"0 2 1 * 3", "cron", "0 2 1 * 3", ""},
      {"10-40/10 * * * *", "cron", "10-40/10 * * * *", ""},
      {"99 * * * *", "", "", bad_time},
      {"0 24 * * *", "", "", bad_time},
      {"0 2 * * 7", "", "", bad_weekday},
      {"0 2 0 * *", "", "", bad_day},
      {"0 2 * 13 *", "", "", bad_cron},
      {"0 2 * *", "", "", bad_cron},
      {"0 2 * * * *", "", "", bad_cron},
      {"*/0 * * * *", "", "", bad_cron},
      {"a * * * *", "", "", bad_cron},
      {"40-10 * * * *", "", "", bad_cron},
      {"-1 * * * *", "", "", bad_cron},
      {"0 2 * * mon", "", "", bad_cron},
      {"1,,2 * * * *", "", "", bad_cron},
      {std::string(101, '*'), "", "", bad_cron},
  };
  for (const auto& c : cases) {
    const auto result = schedule_from_cron_text(c.text);
    if (c.refusal.empty()) {
      // The schedule is dereferenced below, so an unexpected refusal ends the test here and prints
      // its reason.
      ASSERT_TRUE(result.schedule) << c.text << ": " << result.refusal;
      EXPECT_EQ(result.schedule->schedule_type, c.type) << c.text;
      EXPECT_EQ(result.schedule->schedule_cron, c.cron) << c.text;
    } else {
      // A refused text must yield no schedule at all, so that nothing half-read can be stored.
      EXPECT_FALSE(result.schedule) << c.text;
      EXPECT_EQ(result.refusal, c.refusal) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvane::plans
