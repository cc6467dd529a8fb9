// First-run guard: the before-request hook that sends every request to the
// setup wizard while the first configuration is not done.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "web/http.hpp"

namespace quorvane::web::setup {

// Endpoints that pass the guard at once.
const std::set<std::string>& setup_exempt_endpoints();

// Session entry holding the unlock time of a reconfiguration, and its life.
inline constexpr const char* SETUP_RECONFIG_SESSION_KEY = "setup_reconfig_unlocked_at";
inline constexpr int SETUP_RECONFIG_TTL_SEC = 600;

// Whether the first-run setup is still needed. Until the setup wizard is
// built, an installation counts as set up.
bool is_setup_needed();

// The hook: exempt endpoints pass; while setup is needed, a redirect to the
// setup page; otherwise the schema is made current and the request goes on.
std::optional<Response> check_setup(Request& request);

}  // namespace quorvane::web::setup
