// The router that the web integration tests of the manual operations serve:
// the whole route table with the sign-in views, the operation pages and the
// backup routes filled in, over a fresh sign-in state with the administrator
// "root". A test adds the further views it needs before it starts serving.
#pragma once

#include <memory>

#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/operations/backup_routes.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::test_support {

// Clears the sign-in throttle, makes the sessions table and the user "root"
// (password "Root#Pass1", administrator), and returns the route table with
// the sign-in, operation page and backup views.
inline std::unique_ptr<Router> operations_router() {
  auth::login_throttle().clear();
  ensure_sessions_schema();
  auth::add_user("root", "Root#Pass1", "admin");
  auto router = std::make_unique<Router>();
  add_route_table(*router, 0, route_table().size());
  auth::register_routes(*router);
  operations::register_routes(*router);
  operations::register_backup_routes(*router);
  return router;
}

// Adds the views that reach a run's backups: the catalogue answers, the
// multi-server runs and the repository's archive routes.
inline void add_backup_reading_views(Router& router) {
  operations::register_catalogue_api(router);
  operations::register_multi_routes(router);
  repository::register_archive_routes(router);
}

// Makes `router` the one that pages link through and serves it on `server`;
// returns the port.
inline int serve_as_current(TestServer& server, Router& router) {
  set_current_router(&router);
  return server.start(router);
}

}  // namespace quorvane::web::test_support
