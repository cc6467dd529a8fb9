// The update job record and the run driver, with the apply paths stood in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "config/version.hpp"
#include "update/app_updater.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_update_job();
    reset_apply_paths();
  }
  void TearDown() override {
    release();
    detail::reset_update_job();
    reset_apply_paths();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
  }
  // A status record offering `version` to `distribution`.
  static ojson offer(bool available, const std::string& distribution = "docker") {
    return {{"update_available", available}, {"latest_version", "1.0.45"}, {"distribution", distribution}};
  }
  void stand_in(bool available, ojson readiness, const std::string& distribution = "docker") {
    apply_paths().get_status = [=](bool) { return offer(available, distribution); };
    apply_paths().probe = [=](const ojson&) { return readiness; };
  }
  ojson run() {
    start_in_app_update();
    join_update_worker();
    return *get_update_job();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

const ojson kReady = {{"supported", true}, {"mode", "docker_socket"}, {"reason_key", ""}};

TEST_F(JobTest, RecordMembersLogBoundsAndProgress) {
  EXPECT_FALSE(get_update_job().has_value());
  const ojson fresh = new_job();
  std::vector<std::string> keys;
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "progress", "message", "log", "error", "reason_key",
                                            "restarting", "latest_version", "mode", "started", "finished"}));
  EXPECT_EQ(fresh["id"], "app-update");
  EXPECT_TRUE(fresh["finished"].is_null());

  for (int i = 0; i < 81; ++i) set_job({{"log_line", "line " + std::to_string(i)}});
  ojson copy = *get_update_job();
  EXPECT_EQ(copy["log"].size(), 80u);
  EXPECT_EQ(copy["log"][0], "line 1");
  set_job({{"log_line", std::string(401, 'x')}});
  EXPECT_EQ(get_update_job()->at("log").back().get<std::string>().size(), 400u);
  EXPECT_EQ(copy["log"].size(), 80u);
  EXPECT_EQ(copy["log"].back(), "line 80");  // an earlier copy does not change

  for (const auto& [pct, stored] : std::vector<std::pair<double, int>>{{150, 100}, {-5, 0}, {42.9, 42}}) {
    job_progress(pct, "step");
    EXPECT_EQ(get_update_job()->at("progress"), stored);
  }
  EXPECT_EQ(get_update_job()->at("message"), "step");
  fail_job("Manifest has no Windows installer URL.");
  const ojson failed = *get_update_job();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"], "Manifest has no Windows installer URL.");
  EXPECT_EQ(failed["message"], failed["error"]);
  EXPECT_EQ(failed["log"].back(), failed["error"]);
  EXPECT_EQ(failed["reason_key"], "");
  EXPECT_EQ(failed["progress"], 42);
  EXPECT_TRUE(failed["finished"].is_number());

  ChecksumMismatch plain;
  EXPECT_STREQ(plain.what(), "Checksum mismatch \u2014 installer was not run.");
  EXPECT_EQ(plain.reason_key(), "update_checksum_mismatch");
}

TEST_F(JobTest, RunsEndInErrorWithTheirReason) {
  stand_in(false, kReady);
  ojson job = run();
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["error"], "No newer version in the manifest.");
  EXPECT_EQ(job["reason_key"], "update_none");
  EXPECT_EQ(job["progress"], 1);
  EXPECT_EQ(job["latest_version"], "");

  stand_in(true, {{"supported", false},
                  {"mode", "docker_zip_fallback"},
                  {"reason_key", "update_docker_needs_sock"},
                  {"detail", " .env missing in /c "},
                  {"enable_cmd", DOCKER_ENABLE_CMD}});
  job = run();
  EXPECT_EQ(job["mode"], "docker_zip_fallback");
  EXPECT_EQ(job["reason_key"], "update_docker_needs_sock");
  EXPECT_EQ(job["log"], ojson::array({".env missing in /c", std::string("Enable: ") + DOCKER_ENABLE_CMD,
                                      "update_docker_needs_sock: .env missing in /c"}));

  stand_in(true, {{"supported", false}});
  job = run();
  EXPECT_EQ(job["error"], "One-click update is not available.");
  EXPECT_EQ(job["reason_key"], "");

  stand_in(true, kReady);
  apply_paths().run_docker = [](const ojson&) { throw std::runtime_error("docker.sock: Connection refused"); };
  job = run();
  EXPECT_EQ(job["error"], "docker.sock: Connection refused");
  EXPECT_EQ(job["reason_key"], "");
  apply_paths().run_docker = [](const ojson&) { throw ChecksumMismatch(); };
  EXPECT_EQ(run()["reason_key"], "update_checksum_mismatch");
}

TEST_F(JobTest, TheChannelChoosesThePathAndSuccessRestarts) {
  std::string taken;
  apply_paths().run_docker = [&](const ojson&) { taken = "docker"; };
  apply_paths().run_windows = [&](const ojson&, const ojson&) { taken = "windows"; };
  stand_in(true, kReady, "windows");
  ojson job = run();
  EXPECT_EQ(taken, "windows");
  EXPECT_EQ(job["message"], "Update installed. The service is restarting \u2014 refresh this page.");
  detail::reset_update_job();
  // A record naming no channel takes this build's, here the container's.
  ::setenv("QUORV_DISTRIBUTION", "docker", 1);
  config::detail::reset_version_facts();
  stand_in(true, kReady, "");
  job = run();
  EXPECT_EQ(taken, "docker");
  EXPECT_EQ(job["status"], "restarting");
  EXPECT_EQ(job["progress"], 100);
  EXPECT_TRUE(job["restarting"].get<bool>());
  EXPECT_TRUE(job["finished"].is_number());
  EXPECT_EQ(job["message"], "Update installed. The container is restarting \u2014 refresh this page.");
  EXPECT_EQ(job["log"], ojson::array());
  // A hand-over turns later starts away.
  taken.clear();
  EXPECT_EQ(start_in_app_update(), job);
  join_update_worker();
  EXPECT_TRUE(taken.empty());
  // ... until it is ten minutes old.
  set_job({{"finished", job["finished"].get<double>() - kRestartingExpiry - 1}});
  EXPECT_EQ(start_in_app_update()["status"], "queued");
  join_update_worker();
  EXPECT_EQ(taken, "docker");
  ::unsetenv("QUORV_DISTRIBUTION");
  config::detail::reset_version_facts();
}

TEST_F(JobTest, ASecondStartDuringARunStartsNothing) {
  std::atomic<int> runs{0};
  stand_in(true, kReady);
  apply_paths().run_docker = [&](const ojson&) {
    ++runs;
    hold();
  };
  const ojson first = start_in_app_update();
  EXPECT_EQ(first["status"], "queued");
  const ojson second = start_in_app_update();
  EXPECT_EQ(second["started"], first["started"]);
  release();
  join_update_worker();
  EXPECT_EQ(runs.load(), 1);
  // After an error the next start is a fresh run.
  fail_job("broken");
  const ojson fresh = start_in_app_update();
  EXPECT_EQ(fresh["status"], "queued");
  EXPECT_EQ(fresh["log"], ojson::array());
  join_update_worker();
}

}  // namespace
}  // namespace quorvane::update
