// Calendar days of the dashboard: today's UTC date and the day readers.
#pragma once

#include <optional>
#include <string_view>

#include <date/date.h>

#include "core/clock.hpp"

namespace quorvane::dashboard {

// Today's calendar date in UTC by `clock`.
date::sys_days utc_today(const core::Clock& clock);
// A valid date written "%Y-%m-%d" (four-digit year, month and day of one or
// two digits) with nothing around it; nothing otherwise.
std::optional<date::sys_days> parse_strptime_day(std::string_view text);
// The first ten characters of the trimmed text as a valid "YYYY-MM-DD"
// date (anything after them ignored); nothing otherwise.
std::optional<date::sys_days> parse_day_prefix(std::string_view text);

}  // namespace quorvane::dashboard
