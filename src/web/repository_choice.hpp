// The repository a request names, and the names of a backup in it.
//
// A request that names a repository (a `repository_id` of digits, not 0)
// means that one repository: when no repository has the id, the request is
// refused before anything starts, never served from the active repository
// or the default folder. Only a request that names none (no value, empty,
// 0) is left to the active repository. Every route that takes a
// repository id asks here first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "repo/record_id.hpp"
#include "web/http.hpp"

namespace quorvane::web {

// ---- Functions ----

// Nothing when the id names no repository or names one that exists;
// otherwise the answer to give: 404 {"error": "No such repository"} in the
// session's language, or 500 when the repositories cannot be read.
std::optional<Response> refuse_unknown_repository(const Request& request, const repo::RecordId& repository_id);

// Nothing when `database` and `file` are each one plain name (the folder
// of a database, a backup file's name); otherwise the 400 answer with the
// check's message (a folder in the name, "..", an absolute path).
std::optional<Response> refuse_bad_backup_names(std::string_view database, std::string_view file);

// The refusal's text in the session's language.
std::string no_such_repository_text(const Request& request);

}  // namespace quorvane::web
