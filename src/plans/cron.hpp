// Plan schedules as cron texts.
//
// The plan editor edits a schedule as four values (type, time of day,
// weekday, day of month); the plan APIs store them as one five-field cron
// text beside the type, and the scheduler reads that text back. Only a small
// subset is ever written: a fixed time of day, with nothing else, a weekday
// (0 = Monday) or a day of the month. The check for a schedule that can
// actually run is separate from the conversion, which never fails.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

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

// ---- Typed cron texts ----

// A cron text typed by hand: five fields (minute, hour, day of month, month,
// weekday), each "*", a number, a range "a-b", a step "*/n" or "a-b/n", or a
// comma list of these. Weekdays follow the plans' numbering, 0 = Monday to
// 6 = Sunday. A day of month and a weekday both restricted match either.
struct CronFields {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;      // 1..31
  std::bitset<13> months;    // 1..12
  std::bitset<7> weekdays;   // 0 = Monday
  bool any_day = true;       // the day field is "*"
  bool any_weekday = true;   // the weekday field is "*"
};

// The longest cron text read (the column's width).
inline constexpr std::size_t kMaxCronText = 100;

// The fields of a typed cron text, or the refusal text: the plan editor's
// texts for a minute or hour, weekday or day of month out of range, and
// "Nieprawidłowy harmonogram cron (minuta godzina dzień miesiąc dzień_tygodnia)"
// for any other unreadable text (wrong field count, text longer than
// kMaxCronText, a month out of range, a malformed field).
struct CronFieldsResult {
  std::optional<CronFields> fields;
  std::string refusal;
};
CronFieldsResult parse_cron_fields(std::string_view text);

// The schedule a typed cron text sets: "daily", "weekly" or "monthly" with
// the editor's own cron text when the text is one fixed time of day with
// nothing else, a single weekday or a single day of month; otherwise the
// type "cron" with the five fields joined by single blanks. Nothing (and the
// refusal of parse_cron_fields) for an unreadable text.
struct TypedSchedule {
  std::string schedule_type;
  std::string schedule_cron;
};
struct TypedScheduleResult {
  std::optional<TypedSchedule> schedule;
  std::string refusal;
};
TypedScheduleResult schedule_from_cron_text(std::string_view text);

}  // namespace quorvane::plans
