// Due-plan rule: whether the scheduler starts a scheduled plan now.
//
// A slot is due from its local time until local midnight, unless the plan's
// stored slot key and its last run (`last_run_at`, the UTC end of its last
// finished run) show that the slot, or for weekly and monthly plans the
// period, is already served. Missed days are not caught up. A plan of the
// type "cron" is due at the latest slot of today that its text names, until
// the slot key or a later last run shows it served.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plans/app_timezone.hpp"

namespace quorvane::plans {

// ---- Functions ----

// `last_run_at` is the stored text of the column (UTC without zone), or
// nothing for NULL; `now` defaults to the application zone's current time.
// Throws core::InvalidValueError for a cron hour or minute that cannot be a
// time of day.
bool should_run_plan(std::optional<std::string_view> schedule_type, std::optional<std::string_view> schedule_cron,
                     std::optional<std::string_view> last_run_at,
                     std::optional<std::string_view> schedule_slot_key = std::nullopt,
                     const std::optional<ZonedTime>& now = std::nullopt);

}  // namespace quorvane::plans
