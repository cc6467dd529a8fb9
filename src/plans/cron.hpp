// Plan schedules as cron texts.
//
// The plan editor edits a schedule as four values (type, time of day,
// weekday, day of month); the plan APIs store them as one five-field cron
// text beside the type, and the scheduler reads that text back. Only a small
// subset is ever written: a fixed time of day, with nothing else, a weekday
// (0 = Monday) or a day of the month. The check for a schedule that can
// actually run is separate from the conversion, which never fails.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::plans {

// ---- Functions ----

// The cron text "minute hour day * weekday" of a schedule, or nothing for
// "manual" and any type other than exactly "daily", "weekly" or "monthly".
// An unreadable time (not two ":"-separated integers) is 02:00; weekday and
// day are written in their text form as received (nothing: 0 and 1).
std::optional<std::string> generate_cron_from_schedule(const nlohmann::ordered_json& schedule_type,
                                                       const nlohmann::ordered_json& schedule_time,
                                                       const nlohmann::ordered_json& schedule_weekday,
                                                       const nlohmann::ordered_json& schedule_day);

// For a schedule that yields a cron text: the refusal text when the time is
// not H:MM with hour 0-23 and minute 0-59, the weekday of a weekly plan not
// 0-6, or the day of a monthly plan not 1-31 (a missing weekday or day
// takes its default and passes). Nothing when the schedule may be stored.
std::optional<std::string> schedule_refusal(const nlohmann::ordered_json& schedule_type,
                                            const nlohmann::ordered_json& schedule_time,
                                            const nlohmann::ordered_json& schedule_weekday,
                                            const nlohmann::ordered_json& schedule_day);

}  // namespace quorvane::plans
