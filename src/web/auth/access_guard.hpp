// Access guards: the first lines of every view.
//
// Pages: no signed-in user goes to the sign-in page "/"; a refused section
// goes to "/dashboard" without a message. JSON views: no signed-in user is
// 401 {"error": "Brak autoryzacji"}; a refused section or a view for
// administrators only is 403 {"error": "Brak uprawnień"}. Each guard answers
// the refusal to return, or nothing when the view may go on:
//
//   if (auto refused = auth::require_page_section(request, "can_plans")) return *refused;
#pragma once

#include <optional>
#include <string_view>

namespace quorvane::web {
class Request;
struct Response;
}  // namespace quorvane::web

namespace quorvane::web::auth {

// A signed-in session (the session holds `user`).
bool is_signed_in(const Request& request);

std::optional<Response> require_page_login(Request& request);
std::optional<Response> require_page_section(Request& request, std::string_view permission_key);
std::optional<Response> require_json_login(Request& request);
std::optional<Response> require_json_section(Request& request, std::string_view permission_key);
// Signed in with the session role exactly "admin".
std::optional<Response> require_json_admin(Request& request);

}  // namespace quorvane::web::auth
