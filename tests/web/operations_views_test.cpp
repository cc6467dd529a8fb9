// Operations views without servers: who may watch and stop, the script-safe
// embedding of job lists, and the status answer built from memory only.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "web/http.hpp"
#include "web/operations/operations_views.hpp"
#include "web/script_data.hpp"
#include "web/session.hpp"

namespace quorvane::web::operations {
namespace {

// Writes the role and permissions straight into the session, so the rights can be checked without
// a login. Null permissions are used for the admin, whose role alone has to be enough.
void sign_in(Request& request, const std::string& role, const core::json& permissions) {
  request.session().set("user", "someone");
  request.session().set("role", role);
  request.session().set("permissions", permissions);
}

TEST(OperationsRights, WatchingAndStoppingTable) {
  struct Case {
    std::string role;
    core::json permissions;
    bool watch;
    bool stop;
  };
  // Any one of the rights to the dashboard, plans or backups lets a user watch, but stopping takes
  // plans or backups. The right to the logs opens neither, and a right set to false counts as
  // missing.
  const Case cases[] = {
      {"admin", nullptr, true, true},
      {"user", {{"can_dashboard", true}}, true, false},
      {"user", {{"can_plans", true}}, true, true},
      {"user", {{"can_backup_restore", true}}, true, true},
      {"user", {{"can_logs", true}, {"can_dashboard", false}}, false, false},
      {"user", core::json::object(), false, false},
  };
  for (const auto& c : cases) {
    Request request("GET", "/status");
    sign_in(request, c.role, c.permissions);
    EXPECT_EQ(can_view_operations(request), c.watch) << c.role << " " << c.permissions.dump();
    EXPECT_EQ(can_stop_operations(request), c.stop) << c.role << " " << c.permissions.dump();
  }
}

TEST(OperationsEmbedding, JobListsCannotCloseTheirScriptElement) {
  struct Case {
    core::json value;
    std::string written;
  };
  const Case cases[] = {
      {"</script><script>alert(1)</script>", R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"a & b", R"("a \u0026 b")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"<!--", R"("\u003c!--")"},
      {{{"message", "ok"}}, R"({"message":"ok"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_block_json(c.value), c.written) << c.value.dump();
}

TEST(OperationsStatus, AnswersFromMemoryWithTheLiveJobCount) {
  // There is no server at this place, so the status of 200 cannot depend on a database that
  // answers.
  config::set("SERVER", "/nonexistent/quorvane-web-test");
  // The registry is shared by the whole process: jobs left by another test would change the count.
  // It is cleared again at the end for the tests that follow.
  jobs::detail::reset_registry();
  ASSERT_TRUE(jobs::acquire_job("a", "Backup a"));
  // A stored count that is wrong on purpose. One job is held, so the answer must be 1, taken from
  // the registry and not from this 9.
  jobs::task_status().set("active_jobs_count", 9);
  Request request("GET", "/status");
  sign_in(request, "admin", nullptr);
  const Response r = status(request);
  ASSERT_EQ(r.status, 200);
  const core::json body = core::json::parse(r.body);
  EXPECT_EQ(body["active_jobs_count"], 1);
  EXPECT_EQ(body["jobs"][0]["label"], "Backup a");
  EXPECT_EQ(body["recent_jobs"], core::json::array());
  EXPECT_EQ(body["max_concurrent_jobs"], 10000);
  jobs::detail::reset_registry();
}

}  // namespace
}  // namespace quorvane::web::operations
