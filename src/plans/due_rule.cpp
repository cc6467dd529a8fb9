// Due-plan rule.
#include "plans/due_rule.hpp"

#include "core/log.hpp"
#include "plans/schedule_slots.hpp"

namespace quorvane::plans {

// Works in local time throughout: the clock, the slot and the last run are compared in the
// application zone. It stores nothing, so a true result claims no slot. Without a cron text, or
// with a type none of the branches knows, the plan is not due.
bool should_run_plan(std::optional<std::string_view> schedule_type, std::optional<std::string_view> schedule_cron,
                     std::optional<std::string_view> last_run_at, std::optional<std::string_view> slot_key,
                     const std::optional<ZonedTime>& now_arg) {
  if (!schedule_type || *schedule_type == "manual" || !schedule_cron || schedule_cron->empty()) return false;
  if (*schedule_type == "cron") {
    // A typed cron text: its latest slot of today, once; a claimed key or a
    // run that ended after the slot serves it.
    const ZonedTime now = now_arg ? *now_arg : now_app_tz();
    const auto slot = scheduled_slot_local(schedule_type, schedule_cron, now);
    if (!slot) return false;
    const std::string key = schedule_slot_key("cron", *slot);
    // For a typed cron text a matching key alone is enough, whatever the last run says; the daily,
    // weekly and monthly path below also weighs the last run before it accepts a claim.
    if (slot_key && *slot_key == key) return false;
    if (last_run_at) {
      // A last run that cannot be read as a time gives no value here and does not hold the slot
      // back.
      if (const auto last = as_app_local(last_run_at); last && last->get_local_time() >= *slot) return false;
    }
    core::log_info("should_run_plan: cron due (slot {}, {})", key, std::string(*schedule_cron));
    return true;
  }
  const auto cron = parse_cron_time(schedule_cron);
  // Both values are dereferenced in the log lines further down, so a cron text without a fixed
  // minute and hour stops here.
  if (!cron || !cron->minute || !cron->hour) return false;
  const ZonedTime now = now_arg ? *now_arg : now_app_tz();
  const std::string type(*schedule_type);
  // The slot of today's date; for weekly and monthly plans the type rule
  // below decides whether today is the day.
  const auto slot = scheduled_slot_local("daily", schedule_cron, now);
  if (!slot) return false;
  const LocalTime now_local = now.get_local_time();
  // The slot lies on the date of now. At 00:10 a 23:30 plan is measured against tonight's 23:30,
  // so a slot missed yesterday is not started after midnight.
  if (now_local < *slot) return false;

  // The key carries the plan's own type, although the slot itself was worked out as a daily one.
  const std::string current_key = schedule_slot_key(type, *slot);
  std::optional<ZonedTime> last;
  if (last_run_at) last = as_app_local(last_run_at);
  std::optional<LocalTime> last_local;
  if (last) last_local = last->get_local_time();

  // A matching key blocks the start when the last run ended at or after the slot, or when the last
  // run text is present but unreadable. With no last run, or one before the slot, the claim is
  // passed over and the type rules decide. With a 02:00 slot, a run that ended yesterday at 02:05
  // leaves today's claim without effect.
  if (slot_key && !slot_key->empty() && *slot_key == current_key) {
    if (last_local && *last_local >= *slot) {
      core::log_debug("should_run_plan: slot {} completed (last_run={})", current_key, datetime_text(*last));
      return false;
    }
    if (!last_run_at) {
      core::log_warning("should_run_plan: stale schedule_slot_key {} with NULL last_run_at — allowing retry",
                        current_key);
    } else if (last_local) {
      core::log_warning("should_run_plan: ignoring pre-schedule claim {} (last_run={} < scheduled {})", current_key,
                        datetime_text(*last), datetime_text(zoned_from_local(now.get_time_zone(), *slot)));
    } else {
      core::log_debug("should_run_plan: slot {} already claimed", current_key);
      return false;
    }
  }

  const auto today = date::floor<date::days>(now_local);
  const std::string zone_name = get_app_timezone_name();
  if (type == "daily") {
    // A run earlier on the same day does not serve the slot: for 02:00, an end at 01:30 leaves the
    // plan due and an end at 02:10 does not.
    if (last_local && date::floor<date::days>(*last_local) == today && *last_local >= *slot) {
      core::log_debug("should_run_plan: daily already ran for today's slot ({})", datetime_text(*last));
      return false;
    }
    core::log_info("should_run_plan: daily due (scheduled {:02d}:{:02d} {}, now {})", *cron->hour, *cron->minute,
                   zone_name, format_zoned(now, "%Y-%m-%d %H:%M %Z"));
    return true;
  }
  if (type == "weekly") {
    if (!cron->day_of_week) return false;
    // ISO numbers run from Monday = 1 to Sunday = 7; taking one off gives the plans' 0 = Monday,
    // so Wednesday is 3 - 1 = 2.
    const int weekday = static_cast<int>(date::weekday(today).iso_encoding()) - 1;
    if (weekday != *cron->day_of_week) return false;
    if (last_local && *last_local >= *slot) {
      core::log_debug("should_run_plan: weekly already ran for this week's slot ({})", datetime_text(*last));
      return false;
    }
    if (last_local) {
      const auto last_day = date::floor<date::days>(*last_local);
      const auto days_since = (today - last_day).count();
      // A run that ended one to six days ago holds the plan back, while exactly seven days does
      // not, so last Monday's run lets this Monday start. A run earlier today, before the slot, is
      // let through.
      if (days_since < 7 && last_day != today) {
        core::log_debug("should_run_plan: weekly already ran {} days ago", days_since);
        return false;
      }
    }
    core::log_info("should_run_plan: weekly due (weekday {}, {:02d}:{:02d} {})", *cron->day_of_week, *cron->hour,
                   *cron->minute, zone_name);
    return true;
  }
  if (type == "monthly") {
    if (!cron->day_of_month) return false;
    const date::year_month_day ymd{today};
    // The day must match exactly, so a plan for day 31 has no slot in a 30-day month.
    if (static_cast<int>(unsigned(ymd.day())) != *cron->day_of_month) return false;
    if (last_local && *last_local >= *slot) {
      core::log_debug("should_run_plan: monthly already ran for this month's slot ({})", datetime_text(*last));
      return false;
    }
    if (last_local) {
      const auto last_day = date::floor<date::days>(*last_local);
      const date::year_month_day lymd{last_day};
      // The period is the calendar month, not a span of days. For day 15, a run that ended on the
      // 3rd of this month blocks, and one on the 28th of last month does not. The year is compared
      // too, so the same month a year ago does not count.
      if (lymd.year() == ymd.year() && lymd.month() == ymd.month() && last_day != today) {
        core::log_debug("should_run_plan: monthly already ran this month ({})", datetime_text(*last));
        return false;
      }
    }
    core::log_info("should_run_plan: monthly due (day {}, {:02d}:{:02d} {})", *cron->day_of_month, *cron->hour,
                   *cron->minute, zone_name);
    return true;
  }
  return false;
}

}  // namespace quorvane::plans
