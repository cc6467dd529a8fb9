// Operations views: the status the pages poll, the operations monitor page,
// the history of operation jobs and the stop request.
//
// GET /status and GET /operations, GET /api/operations/history and
// /api/operations/history/<job_id>, POST /cancel. Watching needs the
// operations right (any of the dashboard, plans and backup/restore
// sections); stopping needs the backup/restore or plans section.
#pragma once

#include <string>

#include "core/json.hpp"

namespace quorvane::web {
class Request;
class Router;
struct Response;
}  // namespace quorvane::web

namespace quorvane::web::operations {

// Sets the views of status, operations, api_operations_history,
// api_operations_history_detail and cancel_operation.
void register_routes(Router& router);

// ---- Views ----

Response status(Request& request);
Response operations_page(Request& request);
Response api_operations_history(Request& request);
Response api_operations_history_detail(Request& request);
Response cancel_operation(Request& request);

// ---- Rights ----

// May the session's user watch operations (dashboard, plans or
// backup/restore section)?
bool can_view_operations(Request& request);
// May the session's user stop operations (backup/restore or plans)?
bool can_stop_operations(Request& request);

}  // namespace quorvane::web::operations
