// The restore job's final status follows the restore's outcome; the slot is
// released in every case.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "pipelines/backup_workers.hpp"

namespace quorvane::pipelines {
namespace {

class RestoreJobTest : public ::testing::Test {
 protected:
  void SetUp() override { jobs::detail::reset_registry(); }
  void TearDown() override {
    // The installed function refers to a local of the test body, so it must be taken out before
    // another test could call it.
    set_run_restore({});
    jobs::detail::reset_registry();
  }
};

// Each case takes a job slot, installs a restore function and runs the job. A result means ok; no
// result, an exception or no installed function means error; a cancel request turns an empty
// result into cancelled. The exception must not leave run_restore_job, or the slot check would not
// be reached.
TEST_F(RestoreJobTest, StatusFollowsTheOutcome) {
  struct Case {
    const char* name;
    RunRestoreFn fn;
    bool stop;
    std::string status;
  };
  const Case cases[] = {
      {"result", [](const RestoreArgs&) { return std::optional<core::json>(core::json{{"db", "x"}}); }, false, "ok"},
      {"nothing", [](const RestoreArgs&) { return std::optional<core::json>(); }, false, "error"},
      {"throws", [](const RestoreArgs&) -> std::optional<core::json> { throw core::RuntimeFailure("boom"); }, false,
       "error"},
      {"no seam", {}, false, "error"},
      {"stopped", [](const RestoreArgs&) { return std::optional<core::json>(); }, true, "cancelled"},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("restore-") + c.name;
    ASSERT_TRUE(jobs::acquire_job(id, "restore:x"));
    if (c.stop) jobs::request_job_cancel(std::vector<std::string>{id});
    RestoreArgs seen;
    // The wrapper records the arguments and then calls the case's function. An empty function is
    // installed as empty, since wrapping it would make it look present and hide the "no seam"
    // case.
    set_run_restore(c.fn ? RunRestoreFn([&seen, fn = c.fn](const RestoreArgs& a) {
      seen = a;
      return fn(a);
    })
                         : RunRestoreFn());
    RestoreJob job;
    job.job_id = id;
    job.args.database = "shop";
    job.args.file_name = "shop.ozk";
    job.args.target_db = "shop_copy";
    job.args.source_server_id = 3;
    job.args.server_id = 3;
    run_restore_job(job);
    // The slot taken by acquire_job is released by the job itself, whatever the outcome.
    EXPECT_EQ(jobs::active_jobs_count(), 0) << c.name;
    ASSERT_FALSE(jobs::recent_jobs().empty());
    EXPECT_EQ(jobs::recent_jobs().front().at("status"), c.status) << c.name;
    if (c.fn) {
      EXPECT_EQ(seen.target_db, std::optional<std::string>("shop_copy"));
      EXPECT_EQ(seen.source_server_id, 3);
    }
  }
}

}  // namespace
}  // namespace quorvane::pipelines
