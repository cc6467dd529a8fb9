// Test databases made from a backup.
//
// A test database `<name>_test` is one backup of database `<name>` loaded
// into a database of its own on the default PostgreSQL server (the active
// server of the runtime settings), so that a backup can be looked at without
// touching the original. The backup is found where the catalogue finds it:
// in the server folder of the active server inside the chosen repository
// (the active one when none is named; local, SMB or S3), or in the older
// layout without a server folder when only that one holds it. The worker
// unpacks the backup into a private staging folder of its own (an .ozk
// archive through the archive reader, decrypted as it downloads for a
// remote repository; 7-Zip and gzip files through 7-Zip), picks the dump
// file, ends the sessions of the test database, drops and re-creates it
// with psql and loads the dump with psql (plain SQL) or pg_restore (archive
// formats), reporting every step in the global task status and ending with
// one history line and, when it did not stop, a test-restore report of its
// one database (sent nowhere), which the dashboard's last test restore reads.
//
// A creation runs as a job: its staging folder and the test database are on
// the job's staging list before the first byte and before the CREATE, so a
// killed process leaves the job to be closed as interrupted with both
// removed. A server that gives no sign of life while a client works on it
// (every statement of the preparation and the CREATE too, and the import:
// pipelines/server_watch.hpp) ends the run within the minute with a failure
// naming it. A run that ends before its test database holds its data
// (stopped, or failed after its CREATE was sent) removes the database it
// made, its identity checked; one whose server does not answer is dropped
// once it answers again and stays on the job's staging list until then, and
// one whose CREATE got no answer (no identity to check) is left. The final
// message says which. The job ends "ok", "error" or "cancelled".
//
// The test name is checked against the database-name rule and the protected
// names (the system databases and the application's own) before anything
// runs and again right before the first statement; a plain-SQL dump must
// hold no psql meta-command, \connect included, so that the load stays in
// the test database. The children get only their own environment (the
// server's password in PGPASSWORD, nothing of the console's settings), no
// input and no controlling terminal. The staging folder is removed with its
// content however the run ends. One creation runs at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/target_claim.hpp"

namespace quorvane::pipelines {

// ---- Constants ----

// Name prefix of a run's private staging folder inside the staging root.
inline constexpr const char* kTestDbStagingPrefix = "qv_testdb_";
// Longest part of an import output line kept in the status log (code points).
inline constexpr std::size_t kTestDbLogLineMax = 300;

// ---- Functions ----

// What one creation works on.
struct TestDbArgs {
  std::string source_db;    // the database the backup belongs to
  std::string test_db;      // the database made from it
  std::string backup_file;  // a bare file name of the catalogue
  std::string user;         // the signed-in user, for the history line
  // The server whose folder holds the backup; none: the active server.
  std::optional<std::int64_t> server_id = std::nullopt;
  // The repository; none: the active one.
  std::optional<std::int64_t> repository_id = std::nullopt;
  // The job the creation runs as (jobs::acquire_job); empty: none.
  std::string job_id = {};
  // The test database's claim, taken for the job before it started (the
  // run claims it again, nested); held as long as the run.
  std::shared_ptr<jobs::TargetClaim> claim = nullptr;
};

// The worker: the whole creation, in the calling thread. Reports through the
// task status, the job and the history log only; never throws. A job named
// in `args` is released here with its final status.
void run_create_test_db(const TestDbArgs& args);

// Starts run_create_test_db on the worker thread unless a creation is
// running; false (nothing started, the job left to the caller) when one is.
bool start_create_test_db(const TestDbArgs& args);

// True while a creation started by start_create_test_db runs.
bool test_db_creation_running();

// Waits for the worker thread of the last creation (an orderly shutdown,
// tests).
void join_test_db_worker();

namespace detail {

// The dump search of one staging listing (names in listing order): for each
// ending in turn, the first name that begins with `source_db` (exact case)
// and ends with the ending (any case) when `prefer_source`, else or then the
// first name that ends with it. Nothing when no ending matches.
std::optional<std::string> choose_dump_file(const std::vector<std::string>& names, std::string_view source_db,
                                            const std::vector<std::string>& endings, bool prefer_source);

// The names of the regular files directly in `dir`, in listing order; links,
// folders and other entries are left out. Throws core::OsError when the
// folder cannot be listed.
std::vector<std::string> list_regular_files(const std::filesystem::path& dir);

// True when the dump is loaded with psql (".sql", ".sql.txt", ".sql.gz" in
// any case), else pg_restore.
bool loads_with_psql(std::string_view dump_path);

// The import's output, line by line, into the task status: a line (decoded
// as UTF-8, bad bytes replaced, trailing white space removed) that is empty
// is skipped; else it counts, "[restore] " and its first 300 code points go
// to the status log (the last 10 kept), the whole line to the debug log, and
// every 20th counted line raises the progress by one from the 50 the import
// starts at, to at most 90 (whatever another run left in the status).
class ImportProgress {
 public:
  void on_line(std::string_view raw_line);
  int lines_processed() const { return lines_; }

 private:
  int lines_ = 0;
};

}  // namespace detail

}  // namespace quorvane::pipelines
