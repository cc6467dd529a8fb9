// The route table: every URL rule of the application with its methods and
// endpoint, in registration order.
//
// The table is registered whole at start, each rule first answering through
// the shared "not built yet" view; each feature folder's register_routes
// then sets the real views of its endpoints (Router::set_view). So the
// server answers the complete vocabulary from the first request, and a
// feature that arrives later changes nothing but its own views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::web {

class Router;

struct RouteSpec {
  std::string rule;
  std::vector<std::string> methods;
  std::string endpoint;
};

// The 121 application rules, in registration order.
const std::vector<RouteSpec>& route_table();

// Number of leading rules registered before the background start-up thread
// starts ("/healthz" and the setup rules).
inline constexpr std::size_t kEarlyRouteCount = 10;

// Registers rules [first, last) of the table, each answering through
// not_built_yet until a feature sets its view.
void add_route_table(Router& router, std::size_t first, std::size_t last);

// Bytes of a body anyone may send (the rules exempt from signing in).
inline constexpr std::uint64_t kPublicBodyBytes = 64 * 1024;

// Marks the body of every rule registered so far as taken only from a
// signed-in session (BodyAccess::signed_in), except the rules that anyone
// may post to: sign-in, password reset, set-up, the health check, public
// pages and the answers of removed endpoints; their bodies take at most
// kPublicBodyBytes.
void require_sign_in_for_bodies(Router& router);

// The web layer's own rule "/static/<path:filename>" (endpoint `static`).
void add_static_route(Router& router);

}  // namespace quorvane::web
