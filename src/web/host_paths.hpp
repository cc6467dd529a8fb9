// Host paths in what users see.
//
// Messages of jobs, errors of downloads and restores and members of JSON
// answers often name a file by its full path on this host or share (the
// repository's root, the backup folder, the data and staging folders in
// front). An administrator sees them as they are; every other user sees
// each such path written relative to its root ("server_1/shop/shop.ozk"),
// and a root itself as ".". Only the known roots are cut, so that the
// addresses of the console's own pages are never touched.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "web/http.hpp"

namespace quorvane::web {

// ---- Functions ----

// True when the request's user sees host paths: an administrator.
bool sees_host_paths(const Request& request);

// `text` with the paths below the known roots made relative.
std::string paths_relative_to_roots(std::string_view text);
// `value` with every text in it (members and items, at any depth) passed
// through paths_relative_to_roots; object keys are kept.
core::json paths_relative_to_roots_json(const core::json& value);

// As paths_relative_to_roots (paths_relative_to_roots_json) for a user
// who does not see host paths, else the text (value) unchanged.
std::string shown_path_text(const Request& request, std::string_view text);
core::json shown_paths(const Request& request, const core::json& value);
// The text of `error` as the request's user sees it: a fixed text that
// names no host path (a repository's missing-folder and no-access
// refusals, whose hint names the container's own folder) as it is, any
// other through shown_path_text.
std::string shown_error_text(const Request& request, const std::exception& error);

namespace detail {
// The cut itself, over given roots: a root followed by a separator goes
// with the separator, a root alone becomes "."; a root only counts where
// a name does not run on into or out of it.
std::string relative_to_roots(std::string_view text, const std::vector<std::string>& roots);
}  // namespace detail

}  // namespace quorvane::web
