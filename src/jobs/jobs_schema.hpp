// The operation-job table's schema step (see job_store.hpp): the
// application's schema run calls ensure_operation_jobs_schema() as its last
// step.
#pragma once

#include "jobs/job_store.hpp"
