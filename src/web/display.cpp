// Display and redirect helpers.
#include "web/display.hpp"

#include <algorithm>

#include <cfenv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quorvane::web {

std::string format_seconds(double sec) { return core::format_seconds(sec); }

Response safe_redirect_back(const Request& request, std::string_view default_endpoint) {
  const std::string referer = request.header("referer");
  // A backslash (which browsers read as "/"), blanks or control characters
  // make the text mean another place to a browser than to this check.
  const bool plain = std::none_of(referer.begin(), referer.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\\' || u <= 0x20 || u == 0x7f;
  });
  if (!referer.empty() && plain) {
    const auto sep = referer.find("://");
    if (sep != std::string::npos) {
      const std::string scheme = core::ascii_lower(referer.substr(0, sep));
      if (scheme == "http" || scheme == "https") {
        std::string netloc = referer.substr(sep + 3);
        const auto end = netloc.find_first_of("/?#");
        // The path after the host is an absolute path on this origin, never
        // "//elsewhere".
        const bool same_origin_path = end == std::string::npos || netloc.compare(end, 2, "//") != 0;
        if (end != std::string::npos) netloc.resize(end);
        // A network location with an unpaired bracket (an IPv6 address cut
        // short) is no URL.
        const bool parse_ok = (netloc.find('[') == std::string::npos) == (netloc.find(']') == std::string::npos);
        if (const auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
        const std::string host = core::ascii_lower(netloc);
        if (parse_ok && same_origin_path && !host.empty() && host == request.host()) return redirect(referer);
      }
    }
  }
  return redirect(url_for(default_endpoint));
}

}  // namespace quorvane::web
