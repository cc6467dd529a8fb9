// Repository management: access to one repository's files, the walk over its
// backup files and the clearing of all of them.
//
// The management views (clean-up page, clear interface, deletion of chosen
// backups) reach a repository through prepare_repository_io, which sets the
// calling thread's repository context and checks that the stored path is a
// reachable folder; the walk lists, lazily, every file below it whose name
// ends with a backup extension. Local folders and SMB shares are handled
// alike through the repository file operations (repo_io.hpp); a linked
// folder is never followed. An S3 repository is not a folder: its stored
// text ("s3://bucket/...") is refused as a missing folder, never taken for
// a local path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_io.hpp"

namespace quorvane::repo {

// File-name endings that count as backup files here (compared lower-cased).
inline constexpr std::array<std::string_view, 4> REPOSITORY_BACKUP_EXTENSIONS = {".7z", ".sql.7z", ".sql.gz", ".ozk"};

// The repository cannot be reached with its login ("Brak dostępu do
// repozytorium").
class RepositoryAccessDenied : public core::OsError {
 public:
  explicit RepositoryAccessDenied(const std::string& message) : core::OsError(message, EACCES) {}
};
// The stored path is not an existing folder (translated message).
class RepositoryPathMissing : public core::OsError {
 public:
  explicit RepositoryPathMissing(const std::string& message) : core::OsError(message, ENOENT) {}
};

// The triple every repository file operation takes.
struct RepositoryIo {
  std::string stored_path;
  OptText username;
  OptText password;
};

// One backup file met by the walk: full path (joined with r_join), the
// name as listed, and the folders between the walked root and the file, top
// first (empty for a file in the root itself).
struct BackupFileItem {
  std::string path;
  std::string name;
  std::vector<std::string> folders;
};

// Result of a clear: how many went, and "<name>: <message>" per failure in
// walk order.
struct ClearResult {
  std::int64_t deleted_count = 0;
  std::vector<std::string> errors;
};

// ---- Functions ----

// True when the lower-cased name ends with one of the backup extensions.
bool is_repository_backup_file(std::string_view name);

// The translated "Repository path does not exist" (or, in a container, the
// hint for a local path outside "/app/") in `lang` (default language when
// none or empty).
std::string repository_path_missing_message(std::string_view stored_path,
                                            const std::optional<std::string>& lang = std::nullopt);

// The access triple of a repository, or nothing when it has no stored path
// (no row, an id not made of digits, an empty path, a failed lookup). Sets
// the thread's repository context. Throws RepositoryAccessDenied when the
// path cannot be reached with the row's login and RepositoryPathMissing when
// it is not an existing folder (an "s3://" path included).
std::optional<RepositoryIo> prepare_repository_io(const RecordId& repository_id,
                                                  const std::optional<std::string>& lang = std::nullopt);

// The lazy walk over the backup files below a folder: each next() lists only
// as far as the next item. Linked folders are not entered.
class BackupFileWalk {
 public:
  BackupFileWalk(std::string stored_path, OptText username, OptText password);
  // The next backup file, or nothing at the end. Throws what the walk throws.
  std::optional<BackupFileItem> next();

 private:
  RepoWalk walk_;
  char separator_;    // between a folder's root and a sub-folder's name
  std::string top_;  // the first step's root, as the walk gives it
  bool started_ = false;
  std::string root_;
  std::vector<std::string> folders_;  // of root_ below top_
  std::vector<std::string> files_;
  std::size_t index_ = 0;
};
BackupFileWalk repository_backup_files(const std::string& stored_path, const OptText& username = std::nullopt,
                                       const OptText& password = std::nullopt);

// Whether a clear removes one backup file met by the walk.
using ClearFilter = std::function<bool(const BackupFileItem& item)>;

// Removes every backup file of the repository (r_remove) that `reaches`
// accepts (every one without a filter), going on after a failure; the
// others stay untouched. Nothing when the repository has no stored path;
// the access failures of prepare_repository_io pass through.
std::optional<ClearResult> clear_repository_backup_files(const RecordId& repository_id,
                                                         const std::optional<std::string>& lang = std::nullopt,
                                                         const ClearFilter& reaches = {});

}  // namespace quorvane::repo
