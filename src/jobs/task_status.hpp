// Global task status: the one status record the pages poll.
//
// `task_status` describes the operation going on now for the user interface
// (running flag, message, progress, server and repository, last log lines,
// error and cancel flags, the plan being shown, the number of jobs holding a
// slot, the language of task messages). Concurrent operations write into the
// same keys; the last write wins. The record lives behind its own mutex and
// every access below is one atomic step under it: no reference into the
// record ever leaves this module, readers get copies. The mutex is the
// innermost lock of the jobs module: it is held for nothing but the access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appdb/runtime_settings.hpp"
#include "config/translations.hpp"
#include "core/json.hpp"

namespace quorvane::jobs {

// Most log lines the record keeps (oldest dropped first).
inline constexpr std::size_t TASK_STATUS_LOG_MAX = 10;

class TaskStatus {
 public:
  // ---- Functions (each one atomic) ----

  // The key's value, or null when absent.
  core::json get(std::string_view key) const;
  // The key's value when it is a string; `fallback` otherwise.
  std::string get_string(std::string_view key, std::string fallback = {}) const;
  // True when the key's value counts as set (true, non-zero, non-empty).
  bool flag(std::string_view key) const;
  void set(std::string_view key, core::json value);
  // Sets every member of `values` (an object) in one step.
  void update(const core::json& values);
  void remove(std::string_view key);
  // Appends one line to `log` and keeps the last TASK_STATUS_LOG_MAX.
  void append_log(std::string line);
  // Sets `values` and then appends `line` to `log`, in one step; the log is
  // kept to its last TASK_STATUS_LOG_MAX only when `trim`. The job of the
  // thread's scope is told both, as by update and append_log.
  void update_and_log(const core::json& values, std::string line, bool trim = true);
  // Replaces `log` with `lines` (kept to the last TASK_STATUS_LOG_MAX).
  void set_log(const core::json& lines);
  // A snapshot of every key (the log list copied with it).
  core::json copy() const;

  // Back to the initial eleven keys (start of the process; tests).
  void reset();

  TaskStatus();
};

// The process's status record.
TaskStatus& task_status();

// Names the job whose worker runs on this thread for as long as the scope
// lives: every message and log line the thread writes into the shared
// status also goes to that job's own record (and the progress too when
// `mirror_progress`), so the job tells its own story whatever other
// operations write into the shared keys. The thread reads the runtime
// settings as they were when its outermost scope began (appdb's
// RuntimeSettingsPin): a run acts on the server and repository it started
// with. Scopes nest; never hold one while the registry lock is taken.
class JobThreadScope {
 public:
  explicit JobThreadScope(std::string job_id, bool mirror_progress = true);
  ~JobThreadScope();
  JobThreadScope(const JobThreadScope&) = delete;
  JobThreadScope& operator=(const JobThreadScope&) = delete;

 private:
  std::string previous_job_;
  bool previous_mirror_progress_;
  appdb::RuntimeSettingsPin settings_pin_;
};

// While alive, the run on this thread is one run of its job's series (a
// database of a serial migration, of a restore of one date): its final
// message ends that run, not the job, and is not what a recovery of the
// job closes its row as.
class SeriesRunScope {
 public:
  SeriesRunScope();
  ~SeriesRunScope();
  SeriesRunScope(const SeriesRunScope&) = delete;
  SeriesRunScope& operator=(const SeriesRunScope&) = delete;

 private:
  bool previous_;
};

// The job of this thread's scope; empty outside one.
std::string thread_job_id();

// The translated task message for `key` in the record's `lang` (the default
// language when absent or empty), placeholders filled from `args`.
std::string task_msg(std::string_view key, const config::TextArgs& args = {});

// Shows a cancelled operation: message (default "⛔️ " and the translated
// "Operation cancelled by user."), running = any job still holds a slot,
// error = true. The cancel flag is left as it is.
void mark_cancelled_ui(const std::optional<std::string>& message = std::nullopt);

// The backup result of a cancelled backup: db, file "-", size_kb 0, status
// "CANCELLED", compression_info "CANCELLED", server_id, repository_id.
core::json cancelled_backup_result(const std::string& db, std::optional<long long> server_id = std::nullopt,
                                   std::optional<long long> repository_id = std::nullopt);

// True for the result record (backup or test restore) of a database that a
// stop request ended: status "CANCELLED", or the form stored by earlier
// versions, status "ERROR" with compression_info or detail "CANCELLED".
bool is_cancelled_result(const core::json& result);

// The results of a batch counted by outcome: ok is status "OK", cancelled
// is_cancelled_result, errors every other entry (an entry that is no record
// included).
struct ResultCounts {
  long long ok = 0;
  long long errors = 0;
  long long cancelled = 0;
};
ResultCounts count_results(const core::json& results);

}  // namespace quorvane::jobs
