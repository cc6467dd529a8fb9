// The values of one backup run, shared by the run's frame and its stages.
//
// The frame (run_backup) creates the context, the stages fill it in order:
// set-up (repository, staging, names, server, backup folder), dump, archive,
// upload and completion. Each stage reads what the earlier ones left and
// ends the run early only by throwing: an error whose text is the message
// for the user, or jobs::BackupCancelled. Stages never delete staging files;
// the frame's clean-up does, in every outcome.
//
// The functions below are the stages and their pure helpers, exposed for
// the pipeline's own tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db_engines/base.hpp"
#include "pipelines/backup.hpp"

namespace quorvane::archive::detail {
class GrowingArchive;
}  // namespace quorvane::archive::detail

namespace quorvane::pipelines {

struct DumpLookups;

// Progress reporting and cancel checks bound to one run. Shared with the
// helper threads, so it outlives the run's stack frame when a helper does.
class RunSignals {
 public:
  // `batch`: the run is one database of a job over several, whose own
  // progress is the job's item progress.
  RunSignals(std::optional<std::string> job_id, BackupProgressCallback callback, bool batch = false);
  // Clamps to 0..100 (NaN gives 0), stores progress (and a non-empty
  // message) in the task status and in the run's own job record, and calls
  // the callback, swallowing its errors. Without a message the callback
  // gets the last message this run emitted (never one another run wrote
  // into the shared status).
  void emit(double pct, const std::optional<std::string>& message = std::nullopt) const;
  // The progress this run emitted last (0 before the first).
  int last_progress() const { return last_progress_.load(); }
  bool cancelled() const;
  // Throws BackupCancelled("cancelled") when cancelled().
  void check_cancel() const;
  const std::optional<std::string>& job_id() const { return job_id_; }

 private:
  std::optional<std::string> job_id_;
  BackupProgressCallback callback_;
  bool batch_ = false;
  mutable std::mutex last_message_mutex_;
  mutable std::optional<std::string> last_message_;  // guarded by last_message_mutex_
  mutable std::atomic<int> last_progress_{0};
};

struct BackupRunContext {
  BackupArgs args;
  std::shared_ptr<RunSignals> signals;

  // set-up
  std::optional<long long> rid;
  bool repo_is_s3 = false;
  std::string bdir_stored;
  std::string repo_user;
  std::string repo_pass;
  std::optional<std::string> server_name;
  std::string repo_name;
  std::filesystem::path temp_dir;
  std::string filename;
  std::string ext = ".ozk";
  bool use_ozk = true;
  std::string compressed_name;
  std::optional<std::filesystem::path> local_sql_path;
  std::optional<std::filesystem::path> local_archive_path;
  std::string server_engine = "postgres";
  std::optional<db_engines::ServerCredentials> creds;
  std::string host;
  std::string port;
  std::string dbuser;
  std::string pg_password;
  std::string folder_name;
  std::string target_dir;
  std::string final_path;
  // What the PostgreSQL dump waits for before it starts (the client program
  // chosen for the server, the database's size and attributes), looked up
  // on helper threads while the set-up prepares the repository; nothing
  // when not begun (the dump stage then looks them up itself).
  std::shared_ptr<DumpLookups> dump_lookups;

  // dump
  double start_dump = 0;
  std::vector<std::string> stderr_lines;
  int process_returncode = 0;
  double elapsed_dump = 0;
  std::uint64_t original_size = 0;
  std::string result = "OK";

  // archive, upload
  // The archive begun while the dump is still written (nothing when it
  // could not be begun: the archive stage then makes it from the dump).
  std::shared_ptr<archive::detail::GrowingArchive> growing_archive;
  double elapsed_compress = 0;
  std::uint64_t archive_bytes = 0;
  std::uint64_t uploaded_size = 0;
  std::optional<std::string> s3_key;  // object key of an S3 upload
};

// ---- Stages ----

void setup_stage(BackupRunContext& ctx);
// Begins the dump's lookups for the connection values in ctx (host, port,
// dbuser, pg_password) and `creds` (the server's row; none: the
// application's own server).
void begin_dump_lookups(BackupRunContext& ctx, const std::optional<db_engines::ServerCredentials>& creds);
// Waits a bounded time for lookups that were begun and are no longer needed.
void settle_dump_lookups(BackupRunContext& ctx);
void pg_dump_stage(BackupRunContext& ctx);
void adapter_dump_stage(BackupRunContext& ctx);
void dump_checks(BackupRunContext& ctx);
void archive_stage(BackupRunContext& ctx);
// Begins the archive of the dump that is being written to the staging SQL
// file, so that its compression keeps pace with the dump; `dump_estimate`
// is the dump's expected size in bytes (0: unknown).
void begin_growing_archive(BackupRunContext& ctx, std::int64_t dump_estimate);
void upload_stage(BackupRunContext& ctx);
core::json completion_stage(BackupRunContext& ctx);

// The result row of the archive `file` of `size` bytes the run stored.
core::json stored_archive_row(const BackupRunContext& ctx, const std::string& file, std::uint64_t size);
// Names the archive `file` of `size` bytes, just placed whole in the
// repository, in the run's job record (its detail row), so that a process
// killed from here on leaves a record naming it. Nothing without a job.
void note_stored_archive(const BackupRunContext& ctx, const std::string& file, std::uint64_t size);
// The job's detail row that note_stored_archive writes.
core::json stored_archive_detail(const BackupRunContext& ctx, const std::string& file, std::uint64_t size);

// ---- Helpers ----

// Removes a staging file at once, leaving the system's freeing of its
// blocks (a tenth of a second and more for a large dump) to a thread of its
// own. Nothing when the file is gone; core::OsError when its name stays.
void remove_staging_file(const std::filesystem::path& path);

// The server id as a whole number when it names a server (not none, not 0,
// not empty); the id's integer value or 0 for the staging stem.
bool has_server(const repo::RecordId& server_id);
long long staging_sid(const repo::RecordId& server_id);
// Throws core::RuntimeFailure unless `db` is one plain path component.
void assert_db_name_is_path_component(const std::string& db);
// The SQL file name of a run (pattern setting, server name).
std::string backup_sql_filename(const std::string& db, const repo::RecordId& server_id);
// ("ozk", ".ozk"), or throws core::RuntimeFailure with the refusal text.
std::pair<std::string, std::string> backup_compression_plan();
// `filename` with its last ".sql" replaced by `ext`.
std::string compressed_name_for(const std::string& filename, const std::string& ext);
// The n-th candidate of an archive name: "x.ozk", "x_2.ozk", "x_3.ozk" ...
std::string numbered_name(const std::string& name, int n);
// The name a backup of `db` named `name` takes in its database folder under
// `parent` (a server folder or a repository root): `name` itself where the
// folder keeps letter case or the name tells the database, else the
// database's cleaned name + "_" + `name`. Throws core::RuntimeFailure where
// no such name tells `db` from a database spelt like it in a folder that
// ignores case (the pattern leaves the database out).
std::string name_telling_database(const std::string& parent, const std::string& db, const std::string& name,
                                  const std::optional<std::string>& username = std::nullopt,
                                  const std::optional<std::string>& password = std::nullopt);
// Dump-size estimate: 0 for 0 or less, else max(4 x size, 256 MiB).
std::int64_t pg_dump_size_estimate(std::int64_t db_size_bytes);
// 1..98: the position of `progress` within the dump band 5..45.
int dump_display_percent(int progress);
// The adapter's 0..100 mapped into 5..45.
int adapter_progress_value(double percent);
// The archive writer's 0..100 mapped into 45..90.
int archive_progress_value(int percent);
// The compression level setting ("6" when empty), clamped; throws
// core::InvalidValueError for text that is not an integer.
int compression_preset_from(const std::optional<std::string>& setting);
// The workers setting: nothing when empty or not an integer, else >= 1.
std::optional<int> compression_workers_from(const std::optional<std::string>& setting);
// The shortest decimal that reads back as round(x, 2), with at least one
// digit after the point ("12.5", "33.33", "200.0").
std::string ratio_text(std::uint64_t compressed, std::uint64_t original);
// Round to two decimals.
double round2(double value);

}  // namespace quorvane::pipelines
