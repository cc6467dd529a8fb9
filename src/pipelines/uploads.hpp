// Upload jobs: the import of an uploaded backup file into a repository and
// the restore of an uploaded archive onto a server.
//
// The upload route stages the file in its own private folder, takes a job
// slot and hands folder and slot to one of these workers on an archive
// thread (prepared_sql.hpp). From then on the worker owns both: whatever
// happens, it releases the slot and removes the folder. The import never
// replaces a file of the repository: a taken name becomes "<stem>_imported
// <ext>", then "_imported_2", "_3" ..., and the file is placed as backups
// are (unique_placement.hpp): a private file placed without replacing in a
// local folder, a private file of the run's own renamed onto a free name
// on a share (on the job's staging list while it exists), a conditional
// upload or the shared name claim on S3. Progress goes to
// `task_status`, and the import's messages and lines to its own job too,
// which ends "ok", "error" or "cancelled" as the import did; a stop ends
// an import before its file is placed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pipelines/restore.hpp"

namespace quorvane::pipelines {

// Upload names that the import treats as plain SQL (to encrypt on request).
bool is_plain_sql_import_name(const std::string& name);
// The progress relay handed to the archive writer while encrypting.
void encrypt_progress(int percent, const std::string& message);
// "<stem>_imported<ext>" for n == 1, "<stem>_imported_<n><ext>" after.
std::string imported_name(const std::string& name, int n);

struct UploadImportJob {
  std::string job_id;
  std::string temp_path;
  std::string temp_dir;
  std::string original_name;
  std::string database;
  std::optional<std::int64_t> sid;
  std::optional<std::int64_t> rid;
  bool encrypt_sql = false;
  bool is_plain_sql = false;
  std::string user = "system";
  std::string lang = "en";
  bool send_email_report = false;
  bool send_gotify_report = false;
};
// The import worker; never throws.
void run_upload_import_job(const UploadImportJob& job);

struct UploadRestoreJob {
  std::string job_id;
  std::string temp_path;
  std::string temp_dir;
  std::string original_name;
  std::string database;
  std::string encryption_key;
  std::int64_t target_server_id = 0;
  std::string target_db_name;
  std::string user = "system";
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string lang = "en";
};

// What the restore worker calls; the default is the real restore pipeline.
struct UploadServices {
  std::function<std::optional<RestoreResult>(const std::string& db, const std::string& file,
                                             const RestoreOptions& options)>
      run_restore;
  // Told by an import just before it places its file, with the first name
  // it will try and (on a share) the stored path of its private file, which
  // is on the job's staging list by then (tests hold a run here).
  std::function<void(const std::string& name, const std::string& private_path)> before_placement;
};
UploadServices& upload_services();
void reset_upload_services();

// The restore worker; never throws.
void run_upload_restore_job(const UploadRestoreJob& job);

}  // namespace quorvane::pipelines
