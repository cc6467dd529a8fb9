// Job registry: the in-memory list of finished jobs and its start-up reload.
//
// The operation jobs arrive with their own feature; until then the registry
// holds no jobs and the start-up reload has nothing to do.
#pragma once

#include <vector>

#include "core/json.hpp"

namespace quorvane::jobs {

inline constexpr int RECENT_JOBS_MAX = 40;

// Closes the jobs left running by an earlier process and reloads the newest
// finished ones into the recent-jobs list. Never throws.
void hydrate_recent_jobs_from_db();

// The finished job records, newest first (at most RECENT_JOBS_MAX).
std::vector<core::json> recent_jobs();

}  // namespace quorvane::jobs
