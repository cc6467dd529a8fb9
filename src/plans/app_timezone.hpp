// Application time zone.
//
// One IANA zone decides when scheduled plans are due and how stored times
// are shown. Its name comes from the setting app.timezone, then the
// environment (QUORV_TIMEZONE, then TZ), then "Europe/Warsaw"; a name that
// the host's zone database (Debian's tzdata, through date/tz) does not hold
// falls back to UTC with a warning on every call. Stored timestamps are UTC
// without zone. Nothing here keeps state or raises to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "core/clock.hpp"

namespace quorvane::plans {

// An instant with its zone, to the microsecond.
using ZonedTime = date::zoned_time<std::chrono::microseconds>;
// A local wall-clock date and time (of the zone the caller names).
using LocalTime = date::local_time<std::chrono::microseconds>;

// ---- Functions ----

// The zone name from its sources in order (not validated).
std::string get_app_timezone_name();

// The zone of that name, or the UTC zone (warning "get_app_tz: invalid
// timezone '<name>' — using UTC").
const date::time_zone* get_app_tz();

// The current instant of `clock` in the application zone.
ZonedTime now_app_tz(const core::Clock& clock = core::system_clock());

// A stored or exchanged timestamp as the same instant in the application
// zone. Text: ISO 8601 date or date and time ("T" or a blank between), "Z"
// read as +00:00, an optional offset; no offset means UTC; a date alone is
// midnight UTC. Nothing gives nothing silently; unreadable text gives
// nothing with the warning "_as_app_local: <error> ('<text>')".
std::optional<ZonedTime> as_app_local(std::optional<std::string_view> text);
// A UTC instant in the application zone.
ZonedTime as_app_local(std::chrono::system_clock::time_point utc);

// "UTC+05:30" for 19800 seconds east of UTC (sign from the seconds, the
// magnitude cut to whole minutes).
std::string tz_offset_label(long long total_sec);

// The zone's offset east of UTC at `at`, in seconds.
long long zone_offset_seconds(const date::time_zone* zone, std::chrono::system_clock::time_point at);

// A zoned time from a local time of `zone`, with the earliest instant inside
// a repeated hour and the first instant after a skipped one (never throws
// for gaps or repeats).
ZonedTime zoned_from_local(const date::time_zone* zone, LocalTime local);

// Text forms of times as the logs write them: "YYYY-MM-DD HH:MM:SS" with
// ".ffffff" when the fraction is not zero, and "+HH:MM" for a zoned time.
std::string datetime_text(LocalTime local);
std::string datetime_text(const ZonedTime& t);
// `pattern` in strftime style (%Y %m %d %H %M %S %Z) on the local time.
std::string format_zoned(const ZonedTime& t, std::string_view pattern);

// One option of the zone choice list: the stored value and the shown label.
struct TimezoneChoice {
  std::string value;
  std::string label;
  bool operator==(const TimezoneChoice&) const = default;
};

// The common zones (29), the stored zone and the zone in force (`in_force`,
// else get_app_timezone_name()) when they are not among them, each labelled
// with its offset now, sorted by offset then label. Built at each call, so
// that whatever zone is in force, from whichever source, is one of the
// choices.
std::vector<TimezoneChoice> list_iana_timezone_choices(std::optional<std::string> in_force = std::nullopt);

namespace detail {
// Test seams. The reader of the stored setting app.timezone (empty function:
// the settings store); and the choice list built at `at` from the table,
// with the zones of `extra` (blank ones skipped) added when not in it.
void set_timezone_setting_reader(std::function<std::optional<std::string>()> reader);
std::vector<TimezoneChoice> build_timezone_choices(std::chrono::system_clock::time_point at,
                                                   const std::vector<std::optional<std::string>>& extra);
std::vector<TimezoneChoice> build_timezone_choices(std::chrono::system_clock::time_point at,
                                                   std::optional<std::string> configured);
}  // namespace detail

}  // namespace quorvane::plans
