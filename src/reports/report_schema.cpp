/*
 * Creates the report and metrics tables on the application database. Both public overloads build a
 * connection target and share run(), which opens a connection, creates everything in one
 * transaction and turns a standard exception into a log warning, so callers get no sign of
 * failure.
 */
#include "reports/report_schema.hpp"

#include "appdb/pg.hpp"
#include "core/log.hpp"

namespace quorvane::reports {

namespace {

void create_tables(appdb::PgConnection& conn) {
  // PostgreSQL runs DDL inside transactions: the tables and indexes appear together at the commit,
  // and a connection closed before it leaves none of them.
  conn.begin();
  // IF NOT EXISTS makes repeated runs harmless but also leaves an existing table as it is: a
  // column added to this text does not reach a database that already has the table.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS operation_reports ("
      "id SERIAL PRIMARY KEY, "
      "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
      "operation_type VARCHAR(32) NOT NULL, "
      "user_name VARCHAR(255), "
      "server_id INTEGER, "
      "repository_id INTEGER, "
      "title VARCHAR(512) NOT NULL, "
      "csv_path TEXT, "
      "pdf_path TEXT, "
      "email_sent BOOLEAN DEFAULT false, "
      "metadata JSONB DEFAULT '{}'::jsonb)");
  conn.exec("CREATE INDEX IF NOT EXISTS idx_operation_reports_created ON operation_reports(created_at DESC);");
  conn.exec("CREATE INDEX IF NOT EXISTS idx_operation_reports_type ON operation_reports(operation_type);");
  conn.exec(
      "CREATE TABLE IF NOT EXISTS backup_metrics ("
      "id SERIAL PRIMARY KEY, "
      "database_name VARCHAR(255) NOT NULL, "
      "server_id INTEGER, "
      "repository_id INTEGER, "
      "backup_file VARCHAR(512) NOT NULL, "
      "backup_date DATE, "
      "size_kb BIGINT, "
      "duration_sec NUMERIC(12, 2), "
      "status VARCHAR(32), "
      "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
      "UNIQUE(database_name, server_id, repository_id, backup_file))");
  conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_backup_metrics_db ON backup_metrics(database_name, server_id, repository_id);");
  conn.commit();
}

void run(const appdb::AppDbTarget& target) {
  try {
    // Opening lies inside the try block, so an unreachable server is logged like a failing
    // statement.
    appdb::PgConnection conn = appdb::PgConnection::open(appdb::app_db_params(target, 10));
    create_tables(conn);
  } catch (const std::exception& e) {
    core::log_warning("ensure_reports_schema: {}", e.what());
  }
}

}  // namespace

void ensure_reports_schema() { run(appdb::app_db_target()); }

void ensure_reports_schema(const std::string& pg_host, const std::string& pg_password) {
  appdb::AppDbTarget target = appdb::app_db_target();
  target.host = pg_host;
  target.password = pg_password;
  run(target);
}

}  // namespace quorvane::reports
