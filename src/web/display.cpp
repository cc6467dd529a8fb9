// Display and redirect helpers.
#include "web/display.hpp"

#include <cfenv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quorvane::web {

std::string format_seconds(double sec) {
  const double hours = std::floor(sec / 3600.0);
  double rem_hour = std::fmod(sec, 3600.0);
  if (rem_hour < 0) rem_hour += 3600.0;
  const double minutes = std::floor(rem_hour / 60.0);
  double rem_min = std::fmod(sec, 60.0);
  if (rem_min < 0) rem_min += 60.0;
  const double seconds = std::nearbyint(rem_min);  // default rounding: half to even
  return fmt::format("{}h {}min {}s", static_cast<long long>(hours), static_cast<long long>(minutes),
                     static_cast<long long>(seconds));
}

Response safe_redirect_back(const Request& request, std::string_view default_endpoint) {
  const std::string referer = request.header("referer");
  if (!referer.empty()) {
    const auto sep = referer.find("://");
    if (sep != std::string::npos) {
      const std::string scheme = core::ascii_lower(referer.substr(0, sep));
      if (scheme == "http" || scheme == "https") {
        std::string netloc = referer.substr(sep + 3);
        const auto end = netloc.find_first_of("/?#");
        if (end != std::string::npos) netloc.resize(end);
        // A network location with an unpaired bracket (an IPv6 address cut
        // short) is no URL.
        const bool parse_ok = (netloc.find('[') == std::string::npos) == (netloc.find(']') == std::string::npos);
        if (const auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
        const std::string host = core::ascii_lower(netloc);
        if (parse_ok && !host.empty() && host == request.host()) return redirect(referer);
      }
    }
  }
  return redirect(url_for(default_endpoint));
}

}  // namespace quorvane::web
