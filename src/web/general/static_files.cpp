// Static files under /static: the program's own static folder, and the
// Bootstrap and Chart.js files of the system's JavaScript folder under
// /static/vendor/ (nothing of them is copied into the repository).
#include <cstdlib>
#include <system_error>

#include "config/config.hpp"
#include "core/text.hpp"
#include "web/general/general_pages.hpp"
#include "web/route_table.hpp"

namespace quorvane::web {

namespace general {

namespace fs = std::filesystem;

std::optional<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos)
    return std::nullopt;
  for (const auto& part : core::split(relative, "/")) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  fs::path candidate = root / fs::path(std::string(relative));
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

namespace {
fs::path javascript_dir() {
  const char* v = std::getenv("QUORV_JAVASCRIPT_DIR");
  return (v && *v) ? fs::path(v) : fs::path("/usr/share/javascript");
}
}  // namespace

Response static_file(Request& request) {
  const std::string& name = request.view_arg("filename");
  if (auto own = safe_join(config::base_dir() / "static", name)) return send_file(request, *own);
  if (core::starts_with(name, "vendor/")) {
    const std::string rest = name.substr(7);
    if (core::starts_with(rest, "bootstrap5/") || core::starts_with(rest, "chart.js/")) {
      if (auto vendor = safe_join(javascript_dir(), rest)) return send_file(request, *vendor);
    }
  }
  abort(404);
}

}  // namespace general

void add_static_route(Router& router) {
  router.add("/static/<path:filename>", {"GET"}, "static", &general::static_file);
  // Files from disk, no database: answered without waiting for a worker.
  router.set_lane("static", RequestLane::io);
}

}  // namespace quorvane::web
