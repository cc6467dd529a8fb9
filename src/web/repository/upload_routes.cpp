// POST /api/repository/upload_backup: one uploaded backup file stored in a
// repository, decrypted for a one-time download, or restored onto a server.
//
// The file arrives either in the request's memory (small bodies) or, as the
// server streams it, as a staged file inside its own private "ozk_upload_"
// folder. Either way the view owns that folder until a worker thread has
// taken it over, and removes it on every refusal and failure before.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "appdb/runtime_settings.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/uploads.hpp"
#include "repo/record_id.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"
#include "web/archive_key_answer.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/host_paths.hpp"
#include "web/operations/job_rights.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/repository_choice.hpp"
#include "web/request_flags.hpp"
#include "web/session.hpp"

namespace quorvane::web::repository {

namespace fs = std::filesystem;
using repo::RecordId;

namespace {

// Removes the upload's folder when the view lets go of it without a worker.
struct FolderGuard {
  std::string dir;
  ~FolderGuard() {
    if (!dir.empty()) pipelines::remove_temp_folder(dir);
  }
  void release() { dir.clear(); }
};

std::optional<std::int64_t> digits(const std::string& raw) {
  const std::string t = core::trim(raw);
  if (t.empty() || !core::is_ascii_digits(t) || t.size() > 18) return std::nullopt;
  return std::stoll(t);
}

std::string nanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string label_repository(const std::optional<std::int64_t>& id) {
  if (id && *id != 0) return repo::get_repository_name(RecordId(*id)).value_or("");
  return jobs::task_msg("Active (settings)");
}

// Writes the in-memory part to `path` (0600).
void save_content(const std::string& content, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw core::os_error_from_errno("open " + path);
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t w = ::write(fd, content.data() + off, content.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw core::os_error_from_errno("write " + path, err);
    }
    off += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) throw core::os_error_from_errno("close " + path);
}

// A job whose run could not start ends as an error with its final message
// and line written first.
void tell_unstarted(const std::string& job_id, const std::string& lang) {
  const std::string text = "❌ " + config::get_text(lang, "The operation could not start: no thread was free.");
  jobs::touch_job(job_id, {.message = text, .log_line = text});
}

void end_unstarted(const std::string& job_id, const std::string& lang) {
  tell_unstarted(job_id, lang);
  jobs::release_job(job_id, "error");
}

// Whether a watcher took the run's end over; a promise left unkept counts
// as none.
bool watched_to_end(const std::shared_future<bool>& watching) {
  try {
    return watching.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace

std::optional<Response> refuse_upload_before_body(Request& request) {
  if (auto r = auth::require_json_section(request, "can_backup_restore")) return r;
  // A file from outside runs with the registered account's rights on the
  // whole server: a user limited to some servers or databases may only have
  // an uploaded archive decrypted, which the query names before any byte.
  if (auth::is_limited_to_some_databases(request) &&
      core::ascii_lower(core::trim(request.arg_or("mode"))) != "extract_sql")
    return json_error(kOutsideUploadRefused, 403);
  return std::nullopt;
}

Response api_repository_upload_backup(Request& request) {
  const UploadedFile* part = request.file("file");
  FolderGuard guard{part && !part->staged_dir.empty() ? part->staged_dir : std::string()};
  if (auto r = auth::require_json_login(request)) return *r;
  if (auto r = auth::require_json_section(request, "can_backup_restore")) return *r;

  const std::string rid_raw = request.form_or("repository_id");
  const std::string sid_raw = request.form_or("server_id");
  // Database names are read whole: " shop" and "shop " are not "shop".
  std::string database = request.form_or("database");
  std::string mode = core::ascii_lower(core::trim(request.form_or("mode")));
  if (mode.empty()) mode = "import";
  if (auth::is_limited_to_some_databases(request) && (mode == "import" || mode == "restore_upload"))
    return json_error(kOutsideUploadRefused, 403);
  const std::string encryption_key = core::trim(request.form_or("encryption_key"));
  const bool encrypt_sql = request_bool_flag(request, "encrypt_sql", false);
  const bool send_email = request_bool_flag(request, "send_email_report", true);
  const bool send_gotify = request_bool_flag(request, "send_gotify_report", false);
  const std::string user = request.session().get_string("user").value_or("system");

  if (!part || part->filename.empty()) return json_error("Brak pliku", 400);
  const std::string tid_raw = request.form_or("target_server_id");
  const std::string target_db = request.form_or("target_db_name");
  if (mode != "import" && mode != "extract_sql" && mode != "restore_upload")
    return json_error("Nieprawidłowy tryb (import, extract_sql lub restore_upload)", 400);
  // A refused name (a folder in it, "..") is the caller's error.
  std::string name;
  try {
    name = db_engines::assert_safe_filename(core::trim(part->filename));
  } catch (const db_engines::PreflightError& e) {
    return json_error(e.message(), 400);
  }
  const std::string lower = core::ascii_lower(name);
  const bool is_archive = lower.ends_with(".ozk");
  const bool is_plain_sql = lower.ends_with(".sql");
  if (!pipelines::is_restore_backup_file(name)) return json_error("Niedozwolone rozszerzenie pliku kopii", 400);
  if (is_archive && encryption_key.empty())
    return json_error("Plik .ozk wymaga klucza szyfrowania (Fernet) z instalacji źródłowej", 400);
  if (is_plain_sql && (mode == "extract_sql" || mode == "restore_upload"))
    return json_error("Odszyfrowanie/przywracanie z uploadu dostępne tylko dla plików .ozk", 400);
  std::optional<std::int64_t> tid = digits(tid_raw);
  if (mode == "restore_upload") {
    if (!is_archive) return json_error("Przywracanie z uploadu wymaga pliku .ozk", 400);
    if (core::trim(target_db).empty()) return json_error("Podaj nazwę bazy docelowej na serwerze", 400);
    if (!tid) return json_error("Wybierz serwer docelowy do przywracania", 400);
    // The id 0 names the active server: resolved once, here, and the run is
    // that server's.
    if (*tid == 0) tid = operations::resolve_run_server(std::nullopt);
    if (!tid) return json_error(operations::no_server_message(request), 400);
    if (core::trim(database).empty()) database = target_db;
  }
  if (core::trim(database).empty()) return json_error("Brak nazwy bazy (folder w repozytorium)", 400);
  // The server is resolved once (the one named, else the stored active
  // one): an import lands in its folder and the run is its run throughout.
  std::optional<std::int64_t> sid;
  if (mode != "restore_upload") {
    sid = operations::resolve_run_server(digits(sid_raw));
    if (!sid) return json_error(operations::no_server_message(request), 400);
  }
  const std::string lang = [&] {
    const std::optional<std::string> l = request.session().get_string("lang");
    return l && !l->empty() ? *l : std::string(config::DEFAULT_LANGUAGE);
  }();
  // The run's server as its record names it; a server named by an id that
  // no record has: nothing is written or run under that id.
  const std::optional<std::string> server_name =
      repo::get_server_name(repo::RecordId(*(mode == "restore_upload" ? tid : sid)));
  if (!server_name) return json_error(config::get_text(lang, "No such server"), 404);
  // Resolved once: an upload lands in the repository stored now.
  const std::optional<std::int64_t> rid = operations::resolve_run_repository(digits(rid_raw));
  if (auto refused = refuse_unknown_repository(request, repo::RecordId(rid_raw))) return *refused;
  if (mode == "restore_upload") {
    if (!auth::can_access_database_on(request, target_db, tid))
      return json_error("Brak uprawnień do bazy docelowej", 403);
  } else if (!auth::can_access_database_on(request, database, sid)) {
    return json_error("Brak uprawnień do tej bazy danych", 403);
  }

  try {
    std::string temp_dir, temp_path;
    if (!part->staged_path.empty()) {
      temp_dir = part->staged_dir;
      temp_path = (fs::path(temp_dir) / name).string();
      if (part->staged_path != temp_path) fs::rename(part->staged_path, temp_path);
    } else {
      temp_dir = pipelines::make_private_temp_dir("ozk_upload_");
      guard.dir = temp_dir;
      temp_path = (fs::path(temp_dir) / name).string();
      save_content(part->content, temp_path);
    }
    if (is_archive)
      if (std::optional<std::string> key_err = pipelines::validate_ozk_archive_key(temp_path, encryption_key))
        return json_error(*key_err, 400);
    jobs::task_status().set("lang", lang);

    if (mode == "restore_upload") {
      const std::string job_id = "upload-restore-" + nanos();
      if (!jobs::acquire_job(job_id, "upload-restore:" + target_db,
                             operations::job_fields(request, core::json{{"unpublished", true}}, tid, {target_db})))
        return json_error(jobs::job_slots_full_message(lang), 409);
      // A database another run writes is refused now, not when the run meets
      // it; the job's row is written only once the target is claimed.
      std::shared_ptr<jobs::TargetClaim> claim;
      try {
        claim = std::make_shared<jobs::TargetClaim>(jobs::server_claim_key(*tid), target_db, *server_name, job_id);
      } catch (const jobs::TargetBusy& e) {
        jobs::drop_unstarted_job(job_id);
        return json_error(e.what(), 409);
      }
      jobs::publish_job(job_id);
      jobs::touch_job(job_id, {.server_name = *server_name});
      jobs::task_status().update(
          {{"message", "🔄 " + config::get_text(lang, "Restore operation started. Watch the monitor below.")},
           {"progress", 0},
           {"error", false},
           {"log", core::json::array()},
           {"server_name", *server_name},
           {"repository_name", "—"}});
      pipelines::UploadRestoreJob job{job_id, temp_path, temp_dir, name, database, encryption_key, *tid, target_db,
                                      user, send_email, send_gotify, lang};
      if (!pipelines::start_archive_thread([job, claim] { pipelines::run_upload_restore_job(job); })) {
        end_unstarted(job_id, lang);
        return json_error("Błąd wgrywania: thread could not start", 500);
      }
      guard.release();
      auth::log_audit(request, user, "upload_backup_restore",
                      "Restore uploaded " + name + " to " + target_db + " on server " + std::to_string(*tid), true);
      return json_response({{"ok", true},
                            {"mode", "restore_upload"},
                            {"monitor", true},
                            {"message", config::get_text(lang, "Restore operation started. Watch the monitor below.")}});
    }

    if (mode == "extract_sql") {
      if (!is_archive) return json_error("Odszyfrowanie dostępne tylko dla plików .ozk", 400);
      const std::string sql_name = pipelines::sql_name_for(name);
      const std::string sql_path = (fs::path(temp_dir) / sql_name).string();
      pipelines::cleanup_prepared_downloads();
      const std::string prepare_id = pipelines::random_uuid_hex();
      const std::string monitor_id = "upload-extract-" + nanos();
      if (!jobs::acquire_job(monitor_id, "upload-extract:" + database,
                             operations::job_fields(request, core::json::object(), sid, {database})))
        return json_error(jobs::job_slots_full_message(lang), 409);
      jobs::touch_job(monitor_id, {.server_name = *server_name});
      jobs::JobThreadScope job_scope(monitor_id);
      jobs::task_status().update(
          {{"message", "🔓 " + config::get_text(lang, "Decrypting uploaded backup — watch the monitor below.")},
           {"progress", 5},
           {"error", false},
           {"log", core::json::array()},
           {"server_name", *server_name},
           {"repository_name", label_repository(rid)}});
      pipelines::put_prepare_job(prepare_id, {"running", pipelines::archive_now(), user, {}, {}, 0, {}});
      pipelines::PrepareSqlJob job;
      job.job_id = prepare_id;
      job.file_path = temp_path;
      job.sql_path = sql_path;
      job.sql_filename = sql_name;
      job.user = user;
      job.database = database;
      job.file_name = name;
      job.sid = sid;
      job.encryption_key = encryption_key;
      job.use_task_monitor = true;
      job.monitor_id = monitor_id;
      job.send_email_report = send_email;
      job.send_gotify_report = send_gotify;
      job.lang = lang;
      // The watcher releases the job once the run's record has ended; when
      // no thread is free for it the run, once ended, does that itself.
      auto watched = std::make_shared<std::promise<bool>>();
      std::shared_future<bool> watching = watched->get_future().share();
      const auto watch = [prepare_id, temp_path, temp_dir, monitor_id] {
        pipelines::upload_extract_cleanup(prepare_id, temp_path, temp_dir, monitor_id);
      };
      if (!pipelines::start_archive_thread([job, watching, watch] {
            pipelines::run_prepare_ozk_sql_job(job);
            if (!watched_to_end(watching)) watch();
          })) {
        tell_unstarted(monitor_id, lang);
        pipelines::put_prepare_job(prepare_id,
                                   {"error", pipelines::archive_now(), user, {}, {}, 0, "thread could not start"});
        jobs::release_job(monitor_id, "error");
        return json_error("Błąd wgrywania: thread could not start", 500);
      }
      guard.release();
      watched->set_value(pipelines::start_archive_thread(watch));
      auth::log_audit(request, user, "upload_backup_extract",
                      "Extract SQL from uploaded " + name + " (database folder: " + database + ")", true);
      return json_response({{"ok", true},
                            {"job_id", prepare_id},
                            {"status", "running"},
                            {"mode", "extract_sql"},
                            {"monitor", true},
                            {"message", config::get_text(lang, "Operation started. Watch the monitor below.")}});
    }

    const bool plain_for_import = pipelines::is_plain_sql_import_name(name);
    if (plain_for_import && encrypt_sql) {
      ArchiveKeyAnswer stored_key = archive_key_for(request);
      if (stored_key.refusal) return std::move(*stored_key.refusal);
      if (stored_key.key.empty())
        return json_error("Brak klucza szyfrowania w tej instalacji — nie można utworzyć .ozk", 400);
    }
    const std::string job_id = "upload-import-" + nanos();
    if (!jobs::acquire_job(job_id, "upload:" + database,
                           operations::job_fields(request, core::json::object(), sid, {database})))
      return json_error(jobs::job_slots_full_message(lang), 409);
    jobs::touch_job(job_id, {.server_name = *server_name});
    jobs::task_status().update(
        {{"message", "📤 " + config::get_text(lang, "Upload started. Watch the monitor below.")},
         {"progress", 0},
         {"error", false},
         {"log", core::json::array()},
         {"server_name", *server_name},
         {"repository_name", label_repository(rid)}});
    pipelines::UploadImportJob job{job_id, temp_path,        temp_dir, name, database,   sid,        rid,
                                   encrypt_sql, plain_for_import, user,     lang, send_email, send_gotify};
    if (!pipelines::start_archive_thread([job] { pipelines::run_upload_import_job(job); })) {
      end_unstarted(job_id, lang);
      return json_error("Błąd wgrywania: thread could not start", 500);
    }
    guard.release();
    return json_response({{"ok", true},
                          {"mode", "import"},
                          {"monitor", true},
                          {"message", config::get_text(lang, "Upload started. Watch the monitor below.")}});
  } catch (const core::OsError& e) {
    if (e.error_number() == ENOENT) return json_error(shown_path_text(request, e.what()), 404);
    core::log_error("api_repository_upload_backup: {}", e.what());
    return json_error("Błąd wgrywania: " + shown_path_text(request, e.what()), 500);
  } catch (const std::exception& e) {
    core::log_error("api_repository_upload_backup: {}", e.what());
    return json_error("Błąd wgrywania: " + shown_path_text(request, e.what()), 500);
  }
}

}  // namespace quorvane::web::repository
