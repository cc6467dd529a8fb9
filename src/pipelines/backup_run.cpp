// Backup run: the frame, set-up and completion.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>

#include "appdb/audit_log.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/backup_naming.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/capabilities.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/history_log.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/run_context.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "pipelines/backup_seams.hpp"
#include "reports/backup_report_seam.hpp"
#include "reports/report_registry.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;

namespace {

std::string status_lang() {
  const std::string lang = jobs::task_status().get_string("lang");
  return lang.empty() ? config::DEFAULT_LANGUAGE : lang;
}

// The translated text, or the key filled in when the table's text cannot
// be filled.
std::string text_in(const std::string& lang, const std::string& key, const config::TextArgs& args) {
  try {
    return config::get_text(lang, key, args);
  } catch (const std::exception&) {
    return config::format_text(key, args);
  }
}

core::json id_json(const repo::RecordId& id) {
  if (id.is_none()) return nullptr;
  if (id.is_integer()) return *id.to_int();
  return id.display();
}

core::json opt_json(const std::optional<long long>& v) { return v ? core::json(*v) : core::json(nullptr); }

std::optional<long long> optional_int(const repo::RecordId& id) {
  if (!has_server(id)) return std::nullopt;
  return id.to_int();
}

core::json error_result(const BackupRunContext& ctx, const std::string& details) {
  core::json r = core::json::object();
  r["db"] = ctx.args.db;
  r["file"] = "-";
  r["size_kb"] = 0;
  r["size_bytes"] = 0;
  r["status"] = "ERROR";
  r["compression_pct"] = "-";
  r["compression_info"] = "ERROR: " + details;
  r["server_id"] = id_json(ctx.args.server_id);
  r["repository_id"] = id_json(ctx.args.repository_id);
  return r;
}

std::optional<core::json> cancelled_result(const BackupRunContext& ctx) {
  if (!ctx.args.batch_mode) return std::nullopt;
  core::json r = jobs::cancelled_backup_result(ctx.args.db);
  r["server_id"] = id_json(ctx.args.server_id);
  r["repository_id"] = id_json(ctx.args.repository_id);
  return r;
}

core::json handle_error(BackupRunContext& ctx, const std::string& details) {
  auto& ts = jobs::task_status();
  const std::string lang = status_lang();
  const std::string text = "❌ " + jobs::task_msg("Backup error {db}: {details}", {{"db", ctx.args.db}, {"details", details}});
  core::log_error("{}", text);
  if (ctx.args.batch_mode) {
    ts.update({{"message", text}, {"current_db", nullptr}});
  } else {
    ts.update({{"message", text}, {"running", false}, {"error", true}, {"progress", 0}, {"current_db", nullptr}});
  }
  appdb::log_audit(ctx.args.user, "backup",
                   text_in(lang, "Backup error {db}: {details}", {{"db", ctx.args.db}, {"details", details}}), false);
  ts.append_log(text);
  try {
    jobs::log_history("Backup", ctx.args.db, "-", "ERROR", ctx.args.user);
  } catch (const std::exception& e) {
    core::log_warning("Backup {}: history line not written: {}", ctx.args.db, e.what());
  }
  return error_result(ctx, details);
}

// The end of a run a stop reached: its message, which is also the last
// line of its log.
void end_cancelled() {
  const std::string message = "⛔️ " + jobs::task_msg("Operation cancelled by user.");
  jobs::mark_cancelled_ui(message);
  jobs::task_status().append_log(message);
}

void cleanup(const BackupRunContext& ctx) {
  std::vector<fs::path> paths;
  if (ctx.local_sql_path) paths.push_back(*ctx.local_sql_path);
  if (ctx.local_archive_path) paths.push_back(*ctx.local_archive_path);
  config::safe_unlink(paths);
  if (ctx.local_archive_path) config::safe_unlink({fs::path(ctx.local_archive_path->string() + ".lztmp")});
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The engine a server's row names ("postgres" when it names none).
std::string server_engine_of(const db_engines::ServerCredentials& row) {
  std::string engine = core::ascii_lower(core::trim(row.engine));
  return engine.empty() ? "postgres" : engine;
}

// The connection values of a PostgreSQL dump: the server's row.
void set_postgres_source(BackupRunContext& ctx, const db_engines::ServerCredentials& row) {
  ctx.host = row.host;
  ctx.port = row.port.empty() ? "5432" : row.port;
  ctx.dbuser = row.username.empty() ? "postgres" : row.username;
  ctx.pg_password = row.password;
}

// A run that names no server is the active server's, as the request that
// started it found it stored (else as the run's settings name it): from here
// on it names that server as a run that named it does, and takes address,
// login, engine, label, result rows and folder from its record. Without
// one the run is refused; it never falls back to the application
// database's connection.
void resolve_server(BackupRunContext& ctx) {
  if (has_server(ctx.args.server_id)) return;
  std::optional<long long> id = ctx.args.active_server_id;
  if (!id) {
    if (const auto active = appdb::active_server_id()) id = static_cast<long long>(*active);
  }
  if (!id) throw core::RuntimeFailure(jobs::task_msg(appdb::kNoActiveServerKey));
  ctx.args.server_id = repo::RecordId(*id);
}

}  // namespace

// ---- Signals ----

RunSignals::RunSignals(std::optional<std::string> job_id, BackupProgressCallback callback, bool batch)
    : job_id_(std::move(job_id)), callback_(std::move(callback)), batch_(batch) {}

void RunSignals::emit(double pct, const std::optional<std::string>& message) const {
  int value = 0;
  if (std::isfinite(pct)) value = static_cast<int>(std::max(0.0, std::min(100.0, pct)));
  last_progress_.store(value);
  auto& ts = jobs::task_status();
  ts.set("progress", value);
  if (message && !message->empty()) ts.set("message", *message);
  if (job_id_) {
    // The job's own record moves with the run, whatever the shared status
    // shows meanwhile.
    jobs::JobUpdate update;
    if (batch_) {
      update.item_progress = value;
    } else {
      update.progress = value;
    }
    if (message && !message->empty()) update.message = *message;
    jobs::touch_job(*job_id_, update);
  }
  std::optional<std::string> passed = message;
  {
    std::lock_guard lock(last_message_mutex_);
    if (message && !message->empty()) last_message_ = *message;
    if (!passed) passed = last_message_;
  }
  if (!callback_) return;
  try {
    callback_(value, passed);
  } catch (...) {
    // the caller's receiver never stops a run
  }
}

bool RunSignals::cancelled() const { return jobs::backup_cancel_requested(job_id_); }

void RunSignals::check_cancel() const { jobs::raise_if_backup_cancelled(job_id_); }

// ---- Helpers ----

bool has_server(const repo::RecordId& server_id) { return server_id.present(); }

long long staging_sid(const repo::RecordId& server_id) {
  if (server_id.is_none()) return 0;
  return server_id.to_int().value_or(0);
}

void assert_db_name_is_path_component(const std::string& db) {
  for (unsigned char c : db) {
    if (c < 0x20 || c == 0x7f) throw core::RuntimeFailure("Niedozwolona nazwa bazy danych (znaki sterujące).");
  }
  try {
    db_engines::assert_safe_filename(db);
  } catch (const db_engines::PreflightError& e) {
    throw core::RuntimeFailure(e.message());
  }
  if (db == "." || db == "..") throw core::RuntimeFailure("Niedozwolona nazwa bazy danych.");
}

std::string backup_sql_filename(const std::string& db, const repo::RecordId& server_id) {
  std::optional<std::string> server_name;
  std::optional<std::int64_t> sid;
  if (has_server(server_id)) {
    server_name = repo::get_server_name(server_id);
    sid = server_id.to_int();
  }
  const auto pattern = archive::normalize_pattern(appdb::opt("backup_filename_pattern"));
  return archive::build_backup_sql_filename(pattern, db, server_name, sid);
}

std::pair<std::string, std::string> backup_compression_plan() {
  std::string key;
  try {
    key = core::trim(appdb::backup_encryption_key());
  } catch (const core::BackupKeyUnreadable&) {
    // A stored key this installation cannot read is told as such: setting
    // a new one would leave the backups made under it unreadable.
    throw core::BackupKeyUnreadable(jobs::task_msg(appdb::kBackupKeyUnreadableMessage));
  } catch (const std::exception&) {
    key.clear();
  }
  if (key.empty()) {
    throw core::RuntimeFailure(
        "Format .ozk jest wymagany. Ustaw klucz szyfrowania w Ustawieniach lub ukończ kreator /setup.");
  }
  return {"ozk", ".ozk"};
}

std::string compressed_name_for(const std::string& filename, const std::string& ext) {
  if (core::ends_with(filename, ".sql")) return filename.substr(0, filename.size() - 4) + ext;
  return filename + ext;
}

std::string numbered_name(const std::string& name, int n) {
  if (n <= 1) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}_{}", name, n);
  return fmt::format("{}_{}{}", name.substr(0, dot), n, name.substr(dot));
}

std::string name_telling_database(const std::string& parent, const std::string& db, const std::string& name,
                                  const std::optional<std::string>& username,
                                  const std::optional<std::string>& password) {
  // Where the folder ignores case, it holds the backups of every database
  // spelt like this one: the name must tell whose backup it is.
  const repo::DatabaseFiles files(parent, db, username, password);
  if (files.belongs(name)) return name;
  const std::string named = archive::detail::sanitize_database(db) + "_" + name;
  if (!files.belongs(named))
    throw core::RuntimeFailure(
        jobs::task_msg("The backup name {file} does not tell {db} from a database spelt like it in a folder that "
                       "ignores letter case; put {token} in the backup name pattern",
                       {{"file", name}, {"db", db}, {"token", "{database}"}}));
  return named;
}

double round2(double value) { return std::round(value * 100.0) / 100.0; }

std::string ratio_text(std::uint64_t compressed, std::uint64_t original) {
  const double ratio = round2(static_cast<double>(compressed) / static_cast<double>(original) * 100.0);
  std::string text = core::python_float_str(ratio);
  return text;
}

// ---- Set-up ----

void setup_stage(BackupRunContext& ctx) {
  const auto& a = ctx.args;
  // A database name travels into folder, file and object names: it must be
  // one plain component before anything is made.
  assert_db_name_is_path_component(a.db);

  // The server's row is read first, so that what the dump waits for (its
  // client program, the database's size) is looked up while the repository
  // is prepared; the row is judged below, where its failures belong.
  std::optional<db_engines::ServerCredentials> server_row;
  std::exception_ptr server_row_failure;
  try {
    server_row = repo::get_server_credentials(a.server_id);
  } catch (...) {
    server_row_failure = std::current_exception();
  }
  if (server_row && server_engine_of(*server_row) == "postgres") {
    set_postgres_source(ctx, *server_row);
    begin_dump_lookups(ctx, server_row);
  }

  // A named repository that is gone ends the run: its backup never goes to
  // the active repository or the default folder instead.
  repo::require_named_repository(a.repository_id);
  ctx.rid = repo::effective_repository_id(a.repository_id);
  ctx.repo_is_s3 = ctx.rid && repo::get_repository_storage_type(*ctx.rid) == "s3";
  std::string stored;
  if (ctx.rid) stored = repo::get_repository_path(*ctx.rid).value_or("");
  if (stored.empty()) stored = appdb::opt("backup_dir").value_or("");
  if (stored.empty()) stored = config::get("BACKUP_DIR");
  ctx.bdir_stored = stored;

  if (!ctx.repo_is_s3) {
    const auto access = repo::repo_begin(ctx.rid ? repo::RecordId(*ctx.rid) : repo::RecordId(), ctx.bdir_stored);
    ctx.bdir_stored = access.stored_root;
    ctx.repo_user = access.username.value_or("");
    ctx.repo_pass = access.password.value_or("");
    if (repo::is_smb_path(ctx.bdir_stored)) {
      if (core::trim(ctx.repo_user).empty()) {
        throw core::RuntimeFailure(
            "SMB repository requires username and password (Settings → Repositories). Docker cannot use Windows "
            "logged-in user.");
      }
      if (const auto failure = repo::smb_session_failure(ctx.bdir_stored, ctx.repo_user, ctx.repo_pass)) {
        throw core::RuntimeFailure(repo::smb_failure_message(
            *failure, "Cannot access SMB repository", "Check NAS credentials in Settings → Repositories."));
      }
      if (!repo::ensure_repo_access(ctx.bdir_stored, ctx.repo_user, ctx.repo_pass)) {
        throw core::RuntimeFailure(
            "Cannot access SMB repository from Docker. Check NAS credentials, path \\\\host\\share, and outbound TCP "
            "445 from the container.");
      }
    }
  } else {
    const auto c = repo::get_repository_credentials(*ctx.rid);
    ctx.repo_user = c.username.value_or("");
    ctx.repo_pass = c.password.value_or("");
  }

  ctx.server_name = repo::get_server_name(a.server_id);
  ctx.repo_name = ctx.rid ? repo::get_repository_name(*ctx.rid).value_or("") : jobs::task_msg("Active (settings)");

  auto& ts = jobs::task_status();
  // The run's start: the shared log and progress stay as other runs left
  // them, and nothing of them goes into this run's job, whose log starts
  // empty and holds only the lines this run writes.
  ts.update({{"running", true},
             {"message", "📦 " + jobs::task_msg("Backup database: {db}", {{"db", a.db}})},
             {"error", false},
             {"current_db", a.db},
             {"server_name", ctx.server_name.value_or("")},
             {"repository_name", ctx.repo_name}});

  ctx.temp_dir = config::app_temp_root();
  fs::create_directories(ctx.temp_dir);
  ctx.filename = backup_sql_filename(a.db, a.server_id);
  const auto [mode, ext] = backup_compression_plan();
  ctx.use_ozk = mode == "ozk";
  ctx.ext = ext;
  ctx.elapsed_compress = 0;
  ctx.compressed_name = compressed_name_for(ctx.filename, ctx.ext);

  const long long sid = staging_sid(a.server_id);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string stem_name = ctx.filename;
  if (const auto dot = stem_name.rfind('.'); dot != std::string::npos && dot > 0) stem_name.resize(dot);
  const std::string stem = fmt::format("s{}_{}_{}", sid, ns, stem_name);
  ctx.local_sql_path = ctx.temp_dir / (stem + ".sql");
  ctx.local_archive_path = ctx.temp_dir / (stem + ctx.ext);
  if (const auto& id = ctx.signals->job_id()) {
    // Named in the job's row, so that a process killed mid-run leaves
    // nothing the interruption sweep does not remove.
    const auto absolute = [](const fs::path& p) {
      std::error_code ec;
      const fs::path a = fs::absolute(p, ec);
      return (ec ? p : a).string();
    };
    // With the archive writer's own part file, renamed over the archive
    // when whole; one write of the row names them all.
    jobs::add_job_staging_files(*id, {absolute(*ctx.local_sql_path), absolute(*ctx.local_archive_path),
                                      absolute(fs::path(ctx.local_archive_path->string() + ".lztmp")),
                                      absolute(fs::path(ctx.local_archive_path->string() + ".part"))});
  }

  ctx.server_engine = "postgres";
  ctx.creds.reset();
  if (server_row_failure) std::rethrow_exception(server_row_failure);
  ctx.creds = server_row;
  if (!ctx.creds) throw core::RuntimeFailure("Nie można załadować parametrów serwera id=" + a.server_id.display());
  ctx.server_engine = server_engine_of(*ctx.creds);
  try {
    db_engines::assert_backup_engine_supported(ctx.server_engine);
  } catch (const db_engines::EngineCapabilityError& e) {
    config::TextArgs args(e.fmt().begin(), e.fmt().end());
    throw core::RuntimeFailure(jobs::task_msg(e.message_key(), args));
  }

  // A folder the storage would spell otherwise is another database's: the
  // run ends before any folder is made.
  if (!ctx.repo_is_s3) refuse_folder_the_storage_changes(ctx.bdir_stored, a.db);
  ctx.folder_name = repo::get_server_folder_name(a.server_id, ctx.bdir_stored, true, ctx.repo_user, ctx.repo_pass)
                        .value_or("server_" + a.server_id.display());
  ctx.target_dir = ctx.repo_is_s3 ? "" : repo::r_join(ctx.bdir_stored, ctx.folder_name, a.db);
  if (!ctx.repo_is_s3) {
    // Where the storage ignores case, a folder of another spelling would be
    // this database's folder too: the run ends before anything is made.
    refuse_folder_another_spelling_holds(repo::r_join(ctx.bdir_stored, ctx.folder_name), a.db, ctx.repo_user,
                                         ctx.repo_pass);
    // A folder that leads out of the repository through a link would take a
    // backup that no list, download or restore reaches.
    require_folder_inside_root(ctx.bdir_stored, ctx.target_dir);
    if (!repo::ensure_repo_access(ctx.target_dir, ctx.repo_user, ctx.repo_pass)) {
      // A share answers for folders that exist: a new backup folder is made
      // first (the share itself was checked above) and checked again.
      bool usable = false;
      if (repo::is_smb_path(ctx.target_dir)) {
        try {
          repo::r_makedirs(ctx.target_dir, true, ctx.repo_user, ctx.repo_pass);
          usable = repo::ensure_repo_access(ctx.target_dir, ctx.repo_user, ctx.repo_pass);
        } catch (const std::exception&) {
          usable = false;
        }
      }
      if (!usable) throw core::RuntimeFailure("Cannot access backup folder in repository.");
    }
    if (repo::is_smb_path(ctx.target_dir)) {
      repo::r_makedirs(ctx.target_dir, true, ctx.repo_user, ctx.repo_pass);
    } else {
      // Made folder by folder inside the repository, no link followed.
      hold_folder_inside_root(ctx.bdir_stored, ctx.target_dir);
    }
    ctx.compressed_name = name_telling_database(repo::r_join(ctx.bdir_stored, ctx.folder_name), a.db,
                                                ctx.compressed_name, ctx.repo_user, ctx.repo_pass);
    ctx.final_path = repo::r_join(ctx.target_dir, ctx.compressed_name);
  } else {
    ctx.final_path = ctx.compressed_name;
  }
}

// ---- Completion ----

core::json stored_archive_row(const BackupRunContext& ctx, const std::string& file, std::uint64_t size) {
  const std::string ratio = ratio_text(size, ctx.original_size);
  core::json info = core::json::object();
  info["db"] = ctx.args.db;
  info["file"] = file;
  info["size_kb"] = static_cast<long long>(size / 1024);
  info["size_bytes"] = size;
  info["sql_size_bytes"] = ctx.original_size;
  info["duration_sec"] = round2(ctx.elapsed_dump + ctx.elapsed_compress);
  info["status"] = ctx.result;
  info["compression_pct"] = ratio + "%";
  info["compression_info"] = ctx.result + " (kompresja: " + ratio + "%)";
  info["server_id"] = id_json(ctx.args.server_id);
  info["repository_id"] = opt_json(ctx.rid);
  return info;
}

core::json stored_archive_detail(const BackupRunContext& ctx, const std::string& file, std::uint64_t size) {
  return jobs::backup_results_to_job_details(core::json::array({stored_archive_row(ctx, file, size)})).at(0);
}

void note_stored_archive(const BackupRunContext& ctx, const std::string& file, std::uint64_t size) {
  if (const auto job = ctx.signals->job_id()) jobs::note_job_detail_row(*job, stored_archive_detail(ctx, file, size));
}

core::json completion_stage(BackupRunContext& ctx) {
  const auto& a = ctx.args;
  ctx.signals->emit(100, "✅ " + jobs::task_msg("Backup completed: {db}, file: {file} → {path}",
                                                {{"db", a.db}, {"file", ctx.compressed_name}, {"path", ctx.final_path}}));
  const std::uint64_t compressed_size = ctx.uploaded_size;
  const std::string file = ctx.compressed_name;
  // From here on the archive is stored and verified: a failing side record
  // is a warning, named in the final message, and the backup stays a
  // success.
  core::json info = stored_archive_row(ctx, file, compressed_size);
  const std::string compression_info = info["compression_info"].get<std::string>();
  const double duration_total = info["duration_sec"].get<double>();
  const long long size_kb = info["size_kb"].get<long long>();
  // The job's record tells the stored archive at once: a process killed
  // after it still lists the database.
  note_stored_archive(ctx, file, compressed_size);
  jobs::EndWarnings warnings("Backup " + a.db);
  warnings.attempt("The run's record was not completed: {details}", [] { note_repository_change(); });
  warnings.attempt("The history line was not written: {details}",
                   [&] { jobs::log_history("Backup", a.db, file, ctx.result, a.user); });

  update_charts_cache_async(a.db, optional_int(a.server_id),
                            a.repository_id.is_digits() ? a.repository_id.to_int() : std::nullopt);
  try {
    repo::refresh_repo_usage_async();
  } catch (const std::exception& e) {
    core::log_warning("refresh_repo_usage_async: nie udało się uruchomić wątku: {}", e.what());
  }
  warnings.attempt("The run's record was not completed: {details}", [&] {
    reports::save_backup_metric(a.db, file, static_cast<double>(size_kb), duration_total, ctx.result,
                                id_json(a.server_id), opt_json(ctx.rid));
  });

  if (!a.batch_mode) {
    std::string report_mail_error, report_gotify_error;
    warnings.attempt("The report was not completed: {details}", [&] {
      const std::string lang = reports::get_report_language();
      const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M", &tm);
      reports::OperationReportRequest req;
      req.operation_type = "backup";
      req.title = text_in(lang, "Backup report single title", {{"db", a.db}});
      req.user = a.user;
      req.rows = core::json::array({info});
      req.lang = lang;
      req.server_id = optional_int(a.server_id);
      req.repository_id = ctx.rid;
      req.send_email_report = a.send_email_report;
      req.send_gotify_report = a.send_gotify_report;
      req.email_subject = text_in(lang, "Report subject backup single", {{"db", a.db}, {"timestamp", stamp}});
      req.email_body = text_in(lang, "Report body backup single",
                               {{"db", a.db}, {"info", compression_info}, {"size_kb", std::to_string(size_kb)}});
      req.metadata = {{"database", a.db}, {"file", file}, {"duration_sec", duration_total}};
      req.filename_stem = "backup_" + a.db;
      const auto written = reports::finalize_operation_report(req);
      if (written && written->is_object() && !written->value("email_error", "").empty())
        report_mail_error = written->value("email_error", "");
      if (written && written->is_object()) report_gotify_error = written->value("gotify_error", "");
    });
    if (!report_mail_error.empty()) warnings.add("The report e-mail was not sent: {details}", report_mail_error);
    if (!report_gotify_error.empty()) warnings.add("The Gotify report was not sent: {details}", report_gotify_error);
  }

  auto& ts = jobs::task_status();
  // The run's final line names what failed after the archive was published;
  // the job's end takes the warnings from the result.
  if (!warnings.empty()) info["warnings"] = warnings.lines();
  const std::string done_msg =
      warnings.after("✅ " + jobs::task_msg("Backup completed: {db}", {{"db", a.db}}));
  // The final message and its line reach the job's row in one write.
  if (!a.batch_mode) {
    ts.update_and_log({{"message", done_msg}, {"running", false}, {"progress", 100}, {"current_db", nullptr}},
                      done_msg);
  } else {
    ts.update_and_log({{"message", done_msg}, {"current_db", nullptr}}, done_msg);
  }
  appdb::log_audit(a.user, "backup",
                   text_in(status_lang(), "Backup completed: {db}, file: {file}", {{"db", a.db}, {"file", file}}),
                   true);
  return info;
}

// ---- The frame ----

std::optional<core::json> run_backup(const BackupArgs& args) {
  BackupRunContext ctx;
  ctx.args = args;
  std::optional<std::string> job_id;
  if (args.job_id) {
    const std::string trimmed = core::trim(*args.job_id);
    if (!trimmed.empty()) job_id = trimmed;
  }
  ctx.signals = std::make_shared<RunSignals>(job_id, args.progress_callback, args.batch_mode);

  // The staging files go in every outcome, also when something that is no
  // ordinary error passes through.
  struct Cleanup {
    BackupRunContext& ctx;
    ~Cleanup() {
      ctx.growing_archive.reset();  // its work ends before its files go
      settle_dump_lookups(ctx);
      cleanup(ctx);
    }
  } staging_cleanup{ctx};
  std::optional<core::json> outcome;
  try {
    if (ctx.signals->cancelled()) {
      end_cancelled();
      outcome = cancelled_result(ctx);
    } else {
      resolve_server(ctx);
      setup_stage(ctx);
      ctx.start_dump = now_seconds();
      ctx.stderr_lines.clear();
      if (ctx.server_engine == "mssql" || ctx.server_engine == "mysql") {
        adapter_dump_stage(ctx);
      } else {
        pg_dump_stage(ctx);
      }
      dump_checks(ctx);
      archive_stage(ctx);
      upload_stage(ctx);
      outcome = completion_stage(ctx);
    }
  } catch (const jobs::BackupCancelled&) {
    try {
      end_cancelled();
      core::log_warning("Backup {} cancelled by user", args.db);
    } catch (...) {
    }
    // A backup the stop ended midway has its history and audit lines, as
    // every run that began.
    try {
      jobs::log_history("Backup", args.db, "-", "CANCELLED", args.user);
    } catch (const std::exception& e) {
      core::log_warning("Backup {}: history line not written: {}", args.db, e.what());
    }
    appdb::log_audit(args.user, "backup", text_in(status_lang(), "Backup cancelled: {db}", {{"db", args.db}}), false);
    outcome = cancelled_result(ctx);
  } catch (const std::exception& e) {
    try {
      outcome = handle_error(ctx, e.what());
    } catch (const std::exception& inner) {
      core::log_error("Backup {}: error handling failed: {}", args.db, inner.what());
      outcome = error_result(ctx, e.what());
    }
  }
  return outcome;
}

}  // namespace quorvane::pipelines
