// Prepared SQL downloads (see prepared_sql.hpp).
#include "pipelines/prepared_sql.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "appdb/key_history.hpp"
#include "appdb/key_store.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/decode_workers.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_registry.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;

namespace {

// Guards the services object itself. Code that calls one of its callbacks copies the function
// first and calls it after the lock is released, so a callback may use the services or the
// registries without blocking on itself.
std::mutex g_services_mutex;
ArchiveJobServices g_services;

// This mutex and g_downloads_mutex are not held together anywhere: a function that needs both
// registries finishes with one before it locks the other, so there is no lock order to keep
// between them. Neither is recursive, so a function that locks one must not call another that
// locks the same one.
std::mutex g_jobs_mutex;
std::map<std::string, PrepareJobRecord> g_jobs;
std::mutex g_downloads_mutex;
std::map<std::string, PreparedDownload> g_downloads;

// An extraction of a request's archive on the decoding workers the pool
// has free.
// `should_stop`, when given, ends the extraction (archive::ReadStopped).
void extract_on_free_workers(const std::string& archive_path, const std::string& output_path,
                             const std::string& key, std::function<bool()> should_stop = {}) {
  // The workers stay in this local until the extraction returns, and the tuning is built from what
  // was really taken.
  const DecodeWorkers workers = take_decode_workers(decode_workers_for_one_read());
  archive::ReaderTuning tuning = request_read_tuning(workers);
  // The key probe passes no stop check, so its extraction runs to its own end; the prepare job
  // passes the check of its monitor job.
  tuning.should_stop = std::move(should_stop);
  appdb::extract_archive_trying_keys(archive_path, output_path, appdb::backup_key_candidates_after(key), tuning);
}

// The monitor job's end as its preparation ended: ready is ok, a stop is
// cancelled, anything else (no record included) an error.
std::string monitor_status(const std::optional<PrepareJobRecord>& record) {
  // Ready is tested first, then the stop flag, because a stopped preparation is also stored with
  // the status "error". For example, status "error" with stopped set gives "cancelled", and the
  // same status without it gives "error".
  if (record && record->status == "ready") return "ok";
  if (record && record->stopped) return "cancelled";
  return "error";
}

// A preparation that failed leaves nothing of its own: the SQL it began and
// its private folder, once nothing else is in it (a staged archive beside
// it goes with its own clean-up, which takes the folder then).
void remove_failed_output(const std::string& sql_path) noexcept {
  if (sql_path.empty()) return;
  std::error_code ec;
  fs::remove(sql_path, ec);
  const fs::path folder = fs::path(sql_path).parent_path();
  // rmdir refuses a folder that still holds something, and that refusal is ignored. For an upload,
  // upload_extract_cleanup tries the folder again after it has removed the archive.
  if (!folder.empty()) ::rmdir(folder.c_str());
}

// The language of a report: the job's own, else the one in the task status, else the default. The
// prepare job calls it inside the thread scope of its monitor job.
std::string report_lang(const std::string& lang) {
  if (!lang.empty()) return lang;
  std::string l = jobs::task_status().get_string("lang");
  return l.empty() ? config::DEFAULT_LANGUAGE : l;
}

void audit(const std::string& user, const std::string& action, const std::string& details, bool success) {
  // A copy of the callback, so it runs with no lock held.
  auto fn = archive_job_services().log_audit;
  if (!fn) return;
  try {
    fn(user, action, details, success);
  } catch (const std::exception& e) {
    // A failing audit is only logged. Thrown on, it would land in the prepare job's failure
    // branch, which deletes the SQL file that was just registered.
    core::log_warning("audit {}: {}", action, e.what());
  }
}

// ---- Archive threads ----

struct ThreadSet {
  // Guards the thread list and both flags; stop_cv waits on it too.
  std::mutex mutex;
  std::list<std::thread> threads;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool sweeper_started = false;
  // Destroying a std::thread that is still joinable terminates the process, so the set joins
  // whatever it holds before it goes.
  ~ThreadSet() { join_all(); }
  // Only the sweeper watches the stopping flag; other bodies run to their end, so this lasts as
  // long as the slowest of them. It must not be called from a tracked thread, which would then try
  // to join itself.
  void join_all() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex, so the sweeper cannot test the flag, miss this change and then sleep
      // through the notification.
      stopping = true;
    }
    stop_cv.notify_all();
    // The list is swapped out and joined without the lock, since the sweeper needs the mutex to
    // wake up and a running body may start another thread. Such late threads are caught by the
    // next round: if A starts B while A is being joined, round one joins A, round two joins B, and
    // round three finds the list empty and ends.
    for (;;) {
      std::list<std::thread> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(threads);
      }
      if (taken.empty()) break;
      for (std::thread& t : taken)
        if (t.joinable()) t.join();
    }
    std::lock_guard lock(mutex);
    // Both flags go back to their first state, so threads and a new sweeper can be started after a
    // join.
    stopping = false;
    sweeper_started = false;
  }
};

ThreadSet& thread_set() {
  // Built on first use. When that is after the registries above were initialised, it is destroyed
  // before them at exit, so threads joined by its destructor still find the registries alive.
  static ThreadSet set;
  return set;
}

}  // namespace

ArchiveJobServices& archive_job_services() {
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

void reset_archive_job_services() {
  std::lock_guard lock(g_services_mutex);
  g_services = ArchiveJobServices{};
}

double archive_now() {
  // Without a clock in the services the system clock is used. Record and entry ages are all
  // measured on this one function, so a replaced clock moves them together.
  const core::Clock* clock = archive_job_services().clock;
  const auto now = clock ? clock->now() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

std::string random_uuid_hex() {
  std::string b = core::random_bytes(16);
  // The version goes into the upper half of byte 6 and the variant into the top two bits of byte
  // 8; the other bits stay random. For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF. The cast to unsigned char keeps a byte above 0x7F from turning negative.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return core::hex_encode(b);
}

// ---- Registries ----

void put_prepare_job(const std::string& job_id, PrepareJobRecord record) {
  {
    std::lock_guard lock(g_jobs_mutex);
    // Copied and not moved, because the callback below is given the same record.
    g_jobs[job_id] = record;
  }
  std::function<void(const std::string&, const PrepareJobRecord&)> told;
  {
    std::lock_guard lock(g_services_mutex);
    told = g_services.record_stored;
  }
  // Called after the store and outside both locks, so the callback can read the new record with
  // get_prepare_job.
  if (told) told(job_id, record);
}

std::optional<PrepareJobRecord> get_prepare_job(const std::string& job_id) {
  std::lock_guard lock(g_jobs_mutex);
  auto it = g_jobs.find(job_id);
  if (it == g_jobs.end()) return std::nullopt;
  return it->second;
}

void put_prepared_download(const std::string& token, PreparedDownload entry) {
  std::lock_guard lock(g_downloads_mutex);
  g_downloads[token] = std::move(entry);
}

// Returns a copy and leaves the entry in place; take_prepared_download is the call that uses a
// token up.
std::optional<PreparedDownload> find_prepared_download(const std::string& token) {
  std::lock_guard lock(g_downloads_mutex);
  auto it = g_downloads.find(token);
  if (it == g_downloads.end()) return std::nullopt;
  return it->second;
}

// Lookup and removal happen under one lock, so of two callers with the same token only one gets
// the entry.
std::optional<PreparedDownload> take_prepared_download(const std::string& token) {
  std::lock_guard lock(g_downloads_mutex);
  auto it = g_downloads.find(token);
  if (it == g_downloads.end()) return std::nullopt;
  PreparedDownload out = std::move(it->second);
  g_downloads.erase(it);
  return out;
}

bool prepared_download_expired(const PreparedDownload& entry) {
  // The lifetime itself still counts as valid: an entry aged exactly 7200 seconds is accepted, one
  // aged 7200.5 is not.
  return archive_now() - entry.created > PREPARED_DOWNLOAD_TTL;
}

void reset_prepared_registries() {
  {
    std::lock_guard lock(g_jobs_mutex);
    g_jobs.clear();
  }
  std::lock_guard lock(g_downloads_mutex);
  g_downloads.clear();
}

void cleanup_prepared_downloads() {
  const double now = archive_now();
  std::vector<std::string> expired;
  {
    // Tokens are only collected here. take_prepared_download locks the same mutex and changes the
    // map, so calling it inside this loop would deadlock.
    std::lock_guard lock(g_downloads_mutex);
    for (const auto& [token, entry] : g_downloads)
      if (now - entry.created > PREPARED_DOWNLOAD_TTL) expired.push_back(token);
  }
  std::error_code ec;
  const std::string temp_root = fs::temp_directory_path(ec).string();
  for (const std::string& token : expired) {
    std::optional<PreparedDownload> entry = take_prepared_download(token);
    // An entry that someone else took after the tokens were collected is skipped, and its file is
    // left to whoever took it.
    if (!entry || entry->path.empty()) continue;
    std::error_code fe;
    if (fs::is_regular_file(entry->path, fe)) {
      fs::remove(entry->path, fe);
      if (fe) core::log_warning("_cleanup_prepared_downloads: nie usunięto {}: {}", entry->path, fe.message());
    }
    const std::string folder = fs::path(entry->path).parent_path().string();
    std::error_code de;
    // The empty test on temp_root matters: when the temporary directory cannot be determined it is
    // an empty string, and every path starts with that. rmdir leaves a folder that still holds
    // other files.
    if (!folder.empty() && !temp_root.empty() && folder.starts_with(temp_root) && fs::is_directory(folder, de))
      ::rmdir(folder.c_str());
  }
  std::lock_guard lock(g_jobs_mutex);
  for (auto it = g_jobs.begin(); it != g_jobs.end();) {
    // Records go by age alone, whatever their status. The final record is stored with a fresh
    // time, so its two hours count from the end of the preparation and not from its start.
    if (now - it->second.created > PREPARED_DOWNLOAD_TTL)
      it = g_jobs.erase(it);
    else
      ++it;
  }
}

// ---- The prepare job ----

void run_prepare_ozk_sql_job(const PrepareSqlJob& job) {
  // What the preparation tells goes to its monitor job too, and a stop of
  // that job reaches it.
  std::optional<jobs::JobThreadScope> job_scope;
  // Declared before the guard and therefore destroyed after it, so the message the guard may write
  // still goes to this monitor job.
  if (!job.monitor_id.empty()) job_scope.emplace(job.monitor_id);
  // Whatever ends the job, its record ends as ready or error.
  bool final_written = false;
  struct FinalGuard {
    const PrepareSqlJob& job;
    bool& written;
    // Used when nothing better is known; the failure branch below replaces it with the text of the
    // exception, if there is one.
    std::string error = "Błąd przygotowania pliku.";
    // Acts only when no final record was stored, for instance when the failure branch itself
    // throws. The message and the record have a try block each, so a failed message does not cost
    // the record that a waiting thread polls for. Nothing may leave a destructor that can run
    // during unwinding.
    ~FinalGuard() {
      if (written) return;
      try {
        if (job.use_task_monitor) {
          const std::string end = "❌ " + error;
          jobs::task_status().update_and_log({{"progress", 0}, {"message", end}, {"running", false}, {"error", true}},
                                             end);
        }
      } catch (...) {
      }
      try {
        put_prepare_job(job.job_id, PrepareJobRecord{"error", archive_now(), job.user, {}, {}, 0, error});
      } catch (...) {
      }
    }
  } guard{job, final_written};

  try {
    try {
      if (job.use_task_monitor) {
        jobs::TaskStatus& ts = jobs::task_status();
        long long current = 0;
        const core::json p = ts.get("progress");
        // Progress never moves back here: 0 becomes 5, while a job already at 40 stays at 40. A
        // value that is not a number counts as 0.
        if (p.is_number()) current = p.get<long long>();
        ts.update({{"message", "🔓 " + jobs::task_msg("Decrypting and decompressing {file}...", {{"file", job.file_name}})},
                   {"progress", std::max<long long>(5, current)},
                   {"error", false}});
      }
      std::string key = job.encryption_key ? core::trim(*job.encryption_key) : std::string();
      // A key that is missing or only blanks falls back to the configured backup key.
      if (key.empty()) key = appdb::backup_encryption_key();
      // A stop that came before the extraction is raised as the same exception a stopped read
      // gives, so the handler below treats both alike.
      if (jobs::run_stop_requested()) throw archive::ReadStopped();
      extract_on_free_workers(job.file_path, job.sql_path, key, jobs::run_stop_check());
      std::error_code ec;
      if (!fs::exists(job.sql_path, ec)) throw core::RuntimeFailure("Nie udało się rozpakować pliku");
      cleanup_prepared_downloads();
      // This form of file_size throws, so an unreadable size fails the preparation before a token
      // exists.
      const std::int64_t size = static_cast<std::int64_t>(fs::file_size(job.sql_path));
      const std::string token = random_uuid_hex();
      // Registered before the ready record is stored, so whoever reads the token from that record
      // can find its download.
      put_prepared_download(token, PreparedDownload{job.sql_path, job.sql_filename, job.user, archive_now()});
      audit(job.user, "download_backup_prepare",
            "File prepared for download: " + job.file_name + " → " + job.sql_filename + " (database: " + job.database +
                ", server: " + (job.sid ? std::to_string(*job.sid) : "None") + ")",
            true);
      // The final message and line first: the record's end releases the job.
      if (job.use_task_monitor) {
        const std::string done = "✅ " + jobs::task_msg("File prepared for download: {file}", {{"file", job.sql_filename}});
        jobs::task_status().update_and_log({{"progress", 100}, {"message", done}, {"running", false}, {"error", false}},
                                           done);
      }
      put_prepare_job(job.job_id,
                      PrepareJobRecord{"ready", archive_now(), job.user, token, job.sql_filename, size, {}});
      // Set only after the record is stored; from here on the guard leaves the record alone.
      final_written = true;
      const std::string lang = report_lang(job.lang);
      reports::OpsReportOptions o;
      o.send_email_report = job.send_email_report;
      o.send_gotify_report = job.send_gotify_report;
      o.email_subject = config::get_text(lang, "Report subject decrypt", {{"file", job.file_name}, {"timestamp", reports::report_timestamp_now()}});
      o.email_body = config::get_text(lang, "Report body decrypt ok", {{"file", job.file_name}, {"output", job.sql_filename}});
      o.filename_stem = "decrypt_" + job.database;
      o.metadata = nlohmann::ordered_json{{"database", job.database}, {"file", job.file_name}, {"output", job.sql_filename}};
      o.server_id = job.sid ? core::json(*job.sid) : core::json(nullptr);
      reports::finalize_ops_report(
          "decrypt", config::get_text(lang, "Decrypt report title", {{"file", job.file_name}}), job.user,
          {config::get_text(lang, "Database"), config::get_text(lang, "File"), config::get_text(lang, "Output file"),
           config::get_text(lang, "Size"), config::get_text(lang, "Status")},
          {{job.database, job.file_name, job.sql_filename, core::format_byte_size(size), "OK"}}, lang, o);
    } catch (const std::exception& e) {
      // A read that ended on the job's stop is a stop, whatever it says.
      const bool stopped = dynamic_cast<const archive::ReadStopped*>(&e) != nullptr && jobs::run_stop_requested();
      const std::string text = e.what();
      // Handed to the guard first: if a later step of this handler throws before the error record
      // is stored, the guard still reports the real cause. An empty text keeps the default.
      guard.error = text.empty() ? guard.error : text;
      core::log_error("_run_prepare_ozk_sql_job({}): {}", job.job_id, text);
      // Done before the error record is stored. That record lets the cleanup thread go on, and
      // where the SQL shares a folder with the uploaded archive, a leftover file would stop the
      // folder from being removed.
      remove_failed_output(job.sql_path);
      if (job.use_task_monitor) {
        const std::string end = stopped ? "⛔️ " + jobs::task_msg("Operation cancelled by user.") : "❌ " + text;
        // A stop also sets the error flag in the task status; only the message differs here, and
        // the stopped field of the record carries the distinction.
        jobs::task_status().update_and_log({{"progress", 0}, {"message", end}, {"running", false}, {"error", true}},
                                           end);
      }
      PrepareJobRecord failed{"error", archive_now(), job.user, {}, {}, 0, text};
      failed.stopped = stopped;
      put_prepare_job(job.job_id, failed);
      final_written = true;
      const std::string lang = report_lang(job.lang);
      reports::OpsReportOptions o;
      o.send_email_report = job.send_email_report;
      o.send_gotify_report = job.send_gotify_report;
      o.email_subject =
          config::get_text(lang, "Report subject decrypt error", {{"file", job.file_name}, {"timestamp", reports::report_timestamp_now()}});
      o.email_body = config::get_text(lang, "Report body decrypt error", {{"file", job.file_name}, {"err", text}});
      o.filename_stem = "decrypt_" + job.database;
      o.server_id = job.sid ? core::json(*job.sid) : core::json(nullptr);
      reports::finalize_ops_report("decrypt", config::get_text(lang, "Decrypt report title", {{"file", job.file_name}}),
                                   job.user,
                                   {config::get_text(lang, "Database"), config::get_text(lang, "File"),
                                    config::get_text(lang, "Status")},
                                   {{job.database, job.file_name, "ERROR: " + text}}, lang, o);
    }
  } catch (const std::exception& e) {
    // Reached when the failure branch itself throws, for instance while making its report. The
    // guard lives outside this try block, so it still runs afterwards if no final record was
    // stored.
    core::log_error("_run_prepare_ozk_sql_job({}): {}", job.job_id, e.what());
  }
}

namespace {

// Has no time limit and keeps polling while the record is absent, so it depends on the prepare job
// storing a final record on every way out. The running record must be followed by a started job,
// or this never returns.
void wait_for_end(const std::string& job_id) {
  for (;;) {
    std::optional<PrepareJobRecord> r = get_prepare_job(job_id);
    if (r && (r->status == "ready" || r->status == "error")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// A release that fails is logged and goes no further, so the cleanup that called it still ends
// normally.
void release_quietly(const std::string& monitor_id, const std::string& status) {
  try {
    jobs::release_job(monitor_id, status);
  } catch (const std::exception& e) {
    core::log_error("release_job({}): {}", monitor_id, e.what());
  }
}

}  // namespace

void download_prepare_cleanup(const std::string& job_id, const std::string& monitor_id) {
  try {
    wait_for_end(job_id);
  } catch (const std::exception& e) {
    core::log_error("_download_prepare_cleanup: {}", e.what());
  }
  release_quietly(monitor_id, monitor_status(get_prepare_job(job_id)));
}

void upload_extract_cleanup(const std::string& job_id, const std::string& archive_path, const std::string& work_dir,
                            const std::string& monitor_id) {
  try {
    wait_for_end(job_id);
  } catch (const std::exception& e) {
    core::log_error("_upload_extract_cleanup: {}", e.what());
  }
  std::error_code ec;
  // Only removed after the wait, because the job reads the archive until its record has ended.
  if (fs::is_regular_file(archive_path, ec)) fs::remove(archive_path, ec);
  // If the finished SQL file lies in this folder, rmdir fails and the folder stays until the
  // download's own clean-up.
  if (fs::is_directory(work_dir, ec)) ::rmdir(work_dir.c_str());
  // Released last, so the monitor job does not show its end while the uploaded archive is still
  // being removed.
  release_quietly(monitor_id, monitor_status(get_prepare_job(job_id)));
}

// ---- Key probe ----

std::optional<std::string> validate_ozk_archive_key(const std::string& archive_path,
                                                    const std::optional<std::string>& encryption_key) {
  const std::string key = encryption_key ? core::trim(*encryption_key) : std::string();
  // The two cheap checks come first, so a blank or malformed key is refused before any folder is
  // made or archive read.
  if (key.empty()) return "Brak klucza szyfrowania kopii";
  if (!appdb::validate_master_encryption_key(key)) return "Nieprawidłowy format klucza Fernet";
  // Made outside the try block, which is why its failure reaches the caller while a failed
  // extraction becomes an answer.
  const std::string dir = make_private_temp_dir("ozk_probe_");
  const std::string probe = (fs::path(dir) / "probe.sql").string();
  std::optional<std::string> answer;
  try {
    extract_on_free_workers(archive_path, probe, key);
    std::error_code ec;
    if (!fs::is_regular_file(probe, ec)) answer = "Nie udało się odszyfrować pliku .ozk";
  } catch (const std::exception& e) {
    core::log_warning("Walidacja klucza .ozk nie powiodła się: {}", e.what());
    // The log gets the exact cause; the caller gets one general text for a wrong key and a damaged
    // archive alike.
    answer = "Nieprawidłowy klucz lub uszkodzony plik .ozk";
  }
  remove_temp_folder(dir);
  return answer;
}

// ---- Threads ----

bool start_archive_thread(std::function<void()> body) {
  ThreadSet& set = thread_set();
  // Held while the thread is created and listed, so join_all sees either no thread or one it can
  // join.
  std::lock_guard lock(set.mutex);
  try {
    set.threads.emplace_back([body = std::move(body)] {
      // An exception that left the thread function would terminate the process.
      try {
        body();
      } catch (const std::exception& e) {
        core::log_error("archive thread: {}", e.what());
      } catch (...) {
        core::log_error("archive thread: unknown failure");
      }
    });
  } catch (const std::system_error& e) {
    core::log_error("archive thread could not start: {}", e.what());
    return false;
  }
  return true;
}

void join_archive_threads() { thread_set().join_all(); }

void start_prepared_sweeper() {
  ThreadSet& set = thread_set();
  {
    std::lock_guard lock(set.mutex);
    // Tested and set under one lock, so two simultaneous calls start one sweeper. The lock is
    // released before start_archive_thread, which takes the same mutex.
    if (set.sweeper_started) return;
    set.sweeper_started = true;
  }
  start_archive_thread([&set] {
    std::unique_lock lock(set.mutex);
    while (!set.stopping) {
      // Waits with the mutex released. It returns true as soon as stopping is set, which ends the
      // thread, and false after ten minutes, which leads to a sweep; the predicate keeps a
      // spurious wake-up from counting as either.
      if (set.stop_cv.wait_for(lock, std::chrono::minutes(10), [&set] { return set.stopping; })) break;
      // The sweep deletes files, so it runs unlocked and other threads can be started or a stop
      // requested meanwhile. The mutex is taken again before the loop tests stopping, so a stop
      // made during a sweep is seen at once.
      lock.unlock();
      try {
        cleanup_prepared_downloads();
      } catch (const std::exception& e) {
        core::log_warning("_cleanup_prepared_downloads: {}", e.what());
      }
      lock.lock();
    }
  });
}

// ---- Files ----

std::string make_private_temp_dir(const std::string& prefix) {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) root = "/tmp";
  std::string templ = (root / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X letters in place, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw core::os_error_from_errno("mkdtemp " + templ);
  return std::string(buf.data());
}

void remove_temp_folder(const std::string& dir) noexcept {
  try {
    if (dir.empty()) return;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Each removal has its own error code, so one file that cannot be removed does not end the
      // loop, which watches ec. Subfolders are not entered: one with content stays, and the folder
      // with it.
      std::error_code re;
      fs::remove(it->path(), re);
    }
    ::rmdir(dir.c_str());
  } catch (...) {
  }
}

std::string sql_name_for(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  // Only the last extension is replaced: "shop.full.ozk" gives "shop.full.sql", while "dump" gives
  // "dump.sql" and ".ozk" gives ".ozk.sql".
  if (dot == std::string::npos || dot == 0) return file_name + ".sql";
  return file_name.substr(0, dot) + ".sql";
}

}  // namespace quorvane::pipelines
