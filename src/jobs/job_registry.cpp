// Job registry (no jobs yet).
#include "jobs/job_registry.hpp"

namespace quorvane::jobs {

void hydrate_recent_jobs_from_db() {}

std::vector<core::json> recent_jobs() { return {}; }

}  // namespace quorvane::jobs
