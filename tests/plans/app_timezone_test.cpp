// Application time zone: name sources, invalid zones, conversions, offset
// labels and the zone choice list.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/log.hpp"
#include "plans/app_timezone.hpp"
#include "plans/plans_test_support.hpp"

namespace qp = quorvane::plans;
using qv_test::EnvGuard;

namespace {

// Checks which zone name wins, how timestamps convert into that zone, how offsets are printed and
// what the choice list holds. Tests on this fixture go through the real lookup, so they set the
// stored name with use_zone and the two environment variables with the guards before calling. The
// choice tests without a fixture pass a fixed instant and a zone straight to the list builder,
// which keeps daylight saving and the machine's settings out of their results.
class AppTimezoneTest : public qv_test::ZoneFixture {
 protected:
  // Both variables are held by guards because the lookup reads the process environment, where a
  // value set on the machine would change the results.
  EnvGuard quorv_{"QUORV_TIMEZONE"};
  EnvGuard tz_{"TZ"};
};

struct NameCase {
  std::optional<std::string> setting, quorv, tz;
  std::string expected;
};

TEST_F(AppTimezoneTest, NameComesFromSettingThenEnvironmentThenDefault) {
  // A stored name is trimmed before use. A blank QUORV_TIMEZONE still ends the search: the fourth
  // row gives the default, not the Asia/Tokyo of TZ. Names are not checked at this stage, so
  // Mars/Base and :Europe/Warsaw come back as they are.
  const NameCase cases[] = {
      {"  Asia/Tokyo  ", "Europe/London", "America/New_York", "Asia/Tokyo"},
      {std::nullopt, std::nullopt, "America/New_York", "America/New_York"},
      {std::nullopt, "Europe/London", "Asia/Tokyo", "Europe/London"},
      {std::nullopt, "   ", "Asia/Tokyo", "Europe/Warsaw"},
      {std::nullopt, std::nullopt, std::nullopt, "Europe/Warsaw"},
      {"", "", "", "Europe/Warsaw"},
      {"Mars/Base", std::nullopt, std::nullopt, "Mars/Base"},
      {std::nullopt, std::nullopt, ":Europe/Warsaw", ":Europe/Warsaw"},
  };
  for (const auto& c : cases) {
    use_zone(c.setting);
    quorv_.set(c.quorv);
    tz_.set(c.tz);
    EXPECT_EQ(qp::get_app_timezone_name(), c.expected) << c.expected;
  }
}

TEST_F(AppTimezoneTest, UnreadableSettingCountsAsUnset) {
  // A reader that throws stands for a database that cannot be reached. The lookup must contain the
  // exception and go on to the environment.
  quorvane::plans::detail::set_timezone_setting_reader(
      []() -> std::optional<std::string> { throw std::runtime_error("db down"); });
  quorv_.set("Asia/Kolkata");
  EXPECT_EQ(qp::get_app_timezone_name(), "Asia/Kolkata");
}

TEST_F(AppTimezoneTest, InvalidZoneFallsBackToUtcWithWarningEveryCall) {
  quorvane::core::set_log_level(quorvane::core::LogLevel::warning);
  for (const char* bad : {"Mars/Base", ":Europe/Warsaw"}) {
    use_zone(bad);
    // A new capture for each zone, so that the count below starts from nothing.
    quorvane::core::LogCapture cap;
    EXPECT_EQ(qp::get_app_tz()->name(), "UTC") << bad;
    EXPECT_EQ(qp::get_app_tz()->name(), "UTC");
    int warnings = 0;
    for (const auto& l : cap.lines())
      if (l.message == std::string("get_app_tz: invalid timezone '") + bad + "' — using UTC") ++warnings;
    // Two calls, two warnings: an invalid zone is reported again each time. now_app_tz is called
    // after the count so that it cannot add to it.
    EXPECT_EQ(warnings, 2) << bad;
    EXPECT_EQ(qp::now_app_tz().get_info().offset.count(), 0);
  }
}

TEST_F(AppTimezoneTest, ConversionsIntoWarsaw) {
  struct Case {
    std::string in, local;
    long long offset;
  };
  // A text without an offset is taken as UTC, and a bare date as midnight UTC. In the last row
  // 12:00 at -02:30 is 14:30 UTC, and two hours of summer time make it 16:30; the fraction is
  // printed with six digits.
  const Case cases[] = {
      {"2024-01-15T10:00:00Z", "2024-01-15 11:00:00", 3600},
      {"2024-07-01 00:00:00", "2024-07-01 02:00:00", 7200},
      {"2024-03-10", "2024-03-10 01:00:00", 3600},
      {"2024-07-01 12:00:00+00:00", "2024-07-01 14:00:00", 7200},
      {"2024-07-01T12:00:00.250-02:30", "2024-07-01 16:30:00.250000", 7200},
  };
  for (const auto& c : cases) {
    auto z = qp::as_app_local(c.in);
    // z is dereferenced below, so a failed conversion must end the test here.
    ASSERT_TRUE(z) << c.in;
    EXPECT_EQ(qp::datetime_text(z->get_local_time()), c.local) << c.in;
    EXPECT_EQ(z->get_info().offset.count(), c.offset) << c.in;
  }
}

TEST_F(AppTimezoneTest, UnreadableTimestampGivesNothingWithOneWarning) {
  quorvane::core::set_log_level(quorvane::core::LogLevel::warning);
  // Besides text that is no date at all, this covers well-formed texts that name no real day or
  // hour, such as 30 February.
  for (const char* bad : {"", "no date", "2024-02-30", "2024-01-15 25:00"}) {
    quorvane::core::LogCapture cap;
    EXPECT_FALSE(qp::as_app_local(std::string_view(bad))) << bad;
    ASSERT_EQ(cap.lines().size(), 1u) << bad;
    EXPECT_NE(cap.lines()[0].message.find("_as_app_local: "), std::string::npos);
    EXPECT_NE(cap.lines()[0].message.find(std::string("('") + bad + "')"), std::string::npos);
  }
  quorvane::core::LogCapture cap;
  // An absent timestamp is no error, so unlike unreadable text it leaves no warning.
  EXPECT_FALSE(qp::as_app_local(std::optional<std::string_view>{}));
  EXPECT_TRUE(cap.lines().empty());
}

TEST(TzOffsetLabel, Table) {
  // The sign comes from the seconds and the digits from whole minutes of the absolute value:
  // -16200 is 4 h 30 min west, and -30 has no full minute yet keeps its minus.
  const std::pair<long long, const char*> cases[] = {
      {3600, "UTC+01:00"},  {0, "UTC+00:00"},     {-16200, "UTC-04:30"}, {19800, "UTC+05:30"},
      {20700, "UTC+05:45"}, {46800, "UTC+13:00"}, {-30, "UTC-00:00"},
  };
  for (const auto& [sec, label] : cases) EXPECT_EQ(qp::tz_offset_label(sec), label) << sec;
}

// A fixed instant at noon UTC, so the expected offsets depend on the chosen date and not on the
// day of the run.
std::chrono::system_clock::time_point utc_day(int y, unsigned m, unsigned d) {
  return date::sys_days{date::year{y} / m / d} + std::chrono::hours(12);
}

std::vector<std::string> labels(const std::vector<qp::TimezoneChoice>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.label);
  return out;
}

// Gives v.size() for a text that is not in the list, which is the value callers compare with to
// tell whether it is there.
std::size_t pos(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(TimezoneChoices, JanuaryOrderAndTies) {
  const auto list = qp::detail::build_timezone_choices(utc_day(2025, 1, 15), "Europe/Warsaw");
  // Europe/Warsaw is one of the 29 built-in zones, so configuring it adds no entry.
  ASSERT_EQ(list.size(), 29u);
  const auto l = labels(list);
  EXPECT_EQ(l[0], "(UTC-11:00) Midway Island");
  EXPECT_EQ(l[1], "(UTC-10:00) Hawaii");
  EXPECT_EQ(l[2], "(UTC-09:00) Alaska");
  EXPECT_EQ(l.back(), "(UTC+13:00) Auckland, Wellington");
  // The order is that of the offsets as numbers: as plain text, (UTC-03:00) would come before
  // (UTC-03:30).
  EXPECT_LT(pos(l, "(UTC-03:30) Newfoundland"), pos(l, "(UTC-03:00) Brasilia"));
  // Equal offsets need a fixed order too; both tied pairs checked here follow the text of their
  // labels.
  EXPECT_LT(pos(l, "(UTC+00:00) London, Dublin"), pos(l, "(UTC+00:00) UTC"));
  EXPECT_LT(pos(l, "(UTC+01:00) Berlin, Paris, Rome, Madrid, Amsterdam"),
            pos(l, "(UTC+01:00) Warsaw, Prague, Budapest"));
  EXPECT_EQ(list[pos(l, "(UTC+01:00) Warsaw, Prague, Budapest")].value, "Europe/Warsaw");
}

TEST(TimezoneChoices, JulyOffsets) {
  const auto l = labels(qp::detail::build_timezone_choices(utc_day(2025, 7, 15), std::nullopt));
  EXPECT_NE(pos(l, "(UTC+02:00) Warsaw, Prague, Budapest"), l.size());
  // July is winter in New Zealand, so Auckland moves from +13:00 to +12:00 and ties with Fiji.
  EXPECT_LT(pos(l, "(UTC+12:00) Auckland, Wellington"), pos(l, "(UTC+12:00) Fiji"));
}

TEST(TimezoneChoices, ConfiguredZonesOutsideTheTable) {
  struct Case {
    const char* configured;
    const char* value;
    const char* label;
  };
  // A label takes the last part of the name with underscores as spaces, so
  // America/Argentina/Cordoba shows as Cordoba. An unknown zone stays in the list under its bare
  // trimmed name, without an offset.
  const Case cases[] = {
      {"Asia/Ho_Chi_Minh", "Asia/Ho_Chi_Minh", "(UTC+07:00) Ho Chi Minh"},
      {"America/Argentina/Cordoba", "America/Argentina/Cordoba", "(UTC-03:00) Cordoba"},
      {"CET", "CET", "(UTC+01:00) CET"},
      {"  Mars/Base ", "Mars/Base", "Mars/Base"},
  };
  for (const auto& c : cases) {
    const auto list = qp::detail::build_timezone_choices(utc_day(2025, 1, 15), c.configured);
    ASSERT_EQ(list.size(), 30u) << c.configured;
    const auto l = labels(list);
    const auto i = pos(l, c.label);
    ASSERT_LT(i, l.size()) << c.configured;
    EXPECT_EQ(list[i].value, c.value);
  }
  const auto l = labels(qp::detail::build_timezone_choices(utc_day(2025, 1, 15), "Asia/Ho_Chi_Minh"));
  EXPECT_EQ(pos(l, "(UTC+07:00) Ho Chi Minh"), pos(l, "(UTC+07:00) Bangkok, Jakarta") + 1);
  const auto m = labels(qp::detail::build_timezone_choices(utc_day(2025, 1, 15), "Mars/Base"));
  // An unknown zone has no offset of its own and is placed as if it were zero, right after UTC.
  EXPECT_EQ(pos(m, "Mars/Base"), pos(m, "(UTC+00:00) UTC") + 1);
}

// The list always holds the zone in force and the stored one, whatever
// their source and whenever they arrive.
TEST_F(AppTimezoneTest, ChoiceListHoldsTheZoneInForce) {
  struct Case {
    const char* name;
    std::optional<std::string> stored, quorv, tz;
    const char* in_force;
    std::size_t size;
  };
  // Size 29 in the third row means that Tokyo is already in the table and that the outranked
  // America/Toronto is not added. The last row runs after other lists were built in this process,
  // so a list kept from an earlier call would fail it.
  const Case cases[] = {
      {"QUORV_TIMEZONE", std::nullopt, "America/Toronto", "Asia/Tokyo", "America/Toronto", 30},
      {"TZ", std::nullopt, std::nullopt, "America/Toronto", "America/Toronto", 30},
      {"stored, in the short list", "Asia/Tokyo", "America/Toronto", std::nullopt, "Asia/Tokyo", 29},
      {"stored, outside it", "Asia/Tashkent", "America/Toronto", std::nullopt, "Asia/Tashkent", 30},
      {"stored after an earlier list", "Asia/Ho_Chi_Minh", std::nullopt, std::nullopt, "Asia/Ho_Chi_Minh", 30},
  };
  for (const auto& c : cases) {
    use_zone(c.stored);
    quorv_.set(c.quorv);
    tz_.set(c.tz);
    const auto list = qp::list_iana_timezone_choices();
    EXPECT_EQ(list.size(), c.size) << c.name;
    // Exactly one: the zone must be present and must not be listed twice.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const auto& z) { return z.value == c.in_force; }), 1)
        << c.name;
  }
}

}  // namespace
