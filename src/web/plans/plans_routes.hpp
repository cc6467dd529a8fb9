// Backup plans: the plans page with its forms, the plan editor's JSON API
// (create, read, update, database list, backup points) and the folder
// opener. The views take the place of the route table's placeholders.
#pragma once

#include <string>

#include "web/http.hpp"

namespace quorvane::web::plan_views {

Response plans_page(Request& request);
Response api_plans_create(Request& request);
Response api_plans_get(Request& request);
Response api_plans_update(Request& request);
Response api_plans_databases(Request& request);
Response api_plans_backup_points(Request& request);
Response plan_open_folder(Request& request);
// The plans page answering a refused action: `message` above the listing,
// with `status`.
Response plans_page_refusal(Request& request, int status, const std::string& message);

// Swaps the views above in for their endpoints.
void register_routes(Router& router);

}  // namespace quorvane::web::plan_views
