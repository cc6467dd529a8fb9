// Display and redirect helpers shared by the views.
#pragma once

#include <string>
#include <string_view>

#include "web/http.hpp"

namespace quorvane::web {

// "<H>h <M>min <S>s" of a finite number of seconds: hours and minutes
// floored, seconds the floored remainder rounded half to even (so 59.5 gives
// 60s; no carry).
std::string format_seconds(double sec);

// Redirect (302) back to the Referer when it is an http(s) URL on this
// request's host (host and port compared as text, case-insensitive);
// otherwise to the URL of `default_endpoint`.
Response safe_redirect_back(const Request& request, std::string_view default_endpoint);

}  // namespace quorvane::web
