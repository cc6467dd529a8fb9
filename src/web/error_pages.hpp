// Error pages and the shared view of rules not built yet.
//
// Browsers get every HTTP error (404, 405, 410, 500 ...) as a page of the
// shared layout, readable on a phone; the page keeps the status and names
// it. A request's own page context (language, signed-in user) is used where
// the request is at hand; error_page() without one renders for a signed-out
// visitor in the default language. When the templates cannot be rendered
// the plain built-in page is answered instead, so an error page never fails.
#pragma once

#include <optional>
#include <string_view>

#include "web/http.hpp"

namespace quorvane::web {

// ---- Functions ----

// The page for `status` in the request's own context; `description` replaces
// the status's standard text when not empty.
Response error_page_for(Request& request, int status, std::string_view description = {});

// A before-request hook for requests that match no rule: the 404 page, or
// the 405 page with Allow for a path whose rules take other methods.
// Nothing for a request that matched.
std::optional<Response> answer_routing_failure(Request& request);

// True for a caller that reads pages rather than JSON: not wants_json(),
// and an Accept header that names text/html (a browser's navigation).
bool is_browser_request(const Request& request);

// The shared view of rules whose feature is not built yet. It applies the
// sign-in guard of its rule first (the setup wizard's rules are public; every
// other rule needs a signed-in user: pages redirect to the sign-in page, JSON
// callers get 401), then answers JSON 501 {"error": ...} for JSON callers and
// the shared page otherwise.
Response not_built_yet(Request& request);

namespace detail {
// True for a rule that a signed-out visitor may reach (the setup wizard's).
bool is_public_endpoint(std::string_view endpoint);
}  // namespace detail

}  // namespace quorvane::web
