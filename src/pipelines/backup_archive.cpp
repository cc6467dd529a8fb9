// Backup run: the archive stage and the upload and verification stage.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/task_status.hpp"
#include "jobs/upload_staging.hpp"
#include "pipelines/backup_progress.hpp"
#include "pipelines/catalogue.hpp"
#include "core/block_hold.hpp"
#include "pipelines/run_context.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/unique_placement.hpp"
#include "repo/upload_leftovers.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string format_byte_size(long long num_bytes) {
  if (num_bytes <= 0) return "0 B";
  const double kb = static_cast<double>(num_bytes) / 1024.0;
  if (kb >= 1048576.0) return fmt::format("{:.2f} GB", kb / 1048576.0);
  if (kb >= 1024.0) return fmt::format("{:.2f} MB", kb / 1024.0);
  if (kb >= 1.0) return fmt::format("{} KB", static_cast<long long>(kb));
  return fmt::format("{} B", num_bytes);
}

int archive_progress_value(int percent) { return 45 + static_cast<int>(percent * 0.45); }

int compression_preset_from(const std::optional<std::string>& setting) {
  const std::string text = setting && !setting->empty() ? *setting : "6";
  const auto value = core::parse_python_int(text);
  if (!value) throw core::InvalidValueError("invalid literal for int() with base 10: " + core::python_repr(text));
  return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(9, *value)));
}

std::optional<int> compression_workers_from(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return std::nullopt;
  const auto value = core::parse_python_int(*setting);
  if (!value) return std::nullopt;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(*value, 1024)));
}

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A compression setting: the runtime table's value, else the stored one
// (the table is loaded with a fixed set of keys).
std::optional<std::string> compression_setting(const std::string& key) {
  if (auto v = appdb::opt(key)) return v;
  try {
    auto stored = appdb::get_setting("app", key);
    if (stored && !stored->empty()) return stored;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The last three lines a run's compression logged, so that it does not
// repeat one; the run's own, never read back from the shared log.
class RecentLines {
 public:
  // True when `line` is not among them; it is one of them afterwards.
  bool add(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return false;
    lines_.push_back(line);
    if (lines_.size() > 3) lines_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
};

// The id of the job this run belongs to (empty outside a job).
std::string run_job_id(const BackupRunContext& ctx) {
  return ctx.signals && ctx.signals->job_id() ? *ctx.signals->job_id() : std::string();
}

// A tag that no other run shares: the job's id, else a random one.
std::string private_upload_tag(const BackupRunContext& ctx) {
  std::string tag = run_job_id(ctx);
  if (tag.empty() && ctx.args.job_id) tag = *ctx.args.job_id;
  // The job's part is what recovery asks of a private file before it
  // removes one in the job's name.
  const std::string safe = repo::job_upload_tag(tag);
  const std::string unique = core::hex_encode(core::random_bytes(4));
  return safe.empty() ? unique : safe + "-" + unique;
}

}  // namespace

void remove_staging_file(const fs::path& path) {
  core::BlockHold blocks;
  blocks.hold(path);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    blocks.drop();
    if (err == ENOENT) return;
    throw core::os_error_from_errno("cannot remove " + path.string(), err);
  }
}

void begin_growing_archive(BackupRunContext& ctx, std::int64_t dump_estimate) {
  if (!ctx.local_sql_path || !ctx.local_archive_path) return;
  try {
    const int preset = compression_preset_from(compression_setting("ozk_compression_level"));
    const auto workers = compression_workers_from(compression_setting("ozk_compression_workers"));
    const std::string key = appdb::backup_encryption_key();
    ctx.growing_archive = std::make_shared<archive::detail::GrowingArchive>(
        *ctx.local_sql_path, *ctx.local_archive_path, key, preset, workers,
        dump_estimate >= static_cast<std::int64_t>(archive::STREAMING_LIMIT));
  } catch (const std::exception& e) {
    // The archive stage meets the same failure and reports it in its words.
    core::log_debug("Backup {}: archive not begun during the dump: {}", ctx.args.db, e.what());
  }
}

void archive_stage(BackupRunContext& ctx) {
  const auto& db = ctx.args.db;
  auto& ts = jobs::task_status();
  // The dump's own program names the line.
  const char* dump_finished = ctx.server_engine == "mysql" ? "mysqldump finished: {db} ({size}) — starting LZMA compression..."
                              : ctx.server_engine == "mssql"
                                  ? "SQL Server export finished: {db} ({size}) — starting LZMA compression..."
                                  : "pg_dump finished: {db} ({size}) — starting LZMA compression...";
  const std::string finished =
      "✅ " + jobs::task_msg(dump_finished,
                             {{"db", db}, {"size", format_byte_size(static_cast<long long>(ctx.original_size))}});
  ts.set("message", finished);
  ts.append_log(finished);
  const std::string encrypting = "🗜️ " + jobs::task_msg("Encrypting (AES) and compressing: {db}", {{"db", db}});
  ctx.signals->emit(46, encrypting);
  ts.append_log(encrypting);
  const double start_compress = now_seconds();
  auto signals = ctx.signals;
  try {
    const int preset = compression_preset_from(compression_setting("ozk_compression_level"));
    const auto workers = compression_workers_from(compression_setting("ozk_compression_workers"));
    auto recent = std::make_shared<RecentLines>();
    auto on_progress = [signals, db, recent](int percent, const std::string& message) {
      if (signals->cancelled()) throw jobs::BackupCancelled("cancelled during compression");
      signals->emit(archive_progress_value(percent),
                    "🗜️ " + jobs::task_msg("Compressing database: {db} ({percent}%)",
                                            {{"db", db}, {"percent", std::to_string(percent)}}));
      const std::string line = "🗜️ " + message;
      if (recent->add(line)) jobs::task_status().append_log(line);
    };
    std::string lang = ts.get_string("lang");
    if (lang.empty()) lang = "en";
    // A key that cannot be read fails the backup with its own text.
    const std::string key = appdb::backup_encryption_key();
    if (auto growing = std::move(ctx.growing_archive)) {
      growing->finish(on_progress, lang, [signals] {
        if (signals->cancelled()) throw jobs::BackupCancelled("cancelled during compression");
      });
    } else {
      archive::create_archive(*ctx.local_sql_path, *ctx.local_archive_path, key, preset, on_progress, workers, lang);
    }
  } catch (const jobs::BackupCancelled&) {
    throw;
  } catch (const std::exception& e) {
    throw core::RuntimeFailure(std::string("Błąd archiwum .ozk: ") + e.what());
  }
  ctx.elapsed_compress = round2(now_seconds() - start_compress);
  ctx.signals->emit(88, "🗜️ " + jobs::task_msg("Compression finished: {db} ({elapsed}) — preparing upload...",
                                                {{"db", db}, {"elapsed", core::format_seconds(ctx.elapsed_compress)}}));
  remove_staging_file(*ctx.local_sql_path);
  std::error_code ec;
  const bool regular = fs::is_regular_file(*ctx.local_archive_path, ec);
  const auto size = regular ? fs::file_size(*ctx.local_archive_path, ec) : 0;
  if (!regular || ec || size == 0) {
    throw core::RuntimeFailure(
        jobs::task_msg("Local archive .ozk is missing or empty for database: {db}", {{"db", db}}));
  }
  ctx.archive_bytes = size;
}

void upload_stage(BackupRunContext& ctx) {
  const auto& a = ctx.args;
  const bool s3 = ctx.rid && repo::get_repository_storage_type(*ctx.rid) == "s3";
  if (s3) {
    const auto cfg = repo::get_repository_s3_config(*ctx.rid);
    const auto creds = repo::get_repository_credentials(*ctx.rid);
    const std::string ak = creds.username.value_or("");
    const std::string sk = creds.password.value_or("");
    const repo::RecordId server = has_server(a.server_id) ? a.server_id : repo::RecordId();
    // The first free object name, claimed before anything is written; an
    // existing object is never replaced.
    const std::string base = ctx.compressed_name;
    // Right before the object is written its name and the record's row are
    // on the job's staging list, for a process killed before the record is
    // written.
    jobs::StagedPlacement staged(run_job_id(ctx), repo::RecordId(*ctx.rid), [&ctx](const std::string& name) {
      return stored_archive_detail(ctx, name, ctx.archive_bytes);
    });
    const auto placed = repo::upload_s3_unique(
        cfg, ak, sk, ctx.local_archive_path->string(), ctx.archive_bytes,
        [&base](int n) { return numbered_name(base, n); },
        [&](const std::string& name) { return repo::s3_backup_key(*ctx.rid, a.db, name, server); },
        [&](const std::string& name, const std::string& key, repo::S3TransferOptions& options) {
          ctx.signals->emit(90, "📤 " + jobs::task_msg("Uploading backup to repository: {file} ({size})",
                                                        {{"file", name},
                                                         {"size", format_byte_size(static_cast<long long>(ctx.archive_bytes))}}));
          // An open multipart upload is named on the job's staging list while
          // it lasts, so that a killed process leaves it to be aborted.
          jobs::stage_s3_multipart_upload(options, run_job_id(ctx), *ctx.rid, key);
          staged.placing_s3(key, name, ctx.archive_bytes);
        });
    const std::string& key = placed.key;
    ctx.compressed_name = placed.name;
    // The object is whole under its key: the job's record names it first.
    note_stored_archive(ctx, placed.name, ctx.archive_bytes);
    staged.settle();
    std::error_code ec;
    fs::remove(*ctx.local_archive_path, ec);
    ctx.s3_key = key;
    ctx.final_path = "s3://" + (cfg ? cfg->bucket : std::string()) + "/" + key;
    core::log_info("Backup saved to S3: {} ({} bytes)", ctx.final_path, ctx.archive_bytes);
    ctx.uploaded_size = ctx.archive_bytes;
    return;
  }

  const bool smb = repo::is_smb_path(ctx.final_path) || repo::is_smb_path(ctx.bdir_stored);
  // A local archive's size is read in its held folder.
  std::optional<std::uint64_t> placed_size;
  if (smb) {
    const auto fresh = repo::reload_repo_credentials(ctx.rid ? repo::RecordId(*ctx.rid) : repo::RecordId());
    if (fresh.username && !core::trim(*fresh.username).empty()) {
      ctx.repo_user = *fresh.username;
      ctx.repo_pass = fresh.password.value_or("");
    }
    if (core::trim(ctx.repo_user).empty()) {
      throw core::RuntimeFailure(
          jobs::task_msg("SMB repository requires username and password (Settings → Repositories). Docker cannot use "
                         "Windows logged-in user."));
    }
    if (const auto failure = repo::smb_session_failure(ctx.bdir_stored, ctx.repo_user, ctx.repo_pass, true)) {
      // The hint about credentials only where the share refused them.
      if (failure->is_authentication()) {
        throw core::RuntimeFailure(jobs::task_msg(
            "Cannot refresh SMB session before upload. Check NAS credentials in Settings → Repositories.") +
            " (" + failure->cause() + ")");
      }
      throw core::RuntimeFailure(repo::smb_failure_message(*failure, "SMB upload failed", ""));
    }
    repo::repo_prepare(ctx.bdir_stored, ctx.repo_user, ctx.repo_pass);
    auto stop = std::make_shared<StopSignal>();
    auto signals = ctx.signals;
    const std::string message = "📤 " + jobs::task_msg("Uploading backup to repository: {file} ({size})",
                                                       {{"file", ctx.compressed_name},
                                                        {"size", format_byte_size(static_cast<long long>(ctx.archive_bytes))}});
    HelperThread pulse = start_upload_pulse(stop, [message] { return message; },
                                            [signals](int p, const std::optional<std::string>& m) { signals->emit(p, m); });
    try {
      // The archive goes to a file of this run's own and takes the first
      // free name only by a rename that refuses a taken one, so two runs of
      // one second end as NAME and NAME_2 and a failed check removes only
      // this run's file.
      // The private file is named on the job's staging list while it
      // exists, so that a killed process leaves it to be removed.
      // Right before each rename its entry names the final name and the
      // record's row, for a process killed before the record is written.
      const std::string base = ctx.compressed_name;
      const jobs::StagedPrivateUpload staged = jobs::stage_placing_private_upload(
          run_job_id(ctx), ctx.rid ? repo::RecordId(*ctx.rid) : repo::RecordId(),
          [&ctx](const std::string& name) { return stored_archive_detail(ctx, name, ctx.archive_bytes); });
      ctx.compressed_name = repo::r_upload_unique(
          ctx.local_archive_path->string(), ctx.target_dir, [&base](int n) { return numbered_name(base, n); },
          private_upload_tag(ctx), ctx.archive_bytes, 1000, ctx.repo_user, ctx.repo_pass, staged.notice,
          // Renamed whole onto its name: the job's record names it before
          // the private file leaves the staging list.
          [&ctx](const std::string& name) { note_stored_archive(ctx, name, ctx.archive_bytes); }, staged.renaming);
      ctx.final_path = repo::r_join(ctx.target_dir, ctx.compressed_name);
      std::error_code ec;
      fs::remove(*ctx.local_archive_path, ec);
    } catch (...) {
      stop->set();
      pulse.join_for(3000ms);
      throw;
    }
    stop->set();
    pulse.join_for(3000ms);
  } else {
    const std::string base = ctx.compressed_name;
    // The folder is held from the root down, no link followed, and the
    // archive is made and named inside it: a folder exchanged for a link
    // meanwhile changes nothing of where it lands.
    const core::HeldFolder folder = hold_folder_inside_root(ctx.bdir_stored, ctx.target_dir);
    // Right before each attempt to give the archive its name, that name and
    // the record's row are on the job's staging list.
    jobs::StagedPlacement staged(run_job_id(ctx), ctx.rid ? repo::RecordId(*ctx.rid) : repo::RecordId(),
                                 [&ctx](const std::string& name) {
                                   return stored_archive_detail(ctx, name, ctx.archive_bytes);
                                 });
    ctx.compressed_name = repo::place_local_unique(
        *ctx.local_archive_path, folder, [&base](int n) { return numbered_name(base, n); }, repo::SourceUse::move,
        10000, [&staged](const fs::path& private_file, const std::string& name) {
          staged.placing_local(private_file.string(), name);
        });
    note_stored_archive(ctx, ctx.compressed_name, ctx.archive_bytes);
    staged.settle();
    try {
      remove_staging_file(*ctx.local_archive_path);  // a copy leaves the staged archive behind
    } catch (const core::OsError&) {
      // the run's clean-up tries again
    }
    ctx.final_path = repo::r_join(ctx.target_dir, ctx.compressed_name);
    placed_size = repo::placed_file_size(folder, ctx.compressed_name);
    if (!placed_size) {
      throw core::RuntimeFailure(
          jobs::task_msg("Backup file not found in repository after upload: {path}", {{"path", ctx.final_path}}));
    }
  }

  if (!placed_size) {
    if (!repo::r_exists(ctx.final_path, ctx.repo_user, ctx.repo_pass)) {
      throw core::RuntimeFailure(
          jobs::task_msg("Backup file not found in repository after upload: {path}", {{"path", ctx.final_path}}));
    }
    placed_size = repo::r_getsize(ctx.final_path, ctx.repo_user, ctx.repo_pass);
  }
  const std::uint64_t size = *placed_size;
  if (size == 0) {
    throw core::RuntimeFailure(
        jobs::task_msg("Backup file in repository has zero size: {path}", {{"path", ctx.final_path}}));
  }
  if (size != ctx.archive_bytes) {
    // The file under the final name was checked before it got the name;
    // what is there now may be another run's, so nothing is removed.
    throw core::RuntimeFailure(fmt::format("Backup file in repository has a wrong size: {} ({} of {} bytes)",
                                           ctx.final_path, size, ctx.archive_bytes));
  }
  ctx.uploaded_size = size;
  core::log_info("Backup saved to repository: {} ({} bytes)", ctx.final_path, ctx.uploaded_size);
}

}  // namespace quorvane::pipelines
