// Staging of a backup into a restore's private folder, and unpacking to SQL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "appdb/key_history.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/task_status.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/seven_zip_unpack.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;

namespace {

// Backslashes count as separators too, so a name recorded with Windows paths works:
// "D:\dumps\shop.ozk" gives "shop.ozk". A name without a separator comes back whole, and one that
// ends in a separator gives an empty string.
std::string base_name(const std::string& file) {
  std::string f = core::replace_all(file, "\\", "/");
  auto cut = f.rfind('/');
  return cut == std::string::npos ? f : f.substr(cut + 1);
}

// A repository file open for reading: a local one inside its held folder,
// no link followed below the repository's root (its reads are that open
// file's), one of a share through the repository layer.
struct RepositoryRead {
  std::function<std::size_t(char* buffer, std::size_t size)> read;
  std::function<void()> close;
  std::uint64_t size = 0;
};

// Both branches return closures over a shared_ptr, because std::function needs callables that can
// be copied; the file object lives as long as a copy of `read` does. For the local branch `close`
// does nothing and the descriptor is left to the held object, while the share's file is closed
// explicitly.
RepositoryRead open_repository_read(const std::string& root, const std::string& path, const repo::OptText& user,
                                    const repo::OptText& password) {
  if (!repo::is_smb_path(path) && !repo::uses_smbclient_io(path)) {
    auto held = std::make_shared<OpenBackupFile>(open_backup_inside_root(root, path));
    return {[held](char* buffer, std::size_t n) -> std::size_t {
              for (;;) {
                // A signal that interrupts the read (EINTR) is no failure, so the call is
                // repeated; any other errno becomes an exception. A result of 0 is the end of the
                // file and is passed on as such.
                const ssize_t got = ::read(held->fd(), buffer, n);
                if (got >= 0) return static_cast<std::size_t>(got);
                if (errno != EINTR) throw core::os_error_from_errno("read " + held->path());
              }
            },
            [] {}, held->size()};
  }
  std::shared_ptr<repo::RepoFile> in = repo::r_open(path, "rb", user, password);
  const std::uint64_t size = repo::r_getsize(path, user, password);
  return {[in](char* buffer, std::size_t n) { return in->read(buffer, n); }, [in] { in->close(); }, size};
}

// Copies a repository file to a new local file, block by block; the size
// read.
std::uint64_t stream_copy(const std::string& root, const std::string& src, const fs::path& dst,
                          const repo::OptText& user, const repo::OptText& password) {
  RepositoryRead in = open_repository_read(root, src, user, password);
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  // The 1 MiB block lives on the heap, so the copy's memory use doesn't grow with the size of the
  // backup.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = in.read(buffer.data(), buffer.size());
    if (n == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  }
  in.close();
  // The stream may still hold bytes in its own buffer, and close() writes them out. The check
  // after it is therefore needed: a disk that fills up on the last block shows itself only here,
  // and the copy would otherwise pass for complete.
  out.close();
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  return in.size;
}

// How much a repository read asks for at once.
constexpr std::size_t kSourcePiece = std::size_t{1} << 20;
// One ranged GET of an S3 download: what the download holds at a time (the
// S3 client keeps at most 4 MiB of an answer's body).
constexpr std::size_t kS3Range = std::size_t{4} << 20;

// A repository file read once through `read_piece`, checked against the
// size the store gave.
class RepositorySource : public archive::ArchiveSource {
 public:
  using ReadPiece = std::function<std::size_t(char* buffer, std::size_t size)>;
  RepositorySource(std::string name, std::uint64_t size, ReadPiece read_piece, std::function<void()> close,
                   std::function<bool()> should_stop)
      : name_(std::move(name)),
        size_(size),
        read_piece_(std::move(read_piece)),
        close_(std::move(close)),
        should_stop_(std::move(should_stop)) {}
  // An exception leaving a destructor would end the process, so a failing close is swallowed; by
  // then the bytes have been delivered or the reading was given up. `close_` may be empty, as it
  // is for the S3 source.
  ~RepositorySource() override {
    try {
      if (close_) close_();
    } catch (const std::exception&) {
    }
  }
  std::uint64_t size() const override { return size_; }
  // Hands out at most kSourcePiece per call, so a stop is noticed between pieces of 1 MiB even
  // when the decoder asks for more. With a size of 2,500,000 and large requests the calls return
  // 1,048,576, then 1,048,576, then 402,848, then 0. The caller must accept short reads.
  std::size_t read(std::uint8_t* buffer, std::size_t n) override {
    if (should_stop_ && should_stop_()) throw BackupReadStopped();
    // Never past the size given: a file that grows is read as it was.
    const std::uint64_t left = size_ - delivered_;
    // `left` cannot wrap below zero, because `delivered_` grows by what was read and no read is
    // asked for more than `left`.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({n, left, kSourcePiece}));
    // Zero here means that all announced bytes were delivered (or that the caller asked for none),
    // and the store is not asked again.
    if (want == 0) return 0;
    // The store giving nothing while bytes are still owed is a cut transfer. Returning 0 would
    // look like a regular end to the decoder, so it is turned into an error that tells how far the
    // reading came.
    const std::size_t got = read_piece_(reinterpret_cast<char*>(buffer), want);
    if (got == 0)
      throw core::RuntimeFailure(fmt::format("Download of {} ended after {} of {} bytes", name_, delivered_, size_));
    delivered_ += got;
    return got;
  }

 private:
  std::string name_;
  std::uint64_t size_;
  std::uint64_t delivered_ = 0;
  ReadPiece read_piece_;
  std::function<void()> close_;
  std::function<bool()> should_stop_;
};

// Looks at the size alone, before any decoding starts, so that an empty file gets its own error
// code "file_empty" and not an obscure decoder failure. A damaged file that has content passes
// here and is left to the decoder.
void assert_not_empty(std::uint64_t size, const std::string& shown) {
  if (size == 0)
    throw db_engines::PreflightError("file_empty", "Plik archiwum jest pusty lub uszkodzony (rozmiar 0 B): " + shown);
}

// The login of a repository's share (none for a local folder). Without a
// repository record the backup folder of the settings is the repository:
// its share is opened with the settings' login.
std::pair<repo::OptText, repo::OptText> repository_login(const std::optional<std::int64_t>& repository) {
  if (repository) {
    // A repository id without an access context yields an empty login. It does not fall through to
    // the settings' login, which belongs to the settings' own backup folder.
    if (auto ctx = repo::repo_access_context(*repository)) return {ctx->username, ctx->password};
    return {};
  }
  if (auto login = repo::settings_share_login()) return {std::move(login->first), std::move(login->second)};
  return {};
}

// True when the repository holds the backup in the folder of `server` (none:
// the older layout without a server folder).
bool backup_present(const std::string& db, const std::string& file, const repo::RecordId& server,
                    const repo::RecordId& repository) {
  const auto effective = repo::effective_repository_id(repository);
  // For S3 the presence is decided by asking for the object's size: an answer of any size counts
  // as present, even 0, and the empty object is refused later, when it is opened. A repository
  // without an S3 configuration holds nothing.
  if (effective && repo::get_repository_storage_type(*effective) == "s3") {
    const auto cfg = repo::get_repository_s3_config(*effective);
    if (!cfg) return false;
    const auto creds = repo::get_repository_credentials(*effective);
    return repo::head_object_size(*cfg, creds.username.value_or(""), creds.password.value_or(""),
                                  repo::s3_backup_key_holding(*effective, db, file, server))
        .has_value();
  }
  const std::string path = restore_services().resolve_backup_file_path(db, file, server, repository, false);
  const auto [user, password] = repository_login(effective);
  return repo::r_exists(path, user, password);
}

}  // namespace

// Tells the later calls which server folder to look in. The server's own folder is tried first, so
// it wins when both layouts hold a backup of the same name; an empty id stands for the older
// layout. Without a server id nothing is asked of the store.
repo::RecordId backup_folder_server(const std::string& db, const std::string& file,
                                    const std::optional<std::int64_t>& server_id, const repo::RecordId& repository) {
  if (!server_id) return {};
  const repo::RecordId own(*server_id);
  try {
    if (backup_present(db, file, own, repository)) return own;
    if (backup_present(db, file, repo::RecordId(), repository)) return {};
  } catch (const std::exception& e) {
    // A store that cannot be asked does not fail the lookup: the problem is logged and the
    // server's own folder is assumed, so the error surfaces when the backup is opened.
    core::log_warning("looking for the backup {}: {}", file, e.what());
  }
  // Reached when neither layout holds the file or the check failed. Answering with the own folder
  // makes a later "missing" message point to the place where the backup is expected.
  return own;
}

std::unique_ptr<archive::ArchiveSource> open_s3_archive_source(const repo::S3ConfigInput& cfg,
                                                               const std::string& access_key,
                                                               const std::string& secret_key, const std::string& key,
                                                               const std::function<bool()>& should_stop) {
  // The size must be known first: it bounds the range reader and is what RepositorySource measures
  // the delivered bytes against. No size, or a negative one, is treated as a missing file.
  const auto size = repo::head_object_size(cfg, access_key, secret_key, key);
  if (!size || *size < 0) throw db_engines::PreflightError("file_missing", "Plik archiwum nie istnieje: " + key);
  assert_not_empty(static_cast<std::uint64_t>(*size), key);
  // Shared ownership lets the reading closure be copied into std::function and keeps the reader
  // alive for the life of the source. Ranges are four times kSourcePiece, so a range of 4 MiB
  // spans up to four reads of 1 MiB.
  auto reader = std::make_shared<repo::S3RangeReader>(cfg, access_key, secret_key, key,
                                                      static_cast<std::uint64_t>(*size), kS3Range);
  return std::make_unique<RepositorySource>(
      key, static_cast<std::uint64_t>(*size), [reader](char* buffer, std::size_t n) { return reader->read(buffer, n); },
      nullptr, should_stop);
}

// For callers that have a path but no repository root: it forwards an empty root, which matters
// for local paths alone, since the share branch of open_repository_read ignores the root.
std::unique_ptr<archive::ArchiveSource> open_repository_archive_source(const std::string& path,
                                                                       const repo::OptText& user,
                                                                       const repo::OptText& password,
                                                                       const std::function<bool()>& should_stop) {
  return open_repository_archive_source(std::string(), path, user, password, should_stop);
}

std::unique_ptr<archive::ArchiveSource> open_repository_archive_source(const std::string& root,
                                                                       const std::string& path,
                                                                       const repo::OptText& user,
                                                                       const repo::OptText& password,
                                                                       const std::function<bool()>& should_stop) {
  // Opening comes before the size check, so for a local backup the size judged is that of the file
  // already held open, not of whatever the path names a moment later.
  RepositoryRead in = open_repository_read(root, path, user, password);
  assert_not_empty(in.size, path);
  return std::make_unique<RepositorySource>(path, in.size, std::move(in.read), std::move(in.close), should_stop);
}

// Gives the decoder the backup as it lies in the repository, with no staged copy. It chooses the
// store the same way as materialize_backup_archive, and the two have to stay in step, or one
// backup would be looked for in different places.
std::unique_ptr<archive::ArchiveSource> open_backup_archive_source(const std::string& db, const std::string& file,
                                                                   const repo::RecordId& source_server_id,
                                                                   const repo::RecordId& repository_id,
                                                                   const std::function<bool()>& should_stop) {
  const auto effective = repo::effective_repository_id(repository_id);
  if (effective && repo::get_repository_storage_type(*effective) == "s3") {
    const auto cfg = repo::get_repository_s3_config(*effective);
    const auto creds = repo::get_repository_credentials(*effective);
    // The object key is built from the bare file name, so any folders in `file` are dropped.
    // Missing credentials are passed on as empty strings.
    return open_s3_archive_source(cfg, creds.username.value_or(""), creds.password.value_or(""),
                                  repo::s3_backup_key_holding(*effective, db, base_name(file), source_server_id), should_stop);
  }
  const std::string path = restore_services().resolve_backup_file_path(db, file, source_server_id, repository_id,
                                                                       false);
  const auto [user, password] = repository_login(effective);
  return open_repository_archive_source(backup_root_of(repository_id), path, user, password, should_stop);
}

// Takes the payload over: it is moved into the extraction and must not be used by the caller
// afterwards. The result is the path of "restore_extract.sql" in the staging folder, the same name
// the .ozk branch of extract_sql_from_backup_file uses, so one staging folder serves one
// extraction.
std::string extract_sql_from_payload(archive::detail::DecryptedArchive&& payload, const fs::path& staging_dir) {
  const fs::path out = staging_dir / "restore_extract.sql";
  archive::ReaderTuning tuning;
  tuning.temp_dir = staging_dir;
  // A stop of the run's job ends the unpacking between two blocks.
  tuning.should_stop = jobs::run_stop_check();
  tuning.lang = jobs::task_status().get_string("lang");
  // A task status without a language leaves an empty string, which is replaced before the tuning
  // reaches the extraction.
  if (tuning.lang.empty()) tuning.lang = config::DEFAULT_LANGUAGE;
  archive::detail::extract_decrypted(std::move(payload), out, tuning);
  // Mode 0600 leaves the SQL to its owner. A chmod that fails fails the whole extraction, so no
  // path is returned for a file with wider rights.
  if (::chmod(out.c_str(), 0600) != 0) throw core::os_error_from_errno("chmod " + out.string());
  return out.string();
}

// Returns the path of the copy and its size in KiB. The staging folder is created before either
// download starts, and one that exists already is reused.
std::pair<std::string, long long> materialize_backup_archive(const std::string& db, const std::string& file,
                                                             const repo::RecordId& source_server_id,
                                                             const repo::RecordId& repository_id,
                                                             const fs::path& staging_dir) {
  const auto effective = repo::effective_repository_id(repository_id);
  // Only the last part of the name is used, so "2024/shop.ozk" lands directly in the staging
  // folder and needs no subfolder there.
  const fs::path local = staging_dir / base_name(file);
  fs::create_directories(staging_dir);
  if (effective && repo::get_repository_storage_type(*effective) == "s3") {
    const auto cfg = repo::get_repository_s3_config(*effective);
    const auto creds = repo::get_repository_credentials(*effective);
    const std::string key = repo::s3_backup_key_holding(*effective, db, base_name(file), source_server_id);
    repo::download_file(cfg, creds.username.value_or(""), creds.password.value_or(""), key, local.string());
    const auto size = static_cast<long long>(fs::file_size(local) / 1024);
    // The division rounds down, so small objects would show as 0 KiB: 700 bytes give 0 and are
    // reported as 1, while 5,000 bytes give 4.
    return {local.string(), std::max<long long>(1, size)};
  }
  const std::string path = restore_services().resolve_backup_file_path(db, file, source_server_id, repository_id,
                                                                       false);
  const auto [user, password] = repository_login(effective);
  // Local and SMB sources alike stream into a copy private to this run, a
  // local one from the file opened inside its held folder.
  const long long size_kb =
      static_cast<long long>(stream_copy(backup_root_of(repository_id), path, local, user, password) / 1024);
  return {local.string(), size_kb};
}

// The format is chosen by the ending of `file`, not by that of the local copy or by the content.
// The name is trimmed and lowered first, so " Shop.SQL " counts as plain SQL, while "shop.sql.7z"
// ends in neither .ozk nor .sql and goes to 7-Zip.
std::string extract_sql_from_backup_file(const std::string& file, const std::string& local_archive_path,
                                         const std::optional<std::string>& encryption_key,
                                         const fs::path& staging_dir) {
  const std::string lower = core::ascii_lower(core::trim(file));
  if (core::ends_with(lower, ".ozk")) {
    std::string key = core::trim(encryption_key.value_or(""));
    // The key handed in wins, and the one from the settings is used when it is missing or blank.
    // Both are trimmed, so a key of spaces alone counts as none and is reported here, before the
    // archive is opened.
    if (key.empty()) key = core::trim(appdb::backup_encryption_key());
    if (key.empty()) throw core::InvalidValueError("Przywracanie .ozk wymaga klucza szyfrowania (Fernet).");
    const fs::path out = staging_dir / "restore_extract.sql";
    archive::ReaderTuning tuning;
    tuning.should_stop = jobs::run_stop_check();
    // Archives written under a replaced key open with the key history.
    appdb::extract_archive_trying_keys(local_archive_path, out, appdb::backup_key_candidates_after(key), tuning);
    // The plain SQL is readable by this process alone.
    if (::chmod(out.c_str(), 0600) != 0) throw core::os_error_from_errno("chmod " + out.string());
    return out.string();
  }
  // No copy is made: the returned path is the staged file itself, so deleting the result deletes
  // the staged archive too.
  if (core::ends_with(lower, ".sql")) return local_archive_path;  // plain SQL is imported as it is
  const std::string seven_zip = appdb::opt("seven_zip").value_or(config::get("SEVEN_ZIP"));
  const fs::path out_dir = staging_dir / "unpacked";
  std::string lang = jobs::task_status().get_string("lang");
  if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
  SevenZipOutcome run;
  try {
    // A stop of the run's job ends 7-Zip and removes what it unpacked.
    run = unpack_with_seven_zip(seven_zip, local_archive_path, out_dir,
                                std::chrono::duration_cast<std::chrono::milliseconds>(kSevenZipLimit), lang,
                                [stop = jobs::run_stop_check()] {
                                  // The check signals a stop by throwing, as its return value
                                  // carries nothing.
                                  if (stop()) throw jobs::BackupCancelled("cancelled during the unpacking");
                                });
  } catch (const core::OsError& e) {
    // The error is rebuilt to name the configured program, but keeps its number, so a caller can
    // still tell a missing program (ENOENT) from one that may not be run (EACCES).
    throw core::OsError("Nie można uruchomić programu 7-Zip " + seven_zip + ": " + e.what(), e.error_number());
  }
  // This text serves the error messages below; nothing here executes it.
  const std::string command = seven_zip + " e " + local_archive_path;
  // The timeout is tested before the exit code, since a run that was cut off would otherwise be
  // reported as an ordinary failure.
  if (run.timed_out)
    throw core::RuntimeFailure("Polecenie " + command + " przekroczyło limit czasu " +
                               std::to_string(kSevenZipLimit.count()) + " s");
  // An absent exit code also compares unequal to 0, so a run that ended without one is a failure
  // too and is shown as -1.
  if (run.exit_code != 0)
    throw core::RuntimeFailure("Polecenie " + command + " zakończyło się kodem " +
                               std::to_string(run.exit_code.value_or(-1)));
  // Looks at the top level of the output folder without descending into subfolders, and the first
  // match ends the search.
  for (const auto& entry : fs::directory_iterator(out_dir)) {
    // A link 7-Zip made is no file of the archive's: only a regular file is taken.
    std::error_code sec;
    // symlink_status does not follow links. If it fails, the error goes into `sec` and the type is
    // not regular, so the entry is passed over without an exception.
    if (core::ends_with(core::ascii_lower(entry.path().filename().string()), ".sql") &&
        entry.symlink_status(sec).type() == fs::file_type::regular) {
      if (::chmod(entry.path().c_str(), 0600) != 0) throw core::os_error_from_errno("chmod " + entry.path().string());
      return entry.path().string();
    }
  }
  throw core::OsError("Nie znaleziono pliku .sql po rozpakowaniu archiwum.", ENOENT);
}

}  // namespace quorvane::pipelines
