// The stored plan as the plan editor reads it.
//
// Rows of `backup_plans` come in several generations: the page's simple add
// form fills only a single server and repository, a cron text and a number
// of days; the plan editor fills everything. The plan read turns any of
// them into the one plan JSON record the editor fills its form from, with
// the table's defaults for what is missing.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "plans/plan_model_values.hpp"
#include "plans/test_targets.hpp"

namespace quorvane::plans {

// The statement of the plan read; its 22 columns fill StoredPlanRow in order.
extern const char* const kPlanReadSql;

// One row of kPlanReadSql, every cell as text (nothing for NULL).
using StoredPlanRow = std::array<std::optional<std::string>, 22>;

// ---- Functions ----

// The plan record {"id", "name", "servers", ... "test_backup_point"}.
// Throws nlohmann's parse error when `servers_json` or `repositories_json`
// is not JSON; every other unreadable value takes its default.
PlanJson build_plan_record(const StoredPlanRow& row, const EngineLookup& engine_of);

// The schedule fields read back from a cron text: {"schedule_time",
// "schedule_weekday", "schedule_day"} with "02:00", 0 and 1 for what is
// missing or unreadable.
PlanJson schedule_fields_from_cron(const std::optional<std::string>& cron);

}  // namespace quorvane::plans
