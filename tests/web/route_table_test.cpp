// The registered route table against the published list of rules.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/text.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/route_table.hpp"

namespace quorvane::web {
namespace {

// One row stands for one registered rule. The three texts are compared exactly, so a path with
// separate views for GET and PUT takes two rows, and joined methods must stand in the order in
// which the router lists them: "GET+POST" would not equal "POST+GET".
struct Expected {
  const char* rule;
  const char* methods;  // "GET", "GET+POST" ...
  const char* endpoint;
};

// Grouped by the feature that owns the view.
const std::vector<Expected> kExpected = {
      {"/healthz", "GET", "healthz"},
      {"/documentation", "GET", "docs_public"},
      {"/security.txt", "GET", "security_txt"},
      {"/.well-known/security.txt", "GET", "security_txt"},
      {"/docs", "GET", "docs"},
      {"/changelog", "GET", "changelog"},
      {"/history", "GET", "history"},
      {"/history_html", "GET", "history_html"},
      {"/favicon.ico", "GET", "favicon"},
      {"/app_log", "GET", "app_log"},
      {"/logs", "GET", "logs"},
      {"/error_log", "GET", "error_log"},
      {"/night", "GET+POST", "legacy_night_gone"},
      {"/multi", "GET+POST", "legacy_multi_gone"},
      {"/backup_all", "GET+POST", "legacy_backup_all_gone"},
      {"/api/change_password", "POST", "api_change_password"},
      {"/api/toggle_block", "POST", "api_toggle_block"},
      {"/api/update_permissions", "POST", "api_update_permissions"},
      {"/api/me", "GET", "api_me"},
      {"/api/dismiss_server_onboarding", "POST", "api_dismiss_server_onboarding"},
      {"/api/update_user_email", "POST", "api_update_user_email"},
      {"/api/ensure_email_column", "POST", "api_ensure_email_column"},
      {"/api/set_language", "POST", "api_set_language"},
      {"/api/change_role", "POST", "api_change_role"},
      {"/", "GET+POST", "login"},
      {"/logout", "GET", "logout"},
      {"/login", "GET", "login_redirect"},
      {"/forgot_password", "GET+POST", "forgot_password"},
      {"/reset_password", "GET+POST", "reset_password"},
      {"/api/repo_usage", "GET", "api_repo_usage"},
      {"/status", "GET", "status"},
      {"/operations", "GET", "operations"},
      {"/api/operations/history", "GET", "api_operations_history"},
      {"/api/operations/history/<job_id>", "GET", "api_operations_history_detail"},
      {"/cancel", "POST", "cancel_operation"},
      {"/backup", "POST", "backup"},
      {"/backup_server", "POST", "backup_server"},
      {"/dump_roles", "POST", "dump_roles_route"},
      {"/restore_roles", "POST", "restore_roles_route"},
      {"/api/list_role_dumps", "GET", "api_list_role_dumps"},
      {"/restore", "POST", "restore"},
      {"/restore_all", "POST", "restore_all"},
      {"/restore_selected", "POST", "restore_selected"},
      {"/restore_to_target", "POST", "restore_to_target"},
      {"/migrate_database", "POST", "migrate_database"},
      {"/migrate_databases", "POST", "migrate_databases"},
      {"/migrate_roles_between_servers", "POST", "migrate_roles_between_servers"},
      {"/delete", "POST", "delete"},
      {"/multi_ui", "GET", "multi_ui"},
      {"/api/list_databases_and_servers", "GET", "api_list_databases_and_servers"},
      {"/api/database_exists", "GET", "api_database_exists"},
      {"/api/list_databases", "GET", "api_list_databases"},
      {"/api/available_dates", "GET", "api_available_dates"},
      {"/api/databases_with_backups", "GET", "api_databases_with_backups"},
      {"/api/restore_databases_for_date", "GET", "api_restore_databases_for_date"},
      {"/api/backup_files", "GET", "api_backup_files"},
      {"/api/plans/create", "POST", "api_plans_create"},
      {"/api/plans/<int:plan_id>", "GET", "api_plans_get"},
      {"/api/plans/<int:plan_id>", "PUT", "api_plans_update"},
      {"/api/plans/databases", "POST", "api_plans_databases"},
      {"/api/plans/backup_points", "POST", "api_plans_backup_points"},
      {"/plans", "GET+POST", "plans"},
      {"/plan_open_folder/<int:plan_id>", "POST", "plan_open_folder"},
      {"/plan_run/<int:plan_id>", "POST", "plan_run"},
      {"/reports", "GET", "reports_page"},
      {"/api/reports", "GET", "api_reports_list"},
      {"/api/reports/<int:report_id>/download", "GET", "api_reports_download"},
      {"/api/reports/<int:report_id>/preview", "GET", "api_reports_preview"},
      {"/export_backups/csv", "GET", "export_csv"},
      {"/last_report/csv", "GET", "last_report_csv"},
      {"/last_report/pdf", "GET", "last_report_pdf"},
      {"/resend_report", "POST", "resend_report"},
      {"/export_backups/pdf", "GET", "export_pdf"},
      {"/cleanup_repository/<int:repo_id>", "GET+POST", "cleanup_repository"},
      {"/api/repository/clear", "POST", "api_repository_clear"},
      {"/api/repository/delete_backups", "POST", "api_repository_delete_backups"},
      {"/api/repository/upload_backup", "POST", "api_repository_upload_backup"},
      {"/download_ozk_file", "GET", "download_ozk_file"},
      {"/download_ozk_sql", "GET", "download_ozk_sql"},
      {"/api/prepare_ozk_sql", "POST", "api_prepare_ozk_sql"},
      {"/api/prepare_ozk_sql/status/<job_id>", "GET", "api_prepare_ozk_sql_status"},
      {"/api/ozk_sql_size", "POST", "api_ozk_sql_size"},
      {"/download_prepared_sql/<token>", "GET", "download_prepared_sql"},
      {"/api/extract_ozk", "POST", "api_extract_ozk"},
      {"/dashboard", "GET+POST", "dashboard"},
      {"/api/dismiss_backup_alert", "POST", "api_dismiss_backup_alert"},
      {"/charts", "GET", "charts"},
      {"/api/charts/refresh_cache", "POST", "api_charts_refresh_cache"},
      {"/charts_data", "GET", "charts_data"},
      {"/settings", "GET+POST", "settings"},
      {"/settings_update", "POST", "settings_update"},
      {"/backup_settings", "GET", "backup_settings"},
      {"/restore_settings", "POST", "restore_settings"},
      {"/api/get_backup_key", "GET", "api_get_backup_key"},
      {"/upload_certificates", "POST", "upload_certificates"},
      {"/upload_report_branding", "POST", "upload_report_branding"},
      {"/api/test_gotify", "POST", "api_test_gotify"},
      {"/api/test_webhook", "POST", "api_test_webhook"},
      {"/test_email", "POST", "test_email"},
      {"/api/pg_clients", "GET", "api_pg_clients"},
      {"/api/pg_tool_probe", "POST", "api_pg_tool_probe"},
      {"/test_server", "POST", "test_server"},
      {"/delete_server/<int:server_id>", "POST", "delete_server"},
      {"/test_repo", "POST", "test_repo"},
      {"/api/backup_name_preview", "GET", "api_backup_name_preview"},
      {"/setup", "GET+POST", "setup"},
      {"/setup/api/unlock_reconfig", "POST", "setup_api_unlock_reconfig"},
      {"/setup/api/generate_encryption_key", "POST", "setup_api_generate_encryption_key"},
      {"/setup/api/verify_import_key", "POST", "setup_api_verify_import_key"},
      {"/setup/api/finish_import", "POST", "setup_api_finish_import"},
      {"/setup/api/test_postgres", "POST", "setup_api_test_postgres"},
      {"/setup/api/test_smtp", "POST", "setup_api_test_smtp"},
      {"/setup/api/test_gotify", "POST", "setup_api_test_gotify"},
      {"/setup/api/test_backup_server", "POST", "setup_api_test_backup_server"},
      {"/connections_ui", "GET", "connections_ui"},
      {"/api/connections_servers", "GET", "api_connections_servers"},
      {"/create_test_db", "POST", "create_test_db"},
      {"/connections", "GET", "connections"},
      {"/kill_connection", "POST", "kill_connection"},
      {"/api/app/update_check", "GET", "api_app_update_check"},
      {"/api/app/update_apply", "POST", "api_app_update_apply"},
      {"/api/app/update_job", "GET", "api_app_update_job"},
};

// Builds the router as the tests need it, with both groups registered. The early group has to go
// first, because the order tests below look at positions in the combined list.
Router full_router() {
  Router r;
  register_early_routes(r);
  register_remaining_routes(r);
  return r;
}

// Compares the router with kExpected in both directions: a rule missing from either side makes the
// sets differ. A new, renamed or removed route therefore needs its row changed together with the
// totals below.
TEST(RouteTable, RegisteredRulesMatchThePublishedList) {
  Router r = full_router();
  std::set<std::tuple<std::string, std::string, std::string>> registered, expected;
  for (const auto& rule : r.rules()) {
    // The static rule has no row in kExpected, so it is left out here and counted separately
    // below.
    if (rule.endpoint == "static") continue;
    registered.emplace(rule.rule, core::join(rule.methods, "+"), rule.endpoint);
  }
  for (const auto& e : kExpected) expected.emplace(e.rule, e.methods, e.endpoint);
  // Sets ignore order and swallow duplicates. Order has its own test, and the total on the next
  // line catches a rule that was registered twice.
  EXPECT_EQ(registered, expected);
  EXPECT_EQ(r.rules().size(), 123u);  // 122 and the static rule

  std::set<std::string> endpoints;
  for (const auto& rule : r.rules()) endpoints.insert(rule.endpoint);
  // This is one less than the number of rules because security_txt serves two paths. The 122 rows
  // give 121 distinct endpoints, and the static one brings the count back to 122.
  EXPECT_EQ(endpoints.size(), 122u);

  std::map<std::string, int> by_methods;
  // route_table() is counted without the static rule, so the four figures add up to the rows of
  // kExpected: 53 + 57 + 11 + 1 = 122. A route that changes its methods moves one from one figure
  // to another while the total stays the same.
  for (const auto& rule : route_table()) by_methods[core::join(rule.methods, "+")]++;
  EXPECT_EQ(by_methods["GET"], 53);
  EXPECT_EQ(by_methods["POST"], 57);
  EXPECT_EQ(by_methods["GET+POST"], 11);
  EXPECT_EQ(by_methods["PUT"], 1);
}

// The list comparison above works on sets and cannot see a change of order, so the positions that
// matter are pinned here.
TEST(RouteTable, OrderWhereItMatters) {
  Router r = full_router();
  // The GET rule of /api/plans/<int:plan_id> comes before the PUT rule, and
  // /security.txt before /.well-known/security.txt.
  auto index_of = [&](const std::string& rule, const std::string& endpoint) {
    // Both the rule text and the endpoint must agree. The two plan rules share one text and differ
    // in endpoint, while the two security_txt rules share the endpoint and differ in text, so
    // neither field alone would find the right entry.
    for (std::size_t i = 0; i < r.rules().size(); ++i)
      if (r.rules()[i].rule == rule && r.rules()[i].endpoint == endpoint) return static_cast<int>(i);
    // No entry matched; -1 lies below every real index.
    return -1;
  };
  EXPECT_LT(index_of("/api/plans/<int:plan_id>", "api_plans_get"), index_of("/api/plans/<int:plan_id>", "api_plans_update"));
  EXPECT_LT(index_of("/security.txt", "security_txt"), index_of("/.well-known/security.txt", "security_txt"));
  // An endpoint with two paths is linked by the one registered first. Swapping the two
  // registrations would turn this link into /.well-known/security.txt.
  EXPECT_EQ(r.url_for("security_txt"), "/security.txt");
  // The health check opens the list, which ties the first entry of the early group to its place.
  EXPECT_EQ(r.rules().front().rule, "/healthz");
}

// Checks two settings that each rule carries besides its path: who may send a body and how large
// it may be, and the lane in which the request runs.
TEST(RouteTable, PublicFormsTakeSmallBodiesAndPasswordChecksHaveTheirLane) {
  Router r = full_router();
  // This call has to come before the body checks, since they look at the rules as it leaves them.
  require_sign_in_for_bodies(r);
  std::map<std::string, const Rule*> by_endpoint;
  // The map holds pointers to the router's own rules, so the router must outlive it and no rule
  // should be added while it is in use. For an endpoint with two rules, emplace keeps the first.
  for (const auto& rule : r.rules()) by_endpoint.emplace(rule.endpoint, &rule);
  // What anyone may post is held to 64 KiB; everything else needs a session.
  for (const char* endpoint : {"login", "forgot_password", "reset_password", "setup", "setup_api_unlock_reconfig"}) {
    // The assertion has to precede the lookups: operator[] on an unknown name would insert a null
    // pointer, and the next line would dereference it.
    ASSERT_TRUE(by_endpoint.count(endpoint)) << endpoint;
    EXPECT_EQ(by_endpoint[endpoint]->body.access, BodyAccess::anyone) << endpoint;
    EXPECT_EQ(by_endpoint[endpoint]->body.max_bytes, 64u * 1024) << endpoint;
  }
  // A counterexample to the public forms: this endpoint asks for a session and carries 0 as its
  // own size instead of 65536.
  EXPECT_EQ(by_endpoint["api_set_language"]->body.access, BodyAccess::signed_in);
  EXPECT_EQ(by_endpoint["api_set_language"]->body.max_bytes, 0u);
  // Samples of each of the three lanes rather than a full list. Of the public forms above,
  // forgot_password and setup are not pinned to a lane here.
  const std::map<std::string, RequestLane> lanes = {{"login", RequestLane::credentials},
                                                    {"reset_password", RequestLane::credentials},
                                                    {"setup_api_unlock_reconfig", RequestLane::credentials},
                                                    {"healthz", RequestLane::io},
                                                    {"static", RequestLane::io},
                                                    {"dashboard", RequestLane::general}};
  for (const auto& [endpoint, lane] : lanes) {
    ASSERT_TRUE(by_endpoint.count(endpoint)) << endpoint;
    EXPECT_EQ(by_endpoint[endpoint]->lane, lane) << endpoint;
  }
}

// The callback given to register_remaining_routes runs in the middle of the registration, not
// after it. Its position is measured by noting how many rules exist at the moment it is called.
TEST(RouteTable, TemplateContextHookFollowsTheCleanupRule) {
  Router r;
  register_early_routes(r);
  // Zero doubles as the sign that the callback never ran, because the count expected below is at
  // least 1.
  std::size_t rules_before_hook = 0;
  register_remaining_routes(r, [&] { rules_before_hook = r.rules().size(); });
  // Exactly one rule lies between the early group and the callback. This is an assertion that
  // stops the test, as the next line subtracts 1 from the count, and a count of 0 would wrap
  // around to a huge index.
  ASSERT_EQ(rules_before_hook, kEarlyRouteCount + 1);
  EXPECT_EQ(r.rules()[rules_before_hook - 1].endpoint, "cleanup_repository");
}

// Uses match() alone, so no view runs. The cases cover paths that several rules could claim and
// paths that come close to a rule without fitting it.
TEST(RouteTable, DispatchOfTheSharedPaths) {
  Router r = full_router();
  // For a failure, the allowed list tells two situations apart. It is empty when no rule fits the
  // path, as with /api/plans/abc. It is filled when the path fits but the method does not: DELETE
  // on /api/plans/7 collects GET and PUT from two separate rules, adds HEAD and OPTIONS, and gives
  // them sorted. GET on /api/plans/create names only OPTIONS and POST, because "create" is no
  // integer and the <int:plan_id> rules do not take part.
  struct Case {
    const char* method;
    const char* path;
    const char* endpoint;  // "" for a routing failure
    std::vector<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/plans/7", "api_plans_get", {}},
      {"HEAD", "/api/plans/7", "api_plans_get", {}},
      {"PUT", "/api/plans/7", "api_plans_update", {}},
      {"DELETE", "/api/plans/7", "", {"GET", "HEAD", "OPTIONS", "PUT"}},
      {"GET", "/api/plans/abc", "", {}},
      {"GET", "/api/plans/-1", "", {}},
      {"GET", "/api/plans/create", "", {"OPTIONS", "POST"}},
      {"GET", "/backup", "", {"OPTIONS", "POST"}},
      {"GET", "/logs/", "", {}},
      {"GET", "/download_prepared_sql/a/b", "", {}},
      {"GET", "/download_prepared_sql/abc", "download_prepared_sql", {}},
      {"GET", "/.well-known/security.txt", "security_txt", {}},
      {"POST", "/night", "legacy_night_gone", {}},
      {"GET", "/static/css/x.css", "static", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // HEAD has no rule of its own in the table; the case for /api/plans/7 shows that it lands on
    // the GET rule.
    Match m = r.match(c.method, c.path);
    // A failed match has a null rule, which is turned into an empty text so that it can be
    // compared with the "" of the case.
    EXPECT_EQ(m.rule ? m.rule->endpoint : std::string(), c.endpoint);
    // The allowed methods are compared for failures only; the successful cases leave the field
    // empty without claiming anything about it.
    if (!m.rule) {
      EXPECT_EQ(m.allowed, c.allowed);
    }
  }
  // The int converter hands the view the number in plain form and not the text from the path, so
  // leading zeros are gone.
  EXPECT_EQ(r.match("GET", "/api/plans/007").values.at("plan_id"), "7");
}

}  // namespace
}  // namespace quorvane::web
