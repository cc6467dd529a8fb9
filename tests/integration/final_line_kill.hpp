// Kills right after a run's final line: the child half watches the records
// of its jobs and notes the final line the moment it shows in one (as the
// record's message or a line of its log), killing its own process at once
// when asked; the parent kills on that note (kill_once_noted: 0-50 ms
// later) and, after the recovery, checks that the job's row is closed as
// the line tells.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "integration/kill_child.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"

namespace quorvane::test_support {

// What the child noted: the job whose record showed the final line, and
// that line (both empty when nothing was noted).
struct NotedFinalLine {
  std::string job;
  std::string line;
};

// ---- Child half ----

// Starts a thread that watches every job record of this process (running
// or ended) and, the first time a record's message or a line of its log is
// one `is_final` takes, writes the job's id and that line to `note` (two
// lines); with `kill_at_once` the process then kills itself, the earliest
// kill after the line showed.
inline void watch_for_final_line(std::function<bool(const std::string&)> is_final, std::filesystem::path note,
                                 bool kill_at_once) {
  std::thread([is_final = std::move(is_final), note = std::move(note), kill_at_once] {
    const auto shown_in = [&](const core::json& record) -> std::string {
      if (const auto m = record.find("message"); m != record.end() && m->is_string() && is_final(m->get<std::string>()))
        return m->get<std::string>();
      if (const auto log = record.find("log"); log != record.end() && log->is_array())
        for (const auto& line : *log)
          if (line.is_string() && is_final(line.get<std::string>())) return line.get<std::string>();
      return {};
    };
    for (;;) {
      std::vector<std::pair<std::string, core::json>> records;
      for (const auto& id : jobs::active_job_ids())
        if (auto record = jobs::active_job(id)) records.emplace_back(id, std::move(*record));
      for (auto& record : jobs::recent_jobs()) records.emplace_back(record.value("id", ""), std::move(record));
      for (const auto& [id, record] : records) {
        const std::string line = shown_in(record);
        if (line.empty()) continue;
        core::write_file_atomic(note, id + "\n" + line);
        if (kill_at_once) ::kill(::getpid(), SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

// The environment that asks a child half for the watch (read by
// watch_for_final_line_as_asked): lines that begin with `line_start` are
// final.
inline std::vector<std::pair<std::string, std::string>> final_line_watch_env(const std::filesystem::path& note,
                                                                            const std::string& line_start,
                                                                            bool kill_at_once) {
  return {{"QV_KILL_FINAL_NOTE", note.string()},
          {"QV_KILL_FINAL_LINE", line_start},
          {"QV_KILL_AT_ONCE", kill_at_once ? "1" : ""}};
}

// In a child half: starts the watch when its environment asks for one
// (final_line_watch_env); true when it did.
inline bool watch_for_final_line_as_asked() {
  const char* note = std::getenv("QV_KILL_FINAL_NOTE");
  const char* start = std::getenv("QV_KILL_FINAL_LINE");
  const char* at_once = std::getenv("QV_KILL_AT_ONCE");
  if (!note || !*note || !start || !*start) return false;
  watch_for_final_line([start = std::string(start)](const std::string& line) { return line.rfind(start, 0) == 0; },
                       note, at_once && *at_once);
  return true;
}

// ---- Parent half ----

// Waits up to `limit` for the child's note, kills the child (if it has not
// killed itself) and reaps it; what it noted.
inline NotedFinalLine kill_after_final_line(pid_t child, const std::filesystem::path& note,
                                            std::chrono::milliseconds limit) {
  if (!kill_once_noted(child, note, limit)) return {};
  const std::string text = core::read_file(note);
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return {};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// The stored row of `job`, closed by a recovery, tells what its final line
// `line` told: `status` ("ok", "error" or "cancelled"), the line as its
// message and as its log's last line, no interruption.
inline void expect_closed_as_told(const std::string& job, const std::string& line, const std::string& status) {
  const auto row = jobs::get_operation_job_from_db(job);
  ASSERT_TRUE(row) << job;
  EXPECT_EQ((*row).value("status", ""), status) << row->dump();
  EXPECT_NE((*row).value("phase", ""), "interrupted") << row->dump();
  EXPECT_EQ((*row).value("message", ""), line);
  const core::json log = (*row)["log_json"].is_string() ? core::json::parse((*row)["log_json"].get<std::string>())
                                                        : core::json();
  ASSERT_TRUE(log.is_array() && !log.empty()) << row->dump();
  EXPECT_EQ(log.back(), line);
}

}  // namespace quorvane::test_support
