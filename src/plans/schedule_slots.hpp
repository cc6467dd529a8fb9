// Cron subset and schedule slots.
//
// A plan's schedule is its type ("daily", "weekly", "monthly"; "manual" has
// none) and a cron text "M H D * W" of whole numbers or "*" (weekday 0 =
// Monday). The slot of the current period is today's local date at H:M in
// the application zone, when today is a scheduled day; it is due from that
// wall-clock time to local midnight and is named by its key
// "<type>:YYYY-MM-DDTHH:MM". A plan of the type "cron" holds a typed cron
// text (plans/cron.hpp): its slot is the latest minute of today, up to now,
// that the text names, due until its next one. All comparisons are on local wall-clock time,
// so a slot in a skipped hour is due from the first time after the gap (its
// key keeps the scheduled time) and a slot in a repeated hour once.
//
// The claims record a started slot in backup_plans.schedule_slot_key: the
// scheduler's conditional claim and the unconditional mark of a start by
// hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plans/app_timezone.hpp"

namespace quorvane::plans {

// The four fields that are read; "*" is nothing.
struct ParsedCron {
  std::optional<int> minute;
  std::optional<int> hour;
  std::optional<int> day_of_month;
  std::optional<int> day_of_week;
  bool operator==(const ParsedCron&) const = default;
};

// ---- Functions ----

// The parsed cron, or nothing for a missing, empty or invalid text (fewer
// than five fields, a field that is neither "*" nor a whole number).
std::optional<ParsedCron> parse_cron_time(std::optional<std::string_view> cron_expr);

// The local slot time of the current period at `now` (the application zone's
// current time when not given), or nothing (also for a "cron" text that
// cannot be read). Throws core::InvalidValueError
// for an hour outside 0-23 or a minute outside 0-59.
std::optional<date::local_seconds> scheduled_slot_local(std::optional<std::string_view> schedule_type,
                                                        std::optional<std::string_view> schedule_cron,
                                                        const std::optional<ZonedTime>& now = std::nullopt);

// "<type>:YYYY-MM-DDTHH:MM".
std::string schedule_slot_key(std::string_view schedule_type, date::local_seconds scheduled_local);

// The key of the current slot when it is due at `now`, else nothing. Throws
// as scheduled_slot_local.
std::optional<std::string> due_schedule_slot_key(std::optional<std::string_view> schedule_type,
                                                 std::optional<std::string_view> schedule_cron,
                                                 const std::optional<ZonedTime>& now = std::nullopt);

// When a scheduled plan runs next, seen at `now`: its current slot while
// that is due and not yet served (the stored key, or a last run at or after
// it; the scheduler starts it at its next wake-up), else the first later
// slot within 400 days. Nothing for a manual plan, a text that cannot be
// read, or no slot in that time. `last_run_at` is the stored UTC text.
std::optional<date::local_seconds> next_schedule_run_local(std::optional<std::string_view> schedule_type,
                                                           std::optional<std::string_view> schedule_cron,
                                                           std::optional<std::string_view> last_run_at,
                                                           std::optional<std::string_view> schedule_slot_key,
                                                           const std::optional<ZonedTime>& now = std::nullopt);

// The scheduler's claim: true when no slot is due, or when the plan's row
// was changed to hold the due key (its stored key was NULL or another
// slot's). False when the row already holds this key, no row has the id, or
// the database failed (warning). Computing the key may throw.
bool claim_due_schedule_slot(int plan_id, std::optional<std::string_view> schedule_type,
                             std::optional<std::string_view> schedule_cron,
                             const std::optional<ZonedTime>& now = std::nullopt);

// The mark of a start by hand: stores the due key, when there is one,
// whatever the row held. Database failures are logged and swallowed;
// computing the key may throw.
void mark_due_schedule_slot(int plan_id, std::optional<std::string_view> schedule_type,
                            std::optional<std::string_view> schedule_cron,
                            const std::optional<ZonedTime>& now = std::nullopt);

}  // namespace quorvane::plans
