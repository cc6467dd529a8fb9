// Repository management: access, backup-file walk and clearing (see
// repo_management.hpp).
#include "repo/repo_management.hpp"
#include "repo/remove_inside.hpp"

#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repository_records.hpp"

namespace quorvane::repo {

namespace {

bool is_s3_text(std::string_view path) { return core::ascii_lower(core::trim(std::string(path))).starts_with("s3://"); }

// The folder names of a walk's `root` below its first root `top`: the walk
// joins a folder's name to its parent's root with one `separator` (none
// after a root that ends in it).
std::vector<std::string> folders_below(const std::string& top, const std::string& root, char separator) {
  std::vector<std::string> out;
  if (root.size() <= top.size() || root.compare(0, top.size(), top) != 0) return out;
  std::size_t at = top.size();
  if (root[at] == separator) ++at;
  while (at <= root.size()) {
    const std::size_t end = root.find(separator, at);
    const std::size_t stop = end == std::string::npos ? root.size() : end;
    if (stop > at) out.push_back(root.substr(at, stop - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

bool is_repository_backup_file(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  for (std::string_view ext : REPOSITORY_BACKUP_EXTENSIONS)
    if (lower.ends_with(ext)) return true;
  return false;
}

std::string repository_path_missing_message(std::string_view stored_path, const std::optional<std::string>& lang) {
  const std::string language = lang && !lang->empty() ? *lang : config::DEFAULT_LANGUAGE;
  const std::string trimmed = core::trim(std::string(stored_path));
  if (config::in_docker_runtime() && !trimmed.empty() && !is_smb_path(trimmed) && !trimmed.starts_with("/app/"))
    return config::get_text(language,
                            "In Docker use /app/backups for local backups (folder backups/ next to docker-compose on "
                            "the host). For network storage use SMB path.");
  return config::get_text(language, "Repository path does not exist");
}

std::optional<RepositoryIo> prepare_repository_io(const RecordId& repository_id,
                                                  const std::optional<std::string>& lang) {
  const std::optional<std::string> stored = get_repository_path(repository_id);
  if (!stored || stored->empty()) return std::nullopt;
  const RepositoryCredentials creds = get_repository_credentials(repository_id);
  repo_begin(repository_id, *stored);
  // An object store's address is no folder, and never a local path.
  if (is_s3_text(*stored)) throw RepositoryPathMissing(repository_path_missing_message(*stored, lang));
  if (!ensure_repo_access(*stored, creds.username, creds.password))
    throw RepositoryAccessDenied("Brak dostępu do repozytorium");
  if (!r_isdir(*stored, creds.username, creds.password))
    throw RepositoryPathMissing(repository_path_missing_message(*stored, lang));
  return RepositoryIo{*stored, creds.username, creds.password};
}

BackupFileWalk::BackupFileWalk(std::string stored_path, OptText username, OptText password)
    : walk_(r_walk(stored_path, username, password)), separator_(uses_smbclient_io(stored_path) ? '\\' : '/') {}

std::optional<BackupFileItem> BackupFileWalk::next() {
  for (;;) {
    while (index_ < files_.size()) {
      const std::string& name = files_[index_++];
      if (is_repository_backup_file(name)) return BackupFileItem{r_join(root_, name), name, folders_};
    }
    std::optional<WalkStep> step = walk_.next();
    if (!step) return std::nullopt;
    root_ = std::move(step->root);
    if (!started_) {
      started_ = true;
      top_ = root_;
    }
    folders_ = folders_below(top_, root_, separator_);
    files_ = std::move(step->files);
    index_ = 0;
  }
}

BackupFileWalk repository_backup_files(const std::string& stored_path, const OptText& username,
                                       const OptText& password) {
  return BackupFileWalk(stored_path, username, password);
}

std::optional<ClearResult> clear_repository_backup_files(const RecordId& repository_id,
                                                         const std::optional<std::string>& lang,
                                                         const ClearFilter& reaches) {
  std::optional<RepositoryIo> io = prepare_repository_io(repository_id, lang);
  if (!io) return std::nullopt;
  ClearResult result;
  BackupFileWalk walk = repository_backup_files(io->stored_path, io->username, io->password);
  while (std::optional<BackupFileItem> item = walk.next()) {
    if (reaches && !reaches(*item)) continue;
    try {
      // Removed from its folder held from the root down, no link followed.
      r_remove_inside(io->stored_path, item->path, io->username, io->password);
      ++result.deleted_count;
      core::log_info("Usunięto kopię zapasową: {}", item->path);
    } catch (const std::exception& e) {
      result.errors.push_back(item->name + ": " + e.what());
      core::log_error("Błąd usuwania {}: {}", item->path, e.what());
    }
  }
  return result;
}

}  // namespace quorvane::repo
