// First-run gate.
#include "web/setup/setup_guard.hpp"

#include <atomic>

#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/text.hpp"

namespace quorvane::web::setup {

namespace {
constexpr int kGateTimeoutSec = 3;
// The value -1 means that no state is forced. The enumerators of SetupState count from 0, so
// setup_state() takes a value of 0 or more as a forced state.
std::atomic<int> g_forced_state{-1};
}  // namespace

// An empty optional stores -1, so the next setup_state() call asks the database again.
void detail::set_setup_state_for_tests(std::optional<SetupState> state) {
  g_forced_state.store(state ? static_cast<int>(*state) : -1);
}

// "setup" has to be in this set: check_setup() redirects a fresh installation there, and without
// the entry the wizard's own page would be redirected to itself without end.
const std::set<std::string>& setup_exempt_endpoints() {
  static const std::set<std::string> endpoints = {
      "setup",
      "setup_api_unlock_reconfig",
      "setup_api_generate_encryption_key",
      "setup_api_verify_import_key",
      "setup_api_finish_import",
      "setup_api_test_postgres",
      "setup_api_test_smtp",
      "setup_api_test_gotify",
      "setup_api_test_backup_server",
      "healthz",
      "security_txt",
      "docs_public",
      "static",
  };
  return endpoints;
}

// Both values are trimmed first, so a password of blanks counts as not set.
bool detail::configuration_admin_set() {
  const std::string name = core::trim(config::get("USERNAME"));
  const std::string secret = core::trim(config::get("PASSWORD"));
  return !name.empty() && !secret.empty() && !config::is_placeholder(secret);
}

// SQLSTATE 42P01 is PostgreSQL's "undefined table", which here means that the users table does not
// exist yet. With that code the answer is fresh, or configured if config_admin is true. An error
// that means neither a missing table nor a missing database gives unanswered, whatever
// config_admin says.
SetupState detail::state_after_error(const std::string& sqlstate, const std::string& message, bool config_admin) {
  appdb::PgError error(message, sqlstate);
  const bool missing = sqlstate == "42P01" || appdb::detail::is_missing_quorvane_db(error, config::get("DB_NAME"));
  if (!missing) return SetupState::unanswered;
  // The server answered: a configuration administrator keeps the console
  // configured while the start creates the database and its tables.
  return config_admin ? SetupState::configured : SetupState::fresh;
}

SetupState setup_state() {
  if (const int forced = g_forced_state.load(); forced >= 0) return static_cast<SetupState>(forced);
  // This comes before the configuration administrator is looked at, so without a configured
  // database the state is fresh even when that administrator is set.
  if (!appdb::app_db_configured()) return SetupState::fresh;
  // Read outside the try block because the PgError handler needs it too.
  const bool config_admin = detail::configuration_admin_set();
  try {
    auto lease = appdb::app_db_pool().lease(kGateTimeoutSec);
    auto result = lease.query("SELECT COUNT(*) FROM users WHERE role = $1", "admin");
    // An empty result, a NULL or text that is not a number counts as 0 administrators, which
    // leaves the decision to config_admin alone.
    const auto count = core::parse_python_int(result.empty() ? "0" : result.at(0, 0).value_or("0")).value_or(0);
    if (count > 0 || config_admin) return SetupState::configured;
    return SetupState::fresh;
  } catch (const appdb::PgError& e) {
    return detail::state_after_error(e.sqlstate(), e.what(), config_admin);
  } catch (const std::exception&) {
    return SetupState::unanswered;
  }
}

bool is_setup_needed() { return setup_state() == SetupState::fresh; }

bool is_setup_configured() { return !is_setup_needed(); }

std::optional<Response> check_setup(Request& request) {
  // Tested before setup_state(), so exempt endpoints lease no connection and still pass while the
  // database is silent.
  if (setup_exempt_endpoints().count(request.endpoint())) return std::nullopt;
  switch (setup_state()) {
    case SetupState::fresh:
      return redirect(url_for("setup"));
    case SetupState::unanswered: {
      Response r = text_response(kDatabaseSilentText, 503, kTextType);
      // The outage is temporary, so no cache may keep this answer and serve it after the database
      // is back.
      r.set_header("Cache-Control", "no-store");
      r.set_header("Retry-After", "10");
      return r;
    }
    // The other two cases return, so the schema step below runs only for a configured
    // installation.
    case SetupState::configured:
      break;
  }
  (void)appdb::ensure_application_schema();
  return std::nullopt;
}

}  // namespace quorvane::web::setup
