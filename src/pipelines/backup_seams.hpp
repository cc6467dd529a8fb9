// Seams of the backup pipeline: the parts of the outside world a backup
// reaches through a replaceable function.
//
// - SqlExporter: the engine adapters' SQL export (MySQL through mysqldump,
//   SQL Server over ODBC). The real factory wraps db_engines::get_adapter;
//   tests install a fake to drive progress and cancel paths.
// - The chart-cache refresh, which lives above this module: the
//   application hands it over at start-up (a no-op until then).
// - The pg_dump program: normally the client chosen for the server; tests
//   put a script of their own in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "db_engines/base.hpp"

namespace quorvane::pipelines {

class SqlExporter {
 public:
  virtual ~SqlExporter() = default;
  // Writes the SQL script of `database` into `output_path`. Throws
  // core::RuntimeFailure (text "CANCELLED" when cancel_check stopped it).
  virtual void export_database_sql(const std::string& database, const std::string& output_path,
                                   const db_engines::ProgressCallback& progress_callback,
                                   const db_engines::CancelCheck& cancel_check) = 0;
  // What the database is ({"charset", "collation"} for MySQL), recorded
  // with the dump; nothing when the engine records none or it cannot be
  // read.
  virtual std::optional<core::json> database_attributes(const std::string& database) {
    (void)database;
    return std::nullopt;
  }
  // The bytes the database's tables hold, as its server estimates them;
  // nothing when the engine tells none or it cannot be read.
  virtual std::optional<std::uint64_t> database_size_estimate(const std::string& database) {
    (void)database;
    return std::nullopt;
  }
  // Hooks for a child process the export starts.
  db_engines::ProcessHook register_proc;
  db_engines::ProcessHook unregister_proc;
  // Given each piece of the script, in order, as the export writes it, by
  // the exporters that pass it through the console (MySQL); what it throws
  // ends the export and comes out of export_database_sql.
  std::function<void(std::string_view piece)> observe_dump;
};

// (engine, credentials) -> exporter; null when the engine's adapter offers
// no SQL export.
using SqlExporterFactory =
    std::function<std::unique_ptr<SqlExporter>(const std::string&, const std::optional<db_engines::ServerCredentials>&)>;

// (database name, server id, repository id), each optional.
using ChartRefresh = std::function<void(const std::optional<std::string>&, const std::optional<long long>&,
                                        const std::optional<long long>&)>;

// ---- Functions ----

// Installs a factory (an empty one restores the adapters').
void set_sql_exporter_factory(SqlExporterFactory factory);
std::unique_ptr<SqlExporter> make_sql_exporter(const std::string& engine,
                                               const std::optional<db_engines::ServerCredentials>& creds);

void set_chart_refresh(ChartRefresh refresh);
// Starts the chart refresh (never throws).
void update_charts_cache_async(const std::optional<std::string>& database_name,
                               const std::optional<long long>& server_id,
                               const std::optional<long long>& repository_id);

// A program to run in place of the chosen pg_dump (nothing: the chosen one).
void set_pg_dump_override(std::optional<std::string> program);
std::optional<std::string> pg_dump_override();

}  // namespace quorvane::pipelines
