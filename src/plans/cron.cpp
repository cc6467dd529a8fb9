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
    if (core::is_ascii_digits(text) && text.size() <= 4) n = std::stoll(text);
  }
  return n && *n >= low && *n <= high;
}

}  // namespace

std::optional<std::string> generate_cron_from_schedule(const PlanJson& schedule_type, const PlanJson& schedule_time,
                                                       const PlanJson& schedule_weekday, const PlanJson& schedule_day) {
  if (is_type(schedule_type, "manual")) return std::nullopt;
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
    if (parts.size() == 2 && core::is_ascii_digits(parts[0]) && parts[0].size() <= 2 &&
        core::is_ascii_digits(parts[1]) && parts[1].size() == 2) {
      const int h = std::stoi(parts[0]), m = std::stoi(parts[1]);
      time_ok = h <= 23 && m <= 59;
    }
  }
  if (!time_ok) return std::string("Nieprawidłowa godzina harmonogramu (GG:MM)");
  if (weekly && !schedule_weekday.is_null() && !in_range(schedule_weekday, 0, 6))
    return std::string("Nieprawidłowy dzień tygodnia (0-6)");
  if (monthly && !schedule_day.is_null() && !in_range(schedule_day, 1, 31))
    return std::string("Nieprawidłowy dzień miesiąca (1-31)");
  return std::nullopt;
}

}  // namespace quorvane::plans
