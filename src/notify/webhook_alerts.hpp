// Alert webhooks: the four payload forms and the throttled sender.
//
// An alert is a level word, a one-line summary and optional detail items,
// with a time text and a source name. The payload forms (generic JSON,
// Slack, Microsoft Teams MessageCard, Discord) turn it into the JSON body a
// receiver of that kind expects; they are pure functions. The sender posts
// the form chosen in the settings to the configured URL and keeps a one-hour
// throttle: an alert that does not rank above the last accepted one is
// dropped during the hour after that one. The throttle state (level word and
// UTC time of the last accepted alert) lives in the settings store, category
// "alerts", so it holds across restarts; reading it, sending and saving run
// under one process-wide lock, so two callers never both pass the throttle.
// The webhook URL (which carries the receiver's token) is never logged.
// Pages hand their alerts to the background sender (queue_webhook_alert),
// so that no request waits on the receiver.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorvane::notify {

inline constexpr std::array<std::string_view, 4> WEBHOOK_FORMATS = {"generic", "slack", "teams", "discord"};
inline constexpr const char* kMessageCardContext = "https://schema.org/extensions";
inline constexpr const char* kAlertSource = "Quorvane";

struct WebhookAlert {
  std::string level;
  std::string summary;
  std::optional<std::vector<core::json>> items;
  std::string timestamp;
  std::string source = kAlertSource;
};

// ---- Payload forms ----

// The format name of any value: an absent, null, empty or false value, and
// any text that is not one of WEBHOOK_FORMATS once trimmed and lower-cased,
// give "generic".
std::string normalize_webhook_format(const core::json& value);

// The body for `format` (normalised first), members in the receivers' order.
nlohmann::ordered_json build_webhook_payload(const core::json& format, const WebhookAlert& alert);

// The plain text form of one item (a text as it is, a number or a boolean
// as its literal, anything else as compact JSON).
std::string webhook_item_text(const core::json& item);

// ---- Sender ----

// Posts one alert (see the unit comment). True when the receiver answered
// with a status below 300; false when switched off, without URL, throttled,
// refused or not delivered. Never throws.
bool send_webhook_alert(std::string_view level, std::string_view summary,
                        const std::optional<std::vector<core::json>>& items = std::nullopt);

// ---- Background sender ----

// A failed send holds the next one back this long, doubled after each
// further failure up to the longest; a delivered one ends the back-off.
inline constexpr std::chrono::seconds kWebhookFirstBackOff{60};
inline constexpr std::chrono::seconds kWebhookMaxBackOff{15 * 60};

struct WebhookSenderStatus {
  bool sending = false;  // a send is on its way
  bool waiting = false;  // an alert waits for its turn (or for the back-off)
  std::uint64_t attempts = 0;  // sends that reached for the receiver
  // The last failure's cause (no URL path or query) and time, and when the
  // next send may go; empty once a send is delivered.
  std::optional<std::string> last_failure;
  std::optional<std::chrono::system_clock::time_point> last_failure_at;
  std::optional<std::chrono::system_clock::time_point> next_try_at;
};

// Hands the alert to the background sender and returns at once: pages
// never wait on the receiver. One alert waits at most (a newer one takes
// its place); the sender posts one at a time through send_webhook_alert's
// rules, records a failure and backs off before its next try. Never throws.
void queue_webhook_alert(std::string_view level, std::string_view summary,
                         const std::optional<std::vector<core::json>>& items = std::nullopt);

WebhookSenderStatus webhook_sender_status();

// Shutdown: drops the waiting alert, takes no more, and waits up to `bound`
// for a send on its way; false when it is still on its way.
bool stop_webhook_sender(std::chrono::milliseconds bound);

// The rank of a level word for the throttle: 1 "low"/"info", 2
// "medium"/"warning", 3 "high"/"critical", `unknown` for any other word.
int alert_level_rank(std::string_view level, int unknown);

// UTC time as "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" unless the microseconds
// are zero (no zone designator).
std::string alert_time_text(std::chrono::system_clock::time_point t);
// The time of such a text ("T" or a blank between date and time, up to six
// fraction digits); nothing for any other text, one with a zone designator
// included.
std::optional<std::chrono::system_clock::time_point> parse_alert_time(std::string_view text);

namespace detail {
// Test seam: the clock of the throttle (null = the system clock).
void set_webhook_clock(core::Clock* clock);
// Tests: waits for a send on its way, then forgets the waiting alert, the
// failure and the back-off.
void reset_webhook_sender();
// Tests: waits up to `bound` until no send is on its way and none waits.
bool wait_webhook_sender_idle(std::chrono::milliseconds bound);
}  // namespace detail

}  // namespace quorvane::notify
