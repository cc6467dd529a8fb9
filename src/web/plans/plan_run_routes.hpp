// Manual plan start: POST /plan_run/<int:plan_id>.
//
// A signed-in user with the plans section starts a plan by hand through the
// one plan start the scheduler also uses, under the session's user name and
// language, and is sent back to the plans page whatever the start decided.
#pragma once

namespace quorvane::web {
class Router;
class Request;
struct Response;
}  // namespace quorvane::web

namespace quorvane::web::plan_runs {

// ---- Functions ----

// Sets the view of the endpoint "plan_run".
void register_plan_run_routes(Router& router);

// The view: "/" without a session, "/dashboard" without the section,
// else the start and "/plans".
Response plan_run(Request& request);

}  // namespace quorvane::web::plan_runs
