// The repository a request names, and the names of a backup in it.
//
// A request that names a repository (any `repository_id` but no value,
// blank or 0) means that one repository: when no repository has the id (or
// the value is no repository number, like "abc" or "-1"), the request is
// refused before anything starts, never served from the active repository
// or the default folder. Only a request that names none is left to the
// active repository. Every route that takes a repository id asks here
// first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "repo/record_id.hpp"
#include "web/http.hpp"

namespace quorvane::web {

// ---- Functions ----

// Nothing when the id names one repository that exists, or names none
// while the active repository (if any) exists and has its path; otherwise
// the answer to give: 404 {"error": "No such repository"} in the session's
// language, or 500 when the repositories cannot be read or the active
// repository is gone or has no path.
std::optional<Response> refuse_unknown_repository(const Request& request, const repo::RecordId& repository_id);

// Nothing when `database` and `file` are each one plain name (the folder
// of a database, a backup file's name); otherwise the 400 answer with the
// check's message (a folder in the name, "..", an absolute path).
std::optional<Response> refuse_bad_backup_names(std::string_view database, std::string_view file);

// The refusal's text in the session's language.
std::string no_such_repository_text(const Request& request);

}  // namespace quorvane::web
