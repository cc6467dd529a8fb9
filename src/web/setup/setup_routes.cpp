// The setup wizard's views.
#include "web/setup/setup_routes.hpp"

#include <cstdlib>
#include <variant>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/restart_config.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/setup/setup_guard.hpp"
#include "web/setup/wizard_support.hpp"

namespace quorvane::web::setup {

namespace {

// Unlock tries of all addresses together within LOCKOUT_DURATION.
constexpr int kUnlockTriesOverall = 20;

// The unlock form's tries: per client address, and of all addresses
// together (so that many addresses gain no more tries than a few).
auth::LoginThrottle& unlock_throttle() {
  static auth::LoginThrottle throttle;
  return throttle;
}
auth::LoginThrottle& unlock_throttle_overall() {
  static auth::LoginThrottle throttle(core::system_clock(), kUnlockTriesOverall);
  return throttle;
}

constexpr const char* kKeyMismatch =
    "Import requires the encryption key from the previous installation. Enter the same Fernet key you used before "
    "(from fernet.key or your password manager).";

std::string tr(const std::string& lang, std::string_view key, const config::TextArgs& args = {}) {
  return config::get_text(lang, key, args);
}

// The form value (missing counts as empty).
std::string field(const Request& request, const std::string& name) { return request.form_or(name); }

// The first field, or its fallback when the first is missing or empty.
std::string field_or(const Request& request, const std::string& first, const std::string& fallback) {
  auto v = request.form(first);
  if (v && !v->empty()) return *v;
  return request.form_or(fallback);
}

// A connection target typed into the wizard.
struct TypedServer {
  std::string host;
  long long port = 5432;
  std::string user;
  std::string password;
};

// An empty password for the configured server, port and user stands for the
// configured password, so the wizard never needs to show it.
std::string effective_password(const TypedServer& s) { return wizard_pg_password(s.host, s.port, s.user, s.password); }

// The application database's name (DB_NAME, "Quorvane" by default).
std::string app_db_name() { return appdb::app_db_target().dbname; }

appdb::PgConnection open_typed(const TypedServer& s, const std::string& dbname) {
  return appdb::PgConnection::open({{"host", s.host},
                                    {"port", std::to_string(s.port)},
                                    {"user", s.user},
                                    {"password", s.password},
                                    {"dbname", dbname},
                                    {"connect_timeout", "8"}});
}

// The six counts of an application database, each statement on its own
// (the connection is in autocommit), a failing count 0.
core::json application_counts(appdb::PgConnection& conn) {
  core::json stats = core::json::object();
  auto table_exists = [&](const std::string& table) {
    auto r = conn.query("SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = $1",
                        table);
    return !r.empty();
  };
  for (const char* table : {"settings", "db_servers", "repositories", "backup_plans", "users"}) {
    long long count = 0;
    try {
      if (table_exists(table)) {
        auto r = conn.exec("SELECT COUNT(*) FROM public." + conn.quote_identifier(table));
        count = core::parse_python_int(r.at(0, 0).value_or("0")).value_or(0);
      }
    } catch (const std::exception&) {
      count = 0;
    }
    stats[std::string(table) + "_rows"] = count;
  }
  long long admins = 0;
  try {
    if (table_exists("users")) {
      auto col = conn.query(
          "SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' AND table_name = 'users' AND "
          "column_name = 'role'");
      auto r = col.empty() ? conn.exec("SELECT COUNT(*) FROM public.users")
                           : conn.query("SELECT COUNT(*) FROM public.users WHERE role = $1", "admin");
      admins = core::parse_python_int(r.at(0, 0).value_or("0")).value_or(0);
    }
  } catch (const std::exception&) {
    admins = 0;
  }
  stats["admin_rows"] = admins;
  return stats;
}

bool has_configuration(const core::json& stats) {
  for (const char* k : {"settings_rows", "db_servers_rows", "repositories_rows", "backup_plans_rows"})
    if (stats.value(k, 0LL) > 0) return true;
  return false;
}

// Whether someone configured this database: a server, repository or plan,
// or a setting other than those the program stores by itself on its first
// start (the session secret and the backup key with its history). A fresh
// installation's own start-up is no configuration.
bool has_configuration_by_hand(appdb::PgConnection& conn, const core::json& stats) {
  for (const char* k : {"db_servers_rows", "repositories_rows", "backup_plans_rows"})
    if (stats.value(k, 0LL) > 0) return true;
  if (stats.value("settings_rows", 0LL) <= 0) return false;
  try {
    auto r = conn.query(
        "SELECT COUNT(*) FROM public.settings WHERE NOT (category = $1 AND key IN ($2, $3, $4))", "app",
        "flask_secret_key", "backup_encryption_key", "backup_encryption_key_history");
    return core::parse_python_int(r.at(0, 0).value_or("0")).value_or(0) > 0;
  } catch (const std::exception&) {
    return true;  // unreadable: as the plain count says
  }
}

// The import connection fields; a refusal answer when they do not do.
struct ImportFields {
  TypedServer server;
  std::string key;
};

std::variant<ImportFields, Response> read_import_fields(const Request& request, const std::string& lang) {
  ImportFields f;
  f.server.host = core::trim(field(request, "pg_host"));
  std::string port_text = field(request, "pg_port");
  if (port_text.empty()) port_text = "5432";
  const auto port = parse_setup_int(port_text);
  if (!port) return setup_result("ERROR", tr(lang, "Invalid port number."), 400);
  f.server.port = *port;
  f.server.user = core::trim(field(request, "pg_user"));
  f.server.password = core::trim(field(request, "pg_password"));
  f.server.password = effective_password(f.server);
  f.key = core::trim(field(request, "master_encryption_key"));
  if (f.server.host.empty() || f.server.user.empty() || f.server.password.empty())
    return setup_result("ERROR", tr(lang, "Fill in all required PostgreSQL server fields."), 400);
  return f;
}

appdb::KeyProbeTarget probe_of(const TypedServer& s) {
  appdb::KeyProbeTarget t;
  t.host = s.host;
  t.port = static_cast<int>(s.port);
  t.user = s.user;
  t.password = s.password;
  t.dbname = app_db_name();
  return t;
}

// The key that opens the typed database's secrets, or the translated reason.
std::variant<std::string, std::string> resolve_import_key(const ImportFields& f, const std::string& lang) {
  using Result = std::variant<std::string, std::string>;
  if (!f.key.empty() && !appdb::validate_master_encryption_key(f.key))
    return Result(std::in_place_index<1>, tr(lang, "Invalid encryption key."));
  const std::string running = appdb::installation_key_text();
  auto result = appdb::resolve_import_fernet_key(
      probe_of(f.server), f.key.empty() ? std::nullopt : std::optional<std::string_view>(f.key),
      running.empty() ? std::nullopt : std::optional<std::string_view>(running));
  if (result.needs_user_key) return Result(std::in_place_index<1>, tr(lang, kKeyMismatch));
  if (result.key) return Result(std::in_place_index<0>, *result.key);
  return Result(std::in_place_index<1>, tr(lang, "Invalid encryption key."));
}

// Whether the typed server holds an application database to adopt; the
// translated reason when not. Reads only.
std::optional<std::string> probe_can_quick_import(const TypedServer& s, const std::string& lang) {
  bool exists = false;
  try {
    auto conn = open_typed(s, "postgres");
    exists = !conn.query("SELECT 1 FROM pg_database WHERE datname = $1", app_db_name()).empty();
  } catch (const std::exception& e) {
    return tr(lang, "Cannot connect to PostgreSQL server: {details}", {{"details", db_engines::safe_pg_error_message(e)}});
  }
  if (!exists) return tr(lang, "There is no Quorvane database to import from. Use the full setup wizard.");
  try {
    auto conn = open_typed(s, app_db_name());
    const core::json stats = application_counts(conn);
    if (!has_configuration(stats))
      return tr(lang, "No saved Quorvane configuration found in this database. Use the full setup wizard.");
    if (stats.value("admin_rows", 0LL) < 1)
      return tr(lang, "There is no administrator account in this database. Use the full setup wizard (admin step).");
  } catch (const std::exception& e) {
    return tr(lang, "Cannot inspect Quorvane database: {details}", {{"details", db_engines::safe_pg_error_message(e)}});
  }
  return std::nullopt;
}

appdb::AppDbTarget app_target_of(const TypedServer& s) {
  appdb::AppDbTarget t;
  t.host = s.host;
  t.port = std::to_string(s.port);
  t.user = s.user;
  t.password = s.password;
  t.dbname = app_db_name();
  return t;
}

}  // namespace

Response setup_api_verify_import_key(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  if (auto refused = setup_api_guard_response(request, lang)) return *refused;
  if (is_setup_configured()) return setup_result("ERROR", tr(lang, "Setup already completed."), 403);
  auto fields = read_import_fields(request, lang);
  if (auto* answer = std::get_if<Response>(&fields)) return *answer;
  auto resolved = resolve_import_key(std::get<ImportFields>(fields), lang);
  if (resolved.index() == 1) return setup_result("ERROR", std::get<1>(resolved), 400);
  return setup_result("OK", tr(lang, "Encryption key is valid for this database."), 200);
}

Response setup_api_finish_import(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  std::unique_lock lock(setup_store_mutex());
  if (is_setup_configured()) return setup_result("ERROR", tr(lang, "Setup already completed."), 403);
  auto fields = read_import_fields(request, lang);
  if (auto* answer = std::get_if<Response>(&fields)) return *answer;
  const ImportFields& f = std::get<ImportFields>(fields);
  if (auto refusal = probe_can_quick_import(f.server, lang)) return setup_result("ERROR", *refusal, 400);
  const appdb::AppDbTarget target = app_target_of(f.server);
  {
    // Missing tables and columns of the adopted database, on this thread only.
    appdb::ScopedAppDbTarget on_typed(target);
    if (!appdb::ensure_application_schema(true))
      return setup_result("ERROR", tr(lang, "Cannot inspect Quorvane database: {details}", {{"details", "schema"}}), 400);
  }
  auto resolved = resolve_import_key(f, lang);
  if (resolved.index() == 1) return setup_result("ERROR", std::get<1>(resolved), 400);
  // The files a restart reads first: a failure leaves the process as it was.
  try {
    persist_restart_files(
        restart_values_for(target.host, target.port, target.password, target.user, std::get<0>(resolved)));
  } catch (const std::exception& e) {
    core::log_warning("setup import: persist: {}", e.what());
    return setup_result("ERROR", tr(lang, "Could not save configuration after import: {details}", {{"details", e.what()}}),
                        500);
  }
  // Probe, key and files done: the process adopts the database and the key.
  config::set("SERVER", target.host);
  config::set("PG_PORT", target.port);
  config::set("PGPASSWORD", target.password);
  if (!target.user.empty()) config::set("PG_ADMIN_USER", target.user);
  appdb::app_db_pool().clear();
  try {
    appdb::apply_master_encryption_key(std::get<0>(resolved));
  } catch (const core::InvalidValueError& e) {
    return setup_result("ERROR", e.what(), 400);
  }
  if (auto failure = setup_bind_runtime_after_import(lang)) return setup_result("ERROR", *failure, 500);
  core::log_info("Setup zakończony przez szybki import z istniejącej bazy Quorvane.");
  return setup_json({{"status", "OK"}, {"redirect", url_for("login") + "?setup=import_ok"}});
}

void persist_config_local_for_service_restart() {
  config::RestartConfigValues values = config::restart_config_values();
  values.fernet_key = appdb::installation_key_text();
  persist_restart_files(values);
}

config::RestartConfigValues restart_values_for(const std::string& host, const std::string& port,
                                               const std::string& password, const std::string& user,
                                               const std::string& key) {
  config::RestartConfigValues values;
  values.server = host;
  const auto parsed = core::parse_python_int(port);
  if (!parsed) throw core::InvalidValueError("invalid literal for int() with base 10: " + core::python_repr(port));
  values.port = *parsed;
  values.password = password;
  values.admin_user = core::trim(user).empty() ? config::restart_config_values().admin_user : user;
  values.fernet_key = key;
  return values;
}

void persist_restart_files(const config::RestartConfigValues& values) {
  try {
    config::write_restart_config(values);
    const std::string key = core::trim(values.fernet_key);
    try {
      appdb::persist_fernet_key_file(key);
      appdb::write_docker_fernet_env_hint(key);
    } catch (const std::exception& e) {
      core::log_error("Nie udało się zapisać fernet.key: {}", e.what());
      throw core::RuntimeFailure(
          std::string("Konfiguracja zapisana w bazie, ale klucz Fernet nie trafił do pliku instalacyjnego. Bez tego "
                      "restart kontenera może użyć innego klucza z .env. Szczegóły: ") +
          e.what());
    }
  } catch (const std::exception& e) {
    core::log_error("Nie udalo sie zapisac config_local: {}", e.what());
    throw;
  }
}

std::optional<std::string> setup_bind_runtime_after_import(const std::string& lang) {
  try {
    persist_config_local_for_service_restart();
    // Values cached from the database in force before belong to it.
    appdb::invalidate_setting_cache();
    appdb::load_runtime_settings();
  } catch (const std::exception& e) {
    core::log_warning("setup import: persist/load runtime: {}", e.what());
    return tr(lang, "Could not save configuration after import: {details}", {{"details", e.what()}});
  }
  try {
    appdb::ensure_application_schema(true);
  } catch (const std::exception& e) {
    core::log_warning("setup import: ensure_application_schema: {}", e.what());
  }
  return std::nullopt;
}

Response setup_api_generate_encryption_key(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  if (is_setup_configured()) {
    return setup_result("ERROR",
                        tr(lang,
                           "Cannot generate a new encryption key on a configured installation. Keep the existing key "
                           "or paste a replacement explicitly."),
                        403);
  }
  try {
    const std::string key = appdb::generate_master_encryption_key();
    return setup_json({{"status", "OK"},
                       {"key", key},
                       {"message", tr(lang, "Encryption key generated. Save it in a safe place.")}});
  } catch (const std::exception& e) {
    return setup_result("ERROR", e.what(), 500);
  }
}

Response setup_api_unlock_reconfig(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  const std::string key = core::trim(field(request, "master_encryption_key"));
  // Every key tried costs a probe of the application database: tries are
  // counted per address and overall before any of that work or its audit
  // row.
  std::optional<auth::RateLimitVerdict> refused;
  const std::string address = request.remote_addr().empty() ? std::string("unknown") : request.remote_addr();
  if (!key.empty()) {
    if (const auto verdict = unlock_throttle().begin_attempt(address, "unlock"); !verdict.allowed) {
      refused = verdict;
    } else if (const auto overall = unlock_throttle_overall().begin_attempt("*", "unlock"); !overall.allowed) {
      refused = overall;
    }
  }
  if (refused) {
    return setup_result("ERROR",
                        tr(lang, "Too many unlock attempts. Try again in {minutes}min {seconds}s.",
                           {{"minutes", std::to_string(refused->wait_seconds / 60)},
                            {"seconds", std::to_string(refused->wait_seconds % 60)}}),
                        429);
  }
  std::unique_lock lock(setup_store_mutex());
  if (!is_setup_configured())
    return setup_result("ERROR", tr(lang, "Setup is not complete yet — use the first-run wizard."), 403);
  if (key.empty())
    return setup_result("ERROR", tr(lang, "Enter the encryption key from the previous installation."), 400);

  // The configured server as the store holds it (a wizard run may have
  // changed the administrator account since the start).
  const appdb::KeyProbeTarget target = appdb::configured_key_probe_target();

  std::optional<std::string> refusal;
  if (!appdb::validate_master_encryption_key(key)) {
    refusal = "Invalid encryption key.";
  } else if (!appdb::database_has_encrypted_secrets(target) || !appdb::key_unlocks_database(key, target)) {
    refusal = kKeyMismatch;
  }
  if (refusal) {
    auth::log_audit(request, std::nullopt, "setup_unlock_failed", std::string("Invalid Fernet key for /setup"), false);
    return setup_result("ERROR", tr(lang, *refusal), 400);
  }
  try {
    appdb::apply_master_encryption_key(key);
  } catch (const core::InvalidValueError& e) {
    return setup_result("ERROR", e.what(), 400);
  }
  if (auto failure = setup_bind_runtime_after_import(lang)) return setup_result("ERROR", *failure, 500);
  stamp_reconfig_unlocked(request);
  unlock_throttle().attempt_succeeded(address, "unlock");
  unlock_throttle_overall().attempt_succeeded("*", "unlock");
  auth::log_audit(request, std::nullopt, "setup_unlock_ok",
                  std::string("Setup wizard unlocked with Fernet key; settings loaded from database"), true);
  return setup_json(
      {{"status", "OK"},
       {"message", tr(lang, "Configuration loaded from the database. Sign in with your existing administrator account.")},
       {"redirect", url_for("login") + "?setup=import_ok"}});
}

Response setup_api_test_postgres(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  if (auto refused = setup_api_guard_response(request, lang)) return *refused;
  TypedServer server;
  server.host = core::trim(field(request, "pg_host"));
  std::string port_text = field(request, "pg_port");
  if (port_text.empty()) port_text = "5432";
  const auto port = parse_setup_int(port_text);
  if (!port) return setup_result("ERROR", tr(lang, "Invalid port number."), 400);
  server.port = *port;
  server.user = core::trim(field(request, "pg_user"));
  server.password = core::trim(field(request, "pg_password"));
  server.password = effective_password(server);
  if (server.host.empty() || server.user.empty() || server.password.empty())
    return setup_result("ERROR", tr(lang, "Fill in all required PostgreSQL server fields."), 400);
  try {
    open_typed(server, "postgres").close();
  } catch (const std::exception& e) {
    return setup_result(
        "ERROR", tr(lang, "Cannot connect to PostgreSQL server: {details}", {{"details", db_engines::safe_pg_error_message(e)}}),
        400);
  }
  core::json answer = {{"status", "OK"},
                       {"message", tr(lang, "PostgreSQL connection OK.")},
                       {"database_exists", false},
                       {"suggest_import", false},
                       {"stats", core::json::object()}};
  try {
    bool exists = false;
    {
      auto conn = open_typed(server, "postgres");
      exists = !conn.query("SELECT 1 FROM pg_database WHERE datname = $1", app_db_name()).empty();
    }
    answer["database_exists"] = exists;
    if (!exists) {
      answer["message"] = tr(lang,
                             "PostgreSQL connection OK. The Quorvane database does not exist yet; it will be created "
                             "when you finish the wizard.");
      return setup_json(answer);
    }
    auto conn = open_typed(server, app_db_name());
    core::json stats = application_counts(conn);
    const bool configured_data = has_configuration(stats);
    const long long admins = stats.value("admin_rows", 0LL);
    const bool suggest = configured_data && admins > 0 && !is_setup_configured();
    const bool configured_by_hand = configured_data && has_configuration_by_hand(conn, stats);
    answer["suggest_import"] = suggest;
    answer["stats"] = stats;
    if (suggest) {
      answer["message"] = tr(lang,
                             "PostgreSQL OK. Existing Quorvane data detected — enter the encryption key to load "
                             "settings and skip the rest of the wizard.");
    } else if (configured_by_hand && admins < 1) {
      answer["message"] = tr(lang,
                             "PostgreSQL OK. The database has partial configuration but no administrator account — "
                             "continue the wizard to create an admin.");
    } else {
      answer["message"] =
          tr(lang, "PostgreSQL connection OK. Quorvane database exists but has no application configuration yet.");
    }
    return setup_json(answer);
  } catch (const std::exception& e) {
    return setup_result(
        "ERROR", tr(lang, "Cannot inspect Quorvane database: {details}", {{"details", db_engines::safe_pg_error_message(e)}}),
        400);
  }
}

Response setup_api_test_backup_server(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  if (auto refused = setup_api_guard_response(request, lang)) return *refused;
  std::string engine = field_or(request, "backup_server_engine", "engine");
  if (engine.empty()) engine = "postgres";
  engine = core::ascii_lower(core::trim(engine));
  db_engines::ServerCredentials creds;
  creds.engine = engine;
  creds.instance = core::trim(field_or(request, "backup_server_instance", "instance"));
  creds.host = core::trim(field_or(request, "backup_server_host", "host"));
  creds.port = core::trim(field_or(request, "backup_server_port", "port"));
  creds.username = core::trim(field_or(request, "backup_server_user", "username"));
  creds.password = field_or(request, "backup_server_password", "password");
  // "Back up databases of the application database server": the database
  // step's server, with its password taken here as that step takes it.
  if (const auto app = wizard_app_server_source(request)) {
    engine = creds.engine = "postgres";
    creds.instance.clear();
    creds.host = app->host;
    creds.username = app->user;
    creds.port = std::to_string(app->port);
    creds.password = app->password;
  }
  if (creds.host.empty() || creds.username.empty())
    return setup_result("ERROR", tr(lang, "Fill in host and user to test the backup source server."), 400);
  if (creds.port.empty()) creds.port = std::to_string(db_engines::default_port_for_engine(engine));
  try {
    auto adapter = db_engines::get_adapter(engine, creds);
    const auto result = adapter->test_connection(false);
    if (result.first) return setup_result("OK", tr(lang, "Connection to the backup source server works."), 200);
    return setup_result("ERROR", result.second, 400);
  } catch (const std::exception& e) {
    return setup_result("ERROR", e.what(), 400);
  }
}

void register_routes(Router& router) {
  router.set_view("setup", &setup_page);
  router.set_view("setup_api_unlock_reconfig", &setup_api_unlock_reconfig);
  router.set_lane("setup_api_unlock_reconfig", RequestLane::credentials);
  router.set_view("setup_api_generate_encryption_key", &setup_api_generate_encryption_key);
  router.set_view("setup_api_test_postgres", &setup_api_test_postgres);
  router.set_view("setup_api_test_backup_server", &setup_api_test_backup_server);
  router.set_view("setup_api_verify_import_key", &setup_api_verify_import_key);
  router.set_view("setup_api_finish_import", &setup_api_finish_import);
  router.set_view("setup_api_test_smtp", &setup_api_test_smtp);
  router.set_view("setup_api_test_gotify", &setup_api_test_gotify);
}

}  // namespace quorvane::web::setup
