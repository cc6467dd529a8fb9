// Prepared SQL downloads: the prepare job, its two in-memory registries and
// the archive key probe.
//
// A starter (the prepare route for an archive of a repository, or the upload
// route in "extract_sql" mode) writes a running record into the job
// registry `prepare_ozk_jobs`, then starts run_prepare_ozk_sql_job on an
// archive thread. The job decrypts the archive into a private folder,
// registers the SQL file under a random one-time token in
// `prepared_downloads` (the entry names its owner) and turns the record into
// a ready or error record (in the thread scope of its monitor job, which
// ends as the preparation did); a scope guard writes the error record on every
// way out, so a waiting thread always sees an end. Both registries live in
// memory only, one mutex each held for one access; entries are replaced
// whole. Entries older than PREPARED_DOWNLOAD_TTL are swept at each start,
// after each successful job and every ten minutes by the sweeper thread; a
// token past its lifetime is refused even before a sweep removed it.
//
// Archive threads (workers, waiting threads, the sweeper) are tracked and
// joined when the process ends; no exception leaves one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorvane::pipelines {

// Lifetime of a download entry and of a job record, in seconds.
inline constexpr double PREPARED_DOWNLOAD_TTL = 7200;

// One record of `prepare_ozk_jobs`.
struct PrepareJobRecord {
  std::string status;  // "running", "ready", "error"
  double created = 0;
  std::string user;
  std::string download_token;  // ready
  std::string download_name;   // ready
  std::int64_t size_bytes = 0;  // ready
  std::string error;            // error
  bool stopped = false;         // error: the monitor job's stop ended it
};

// One entry of `prepared_downloads`.
struct PreparedDownload {
  std::string path;
  std::string name;
  std::string owner;  // user who may fetch it
  double created = 0;
};

// What the archive jobs reach outside their module. Defaults: no audit
// (the web layer sets it at start), the system clock.
struct ArchiveJobServices {
  std::function<void(const std::string& user, const std::string& action, const std::string& details, bool success)>
      log_audit;
  const core::Clock* clock = nullptr;
  // Told each record put_prepare_job has just stored (tests read the job
  // at that moment).
  std::function<void(const std::string& job_id, const PrepareJobRecord& record)> record_stored;
};
ArchiveJobServices& archive_job_services();
void reset_archive_job_services();

// Seconds since the epoch on the services' clock.
double archive_now();

// 32 lower-case hexadecimal digits of a random version-4 UUID (RAND_bytes).
std::string random_uuid_hex();

// ---- Registries (each call one atomic access) ----

void put_prepare_job(const std::string& job_id, PrepareJobRecord record);
std::optional<PrepareJobRecord> get_prepare_job(const std::string& job_id);
void put_prepared_download(const std::string& token, PreparedDownload entry);
std::optional<PreparedDownload> find_prepared_download(const std::string& token);
// Removes and returns the entry when it is still there.
std::optional<PreparedDownload> take_prepared_download(const std::string& token);
// True when the entry's age is past the TTL.
bool prepared_download_expired(const PreparedDownload& entry);
// Empties both registries (tests).
void reset_prepared_registries();

// The expiry sweep of both registries (files of expired entries removed;
// their folder too when empty and inside the temporary directory).
void cleanup_prepared_downloads();

// ---- Jobs ----

struct PrepareSqlJob {
  std::string job_id;
  std::string file_path;  // the archive (a local file)
  std::string sql_path;
  std::string sql_filename;
  std::string user;
  std::string database;
  std::string file_name;
  std::optional<std::int64_t> sid;
  std::optional<std::string> encryption_key;
  bool use_task_monitor = false;
  // The job of the registry that shows this preparation (empty: none): the
  // worker runs in its thread scope, so that its messages and log lines are
  // the job's and a stop of that job ends the extraction.
  std::string monitor_id;
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string lang = "en";
};
// The prepare job; never throws.
void run_prepare_ozk_sql_job(const PrepareSqlJob& job);

// Waits (0.5 s polls) until the record of `job_id` is "ready" or "error",
// then releases the monitor job as the preparation ended: "ok" when ready,
// "cancelled" after its stop, else "error" (its message the failure's). The upload form also removes the uploaded
// archive and its folder when empty.
void download_prepare_cleanup(const std::string& job_id, const std::string& monitor_id);
void upload_extract_cleanup(const std::string& job_id, const std::string& archive_path, const std::string& work_dir,
                            const std::string& monitor_id);

// The archive key probe: nothing when the key opens the archive, else the
// refusal text. Only a failure to make its folder is thrown.
std::optional<std::string> validate_ozk_archive_key(const std::string& archive_path,
                                                    const std::optional<std::string>& encryption_key);

// ---- Archive threads ----

// Starts `body` on a tracked thread; false when the thread cannot start.
// Exceptions of the body are logged and stop there.
bool start_archive_thread(std::function<void()> body);
// Joins every archive thread started so far (also run at process exit).
void join_archive_threads();
// Starts the ten-minute sweeper (once); stopped and joined by
// join_archive_threads.
void start_prepared_sweeper();

// A new private (0700) folder "<prefix><random>" in the process temporary
// directory. Throws core::OsError.
std::string make_private_temp_dir(const std::string& prefix);
// Removes every file in `dir`, then the folder; errors ignored.
void remove_temp_folder(const std::string& dir) noexcept;
// The file name without its last extension (a leading dot starts none),
// followed by ".sql".
std::string sql_name_for(const std::string& file_name);

}  // namespace quorvane::pipelines
