// The in-app update's JSON views.
//
// GET /api/app/update_check: the release status with the readiness answer
// (`apply`) and the current job (`apply_job`), for every signed-in user,
// answered at once from the last record; `refresh=1` from a user with the
// settings section starts a fresh read of the manifest in the background
// (`checking` true until it ends), from anyone else it is the plain answer. POST /api/app/update_apply starts
// the update (or answers the run already going) and writes an audit entry;
// GET /api/app/update_job is the job the browser polls. Both need the
// settings section.
#pragma once

#include "web/http.hpp"

namespace quorvane::web::update_views {

void register_routes(Router& router);

Response api_app_update_check(Request& request);
Response api_app_update_apply(Request& request);
Response api_app_update_job(Request& request);

}  // namespace quorvane::web::update_views
