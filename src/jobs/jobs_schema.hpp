// The operation-job table.
//
// `operation_jobs` keeps a durable copy of every job (the history of
// operations and what start-up recovery looks at), with its indexes on the
// end time and the plan. The application's schema run calls
// ensure_operation_jobs_schema() as its last step.
#pragma once

namespace quorvane::jobs {

// Creates the table and its two indexes when missing, in one transaction.
// On failure logs "ensure_operation_jobs_schema: <error>" and rethrows.
void ensure_operation_jobs_schema();

}  // namespace quorvane::jobs
