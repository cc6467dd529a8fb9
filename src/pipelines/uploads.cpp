// Upload jobs (see uploads.hpp).
#include "pipelines/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "db_engines/preflight.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "jobs/upload_staging.hpp"
#include "pipelines/backup_seams.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/prepared_sql.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "repo/unique_placement.hpp"
#include "repo/upload_leftovers.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_registry.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;

namespace {

// Carries an uploaded backup file to one of two ends: into a repository as a stored backup, or
// straight into a restore on a target server. The import encrypts a plain SQL dump first when
// asked, then hands the file to place_file, which chooses between S3, SMB and a local folder and
// returns the name the file got. The restore passes the file's path to the replaceable run_restore
// service. Both workers report through the shared task status, and both end by releasing their job
// with its final status and then removing the upload's temporary folder. The replaceable services
// are shared by the process and guarded by this mutex.
std::mutex g_upload_services_mutex;
// Starts with its members empty: upload_services() fills in run_restore on first use, while an
// empty before_placement simply means that no hook is called.
UploadServices g_upload_services;

// Names tried before an import gives up finding a free one.
constexpr int kMaxImportedNames = 1000;

// Valid UTF-8 is counted in code points, so no character is split: "żółw" cut to 2 gives "żó",
// which is 4 bytes. Text that is not valid UTF-8 cannot be counted that way and is cut to n bytes
// instead.
std::string cut_code_points(const std::string& text, std::size_t n) {
  if (!core::is_valid_utf8(text)) return text.substr(0, n);
  std::u32string u = core::utf8_to_u32(text);
  if (u.size() > n) u.resize(n);
  return core::u32_to_utf8(u);
}

// An audit entry is best effort. Without a log_audit service nothing happens, and an exception
// from it ends in the log, so a file that is already placed is not reported as a failed import
// because of its audit line.
void audit(const std::string& user, const std::string& action, const std::string& details, bool success) {
  auto fn = archive_job_services().log_audit;
  if (!fn) return;
  try {
    fn(user, action, details, success);
  } catch (const std::exception& e) {
    core::log_warning("audit {}: {}", action, e.what());
  }
}

// The candidate names of an import: the upload's own name first, then its
// "_imported" forms.
repo::NameFor import_names(const std::string& working_name) {
  // Attempts count from 1 while imported_name counts its own forms from 1, hence the n - 1. For
  // "db.sql", attempt 1 gives "db.sql", attempt 2 "db_imported.sql" and attempt 3
  // "db_imported_2.sql". The name is captured by value, so the returned function does not depend
  // on the caller's string.
  return [working_name](int n) {
    const std::string name = n <= 1 ? working_name : imported_name(working_name, n - 1);
    // The check runs on the finished candidate, so a derived name has to pass the same rule as the
    // upload's own name; a refusal leaves as an exception and ends the placement.
    db_engines::assert_safe_filename(name);
    return name;
  };
}

// The hook is copied under the lock and called after the lock is released. The mutex is not
// recursive, so a hook that calls upload_services() while it was still held would deadlock.
void before_placement(const std::string& name, const std::string& private_path) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(g_upload_services_mutex);
    hook = g_upload_services.before_placement;
  }
  if (hook) hook(name, private_path);
}

// The working file is left where it is after the transfer; on this path it goes with the job's
// temporary folder, unlike the SMB branch of place_file, which deletes it itself.
std::string place_in_s3(const UploadImportJob& job, const std::string& working_path, const std::string& working_name,
                        std::int64_t repository_id) {
  std::optional<repo::S3Config> cfg = repo::get_repository_s3_config(repository_id);
  if (!cfg) throw core::OsError(jobs::task_msg("Repozytorium niedostępne"), ENOENT);
  const repo::RepositoryCredentials creds = repo::get_repository_credentials(repository_id);
  // A credential that is not set becomes an empty string here rather than an error; the transfer
  // decides what comes of it.
  const std::string ak = creds.username.value_or(""), sk = creds.password.value_or("");
  const std::string folder = checked_database_folder(job.database);
  // Without a server the record id stays empty and is passed on that way, so the key is built from
  // the repository, the database folder and the name alone.
  const repo::RecordId server = job.sid ? repo::RecordId(*job.sid) : repo::RecordId();
  const std::uint64_t size = fs::file_size(working_path);
  return repo::upload_s3_unique(
             cfg, ak, sk, working_path, size, import_names(working_name),
             [&](const std::string& name) { return repo::s3_backup_key(repository_id, folder, name, server); },
             [&](const std::string& name, const std::string& key, repo::S3TransferOptions& options) {
               // The key goes on the job's staging list before the hook runs, so whatever the hook
               // does, the upload is already recorded for clean-up.
               jobs::stage_s3_multipart_upload(options, job.job_id, repository_id, key);
               before_placement(name, "");
             },
             kMaxImportedNames)
      .name;
}

// Places the working file; returns the name it got.
std::string place_file(const UploadImportJob& job, const std::string& working_path, const std::string& working_name) {
  // An id the job did not name becomes an empty RecordId, which effective_repository_id turns into
  // the repository really used. The storage type has to be asked of that resolved id, or an active
  // S3 repository would be missed when the job names none.
  const repo::RecordId rid = job.rid ? repo::RecordId(*job.rid) : repo::RecordId();
  const std::optional<std::int64_t> effective = repo::effective_repository_id(rid);
  if (effective && *effective > 0 && repo::get_repository_storage_type(*effective) == "s3")
    return place_in_s3(job, working_path, working_name, *effective);
  const repo::RecordId sid = job.sid ? repo::RecordId(*job.sid) : repo::RecordId();
  // Of this path just the folder is used further on, and its form tells SMB from local. The final
  // name comes from import_names, because working_name may already be taken.
  const std::string dest = resolve_backup_file_path(job.database, working_name, sid, rid, true);
  std::optional<repo::RepoAccessContext> ctx = repo::repo_access_context(rid);
  if (!ctx) throw core::OsError(jobs::task_msg("Repozytorium niedostępne"), ENOENT);
  const repo::NameFor names = import_names(working_name);
  if (repo::is_smb_path(dest)) {
    // Either separator may end the folder part of an SMB path, so the last one of both kinds
    // counts.
    const std::string dir = dest.substr(0, dest.find_last_of("\\/"));
    repo::r_makedirs(dir, true, ctx->username, ctx->password);
    // A private file of this run's own, named on the job's staging list
    // before its first byte, takes the first free name by a rename that
    // refuses a taken one.
    std::string tag = repo::job_upload_tag(job.job_id);
    // Four random bytes add eight hex digits, so two runs with the same tag do not share a private
    // name. When the job gives no tag, the result looks like "upload-1a2b3c4d".
    tag = (tag.empty() ? std::string("upload") : tag) + "-" + core::hex_encode(core::random_bytes(4));
    // The entry names the repository the file goes to (the active one when
    // the job named none), so that the sweep after a kill looks there.
    const repo::PrivateUploadNotice staged = jobs::stage_private_upload(
        job.job_id, effective && *effective > 0 ? repo::RecordId(*effective) : repo::RecordId());
    const std::string name = repo::r_upload_unique(
        working_path, dir, names, tag, fs::file_size(working_path), kMaxImportedNames, ctx->username, ctx->password,
        [&](const std::string& private_stored, bool present) {
          // The staging entry is updated before the hook is called, so the private file is on the
          // list by the time the hook sees it. The hook is skipped when the notice says that the
          // file is no longer present.
          if (staged) staged(private_stored, present);
          if (present) before_placement(names(1), private_stored);
        });
    // The upload is complete by now, so a failed delete is ignored instead of turning the import
    // into an error; the job's temporary folder is removed later with whatever is left in it.
    std::error_code ec;
    fs::remove(working_path, ec);
    return name;
  }
  const fs::path dir = fs::path(dest).parent_path();
  // The local path has no private upload name to tell, so the hook gets an empty one. It runs
  // before the folder is opened and held, so a change the hook makes to the folder is met by the
  // checks that follow.
  before_placement(names(1), "");
  // The folder is made and held from the root down, no link followed, and
  // the file is made and named inside it: a folder exchanged for a link
  // meanwhile changes nothing of where it lands.
  const core::HeldFolder held = hold_folder_inside_root(ctx->stored_root, dir.string());
  return repo::place_local_unique(working_path, held, names, repo::SourceUse::move, kMaxImportedNames);
}

}  // namespace

// Letter case does not matter: "Dump.SQL.GZ" counts as plain SQL, while "dump.sql.txt" and
// "dump.ozk" do not.
bool is_plain_sql_import_name(const std::string& name) {
  const std::string l = core::ascii_lower(name);
  return l.ends_with(".sql") || l.ends_with(".sql.gz") || l.ends_with(".sql.7z");
}

// Maps the archive's 0 to 100 percent onto the job's 10 to 65, with fractions dropped: 50 gives 10
// + 27 = 37. The steps before and after it use 10 and 75, so the bar does not run backwards.
void encrypt_progress(int percent, const std::string& message) {
  jobs::TaskStatus& ts = jobs::task_status();
  ts.set("progress", 10 + static_cast<int>(percent * 0.55));
  if (!message.empty()) ts.append_log(cut_code_points(message, 200));
}

// The suffix goes before the last dot so that the ending survives: "db.ozk" becomes
// "db_imported.ozk" for n = 1 and "db_imported_2.ozk" for n = 2. A name without a dot, or with its
// last dot in first place, has no ending and gets the suffix at its end.
std::string imported_name(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  return stem + "_imported" + (n > 1 ? "_" + std::to_string(n) : std::string()) + ext;
}

void run_upload_import_job(const UploadImportJob& job) {
  repo::RepoThreadScope scope;
  // The job ends as the import did: "ok" once the file is in the
  // repository, "cancelled" after a stop, else "error".
  std::string final_status = "error";
  // Runs on every way out of the function, the early returns included. It refers to final_status,
  // which is declared before it and so outlives it, and therefore sees the value set last.
  // job_scope is declared later and is destroyed first, so the thread has left the job before the
  // job is released.
  struct Final {
    const UploadImportJob& job;
    const std::string& status;
    ~Final() {
      // An exception leaving a destructor would end the process, and it would also skip the folder
      // removal below, so a failed release is logged instead.
      try {
        jobs::release_job(job.job_id, status);
      } catch (const std::exception& e) {
        core::log_error("release_job({}): {}", job.job_id, e.what());
      }
      remove_temp_folder(job.temp_dir);
    }
  } final_steps{job, final_status};
  // The job's record tells the import's own story; a stop of the job (or of
  // everything) ends the import before the file is placed.
  jobs::JobThreadScope job_scope(job.job_id);
  const std::function<bool()> stop_requested = jobs::run_stop_check();
  // Throwing lets a stop leave from deep inside the archive's progress callback and still reach
  // the cancellation handler, which stands ahead of the general one and so keeps a stop from being
  // reported as an upload error.
  const auto check_stop = [&stop_requested] {
    if (stop_requested()) throw jobs::BackupCancelled("upload import stopped");
  };

  const repo::RecordId sid = job.sid ? repo::RecordId(*job.sid) : repo::RecordId();
  const repo::RecordId rid = job.rid ? repo::RecordId(*job.rid) : repo::RecordId();
  // Holds the upload's own name until place_file returns; from then on it is the name really
  // given, such as "db_imported.sql", and the history, audit and report lines use that one.
  std::string dest_name = job.original_name;
  bool placed = false;
  try {
    try {
      jobs::task_status().update(
          {{"message", "📤 " + jobs::task_msg("Importing backup {file}...", {{"file", job.original_name}})},
           {"progress", 10},
           {"error", false},
           {"log", core::json::array()},
           {"server_name", job.sid && *job.sid != 0 ? repo::get_server_name(sid).value_or("")
                                                    : jobs::task_msg("Default server")},
           {"repository_name", job.rid && *job.rid != 0 ? repo::get_repository_name(rid).value_or("")
                                                        : jobs::task_msg("Active (settings)")}});
      std::string working_path = job.temp_path, working_name = job.original_name;
      check_stop();
      if (job.is_plain_sql && job.encrypt_sql) {
        const std::string key = appdb::backup_encryption_key();
        // Encryption was asked for, so an installation without a key fails the import here, before
        // an archive is started, and the dump is not stored unencrypted.
        if (key.empty()) throw core::RuntimeFailure(jobs::task_msg("Brak klucza szyfrowania w tej instalacji"));
        const auto dot = working_name.rfind('.');
        // The last ending is replaced, not added to: "db.sql" becomes "db.ozk". The archive is
        // written into the job's temporary folder, so a failed or stopped run leaves it to the
        // final clean-up.
        const std::string ozk_name = (dot == std::string::npos ? working_name : working_name.substr(0, dot)) + ".ozk";
        const std::string ozk_path = (fs::path(job.temp_dir) / ozk_name).string();
        jobs::task_status().set("message", "🗜️ " + jobs::task_msg("Encrypting SQL to .ozk..."));
        archive::create_archive(
            working_path, ozk_path, key, 6,
            [&check_stop](int percent, const std::string& message) {
              // The stop is checked before progress is written, so a stopped job does not raise
              // the bar once more.
              check_stop();
              encrypt_progress(percent, message);
            },
            std::nullopt, job.lang);
        // The plain dump is not needed once the archive exists. A failed delete is ignored, since
        // the folder is removed at the end of the job, and the working path and name then move on
        // to the archive together.
        std::error_code ec;
        fs::remove(working_path, ec);
        working_path = ozk_path;
        working_name = ozk_name;
      }
      jobs::task_status().set("progress", 75);
      jobs::task_status().set("message", "📤 " + jobs::task_msg("Saving to repository..."));
      // The last check this function makes before the file goes to the repository. A stop that
      // comes after place_file has returned does not undo the import, and the job ends "ok".
      check_stop();
      dest_name = place_file(job, working_path, working_name);
      placed = true;
      // Set as soon as the file is placed, so that nothing after it, not even an exception caught
      // at the bottom, can make the job end as "error".
      final_status = "ok";
    } catch (const jobs::BackupCancelled&) {
      // Nothing is in the repository: the staged file goes with the folder.
      const std::string msg = "⛔️ " + jobs::task_msg("Operation cancelled by user.");
      core::log_warning("_run_upload_import_job {}: {}", job.original_name, msg);
      final_status = "cancelled";
      // Also clears cancel_requested in the shared status, so the request just honoured does not
      // stay set there for what runs next.
      jobs::task_status().update_and_log(
          {{"progress", 0}, {"message", msg}, {"running", false}, {"error", true}, {"cancel_requested", false}}, msg);
      audit(job.user, "upload_backup",
            "Import of " + job.original_name + " cancelled (database folder: " + job.database + ")", false);
      return;
    } catch (const std::exception& e) {
      const std::string text = e.what();
      core::log_error("_run_upload_import_job: {}", text);
      const std::string msg = "❌ " + jobs::task_msg("Upload error: {error}", {{"error", text}});
      // The failure is shown before the report is made, since sending it can take time or fail
      // itself. The message is written again at the end with any delivery problems added.
      jobs::task_status().update({{"progress", 0}, {"message", msg}, {"running", false}, {"error", true}});
      reports::OpsReportOptions o;
      o.send_email_report = job.send_email_report;
      o.send_gotify_report = job.send_gotify_report;
      o.email_subject = config::get_text(job.lang, "Report subject upload error",
                                         {{"file", job.original_name}, {"timestamp", reports::report_timestamp_now()}});
      o.email_body = config::get_text(job.lang, "Report body upload error",
                                      {{"database", job.database}, {"file", job.original_name}, {"err", text}});
      o.filename_stem = "upload_" + job.database;
      // A server or repository the job did not name is recorded as null, which keeps it apart from
      // a real id.
      o.server_id = job.sid ? core::json(*job.sid) : core::json(nullptr);
      o.repository_id = job.rid ? core::json(*job.rid) : core::json(nullptr);
      const auto written = reports::finalize_ops_report(
          "upload", config::get_text(job.lang, "Upload report title", {{"file", job.original_name}}), job.user,
          {config::get_text(job.lang, "Database"), config::get_text(job.lang, "File"),
           config::get_text(job.lang, "Status")},
          {{job.database, job.original_name, "ERROR: " + text}}, job.lang, o);
      // The final message is written once the report is done: an e-mail
      // not sent is told in it.
      std::string final_msg = msg;
      if (written && !written->email_error.empty()) {
        core::log_warning("upload import: the report e-mail was not sent: {}", written->email_error);
        final_msg += jobs::EndWarnings::sentence_of(
            {jobs::task_msg("The report e-mail was not sent: {details}", {{"details", written->email_error}})});
      }
      if (written && !written->gotify_error.empty()) {
        core::log_warning("upload import: the Gotify report was not sent: {}", written->gotify_error);
        final_msg += jobs::EndWarnings::sentence_of(
            {jobs::task_msg("The Gotify report was not sent: {details}", {{"details", written->gotify_error}})});
      }
      jobs::task_status().update_and_log({{"message", final_msg}, {"running", false}, {"error", true}}, final_msg);
      return;
    }
    // The file is in the repository: what follows cannot undo the import,
    // and a failure of it is a warning named in the final message.
    if (placed) {
      jobs::EndWarnings warnings("Upload import " + dest_name);
      warnings.attempt("The history line was not written: {details}",
                       [&] { jobs::log_history("UploadBackup", job.database, dest_name, "OK", job.user); });
      audit(job.user, "upload_backup",
            "Imported " + dest_name + " to repository (database folder: " + job.database +
                ", server: " + (job.sid ? std::to_string(*job.sid) : "None") + ")",
            true);
      // The three calls share one attempt: if the first throws, the other two are skipped and the
      // end message carries a single warning.
      warnings.attempt("The run's record was not completed: {details}", [&] {
        repo::refresh_repo_usage_async();
        update_charts_cache_async(std::nullopt, std::nullopt,
                                  job.rid ? std::optional<long long>(*job.rid) : std::nullopt);
        note_repository_change();
      });
      // Decided from the request and the upload's name, not from the file's content: a dump
      // encrypted here counts, and so does an upload whose name already ended in ".ozk", in any
      // case.
      const bool encrypted =
          (job.is_plain_sql && job.encrypt_sql) || core::ascii_lower(job.original_name).ends_with(".ozk");
      reports::OpsReportOptions o;
      o.send_email_report = job.send_email_report;
      o.send_gotify_report = job.send_gotify_report;
      o.email_subject = config::get_text(job.lang, "Report subject upload",
                                         {{"file", dest_name}, {"timestamp", reports::report_timestamp_now()}});
      o.email_body = config::get_text(job.lang, "Report body upload ok", {{"database", job.database}, {"file", dest_name}});
      o.filename_stem = "upload_" + job.database;
      o.metadata = nlohmann::ordered_json{{"database", job.database}, {"file", dest_name}};
      o.server_id = job.sid ? core::json(*job.sid) : core::json(nullptr);
      o.repository_id = job.rid ? core::json(*job.rid) : core::json(nullptr);
      // Declared outside the attempt so that delivery errors outlast it. If the report itself
      // throws, both stay empty and the warning about the report stands alone.
      std::string mail_error, gotify_error;
      warnings.attempt("The report was not completed: {details}", [&] {
        const auto written = reports::finalize_ops_report(
            "upload", config::get_text(job.lang, "Upload report title", {{"file", dest_name}}), job.user,
            {config::get_text(job.lang, "Database"), config::get_text(job.lang, "File"),
             config::get_text(job.lang, "Encrypted"), config::get_text(job.lang, "Status")},
            {{job.database, dest_name, config::get_text(job.lang, encrypted ? "Yes" : "No"), "OK"}}, job.lang, o);
        if (written) mail_error = written->email_error;
        if (written) gotify_error = written->gotify_error;
      });
      if (!mail_error.empty()) warnings.add("The report e-mail was not sent: {details}", mail_error);
      if (!gotify_error.empty()) warnings.add("The Gotify report was not sent: {details}", gotify_error);
      // Built last, once all warnings are known, so the success message can name them. The import
      // is still shown as a success with progress 100, because the file is in the repository.
      const std::string done =
          warnings.after("✅ " + jobs::task_msg("Backup imported successfully: {file}", {{"file", dest_name}}));
      jobs::task_status().update({{"progress", 100}, {"message", done}, {"running", false}, {"error", false}});
      jobs::task_status().append_log(done);
    }
  } catch (const std::exception& e) {
    // Catches what the handlers above throw themselves, for example when making the error report
    // fails. final_status keeps its value, and the job is still released with it.
    core::log_error("_run_upload_import_job: {}", e.what());
  }
}

// The default restore is filled in on use when none is set, so a replacement put there earlier
// stays, and after a reset the next call brings the default back.
UploadServices& upload_services() {
  std::lock_guard lock(g_upload_services_mutex);
  if (!g_upload_services.run_restore) g_upload_services.run_restore = &run_restore;
  return g_upload_services;
}

// Drops the replaced restore and the placement hook together, as both live in the same struct.
void reset_upload_services() {
  std::lock_guard lock(g_upload_services_mutex);
  g_upload_services = UploadServices{};
}

void run_upload_restore_job(const UploadRestoreJob& job) {
  repo::RepoThreadScope scope;
  // The job's status follows the outcome: "ok" for a restore that gave its
  // result, "cancelled" after a stop (of the job or of everything), else
  // "error".
  std::string final_status = "error";
  // As in the import, the job is released first and the folder removed after it, on every way out.
  // The restore reads the uploaded file from that folder, so it may not go before run_restore has
  // returned.
  struct Final {
    const UploadRestoreJob& job;
    const std::string& status;
    ~Final() {
      try {
        jobs::release_job(job.job_id, status);
      } catch (const std::exception& e) {
        core::log_error("release_job({}): {}", job.job_id, e.what());
      }
      remove_temp_folder(job.temp_dir);
    }
  } final_steps{job, final_status};
  // A stop of this job reaches the restore it runs; the restore's run folder
  // and the databases it makes go on this job's staging list; the job's
  // record keeps its own progress.
  jobs::JobThreadScope job_scope(job.job_id, false);
  try {
    try {
      jobs::task_status().update(
          {{"message", "🔄 " + jobs::task_msg("Restoring uploaded backup to {db}...", {{"db", job.target_db_name}})},
           {"progress", 5},
           {"error", false},
           {"log", core::json::array()},
           {"server_name", job.target_server_id != 0
                               ? repo::get_server_name(repo::RecordId(job.target_server_id)).value_or("")
                               : jobs::task_msg("Default server")},
           {"repository_name", "—"}});
      // Server id 0 stands for the default server, as in the status above. The archive is read
      // from the uploaded file's path, with the key given for this job, and job.database and
      // original_name go along as the names of the backup.
      RestoreOptions o;
      o.user = job.user;
      o.server_id = job.target_server_id;
      o.target_db = job.target_db_name;
      o.send_email_report = job.send_email_report;
      o.send_gotify_report = job.send_gotify_report;
      o.local_archive_path = job.temp_path;
      o.encryption_key_override = job.encryption_key;
      // A stop is looked for only when the restore gives no result, so a stop that arrives too
      // late leaves a finished restore "ok". No result and no stop keeps "error", and no report is
      // made here for it.
      if (upload_services().run_restore(job.database, job.original_name, o)) {
        final_status = "ok";
      } else if (jobs::backup_cancel_requested(job.job_id)) {
        final_status = "cancelled";
      }
    } catch (const std::exception& e) {
      const std::string text = e.what();
      core::log_error("_run_upload_restore_job: {}", text);
      // What escaped the restore ends the job, unless the restore told its
      // own failure already; the job's record says which, whatever another
      // run left in the shared status.
      const auto own = jobs::active_job(job.job_id);
      const core::json said = own ? own->value("message", core::json()) : core::json();
      // The leading "❌" is the sign that the restore has already written its failure. That message
      // is then kept as it is; otherwise the exception's text is used, so "no space" becomes "❌ no
      // space".
      const bool told = said.is_string() && said.get<std::string>().starts_with("❌");
      const std::string end_msg = told ? said.get<std::string>() : "❌ " + text;
      if (!told)
        jobs::task_status().update({{"progress", 0}, {"message", end_msg}, {"running", false}, {"error", true}});
      const std::string lang = job.lang.empty() ? std::string(config::DEFAULT_LANGUAGE) : job.lang;
      reports::OpsReportOptions ro;
      ro.send_email_report = job.send_email_report;
      ro.send_gotify_report = job.send_gotify_report;
      ro.email_subject = config::get_text(lang, "Report subject upload restore error",
                                          {{"db", job.target_db_name}, {"timestamp", reports::report_timestamp_now()}});
      ro.email_body = config::get_text(lang, "Report body upload restore error",
                                       {{"db", job.target_db_name}, {"file", job.original_name}, {"err", text}});
      ro.filename_stem = "upload_restore_" + job.target_db_name;
      ro.server_id = job.target_server_id;
      // Made whether or not the restore told its failure. Its status column carries the
      // exception's text, while the job's final message may be the restore's own wording.
      const auto written = reports::finalize_ops_report(
          "upload", config::get_text(lang, "Upload restore report title", {{"db", job.target_db_name}}), job.user,
          {config::get_text(lang, "Target database"), config::get_text(lang, "File"), config::get_text(lang, "Status")},
          {{job.target_db_name, job.original_name, "ERROR: " + text}}, lang, ro);
      // The final message follows the report: an e-mail not sent is told.
      std::string final_msg = end_msg;
      if (written && !written->email_error.empty()) {
        core::log_warning("upload restore: the report e-mail was not sent: {}", written->email_error);
        final_msg += jobs::EndWarnings::sentence_of(
            {jobs::task_msg("The report e-mail was not sent: {details}", {{"details", written->email_error}})});
      }
      if (written && !written->gotify_error.empty()) {
        core::log_warning("upload restore: the Gotify report was not sent: {}", written->gotify_error);
        final_msg += jobs::EndWarnings::sentence_of(
            {jobs::task_msg("The Gotify report was not sent: {details}", {{"details", written->gotify_error}})});
      }
      // When the restore told its failure and both deliveries went well, nothing is written, so
      // the same line does not appear twice in the log. A delivery problem makes the messages
      // differ and brings the longer one in.
      if (!told || final_msg != end_msg) jobs::task_status().update_and_log({{"message", final_msg}, {"running", false}, {"error", true}}, final_msg);
    }
  } catch (const std::exception& e) {
    // Reached when the failure handling itself throws, for instance while the report is made. The
    // status is still "error" then, and the final steps release the job with it.
    core::log_error("_run_upload_restore_job: {}", e.what());
  }
}

}  // namespace quorvane::pipelines
