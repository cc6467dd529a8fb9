/*
 * Decides from the session and the section permissions whether a view may run, and hands back the
 * response to send when it may not. The section guards run the matching login guard first, so a
 * visitor without a session gets the sign-in answer and not the permission one. Page guards
 * redirect, JSON guards answer with a status.
 */
#include "web/auth/access_guard.hpp"

#include "web/auth/permissions.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web::auth {

bool is_signed_in(const Request& request) { return request.session().contains("user"); }

std::optional<Response> require_page_login(Request& request) {
  if (!is_signed_in(request)) return redirect(url_for("login"));
  return std::nullopt;
}

std::optional<Response> require_page_section(Request& request, std::string_view permission_key) {
  if (auto refused = require_page_login(request)) return refused;
  if (!can_access_section(request, permission_key)) return redirect(url_for("dashboard"));
  return std::nullopt;
}

std::optional<Response> require_json_login(Request& request) {
  if (!is_signed_in(request)) return json_error("Brak autoryzacji", 401);
  return std::nullopt;
}

std::optional<Response> require_json_section(Request& request, std::string_view permission_key) {
  if (auto refused = require_json_login(request)) return refused;
  if (!can_access_section(request, permission_key)) return json_error("Brak uprawnień", 403);
  return std::nullopt;
}

std::optional<Response> require_json_admin(Request& request) {
  // A missing sign-in is also answered with 403 here, not 401.
  if (!is_signed_in(request) || request.session().get_string("role") != "admin")
    return json_error("Brak uprawnień", 403);
  return std::nullopt;
}

}  // namespace quorvane::web::auth
