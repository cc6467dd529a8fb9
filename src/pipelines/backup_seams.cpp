// Seams of the backup pipeline.
#include "pipelines/backup_seams.hpp"

#include <mutex>
#include <type_traits>

#include "core/log.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql.hpp"

namespace quorvane::pipelines {

namespace {

// Guards the three slots below. Readers copy a slot while holding the lock and work on the copy,
// so a setter on another thread can replace the value without disturbing a call already under way.
std::mutex g_mutex;
SqlExporterFactory g_factory;
ChartRefresh g_chart_refresh;
std::optional<std::string> g_pg_dump;

// Wraps an engine adapter that has an SQL export.
template <typename Adapter>
class AdapterExporter : public SqlExporter {
 public:
  // The static_cast is unchecked, so the caller must already know that the adapter's dynamic type
  // is Adapter; adapter_exporter proves it with a dynamic_cast first.
  explicit AdapterExporter(std::unique_ptr<db_engines::DatabaseAdapter> owned)
      : owned_(std::move(owned)), adapter_(static_cast<Adapter*>(owned_.get())) {}
  void export_database_sql(const std::string& database, const std::string& output_path,
                           const db_engines::ProgressCallback& progress_callback,
                           const db_engines::CancelCheck& cancel_check) override {
    // The hooks are public fields set on the finished exporter, so they are handed over at the
    // start of each export instead of in the constructor.
    adapter_->register_proc = register_proc;
    adapter_->unregister_proc = unregister_proc;
    // The discarded branch is not instantiated, so only MysqlAdapter has to have an observe_dump
    // member.
    if constexpr (std::is_same_v<Adapter, db_engines::MysqlAdapter>) adapter_->observe_dump = observe_dump;
    adapter_->export_database_sql(database, output_path, progress_callback, cancel_check);
  }
  std::optional<std::uint64_t> database_size_estimate(const std::string& database) override {
    if constexpr (std::is_same_v<Adapter, db_engines::MysqlAdapter>) {
      return adapter_->database_size_estimate(database);
    } else {
      (void)database;
      return std::nullopt;
    }
  }
  std::optional<core::json> database_attributes(const std::string& database) override {
    if constexpr (std::is_same_v<Adapter, db_engines::MysqlAdapter>) {
      const auto charset = adapter_->database_charset(database);
      if (!charset) return std::nullopt;
      return core::json{{"charset", charset->first}, {"collation", charset->second}};
    } else {
      (void)database;
      return std::nullopt;
    }
  }

 private:
  // Must stay declared before adapter_: members are initialized in declaration order, and adapter_
  // is taken from owned_.get().
  std::unique_ptr<db_engines::DatabaseAdapter> owned_;
  Adapter* adapter_;
};

std::unique_ptr<SqlExporter> adapter_exporter(const std::string& engine,
                                              const std::optional<db_engines::ServerCredentials>& creds) {
  auto adapter = db_engines::get_adapter(engine, creds.value_or(db_engines::ServerCredentials{}));
  // The cast only tests the type; ownership moves afterwards. A null adapter fails both casts and
  // ends in the null return.
  if (dynamic_cast<db_engines::MysqlAdapter*>(adapter.get())) {
    return std::make_unique<AdapterExporter<db_engines::MysqlAdapter>>(std::move(adapter));
  }
  if (dynamic_cast<db_engines::MssqlAdapter*>(adapter.get())) {
    return std::make_unique<AdapterExporter<db_engines::MssqlAdapter>>(std::move(adapter));
  }
  return nullptr;
}

}  // namespace

void set_sql_exporter_factory(SqlExporterFactory factory) {
  std::lock_guard lock(g_mutex);
  g_factory = std::move(factory);
}

std::unique_ptr<SqlExporter> make_sql_exporter(const std::string& engine,
                                               const std::optional<db_engines::ServerCredentials>& creds) {
  SqlExporterFactory factory;
  {
    std::lock_guard lock(g_mutex);
    factory = g_factory;
  }
  // Called after the lock is released, because std::mutex is not recursive and a factory that
  // called a setter here would otherwise deadlock. A null result from an installed factory is
  // returned as it is, with no fallback to the adapters.
  if (factory) return factory(engine, creds);
  return adapter_exporter(engine, creds);
}

void set_chart_refresh(ChartRefresh refresh) {
  std::lock_guard lock(g_mutex);
  g_chart_refresh = std::move(refresh);
}

void update_charts_cache_async(const std::optional<std::string>& database_name,
                               const std::optional<long long>& server_id,
                               const std::optional<long long>& repository_id) {
  ChartRefresh refresh;
  {
    std::lock_guard lock(g_mutex);
    refresh = g_chart_refresh;
  }
  // Calling an empty std::function would throw std::bad_function_call, so an unset refresh returns
  // early and logs nothing.
  if (!refresh) return;
  try {
    // Runs on the caller's thread; any asynchrony has to come from the installed function itself.
    refresh(database_name, server_id, repository_id);
  } catch (const std::exception& e) {
    core::log_error("Błąd aktualizacji cache wykresów: {}", e.what());
  }
}

void set_pg_dump_override(std::optional<std::string> program) {
  std::lock_guard lock(g_mutex);
  g_pg_dump = std::move(program);
}

std::optional<std::string> pg_dump_override() {
  std::lock_guard lock(g_mutex);
  // The returned copy is built before the guard's destructor unlocks, so it cannot mix with a
  // concurrent set.
  return g_pg_dump;
}

}  // namespace quorvane::pipelines
