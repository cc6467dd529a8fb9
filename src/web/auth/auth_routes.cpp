/*
 * Connects route names to the view functions that answer them. A name is the only link between a
 * rule, its view and its lane, so the texts given to set_view and set_lane have to agree with each
 * other and with the route table.
 */
#include "web/auth/auth_routes.hpp"

#include "web/http.hpp"

namespace quorvane::web::auth {

void register_routes(Router& router) {
  router.set_view("login", &login);
  router.set_view("logout", &logout);
  router.set_view("login_redirect", &login_redirect);
  router.set_view("forgot_password", &forgot_password);
  router.set_view("reset_password", &reset_password);
  // Their password hashing runs on the credentials pool.
  router.set_lane("login", RequestLane::credentials);
  // The lane is chosen per route name, so it covers the whole view and not just its hashing step.
  router.set_lane("reset_password", RequestLane::credentials);
  router.set_view("api_change_password", &api_change_password);
  router.set_view("api_update_user_email", &api_update_user_email);
  router.set_view("api_ensure_email_column", &api_ensure_email_column);
  router.set_view("api_me", &api_me);
  router.set_view("api_set_language", &api_set_language);
  router.set_view("api_dismiss_server_onboarding", &api_dismiss_server_onboarding);
  router.set_view("api_toggle_block", &api_toggle_block);
  router.set_view("api_change_role", &api_change_role);
  router.set_view("api_update_permissions", &api_update_permissions);
}

}  // namespace quorvane::web::auth
