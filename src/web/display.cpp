// Display and redirect helpers.
#include "web/display.hpp"

#include <cfenv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quorvane::web {

std::string format_seconds(double sec) { return core::format_seconds(sec); }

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
