// One console process for the two-process scheduler test: it runs the
// scheduler loop against the given application database with a short
// interval, a fixed clock and a plan start that records its runs.
//
// Arguments: host port password dbname utc-epoch-seconds cycles interval-ms
// runner-name. The password comes in the environment variable
// QV_PEER_PGPASSWORD.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "integration/plans/plan_run_recorder.hpp"
#include "plans/scheduler.hpp"

int main(int argc, char** argv) {
  namespace qp = quorvane::plans;
  if (argc != 8) {
    std::fprintf(stderr, "usage: host port dbname epoch cycles interval-ms runner\n");
    return 2;
  }
  try {
    quorvane::config::set("SERVER", argv[1]);
    quorvane::config::set("PG_PORT", argv[2]);
    const char* pw = std::getenv("QV_PEER_PGPASSWORD");
    quorvane::config::set("PGPASSWORD", pw ? pw : "");
    quorvane::config::set("PG_ADMIN_USER", "postgres");
    quorvane::config::set("DB_NAME", argv[3]);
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
