// Kill tests: the test program started again to run only a child half
// (a run to be killed), and that half's application database.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"

extern char** environ;

namespace quorvane::test_support {

// Starts this test program running only the test `test`, with this
// process's environment and `extra` besides. Its pid, or 0 when it could not
// be started.
inline pid_t spawn_child_test(const std::string& test,
                              const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& [k, v] : extra) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
  pid_t child = 0;
  return ::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 ? child : 0;
}

// Waits up to `limit` for the file `note` to hold something (the child's
// sign that it reached its moment), then kills `child` and reaps it. True
// when the note showed before the kill; `status`, when given, gets the
// child's wait status.
inline bool kill_once_noted(pid_t child, const std::filesystem::path& note, std::chrono::milliseconds limit,
                            int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool noted = false;
  for (;;) {
    std::error_code ec;
    noted = std::filesystem::exists(note, ec) && std::filesystem::file_size(note, ec) > 0 && !ec;
    if (noted || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  if (status) *status = st;
  return noted;
}

// The child half: the parent's application database (QV_KILL_DB on the
// test PostgreSQL) and temporary folder (QV_KILL_TMP).
inline void use_parents_application_database() {
  auto env = [](const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return std::string(v ? v : fallback);
  };
  config::set("SERVER", env("QUORV_TEST_PG_HOST"));
  config::set("PG_PORT", env("QUORV_TEST_PG_PORT"));
  config::set("PG_ADMIN_USER", env("QUORV_TEST_PG_USER", "postgres"));
  config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
  config::set("DB_NAME", env("QV_KILL_DB"));
  ::setenv("QUORV_TEMP_DIR", env("QV_KILL_TMP").c_str(), 1);
}

// A process as /proc tells it: its pid and when it started (clock ticks
// after boot), which tells it from a later process of the same pid.
struct ProcessStamp {
  pid_t pid = 0;
  std::string started;
};

// The fields of /proc/<pid>/stat after the command's name (the state
// first); empty when there is no such process.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return {};
  std::istringstream in(text.substr(close + 2));
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The children of process `parent` now (the clients a console started).
inline std::vector<ProcessStamp> children_of(pid_t parent) {
  std::vector<ProcessStamp> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto f = stat_fields(pid);
    // State, parent pid, ... start time (field 22 of the whole line).
    if (f.size() >= 20 && f[1] == std::to_string(parent) && f[0] != "Z") out.push_back({pid, f[19]});
  }
  return out;
}

// True once the process has ended: gone, a zombie (an init that does not
// reap), or its pid taken by a later process. Waits up to `limit` for it.
inline bool ends_within(const ProcessStamp& p, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto f = stat_fields(p.pid);
    if (f.size() < 20 || f[0] == "Z" || f[19] != p.started) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The pids of `clients` that have not ended within `limit` (each waited for
// in turn); those are killed, so that a failing test leaves none behind.
inline std::vector<pid_t> clients_left_after(const std::vector<ProcessStamp>& clients, std::chrono::seconds limit) {
  std::vector<pid_t> left;
  for (const auto& c : clients) {
    if (ends_within(c, limit)) continue;
    left.push_back(c.pid);
    ::kill(c.pid, SIGKILL);
  }
  return left;
}

}  // namespace quorvane::test_support
