// First-run gate.
//
// Decides whether the installation still needs the setup wizard, and is the
// before-request hook that sends every gated request there while it does.
// The decision is made afresh on each call: new (the wizard runs), configured
// (requests pass, the wizard is locked), or not answered (the application
// database cannot be asked: gated requests get 503 and the wizard refuses as
// on a configured installation, so a database outage never hands a working
// console to whoever opens /setup first).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "web/http.hpp"

namespace quorvane::web::setup {

// Endpoints that pass the gate at once.
const std::set<std::string>& setup_exempt_endpoints();

// Session entry holding the unlock time of a reconfiguration, and its life.
inline constexpr const char* SETUP_RECONFIG_SESSION_KEY = "setup_reconfig_unlocked_at";
inline constexpr int SETUP_RECONFIG_TTL_SEC = 1800;

// The answer of a gated request while the database cannot be asked.
inline constexpr const char* kDatabaseSilentText = "The application database does not answer.";

enum class SetupState {
  fresh,        // placeholder or short password, no database, no users table, no administrator
  configured,   // an administrator account, or the configuration administrator, on a database that answers
  unanswered,   // the check could not be made (refused, time-out, too many connections ...)
};

// ---- Functions ----

// The state now, from one pooled connection leased for at most 3 s.
// Never throws.
SetupState setup_state();
// True only for a fresh installation.
bool is_setup_needed();
// The negation of is_setup_needed(): a database that does not answer counts
// as configured for the wizard.
bool is_setup_configured();

// The hook: exempt endpoints pass; a fresh installation is redirected to the
// wizard, an unanswered check gets 503; otherwise the schema is made current
// and the request goes on.
std::optional<Response> check_setup(Request& request);

namespace detail {
// The verdict for a failed check by its SQLSTATE (and text, for a missing
// database at connect time): fresh for a missing database or users table,
// unanswered for everything else.
SetupState state_after_error(const std::string& sqlstate, const std::string& message, bool config_admin);
// The configuration administrator is set (name and a password that is not
// blank nor the placeholder).
bool configuration_admin_set();
// Fixes the state that setup_state() answers (tests of pages behind the
// gate); nothing restores the real check.
void set_setup_state_for_tests(std::optional<SetupState> state);
}  // namespace detail

}  // namespace quorvane::web::setup
