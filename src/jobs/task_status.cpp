/*
 * Keeps one process-wide status object in JSON and copies what a job's thread writes there into
 * that job's own record. Writers change the shared object under g_status_mutex, release it, and
 * only then call touch_job through mirror or mirror_log. Which job receives the copy is decided by
 * thread-local values that JobThreadScope and SeriesRunScope set and restore; on a thread without
 * a job only the shared status changes. The last functions build, recognise and count the results
 * of cancelled and finished runs.
 */
#include "jobs/task_status.hpp"

#include <mutex>

#include "jobs/job_registry.hpp"

namespace quorvane::jobs {

namespace {

std::mutex g_status_mutex;
// Null until the first TaskStatus is constructed. The state lives here and not in the object, so
// every TaskStatus instance sees the same values.
core::json g_status;  // guarded by g_status_mutex

core::json initial_status() {
  core::json s = core::json::object();
  s["running"] = false;
  s["message"] = "";
  s["error"] = false;
  s["progress"] = 0;
  s["server_name"] = "";
  s["repository_name"] = "";
  s["log"] = core::json::array();
  s["cancel_requested"] = false;
  s["plan_id"] = nullptr;
  s["plan_name"] = nullptr;
  s["active_jobs_count"] = 0;
  return s;
}

// Decides by type and content, so the text "false" counts as set, while "", 0, an empty list and
// null do not.
bool counts_as_set(const core::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Drops the oldest lines from the front until TASK_STATUS_LOG_MAX remain.
void trim_log(core::json& log) {
  while (log.size() > TASK_STATUS_LOG_MAX) log.erase(log.begin());
}

// The job whose worker runs on this thread (see JobThreadScope), and
// whether its progress follows the shared status too.
thread_local std::string t_thread_job;
// Off by default: a job's thread then passes on messages and log lines, but its progress stays in
// the shared status only.
thread_local bool t_mirror_progress = false;
thread_local bool t_series_run = false;  // a SeriesRunScope is alive

void mirror_log(const std::string& line) {
  if (t_thread_job.empty() || line.empty()) return;
  JobUpdate update;
  update.log_line = line;
  touch_job(t_thread_job, update);
}

// Carries a message, progress or log line the running thread writes into
// the shared status over to its own job record. Called without the status
// lock (touch_job takes the registry lock, which comes first). `line`, when
// not empty, is a line the log takes with the values: with a message it
// goes in the same update (a run's end and its last line in one write).
// True when it did.
bool mirror(const core::json& values, const std::string& line = {}) {
  if (t_thread_job.empty() || !values.is_object()) return false;
  JobUpdate update;
  bool any = false;
  if (auto it = values.find("message"); it != values.end() && it->is_string()) {
    update.message = it->get<std::string>();
    // A message written with "running" off is the run's end.
    const auto running = values.find("running");
    // Both flags need an actual boolean. {"message": "x", "running": false} tells an end; the same
    // message without "running", or with it null, is an ordinary step.
    update.tells_end = running != values.end() && running->is_boolean() && !running->get<bool>();
    const auto error = values.find("error");
    update.end_error = error != values.end() && error->is_boolean() && error->get<bool>();
    // Inside a series, the end of one run must not end the job that still has further runs to do,
    // so the end is told but the job stays open.
    update.ends_job = update.tells_end && !t_series_run;
    if (!line.empty()) update.log_line = line;
    any = true;
  }
  if (auto it = values.find("progress"); t_mirror_progress && it != values.end() && it->is_number()) {
    // A fraction is cut toward zero: 42.7 is passed on as 42.
    update.progress = static_cast<long long>(it->get<double>());
    any = true;
  }
  if (any) touch_job(t_thread_job, update);
  // Lines the shared log is given whole are lines of this job too.
  if (auto it = values.find("log"); it != values.end() && it->is_array()) {
    for (const auto& l : *it) {
      if (l.is_string()) mirror_log(l.get<std::string>());
    }
  }
  // Set only when a message was present and the line was not empty. On false, update_and_log sends
  // the line by itself, so it is neither lost nor doubled.
  return update.log_line.has_value();
}


}  // namespace

TaskStatus::TaskStatus() {
  std::lock_guard lock(g_status_mutex);
  // Only the first construction fills the status; a later one must not wipe values already
  // written.
  if (g_status.is_null()) g_status = initial_status();
}

// Returns a copy, so the caller can use it after the lock is gone. A missing key and a stored null
// both give null. Two calls may see different states; copy() gives one consistent picture.
core::json TaskStatus::get(std::string_view key) const {
  std::lock_guard lock(g_status_mutex);
  auto it = g_status.find(std::string(key));
  return it == g_status.end() ? core::json() : *it;
}

std::string TaskStatus::get_string(std::string_view key, std::string fallback) const {
  std::lock_guard lock(g_status_mutex);
  auto it = g_status.find(std::string(key));
  if (it == g_status.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool TaskStatus::flag(std::string_view key) const {
  std::lock_guard lock(g_status_mutex);
  auto it = g_status.find(std::string(key));
  return it != g_status.end() && counts_as_set(*it);
}

// Only "message" and "progress" reach the job from here. Since "running" is not sent along, a
// message set this way never tells the run's end; that takes update or update_and_log with both
// keys.
void TaskStatus::set(std::string_view key, core::json value) {
  const bool mirrored = !t_thread_job.empty() && (key == "message" || key == "progress");
  // Taken before the value is moved into the shared status below.
  core::json copy = mirrored ? core::json{{std::string(key), value}} : core::json();
  {
    std::lock_guard lock(g_status_mutex);
    g_status[std::string(key)] = std::move(value);
  }
  // Runs after the block above has released the status lock, keeping the order in which the
  // registry lock comes first; mirroring under the lock could deadlock.
  if (mirrored) mirror(copy);
}

// Merges: keys not named in the values keep what they had. One lock covers the whole merge, so
// copy() never shows half of it.
void TaskStatus::update(const core::json& values) {
  if (!values.is_object()) return;
  {
    std::lock_guard lock(g_status_mutex);
    for (auto it = values.begin(); it != values.end(); ++it) g_status[it.key()] = it.value();
  }
  mirror(values);
}

void TaskStatus::remove(std::string_view key) {
  std::lock_guard lock(g_status_mutex);
  g_status.erase(std::string(key));
}

// The job gets the line by itself, so trimming the shared log does not affect what is sent to it.
void TaskStatus::append_log(std::string line) {
  const std::string copy = t_thread_job.empty() ? std::string() : line;
  {
    std::lock_guard lock(g_status_mutex);
    core::json& log = g_status["log"];
    if (!log.is_array()) log = core::json::array();
    log.push_back(std::move(line));
    trim_log(log);
  }
  mirror_log(copy);
}

// The values are merged first, so a "log" among them replaces the old log and the line is then
// added to it. With trim off the log may exceed TASK_STATUS_LOG_MAX until a later trimmed write.
void TaskStatus::update_and_log(const core::json& values, std::string line, bool trim) {
  const std::string copy = t_thread_job.empty() ? std::string() : line;
  {
    std::lock_guard lock(g_status_mutex);
    if (values.is_object())
      for (auto it = values.begin(); it != values.end(); ++it) g_status[it.key()] = it.value();
    core::json& log = g_status["log"];
    if (!log.is_array()) log = core::json::array();
    log.push_back(std::move(line));
    if (trim) trim_log(log);
  }
  // The job is told the values and the line as the record, in one update
  // where the values hold a message.
  if (!mirror(values, copy)) mirror_log(copy);
}

// Anything but a list empties the shared log. Trimming comes before the copy, so the job is sent
// only the lines that were kept, each as a new log line.
void TaskStatus::set_log(const core::json& lines) {
  core::json log = lines.is_array() ? lines : core::json::array();
  trim_log(log);
  const core::json copy = t_thread_job.empty() ? core::json() : core::json{{"log", log}};
  {
    std::lock_guard lock(g_status_mutex);
    g_status["log"] = std::move(log);
  }
  if (!copy.is_null()) mirror(copy);
}

core::json TaskStatus::copy() const {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

// Also drops keys that the initial status lacks, such as "lang", after which task_msg uses the
// default language. The thread's job is not told.
void TaskStatus::reset() {
  std::lock_guard lock(g_status_mutex);
  g_status = initial_status();
}

// The previous job is remembered, so scopes can nest. A scope has to end on the thread that opened
// it, innermost first, because it restores that thread's own values.
JobThreadScope::JobThreadScope(std::string job_id, bool mirror_progress)
    : previous_job_(std::move(t_thread_job)), previous_mirror_progress_(t_mirror_progress) {
  t_thread_job = std::move(job_id);
  t_mirror_progress = mirror_progress;
}

JobThreadScope::~JobThreadScope() {
  t_thread_job = std::move(previous_job_);
  t_mirror_progress = previous_mirror_progress_;
}

// Remembers the earlier value, so ending an inner series scope does not switch off the outer one.
SeriesRunScope::SeriesRunScope() : previous_(t_series_run) { t_series_run = true; }

SeriesRunScope::~SeriesRunScope() { t_series_run = previous_; }

std::string thread_job_id() { return t_thread_job; }

TaskStatus& task_status() {
  static TaskStatus status;
  return status;
}

std::string task_msg(std::string_view key, const config::TextArgs& args) {
  std::string lang = task_status().get_string("lang");
  if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
  return config::get_text(lang, key, args);
}

void mark_cancelled_ui(const std::optional<std::string>& message) {
  std::string msg = message && !message->empty() ? *message : "⛔️ " + task_msg("Operation cancelled by user.");
  // While jobs are still active "running" stays true, so the message reaches this thread's job as
  // a step. With none active it is false and, with "error" true, tells an end with an error.
  const bool still_running = active_jobs_count() > 0;
  task_status().update({{"message", msg}, {"running", still_running}, {"error", true}});
}

// The "CANCELLED" status is what is_cancelled_result looks for, so count_results puts this entry
// under cancelled and not under errors.
core::json cancelled_backup_result(const std::string& db, std::optional<long long> server_id,
                                   std::optional<long long> repository_id) {
  core::json r = core::json::object();
  r["db"] = db;
  r["file"] = "-";
  r["size_kb"] = 0;
  r["status"] = "CANCELLED";
  r["compression_info"] = "CANCELLED";
  r["server_id"] = server_id ? core::json(*server_id) : core::json();
  r["repository_id"] = repository_id ? core::json(*repository_id) : core::json();
  return r;
}

// Accepts two shapes: the status "CANCELLED" itself, or "ERROR" with "CANCELLED" in
// compression_info or detail. Members that are missing or not text read as empty and do not match.
bool is_cancelled_result(const core::json& result) {
  if (!result.is_object()) return false;
  const auto text_at = [&result](const char* key) {
    const auto it = result.find(key);
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string status = text_at("status");
  if (status == "CANCELLED") return true;
  return status == "ERROR" && (text_at("compression_info") == "CANCELLED" || text_at("detail") == "CANCELLED");
}

// Each entry lands in exactly one count, so the three add up to the list's size. Statuses OK,
// CANCELLED, ERROR with detail "CANCELLED", and a bare number give ok 1, cancelled 2, errors 1.
ResultCounts count_results(const core::json& results) {
  ResultCounts counts;
  if (!results.is_array()) return counts;
  for (const auto& r : results) {
    if (r.is_object() && r.value("status", core::json()) == "OK")
      ++counts.ok;
    else if (is_cancelled_result(r))
      ++counts.cancelled;
    else
      ++counts.errors;
  }
  return counts;
}

}  // namespace quorvane::jobs
