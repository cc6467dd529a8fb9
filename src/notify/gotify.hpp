// Gotify messages: one push notification to the configured Gotify server.
//
// The message goes as a JSON body (title, message, priority) by POST to the
// server's "/message" endpoint, the application token only in the
// "X-Gotify-Key" header. Only status 200 counts as accepted. The request has
// one 5-second limit for the whole exchange, checks certificates, and
// follows redirects only within the configured origin, so the token never
// reaches another host. The token and the URL's path never appear in a log
// line.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvane::notify {

inline constexpr int kDefaultGotifyPriority = 5;

// Sends one message; `priority` is null (use the gotify_priority setting,
// else 5), a number (a fraction is cut toward zero) or a text holding a
// whole number (else 5). True only for a 200 answer; never throws.
bool send_gotify_notification(std::string_view title, std::string_view message,
                              const core::json& priority = nullptr);

// The priority rule above, without the setting (null gives `fallback`).
long gotify_priority_of(const core::json& priority, long fallback);

}  // namespace quorvane::notify
