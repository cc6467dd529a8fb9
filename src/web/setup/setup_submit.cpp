// The submission of the setup wizard's form.
//
// The whole run works on the submitted server through a connection target of
// this thread only, and encrypts with the chosen key's own cipher: the
// process's connection values and installation key change only once the
// settings, the repository and the account are committed. A refused or failed
// submission leaves the running installation as it was (a database the
// preparation created on the submitted server stays, empty of wizard data).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appdb/installation_key.hpp"
#include "appdb/key_history.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/password_hash.hpp"
#include "web/auth/password_rules.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"
#include "web/setup/setup_routes.hpp"
#include "web/setup/wizard_support.hpp"
#include "web/stored_names.hpp"

namespace quorvane::web::setup {

namespace {

constexpr const char* kInvalidKey = "Invalid encryption key. Use Generate or paste a valid Fernet/base64 key (32 bytes).";
constexpr const char* kOtherKeyData =
    "The database already holds data encrypted with another key; leave the key field empty to keep the installation "
    "key.";
constexpr const char* kImportKeyMissing =
    "Import requires the encryption key from the previous installation. Enter the same Fernet key you used before "
    "(from fernet.key or your password manager).";

// A refusal shown on the page (already translated).
struct Refusal {
  std::string message;
};

std::string tr(const std::string& lang, std::string_view key, const config::TextArgs& args = {}) {
  return config::get_text(lang, key, args);
}

// The form's non-secret fields laid over the page's own prefill, so that a
// refused submission keeps what was typed (passwords, token and key never).
core::json typed_prefill(const Request& r, bool configured) {
  core::json prefill = configured ? setup_collect_prefill() : setup_first_run_defaults();
  for (const char* name : {"pg_host", "pg_port", "pg_user", "admin_username", "admin_email", "smtp_server", "smtp_port",
                           "smtp_user", "email_from", "email_to", "gotify_url", "gotify_priority", "repo_path",
                           "repo_user", "pg_bin", "seven_zip", "pg_dumpall_path", "backup_server_name",
                           "backup_server_instance", "backup_server_host", "backup_server_port", "backup_server_user"}) {
    if (auto v = r.form(name)) prefill[name] = *v;
  }
  // The source server's engine and choice as typed (passwords are never sent back).
  const std::string engine = r.form_or("backup_server_engine");
  for (const char* known : {"postgres", "mysql", "mssql"})
    if (engine == known) prefill[std::string("backup_server_engine_") + known] = true;
  if (r.form("backup_server_same_as_app")) prefill["backup_server_same_as_app"] = true;
  if (r.form("gotify_url")) prefill["gotify_enabled"] = r.form("gotify_enabled").has_value();
  return prefill;
}

// Field with its default when missing from the form.
std::string form_field(const Request& r, const std::string& name, const std::string& fallback = {}) {
  auto v = r.form(name);
  return v ? *v : fallback;
}

std::optional<std::string> empty_to_none(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

long long read_int_field(const Request& r, const std::string& name, const std::string& fallback) {
  const std::string text = form_field(r, name, fallback);
  auto v = parse_setup_int(text);
  if (!v) throw core::InvalidValueError("invalid literal for int() with base 10: " + core::python_repr(text));
  return *v;
}

struct SetupForm {
  std::string pg_host, pg_user, pg_password;
  long long pg_port = 5432;
  std::string admin_username, admin_password, admin_password_confirm;
  std::optional<std::string> admin_email;
  std::string smtp_server;
  long long smtp_port = 25;
  std::optional<std::string> smtp_user, smtp_password;
  std::string email_from, email_to;
  std::string repo_path;
  std::optional<std::string> repo_user, repo_password, pg_bin, seven_zip, pg_dumpall_path;
  std::string gotify_url, gotify_token, gotify_priority;
  bool gotify_enabled = false;
  bool import_existing = false;
  std::string master_key;
  bool generate_key = false;
};

// Keeps the archive key on the store's transaction: a stored key stays (the
// wizard's key field names the installation key, which every archive read
// tries anyway); an empty one becomes `key`. Every key in `earlier` and `key`
// then join the history (the archive key itself left out). True when the
// archive key in force before (the first of `earlier`) is no longer the
// archive key.
bool keep_archive_keys(appdb::PgConnection& conn, const core::Fernet& cipher, const std::string& key,
                       const std::vector<std::string>& earlier) {
  // A row written under another key the console knows (the installation key
  // in force before, mostly) is read with that key and stored again under
  // `cipher`; a row no known key reads keeps its place.
  std::vector<core::Fernet> others;
  for (const auto& k : earlier) {
    if (core::trim(k) == core::trim(key)) continue;
    try {
      others.emplace_back(core::trim(k));
    } catch (const std::exception&) {
      // An archive key of another form reads no setting.
    }
  }
  struct Read {
    std::optional<std::string> text;
    bool present = false, other_key = false;
  };
  const auto read = [&](const std::optional<std::string>& token) {
    Read out;
    if (!token) return out;
    out.present = true;
    try {
      out.text = core::trim(cipher.decrypt(*token));
      return out;
    } catch (const std::exception&) {
    }
    for (const auto& other : others) {
      try {
        out.text = core::trim(other.decrypt(*token));
        out.other_key = true;
        return out;
      } catch (const std::exception&) {
      }
    }
    return out;
  };
  Read stored_key, stored_history_row;
  auto rows = conn.query("SELECT key, value FROM settings WHERE category = $1 AND key IN ($2, $3)", "app",
                         "backup_encryption_key", "backup_encryption_key_history");
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const std::string name = rows.at(i, 0).value_or("");
    Read r = read(rows.bytes(i, 1));
    if (r.present && !r.text)
      core::log_warning("Setup: ustawienie app.{} nie odszyfrowuje się żadnym znanym kluczem", name);
    (name == "backup_encryption_key" ? stored_key : stored_history_row) = std::move(r);
  }
  const std::vector<std::string> stored_history =
      stored_history_row.text ? appdb::parse_key_history(*stored_history_row.text) : std::vector<std::string>{};
  const bool key_known = stored_key.text && !stored_key.text->empty();
  const bool key_unreadable = stored_key.present && !stored_key.text;
  const std::string archive_key = key_known ? *stored_key.text : core::trim(key);
  const auto save = [&](const char* name, const std::string& value) {
    conn.query(
        "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) ON CONFLICT (category, key) DO UPDATE "
        "SET value = EXCLUDED.value",
        "app", name, appdb::PgParam::bytes(cipher.encrypt(value)));
  };
  if (!key_unreadable && !archive_key.empty() && (!key_known || stored_key.other_key))
    save("backup_encryption_key", archive_key);
  // Every key known joins the history: the keys in force before, the key in
  // use and, beside a stored key no known key reads, the archive key itself.
  std::vector<std::string> joining = earlier;
  joining.push_back(key);
  const std::vector<std::string> history =
      appdb::history_with_replaced(joining, stored_history, key_unreadable ? std::string() : archive_key);
  if (history != stored_history || stored_history_row.other_key) save("backup_encryption_key_history", nlohmann::json(history).dump());
  const std::string before = earlier.empty() ? std::string() : core::trim(earlier.front());
  return !before.empty() && before != archive_key;
}

SetupForm read_form(const Request& r) {
  SetupForm f;
  f.pg_host = core::trim(form_field(r, "pg_host"));
  f.pg_port = read_int_field(r, "pg_port", "5432");
  f.pg_user = core::trim(form_field(r, "pg_user", "postgres"));
  f.pg_password = core::trim(form_field(r, "pg_password"));
  f.admin_username = core::trim(form_field(r, "admin_username", "admin"));
  f.admin_password = core::trim(form_field(r, "admin_password"));
  f.admin_password_confirm = core::trim(form_field(r, "admin_password_confirm"));
  f.admin_email = empty_to_none(core::trim(form_field(r, "admin_email")));
  f.smtp_server = core::trim(form_field(r, "smtp_server"));
  f.smtp_port = read_int_field(r, "smtp_port", "25");
  f.smtp_user = empty_to_none(core::trim(form_field(r, "smtp_user")));
  f.smtp_password = empty_to_none(core::trim(form_field(r, "smtp_password")));
  f.email_from = core::trim(form_field(r, "email_from"));
  f.email_to = core::trim(form_field(r, "email_to"));
  f.repo_path = core::trim(form_field(r, "repo_path"));
  f.repo_user = empty_to_none(core::trim(form_field(r, "repo_user")));
  f.repo_password = empty_to_none(core::trim(form_field(r, "repo_password")));
  f.pg_bin = empty_to_none(core::trim(form_field(r, "pg_bin")));
  f.seven_zip = empty_to_none(core::trim(form_field(r, "seven_zip")));
  f.pg_dumpall_path = empty_to_none(core::trim(form_field(r, "pg_dumpall_path")));
  f.gotify_url = core::trim(form_field(r, "gotify_url"));
  f.gotify_token = core::trim(form_field(r, "gotify_token"));
  f.gotify_priority = core::trim(form_field(r, "gotify_priority"));
  if (f.gotify_priority.empty()) f.gotify_priority = "5";
  if (auto g = r.form("gotify_enabled")) f.gotify_enabled = *g == "on" || *g == "true" || *g == "1";
  const std::string imp = core::ascii_lower(core::trim(form_field(r, "import_existing_settings")));
  f.import_existing = imp == "1" || imp == "true" || imp == "yes" || imp == "on";
  f.master_key = core::trim(form_field(r, "master_encryption_key"));
  if (auto g = r.form("generate_master_encryption_key")) f.generate_key = *g == "1" || *g == "on" || *g == "true";
  return f;
}

// An empty password for the configured host, port and user means the
// configured one (the page never shows it).
void fill_configured_password(SetupForm& f) {
  if (!f.pg_password.empty() || !appdb::app_db_configured()) return;
  const auto t = appdb::app_db_target();
  if (core::trim(t.host) == f.pg_host && parse_setup_int(t.port).value_or(5432) == f.pg_port && t.user == f.pg_user)
    f.pg_password = config::get("PGPASSWORD");
}

appdb::AppDbTarget typed_target(const SetupForm& f) {
  appdb::AppDbTarget t;
  t.host = f.pg_host;
  t.port = std::to_string(f.pg_port);
  t.user = f.pg_user;
  t.password = f.pg_password;
  t.dbname = appdb::app_db_target().dbname;
  return t;
}

appdb::KeyProbeTarget probe_target(const appdb::AppDbTarget& t) {
  appdb::KeyProbeTarget p;
  p.host = t.host;
  p.port = static_cast<int>(parse_setup_int(t.port).value_or(5432));
  p.user = t.user;
  p.password = t.password;
  p.dbname = t.dbname;
  return p;
}

// Prepares the application database on the typed server (this thread's
// target must be set): connection test, the database when missing, the full
// schema. A message on failure.
std::optional<std::string> prepare_schema(const std::string& lang) {
  try {
    appdb::app_server_maintenance_connect(5).close();
  } catch (const std::exception& e) {
    return tr(lang, "Cannot connect to PostgreSQL server: {details}", {{"details", db_engines::safe_pg_error_message(e)}});
  }
  try {
    auto maint = appdb::app_server_maintenance_connect(8);
    const std::string db = appdb::app_db_target().dbname;
    if (maint.query("SELECT 1 FROM pg_database WHERE datname = $1", db).empty()) {
      try {
        maint.exec("CREATE DATABASE " + maint.quote_identifier(db));
        core::log_info("Baza {} została utworzona", db);
      } catch (const appdb::PgError& e) {
        if (e.sqlstate() != "42P04") throw;  // created meanwhile
      }
    }
  } catch (const std::exception& e) {
    return tr(lang, "Cannot prepare Quorvane database: {details}", {{"details", db_engines::safe_pg_error_message(e)}});
  }
  if (!appdb::ensure_application_schema(true))
    return tr(lang, "Cannot prepare Quorvane database: {details}", {{"details", "schema"}});
  return std::nullopt;
}

bool typed_db_has_admin() {
  try {
    auto conn = appdb::app_db_connect(8);
    auto r = conn.query("SELECT COUNT(*) FROM users WHERE role = $1", "admin");
    return core::parse_python_int(r.at(0, 0).value_or("0")).value_or(0) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The key choice; the chosen key (nothing applied yet) or a refusal.
std::string choose_key(SetupForm& f, bool configured_case, const appdb::KeyProbeTarget& probe, const std::string& lang) {
  const std::string running = appdb::installation_key_text();
  if (configured_case) {
    f.import_existing = false;
    if (f.master_key.empty()) {
      // The installation key stays, so long as it reads what the prepared
      // database holds (another installation's data needs its own key).
      if (!appdb::key_unlocks_database(running, probe)) throw Refusal{tr(lang, kOtherKeyData)};
      return running;
    }
    if (!appdb::validate_master_encryption_key(f.master_key)) throw Refusal{tr(lang, kInvalidKey)};
    if (f.master_key != running && !appdb::key_unlocks_database(f.master_key, probe))
      throw Refusal{tr(lang, kOtherKeyData)};
    return f.master_key;
  }
  if (f.import_existing) {
    if (!f.master_key.empty() && !appdb::validate_master_encryption_key(f.master_key))
      throw Refusal{tr(lang, "Invalid encryption key.")};
    auto result = appdb::resolve_import_fernet_key(
        probe, f.master_key.empty() ? std::nullopt : std::optional<std::string_view>(f.master_key),
        running.empty() ? std::nullopt : std::optional<std::string_view>(running));
    if (!result.key) throw Refusal{tr(lang, kImportKeyMissing)};
    return *result.key;
  }
  if (!f.master_key.empty() && !appdb::validate_master_encryption_key(f.master_key))
    throw Refusal{tr(lang, kInvalidKey)};
  appdb::SetupKeyChoice choice;
  try {
    choice = appdb::choose_initial_setup_fernet_key(
        f.master_key.empty() ? std::nullopt : std::optional<std::string_view>(f.master_key), f.generate_key,
        running.empty() ? std::nullopt : std::optional<std::string_view>(running));
  } catch (const core::InvalidValueError&) {
    throw Refusal{tr(lang, kInvalidKey)};
  }
  if (f.generate_key && choice.reused)
    core::log_warning(
        "Setup: zignorowano Generate key i użyto istniejącego klucza instalacyjnego, aby nie rozjechać .env / "
        "fernet.key / bazy.");
  if (!appdb::key_unlocks_database(choice.key, probe)) throw Refusal{tr(lang, kOtherKeyData)};
  f.master_key = choice.key;
  return choice.key;
}

// The wizard's settings writer on the store's transaction; a failure fails
// the store (nothing half-saved is committed).
class SettingsWriter {
 public:
  SettingsWriter(appdb::PgConnection& conn, const core::Fernet& cipher) : conn_(conn), cipher_(cipher) {}
  void save(const std::string& category, const std::string& key, const std::optional<std::string>& value) {
    if (!value || core::trim(*value).empty()) return;
    try {
      conn_.query(
          "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) ON CONFLICT (category, key) DO UPDATE "
          "SET value = EXCLUDED.value",
          category, key, appdb::PgParam::bytes(cipher_.encrypt(*value)));
    } catch (const std::exception& e) {
      core::log_warning("Błąd zapisywania ustawienia {}.{}: {}", category, key, e.what());
      throw;
    }
  }

 private:
  appdb::PgConnection& conn_;
  const core::Fernet& cipher_;
};

// Stores the form; true when the archive key in force before is replaced
// (it stays in the key history).
bool store_configuration(const SetupForm& f, bool admin_exists, const std::string& key, const std::string& lang,
                         const std::vector<std::string>& earlier_keys) {
  const core::Fernet cipher(key);
  auto conn = appdb::app_db_connect(8);
  conn.begin();
  SettingsWriter w(conn, cipher);
  const bool key_replaced = keep_archive_keys(conn, cipher, key, earlier_keys);
  if (f.import_existing) {
    core::log_info(
        "Setup: import z istniejącej bazy (import_existing_settings) — pominięto zapis SMTP/Gotify/ścieżek/"
        "repozytorium z kreatora.");
  } else {
    w.save("app", "smtp_server", f.smtp_server);
    if (f.smtp_port != 0) w.save("app", "smtp_port", std::to_string(f.smtp_port));
    w.save("app", "email_from", f.email_from);
    w.save("app", "email_to", f.email_to);
    w.save("app", "email_user", f.smtp_user);
    w.save("app", "email_pass", f.smtp_password);
    w.save("app", "gotify_url", f.gotify_url);
    w.save("app", "gotify_token", f.gotify_token);
    if (parse_setup_int(f.gotify_priority)) w.save("app", "gotify_priority", f.gotify_priority);
    if (f.gotify_enabled && !f.gotify_url.empty() && !f.gotify_token.empty()) w.save("app", "gotify_enabled", "true");
    w.save("app", "pg_bin", f.pg_bin);
    w.save("app", "seven_zip", f.seven_zip);
    w.save("app", "pg_dumpall_path", f.pg_dumpall_path);
    if (!f.repo_path.empty()) {
      std::string repo_id;
      auto found = conn.query("SELECT id FROM repositories WHERE path = $1 LIMIT 1", f.repo_path);
      if (!found.empty()) {
        repo_id = found.at(0, 0).value_or("");
      } else {
        appdb::PgParam password;
        if (f.repo_password) password = appdb::PgParam::bytes(cipher.encrypt(*f.repo_password));
        auto inserted = conn.exec(
            "INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4) RETURNING id",
            {tr(lang, "Main repository"), f.repo_path, appdb::PgParam(f.repo_user), password});
        repo_id = inserted.at(0, 0).value_or("");
      }
      if (!repo_id.empty() && repo_id != "0") w.save("app", "active_repository_id", repo_id);
    }
  }
  if (!admin_exists) {
    conn.query(
        "INSERT INTO users (username, password_hash, role, blocked, email, language) VALUES ($1, $2, $3, false, $4, "
        "$5)",
        f.admin_username, auth::hash_password(f.admin_password), "admin", f.admin_email,
        (lang == "en" || lang == "pl") ? lang : std::string("en"));
    core::log_info("Setup zakończony pomyślnie. Utworzono użytkownika admin: {}", f.admin_username);
  } else {
    if (!f.admin_password.empty())
      conn.query("UPDATE users SET password_hash = $1, role = $2 WHERE username = $3",
                 auth::hash_password(f.admin_password), "admin", f.admin_username);
    if (f.admin_email) conn.query("UPDATE users SET email = $1 WHERE username = $2", *f.admin_email, f.admin_username);
    core::log_info("Setup zakończony pomyślnie. Konto {} już istniało — {}", f.admin_username,
                   f.admin_password.empty() ? "zachowano istniejące hasło" : "zaktualizowano hasło");
  }
  conn.commit();
  return key_replaced;
}

// Puts the stored configuration in force: the connection values (in the
// configuration store, never the environment), then the key.
void adopt_connection(const appdb::AppDbTarget& t) {
  config::set("SERVER", t.host);
  config::set("PG_PORT", t.port);
  config::set("PGPASSWORD", t.password);
  if (!t.user.empty()) config::set("PG_ADMIN_USER", t.user);
  appdb::app_db_pool().clear();
}

// The backup source server as the form gives it, the way it is stored: with
// the box ticked the application database's server, whatever the (disabled)
// source-server fields hold; a missing name is the address.
struct BackupServerFields {
  enum class State { none, incomplete, complete } state = State::none;
  std::string name, engine, instance, host, port_text, user, password;
};

BackupServerFields backup_server_fields(const Request& request) {
  BackupServerFields f;
  f.name = core::trim(request.form_or("backup_server_name"));
  f.engine = request.form_or("backup_server_engine");
  if (f.engine.empty()) f.engine = "postgres";
  f.engine = core::ascii_lower(core::trim(f.engine));
  f.instance = core::trim(request.form_or("backup_server_instance"));
  f.host = core::trim(request.form_or("backup_server_host"));
  f.port_text = core::trim(request.form_or("backup_server_port"));
  f.user = core::trim(request.form_or("backup_server_user"));
  f.password = request.form_or("backup_server_password");
  if (const auto app = wizard_app_server_source(request)) {
    f.name = app->name;
    f.engine = "postgres";
    f.instance.clear();
    f.host = app->host;
    f.port_text = std::to_string(app->port);
    f.user = app->user;
    f.password = app->password;
  } else if (f.host.empty() && f.user.empty() && f.name.empty()) {
    return f;
  }
  if (f.host.empty() || f.user.empty()) {
    f.state = BackupServerFields::State::incomplete;
    return f;
  }
  if (f.name.empty()) f.name = f.host;
  f.state = BackupServerFields::State::complete;
  return f;
}

// The names the submission would store (the administrator account, and
// unless it imports, the repository and the backup source server) that
// their columns cannot hold; nothing when every one fits.
std::optional<std::string> stored_names_refusal(const Request& request, const SetupForm& f, const std::string& lang) {
  if (auto refused = account_record_refusal(lang, f.admin_username, f.admin_email.value_or("")))
    return refused;
  if (f.import_existing) return std::nullopt;
  if (!f.repo_path.empty()) {
    if (auto refused = repository_record_refusal(lang, tr(lang, "Main repository"), f.repo_path,
                                                 f.repo_user.value_or("")))
      return refused;
  }
  const BackupServerFields server = backup_server_fields(request);
  if (server.state != BackupServerFields::State::complete) return std::nullopt;
  return server_record_refusal(lang, server.name, server.host, server.user, server.instance);
}

}  // namespace

void insert_setup_backup_server_if_requested(const Request& request, bool skip) {
  if (skip) return;
  const BackupServerFields fields = backup_server_fields(request);
  if (fields.state == BackupServerFields::State::none) return;
  if (fields.state == BackupServerFields::State::incomplete) {
    core::log_warning("Setup: pominięto zapis serwera backupu — brak hosta lub użytkownika");
    return;
  }
  const std::string& name = fields.name;
  const std::string& engine = fields.engine;
  const std::string& instance_text = fields.instance;
  const std::string& host = fields.host;
  const std::string& port_text = fields.port_text;
  const std::string& user = fields.user;
  const std::string& password = fields.password;
  long long port = 0;
  if (auto p = parse_setup_int(port_text); !port_text.empty() && p) port = *p;
  else port = db_engines::default_port_for_engine(engine);
  if (engine == "mssql" && port == 5432) port = db_engines::default_port_for_engine("mssql");
  try {
    (void)appdb::ensure_application_schema(true);
    const std::string token = appdb::installation_key()->cipher.encrypt(password);
    std::string id;
    {
      auto conn = appdb::app_db_connect(8);
      auto r = conn.exec(
          "INSERT INTO db_servers (name, engine, instance, host, port, username, password) VALUES ($1, $2, $3, $4, "
          "$5, $6, $7) RETURNING id",
          {name, engine, instance_text.empty() ? appdb::PgParam() : appdb::PgParam(instance_text), host,
           appdb::PgParam(port), user, appdb::PgParam::bytes(token)});
      id = r.at(0, 0).value_or("");
    }
    try {
      auto active = appdb::get_setting("app", "active_db_server_id");
      if (!active || core::trim(*active).empty()) appdb::set_setting("app", "active_db_server_id", id);
    } catch (const std::exception& e) {
      core::log_warning("Setup: nie ustawiono active_db_server_id: {}", e.what());
    }
    core::log_info("Setup: dodano serwer źródłowy backupu {} ({}@{}:{})", name, engine, host, port);
  } catch (const std::exception& e) {
    core::log_error("Setup: nie udało się zapisać serwera źródłowego backupu: {}", e.what());
  }
}

Response setup_submit(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  auto refuse_locked = [&](const std::string& guard) {
    auth::log_audit(request, std::nullopt, "setup_unlock_required", std::string("POST /setup without Fernet unlock"),
                    false);
    return render_setup_template(request, guard, core::json::object());
  };
  if (auto guard = setup_guard_reconfig_message(request, lang)) return refuse_locked(*guard);
  // One storing run at a time; the guard again under the lock.
  std::unique_lock lock(setup_store_mutex());
  const bool configured_at_start = is_setup_configured();
  if (auto guard = setup_guard_reconfig_message(request, lang)) return refuse_locked(*guard);
  auto refuse = [&](const std::string& message) {
    core::json extra = core::json::object();
    try {
      extra["setup_prefill"] = typed_prefill(request, configured_at_start);
    } catch (const std::exception&) {
      // The page's own prefill then.
    }
    return render_setup_template(request, message, extra);
  };
  try {
    SetupForm f = read_form(request);
    fill_configured_password(f);
    if (f.pg_host.empty() || f.pg_user.empty() || f.pg_password.empty())
      return refuse(tr(lang, "Fill in all required PostgreSQL server fields."));
    if (f.admin_username.empty())
      return refuse(tr(lang, "Fill in administrator login and password."));
    if (wizard_in_container()) {
      if (f.pg_host == "127.0.0.1" || f.pg_host == "localhost" || f.pg_host == "::1")
        return refuse(
            tr(lang,
               "Inside a container, 127.0.0.1 is the container itself, not your PostgreSQL server. If PostgreSQL "
               "runs on the same Windows or Linux host, enter the container host's gateway name; otherwise enter "
               "the LAN address of the server, or the service name of the optional PostgreSQL container."));
      if (looks_like_windows_or_unc_path(f.repo_path)) {
        const std::string host_backup = docker_backup_host_path();
        if (!host_backup.empty() && normalize_fs_path(f.repo_path) == normalize_fs_path(host_backup)) {
          f.repo_path = kContainerBackupDir;
        } else {
          return refuse(
              tr(lang,
                 "In Docker the panel path is /app/backups (mapped from {host_path}). To store copies on another "
                 "drive (e.g. D:), set QUORV_BACKUP_DIR in .env to that folder and run docker compose up -d again.",
                 {{"host_path", host_backup.empty() ? std::string("(QUORV_BACKUP_DIR)") : host_backup}}));
        }
      } else if (f.repo_path.empty()) {
        f.repo_path = kContainerBackupDir;
      }
    }
    if (auto refused = stored_names_refusal(request, f, lang)) return refuse(*refused);

    const appdb::AppDbTarget target = typed_target(f);
    // A first run has made no archive yet: its installation key is the one
    // key in force (kept when the form moves to another).
    std::vector<std::string> earlier_keys;
    if (configured_at_start) earlier_keys = appdb::archive_keys_in_force();
    else if (const std::string running = appdb::installation_key_text(); !core::trim(running).empty())
      earlier_keys.push_back(running);
    std::string key;
    bool admin_exists = false;
    bool key_replaced = false;
    // Everything up to the commit runs on the typed server; a refusal is
    // rendered once this thread is back on the configured one.
    const std::optional<std::string> refusal = [&]() -> std::optional<std::string> {
      appdb::ScopedAppDbTarget on_typed(target);
      if (auto err = prepare_schema(lang)) return *err;
      const bool configured_case = configured_at_start || typed_db_has_admin();
      try {
        key = choose_key(f, configured_case, probe_target(target), lang);
      } catch (const Refusal& r) {
        return r.message;
      }
      try {
        auto conn = appdb::app_db_connect(8);
        admin_exists = !conn.query("SELECT 1 FROM users WHERE username = $1 LIMIT 1", f.admin_username).empty();
      } catch (const std::exception& e) {
        return tr(lang, "Error saving configuration: {details}",
                  {{"details", db_engines::safe_pg_error_message(e)}});
      }
      if (!admin_exists && f.admin_password.empty())
        return tr(lang, "Fill in administrator login and password.");
      if (!f.admin_password.empty()) {
        if (f.admin_password != f.admin_password_confirm)
          return tr(lang, "Password and confirmation must be identical.");
        const auto verdict = auth::validate_password_strength(f.admin_password);
        if (!verdict.ok)
          return tr(lang, "Weak administrator password: {msg}", {{"msg", verdict.message}});
      }
      try {
        key_replaced = store_configuration(f, admin_exists, key, lang, earlier_keys);
      } catch (const std::exception& e) {
        core::log_error("Błąd zapisywania konfiguracji: {}", e.what());
        return tr(lang, "Error saving configuration: {details}", {{"details", e.what()}});
      }
      return std::nullopt;
    }();
    if (refusal) return refuse(*refusal);
    // Stored: the files a restart reads, then the process takes the new
    // connection and key from here on (a failed file switches nothing).
    try {
      persist_restart_files(restart_values_for(target.host, target.port, target.password, target.user, key));
      adopt_connection(target);
      appdb::apply_master_encryption_key(key);
    } catch (const std::exception& e) {
      core::log_error("Błąd zapisywania konfiguracji: {}", e.what());
      return refuse(tr(lang, "Error saving configuration: {details}", {{"details", e.what()}}));
    }
    try {
      appdb::invalidate_setting_cache();
      appdb::load_runtime_settings();
    } catch (const std::exception& e) {
      core::log_warning("Setup: przeładowanie ustawień nie powiodło się: {}", e.what());
    }
    insert_setup_backup_server_if_requested(request, f.import_existing);
    const std::string login = url_for("login");
    const std::string kept = key_replaced ? "&key=kept" : "";
    if (f.import_existing) return redirect(login + "?setup=import_ok" + kept);
    if (configured_at_start) {
      request.session().erase(SETUP_RECONFIG_SESSION_KEY);
      return redirect(login + "?setup=reconfig_ok" + kept);
    }
    return redirect(login + "?setup=ok");
  } catch (const std::exception& e) {
    core::log_error("Błąd w kreatorze setup: {}", e.what());
    return refuse(tr(lang, "Unexpected error: {details}", {{"details", e.what()}}));
  }
}

}  // namespace quorvane::web::setup
