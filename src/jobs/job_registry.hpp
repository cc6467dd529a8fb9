// Job registry: the running operations, their records and the recent ones.
//
// Every long operation (manual backups, restores, migrations, test
// databases, plan runs, uploads, prepared SQL downloads) holds a slot here while it runs. The starter makes
// a unique job id and calls acquire_job; the worker thread reports with
// touch_job and set_job_details and calls release_job once at the end (on
// success, failure and cancellation alike). A released job is archived at
// the head of the recent list (at most RECENT_JOBS_MAX) and written to the
// job table; running jobs are written as heartbeats at most every 10 s.
//
// A job record is a JSON object with the keys label, started, message,
// progress, server_name, kind, plan_id, phase, done, total, ok, errors,
// current_item, item_progress, status ("running" until it ends), log,
// details, scope (what the job acts on: a list of {"server_id": id,
// "databases": [names]}, an empty database list meaning the whole server)
// and started_by (the signed-in user who started it, "" for the scheduler);
// an archived record also has id and finished (epoch seconds).
// Records reloaded from the job table lack item_progress.
//
// The registry lock guards the running jobs, the recent list and every
// record in them; it comes before the cancel-set lock and the task status
// lock, and it is never held while the database is used.
//
// Typical worker:
//   if (!jobs::acquire_job(id, label)) return refuse(jobs::job_slots_full_message(lang));
//   std::thread([id] {
//     try { ...; jobs::touch_job(id, {.message = "...", .progress = 40}); ...;
//           jobs::release_job(id, "ok"); }
//     catch (const jobs::BackupCancelled&) { jobs::release_job(id, "cancelled"); }
//     catch (const std::exception&) { jobs::release_job(id, "error"); }
//   }).detach();
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorvane::jobs {

inline constexpr int RECENT_JOBS_MAX = 40;
inline constexpr int OPERATION_JOBS_LOG_MAX = 200;
// Log lines a running record keeps, and the length each line is cut to.
inline constexpr int RUNNING_JOB_LOG_MAX = 80;
inline constexpr int JOB_LOG_LINE_MAX = 240;
// The length a job's message is kept to (in its row too); a log line that
// is the job's message is kept whole up to it.
inline constexpr int JOB_MESSAGE_MAX = 2000;

// The updates of one touch_job call; an absent member leaves its key.
struct JobUpdate {
  std::optional<std::string> message = std::nullopt;   // stored unchanged; "" clears
  std::optional<long long> progress = std::nullopt;    // not bounded
  std::optional<std::string> server_name = std::nullopt;
  std::optional<std::string> phase = std::nullopt;
  std::optional<long long> done = std::nullopt;
  std::optional<long long> total = std::nullopt;
  std::optional<long long> ok = std::nullopt;
  std::optional<long long> errors = std::nullopt;
  std::optional<std::string> current_item = std::nullopt;
  std::optional<long long> item_progress = std::nullopt;  // bounded to 0..100
  // Cut to 240 characters unless it is the record's message (then kept to
  // JOB_MESSAGE_MAX); "" adds nothing.
  std::optional<std::string> log_line = std::nullopt;
  // The message is the run's end: no stop line comes after it. With
  // ends_job (the run is the job's whole run, not one of a series) the row
  // is written at once with the status that end tells (end_status), which
  // is what a recovery of a process killed from here on closes it as; a
  // later message that is no such end takes it back.
  bool tells_end = false;
  bool ends_job = false;
  bool end_error = false;  // that end is a failure (a message without ⛔️ or ❌ of its own)
};

// Decides whether a job record is shown (and may be stopped) in a caller's
// answer; an unset filter keeps every job. It may be called with the
// registry lock held: it decides from the record alone.
using JobFilter = std::function<bool(const core::json& record)>;

// ---- Functions: the registry ----

// Registers a running job. `fields` may hold kind, plan_id, phase, done,
// total, ok, errors, current_item, item_progress, scope (see job_scope) and
// started_by (others are ignored),
// and takes_slot false for a job that is recorded but holds no slot, and
// unpublished true for a job that holds its slot but is not written to the
// job table until publish_job (a start that may still be refused leaves no
// row behind). False, with nothing changed, when the slot limit is reached or a job with
// the same plan_id (same value and type) runs. Throws InvalidValueError when
// a counter field is not a whole number (nothing is registered then).
bool acquire_job(const std::string& job_id, const std::string& label = {},
                 const core::json& fields = core::json::object());

// Applies the updates to a running job, then writes a heartbeat (at most
// every 10 s). A job that does not run is ignored.
void touch_job(const std::string& job_id, const JobUpdate& update);

// Writes a stop request's message and log line into the record of a job
// that still runs and has not told its end, in one step under the registry
// lock; false (and nothing written) for a job that ended or told its end.
// The record in memory only: the caller writes the job's row once it holds
// no stop guard (maybe_persist_running_job(job_id, true)). The line is
// never the job's final message: a job released otherwise than
// "cancelled" that told nothing since ends on the message it had before.
bool mark_job_stopping(const std::string& job_id, const std::string& message);
// Adds the line that a stop came too late for the job ("⛔️ " and
// `sentence`) to the log of a job that still runs, once, whether or not it
// has told its end (the phase stays; a job that has told its end takes the
// sentence into its final message, which stays the log's last line); false
// for a job that does not run. In memory only, like mark_job_stopping. A job
// that ends before the line is written gets it at its release, before its
// final line, and a job released otherwise than "cancelled" has the
// sentence in its final message.
bool note_stop_too_late(const std::string& job_id, const std::string& sentence);

// Notes a staging file of a running job (written to its row at once), so
// that the sweep that closes the job as interrupted can remove it.
void add_job_staging_file(const std::string& job_id, const std::string& path);
// The same for several files at once, in one write of the row.
void add_job_staging_files(const std::string& job_id, const std::vector<std::string>& paths);
// The same for any item of the staging list: a path (a text) or an entry
// of something a run leaves in a repository (repo/upload_leftovers.hpp).
// An item already on the list is not added twice; null is ignored.
void add_job_staging_entry(const std::string& job_id, const core::json& item);
// Takes an item off a running job's staging list once what it names is
// gone (written to its row at once). An item not on the list is ignored.
void drop_job_staging_entry(const std::string& job_id, const core::json& item);
// Puts `item` in the place of `old` on a running job's staging list, in one
// write of its row (added when `old` is not there).
void replace_job_staging_entry(const std::string& job_id, const core::json& old, const core::json& item);

// Writes a running job's row now, with `current_item` as its current item,
// instead of on the heartbeat's next beat: a run calls it before it changes
// anything (a restore before it drops a database), so that a process killed
// a moment later leaves the job to be closed as interrupted, naming what it
// worked on. False for a job that does not run; a row that cannot be
// written is logged as a warning, as the heartbeat's writes are.
bool persist_running_job_now(const std::string& job_id, const std::string& current_item);

// Replaces the detail rows of a running job; null or an empty list changes
// nothing.
void set_job_details(const std::string& job_id, const core::json& details);
// Adds one detail row to a running job (in the place of a row of the same
// "db", else at the end) and writes its row now: what a run completed stays
// told when its process is killed a moment later. A row that is no object,
// or a job that does not run, is ignored.
void note_job_detail_row(const std::string& job_id, const core::json& row);

// Archives a running job with its final status (normalize_job_status) and,
// when given, its final detail rows (an empty list clears them, null keeps
// the rows stored before); its message ends its log whole, once
// (end_log_on_message); writes it
// to the job table. Always brings the job count and the running/cancel flags
// up to date, also for a job that does not run.
void release_job(const std::string& job_id, const std::string& status = "finished",
                 const std::optional<core::json>& details = std::nullopt);

// Removes a job that never started its work: no history, no table row.
void drop_unstarted_job(const std::string& job_id);

// Lets an unpublished job's record reach the job table from now on (the
// next heartbeat writes it). A published or unknown job is left alone.
void publish_job(const std::string& job_id);

// The scope of a job on one server: [{"server_id": id, "databases": names}]
// (an empty list when the server is not known).
core::json job_scope(std::optional<std::int64_t> server_id, const std::vector<std::string>& databases = {});
// Appends the entries of `more` to the scope `scope` (entries of one server
// are merged).
core::json merge_job_scopes(const core::json& scope, const core::json& more);
// A scope as the record keeps it: entries that are objects with an integer
// server_id (or null) and a list of database names; anything else dropped.
core::json normalize_job_scope(const core::json& scope);
// The first entry's server id, when it is a whole number that fits a table
// integer.
std::optional<long long> first_scope_server(const core::json& scope);

// The final status for `status` (or the record's own) and the record's
// error count: "cancelled", "error", "ok" or the lower-cased word.
std::string normalize_job_status(const core::json& status, const core::json& meta);

// The job slot limit (10000).
int max_concurrent_jobs();
// "The concurrent job limit ({limit}) ..." in `lang` (default language when
// empty), with the limit filled in.
std::string job_slots_full_message(const std::optional<std::string>& lang = std::nullopt);

// ---- Functions: public views ----

// The flat view of one job record (20 keys, plus details on request).
// `now` defaults to the current time. Throws InvalidValueError for a value
// that is not a number where one is needed.
core::json job_public_view(const std::string& jid, const core::json& meta, std::optional<double> now = std::nullopt,
                           bool finished = false, bool include_details = false);
// The views of all running jobs, in registration order, one reference time
// (only those `keep` keeps).
core::json jobs_snapshot(const JobFilter& keep = {});
// The views of the running rows of the job table that no job of this
// process holds (another console's jobs, or those of a process that ended,
// until the sweep closes them), as their rows last told them: elapsed_sec
// as stored, heartbeat (epoch seconds or null) and elsewhere true; such a
// job cannot be stopped from here. Only those `keep` keeps; read from the
// job table on every call.
core::json jobs_elsewhere_snapshot(const JobFilter& keep = {});
// The views of the newest finished jobs in memory (limit: 0/null gives 20,
// then 1..40), of those `keep` keeps.
core::json recent_jobs_snapshot(const core::json& limit = 20, const JobFilter& keep = {});

// ---- Functions: job result details ----

// Backup results to detail rows (db, status, file, size_kb, compression_pct,
// compression_info, server_id, repository_id).
core::json backup_results_to_job_details(const core::json& backup_results);
// Test-restore results to detail rows (db, status, file, target_db, detail
// cut to 800 characters).
core::json test_restore_results_to_job_details(const core::json& test_results);

// ---- Getters ----

int active_jobs_count();
// The running job ids, in registration order (only those `keep` keeps).
std::vector<std::string> active_job_ids(const JobFilter& keep = {});
// A copy of a running job's record.
std::optional<core::json> active_job(const std::string& job_id);
// The same for a job whose record may be written to the job table (nothing
// for an unpublished one).
std::optional<core::json> publishable_active_job(const std::string& job_id);
// The full view (finished false, with details) of a running job, else of
// the newest recent job with that id (finished true); built under the lock.
// A job that `keep` does not keep is not found.
std::optional<core::json> job_detail_view_from_memory(const std::string& job_id, const JobFilter& keep = {});
// Copies of the archived records, newest first.
std::vector<core::json> recent_jobs();

// Makes a record's message the last line of its log, whole (up to
// JOB_MESSAGE_MAX), once: a last line that is the message cut to
// JOB_LOG_LINE_MAX becomes the whole message, an earlier line that is the
// message moves to the end, and a message told nowhere in the log is added.
// An empty message changes nothing; the log is kept to
// OPERATION_JOBS_LOG_MAX lines.
void end_log_on_message(core::json& log, const core::json& message);

// Adds `sentence` to the message of job `job_id`, which has ended (what
// became of a database its run left, settled later): in the recent list and
// in its row. A message that holds the sentence already keeps it once (the
// sweeps of two consoles may both settle what a row left). A row that
// cannot be written is logged; never throws.
void add_to_ended_job_message(const std::string& job_id, const std::string& sentence);

// Puts records loaded from the job table into the recent list: merged with
// the records already there (the in-memory copy wins for the same id),
// newest finish first, at most RECENT_JOBS_MAX. A record with "listed"
// (epoch seconds: a row closed by a sweep joins when it is closed) is
// placed by that time instead of its finish.
void merge_recent_jobs(const std::vector<core::json>& loaded);

// Start-up recovery (see job_recovery.hpp); kept here for the start-up code.
void hydrate_recent_jobs_from_db();

// Seconds since the Unix epoch of the wall clock the jobs module uses.
double now_epoch();

namespace detail {
// Empties the registry and the recent list, resets the task status and the
// cancel state (tests).
void reset_registry();
}  // namespace detail

}  // namespace quorvane::jobs
