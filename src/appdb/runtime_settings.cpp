#include "appdb/runtime_settings.hpp"

#include <mutex>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/settings.hpp"
#include "archive/backup_naming.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::appdb {

namespace {

// A settings load never waits long for an unreachable database.
constexpr int kConnectTimeoutSeconds = 5;

// Guards only the pointer swap and the load numbers; a load builds its
// table without it.
std::mutex g_table_mutex;
std::shared_ptr<const RuntimeSettingsTable> g_table = std::make_shared<const RuntimeSettingsTable>();
// Every load (and every table set from outside) takes the next number when
// it begins; the table in place came from number g_table_number.
std::uint64_t g_loads_begun = 0;
std::uint64_t g_table_number = 0;
// Whether the table in place came from the store (a load) rather than from
// outside (tests), and the store's change generation its load began under:
// only a loaded table follows the store's changes.
bool g_table_follows_store = false;
std::uint64_t g_table_generation = 0;
// Held by the one reader that reloads after a change; other readers go on
// with the table in place meanwhile.
std::mutex g_refresh_mutex;
// The table a run pinned for its thread (see RuntimeSettingsPin), and
// whether this thread is inside a load (its own reads never reload).
thread_local std::shared_ptr<const RuntimeSettingsTable> t_pinned;
thread_local bool t_loading = false;

std::uint64_t begin_load() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return ++g_loads_begun;
}

// Puts the table of load `number` in place unless a load that began later
// already has: a slow load that read the settings before a change (the
// start-up's own, say) never puts their old values back over the new ones.
// `generation`: the store's change generation the load began under; nothing
// for a table set from outside.
void swap_table(RuntimeSettingsTable next, std::uint64_t number, std::optional<std::uint64_t> generation) {
  auto ptr = std::make_shared<const RuntimeSettingsTable>(std::move(next));
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (number < g_table_number) return;
  g_table_number = number;
  g_table = std::move(ptr);
  g_table_follows_store = generation.has_value();
  g_table_generation = generation.value_or(0);
}

void swap_table(RuntimeSettingsTable next) { swap_table(std::move(next), begin_load(), std::nullopt); }

std::shared_ptr<const RuntimeSettingsTable> table_in_place() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return g_table;
}

bool table_follows_store() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return g_table_follows_store;
}

// True when the table in place follows the store and was built before the
// store's values last changed.
bool table_outdated() {
  const std::uint64_t generation = stored_settings_generation();
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return g_table_follows_store && g_table_generation != generation;
}

// Looks at the store's change counter (always when `force_check`, else at
// most every few seconds) and reloads the table when the stored values
// changed since it was built. Unless `wait`, a reader never waits for
// another reader's reload: it goes on with the table in place.
void follow_store(bool force_check, bool wait) {
  if (t_loading || t_pinned || !table_follows_store()) return;
  check_stored_settings(force_check);
  if (!table_outdated()) return;
  std::unique_lock<std::mutex> lock(g_refresh_mutex, std::defer_lock);
  if (wait) lock.lock();
  else if (!lock.try_lock()) return;
  if (table_outdated()) load_runtime_settings();
}

const std::string* find(const RuntimeSettingsTable& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

void put(RuntimeSettingsTable& table, std::string_view key, std::string value) {
  for (auto& [k, v] : table)
    if (k == key) {
      v = std::move(value);
      return;
    }
  table.emplace_back(std::string(key), std::move(value));
}

std::string config_int_text(const char* name, int fallback) { return std::to_string(config::get_int(name, fallback)); }

struct RepositoryValues {
  std::string backup_dir, repo_user, repo_password;
};

// `id_text`: the stored active_repository_id.
RepositoryValues active_repository_values(const std::optional<std::string>& id_text) {
  const std::string fallback_dir = config::get("BACKUP_DIR");
  if (id_text && core::is_ascii_digits(core::trim(*id_text))) {
    try {
      PgLease conn = app_db_pool().lease(kConnectTimeoutSeconds);
      PgResult r = conn.query("SELECT path, username, password FROM repositories WHERE id=$1", core::trim(*id_text));
      conn.close();
      if (r.empty() || !r.at(0, 0) || r.at(0, 0)->empty()) return {fallback_dir, "", ""};
      RepositoryValues out{*r.at(0, 0), r.at(0, 1) ? core::trim(*r.at(0, 1)) : std::string(), ""};
      auto token = r.bytes(0, 2);
      if (token && !token->empty()) {
        try {
          out.repo_password = core::trim(decrypt_value(*token));
        } catch (const std::exception& e) {
          // Leave it empty, but say so: a silently empty password would only
          // show up later as a failed login to the repository.
          core::log_warning("load_runtime_settings: nie można odszyfrować hasła repozytorium (id={}): {}", *id_text,
                            e.what());
        }
      }
      return out;
    } catch (const std::exception& e) {
      core::log_warning("load_runtime_settings: błąd ładowania repozytorium (id={}): {}", *id_text, e.what());
      return {fallback_dir, "", ""};
    }
  }
  auto stored_dir = get_setting("app", "backup_dir");
  return {stored_dir && !core::trim(*stored_dir).empty() ? *stored_dir : fallback_dir, "", ""};
}

struct ServerValues {
  std::string host, port, user, password;
  bool selected = false;  // the values of a registered active server
  std::string id;         // its id (when selected)
};

// `id_text`: the stored active_db_server_id. Without a usable server row the
// values are the application database's own connection values.
ServerValues active_server_values(const std::optional<std::string>& id_text) {
  const AppDbTarget app = app_db_target();
  const ServerValues fallback{app.host, config_int_text("PG_PORT", 5432), app.user, app.password, false, ""};
  if (!id_text || !core::is_ascii_digits(core::trim(*id_text))) return fallback;
  try {
    PgLease conn = app_db_pool().lease(kConnectTimeoutSeconds);
    PgResult r = conn.query("SELECT host, port, username, password FROM db_servers WHERE id=$1", core::trim(*id_text));
    conn.close();
    if (r.empty()) return fallback;
    ServerValues out;
    out.host = r.at(0, 0).value_or("");
    auto port = r.at(0, 1) ? core::parse_python_int(*r.at(0, 1)) : std::nullopt;
    out.port = (!port || *port == 0) ? "5432" : std::to_string(*port);
    out.user = (r.at(0, 2) && !r.at(0, 2)->empty()) ? *r.at(0, 2) : "postgres";
    auto token = r.bytes(0, 3);
    if (!token) throw core::RuntimeFailure("the server's password is NULL");
    out.password = decrypt_value(*token);
    out.selected = true;
    out.id = core::trim(*id_text);
    return out;
  } catch (const std::exception& e) {
    core::log_warning("Nie można załadować aktywnego serwera DB (id={}): {}", *id_text, e.what());
    return fallback;
  }
}

}  // namespace

namespace detail {

RuntimeSettingsTable runtime_defaults() {
  return {
      {"pg_bin", config::get("PG_BIN")},
      {"seven_zip", config::get("SEVEN_ZIP")},
      {"pg_dumpall_path", config::get("PG_DUMPALL_PATH")},
      {"smtp_server", config::get("SMTP_SERVER")},
      {"smtp_port", config_int_text("SMTP_PORT", 0)},
      {"email_from", config::get("EMAIL_FROM")},
      {"email_to", config::get("EMAIL_TO")},
      {"email_user", config::get("EMAIL_USER")},
      {"email_pass", config::get("EMAIL_PASS")},
      {"verbose_logging", "false"},
      {"waitress_host", "127.0.0.1"},
      {"waitress_port", "8444"},
      {"waitress_threads", "8"},
      {"proxy_port", "8445"},
      {"cert_mode", "internal"},
      {"tls_server_name", "localhost"},
      {"cert_pem_path", ""},
      {"key_pem_path", ""},
      {"report_header_text", "Quorvane \xE2\x80\x93 Database backup console"},
      {"report_logo_path", ""},
      {"report_accent_color", "#1a4d8c"},
      {"report_language", "pl"},
      {"archive_format", "ozk"},
      {"ozk_compression_level", "6"},
      {"ozk_compression_workers", ""},
      // Seconds an SMB repository may take to connect and to answer a call.
      {"smb_connect_timeout", "30"},
      {"smb_io_timeout", "30"},
      {"backup_encryption_key", ""},
      {"gotify_url", ""},
      {"gotify_token", ""},
      {"gotify_priority", "5"},
      {"gotify_enabled", "false"},
      {"alert_webhook_url", ""},
      {"alert_webhook_enabled", "false"},
      {"alert_webhook_format", "generic"},
      {"backup_filename_pattern", archive::DEFAULT_PATTERN},
      {"report_retention_days", "0"},
      {"chart_anomaly_drop_percent", "50"},
      {"chart_anomaly_highlight", "true"},
      // Public address of the console, for links sent by e-mail (never taken
      // from a request's Host header).
      {"app_base_url", ""},
  };
}

void reset_runtime_settings() { swap_table({}); }
void set_runtime_settings(RuntimeSettingsTable table) { swap_table(std::move(table)); }

}  // namespace detail

void load_runtime_settings() {
  const std::uint64_t number = begin_load();
  // Read before the store is: a change during the load leaves this table
  // outdated, and the next look at the counter loads again.
  const std::uint64_t generation = stored_settings_generation();
  struct LoadingMark {
    bool previous = t_loading;
    LoadingMark() { t_loading = true; }
    ~LoadingMark() { t_loading = previous; }
  } loading;
  RuntimeSettingsTable defaults = detail::runtime_defaults();
  const std::string smtp_fallback = config_int_text("SMTP_PORT", 0);
  // The options and the two ids come from the settings store in one read
  // (one connection for whatever is not fresh in its cache).
  std::vector<std::string> keys;
  keys.reserve(defaults.size() + 2);
  for (const auto& entry : defaults) keys.push_back(entry.first);
  keys.push_back("active_repository_id");
  keys.push_back("active_db_server_id");
  const std::vector<std::optional<std::string>> stored = get_settings("app", keys);

  RuntimeSettingsTable table;
  try {
    for (std::size_t i = 0; i < defaults.size(); ++i) {
      const auto& value = stored[i];
      table.emplace_back(defaults[i].first, value && !core::trim(*value).empty() ? *value : defaults[i].second);
    }
    std::string smtp = core::trim(*find(table, "smtp_port"));
    auto parsed = core::is_ascii_digits(smtp) ? core::parse_python_int(smtp) : std::nullopt;
    put(table, "smtp_port", parsed ? std::to_string(*parsed) : smtp_fallback);
  } catch (const std::exception& e) {
    core::log_warning("load_runtime_settings: błąd ładowania domyślnych: {}", e.what());
    table = defaults;
    put(table, "smtp_port", smtp_fallback);
  }

  RepositoryValues repo = active_repository_values(stored[defaults.size()]);
  table.emplace_back("backup_dir", repo.backup_dir);
  table.emplace_back("repo_user", repo.repo_user);
  table.emplace_back("repo_password", repo.repo_password);

  ServerValues server = active_server_values(stored[defaults.size() + 1]);
  table.emplace_back("db_host", server.host);
  table.emplace_back("db_port", server.port);
  table.emplace_back("db_user", server.user);
  table.emplace_back("db_password", server.password);
  table.emplace_back("db_server_active", server.selected ? "1" : "");
  table.emplace_back("db_server_id", server.id);

  swap_table(std::move(table), number, generation);
  core::set_log_level(is_verbose_logging() ? core::LogLevel::info : core::LogLevel::warning);
}

void refresh_runtime_settings() { follow_store(true, true); }

std::shared_ptr<const RuntimeSettingsTable> runtime_settings() {
  if (t_pinned) return t_pinned;
  follow_store(false, false);
  return table_in_place();
}

RuntimeSettingsPin::RuntimeSettingsPin() {
  if (t_pinned) return;  // an outer pin of this thread stays in force
  // The start of a run looked at the counter just before (acquire_job);
  // a pin of a helper thread costs no more than a read.
  follow_store(false, true);
  auto table = table_in_place();
  if (table->empty()) return;  // nothing loaded yet: nothing to hold
  t_pinned = std::move(table);
  owner_ = true;
}

RuntimeSettingsPin::~RuntimeSettingsPin() {
  if (owner_) t_pinned.reset();
}

std::optional<std::string> opt(std::string_view key) {
  auto table = runtime_settings();
  if (table->empty()) {
    load_runtime_settings();
    table = runtime_settings();
  }
  const std::string* v = find(*table, key);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

std::string opt(std::string_view key, std::string_view default_value) {
  auto table = runtime_settings();
  const std::string* v = find(*table, key);
  if (!v) return std::string(default_value);
  return *v;
}

std::int64_t opt_int(std::string_view key, std::int64_t fallback) {
  auto v = opt(key);
  if (!v) return fallback;
  auto parsed = core::parse_python_int(core::trim(*v));
  return parsed ? *parsed : fallback;
}

bool opt_bool(std::string_view key, bool fallback) {
  auto v = opt(key);
  if (!v) return fallback;
  return core::is_true_word(*v, true);
}

bool active_server_selected() { return opt("db_server_active").value_or("") == "1"; }

std::optional<std::int64_t> active_server_id() {
  if (!active_server_selected()) return std::nullopt;
  const std::string text = core::trim(opt("db_server_id").value_or(""));
  if (!core::is_ascii_digits(text)) return std::nullopt;
  return core::parse_python_int(text);
}

std::string no_active_server_message(std::string_view lang) {
  try {
    return config::get_text(lang.empty() ? std::string_view(config::DEFAULT_LANGUAGE) : lang, kNoActiveServerKey);
  } catch (const std::exception&) {
    return kNoActiveServerMessage;
  }
}

void assert_active_server_selected() {
  if (!active_server_selected()) throw core::InvalidValueError(kNoActiveServerMessage);
}

bool is_verbose_logging() {
  std::string v = opt("verbose_logging", "false");
  if (v.empty()) return false;
  return core::is_true_word(v, false);
}

void log_debug(std::string_view message) {
  if (is_verbose_logging()) core::log_message(core::LogLevel::info, message);
}

std::string backup_encryption_key() {
  auto v = opt("backup_encryption_key");
  if (v) {
    std::string t = core::trim(*v);
    if (!t.empty()) return t;
  }
  // Not in the loaded table: the installation key becomes the archive key
  // only once the store holds it, so that it is still in force after a
  // restart. Nothing is encrypted under a key that could be lost.
  try {
    invalidate_setting_cache("app", "backup_encryption_key");
    const SettingRead stored = read_setting("app", "backup_encryption_key");
    if (stored.state == SettingReadState::found) return stored.value;
    if (stored.state == SettingReadState::undecryptable) throw core::BackupKeyUnreadable(kBackupKeyUnreadableMessage);
    // A stored row that does not read now is never written over.
    const std::string key = stored.state == SettingReadState::none ? installation_key_text() : std::string();
    if (!key.empty()) {
      // Only over what was read: a key stored meanwhile stays and is the
      // one read back.
      const bool written = set_setting_if_unchanged("app", "backup_encryption_key", key, stored);
      if (!written)
        core::log_warning(
            "backup_encryption_key: app.backup_encryption_key zmienione w międzyczasie — pozostawione bez zmian");
      const SettingRead back = read_setting("app", "backup_encryption_key");
      if (back.state == SettingReadState::found && (!written || back.value == key)) return back.value;
    }
  } catch (const core::BackupKeyUnreadable&) {
    throw;
  } catch (const std::exception&) {
    // Refused below; the store has logged the cause.
  }
  throw core::RuntimeFailure(kBackupKeyNotStoredMessage);
}

bool to_bool(const core::json& v, bool default_value) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return core::is_true_word(v.get<std::string>(), true);
  return default_value;
}

std::int64_t to_int(const core::json& v, std::int64_t default_value) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != d || d >= 9.2e18 || d <= -9.2e18) return default_value;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    auto parsed = core::parse_python_int(v.get<std::string>());
    return parsed ? *parsed : default_value;
  }
  return default_value;
}

}  // namespace quorvane::appdb
