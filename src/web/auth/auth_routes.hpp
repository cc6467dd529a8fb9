// Views of users, sign-in and permissions, and the page navigation context.
//
// register_routes sets the views of the sign-in pages ("/", "/logout",
// "/forgot_password", "/reset_password"), the account API (password and
// e-mail change, current user, language, onboarding banner, e-mail column)
// and the user administration API (block, role, permissions) on rules the
// route table has registered. install_nav_context adds the page context of
// every rendered page (inject_nav_permissions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorvane::web {
class Router;
class Request;
struct PageContext;
struct Response;
}  // namespace quorvane::web

namespace quorvane::appdb {
class PgConnection;
class PgLease;
}

namespace quorvane::web::auth {

void register_routes(Router& router);
void install_nav_context();

// ---- Views (also called directly by tests) ----

Response login(Request& request);
Response login_redirect(Request& request);
Response logout(Request& request);
Response forgot_password(Request& request);
Response reset_password(Request& request);

Response api_change_password(Request& request);
Response api_update_user_email(Request& request);
Response api_ensure_email_column(Request& request);
Response api_me(Request& request);
Response api_set_language(Request& request);
Response api_dismiss_server_onboarding(Request& request);

Response api_toggle_block(Request& request);
Response api_change_role(Request& request);
Response api_update_permissions(Request& request);

// The page context of one rendering (the context provider's work).
void inject_nav_permissions(Request& request, PageContext& context);

// Number of registered database servers on an open connection. Throws.
std::int64_t count_servers(appdb::PgConnection& conn);
std::int64_t count_servers(appdb::PgLease& conn);

namespace detail {

// The request data of the account and administration views: the JSON body
// when it carries a non-empty value (only objects are usable; another value
// throws core::RuntimeFailure), else the form fields as texts.
core::json request_data(const Request& request);
// `user_id` as an integer: a JSON integer, a number with a fraction (cut
// toward zero), or a text holding a decimal integer; nothing otherwise.
std::optional<std::int64_t> parse_user_id(const core::json& value);
// The flag rule of permission fields.
bool permission_flag(const core::json& value);
// The permissions document built from the request data, members in order.
nlohmann::ordered_json build_permissions_document(const core::json& data);
// Where the request asks to keep a stored server or database list
// ("keep_allowed_servers", "keep_allowed_databases": a form that could not
// show it and was not changed there), `doc` takes that list from the stored
// document `stored` as it is.
void keep_unchanged_lists(nlohmann::ordered_json& doc, const core::json& data, const std::optional<std::string>& stored);
// The base address of reset links: app_base_url when set, else the
// configured listen host with proxy_port and the scheme rule.
std::string reset_link_base(const Request& request);
// Forgets the counts of password-reset requests (tests).
void clear_reset_request_counters();

}  // namespace detail

}  // namespace quorvane::web::auth
