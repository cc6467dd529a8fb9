// Repository usage endpoint: GET /api/repo_usage.
#pragma once

#include "web/http.hpp"

namespace quorvane::web::repository {

// Sets the view of api_repo_usage, and clears the thread's repository
// context at the start of every request.
void register_routes(Router& router);

// The view: 401 {"error": "Brak autoryzacji"} without a signed-in user,
// else 200 with the cached usage list.
Response api_repo_usage(Request& request);

}  // namespace quorvane::web::repository
