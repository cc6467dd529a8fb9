#include "notify/gotify.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "appdb/runtime_settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/error_kind.hpp"
#include "notify/http_post.hpp"

namespace quorvane::notify {

namespace {

constexpr std::size_t kTitleChars = 200;
constexpr std::size_t kMessageChars = 4000;
constexpr std::size_t kSkipTitleChars = 80;
constexpr std::size_t kConnectionExcerptChars = 150;
constexpr std::size_t kAnswerExcerptChars = 200;

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

long gotify_priority_of(const core::json& priority, long fallback) {
  if (priority.is_null()) return fallback;
  if (priority.is_boolean()) return priority.get<bool>() ? 1 : 0;
  if (priority.is_number_integer()) {
    if (priority.is_number_unsigned() && priority.get<std::uint64_t>() > std::numeric_limits<long>::max())
      return kDefaultGotifyPriority;
    return priority.get<long>();
  }
  if (priority.is_number_float()) {
    const double v = std::trunc(priority.get<double>());
    if (!std::isfinite(v) || v > static_cast<double>(std::numeric_limits<long>::max()) ||
        v < static_cast<double>(std::numeric_limits<long>::min()))
      return kDefaultGotifyPriority;
    return static_cast<long>(v);
  }
  if (priority.is_string()) {
    const auto parsed = core::parse_python_int(core::trim(priority.get<std::string>()));
    return parsed ? static_cast<long>(*parsed) : kDefaultGotifyPriority;
  }
  return kDefaultGotifyPriority;
}

bool send_gotify_notification(std::string_view title, std::string_view message, const core::json& priority) {
  std::string token;
  std::string url;
  try {
    if (!appdb::opt_bool("gotify_enabled", false)) {
      core::log_warning("Gotify: pominięto wysyłkę („{}”) — powiadomienia Gotify są wyłączone w Ustawieniach.",
                        first_code_points(title, kSkipTitleChars));
      return false;
    }
    const std::string base = strip_trailing_slashes(core::trim(appdb::opt("gotify_url").value_or("")));
    token = core::trim(appdb::opt("gotify_token").value_or(""));
    if (base.empty() || token.empty()) {
      core::log_warning("Gotify: brak URL lub tokenu — powiadomienie nie wysłane.");
      return false;
    }
    url = base + "/message";

    long chosen = kDefaultGotifyPriority;
    if (priority.is_null()) {
      chosen = static_cast<long>(appdb::opt_int("gotify_priority", kDefaultGotifyPriority));
    } else {
      chosen = gotify_priority_of(priority, kDefaultGotifyPriority);
    }

    nlohmann::ordered_json body;
    body["title"] = first_code_points(title, kTitleChars);
    body["message"] = first_code_points(message, kMessageChars);
    body["priority"] = chosen;

    HttpPostRequest request;
    request.url = url;
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.headers = {{"X-Gotify-Key", token}};
    request.redirects = RedirectPolicy::same_origin;
    appdb::log_debug(fmt::format("Gotify: wysyłanie na {}/***, token: ***", url_origin(url)));

    HttpAnswer answer;
    try {
      answer = http_post(request);
    } catch (const HttpTransportError& e) {
      core::log_warning("Gotify: połączenie: {}", first_code_points(e.what(), kConnectionExcerptChars));
      return false;
    }
    if (answer.status != 200) {
      core::log_warning("Gotify: odpowiedź {}: {}", answer.status,
                        first_code_points(clean_error_text(answer.body, url, {token}), kAnswerExcerptChars));
      return false;
    }
    core::log_info("✅ Powiadomienie Gotify wysłane.");
    return true;
  } catch (const std::exception& e) {
    core::log_warning("Gotify: {}: {}", error_kind_name(e),
                      first_code_points(clean_error_text(e.what(), url, {token}), kAnswerExcerptChars));
    return false;
  } catch (...) {
    core::log_warning("Gotify: nieznany błąd");
    return false;
  }
}

}  // namespace quorvane::notify
