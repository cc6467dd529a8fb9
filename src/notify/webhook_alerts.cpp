/*
 * Builds alert payloads and sends them, either directly through send_webhook_alert or through one
 * background thread fed by queue_webhook_alert. Both ways end in send_alert_now, which checks the
 * settings and the throttle, posts, and saves the new throttle state only after the receiver has
 * accepted. Two locks divide the work: throttle_mutex covers a whole send, while the mutex in
 * Sender guards the waiting alert and the status and is released during the send. The back-off
 * belongs to the background thread alone, so a direct send neither waits for it nor changes it.
 */
#include "notify/webhook_alerts.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "core/log.hpp"
#include "core/peer_gate.hpp"
#include "core/text.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/http_post.hpp"

namespace quorvane::notify {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kItemsShown = 12;
constexpr std::size_t kDiscordTitleChars = 250;
constexpr std::size_t kDiscordDescriptionChars = 1800;
constexpr std::size_t kLogExcerptChars = 200;
constexpr auto kThrottleWindow = std::chrono::seconds(3600);
constexpr const char* kEmDashSeparator = "* \u2014 ";
constexpr const char* kMiddleDot = " \u00b7 ";

struct LevelStyle {
  const char* hex;         // six lower-case digits
  const char* theme_word;  // MessageCard theme
  // Discord takes the colour as a number: 0xb91c1c goes out as 12131356.
  long discord;            // the same colour as one integer
};

// Expects the level in lower case, as build_webhook_payload passes it. Any word not listed, "info"
// and "low" included, gets the blue style.
LevelStyle style_of(const std::string& level) {
  if (level == "high" || level == "critical") return {"b91c1c", "Attention", 0xb91c1c};
  if (level == "medium" || level == "warning") return {"b45309", "Warning", 0xb45309};
  return {"2563eb", "Accent", 0x2563eb};
}

std::string theme_color(std::string_view theme_word) {
  if (theme_word == "Attention") return "b91c1c";
  if (theme_word == "Warning") return "b45309";
  if (theme_word == "Accent") return "2563eb";
  return "2563eb";
}

// Lists the first twelve items only; with 15 items the last three are left out without a mark. The
// generic payload does not use this text and carries them all.
std::string items_text(const std::vector<core::json>& items) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < items.size() && i < kItemsShown; ++i) shown.push_back(webhook_item_text(items[i]));
  return core::join(shown, ", ");
}

// Null stands for the system clock. The pointer is not owned, so a clock set here must outlive its
// use by the sender thread.
std::atomic<core::Clock*> g_clock{nullptr};

core::Clock& clock() {
  core::Clock* c = g_clock.load();
  return c != nullptr ? *c : core::system_clock();
}

// One lock for the whole read-throttle-send-save sequence of the process.
std::mutex& throttle_mutex() {
  static std::mutex m;
  return m;
}

// Moves pos only when all `count` digits were read. On failure `out` may hold part of the number,
// so callers must drop it.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Alert texts may hold invalid UTF-8; the replace handler substitutes it, where the default one
// would throw and lose the alert.
std::string json_text(const ordered_json& payload) {
  return payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string webhook_item_text(const core::json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_boolean()) return item.get<bool>() ? "True" : "False";
  if (item.is_null()) return "None";
  if (item.is_number_float()) return core::python_float_str(item.get<double>());
  return item.dump(-1, ' ', false, core::json::error_handler_t::replace);
}

std::string normalize_webhook_format(const core::json& value) {
  if (!value.is_string()) return "generic";
  const std::string name = core::unicode_lower(core::trim(value.get<std::string>()));
  for (auto known : WEBHOOK_FORMATS)
    if (name == known) return name;
  return "generic";
}

// Members are written in the order they are to appear, since ordered_json keeps insertion order.
// An empty level becomes "info", and a format that is not known falls through to the generic form
// at the end.
ordered_json build_webhook_payload(const core::json& format, const WebhookAlert& alert) {
  const std::string form = normalize_webhook_format(format);
  const std::string level = alert.level.empty() ? "info" : core::unicode_lower(alert.level);
  const std::vector<core::json> items = alert.items.value_or(std::vector<core::json>{});
  const std::string listed = items_text(items);
  const std::string body = listed.empty() ? alert.summary : alert.summary + "\n" + listed;
  const LevelStyle style = style_of(level);

  if (form == "slack") {
    ordered_json attachment;
    attachment["color"] = std::string("#") + style.hex;
    attachment["text"] = body;
    attachment["footer"] = alert.source + kMiddleDot + level;
    attachment["ts"] = alert.timestamp;
    ordered_json payload;
    payload["text"] = "*" + alert.source + kEmDashSeparator + alert.summary;
    // array() makes the list explicit, so that one attachment still goes out as a JSON array.
    payload["attachments"] = ordered_json::array({attachment});
    return payload;
  }
  if (form == "teams") {
    ordered_json section;
    section["activityTitle"] = alert.source;
    section["activitySubtitle"] = core::unicode_upper(level);
    section["text"] = body;
    ordered_json payload;
    payload["@type"] = "MessageCard";
    payload["@context"] = kMessageCardContext;
    payload["themeColor"] = theme_color(style.theme_word);
    payload["summary"] = alert.summary;
    payload["sections"] = ordered_json::array({section});
    return payload;
  }
  if (form == "discord") {
    ordered_json embed;
    embed["title"] = first_code_points(alert.summary, kDiscordTitleChars);
    // The summary is already the title, so the description holds the items and repeats the summary
    // only when there are none. Both cuts count code points, not bytes, so no character is split.
    embed["description"] = first_code_points(listed.empty() ? alert.summary : listed, kDiscordDescriptionChars);
    embed["color"] = style.discord;
    // The inner braces form a name and value pair, which makes this an object {"text": ...} and
    // not an array.
    embed["footer"] = ordered_json{{"text", level + kMiddleDot + alert.timestamp}};
    ordered_json payload;
    payload["username"] = alert.source;
    payload["embeds"] = ordered_json::array({embed});
    return payload;
  }
  ordered_json payload;
  payload["level"] = level;
  payload["summary"] = alert.summary;
  payload["items"] = ordered_json::array();
  // Items keep their JSON types here, while the other forms turn them into text.
  for (const auto& item : items) payload["items"].push_back(ordered_json(item));
  payload["timestamp"] = alert.timestamp;
  payload["source"] = alert.source;
  return payload;
}

// Compares exact lower-case words, so callers lower-case first. The throttle passes 1 as `unknown`
// for a new alert and 0 for the saved one, so a missing saved level ranks below every new alert.
int alert_level_rank(std::string_view level, int unknown) {
  if (level == "low" || level == "info") return 1;
  if (level == "medium" || level == "warning") return 2;
  if (level == "high" || level == "critical") return 3;
  return unknown;
}

std::string alert_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(t);
  // floor rounds towards the past, so the time of day stays non-negative even for times before
  // 1970.
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{micros - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (tod.subseconds().count() != 0) out += fmt::format(".{:06d}", tod.subseconds().count());
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_alert_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
    return std::nullopt;
  long micro = 0;
  // A date alone is accepted and means midnight. The seconds may be missing too: "2024-01-02
  // 03:04" is read with 0 seconds.
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi))
      return std::nullopt;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!read_digits(text, pos, 2, s)) return std::nullopt;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && digits < 6) {
          micro = micro * 10 + (text[pos] - '0');
          ++pos;
          ++digits;
        }
        if (digits == 0) return std::nullopt;
        // Pads the fraction to six digits: ".5" is read as 5 with one digit and becomes 500000
        // microseconds. A seventh digit is left unread and makes the end check below refuse the
        // text.
        for (; digits < 6; ++digits) micro *= 10;
      }
    }
    if (pos != text.size()) return std::nullopt;  // a zone designator or anything else
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates that do not exist, such as February 30. Leap seconds (":60") are refused as
  // well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} +
                                                 microseconds{micro});
}

namespace {

// A skipped alert was never posted: it was switched off, without URL or throttled. The sender loop
// depends on the difference, as only failed and sent change its back-off.
enum class SendOutcome { sent, skipped, failed };

struct SendResult {
  SendOutcome outcome = SendOutcome::skipped;
  std::string failure;  // failed: the cause, without the URL's path or query
};

SendResult fail(std::string text) { return {SendOutcome::failed, std::move(text)}; }

// The whole of one send (see the unit comment).
SendResult send_alert_now(std::string_view level_word, std::string_view summary,
                          const std::optional<std::vector<core::json>>& items) {
  // Declared outside the try block so that the handlers at the end can remove it from error texts.
  // It is still empty when reading the settings fails.
  std::string url;
  try {
    if (!appdb::opt_bool("alert_webhook_enabled", false)) return {};
    url = core::trim(appdb::opt("alert_webhook_url").value_or(""));
    if (url.empty()) return {};
    const std::string level = level_word.empty() ? "info" : core::unicode_lower(level_word);
    const int new_rank = alert_level_rank(level, 1);

    // Held until the function returns, through the post as well. A second alert waits here and
    // then reads the state that the first one saved; with a shorter lock both could pass the
    // throttle.
    std::lock_guard<std::mutex> lock(throttle_mutex());
    // Read the saved state afresh: another writer of the store (or a
    // restart) must never be hidden by a cached copy.
    appdb::invalidate_setting_cache("alerts", "last_alert_level");
    appdb::invalidate_setting_cache("alerts", "last_alert_sent_at");
    const auto state = appdb::get_settings("alerts", {"last_alert_level", "last_alert_sent_at"});
    const std::string last_level = state.at(0).value_or("");
    const std::string last_sent = state.at(1).value_or("");
    const int last_rank = alert_level_rank(core::unicode_lower(last_level), 0);
    if (!last_sent.empty()) {
      // A saved time that cannot be read does not throttle, so a damaged value lets the alert
      // through.
      if (const auto sent_at = parse_alert_time(last_sent)) {
        const auto age = clock().now() - *sent_at;
        // Within the hour only a higher rank passes: after a "medium" alert (2) a "high" one (3)
        // goes out, while another "warning" (2) is dropped.
        if (age < kThrottleWindow && new_rank <= last_rank) return {};
      }
    }

    WebhookAlert alert;
    alert.level = level;
    alert.summary = std::string(summary);
    alert.items = items.value_or(std::vector<core::json>{});
    // The "Z" belongs to the payload only. The saved time below goes without it, because
    // parse_alert_time refuses a zone designator and the throttle would then never apply.
    alert.timestamp = alert_time_text(clock().now()) + "Z";
    alert.source = kAlertSource;
    const std::string format = normalize_webhook_format(appdb::opt("alert_webhook_format").value_or("generic"));

    HttpPostRequest request;
    request.url = url;
    request.body = json_text(build_webhook_payload(format, alert));
    // The alert goes only where it was configured to go: a redirect to
    // another origin is not followed.
    request.redirects = RedirectPolicy::same_origin;
    appdb::log_debug(fmt::format("Webhook: wysyłanie alertu {} ({}) na {}/***", level, format, url_origin(url)));

    HttpAnswer answer;
    try {
      answer = http_post(request);
    } catch (const HttpTransportError& e) {
      core::log_warning("Webhook: połączenie: {}", first_code_points(e.what(), kLogExcerptChars));
      return fail(first_code_points(e.what(), kLogExcerptChars));
    }
    // Includes a 3xx answer, which is what a redirect that was not followed leaves. The throttle
    // state stays as it was, so a refused alert does not hold back the next one.
    if (answer.status >= 300) {
      const std::string excerpt = first_code_points(clean_error_text(answer.body, url, {}), kLogExcerptChars);
      core::log_warning("Webhook: odpowiedź {}: {}", answer.status, excerpt);
      return fail("HTTP " + std::to_string(answer.status) + (excerpt.empty() ? "" : ": " + excerpt));
    }

    // Has its own try block because the receiver already has the alert: failing to save the state
    // is only logged, and the send still counts as sent.
    try {
      appdb::set_setting("alerts", "last_alert_level", std::string_view(level));
      // Takes the time again after the answer, so the hour runs from the acceptance and not from
      // the timestamp in the payload.
      appdb::set_setting("alerts", "last_alert_sent_at", std::string_view(alert_time_text(clock().now())));
    } catch (const std::exception& e) {
      core::log_warning("Webhook: nie udało się zapisać stanu alertu: {}", clean_error_text(e.what(), url, {}));
    }
    core::log_info("✅ Webhook alert został wysłany.");
    return {SendOutcome::sent, {}};
  } catch (const std::exception& e) {
    core::log_warning("Webhook: wyjątek podczas wysyłania alertu: {}", clean_error_text(e.what(), url, {}));
    return fail(first_code_points(clean_error_text(e.what(), url, {}), kLogExcerptChars));
  } catch (...) {
    // Needed for the background thread, where an exception leaving sender_loop would end the
    // process.
    core::log_warning("Webhook: wyjątek podczas wysyłania alertu: nieznany błąd");
    return fail("unknown failure");
  }
}

// The background sender: one alert waiting at most, one send at a time.
struct PendingAlert {
  std::string level;
  std::string summary;
  std::optional<std::vector<core::json>> items;
};

// State shared by the callers and the sender thread; every field is read and written under
// `mutex`. `started` says that a thread exists, and a `back_off` of zero that no background send
// has failed since the last delivered one.
struct Sender {
  std::mutex mutex;
  std::condition_variable wake;  // a new alert, a stop
  std::condition_variable idle;  // a send ended
  std::optional<PendingAlert> pending;
  bool started = false;
  bool sending = false;
  bool stopping = false;
  std::chrono::seconds back_off{0};
  WebhookSenderStatus status;
};

Sender& sender() {
  static Sender* s = new Sender();  // lives as long as the process, as its thread does
  return *s;
}

// Holds the lock except during the send itself. Each wake-up returns to the top and checks
// everything again, so a spurious or late wake-up does no harm, and a stop is noticed before any
// waiting alert.
void sender_loop() {
  Sender& s = sender();
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.stopping) {
      // Cleared under the lock, so that a later queue_webhook_alert, once reset_webhook_sender has
      // lifted the stop, starts a new thread.
      s.started = false;
      return;
    }
    if (!s.pending) {
      s.wake.wait(lock);
      continue;
    }
    // The alert stays in `pending` during the back-off, so a newer one can still replace it.
    if (s.status.next_try_at && clock().now() < *s.status.next_try_at) {
      // The clock may be a test's: look again soon rather than sleep to a
      // wall-clock time.
      s.wake.wait_for(lock, std::chrono::milliseconds(250));
      continue;
    }
    PendingAlert alert = std::move(*s.pending);
    s.pending.reset();
    s.sending = true;
    s.status.sending = true;
    // Released for the send, so that queueing an alert or reading the status does not wait on the
    // network. `sending` is set beforehand so that others can tell the alert is no longer waiting
    // but on its way.
    lock.unlock();
    SendResult result;
    // When the process is stopping, the alert is dropped and the default result, skipped, leaves
    // the attempts and the back-off alone.
    if (!core::process_stop_requested()) result = send_alert_now(alert.level, alert.summary, alert.items);
    lock.lock();
    s.sending = false;
    s.status.sending = false;
    if (result.outcome != SendOutcome::skipped) ++s.status.attempts;
    if (result.outcome == SendOutcome::failed) {
      const auto now = clock().now();
      // Successive failures wait 60, 120, 240, 480 and then 900 seconds, as the cap cuts the next
      // doubling from 960. A skipped alert in between neither lengthens nor clears the wait.
      s.back_off = s.back_off.count() == 0 ? kWebhookFirstBackOff : std::min(s.back_off * 2, kWebhookMaxBackOff);
      s.status.last_failure = result.failure;
      s.status.last_failure_at = now;
      s.status.next_try_at = now + s.back_off;
    } else if (result.outcome == SendOutcome::sent) {
      s.back_off = std::chrono::seconds(0);
      s.status.last_failure.reset();
      s.status.last_failure_at.reset();
      s.status.next_try_at.reset();
    }
    // Sent after every round, skipped ones too, since stop_webhook_sender and the test helpers
    // wait for `sending` to turn false.
    s.idle.notify_all();
  }
}

}  // namespace

bool send_webhook_alert(std::string_view level, std::string_view summary,
                        const std::optional<std::vector<core::json>>& items) {
  return send_alert_now(level, summary, items).outcome == SendOutcome::sent;
}

void queue_webhook_alert(std::string_view level, std::string_view summary,
                         const std::optional<std::vector<core::json>>& items) {
  Sender& s = sender();
  std::lock_guard lock(s.mutex);
  if (s.stopping) return;
  s.pending = PendingAlert{std::string(level), std::string(summary), items};
  // The thread starts with the first alert, so a process that queues none has no sender thread. It
  // blocks on the mutex until this function lets go of it.
  if (!s.started) {
    s.started = true;
    std::thread(sender_loop).detach();
  }
  s.wake.notify_all();
}

WebhookSenderStatus webhook_sender_status() {
  Sender& s = sender();
  std::lock_guard lock(s.mutex);
  WebhookSenderStatus out = s.status;
  // `waiting` is worked out here from `pending`, so the stored status never has to be kept in step
  // with it.
  out.waiting = s.pending.has_value();
  return out;
}

bool stop_webhook_sender(std::chrono::milliseconds bound) {
  Sender& s = sender();
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  s.pending.reset();
  s.wake.notify_all();
  // Returns at once when no send is on its way. The wait releases the lock, which the sender needs
  // to record its result; it covers the send, not the end of the thread.
  return s.idle.wait_for(lock, bound, [&] { return !s.sending; });
}

namespace detail {
void set_webhook_clock(core::Clock* clock) { g_clock.store(clock); }

void reset_webhook_sender() {
  Sender& s = sender();
  std::unique_lock lock(s.mutex);
  // Waits first, because a send finishing later would write its failure and back-off into the
  // fresh status.
  s.idle.wait_for(lock, std::chrono::seconds(30), [&] { return !s.sending; });
  s.pending.reset();
  s.stopping = false;
  s.back_off = std::chrono::seconds(0);
  s.status = WebhookSenderStatus{};
}

bool wait_webhook_sender_idle(std::chrono::milliseconds bound) {
  Sender& s = sender();
  std::unique_lock lock(s.mutex);
  // An alert held by the back-off still counts as waiting, so after a failed send this can run to
  // the full `bound`.
  return s.idle.wait_for(lock, bound, [&] { return !s.sending && !s.pending; });
}
}  // namespace detail

}  // namespace quorvane::notify
