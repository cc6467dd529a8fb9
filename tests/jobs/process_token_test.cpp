// Whether the process a row's owner token names still runs: a zombie, a
// free pid and a process that took the pid over later are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "jobs/job_recovery.hpp"
#include "jobs/job_store.hpp"

namespace quorvane::jobs {
namespace {

std::string token_at(pid_t pid, double epoch_seconds) {
  return std::to_string(pid) + "-" + std::to_string(static_cast<long long>(epoch_seconds * 1e6)) + "-4026531836";
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A child that ends at once and is not reaped stays a zombie.
pid_t zombie_child() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Until its state reads 'Z' (waitid with WNOWAIT leaves it unreaped).
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  return child;
}

pid_t sleeping_child() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  return child;
}

TEST(ProcessTokenTest, TheWriterRunsOnlyWhileItsProcessIsTheOneThatTookTheToken) {
  const pid_t zombie = zombie_child();
  ASSERT_GT(zombie, 0);
  const pid_t live = sleeping_child();
  ASSERT_GT(live, 0);
  const double now = epoch_now();
  struct Case {
    const char* name;
    std::string token;
    bool runs;
    std::optional<double> heard_at = std::nullopt;  // the row's heartbeat
  };
  const Case cases[] = {
      {"this process", process_token(), true},
      {"a live process, token taken as it started", token_at(live, now), true},
      {"a live process, token a second before its start", token_at(live, now - 1), true},
      {"a live process that started after the token was taken", token_at(live, now - 3600), false},
      {"a zombie, heard of just now", token_at(zombie, now - 3600), false, now},
      {"a live process that started after the token, before its last heartbeat", token_at(live, now - 3600), true,
       now},
      {"a live process that started after the token and its last heartbeat", token_at(live, now - 3600), false,
       now - 600},
      {"a zombie that the token names", token_at(zombie, now), false},
      {"a zombie, token without a time", std::to_string(zombie), false},
      {"a live process, token without a time", std::to_string(live), true},
      {"a free pid", "999999999-1", false},
      {"no pid", "-1", false},
      {"not a number", "abc-1-2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(process_of_token_runs(c.token, c.heard_at), c.runs) << c.name << ": " << c.token;
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
  // Reaped, the pid is free.
  EXPECT_FALSE(process_of_token_runs(token_at(zombie, now)));
}

}  // namespace
}  // namespace quorvane::jobs
