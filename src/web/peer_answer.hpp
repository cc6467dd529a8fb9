// The answer of a request whose peer already has its bound of waiting
// workers.
//
// A request that needs an outside peer (a mail server, a Gotify server, a
// webhook receiver) takes a pass of it first (core/peer_gate.hpp). Without
// one it is answered at once with status 504 and the peer's own "did not
// answer" message, in the request's language, in the route's own answer
// form; the worker is free again at once.
#pragma once

#include <string>
#include <string_view>

#include "web/http.hpp"

namespace quorvane::web {

// ---- Constants ----

inline constexpr int kPeerUnansweredStatus = 504;
inline constexpr std::string_view kMailServerUnanswered =
    "The mail server did not answer. Check its service and try again.";
inline constexpr std::string_view kGotifyUnanswered =
    "The Gotify server did not answer. Check its service and try again.";
inline constexpr std::string_view kWebhookUnanswered =
    "The webhook receiver did not answer. Check its service and try again.";

// ---- Functions ----

// The text of `key` in the session's language (`lang` when given and not
// empty), logged as a warning with the route's path.
std::string peer_unanswered_text(Request& request, std::string_view key, const std::string& lang = {});

}  // namespace quorvane::web
