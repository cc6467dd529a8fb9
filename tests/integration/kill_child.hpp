// Kill tests: the test program started again to run only a child half
// (a run to be killed), and that half's application database.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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

}  // namespace quorvane::test_support
