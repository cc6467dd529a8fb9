// Repository usage endpoint: GET /api/repo_usage.
#pragma once

#include "core/json.hpp"
#include "repo/repo_usage.hpp"
#include "web/http.hpp"

namespace quorvane::web::repository {

// Sets the view of api_repo_usage, and clears the thread's repository
// context at the start of every request.
void register_routes(Router& router);

// The view: 401 {"error": "Brak autoryzacji"} without a signed-in user,
// else 200 with the cached usage list (each entry as shown_usage_entry).
Response api_repo_usage(Request& request);

// One usage entry as the request's user sees it: as it is for an
// administrator; for every other user the repository's name in place of
// its path ("Repo <id>" for a repository without a name).
core::json shown_usage_entry(const Request& request, const repo::RepoUsageEntry& entry);

}  // namespace quorvane::web::repository
