#include "db_engines/postgres.hpp"

#include "config/config.hpp"
#include "core/text.hpp"
#include "db_engines/preflight.hpp"

namespace quorvane::db_engines {

namespace {

}  // namespace

PgParams PostgresAdapter::connection_params(const std::string& dbname, int timeout) const {
  const ServerCredentials& c = credentials();
  PgParams params;
  if (!c.host.empty()) params.emplace_back("host", c.host);
  const std::string port = core::trim(c.port);
  params.emplace_back("port", port.empty() || port == "0" ? "5432" : port);
  params.emplace_back("user", c.username.empty() ? "postgres" : c.username);
  params.emplace_back("password", c.password);
  params.emplace_back("dbname", dbname);
  params.emplace_back("connect_timeout", std::to_string(timeout));
  return params;
}

PgSession PostgresAdapter::connect(const std::string& dbname, int timeout) const {
  return PgSession::open(connection_params(dbname, timeout));
}

ConnectionTestResult PostgresAdapter::test_connection(bool quick) {
  try {
    PgSession session = connect("postgres", quick ? 2 : 4);
    session.close();
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::vector<std::string> PostgresAdapter::list_databases() {
  PgSession session = connect();
  const PgRows result = session.exec(
      "SELECT datname\n"
      "FROM pg_database\n"
      "WHERE datistemplate = false\n"
      "AND datname NOT IN ('postgres', 'Quorvane', $1)\n"
      "ORDER BY datname",
      {application_db_name()});
  std::vector<std::string> names;
  names.reserve(result.rows.size());
  for (const auto& row : result.rows) names.push_back(row.at(0).value_or(""));
  return names;
}

std::vector<SessionRow> PostgresAdapter::list_active_connections() {
  PgSession session = connect("postgres", 4);
  const PgRows result = session.exec(
      "SELECT pid, datname, usename, client_addr, application_name, state, backend_start\n"
      "FROM pg_stat_activity\n"
      "WHERE datname IS NOT NULL\n"
      "AND datname NOT IN ('postgres', 'Quorvane', $1)\n"
      "ORDER BY datname, usename",
      {application_db_name()});
  std::vector<SessionRow> rows;
  rows.reserve(result.rows.size());
  for (const auto& r : result.rows) {
    SessionRow row;
    row.pid = core::python_int(r.at(0).value_or(""));
    row.database = r.at(1).value_or("");
    row.user = r.at(2);
    row.client_address = r.at(3);
    row.application_name = r.at(4);
    row.state = r.at(5);
    row.started_at = r.at(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool PostgresAdapter::terminate_connection(long long pid) {
  PgSession session = connect("postgres", 4);
  const PgRows result = session.exec("SELECT pg_terminate_backend($1::integer);", {std::to_string(pid)});
  return !result.rows.empty() && !result.rows.front().empty() && result.rows.front().front() == "t";
}

}  // namespace quorvane::db_engines
