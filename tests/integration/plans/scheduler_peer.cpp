// One console process for the two-process scheduler test: it runs the
// scheduler loop against the given application database with a short
// interval, a fixed clock and a plan start that records its runs.
//
// Arguments: host port dbname utc-epoch-seconds cycles interval-ms
// runner-name [plan-start]. The password comes in the environment variable
// QV_PEER_PGPASSWORD.
//
// With "plan-start" the peer is a console as far as plans go: the real clock
// (schedule zone UTC), the real plan start with its job rows and heartbeat,
// and a backup step that answers OK after a short hold; it waits for its
// runs to end before it exits.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "integration/plans/plan_run_recorder.hpp"
#include "jobs/job_heartbeat.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "plans/scheduler.hpp"

namespace {

int run_as_console(int cycles, std::chrono::milliseconds interval) {
  namespace qp = quorvane::plans;
  namespace qj = quorvane::jobs;
  using quorvane::core::json;
  qp::detail::set_timezone_setting_reader([] { return std::optional<std::string>("UTC"); });
  auto s = qp::default_plan_run_services();
  s.run_backup = [](const qp::BackupRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return json{{"db", r.db}, {"status", "OK"}, {"file", r.db + ".ozk"}};
  };
  s.finalize_backup_batch_report = [](const json&, const std::string&, const json&) {};
  s.refresh_caches = [] {};
  s.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<json>&) { return false; };
  s.clear_plan_delay = std::chrono::milliseconds(0);
  qp::set_plan_run_services(s);
  qj::start_job_heartbeat();
  bool ok = true;
  {
    qp::PlanScheduler scheduler(quorvane::core::system_clock(), {}, interval);
    for (int i = 0; i < cycles && ok; ++i) {
      ok = scheduler.run_cycle();
      std::this_thread::sleep_for(interval);
    }
  }
  qp::join_plan_runs();
  qp::wait_for_plan_cleanups();
  qj::stop_job_heartbeat();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace qp = quorvane::plans;
  if (argc != 8 && !(argc == 9 && std::string(argv[8]) == "plan-start")) {
    std::fprintf(stderr, "usage: host port dbname epoch cycles interval-ms runner [plan-start]\n");
    return 2;
  }
  try {
    quorvane::config::set("SERVER", argv[1]);
    quorvane::config::set("PG_PORT", argv[2]);
    const char* pw = std::getenv("QV_PEER_PGPASSWORD");
    quorvane::config::set("PGPASSWORD", pw ? pw : "");
    quorvane::config::set("PG_ADMIN_USER", "postgres");
    quorvane::config::set("DB_NAME", argv[3]);
    if (argc == 9) return run_as_console(std::stoi(argv[5]), std::chrono::milliseconds(std::stoi(argv[6])));
    qp::detail::set_timezone_setting_reader([] { return std::optional<std::string>("Europe/Warsaw"); });
    quorvane::core::ManualClock clock;
    clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(argv[4]))));
    const int cycles = std::stoi(argv[5]);
    const std::string runner = argv[7];
    qp::SchedulerServices services;
    services.execute_plan = [&](int plan_id, const std::string&) {
      return qv_test::recorded_plan_start(plan_id, runner, clock, std::chrono::milliseconds(40));
    };
    qp::PlanScheduler scheduler(clock, services, std::chrono::milliseconds(std::stoi(argv[6])));
    for (int i = 0; i < cycles; ++i) {
      if (!scheduler.run_cycle()) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[6])));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer: %s\n", e.what());
    return 1;
  }
}
