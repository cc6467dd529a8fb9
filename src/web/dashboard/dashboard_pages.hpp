// The dashboard and charts views: /dashboard, /api/dismiss_backup_alert,
// /charts, /api/charts/refresh_cache and /charts_data.
//
// Every page draws from the chart cache of the active repository (the
// dashboard module builds the data); these views check the session, gather
// the request's values and render dashboard.html and charts.html.
#pragma once

#include <string>

namespace quorvane::web {
class Router;
class Request;
}  // namespace quorvane::web

namespace quorvane::web::dashboard_pages {

// Sets the five views on their endpoints (Router::set_view).
void register_routes(Router& router);

// The dashboard's HTML for the request (throws when it cannot be built).
std::string render_dashboard(Request& request);

}  // namespace quorvane::web::dashboard_pages
