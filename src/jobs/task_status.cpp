#include "jobs/task_status.hpp"

#include <mutex>

#include "jobs/job_registry.hpp"

namespace quorvane::jobs {

namespace {

std::mutex g_status_mutex;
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

bool counts_as_set(const core::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

void trim_log(core::json& log) {
  while (log.size() > TASK_STATUS_LOG_MAX) log.erase(log.begin());
}

}  // namespace

TaskStatus::TaskStatus() {
  std::lock_guard lock(g_status_mutex);
  if (g_status.is_null()) g_status = initial_status();
}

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

void TaskStatus::set(std::string_view key, core::json value) {
  std::lock_guard lock(g_status_mutex);
  g_status[std::string(key)] = std::move(value);
}

void TaskStatus::update(const core::json& values) {
  if (!values.is_object()) return;
  std::lock_guard lock(g_status_mutex);
  for (auto it = values.begin(); it != values.end(); ++it) g_status[it.key()] = it.value();
}

void TaskStatus::remove(std::string_view key) {
  std::lock_guard lock(g_status_mutex);
  g_status.erase(std::string(key));
}

void TaskStatus::append_log(std::string line) {
  std::lock_guard lock(g_status_mutex);
  core::json& log = g_status["log"];
  if (!log.is_array()) log = core::json::array();
  log.push_back(std::move(line));
  trim_log(log);
}

void TaskStatus::update_and_log(const core::json& values, std::string line, bool trim) {
  std::lock_guard lock(g_status_mutex);
  if (values.is_object())
    for (auto it = values.begin(); it != values.end(); ++it) g_status[it.key()] = it.value();
  core::json& log = g_status["log"];
  if (!log.is_array()) log = core::json::array();
  log.push_back(std::move(line));
  if (trim) trim_log(log);
}

void TaskStatus::set_log(const core::json& lines) {
  core::json log = lines.is_array() ? lines : core::json::array();
  trim_log(log);
  std::lock_guard lock(g_status_mutex);
  g_status["log"] = std::move(log);
}

core::json TaskStatus::copy() const {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

void TaskStatus::reset() {
  std::lock_guard lock(g_status_mutex);
  g_status = initial_status();
}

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
  const bool still_running = active_jobs_count() > 0;
  task_status().update({{"message", msg}, {"running", still_running}, {"error", true}});
}

core::json cancelled_backup_result(const std::string& db, std::optional<long long> server_id,
                                   std::optional<long long> repository_id) {
  core::json r = core::json::object();
  r["db"] = db;
  r["file"] = "-";
  r["size_kb"] = 0;
  r["status"] = "ERROR";
  r["compression_info"] = "CANCELLED";
  r["server_id"] = server_id ? core::json(*server_id) : core::json();
  r["repository_id"] = repository_id ? core::json(*repository_id) : core::json();
  return r;
}

}  // namespace quorvane::jobs
