// The setup wizard's building blocks.
#include "web/setup/wizard_support.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"

namespace quorvane::web::setup {

namespace {

// Null means the system clock. The pointer is borrowed, never freed here, so an installed clock
// must outlive every reader; atomic lets one thread swap it while others read.
std::atomic<const core::Clock*> g_clock{nullptr};

// Unset and empty both come back as empty text, so wizard_pg_user, which needs the difference,
// calls getenv itself.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// QUORV_PG_ADMIN_USER when set (an empty value stays empty), else "postgres".
std::string wizard_pg_user() {
  const char* v = std::getenv("QUORV_PG_ADMIN_USER");
  return v ? std::string(v) : std::string("postgres");
}

// Blank and unparsable text both give the fallback; any integer that parses is passed on as it is,
// 0 included.
long long port_or(const std::string& text, long long fallback) {
  if (core::trim(text).empty()) return fallback;
  return parse_setup_int(text).value_or(fallback);
}

// Fractional seconds since the clock's epoch. Both the unlock stamp and its age come from here, so
// a replaced clock moves them together.
double now_seconds() {
  const auto t = detail::setup_clock().now().time_since_epoch();
  return std::chrono::duration<double>(t).count();
}

}  // namespace

void detail::set_setup_clock(const core::Clock* clock) { g_clock.store(clock); }

// Loaded once into a local, so the null test and the dereference see the same pointer even if the
// clock is swapped in between.
const core::Clock& detail::setup_clock() {
  const core::Clock* c = g_clock.load();
  return c ? *c : core::system_clock();
}

// Whole-text integer parse with an optional sign: " +5432 " gives 5432, while "", "-", "54a" and
// "5.0" give nothing. No exception leaves it, so callers choose their own fallback or error.
std::optional<long long> parse_setup_int(std::string_view text) {
  const std::string t = core::trim(text);
  // The longest 64-bit value, -9223372036854775808, has 20 characters with its sign; anything
  // longer is refused, zero-padded numbers included.
  if (t.empty() || t.size() > 20) return std::nullopt;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  // Needed before stoll, which would stop at the first non-digit and read "12abc" as 12.
  for (std::size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    // Digits alone can still overflow: 9223372036854775808 passes the checks above, then stoll
    // throws.
    return std::nullopt;
  }
}

std::string setup_wizard_lang(Request& request) {
  // A query value other than en or pl is ignored, and the session's language decides. An accepted
  // one is written only when it differs from the stored one, and the read below then returns it.
  if (auto lang = request.arg("lang"); lang && (*lang == "en" || *lang == "pl")) {
    if (request.session().get_string("lang") != *lang) request.session().set("lang", *lang);
  }
  auto stored = request.session().get_string("lang");
  if (stored && !stored->empty()) return *stored;
  return "en";
}

// Tells whether this session's unlock stamp is still fresh. Not a pure read: an unreadable or
// expired stamp is erased on the way. The stamp is never renewed here, so the time runs from the
// unlock, not from the last request.
bool setup_reconfig_unlocked(Request& request) {
  Session& session = request.session();
  const core::json stamp = session.get(SETUP_RECONFIG_SESSION_KEY);
  if (stamp.is_null()) return false;
  // False, empty text and zero count as no stamp and stay in the session. A boolean true passes
  // these tests but is neither number nor text, so it ends as unreadable and is erased.
  if (stamp.is_boolean() && !stamp.get<bool>()) return false;
  if (stamp.is_string() && stamp.get<std::string>().empty()) return false;
  if (stamp.is_number() && stamp.get<double>() == 0.0) return false;
  double at = 0;
  bool readable = false;
  if (stamp.is_number()) {
    at = stamp.get<double>();
    // A NaN must stop here: every comparison with it is false, so the age test below would never
    // expire it.
    readable = std::isfinite(at);
  } else if (stamp.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = core::trim(stamp.get<std::string>());
      at = std::stod(text, &used);
      // stod accepts a numeric prefix, so the consumed length has to cover the whole text; "1700x"
      // is refused.
      readable = used == text.size() && std::isfinite(at);
    } catch (const std::exception&) {
      readable = false;
    }
  }
  if (!readable) {
    session.erase(SETUP_RECONFIG_SESSION_KEY);
    return false;
  }
  // Strictly greater: a stamp exactly SETUP_RECONFIG_TTL_SEC old still unlocks.
  if (now_seconds() - at > SETUP_RECONFIG_TTL_SEC) {
    session.erase(SETUP_RECONFIG_SESSION_KEY);
    return false;
  }
  return true;
}

void stamp_reconfig_unlocked(Request& request) { request.session().set(SETUP_RECONFIG_SESSION_KEY, now_seconds()); }

// Nothing means the caller may go on, either because no setup exists yet or because the session is
// unlocked. The configured test comes first, so a first run never touches the stamp.
std::optional<std::string> setup_guard_reconfig_message(Request& request, const std::string& lang) {
  if (!is_setup_configured()) return std::nullopt;
  if (setup_reconfig_unlocked(request)) return std::nullopt;
  return config::get_text(lang,
                          "This installation is already configured. Enter the original encryption key to open setup.");
}

std::optional<Response> setup_api_guard_response(Request& request, const std::string& lang) {
  auto message = setup_guard_reconfig_message(request, lang);
  if (!message || message->empty()) return std::nullopt;
  return setup_result("ERROR", *message, 403);
}

Response setup_json(core::json body, int status) {
  Response r = json_response(body, status);
  r.set_header("Cache-Control", "no-store");
  // Keeps browsers and proxies from storing wizard answers.
  return r;
}

Response setup_result(std::string_view status_word, const std::string& message, int http_status) {
  return setup_json(core::json{{"status", std::string(status_word)}, {"message", message}}, http_status);
}

// One mutex for the process, built on first call, which the language makes thread-safe. It is not
// recursive: code running under setup_submit's lock must not lock it again.
std::mutex& setup_store_mutex() {
  static std::mutex m;
  return m;
}

// Reloads the settings first, and a failure there reaches the caller. A failed account lookup is
// only logged, leaving "admin" and an empty address.
core::json setup_collect_prefill() {
  appdb::load_runtime_settings();
  std::string admin_username = "admin";
  std::string admin_email;
  try {
    auto conn = appdb::app_db_connect(3);
    // With several administrators the lowest id is the one shown.
    auto rows = conn.query("SELECT username, email FROM users WHERE role = $1 ORDER BY id ASC LIMIT 1", "admin");
    if (!rows.empty()) {
      const std::string name = core::trim(rows.at(0, 0).value_or(""));
      if (!name.empty()) admin_username = name;
      admin_email = core::trim(rows.at(0, 1).value_or(""));
    }
  } catch (const std::exception& e) {
    core::log_debug("_setup_collect_prefill users: {}", e.what());
  }
  auto setting = [](const char* key) {
    auto v = appdb::opt(key);
    return v && !v->empty() ? *v : std::string();
  };
  const std::string host = config::get("SERVER");
  std::string repo_path = setting("backup_dir");
  if (repo_path.empty()) repo_path = config::get("BACKUP_DIR");
  std::string priority = setting("gotify_priority");
  if (priority.empty()) priority = "5";
  const std::string gotify_flag = core::ascii_lower(core::trim(setting("gotify_enabled")));
  const std::string key = core::trim(appdb::installation_key_text());
  core::json record = core::json::object();
  record["pg_host"] = host.empty() ? std::string("127.0.0.1") : host;
  record["pg_port"] = port_or(config::get("PG_PORT"), 5432);
  // The account the console works with, as the configuration store holds it
  // (a wizard run changes it there, never in the environment).
  record["pg_user"] = appdb::app_db_target().user;
  // Always blank; wizard_pg_password puts the configured one back when the form returns it empty
  // for the same server.
  record["pg_password"] = "";
  record["admin_username"] = admin_username;
  record["admin_email"] = admin_email;
  record["smtp_server"] = setting("smtp_server");
  record["smtp_port"] = port_or(setting("smtp_port"), 25);
  record["smtp_user"] = setting("email_user");
  record["email_from"] = setting("email_from");
  record["email_to"] = setting("email_to");
  record["gotify_url"] = setting("gotify_url");
  record["gotify_priority"] = priority;
  record["gotify_enabled"] =
      gotify_flag == "1" || gotify_flag == "true" || gotify_flag == "yes" || gotify_flag == "on";
  record["repo_path"] = repo_path;
  record["repo_user"] = setting("repo_user");
  record["pg_bin"] = setting("pg_bin");
  record["seven_zip"] = setting("seven_zip");
  record["pg_dumpall_path"] = setting("pg_dumpall_path");
  // Only the fact that a real key exists goes to the page, never the key; a placeholder counts as
  // none.
  record["encryption_key_set"] = !key.empty() && !config::is_placeholder(key);
  return record;
}

std::string wizard_pg_password(std::string_view host, long long port, std::string_view user, std::string typed) {
  if (!typed.empty()) return typed;
  if (!appdb::app_db_configured()) return typed;
  const auto target = appdb::app_db_target();
  const long long configured_port = parse_setup_int(target.port).value_or(5432);
  if (core::trim(target.host) == host && configured_port == port && target.user == user)
    return config::get("PGPASSWORD");
  return typed;
}

// Nothing when the box is not ticked; the caller then uses its own source-server fields. Otherwise
// the values come from the submitted application-server fields, not from the stored configuration.
std::optional<WizardAppServerSource> wizard_app_server_source(const Request& request) {
  const std::string same = core::ascii_lower(core::trim(request.form_or("backup_server_same_as_app")));
  if (same != "1" && same != "true" && same != "yes" && same != "on") return std::nullopt;
  WizardAppServerSource source;
  source.name = "PostgreSQL";
  source.host = core::trim(request.form_or("pg_host"));
  source.user = core::trim(request.form_or("pg_user"));
  const std::string port_text = core::trim(request.form_or("pg_port"));
  source.port = port_text.empty() ? 5432 : parse_setup_int(port_text).value_or(5432);
  // The wizard's empty password for the configured server is the configured
  // one; for any other server it stays empty.
  source.password = wizard_pg_password(source.host, source.port, source.user, request.form_or("pg_password"));
  return source;
}

bool wizard_in_container() { return config::detect_distribution_channel() == "docker"; }

core::json setup_first_run_defaults() {
  const bool docker = wizard_in_container();
  std::string host = core::trim(config::get("SERVER"));
  // A placeholder host counts as unset, so the page offers a usable default instead.
  if (host.empty() || config::is_placeholder(host)) host = docker ? kContainerDbHost : "127.0.0.1";
  const std::string env_password = core::trim(env_text("QUORV_PGPASSWORD"));
  const std::string configured = core::trim(config::get("PGPASSWORD"));
  core::json record = core::json::object();
  record["pg_host"] = host;
  record["pg_port"] = port_or(config::get("PG_PORT"), 5432);
  record["pg_user"] = wizard_pg_user();
  record["pg_password"] = "";
  record["pg_password_configured"] =
      !env_password.empty() || (!configured.empty() && !config::is_placeholder(configured));
  record["repo_path"] = docker ? kContainerBackupDir : "";
  return record;
}

// Makes a form for comparing only, not for opening or storing: "D:\Backups\" and "d:/backups" both
// become "d:/backups", while "/" becomes empty.
std::string normalize_fs_path(std::optional<std::string_view> path) {
  std::string text(path.value_or(""));
  for (char& c : text)
    if (c == '\\') c = '/';
  while (!text.empty() && text.back() == '/') text.pop_back();
  return core::unicode_lower(text);
}

// Empty when neither variable names a folder; setup_submit then shows the variable's name in its
// message.
std::string docker_backup_host_path() {
  std::string chosen = env_text("QUORV_BACKUP_HOST_PATH");
  if (chosen.empty()) chosen = env_text("QUORV_BACKUP_DIR");
  return core::trim(chosen);
}

// True for "D:\x", "d:/x", "\\srv\share" and "//srv/share"; false for "/app/backups" and for a
// bare "D:", since a drive needs a separator after the colon.
bool looks_like_windows_or_unc_path(std::optional<std::string_view> path) {
  const std::string p = core::trim(path.value_or(""));
  if (p.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  if (p.rfind("\\\\", 0) == 0 || p.rfind("//", 0) == 0) return true;
  return false;
}

}  // namespace quorvane::web::setup
