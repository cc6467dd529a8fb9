/*
 * Runs the in-app update as one background job and reports its progress. start_in_app_update
 * replaces the shared job record and starts a worker thread, which checks for a newer version,
 * probes whether this installation can update itself, and runs the Docker or Windows path through
 * replaceable functions. Progress and failures go back into the job record, which callers read as
 * a copy. The job record, the worker thread and the cached probe each have their own mutex.
 */
#include "update/app_updater.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "config/version.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "update/docker_engine.hpp"
#include "update/http_fetch.hpp"
#include "update/windows_installer.hpp"

namespace quorvane::update {

namespace {

std::mutex g_job_lock;
// Guarded by g_job_lock; empty until a first job is started or a field is set.
std::optional<ojson> g_job;

std::mutex g_worker_lock;
// A thread still running when the process ends is stopped and waited for.
struct JoinAtExit {
  std::thread t;
  // Destroying a joinable std::thread terminates the process, hence the join. Fetches are told to
  // stop first so that the join need not wait for a long download. g_worker is declared after
  // g_job and its mutex and so is destroyed before them: a worker that is still finishing can
  // write its job record.
  ~JoinAtExit() {
    if (t.joinable()) {
      stop_all_fetches();
      t.join();
    }
  }
};
JoinAtExit g_worker;

std::mutex g_probe_lock;
// Negative means that no probe has been cached yet.
double g_probe_ts = -1.0;
std::string g_probe_dist;
ojson g_probe;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Used for the age of the cached probe, since setting the system clock does not affect it. Job
// times use the wall clock.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A missing or null member gives an empty text, and a value that is not a string gives its JSON
// text: the number 5 becomes "5".
std::string text_member(const ojson& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Strict: only a JSON true counts, so the text "true" or the number 1 gives false.
bool true_member(const ojson& record, const char* key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The caller must hold g_job_lock. The key "log_line" is special: its value is appended to the
// "log" array, whose oldest lines drop out beyond kJobLogLines. Any other key replaces the member
// of that name.
void apply_locked(ojson& job, const ojson& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.key() == "log_line") {
      ojson log = job.contains("log") && job["log"].is_array() ? job["log"] : ojson::array();
      std::string line = it->is_string() ? it->get<std::string>() : it->dump();
      // Cut at a character boundary within the first 400 characters.
      const std::u32string chars = core::utf8_to_u32(line);
      if (chars.size() > kJobLineChars) line = core::u32_to_utf8(chars.substr(0, kJobLineChars));
      log.push_back(line);
      while (log.size() > kJobLogLines) log.erase(log.begin());
      job["log"] = std::move(log);
    } else {
      job[it.key()] = *it;
    }
  }
}

ApplyPaths default_paths() {
  ApplyPaths p;
  p.run_docker = [](const ojson& status) { run_docker(status); };
  p.run_windows = [](const ojson& status, const ojson& readiness) { run_windows(status, readiness); };
  p.get_status = [](bool force) { return get_update_status(force); };
  p.probe = [](const ojson& status) { return probe_apply(status); };
  return p;
}

ApplyPaths& paths_instance() {
  static ApplyPaths paths = default_paths();
  return paths;
}

}  // namespace

// ---- Job record ----

ojson new_job() {
  ojson job = ojson::object();
  job["id"] = UPDATE_JOB_ID;
  job["status"] = "queued";
  job["progress"] = 0;
  job["message"] = "";
  job["log"] = ojson::array();
  job["error"] = "";
  job["reason_key"] = "";
  job["restarting"] = false;
  job["latest_version"] = "";
  job["mode"] = "";
  job["started"] = wall_now();
  // Stays null until the job fails or reaches "restarting".
  job["finished"] = nullptr;
  return job;
}

void set_job(const ojson& fields) {
  std::lock_guard<std::mutex> lock(g_job_lock);
  // A field set without a job creates one, so progress reported outside start_in_app_update is
  // kept too.
  if (!g_job) g_job = new_job();
  apply_locked(*g_job, fields);
}

void job_progress(double pct, const std::string& message) {
  // The fraction is cut off and the result limited to 0..100: 42.9 gives 42, 130 gives 100.
  long long p = static_cast<long long>(pct);
  p = std::clamp<long long>(p, 0, 100);
  set_job({{"progress", p}, {"message", message}, {"log_line", message}});
}

void fail_job(const std::string& message, const std::string& reason_key) {
  // All fields go in through one set_job call, so a reader never sees the error status without its
  // message. "error" is not a busy status, so a new update can be started afterwards.
  set_job({{"status", "error"},
           {"error", message},
           {"reason_key", reason_key},
           {"message", message},
           {"log_line", message},
           {"finished", wall_now()}});
}

std::optional<ojson> get_update_job() {
  std::lock_guard<std::mutex> lock(g_job_lock);
  return g_job;
}

// ---- Readiness ----

std::string compose_dir() {
  const char* v = std::getenv("QUORV_COMPOSE_DIR");
  return core::trim(v != nullptr ? v : "");
}

ojson docker_apply_status() {
  ojson r = ojson::object();
  if (config::distribution_channel() != "docker") {
    r["ready"] = false;
    r["detail"] = "not docker";
    r["enable_cmd"] = "";
    return r;
  }
  // Problems are collected rather than returned one at a time, so the detail text can name a
  // folder problem and a socket problem together, joined by "; ". The folder checks form a chain
  // and add at most one entry.
  std::vector<std::string> issues;
  const std::string dir = compose_dir();
  if (dir.empty())
    issues.emplace_back("QUORV_COMPOSE_DIR is unset \u2014 compose must mount the install dir at /host-compose");
  else if (!is_dir(dir))
    issues.push_back("compose dir not mounted: " + dir);
  else if (!is_regular((std::filesystem::path(dir) / ".env").string()))
    issues.push_back(".env missing in " + dir);
  const std::string sock = docker_socket_path();
  if (!docker_socket_usable(sock))
    issues.push_back("cannot talk to Docker Engine at " + sock +
                     " \u2014 mount /var/run/docker.sock and run the container as root (the image user is non-root)");
  r["ready"] = issues.empty();
  std::string detail;
  for (const auto& i : issues) detail += (detail.empty() ? "" : "; ") + i;
  r["detail"] = detail;
  r["enable_cmd"] = issues.empty() ? "" : DOCKER_ENABLE_CMD;
  return r;
}

bool docker_self_update_ready() { return true_member(docker_apply_status(), "ready"); }

ojson probe_apply(const ojson& status) {
  // The distribution in the status record takes precedence; the configured channel fills in when
  // it is absent.
  std::string dist = text_member(status, "distribution");
  if (dist.empty()) dist = config::distribution_channel();
  ojson r = ojson::object();
  if (dist == "windows") {
    // This build runs on Linux hosts only: the installer path is never ready.
    r["supported"] = false;
    r["mode"] = "windows_installer";
    r["reason_key"] = "update_windows_not_windows";
    return r;
  }
  const ojson d = docker_apply_status();
  if (true_member(d, "ready")) {
    r["supported"] = true;
    r["mode"] = "docker_socket";
    r["reason_key"] = "";
    r["detail"] = "";
    r["enable_cmd"] = "";
    return r;
  }
  const std::string cmd = text_member(d, "enable_cmd");
  r["supported"] = false;
  r["mode"] = "docker_zip_fallback";
  r["reason_key"] = "update_docker_needs_sock";
  r["detail"] = text_member(d, "detail");
  r["enable_cmd"] = cmd.empty() ? std::string(DOCKER_ENABLE_CMD) : cmd;
  return r;
}

ojson cached_probe_apply(const ojson& status) {
  std::string dist = text_member(status, "distribution");
  if (dist.empty()) dist = config::distribution_channel();
  const double now = steady_now();
  {
    std::lock_guard<std::mutex> lock(g_probe_lock);
    // A cached result is reused for less than 30 seconds and for the same distribution only. Other
    // members of the status are not compared, as probe_apply does not read them.
    if (g_probe_ts >= 0 && now - g_probe_ts < 30.0 && g_probe_dist == dist) return g_probe;
  }
  // Probed with the lock released, so a slow socket check does not hold up other callers. Two
  // callers may then probe at the same time, and the last to finish sets the cache.
  ojson fresh = probe_apply(status);
  std::lock_guard<std::mutex> lock(g_probe_lock);
  // The time was taken before the probe, so its duration counts towards the 30 seconds.
  g_probe_ts = now;
  g_probe_dist = dist;
  g_probe = fresh;
  return fresh;
}

bool windows_is_admin() { return false; }
int windows_session_id() { return -1; }
bool windows_has_interactive_desktop() { return false; }

// ---- Run driver ----

ApplyPaths& apply_paths() { return paths_instance(); }
// Puts the default functions back after a caller has replaced some through apply_paths().
void reset_apply_paths() { paths_instance() = default_paths(); }

ojson start_in_app_update(bool force_refresh) {
  ojson copy;
  {
    // The busy check and the new record share one lock, so two simultaneous calls cannot both
    // start a job: the second gets the record of the first.
    std::lock_guard<std::mutex> lock(g_job_lock);
    if (g_job) {
      const std::string status = text_member(*g_job, "status");
      bool busy = status == "queued" || status == "downloading" || status == "verifying" || status == "installing";
      if (status == "restarting") {
        // A hand-over that left this process running expires.
        const auto& f = (*g_job)["finished"];
        // "finished" holds the time of the hand-over. Until kRestartingExpiry has passed since
        // then, the job counts as busy; a record without a numeric time stays busy.
        busy = !f.is_number() || wall_now() - f.get<double>() < kRestartingExpiry;
      }
      if (busy) return *g_job;
    }
    g_job = new_job();
    copy = *g_job;
  }
  // Taken after g_job_lock is released: the worker needs that lock for set_job, so joining it
  // while holding the lock could block forever.
  std::lock_guard<std::mutex> wl(g_worker_lock);
  if (g_worker.t.joinable()) g_worker.t.join();  // the last run has ended
  try {
    g_worker.t = std::thread([force_refresh] { detail::run_update(force_refresh); });
  } catch (const std::exception& e) {
    // Without this the new record would stay "queued" and every later start would be turned away
    // as busy.
    fail_job(std::string("Update worker could not be started: ") + e.what());
    return *get_update_job();
  }
  // The record as it was created, status "queued"; the worker may already have moved on, and
  // get_update_job gives the current state.
  return copy;
}

void join_update_worker() {
  std::thread t;
  {
    std::lock_guard<std::mutex> wl(g_worker_lock);
    // Moved out under the lock and joined without it, so a long wait does not hold g_worker_lock.
    // With no worker the moved thread is not joinable and nothing happens.
    t = std::move(g_worker.t);
  }
  if (t.joinable()) t.join();
}

namespace detail {

void reset_update_job() {
  // Joined before the record is cleared, since a worker still running would create it again
  // through set_job.
  join_update_worker();
  std::lock_guard<std::mutex> lock(g_job_lock);
  g_job.reset();
}

void run_update(bool force_refresh) {
  // A copy for the whole run, so paths replaced later do not affect an update already under way.
  const ApplyPaths paths = apply_paths();
  try {
    set_job({{"status", "downloading"}, {"message", "Checking manifest\u2026"}, {"progress", 1}});
    const ojson status = paths.get_status(force_refresh);
    // Thrown inside the try block on purpose: every early end goes through the handlers below and
    // so leaves a finished job with status "error".
    if (!true_member(status, "update_available")) throw UpdateError("No newer version in the manifest.", "update_none");
    set_job({{"latest_version", text_member(status, "latest_version")}});
    const ojson readiness = paths.probe(status);
    set_job({{"mode", text_member(readiness, "mode")}});
    if (!true_member(readiness, "supported")) {
      const std::string detail = core::trim(text_member(readiness, "detail"));
      const std::string cmd = core::trim(text_member(readiness, "enable_cmd"));
      if (!detail.empty()) set_job({{"log_line", detail}});
      if (!cmd.empty()) set_job({{"log_line", "Enable: " + cmd}});
      // The message starts with the reason key and adds the detail, for example
      // "update_docker_needs_sock: .env missing in /host-compose". The key also travels separately
      // with the exception.
      std::string msg = text_member(readiness, "reason_key");
      if (msg.empty()) msg = "One-click update is not available.";
      if (!detail.empty()) msg += ": " + detail;
      throw UpdateError(msg, text_member(readiness, "reason_key"));
    }
    std::string dist = text_member(status, "distribution");
    if (dist.empty()) dist = config::distribution_channel();
    std::string restart_message;
    if (dist == "windows") {
      paths.run_windows(status, readiness);
      restart_message = "Update installed. The service is restarting \u2014 refresh this page.";
    } else {
      paths.run_docker(status);
      restart_message = "Update installed. The container is restarting \u2014 refresh this page.";
    }
    // Reached only when the chosen path returned without an exception. The time stored in
    // "finished" starts the expiry that start_in_app_update checks.
    set_job({{"status", "restarting"},
             {"progress", 100},
             {"restarting", true},
             {"message", restart_message},
             {"finished", wall_now()}});
  } catch (const ChecksumMismatch& e) {
    core::log_warning("in-app update checksum: {}", e.what());
    fail_job(e.what(), e.reason_key());
  } catch (const UpdateError& e) {
    core::log_warning("in-app update: {}", e.what());
    fail_job(e.what(), e.reason_key());
  } catch (const std::exception& e) {
    core::log_error("in-app update failed: {}", e.what());
    fail_job(e.what());
  } catch (...) {
    // An exception leaving a thread's function would terminate the process, so unknown types are
    // caught here too.
    core::log_error("in-app update failed: unknown error");
    fail_job("unknown error");
  }
}

}  // namespace detail

}  // namespace quorvane::update
