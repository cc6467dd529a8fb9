// General pages: health probe, site icon, security text, documentation,
// changelog, the status-500 handler, the removed legacy endpoints and the
// static files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "web/http.hpp"

namespace quorvane::web::general {

// Sets the views of healthz, favicon, security_txt, docs_public, docs,
// changelog and the three legacy endpoints.
void register_routes(Router& router);

// The release entries of release_notes.json in the base folder: the array
// unchanged, or an empty array (missing file, other JSON value; a broken
// file also logs a warning). Never throws.
core::json load_release_notes();

// The built-in security text (three lines, each ended by a line feed).
std::string builtin_security_text();

// The status-500 handler: two error records and "Wystąpił błąd serwera".
Response internal_error(Request& request, const std::string& error, const std::string& trace);

// 410 answer of a removed endpoint, in the session's language.
Response legacy_endpoint_gone(Request& request, std::string_view feature_name);

// The file under `root` named by `relative` (from a URL), or nothing when it
// would leave `root` or names no regular file.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

// The static-file view: static/<filename> of the base folder; "vendor/..."
// also from the system's JavaScript folder (Bootstrap, Chart.js).
Response static_file(Request& request);

}  // namespace quorvane::web::general
