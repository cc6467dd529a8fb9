#include "jobs/job_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/job_heartbeat.hpp"
#include "jobs/job_store.hpp"
#include "jobs/job_values.hpp"
#include "jobs/task_status.hpp"
#include "repo/repo_io.hpp"

namespace quorvane::jobs {

namespace {

using values::is_empty;
using values::member;
using values::whole;
using values::whole_or;

constexpr int kMaxConcurrentJobs = 10000;
constexpr const char* kSlotsFullKey =
    "The limit of concurrent operations ({limit}) has been reached. Wait for a running operation to finish.";

std::mutex g_active_jobs_mutex;
// Guarded by g_active_jobs_mutex: the running jobs in registration order and
// the archived records, newest first.
std::vector<std::pair<std::string, core::json>> g_active_jobs;
std::deque<core::json> g_recent_jobs;
// Running jobs that are recorded but hold no slot (the restore of a date).
std::set<std::string> g_slotless_jobs;
std::set<std::string> g_unpublished_jobs;  // running, but kept out of the job table
std::set<std::string> g_end_told_jobs;     // running, with their end message written
// Running jobs whose message is a stop request's line: that line, and the
// message the run had told before it. A run that writes a message of its
// own after it leaves this list; one that ends otherwise than stopped
// without a word of its own ends on the message it had told.
std::map<std::string, std::pair<std::string, core::json>> g_stop_lines;

std::vector<std::pair<std::string, core::json>>::iterator find_active(const std::string& job_id) {
  return std::find_if(g_active_jobs.begin(), g_active_jobs.end(),
                      [&](const auto& entry) { return entry.first == job_id; });
}

std::string text_or_empty(const core::json& v) { return is_empty(v) ? std::string() : values::text(v); }

// The status a run's final message tells: stopped (⛔️), failed (❌, or a
// failure of its own), else done.
std::string end_status_of(const core::json& message, bool error) {
  const std::string text = text_or_empty(message);
  if (text.rfind("⛔", 0) == 0) return "cancelled";
  if (error || text.rfind("❌", 0) == 0) return "error";
  return "ok";
}

// The line that a stop came too late, once in the record's log; called with
// the registry lock held.
void add_too_late_line(core::json& record, const std::string& sentence) {
  const core::json line(values::cut_code_points("⛔️ " + sentence, JOB_LOG_LINE_MAX));
  core::json& log = record["log"];
  if (!log.is_array()) log = core::json::array();
  if (std::find(log.begin(), log.end(), line) != log.end()) return;
  log.push_back(line);
  while (log.size() > static_cast<std::size_t>(RUNNING_JOB_LOG_MAX)) log.erase(log.begin());
}

// Makes the message of `record` tell a stop that came too late
// (`sentence`, after the message's own full stop), once; the log's line of
// the message becomes that of the new one, still its last. Called with the
// registry lock held.
void tell_late_stop(core::json& record, const std::string& sentence) {
  const std::string told = text_or_empty(member(record, "message"));
  if (sentence.empty() || told.find(sentence) != std::string::npos) return;
  const bool full_stop = !told.empty() && (told.back() == '.' || told.back() == '!' || told.back() == '?');
  const std::string message =
      values::cut_code_points(told.empty() ? sentence : told + (full_stop ? " " : ". ") + sentence, JOB_MESSAGE_MAX);
  core::json& log = record["log"];
  if (!log.is_array()) log = core::json::array();
  const core::json old_line(values::cut_code_points(told, JOB_MESSAGE_MAX));
  for (auto it = log.end(); !told.empty() && it != log.begin();) {
    --it;
    if (*it == old_line) {
      log.erase(it);
      break;
    }
  }
  record["message"] = message;
  log.push_back(message);
  while (log.size() > static_cast<std::size_t>(RUNNING_JOB_LOG_MAX)) log.erase(log.begin());
}

// Keeps task_status's job count (and, when no job is left, the flags) in
// step; called with the registry lock held.
void update_job_count_locked() {
  task_status().set("active_jobs_count", static_cast<int>(g_active_jobs.size()));
}

}  // namespace

double now_epoch() {
  const auto t = detail::job_clock().now().time_since_epoch();
  return std::chrono::duration<double>(t).count();
}

int max_concurrent_jobs() { return kMaxConcurrentJobs; }

std::string job_slots_full_message(const std::optional<std::string>& lang) {
  const std::string language = lang && !lang->empty() ? *lang : config::DEFAULT_LANGUAGE;
  return config::get_text(language, kSlotsFullKey, {{"limit", std::to_string(max_concurrent_jobs())}});
}

bool acquire_job(const std::string& job_id, const std::string& label, const core::json& fields) {
  // A run resolves its server and repository from the settings as stored
  // now, whichever console stored them.
  appdb::refresh_runtime_settings();
  const core::json f = fields.is_object() ? fields : core::json::object();
  // The record is complete before the lock is taken, so a conversion error
  // registers nothing.
  core::json record = core::json::object();
  record["label"] = label;
  record["started"] = now_epoch();
  record["message"] = "";
  record["progress"] = 0;
  record["server_name"] = "";
  record["kind"] = text_or_empty(member(f, "kind"));
  record["plan_id"] = member(f, "plan_id");
  record["phase"] = text_or_empty(member(f, "phase"));
  record["done"] = whole_or(member(f, "done"), 0);
  record["total"] = whole_or(member(f, "total"), 0);
  record["ok"] = whole_or(member(f, "ok"), 0);
  record["errors"] = whole_or(member(f, "errors"), 0);
  record["current_item"] = text_or_empty(member(f, "current_item"));
  record["item_progress"] = whole_or(member(f, "item_progress"), 0);
  record["status"] = "running";
  record["log"] = core::json::array();
  record["details"] = core::json::array();
  record["scope"] = normalize_job_scope(member(f, "scope"));
  const core::json started_by = member(f, "started_by");
  record["started_by"] = started_by.is_string() ? started_by : core::json("");
  const bool has_plan = f.contains("plan_id") && !f["plan_id"].is_null();

  const bool takes_slot = !(f.contains("takes_slot") && f["takes_slot"].is_boolean() && !f["takes_slot"].get<bool>());
  const bool unpublished = f.contains("unpublished") && f["unpublished"].is_boolean() && f["unpublished"].get<bool>();

  std::lock_guard lock(g_active_jobs_mutex);
  const auto slots_taken = static_cast<int>(g_active_jobs.size() - g_slotless_jobs.size());
  if (takes_slot && slots_taken >= max_concurrent_jobs()) return false;
  if (has_plan) {
    const core::json& plan = f["plan_id"];
    for (const auto& entry : g_active_jobs) {
      const core::json other = member(entry.second, "plan_id");
      // Same value and same kind: an integer id never equals a text id.
      const bool same_kind = (other.is_number() && plan.is_number()) || other.type() == plan.type();
      if (same_kind && other == plan) return false;
    }
  }
  auto it = find_active(job_id);
  if (it != g_active_jobs.end()) {
    it->second = std::move(record);
  } else {
    g_active_jobs.emplace_back(job_id, std::move(record));
  }
  g_stop_lines.erase(job_id);
  if (takes_slot) g_slotless_jobs.erase(job_id);
  else g_slotless_jobs.insert(job_id);
  if (unpublished) g_unpublished_jobs.insert(job_id);
  else g_unpublished_jobs.erase(job_id);
  task_status().update({{"active_jobs_count", static_cast<int>(g_active_jobs.size())}, {"running", true}});
  // The job's row is written at once by the heartbeat (off the lock).
  if (!unpublished) notify_job_started();
  return true;
}

namespace {

// Applies `u` to the record `r` of running job `job_id`, called with the
// registry lock held. With `own` the record is the registry's own (the
// stop lines and the told ends follow it); otherwise a copy about to be
// written. `step` is set for a new phase or a logged line, `end_told` for
// a change of the end the row tells.
void apply_job_update(core::json& r, const std::string& job_id, const JobUpdate& u, bool own, bool& step,
                      bool& end_told) {
  step = (u.log_line && !u.log_line->empty()) || (u.phase && member(r, "phase") != core::json(*u.phase));
  const bool new_message = u.message && member(r, "message") != core::json(*u.message);
  if (u.message) {
    r["message"] = *u.message;
    if (own) {
      const auto line = g_stop_lines.find(job_id);
      if (line != g_stop_lines.end() && line->second.first != *u.message) g_stop_lines.erase(line);
    }
  }
  if (own && u.tells_end) g_end_told_jobs.insert(job_id);
  if (u.message && u.tells_end && u.ends_job) {
    end_told = true;
    r["end_status"] = end_status_of(member(r, "message"), u.end_error);
  } else if (new_message && !u.tells_end && r.contains("end_status")) {
    // The job goes on after a message that ended it: it has not ended.
    r.erase("end_status");
    end_told = true;
  }
  if (u.progress) r["progress"] = *u.progress;
  if (u.server_name) r["server_name"] = *u.server_name;
  if (u.phase) r["phase"] = *u.phase;
  if (u.done) r["done"] = *u.done;
  if (u.total) r["total"] = *u.total;
  if (u.ok) r["ok"] = *u.ok;
  if (u.errors) r["errors"] = *u.errors;
  if (u.current_item) r["current_item"] = *u.current_item;
  if (u.item_progress) r["item_progress"] = std::max<long long>(0, std::min<long long>(100, *u.item_progress));
  if (u.log_line && !u.log_line->empty()) {
    core::json& log = r["log"];
    if (!log.is_array()) log = core::json::array();
    // The line that tells the job's message is kept whole.
    const bool tells_message = member(r, "message") == core::json(*u.log_line);
    log.push_back(values::cut_code_points(*u.log_line, tells_message ? JOB_MESSAGE_MAX : JOB_LOG_LINE_MAX));
    while (log.size() > static_cast<std::size_t>(RUNNING_JOB_LOG_MAX)) log.erase(log.begin());
  }
}

}  // namespace

void touch_job(const std::string& job_id, const JobUpdate& u) {
  bool step = false;  // a new phase or a logged line: the row tells it soon
  bool end_told = false;  // the run's end: the row tells it now
  if (u.message && u.tells_end && u.ends_job) {
    // The run's end (its message, its line, the status it tells) is in its
    // row before anything in memory shows it, in one write: whoever saw the
    // end, a process killed after it leaves a row that tells it.
    persist_running_snapshot(
        job_id,
        [&]() -> std::optional<core::json> {
          std::lock_guard lock(g_active_jobs_mutex);
          auto it = find_active(job_id);
          if (it == g_active_jobs.end() || g_unpublished_jobs.count(job_id)) return std::nullopt;
          core::json row = it->second;
          bool row_step = false, row_end = false;
          apply_job_update(row, job_id, u, false, row_step, row_end);
          return row;
        },
        [&] {
          std::lock_guard lock(g_active_jobs_mutex);
          auto it = find_active(job_id);
          if (it != g_active_jobs.end()) apply_job_update(it->second, job_id, u, true, step, end_told);
        });
    return;
  }
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return;
    apply_job_update(it->second, job_id, u, true, step, end_told);
  }
  maybe_persist_running_job(job_id, end_told, step);
}

bool mark_job_stopping(const std::string& job_id, const std::string& message) {
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end() || g_end_told_jobs.count(job_id)) return false;
    core::json& r = it->second;
    const auto line = g_stop_lines.find(job_id);
    if (line == g_stop_lines.end()) g_stop_lines[job_id] = {message, member(r, "message")};
    else line->second.first = message;
    r["message"] = message;
    r["phase"] = "cancelling";
    core::json& log = r["log"];
    if (!log.is_array()) log = core::json::array();
    log.push_back(values::cut_code_points(message, JOB_MESSAGE_MAX));
    while (log.size() > static_cast<std::size_t>(RUNNING_JOB_LOG_MAX)) log.erase(log.begin());
  }
  return true;
}

bool note_stop_too_late(const std::string& job_id, const std::string& sentence) {
  if (sentence.empty()) return false;
  std::lock_guard lock(g_active_jobs_mutex);
  auto it = find_active(job_id);
  if (it == g_active_jobs.end()) return false;
  add_too_late_line(it->second, sentence);
  // A run that has told its end tells the stop in its final message too.
  if (g_end_told_jobs.count(job_id)) tell_late_stop(it->second, sentence);
  return true;
}

void add_job_staging_file(const std::string& job_id, const std::string& path) {
  if (path.empty()) return;
  add_job_staging_entry(job_id, core::json(path));
}

void add_job_staging_files(const std::string& job_id, const std::vector<std::string>& paths) {
  bool added = false;
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return;
    core::json& staging = it->second["staging"];
    if (!staging.is_array()) staging = core::json::array();
    for (const auto& path : paths) {
      if (path.empty()) continue;
      const core::json item(path);
      if (std::find(staging.begin(), staging.end(), item) != staging.end()) continue;
      staging.push_back(item);
      added = true;
    }
  }
  if (added) maybe_persist_running_job(job_id, true);
}

void add_job_staging_entry(const std::string& job_id, const core::json& item) {
  if (item.is_null()) return;
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return;
    core::json& staging = it->second["staging"];
    if (!staging.is_array()) staging = core::json::array();
    for (const auto& p : staging)
      if (p == item) return;
    staging.push_back(item);
  }
  // Written at once: a process killed a moment later still leaves the name.
  maybe_persist_running_job(job_id, true);
}

void drop_job_staging_entry(const std::string& job_id, const core::json& item) {
  bool active = true;
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    active = it != g_active_jobs.end();
  }
  // A finished job's row keeps the databases still to be dropped: the one
  // dropped since leaves it there.
  if (!active) {
    if (is_database_staging_item(item)) drop_stored_staging_entry(job_id, item);
    return;
  }
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return;
    auto staging = it->second.find("staging");
    if (staging == it->second.end() || !staging->is_array()) return;
    const auto before = staging->size();
    core::json kept = core::json::array();
    for (const auto& p : *staging)
      if (p != item) kept.push_back(p);
    if (kept.size() == before) return;
    *staging = std::move(kept);
  }
  maybe_persist_running_job(job_id, true);
}

void replace_job_staging_entry(const std::string& job_id, const core::json& old, const core::json& item) {
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return;
    core::json& staging = it->second["staging"];
    if (!staging.is_array()) staging = core::json::array();
    const auto at = std::find(staging.begin(), staging.end(), old);
    if (at != staging.end()) {
      *at = item;
    } else {
      staging.push_back(item);
    }
  }
  maybe_persist_running_job(job_id, true);
}

bool persist_running_job_now(const std::string& job_id, const std::string& current_item) {
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return false;
    if (!current_item.empty()) it->second["current_item"] = current_item;
  }
  persist_running_snapshot(job_id, [&job_id]() -> std::optional<core::json> {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return std::nullopt;
    return it->second;
  });
  return true;
}

void set_job_details(const std::string& job_id, const core::json& details) {
  if (details.is_null() || (details.is_array() && details.empty())) return;
  std::lock_guard lock(g_active_jobs_mutex);
  auto it = find_active(job_id);
  if (it != g_active_jobs.end()) it->second["details"] = details;
}

void note_job_detail_row(const std::string& job_id, const core::json& row) {
  if (!row.is_object()) return;
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it == g_active_jobs.end()) return;
    core::json& details = it->second["details"];
    if (!details.is_array()) details = core::json::array();
    const core::json db = member(row, "db");
    auto same = std::find_if(details.begin(), details.end(),
                             [&](const core::json& d) { return !is_empty(db) && member(d, "db") == db; });
    if (same != details.end()) *same = row;
    else details.push_back(row);
  }
  maybe_persist_running_job(job_id, true);
}

core::json job_scope(std::optional<std::int64_t> server_id, const std::vector<std::string>& databases) {
  if (!server_id) return core::json::array();
  return core::json::array({{{"server_id", *server_id}, {"databases", databases}}});
}

core::json normalize_job_scope(const core::json& scope) {
  core::json out = core::json::array();
  if (!scope.is_array()) return out;
  for (const auto& entry : scope) {
    if (!entry.is_object()) continue;
    core::json server = member(entry, "server_id");
    if (server.is_string()) {
      const auto id = core::parse_python_int(core::trim(server.get<std::string>()));
      server = id ? core::json(*id) : core::json();
    } else if (!server.is_number_integer()) {
      server = nullptr;
    }
    core::json names = core::json::array();
    const core::json dbs = member(entry, "databases");
    if (dbs.is_array()) {
      for (const auto& d : dbs)
        if (d.is_string()) names.push_back(d);
    }
    out.push_back({{"server_id", server}, {"databases", names}});
  }
  return out;
}

core::json merge_job_scopes(const core::json& scope, const core::json& more) {
  core::json out = normalize_job_scope(scope);
  for (const auto& entry : normalize_job_scope(more)) {
    auto same = std::find_if(out.begin(), out.end(), [&](const core::json& e) { return e["server_id"] == entry["server_id"]; });
    if (same == out.end()) {
      out.push_back(entry);
      continue;
    }
    // An empty list is the whole server: it stays the whole server.
    core::json& names = (*same)["databases"];
    if (names.empty()) continue;
    if (entry["databases"].empty()) {
      names = core::json::array();
      continue;
    }
    for (const auto& d : entry["databases"])
      if (std::find(names.begin(), names.end(), d) == names.end()) names.push_back(d);
  }
  return out;
}

std::optional<long long> first_scope_server(const core::json& scope) {
  if (!scope.is_array() || scope.empty()) return std::nullopt;
  const core::json id = member(scope.front(), "server_id");
  if (!id.is_number_integer()) return std::nullopt;
  const long long v = id.get<long long>();
  if (v < -2147483648LL || v > 2147483647LL) return std::nullopt;
  return v;
}

std::string normalize_job_status(const core::json& status, const core::json& meta) {
  std::string s;
  if (status.is_string() && !status.get_ref<const std::string&>().empty()) {
    s = status.get<std::string>();
  } else {
    const core::json own = member(meta, "status");
    s = is_empty(own) ? "finished" : values::text(own);
  }
  s = core::unicode_lower(core::trim(s));
  if (s == "cancelled" || s == "cancel" || s == "aborted") return "cancelled";
  if (s == "error" || s == "failed") return "error";
  if (whole_or(member(meta, "errors"), 0) > 0) return "error";
  if (s == "ok" || s == "success" || s == "finished" || s == "done") return "ok";
  if (!s.empty()) return s;
  return "ok";
}

void release_job(const std::string& job_id, const std::string& status, const std::optional<core::json>& details) {
  std::optional<core::json> archived;
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it != g_active_jobs.end()) {
      core::json a = std::move(it->second);
      // A stop answered as too late whose line the route had yet to write:
      // the final record says it came (before the end, which stays last).
      const auto late = detail::refused_stop_sentence(job_id);
      if (late) add_too_late_line(a, *late);
      g_active_jobs.erase(it);
      g_slotless_jobs.erase(job_id);
      g_unpublished_jobs.erase(job_id);
      g_end_told_jobs.erase(job_id);
      std::optional<std::pair<std::string, core::json>> stop_line;
      if (const auto line = g_stop_lines.find(job_id); line != g_stop_lines.end()) {
        stop_line = std::move(line->second);
        g_stop_lines.erase(line);
      }
      a.erase("end_status");
      a["id"] = job_id;
      a["finished"] = now_epoch();
      // A null list is no list: the rows stored before stay.
      if (details && !details->is_null()) a["details"] = *details;
      a["status"] = normalize_job_status(status, a);
      try {
        if (!is_empty(member(a, "total")) && is_empty(member(a, "progress"))) {
          const double done = static_cast<double>(whole_or(member(a, "done"), 0));
          const double total = static_cast<double>(whole(a["total"]));
          a["progress"] = static_cast<long long>(std::trunc(done / total * 100.0));
        }
      } catch (const std::exception&) {
        // The progress stays as it was.
      }
      const std::string final_status = a["status"].get<std::string>();
      // A stop request's line is never a run's final message: a run that
      // ended otherwise than stopped, with no word of its own since that
      // line, ends on the message it had told before it.
      if (stop_line && final_status != "cancelled" && member(a, "message") == core::json(stop_line->first) &&
          !is_empty(stop_line->second))
        a["message"] = stop_line->second;
      // A run that did its work tells a stop that came too late in its final
      // message, whenever the stop came.
      if (late && final_status != "cancelled") tell_late_stop(a, *late);
      // The phase reads the job's end: a stopped job's is "cancelled", and a
      // stop that came too late leaves no "cancelling" on a job that did its
      // work, nor on one that failed.
      if (final_status == "cancelled") a["phase"] = "cancelled";
      else if (member(a, "phase") == core::json("cancelling")) a["phase"] = final_status == "ok" ? "done" : "error";
      if ((final_status == "finished" || final_status == "ok")) {
        try {
          if (whole_or(member(a, "progress"), 0) < 100) a["progress"] = 100;
        } catch (const std::exception&) {
        }
      }
      // Whatever way the run ended, its message is the log's last line.
      end_log_on_message(a["log"], member(a, "message"));
      g_recent_jobs.push_front(a);
      while (g_recent_jobs.size() > static_cast<std::size_t>(RECENT_JOBS_MAX)) g_recent_jobs.pop_back();
      archived = std::move(a);
    }
    update_job_count_locked();
    if (g_active_jobs.empty()) {
      task_status().update({{"running", false}, {"cancel_requested", false}});
      detail::clear_cancel_flags();
    } else {
      detail::remove_cancel_flag(job_id);
    }
  }
  forget_job_heartbeat(job_id);
  // A job ends on its worker thread: the repository login it set there must
  // not stay behind for the next work that thread does.
  repo::clear_repo_context();
  if (archived) {
    try {
      persist_operation_job(*archived);
    } catch (const std::exception& e) {
      core::log_warning("_release_job persist: {}", e.what());
    }
  }
}

void drop_unstarted_job(const std::string& job_id) {
  {
    std::lock_guard lock(g_active_jobs_mutex);
    auto it = find_active(job_id);
    if (it != g_active_jobs.end()) g_active_jobs.erase(it);
    g_slotless_jobs.erase(job_id);
    g_unpublished_jobs.erase(job_id);
    g_end_told_jobs.erase(job_id);
    g_stop_lines.erase(job_id);
    update_job_count_locked();
    if (g_active_jobs.empty()) task_status().set("running", false);
  }
  forget_job_heartbeat(job_id);
}

void publish_job(const std::string& job_id) {
  {
    std::lock_guard lock(g_active_jobs_mutex);
    if (g_unpublished_jobs.erase(job_id) == 0) return;
  }
  notify_job_started();
}

// ---- Views ----

core::json job_public_view(const std::string& jid, const core::json& meta, std::optional<double> now, bool finished,
                           bool include_details) {
  const double ref = now ? *now : now_epoch();
  const core::json started_v = member(meta, "started");
  const double started = is_empty(started_v) ? ref : values::number(started_v);
  const core::json finished_v = member(meta, "finished");
  const double end = is_empty(finished_v) ? ref : values::number(finished_v);
  const long long elapsed = static_cast<long long>(std::trunc(std::max(0.0, end - started)));
  const long long total = whole_or(member(meta, "total"), 0);
  const long long done = whole_or(member(meta, "done"), 0);
  long long progress = whole_or(member(meta, "progress"), 0);
  if (total > 0 && progress <= 0) {
    progress = static_cast<long long>(std::trunc(static_cast<double>(done) / static_cast<double>(total) * 100.0));
  }
  progress = std::max<long long>(0, std::min<long long>(100, progress));
  const long long item_progress = std::max<long long>(0, std::min<long long>(100, whole_or(member(meta, "item_progress"), 0)));
  core::json log = member(meta, "log");
  if (!log.is_array()) log = core::json::array();
  if (!include_details && log.size() > 12) log = core::json(std::vector<core::json>(log.end() - 12, log.end()));
  const core::json status_v = member(meta, "status");
  const core::json details = member(meta, "details");

  core::json v = core::json::object();
  v["id"] = jid;
  const core::json label = member(meta, "label");
  v["label"] = is_empty(label) ? core::json(jid) : label;
  const auto text_key = [&](const char* key) {
    const core::json x = member(meta, key);
    v[key] = is_empty(x) ? core::json("") : x;
  };
  text_key("message");
  v["progress"] = progress;
  text_key("server_name");
  v["elapsed_sec"] = elapsed;
  text_key("kind");
  v["plan_id"] = member(meta, "plan_id");
  text_key("phase");
  v["done"] = done;
  v["total"] = total;
  v["ok"] = whole_or(member(meta, "ok"), 0);
  v["errors"] = whole_or(member(meta, "errors"), 0);
  text_key("current_item");
  v["item_progress"] = item_progress;
  v["status"] = is_empty(status_v) ? core::json(finished ? "finished" : "running") : status_v;
  v["log"] = std::move(log);
  v["started"] = started;
  v["finished"] = finished_v;
  v["has_details"] = !is_empty(details);
  if (include_details) v["details"] = details.is_array() ? details : core::json::array();
  return v;
}

core::json jobs_snapshot(const JobFilter& keep) {
  const double now = now_epoch();
  core::json out = core::json::array();
  std::lock_guard lock(g_active_jobs_mutex);
  for (const auto& entry : g_active_jobs) {
    if (keep && !keep(entry.second)) continue;
    out.push_back(job_public_view(entry.first, entry.second, now, false));
  }
  return out;
}

core::json jobs_elsewhere_snapshot(const JobFilter& keep) {
  core::json out = core::json::array();
  for (const auto& row : list_running_rows_of_others()) {
    try {
      const core::json meta = operation_job_row_to_meta(row);
      if (keep && !keep(meta)) continue;
      core::json v = job_public_view(values::text(member(row, "id")), meta, std::nullopt, false);
      // The time the row last told, not a clock that runs on for a writer
      // that may have ended.
      v["elapsed_sec"] = whole_or(member(row, "elapsed_sec"), 0);
      v["heartbeat"] = member(row, "heartbeat_at");
      v["elsewhere"] = true;
      out.push_back(std::move(v));
    } catch (const std::exception& e) {
      core::log_warning("running job row {}: {}", values::text(member(row, "id")), e.what());
    }
  }
  return out;
}

core::json recent_jobs_snapshot(const core::json& limit, const JobFilter& keep) {
  long long count = whole_or(limit, 20);
  count = std::max<long long>(1, std::min<long long>(RECENT_JOBS_MAX, count));
  std::vector<core::json> copied;
  {
    std::lock_guard lock(g_active_jobs_mutex);
    for (const auto& r : g_recent_jobs) {
      if (static_cast<long long>(copied.size()) >= count) break;
      if (keep && !keep(r)) continue;
      copied.push_back(r);
    }
  }
  core::json out = core::json::array();
  for (const auto& r : copied) {
    const core::json id = member(r, "id");
    out.push_back(job_public_view(is_empty(id) ? std::string() : values::text(id), r, std::nullopt, true));
  }
  return out;
}

// ---- Details ----

core::json backup_results_to_job_details(const core::json& backup_results) {
  core::json rows = core::json::array();
  if (!backup_results.is_array()) return rows;
  for (const auto& r : backup_results) {
    if (!r.is_object()) continue;
    const auto or_empty = [&](const char* key) {
      const core::json x = member(r, key);
      return is_empty(x) ? core::json("") : x;
    };
    core::json row = core::json::object();
    core::json db = member(r, "db");
    if (is_empty(db)) db = member(r, "database");
    row["db"] = is_empty(db) ? core::json("") : db;
    // A stopped database reads as stopped, in the form earlier runs stored too.
    row["status"] = is_cancelled_result(r) ? core::json("CANCELLED") : or_empty("status");
    row["file"] = or_empty("file");
    row["size_kb"] = member(r, "size_kb");
    row["compression_pct"] = member(r, "compression_pct");
    row["compression_info"] = or_empty("compression_info");
    row["server_id"] = member(r, "server_id");
    row["repository_id"] = member(r, "repository_id");
    // The warnings of a database whose backup stands (a failed copy to a
    // further repository).
    if (const core::json w = member(r, "copy_warnings"); w.is_array() && !w.empty()) row["warnings"] = w;
    rows.push_back(std::move(row));
  }
  return rows;
}

core::json test_restore_results_to_job_details(const core::json& test_results) {
  core::json rows = core::json::array();
  if (!test_results.is_array()) return rows;
  for (const auto& r : test_results) {
    if (!r.is_object()) continue;
    const auto or_empty = [&](const char* key) {
      const core::json x = member(r, key);
      return is_empty(x) ? core::json("") : x;
    };
    core::json row = core::json::object();
    row["db"] = or_empty("db");
    row["status"] = is_cancelled_result(r) ? core::json("CANCELLED") : or_empty("status");
    row["file"] = or_empty("file");
    row["target_db"] = or_empty("target_db");
    core::json detail = or_empty("detail");
    if (detail.is_string()) detail = values::cut_code_points(detail.get<std::string>(), 800);
    row["detail"] = detail;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Getters ----

int active_jobs_count() {
  std::lock_guard lock(g_active_jobs_mutex);
  return static_cast<int>(g_active_jobs.size());
}

std::vector<std::string> active_job_ids(const JobFilter& keep) {
  std::lock_guard lock(g_active_jobs_mutex);
  std::vector<std::string> ids;
  for (const auto& entry : g_active_jobs)
    if (!keep || keep(entry.second)) ids.push_back(entry.first);
  return ids;
}

std::optional<core::json> active_job(const std::string& job_id) {
  std::lock_guard lock(g_active_jobs_mutex);
  auto it = find_active(job_id);
  if (it == g_active_jobs.end()) return std::nullopt;
  return it->second;
}

std::optional<core::json> publishable_active_job(const std::string& job_id) {
  std::lock_guard lock(g_active_jobs_mutex);
  if (g_unpublished_jobs.count(job_id)) return std::nullopt;
  auto it = find_active(job_id);
  if (it == g_active_jobs.end()) return std::nullopt;
  return it->second;
}

std::optional<core::json> job_detail_view_from_memory(const std::string& job_id, const JobFilter& keep) {
  std::lock_guard lock(g_active_jobs_mutex);
  auto it = find_active(job_id);
  if (it != g_active_jobs.end()) {
    if (keep && !keep(it->second)) return std::nullopt;
    return job_public_view(job_id, it->second, std::nullopt, false, true);
  }
  for (const auto& r : g_recent_jobs) {
    const core::json id = member(r, "id");
    if ((is_empty(id) ? std::string() : values::text(id)) == job_id) {
      if (keep && !keep(r)) return std::nullopt;
      return job_public_view(job_id, r, std::nullopt, true, true);
    }
  }
  return std::nullopt;
}

std::vector<core::json> recent_jobs() {
  std::lock_guard lock(g_active_jobs_mutex);
  return {g_recent_jobs.begin(), g_recent_jobs.end()};
}

void end_log_on_message(core::json& log, const core::json& message) {
  if (!log.is_array()) log = core::json::array();
  const std::string text = message.is_string() ? message.get<std::string>() : std::string();
  if (!text.empty()) {
    const core::json whole(values::cut_code_points(text, JOB_MESSAGE_MAX));
    const core::json cut(values::cut_code_points(text, JOB_LOG_LINE_MAX));
    if (log.empty() || log.back() != whole) {
      if (!log.empty() && log.back() == cut) {
        log.back() = whole;
      } else {
        // Told once: an earlier line of the message moves to the end.
        for (auto it = log.end(); it != log.begin();) {
          --it;
          if (*it == whole) {
            log.erase(it);
            break;
          }
        }
        log.push_back(whole);
      }
    }
  }
  while (log.size() > static_cast<std::size_t>(OPERATION_JOBS_LOG_MAX)) log.erase(log.begin());
}

namespace {

// The log of an ended job whose message `before` became `after`: the line
// that told the end as it was is the end as it is told now, so the final
// line stays the message, once.
void end_log_with(core::json& log, const core::json& before, const core::json& after) {
  if (!log.is_array()) log = core::json::array();
  const std::string told = before.is_string() ? before.get<std::string>() : std::string();
  if (!log.empty() && !told.empty() &&
      (log.back() == core::json(values::cut_code_points(told, JOB_MESSAGE_MAX)) ||
       log.back() == core::json(values::cut_code_points(told, JOB_LOG_LINE_MAX))))
    log.erase(log.end() - 1);
  end_log_on_message(log, after);
}

}  // namespace

void add_to_ended_job_message(const std::string& job_id, const std::string& sentence) {
  if (job_id.empty() || sentence.empty()) return;
  // A message that tells the sentence already keeps it as it is: the
  // sweeps of two consoles may both settle what a row left.
  const auto joined = [&sentence](const core::json& message) {
    const std::string before = message.is_string() ? message.get<std::string>() : std::string();
    if (before.find(sentence) != std::string::npos) return before;
    return values::cut_code_points(before.empty() ? sentence : before + " " + sentence, JOB_MESSAGE_MAX);
  };
  bool active = false;
  {
    std::lock_guard lock(g_active_jobs_mutex);
    active = find_active(job_id) != g_active_jobs.end();
    for (auto& r : g_recent_jobs) {
      if (member(r, "id") != core::json(job_id)) continue;
      const core::json before = member(r, "message");
      r["message"] = joined(before);
      end_log_with(r["log"], before, r["message"]);
    }
  }
  // A job still running (one run of several) keeps the sentence in its log,
  // which its later messages do not replace.
  if (active) {
    JobUpdate update;
    update.log_line = sentence;
    touch_job(job_id, update);
    return;
  }
  try {
    appdb::PgConnection conn = appdb::app_db_connect(APP_DB_CONNECT_TIMEOUT);
    conn.begin();
    const auto row = conn.exec("SELECT message, log_json FROM operation_jobs WHERE id = $1 FOR UPDATE", {job_id});
    if (row.rows() == 1) {
      const core::json before = row.at(0, 0) ? core::json(*row.at(0, 0)) : core::json();
      core::json log = row.at(0, 1) ? core::read_json(*row.at(0, 1)).value_or(core::json::array()) : core::json();
      const core::json after = joined(before);
      end_log_with(log, before, after);
      conn.exec("UPDATE operation_jobs SET message = $1, log_json = $2 WHERE id = $3",
                {after.get<std::string>(), log.dump(-1, ' ', false, core::json::error_handler_t::replace), job_id});
    }
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("operation_jobs: message of job {} not completed: {}", job_id, e.what());
  }
}

void merge_recent_jobs(const std::vector<core::json>& loaded) {
  // A record that joined the list later than it finished (a row a sweep
  // closed) stands where it joined.
  const auto finish_of = [](const core::json& r) {
    try {
      const core::json listed = member(r, "listed");
      if (listed.is_number()) return listed.get<double>();
      const core::json f = member(r, "finished");
      return is_empty(f) ? 0.0 : values::number(f);
    } catch (const std::exception&) {
      return 0.0;
    }
  };
  std::lock_guard lock(g_active_jobs_mutex);
  std::vector<core::json> merged(g_recent_jobs.begin(), g_recent_jobs.end());
  for (const auto& r : loaded) {
    const core::json id = member(r, "id");
    const bool known = std::any_of(merged.begin(), merged.end(), [&](const core::json& m) { return member(m, "id") == id; });
    if (!known) merged.push_back(r);
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [&](const core::json& a, const core::json& b) { return finish_of(a) > finish_of(b); });
  if (merged.size() > static_cast<std::size_t>(RECENT_JOBS_MAX)) merged.resize(RECENT_JOBS_MAX);
  g_recent_jobs.assign(merged.begin(), merged.end());
}

namespace detail {

void reset_registry() {
  {
    std::lock_guard lock(g_active_jobs_mutex);
    g_active_jobs.clear();
    g_recent_jobs.clear();
    g_unpublished_jobs.clear();
    g_end_told_jobs.clear();
    g_stop_lines.clear();
  }
  task_status().reset();
  reset_cancellation();
  reset_heartbeats();
}

}  // namespace detail

}  // namespace quorvane::jobs
