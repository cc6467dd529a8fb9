#include "jobs/database_staging.hpp"

#include <algorithm>
#include <regex>
#include <thread>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "db_engines/pg_driver.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/job_registry.hpp"
#include "repo/record_id.hpp"
#include "repo/server_records.hpp"

namespace quorvane::jobs {

namespace {

constexpr std::size_t kNameMax = 128;
constexpr const char* kRoles[] = {"new", "scratch", "old", "test"};

bool known_role(std::string_view role) {
  return std::any_of(std::begin(kRoles), std::end(kRoles), [&](const char* r) { return role == r; });
}

// The widest of the engines' name rules (SQL Server and MySQL); each
// engine's own rule is checked again before anything is dropped.
bool plausible_name(std::string_view name) {
  static const std::regex rule("^[a-zA-Z0-9_][a-zA-Z0-9_$#-]{0,127}$");
  return !name.empty() && name.size() <= kNameMax && std::regex_match(name.begin(), name.end(), rule);
}

bool plain_text(std::string_view text) {
  if (text.size() > kNameMax) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The server's record, or for no id the active server of the settings (the
// values a restore without a server connects with).
std::optional<db_engines::ServerCredentials> server_of(const std::optional<long long>& server_id) {
  if (server_id) {
    auto creds = repo::get_server_credentials(repo::RecordId(*server_id));
    if (creds && creds->engine.empty()) creds->engine = "postgres";
    return creds;
  }
  appdb::assert_active_server_selected();
  const auto setting = [](const char* key, const std::string& otherwise) {
    const auto v = appdb::opt(key);
    return v && !v->empty() ? *v : otherwise;
  };
  db_engines::ServerCredentials c;
  c.engine = "postgres";
  c.host = setting("db_host", config::get("SERVER"));
  c.port = setting("db_port", "5432");
  c.username = setting("db_user", "postgres");
  c.password = setting("db_password", config::get("PGPASSWORD"));
  return c;
}

// True when the database was there (and is gone now).
bool drop_postgres(const db_engines::ServerCredentials& c, const std::string& name, std::chrono::seconds limit) {
  const std::string ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  auto session = db_engines::pg_connect({{"host", c.host},
                                         {"port", c.port},
                                         {"user", c.username},
                                         {"password", c.password},
                                         {"dbname", "postgres"},
                                         {"client_encoding", "UTF8"},
                                         {"connect_timeout", std::to_string(std::max<long long>(1, limit.count()))},
                                         {"options", "-c statement_timeout=" + ms}});
  if (session.exec("SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", {name}).rows.empty()) return false;
  // A session that is still closing makes the DROP refuse: tried again after
  // a moment.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    session.exec("SELECT pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE datname = $1 AND pid <> "
                 "pg_backend_pid()",
                 {name});
    try {
      session.exec(db_engines::pg_psql_c_drop_database(name));
      return true;
    } catch (const db_engines::PgOperationalError&) {
      throw;
    } catch (const db_engines::PgDriverError& e) {
      if (attempt == kAttempts || e.sqlstate() != "55006") throw;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

template <typename Adapter>
bool drop_with_adapter(const db_engines::ServerCredentials& c, const std::string& name) {
  Adapter adapter(c);
  const auto names = adapter.list_databases();
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  adapter.drop_database(name);
  return true;
}

std::string sentence_for(const DatabaseLeftover& l) {
  const std::string lang = config::DEFAULT_LANGUAGE;
  if (l.role == "scratch" && !l.target.empty())
    return config::get_text(lang, "Database {target} unchanged; its restore copy {db} removed.",
                            {{"target", l.target}, {"db", l.database}});
  if (l.role == "old" && !l.target.empty())
    return config::get_text(lang, "Database {target} replaced; its previous copy {db} removed.",
                            {{"target", l.target}, {"db", l.database}});
  return config::get_text(lang, "Removed database {db} left by the interrupted run.", {{"db", l.database}});
}

}  // namespace

std::optional<core::json> database_staging_entry(std::optional<long long> server_id, std::string_view database,
                                                 std::string_view role, std::string_view target) {
  if (server_id && *server_id <= 0) return std::nullopt;
  if (!plausible_name(database) || !known_role(role) || !plain_text(target)) return std::nullopt;
  return core::json{{"remote", "database"},
                    {"server_id", server_id ? core::json(*server_id) : core::json()},
                    {"database", database},
                    {"role", role},
                    {"target", target}};
}

void stage_database(const std::string& job_id, const std::optional<core::json>& entry) {
  if (job_id.empty() || !entry) return;
  add_job_staging_entry(job_id, *entry);
}

void unstage_database(const std::string& job_id, const std::optional<core::json>& entry) {
  if (job_id.empty() || !entry) return;
  drop_job_staging_entry(job_id, *entry);
}

bool is_database_staging_item(const core::json& item) {
  if (!item.is_object()) return false;
  const auto it = item.find("remote");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == "database";
}

std::optional<DatabaseLeftover> parse_database_leftover(const core::json& item) {
  if (!is_database_staging_item(item)) return std::nullopt;
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = item.find(name);
    if (it == item.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  DatabaseLeftover out;
  const auto id = item.find("server_id");
  if (id != item.end() && !id->is_null()) {
    if (!id->is_number_integer() || id->get<long long>() <= 0) return std::nullopt;
    out.server_id = id->get<long long>();
  }
  const auto database = text("database"), role = text("role"), target = text("target");
  if (!database || !role || !target) return std::nullopt;
  if (!plausible_name(*database) || !known_role(*role) || !plain_text(*target)) return std::nullopt;
  out.database = *database;
  out.role = *role;
  out.target = *target;
  return out;
}

std::string remove_database_leftover(const DatabaseLeftover& leftover, std::chrono::seconds limit) {
  const std::string where = leftover.server_id ? "server " + std::to_string(*leftover.server_id)
                                               : std::string("the active server");
  try {
    const auto creds = server_of(leftover.server_id);
    if (!creds) {
      core::log_warning("Database of an interrupted job left alone: {} is not there: {}", where, leftover.database);
      return {};
    }
    const std::string engine = core::ascii_lower(core::trim(creds->engine));
    std::string name = leftover.database;
    // The engine's own name rule, and never a system database or the
    // console's own.
    if (engine == "postgres") name = db_engines::pg_validate_db_name(name);
    db_engines::assert_not_protected_db(name);
    bool dropped = false;
    if (engine == "postgres") {
      dropped = drop_postgres(*creds, name, limit);
    } else if (engine == "mysql") {
      dropped = drop_with_adapter<db_engines::MysqlAdapter>(*creds, name);
    } else if (engine == "mssql") {
      dropped = drop_with_adapter<db_engines::MssqlAdapter>(*creds, name);
    } else {
      core::log_warning("Database of an interrupted job left alone: {} has the engine {}: {}", where, engine, name);
      return {};
    }
    if (!dropped) return {};
    core::log_info("Dropped the database of an interrupted job on {}: {}", where, name);
    return sentence_for(leftover);
  } catch (const std::exception& e) {
    core::log_warning("Database of an interrupted job not dropped on {}: {}: {}", where, leftover.database,
                      db_engines::safe_pg_error_message(e));
  }
  return {};
}

}  // namespace quorvane::jobs
