#include "appdb/schema.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "appdb/pg.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::appdb {

namespace {

constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings ("
    "id SERIAL PRIMARY KEY, "
    "category VARCHAR(50) NOT NULL, "
    "key VARCHAR(255) NOT NULL, "
    "value BYTEA NOT NULL, "
    "UNIQUE(category, key))";

constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users ("
    "id SERIAL PRIMARY KEY, "
    "username VARCHAR(255) UNIQUE NOT NULL, "
    "password_hash VARCHAR(255) NOT NULL, "
    "role VARCHAR(50) DEFAULT 'user')";

constexpr const char* kCreateDbServers =
    "CREATE TABLE IF NOT EXISTS db_servers ("
    "id SERIAL PRIMARY KEY, "
    "name VARCHAR(100), "
    "engine VARCHAR(20) DEFAULT 'postgres', "
    "instance VARCHAR(128), "
    "host VARCHAR(255), "
    "port INTEGER DEFAULT 5432, "
    "username VARCHAR(100), "
    "password BYTEA)";

constexpr const char* kCreateRepositories =
    "CREATE TABLE IF NOT EXISTS repositories ("
    "id SERIAL PRIMARY KEY, "
    "name VARCHAR(100), "
    "path VARCHAR(255), "
    "username VARCHAR(100), "
    "password BYTEA)";

constexpr const char* kCreateBackupPlans =
    "CREATE TABLE IF NOT EXISTS backup_plans ("
    "id SERIAL PRIMARY KEY, "
    "name VARCHAR(200) NOT NULL, "
    "server_id INTEGER REFERENCES db_servers(id), "
    "repository_id INTEGER REFERENCES repositories(id), "
    "databases_json TEXT, "
    "schedule_cron VARCHAR(100), "
    "retention_days INTEGER DEFAULT 30, "
    "last_run_at TIMESTAMP, "
    "schedule_slot_key VARCHAR(64), "
    "schedule_slot_claimed_at DOUBLE PRECISION, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "servers_json TEXT, "
    "repositories_json TEXT, "
    "retention_config_json TEXT, "
    "schedule_type VARCHAR(50) DEFAULT 'manual', "
    "send_email_report BOOLEAN DEFAULT true, "
    "send_gotify_report BOOLEAN DEFAULT false, "
    "include_roles_backup BOOLEAN DEFAULT false, "
    "enabled BOOLEAN DEFAULT true, "
    "plan_mode VARCHAR(20) DEFAULT 'backup', "
    "test_target_server_id INTEGER, "
    "test_db_suffix VARCHAR(100) DEFAULT '_test', "
    "test_cleanup BOOLEAN DEFAULT true, "
    "test_backup_selection VARCHAR(20) DEFAULT 'latest', "
    "test_backup_point VARCHAR(32), "
    "test_target_servers_json TEXT, "
    "author_user_id INTEGER)";

// The change counter of the settings, the servers and the repositories:
// every statement that writes one of them moves it in its own transaction,
// whichever console (or person) wrote. Consoles read it to notice changes
// they did not make themselves.
constexpr const char* kCreateSettingsChanges =
    "CREATE TABLE IF NOT EXISTS settings_changes ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "counter BIGINT NOT NULL DEFAULT 0)";
constexpr const char* kSeedSettingsChanges =
    "INSERT INTO settings_changes (id, counter) VALUES (1, 0) ON CONFLICT (id) DO NOTHING";
constexpr const char* kCreateSettingsChangeFunction =
    "CREATE OR REPLACE FUNCTION quorvane_note_settings_change() RETURNS trigger LANGUAGE plpgsql AS "
    "$$BEGIN UPDATE settings_changes SET counter = counter + 1 WHERE id = 1; RETURN NULL; END$$";
constexpr const char* kSettingsChangeTables[] = {"settings", "db_servers", "repositories"};
// Serialises the counter's set-up between consoles starting together.
constexpr long long kSettingsChangesLock = 0x51565f534554;  // "QV_SET"
// Held by a console while it creates the application database (taken in the
// maintenance database) and while it creates or upgrades the schema (taken
// in the application database): consoles starting together make them one
// after the other, and the later one finds what the earlier one made.
constexpr long long kSchemaLock = 0x51565f534348;  // "QV_SCH"

struct ColumnDef {
  const char* name;
  const char* definition;
};

constexpr ColumnDef kUsersColumns[] = {
    {"blocked", "BOOLEAN DEFAULT false"},
    {"permissions", "TEXT"},
    {"email", "VARCHAR(255)"},
    {"language", "VARCHAR(10) DEFAULT 'en'"},
};

constexpr ColumnDef kBackupPlansColumns[] = {
    {"servers_json", "TEXT"},
    {"repositories_json", "TEXT"},
    {"retention_config_json", "TEXT"},
    {"schedule_type", "VARCHAR(50) DEFAULT 'manual'"},
    {"send_email_report", "BOOLEAN DEFAULT true"},
    {"send_gotify_report", "BOOLEAN DEFAULT false"},
    {"include_roles_backup", "BOOLEAN DEFAULT false"},
    {"enabled", "BOOLEAN DEFAULT true"},
    {"plan_mode", "VARCHAR(20) DEFAULT 'backup'"},
    {"test_target_server_id", "INTEGER"},
    {"test_db_suffix", "VARCHAR(100) DEFAULT '_test'"},
    {"test_cleanup", "BOOLEAN DEFAULT true"},
    {"test_backup_selection", "VARCHAR(20) DEFAULT 'latest'"},
    {"test_backup_point", "VARCHAR(32)"},
    {"test_target_servers_json", "TEXT"},
    {"schedule_slot_key", "VARCHAR(64)"},
    {"schedule_slot_claimed_at", "DOUBLE PRECISION"},
    // The user who stored the plan last (0: the configuration administrator;
    // none: stored before authors were recorded).
    {"author_user_id", "INTEGER"},
};

constexpr const char* kCreatePasswordResetTokens =
    "CREATE TABLE IF NOT EXISTS password_reset_tokens ("
    "token VARCHAR(64) PRIMARY KEY, "
    "user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
    "expires_at TIMESTAMP NOT NULL)";

constexpr const char* kCreateAuditLog =
    "CREATE TABLE IF NOT EXISTS audit_log ("
    "id SERIAL PRIMARY KEY, "
    "timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "user_name VARCHAR(255), "
    "ip_address VARCHAR(45), "
    "action_type VARCHAR(100) NOT NULL, "
    "details TEXT, "
    "success BOOLEAN DEFAULT true)";

constexpr const char* kAuditLogIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_audit_log_timestamp ON audit_log(timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_audit_log_user ON audit_log(user_name)",
    "CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log(action_type)",
};

constexpr const char* kCreateChartCache =
    "CREATE TABLE IF NOT EXISTS chart_cache ("
    "id SERIAL PRIMARY KEY, "
    "database_name VARCHAR(255) NOT NULL, "
    "server_id INTEGER, "
    "repository_id INTEGER, "
    "chart_data JSONB NOT NULL, "
    "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE(database_name, server_id, repository_id))";

constexpr const char* kChartCacheIndex =
    "CREATE INDEX IF NOT EXISTS idx_chart_cache_db_repo ON chart_cache(database_name, repository_id)";

// The table's UNIQUE constraint lets triples with a NULL id repeat: older
// copies of a triple go (the newest stays) and a unique index on the ids
// with NULL read as -1 keeps one row per triple; writers upsert on it.
constexpr const char* kChartCacheDropDuplicates =
    "DELETE FROM chart_cache WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER ("
    "PARTITION BY database_name, COALESCE(server_id, -1), COALESCE(repository_id, -1) "
    "ORDER BY updated_at DESC NULLS LAST, id DESC) AS rn FROM chart_cache) d WHERE d.rn > 1)";
constexpr const char* kChartCacheTripleIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_chart_cache_triple ON chart_cache "
    "(database_name, (COALESCE(server_id, -1)), (COALESCE(repository_id, -1)))";

// ---- Readiness state ----

std::mutex g_step_hook_mutex;
std::function<void(std::string_view)> g_step_hook;

void reach_step(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard<std::mutex> lock(g_step_hook_mutex);
    hook = g_step_hook;
  }
  if (hook) hook(step);
}

// The schema lock, taken on `conn` (a session lock: it lasts until it is
// given back or the connection ends, so a console that dies frees it) and
// given back when this goes. The wait is bounded: a console that holds it
// longer fails this run (PgError), which is tried again later.
class SchemaLock {
 public:
  explicit SchemaLock(PgConnection& conn) : conn_(conn) {
    conn_.exec("SET lock_timeout = '120s'");
    conn_.query("SELECT pg_advisory_lock($1)", kSchemaLock);
  }
  ~SchemaLock() {
    try {
      conn_.query("SELECT pg_advisory_unlock($1)", kSchemaLock);
    } catch (const std::exception&) {
      conn_.close();  // closing the session gives the lock back too
    }
  }
  SchemaLock(const SchemaLock&) = delete;
  SchemaLock& operator=(const SchemaLock&) = delete;

 private:
  PgConnection& conn_;
};

std::atomic<bool> g_schema_ready{false};
std::atomic<double> g_schema_last_attempt{0.0};
std::mutex g_schema_ensure_lock;
std::atomic<core::Clock*> g_schema_clock{nullptr};

double wall_seconds() {
  core::Clock* clock = g_schema_clock.load();
  auto tp = clock ? clock->now() : core::system_clock().now();
  return std::chrono::duration<double>(tp.time_since_epoch()).count();
}

bool cooling_down(double now) {
  double last = g_schema_last_attempt.load();
  return last != 0.0 && now - last < kSchemaRetrySec;
}

// ---- Extensions ----

struct Extension {
  std::string name;
  std::function<void()> step;
};
std::mutex g_extensions_mutex;
std::vector<Extension> g_extensions;

int extension_rank(const std::string& name) {
  if (name == "reports") return 0;
  if (name == "jobs") return 1;
  return 2;
}

std::vector<Extension> ordered_extensions() {
  std::vector<Extension> copy;
  {
    std::lock_guard<std::mutex> lock(g_extensions_mutex);
    copy = g_extensions;
  }
  std::stable_sort(copy.begin(), copy.end(), [](const Extension& a, const Extension& b) {
    return extension_rank(a.name) < extension_rank(b.name);
  });
  return copy;
}

void debug_line(const std::string& message) {
  if (core::log_enabled(core::LogLevel::debug)) core::log_message(core::LogLevel::debug, message);
}

bool is_existing_column_error(const PgError& e) {
  if (e.sqlstate() == "42701") return true;  // duplicate_column
  std::string text = core::unicode_lower(e.what());
  return text.find("already exists") != std::string::npos || text.find("duplicate_column") != std::string::npos ||
         text.find("istnieje") != std::string::npos;
}

}  // namespace

void create_database_if_not_exists() {
  const std::string dbname = app_db_target().dbname;
  try {
    PgConnection conn = app_server_maintenance_connect(5);
    const SchemaLock held(conn);
    reach_step("database");
    if (!conn.query("SELECT 1 FROM pg_database WHERE datname=$1;", dbname).empty()) {
      core::log_info("Baza {} już istnieje.", dbname);
      return;
    }
    conn.exec("CREATE DATABASE " + conn.quote_identifier(dbname));
    core::log_info("Baza {} została utworzona.", dbname);
  } catch (const std::exception& e) {
    core::log_error("Błąd podczas tworzenia bazy {}: {}", dbname, e.what());
  }
}

void create_tables_if_not_exists() {
  try {
    PgConnection conn = app_db_connect(5);
    for (const char* sql : {kCreateSettings, kCreateUsers, kCreateDbServers, kCreateRepositories, kCreateBackupPlans})
      conn.exec(sql);
    conn.close();
    core::log_info("Tabele settings i users zostały utworzone lub już istnieją.");
  } catch (const std::exception& e) {
    core::log_error("Błąd podczas tworzenia tabel: {}", e.what());
  }
}

void ensure_settings_change_counter() {
  try {
    PgConnection conn = app_db_connect(5);
    conn.begin();
    conn.query("SELECT pg_advisory_xact_lock($1)", kSettingsChangesLock);
    conn.exec(kCreateSettingsChanges);
    conn.exec(kSeedSettingsChanges);
    if (conn.exec("SELECT 1 FROM pg_proc WHERE proname = 'quorvane_note_settings_change'").empty())
      conn.exec(kCreateSettingsChangeFunction);
    for (const char* table : kSettingsChangeTables) {
      const std::string trigger = std::string("quorvane_") + table + "_changed";
      if (!conn.query("SELECT 1 FROM pg_trigger WHERE tgname = $1", trigger).empty()) continue;
      conn.exec("CREATE TRIGGER " + conn.quote_identifier(trigger) + " AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON " +
                conn.quote_identifier(table) + " FOR EACH STATEMENT EXECUTE FUNCTION quorvane_note_settings_change()");
    }
    conn.commit();
  } catch (const std::exception& e) {
    // Without the counter a console sees other consoles' changes only when
    // its cache ages; everything else works.
    core::log_warning("ensure_settings_change_counter: {}", e.what());
  }
}

void ensure_users_columns() {
  try {
    PgConnection conn = app_db_connect();
    for (const auto& col : kUsersColumns) {
      try {
        conn.begin();
        conn.exec(std::string("ALTER TABLE users ADD COLUMN ") + col.name + " " + col.definition);
        conn.commit();
        core::log_info("ensure_users_columns: dodano kolumnę {}", col.name);
      } catch (const PgError& e) {
        if (is_existing_column_error(e)) {
          conn.rollback();
          debug_line(fmt::format("ensure_users_columns: kolumna {} już istnieje", col.name));
          continue;
        }
        core::log_warning("ensure_users_columns: błąd dodawania kolumny {}: {}", col.name, e.what());
        throw;
      }
    }
    // The two tables are committed before the indexes: a failing index must
    // not take the tables down with it.
    conn.begin();
    conn.exec(kCreatePasswordResetTokens);
    conn.exec(kCreateAuditLog);
    conn.commit();
    try {
      for (const char* sql : kAuditLogIndexes) conn.exec(sql);
    } catch (const PgError&) {
      // An index that cannot be made is left out, with the ones after it.
    }
  } catch (const std::exception& e) {
    core::log_warning("ensure_users_columns: {}", e.what());
  }
}

void ensure_db_servers_columns() {
  try {
    PgConnection conn = app_db_connect();
    conn.begin();
    conn.exec("ALTER TABLE db_servers ADD COLUMN IF NOT EXISTS engine VARCHAR(20) DEFAULT 'postgres'");
    conn.exec("ALTER TABLE db_servers ADD COLUMN IF NOT EXISTS instance VARCHAR(128)");
    conn.exec("UPDATE db_servers SET engine='postgres' WHERE engine IS NULL OR TRIM(engine) = ''");
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("ensure_db_servers_columns: {}", e.what());
    throw;
  }
}

void ensure_backup_plans_columns() {
  try {
    PgConnection conn = app_db_connect();
    for (const auto& col : kBackupPlansColumns)
      conn.exec(std::string("ALTER TABLE backup_plans ADD COLUMN IF NOT EXISTS ") + col.name + " " + col.definition);
    ensure_chart_cache_table(conn);
  } catch (const std::exception& e) {
    core::log_warning("ensure_backup_plans_columns: {}", e.what());
    throw;
  }
}

void ensure_chart_cache_table(PgConnection& conn) {
  conn.exec(kCreateChartCache);
  conn.exec(kChartCacheIndex);
  conn.exec(kChartCacheDropDuplicates);
  conn.exec(kChartCacheTripleIndex);
}

void ensure_repositories_columns() {
  try {
    PgConnection conn = app_db_connect();
    conn.exec("ALTER TABLE repositories ADD COLUMN IF NOT EXISTS storage_type VARCHAR(20) DEFAULT 'filesystem'");
    conn.exec("ALTER TABLE repositories ADD COLUMN IF NOT EXISTS config_json TEXT");
    try {
      conn.exec("ALTER TABLE repositories ALTER COLUMN path TYPE VARCHAR(512)");
    } catch (const PgError&) {
      // Widening is retried at the next run.
    }
  } catch (const std::exception& e) {
    core::log_warning("ensure_repositories_columns: {}", e.what());
  }
}

bool ensure_application_schema(bool force) {
  if (!force) {
    if (g_schema_ready.load()) return true;
    if (cooling_down(wall_seconds())) return false;
  }
  std::lock_guard<std::mutex> lock(g_schema_ensure_lock);
  if (!force) {
    if (g_schema_ready.load()) return true;
    if (cooling_down(wall_seconds())) return false;
  }
  g_schema_last_attempt.store(wall_seconds());
  if (!detail::run_schema_steps()) return false;
  g_schema_ready.store(true);
  core::log_info("ensure_application_schema: schemat aplikacji gotowy");
  return true;
}

void set_schema_extension(std::string name, std::function<void()> step) {
  std::lock_guard<std::mutex> lock(g_extensions_mutex);
  for (auto& ext : g_extensions)
    if (ext.name == name) {
      ext.step = std::move(step);
      return;
    }
  g_extensions.push_back({std::move(name), std::move(step)});
}

namespace detail {

bool run_schema_steps() {
  try {
    // The steps open connections of their own; this one only holds the lock.
    // A database that cannot be reached is told as the tables' failure, as
    // the first step would tell it.
    PgConnection lock_conn = [] {
      try {
        return app_db_connect(5);
      } catch (const std::exception& e) {
        core::log_error("Błąd podczas tworzenia tabel: {}", e.what());
        throw;
      }
    }();
    const SchemaLock held(lock_conn);
    reach_step("schema");
    create_tables_if_not_exists();
    ensure_settings_change_counter();
    ensure_users_columns();
    ensure_db_servers_columns();
    ensure_backup_plans_columns();
    ensure_repositories_columns();
    for (const auto& ext : ordered_extensions()) ext.step();
    return true;
  } catch (const std::exception& e) {
    core::log_warning("ensure_application_schema: {}", e.what());
    return false;
  }
}

void set_schema_step_hook(std::function<void(std::string_view step)> hook) {
  std::lock_guard<std::mutex> lock(g_step_hook_mutex);
  g_step_hook = std::move(hook);
}

void reset_schema_state() {
  std::lock_guard<std::mutex> lock(g_schema_ensure_lock);
  g_schema_ready.store(false);
  g_schema_last_attempt.store(0.0);
}

void set_schema_clock(core::Clock* clock) { g_schema_clock.store(clock); }

void clear_schema_extensions() {
  std::lock_guard<std::mutex> lock(g_extensions_mutex);
  g_extensions.clear();
}

}  // namespace detail

}  // namespace quorvane::appdb
