/*
 * Checks schedules given as cron text or as simple plan fields, and converts between the two
 * forms. Cron text goes through parse_cron_fields, which reads five fields into bit sets or gives
 * a refusal text; schedule_from_cron_text builds on it and recognises plain daily, weekly and
 * monthly shapes. In the other direction generate_cron_from_schedule composes cron text without
 * checking ranges, and schedule_refusal does that check on the same inputs. Nothing is kept
 * between calls.
 */
#include "plans/cron.hpp"

#include <cstdint>
#include <utility>

#include "core/text.hpp"
#include "plans/plan_model_values.hpp"

namespace quorvane::plans {

namespace {

// Hour and minute of "H:MM" read as two integers; nothing when unreadable.
std::optional<std::pair<std::int64_t, std::int64_t>> read_time(const PlanJson& time) {
  if (!time.is_string()) return std::nullopt;
  const auto parts = core::split(time.get_ref<const std::string&>(), ":");
  if (parts.size() != 2) return std::nullopt;
  const auto hour = core::parse_python_int(parts[0]);
  const auto minute = core::parse_python_int(parts[1]);
  if (!hour || !minute) return std::nullopt;
  return std::make_pair(*hour, *minute);
}

bool is_type(const PlanJson& value, const char* name) { return value.is_string() && value.get_ref<const std::string&>() == name; }

// A whole number in [low, high] given as a JSON integer or a text of digits.
bool in_range(const PlanJson& value, std::int64_t low, std::int64_t high) {
  std::optional<std::int64_t> n;
  if (value.is_number_integer()) n = value.get<std::int64_t>();
  else if (value.is_string()) {
    const std::string text = core::trim(value.get_ref<const std::string&>());
    // The limit of four digits keeps stoll from overflowing. Other JSON kinds, such as 3.0 or
    // true, leave `n` empty and fail the test below.
    if (core::is_ascii_digits(text) && text.size() <= 4) n = std::stoll(text);
  }
  return n && *n >= low && *n <= high;
}

// Minute and hour share kBadTime; kBadCron serves both a month out of range and malformed text.
// schedule_refusal spells out three of these texts itself, so a change of wording belongs in both
// places.
constexpr const char* kBadTime = "Nieprawidłowa godzina harmonogramu (GG:MM)";
constexpr const char* kBadWeekday = "Nieprawidłowy dzień tygodnia (0-6)";
constexpr const char* kBadDay = "Nieprawidłowy dzień miesiąca (1-31)";
constexpr const char* kBadCron = "Nieprawidłowy harmonogram cron (minuta godzina dzień miesiąc dzień_tygodnia)";

// A number of at most four digits.
std::optional<int> small_number(std::string_view text) {
  if (text.empty() || text.size() > 4 || !core::is_ascii_digits(std::string(text))) return std::nullopt;
  return std::stoi(std::string(text));
}

enum class FieldRead { ok, out_of_range, malformed };

// One field into `bits` (values low..high); `any` is set for a lone "*".
template <std::size_t N>
FieldRead read_cron_field(std::string_view field, int low, int high, std::bitset<N>& bits, bool& any) {
  any = field == "*";
  for (const std::string& item : core::split(field, ",")) {
    std::string_view range = item;
    int step = 1;
    if (const auto slash = range.find('/'); slash != std::string_view::npos) {
      const auto n = small_number(range.substr(slash + 1));
      // A step of 0 would keep the loop that sets the bits from ever ending.
      if (!n || *n == 0) return FieldRead::malformed;
      step = *n;
      range = range.substr(0, slash);
    }
    int first = low, last = high;
    if (range != "*") {
      const auto dash = range.find('-');
      // Without a dash, find gives npos and substr keeps the whole text as one number. An empty
      // part, as before the dash in "-5", is malformed.
      const auto a = small_number(range.substr(0, dash));
      if (!a) return FieldRead::malformed;
      first = last = *a;
      if (dash != std::string_view::npos) {
        const auto b = small_number(range.substr(dash + 1));
        if (!b) return FieldRead::malformed;
        last = *b;
      } else if (step != 1) {
        last = high;  // "a/n": from a to the end
      }
      if (first < low || last > high) return FieldRead::out_of_range;
      if (first > last) return FieldRead::malformed;
    }
    for (int v = first; v <= last; v += step) bits.set(static_cast<std::size_t>(v));
  }
  return FieldRead::ok;
}

// The single value of a field that names exactly one number, as written.
std::optional<int> single_value(const std::string& field) { return small_number(field); }

}  // namespace

CronFieldsResult parse_cron_fields(std::string_view text) {
  CronFieldsResult out;
  // Preset, so an early return carries the general refusal unless the range text of a field
  // replaces it; success clears it.
  out.refusal = kBadCron;
  if (text.size() > kMaxCronText) return out;
  const auto fields = core::split_whitespace(text);
  if (fields.size() != 5) return out;
  CronFields f;
  bool any_minute = false, any_hour = false, any_month = false;
  const std::pair<FieldRead, const char*> reads[] = {
      {read_cron_field(fields[0], 0, 59, f.minutes, any_minute), kBadTime},
      {read_cron_field(fields[1], 0, 23, f.hours, any_hour), kBadTime},
      {read_cron_field(fields[2], 1, 31, f.days, f.any_day), kBadDay},
      {read_cron_field(fields[3], 1, 12, f.months, any_month), kBadCron},
      {read_cron_field(fields[4], 0, 6, f.weekdays, f.any_weekday), kBadWeekday},
  };
  // The first bad field in order decides the message, so "70 * * 13 *" reports the time and not
  // the month.
  for (const auto& [read, range_text] : reads) {
    if (read == FieldRead::malformed) return out;
    if (read == FieldRead::out_of_range) {
      out.refusal = range_text;
      return out;
    }
  }
  out.fields = f;
  out.refusal.clear();
  return out;
}

TypedScheduleResult schedule_from_cron_text(std::string_view text) {
  TypedScheduleResult out;
  const auto parsed = parse_cron_fields(text);
  if (!parsed.fields) {
    out.refusal = parsed.refusal;
    return out;
  }
  const auto fields = core::split_whitespace(text);
  const auto minute = single_value(fields[0]);
  const auto hour = single_value(fields[1]);
  const auto day = single_value(fields[2]);
  const auto weekday = single_value(fields[4]);
  // Empty unless both fields are single numbers. Rewriting them drops leading zeros: "05 02 * * *"
  // becomes daily "5 2 * * *".
  const std::string hm = minute && hour ? std::to_string(*minute) + " " + std::to_string(*hour) : "";
  TypedSchedule s;
  if (!hm.empty() && fields[3] == "*") {
    if (fields[2] == "*" && fields[4] == "*") s = {"daily", hm + " * * *"};
    else if (fields[2] == "*" && weekday) s = {"weekly", hm + " * * " + std::to_string(*weekday)};
    else if (day && fields[4] == "*") s = {"monthly", hm + " " + std::to_string(*day) + " * *"};
  }
  // What the simple types cannot express keeps its fields, joined by single blanks: steps, ranges,
  // a fixed month, or day and weekday together, as in "0 2 1 * 1".
  if (s.schedule_type.empty()) s = {"cron", core::join(fields, " ")};
  out.schedule = std::move(s);
  return out;
}

std::optional<std::string> generate_cron_from_schedule(const PlanJson& schedule_type, const PlanJson& schedule_time,
                                                       const PlanJson& schedule_weekday, const PlanJson& schedule_day) {
  if (is_type(schedule_type, "manual")) return std::nullopt;
  // An unreadable time falls back to 02:00. "14:05" becomes "5 14", as cron puts the minute first.
  std::int64_t hour = 2, minute = 0;
  if (const auto t = read_time(schedule_time)) std::tie(hour, minute) = *t;
  const std::string hm = std::to_string(minute) + " " + std::to_string(hour);
  if (is_type(schedule_type, "daily")) return hm + " * * *";
  if (is_type(schedule_type, "weekly"))
    return hm + " * * " + (schedule_weekday.is_null() ? std::string("0") : json_id_text(schedule_weekday));
  if (is_type(schedule_type, "monthly"))
    return hm + " " + (schedule_day.is_null() ? std::string("1") : json_id_text(schedule_day)) + " * *";
  return std::nullopt;
}

std::optional<std::string> schedule_refusal(const PlanJson& schedule_type, const PlanJson& schedule_time,
                                            const PlanJson& schedule_weekday, const PlanJson& schedule_day) {
  const bool weekly = is_type(schedule_type, "weekly");
  const bool monthly = is_type(schedule_type, "monthly");
  if (!weekly && !monthly && !is_type(schedule_type, "daily")) return std::nullopt;
  bool time_ok = false;
  if (schedule_time.is_string()) {
    const auto parts = core::split(core::trim(schedule_time.get_ref<const std::string&>()), ":");
    // Minutes need two digits, so "7:05" passes and "7:5" does not. The length limits also keep
    // stoi from overflowing.
    if (parts.size() == 2 && core::is_ascii_digits(parts[0]) && parts[0].size() <= 2 &&
        core::is_ascii_digits(parts[1]) && parts[1].size() == 2) {
      const int h = std::stoi(parts[0]), m = std::stoi(parts[1]);
      time_ok = h <= 23 && m <= 59;
    }
  }
  if (!time_ok) return std::string("Nieprawidłowa godzina harmonogramu (GG:MM)");
  // A null weekday passes because generate_cron_from_schedule puts "0" in its place; a null day of
  // the month likewise becomes "1".
  if (weekly && !schedule_weekday.is_null() && !in_range(schedule_weekday, 0, 6))
    return std::string("Nieprawidłowy dzień tygodnia (0-6)");
  if (monthly && !schedule_day.is_null() && !in_range(schedule_day, 1, 31))
    return std::string("Nieprawidłowy dzień miesiąca (1-31)");
  return std::nullopt;
}

}  // namespace quorvane::plans
