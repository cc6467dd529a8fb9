// Staging of a backup into a restore's private folder, and unpacking to SQL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "appdb/key_history.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "pipelines/restore.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;

namespace {

std::string base_name(const std::string& file) {
  std::string f = core::replace_all(file, "\\", "/");
  auto cut = f.rfind('/');
  return cut == std::string::npos ? f : f.substr(cut + 1);
}

// Copies a repository file to a new local file, block by block.
void stream_copy(const std::string& src, const fs::path& dst, const repo::OptText& user,
                 const repo::OptText& password) {
  auto in = repo::r_open(src, "rb", user, password);
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = in->read(buffer.data(), buffer.size());
    if (n == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  }
  in->close();
  out.close();
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
}

}  // namespace

std::pair<std::string, long long> materialize_backup_archive(const std::string& db, const std::string& file,
                                                             const repo::RecordId& source_server_id,
                                                             const repo::RecordId& repository_id,
                                                             const fs::path& staging_dir) {
  const auto effective = repo::effective_repository_id(repository_id);
  const fs::path local = staging_dir / base_name(file);
  fs::create_directories(staging_dir);
  if (effective && repo::get_repository_storage_type(*effective) == "s3") {
    const auto cfg = repo::get_repository_s3_config(*effective);
    const auto creds = repo::get_repository_credentials(*effective);
    const std::string key = repo::s3_backup_key(*effective, db, base_name(file), source_server_id);
    repo::download_file(cfg, creds.username.value_or(""), creds.password.value_or(""), key, local.string());
    const auto size = static_cast<long long>(fs::file_size(local) / 1024);
    return {local.string(), std::max<long long>(1, size)};
  }
  const std::string path = restore_services().resolve_backup_file_path(db, file, source_server_id, repository_id,
                                                                       false);
  repo::OptText user, password;
  if (effective) {
    if (auto ctx = repo::repo_access_context(*effective)) {
      user = ctx->username;
      password = ctx->password;
    }
  }
  // Local and SMB sources alike stream through the repository layer; the
  // staged copy is private to this run.
  stream_copy(path, local, user, password);
  long long size_kb = 0;
  try {
    size_kb = static_cast<long long>(repo::r_getsize(path, user, password) / 1024);
  } catch (const core::OsError&) {
    size_kb = static_cast<long long>(fs::file_size(local) / 1024);
  }
  return {local.string(), size_kb};
}

std::string extract_sql_from_backup_file(const std::string& file, const std::string& local_archive_path,
                                         const std::optional<std::string>& encryption_key,
                                         const fs::path& staging_dir) {
  const std::string lower = core::ascii_lower(core::trim(file));
  if (core::ends_with(lower, ".ozk")) {
    std::string key = core::trim(encryption_key.value_or(""));
    if (key.empty()) key = core::trim(appdb::backup_encryption_key());
    if (key.empty()) throw core::InvalidValueError("Przywracanie .ozk wymaga klucza szyfrowania (Fernet).");
    const fs::path out = staging_dir / "restore_extract.sql";
    // Archives written under a replaced key open with the key history.
    appdb::extract_archive_trying_keys(local_archive_path, out, appdb::backup_key_candidates_after(key));
    // The plain SQL is readable by this process alone.
    if (::chmod(out.c_str(), 0600) != 0) throw core::os_error_from_errno("chmod " + out.string());
    return out.string();
  }
  if (core::ends_with(lower, ".sql")) return local_archive_path;  // plain SQL is imported as it is
  const std::string seven_zip = appdb::opt("seven_zip").value_or(config::get("SEVEN_ZIP"));
  const fs::path out_dir = staging_dir / "unpacked";
  fs::create_directories(out_dir);
  core::ProcessOptions po;
  po.argv = {seven_zip, "e", local_archive_path, "-o" + out_dir.string(), "-y"};
  po.stdout_to = core::Redirect::null();
  po.stderr_to = core::Redirect::null();
  std::unique_ptr<core::Process> proc;
  try {
    proc = std::make_unique<core::Process>(po);
  } catch (const core::OsError& e) {
    throw core::OsError("Nie można uruchomić programu 7-Zip " + seven_zip + ": " + e.what(), e.error_number());
  }
  const auto rc = proc->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kSevenZipLimit));
  const std::string command = seven_zip + " e " + local_archive_path;
  if (!rc) {
    proc->kill();
    throw core::RuntimeFailure("Polecenie " + command + " przekroczyło limit czasu " +
                               std::to_string(kSevenZipLimit.count()) + " s");
  }
  if (*rc != 0) throw core::RuntimeFailure("Polecenie " + command + " zakończyło się kodem " + std::to_string(*rc));
  for (const auto& entry : fs::directory_iterator(out_dir)) {
    if (core::ends_with(core::ascii_lower(entry.path().filename().string()), ".sql") && entry.is_regular_file()) {
      if (::chmod(entry.path().c_str(), 0600) != 0) throw core::os_error_from_errno("chmod " + entry.path().string());
      return entry.path().string();
    }
  }
  throw core::OsError("Nie znaleziono pliku .sql po rozpakowaniu archiwum.", ENOENT);
}

}  // namespace quorvane::pipelines
