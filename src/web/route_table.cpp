// The route table in registration order.
#include "web/route_table.hpp"

#include <algorithm>

#include "web/error_pages.hpp"
#include "web/http.hpp"

namespace quorvane::web {

// Rows are tied to views by endpoint name, and neither a path nor an endpoint has to be unique.
// "/api/plans/<int:plan_id>" has one row for GET and one for PUT, with different endpoints, while
// "/security.txt" and "/.well-known/security.txt" share `security_txt`. The position of a row
// counts too: kEarlyRouteCount stands for the first ten rows, indexes 0 to 9, so a row added or
// removed among them shifts which rules are early. As it stands, index 9 is
// `setup_api_test_backup_server` and index 10 is `cleanup_repository`.
const std::vector<RouteSpec>& route_table() {
  // Built on the first call and kept until the program ends; the language makes concurrent first
  // callers wait for that one construction. Callers get a reference to the same vector each time,
  // so no copy is made.
  static const std::vector<RouteSpec> table = {
      {"/healthz", {"GET"}, "healthz"},
      {"/setup", {"GET", "POST"}, "setup"},
      {"/setup/api/unlock_reconfig", {"POST"}, "setup_api_unlock_reconfig"},
      {"/setup/api/generate_encryption_key", {"POST"}, "setup_api_generate_encryption_key"},
      {"/setup/api/verify_import_key", {"POST"}, "setup_api_verify_import_key"},
      {"/setup/api/finish_import", {"POST"}, "setup_api_finish_import"},
      {"/setup/api/test_postgres", {"POST"}, "setup_api_test_postgres"},
      {"/setup/api/test_smtp", {"POST"}, "setup_api_test_smtp"},
      {"/setup/api/test_gotify", {"POST"}, "setup_api_test_gotify"},
      {"/setup/api/test_backup_server", {"POST"}, "setup_api_test_backup_server"},
      {"/cleanup_repository/<int:repo_id>", {"GET", "POST"}, "cleanup_repository"},
      {"/api/list_databases_and_servers", {"GET"}, "api_list_databases_and_servers"},
      {"/api/database_exists", {"GET"}, "api_database_exists"},
      {"/api/list_databases", {"GET"}, "api_list_databases"},
      {"/api/repo_usage", {"GET"}, "api_repo_usage"},
      {"/api/repository/clear", {"POST"}, "api_repository_clear"},
      {"/api/repository/delete_backups", {"POST"}, "api_repository_delete_backups"},
      {"/api/repository/upload_backup", {"POST"}, "api_repository_upload_backup"},
      {"/api/available_dates", {"GET"}, "api_available_dates"},
      {"/api/databases_with_backups", {"GET"}, "api_databases_with_backups"},
      {"/api/restore_databases_for_date", {"GET"}, "api_restore_databases_for_date"},
      {"/api/backup_files", {"GET"}, "api_backup_files"},
      {"/backup_settings", {"GET"}, "backup_settings"},
      {"/restore_settings", {"POST"}, "restore_settings"},
      {"/settings", {"GET", "POST"}, "settings"},
      {"/api/change_password", {"POST"}, "api_change_password"},
      {"/api/toggle_block", {"POST"}, "api_toggle_block"},
      {"/api/update_permissions", {"POST"}, "api_update_permissions"},
      {"/api/me", {"GET"}, "api_me"},
      {"/api/dismiss_server_onboarding", {"POST"}, "api_dismiss_server_onboarding"},
      {"/api/update_user_email", {"POST"}, "api_update_user_email"},
      {"/api/ensure_email_column", {"POST"}, "api_ensure_email_column"},
      {"/api/set_language", {"POST"}, "api_set_language"},
      {"/api/get_backup_key", {"GET"}, "api_get_backup_key"},
      {"/download_ozk_file", {"GET"}, "download_ozk_file"},
      {"/download_ozk_sql", {"GET"}, "download_ozk_sql"},
      {"/api/prepare_ozk_sql", {"POST"}, "api_prepare_ozk_sql"},
      {"/api/prepare_ozk_sql/status/<job_id>", {"GET"}, "api_prepare_ozk_sql_status"},
      {"/api/ozk_sql_size", {"POST"}, "api_ozk_sql_size"},
      {"/download_prepared_sql/<token>", {"GET"}, "download_prepared_sql"},
      {"/api/extract_ozk", {"POST"}, "api_extract_ozk"},
      {"/api/change_role", {"POST"}, "api_change_role"},
      {"/settings_update", {"POST"}, "settings_update"},
      {"/upload_certificates", {"POST"}, "upload_certificates"},
      {"/upload_report_branding", {"POST"}, "upload_report_branding"},
      {"/api/test_gotify", {"POST"}, "api_test_gotify"},
      {"/api/test_webhook", {"POST"}, "api_test_webhook"},
      {"/test_email", {"POST"}, "test_email"},
      {"/api/pg_clients", {"GET"}, "api_pg_clients"},
      {"/api/pg_tool_probe", {"POST"}, "api_pg_tool_probe"},
      {"/test_server", {"POST"}, "test_server"},
      {"/delete_server/<int:server_id>", {"POST"}, "delete_server"},
      {"/test_repo", {"POST"}, "test_repo"},
      {"/", {"GET", "POST"}, "login"},
      {"/logout", {"GET"}, "logout"},
      {"/login", {"GET"}, "login_redirect"},
      {"/forgot_password", {"GET", "POST"}, "forgot_password"},
      {"/reset_password", {"GET", "POST"}, "reset_password"},
      {"/documentation", {"GET"}, "docs_public"},
      {"/security.txt", {"GET"}, "security_txt"},
      {"/.well-known/security.txt", {"GET"}, "security_txt"},
      {"/docs", {"GET"}, "docs"},
      {"/changelog", {"GET"}, "changelog"},
      {"/dashboard", {"GET", "POST"}, "dashboard"},
      {"/api/dismiss_backup_alert", {"POST"}, "api_dismiss_backup_alert"},
      {"/status", {"GET"}, "status"},
      {"/operations", {"GET"}, "operations"},
      {"/api/operations/history", {"GET"}, "api_operations_history"},
      {"/api/operations/history/<job_id>", {"GET"}, "api_operations_history_detail"},
      {"/backup", {"POST"}, "backup"},
      {"/backup_server", {"POST"}, "backup_server"},
      {"/dump_roles", {"POST"}, "dump_roles_route"},
      {"/restore_roles", {"POST"}, "restore_roles_route"},
      {"/api/list_role_dumps", {"GET"}, "api_list_role_dumps"},
      {"/restore", {"POST"}, "restore"},
      {"/restore_all", {"POST"}, "restore_all"},
      {"/restore_selected", {"POST"}, "restore_selected"},
      {"/restore_to_target", {"POST"}, "restore_to_target"},
      {"/migrate_database", {"POST"}, "migrate_database"},
      {"/migrate_databases", {"POST"}, "migrate_databases"},
      {"/migrate_roles_between_servers", {"POST"}, "migrate_roles_between_servers"},
      {"/delete", {"POST"}, "delete"},
      {"/history", {"GET"}, "history"},
      {"/history_html", {"GET"}, "history_html"},
      {"/reports", {"GET"}, "reports_page"},
      {"/api/reports", {"GET"}, "api_reports_list"},
      {"/api/reports/<int:report_id>/download", {"GET"}, "api_reports_download"},
      {"/api/reports/<int:report_id>/preview", {"GET"}, "api_reports_preview"},
      {"/export_backups/csv", {"GET"}, "export_csv"},
      {"/last_report/csv", {"GET"}, "last_report_csv"},
      {"/last_report/pdf", {"GET"}, "last_report_pdf"},
      {"/resend_report", {"POST"}, "resend_report"},
      {"/cancel", {"POST"}, "cancel_operation"},
      {"/export_backups/pdf", {"GET"}, "export_pdf"},
      {"/charts", {"GET"}, "charts"},
      {"/api/charts/refresh_cache", {"POST"}, "api_charts_refresh_cache"},
      {"/charts_data", {"GET"}, "charts_data"},
      {"/connections_ui", {"GET"}, "connections_ui"},
      {"/api/connections_servers", {"GET"}, "api_connections_servers"},
      {"/api/backup_name_preview", {"GET"}, "api_backup_name_preview"},
      {"/api/app/update_check", {"GET"}, "api_app_update_check"},
      {"/api/app/update_apply", {"POST"}, "api_app_update_apply"},
      {"/api/app/update_job", {"GET"}, "api_app_update_job"},
      {"/favicon.ico", {"GET"}, "favicon"},
      {"/app_log", {"GET"}, "app_log"},
      {"/logs", {"GET"}, "logs"},
      {"/error_log", {"GET"}, "error_log"},
      {"/night", {"GET", "POST"}, "legacy_night_gone"},
      {"/multi", {"GET", "POST"}, "legacy_multi_gone"},
      {"/backup_all", {"GET", "POST"}, "legacy_backup_all_gone"},
      {"/multi_ui", {"GET"}, "multi_ui"},
      {"/api/plans/create", {"POST"}, "api_plans_create"},
      {"/api/plans/<int:plan_id>", {"GET"}, "api_plans_get"},
      {"/api/plans/<int:plan_id>", {"PUT"}, "api_plans_update"},
      {"/api/plans/databases", {"POST"}, "api_plans_databases"},
      {"/api/plans/backup_points", {"POST"}, "api_plans_backup_points"},
      {"/plans", {"GET", "POST"}, "plans"},
      {"/plan_run/<int:plan_id>", {"POST"}, "plan_run"},
      {"/plan_open_folder/<int:plan_id>", {"POST"}, "plan_open_folder"},
      {"/create_test_db", {"POST"}, "create_test_db"},
      {"/connections", {"GET"}, "connections"},
      {"/kill_connection", {"POST"}, "kill_connection"},
  };
  return table;
}

// Takes a half-open range, so the table can be registered in parts: 0 to kEarlyRouteCount adds
// indexes 0 to 9, and a later call starting at kEarlyRouteCount goes on with index 10 without
// repeating a row. Calls with ascending ranges keep the registration order equal to the table's.
void add_route_table(Router& router, std::size_t first, std::size_t last) {
  const auto& table = route_table();
  // An end beyond the table is cut to its size, so a caller can pass a huge value to mean the
  // rest. If first is then not below last, the loop adds nothing.
  last = std::min(last, table.size());
  for (std::size_t i = first; i < last; ++i) {
    // The rows start with the same placeholder view; the endpoint passed here is the name under
    // which the real view is set later.
    router.add(table[i].rule, table[i].methods, table[i].endpoint, &not_built_yet);
  }
}

// Works from the rules the router holds at the time of the call, so it belongs after registration:
// the set-up endpoints are found by looking through them, and an exempt endpoint without a rule
// gets no limit. The exempt list has to be complete before the signed-in rule is laid on the rest,
// as that call leaves out just the names it is given.
void require_sign_in_for_bodies(Router& router) {
  // These are endpoint names, not paths: `login` is "/", `login_redirect` is "/login" and
  // `docs_public` is "/documentation", while `docs` at "/docs" is not listed and so falls under
  // the signed-in rule. An endpoint renamed in the table must be renamed here as well, or its body
  // would need a session.
  std::vector<std::string> exempt = {"healthz",        "login",        "login_redirect", "logout",      "forgot_password",
                                     "reset_password", "docs_public",  "security_txt", "favicon",
                                     "static",         "legacy_night_gone", "legacy_multi_gone",
                                     "legacy_backup_all_gone"};
  // rfind with position 0 tests only the start of the name, so `setup` and `setup_api_test_gotify`
  // are exempt while `api_test_gotify` and `settings` are not. A new endpoint whose name begins
  // with "setup" becomes exempt by that alone.
  for (const auto& rule : router.rules())
    if (rule.endpoint.rfind("setup", 0) == 0) exempt.push_back(rule.endpoint);
  router.set_body_rule_except(exempt, BodyRule{BodyAccess::signed_in, BodyIntake::memory, {}});
  // What anyone may post is small: a sign-in, a reset or a set-up form.
  for (const auto& endpoint : exempt) {
    // A listed name may have no rule yet: `static` is not in the table, and `login` is missing if
    // only the first ten rows are registered. Such names are skipped.
    if (std::none_of(router.rules().begin(), router.rules().end(),
                     [&](const Rule& rule) { return rule.endpoint == endpoint; }))
      continue;
    // No session is asked for here, so the size is what bounds the body: 64 * 1024 = 65536 bytes.
    router.set_body_rule(endpoint, BodyRule{BodyAccess::anyone, BodyIntake::memory, {}, kPublicBodyBytes});
  }
}

}  // namespace quorvane::web
