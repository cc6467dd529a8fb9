/*
 * Creates the operation_jobs table and its two indexes on the application database, in one
 * transaction over a connection of its own.
 */
#include "jobs/jobs_schema.hpp"

#include "appdb/pg.hpp"
#include "core/log.hpp"

namespace quorvane::jobs {

void ensure_operation_jobs_schema() {
  try {
    appdb::PgConnection conn = appdb::app_db_connect();
    conn.begin();
    // IF NOT EXISTS makes a repeated run harmless, but it also leaves an existing table as it is:
    // a column added to this statement does not reach a database that already has the table.
    conn.exec(
        "CREATE TABLE IF NOT EXISTS operation_jobs ("
        "id VARCHAR(96) PRIMARY KEY, "
        "label TEXT, "
        "kind VARCHAR(64), "
        "plan_id INTEGER, "
        "status VARCHAR(32) NOT NULL, "
        "phase VARCHAR(64), "
        "message TEXT, "
        "server_name TEXT, "
        "progress INTEGER DEFAULT 0, "
        "done INTEGER DEFAULT 0, "
        "total INTEGER DEFAULT 0, "
        "ok_count INTEGER DEFAULT 0, "
        "error_count INTEGER DEFAULT 0, "
        "current_item TEXT, "
        "started_at DOUBLE PRECISION, "
        "finished_at DOUBLE PRECISION, "
        "elapsed_sec INTEGER DEFAULT 0, "
        "log_json TEXT, "
        "details_json TEXT, "
        "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    // PostgreSQL sorts nulls first in descending order; NULLS LAST keeps rows without a finish
    // time behind the finished ones.
    conn.exec("CREATE INDEX IF NOT EXISTS idx_operation_jobs_finished ON operation_jobs(finished_at DESC NULLS LAST);");
    conn.exec("CREATE INDEX IF NOT EXISTS idx_operation_jobs_plan ON operation_jobs(plan_id);");
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("ensure_operation_jobs_schema: {}", e.what());
    throw;
  }
}

}  // namespace quorvane::jobs
