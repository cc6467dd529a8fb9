// Repository access set-up for the calling thread.
//
// Before a thread touches a local or SMB repository it needs the stored
// root and the login that belong to it in its thread repository context
// (repo_io.hpp), and for an SMB share a usable session. These operations
// find the root and the login for a repository id or a path, decide which
// source of credentials applies (the caller's, the repository row, the
// thread context, the active repository of the runtime settings), set the
// thread context and check that the repository can be used.
//
// Every request and every job body holds a RepoThreadScope, so the context
// (and the password in it) is cleared when the work ends and a pooled
// thread never carries one piece of work's login into the next.
//
// S3 repositories are served by repo_s3.hpp; nothing here applies to them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "repo/record_id.hpp"
#include "repo/repo_io.hpp"
#include "repo/repository_records.hpp"

namespace quorvane::repo {

// The stored root of a repository (as stored, not its UNC or normalised
// form) and the login that goes with it. Pass all three on to the file
// operations and to get_server_folder_name.
struct RepoAccessContext {
  std::string stored_root;
  OptText username;
  OptText password;
  bool operator==(const RepoAccessContext&) const = default;
};

// As RepoAccessContext, with a root that may be missing.
struct RepoCredentialSource {
  OptText stored_root;
  OptText username;
  OptText password;
  bool operator==(const RepoCredentialSource&) const = default;
};

// Clears the calling thread's repository context when it ends (and when it
// begins). Hold one for the whole of a request or job.
class RepoThreadScope {
 public:
  RepoThreadScope();
  ~RepoThreadScope();
  RepoThreadScope(const RepoThreadScope&) = delete;
  RepoThreadScope& operator=(const RepoThreadScope&) = delete;
};

// ---- Functions ----

// Root: `stored_path`, else the repository's stored path (for a present
// id; for an id that names a repository, its row's, or
// UnknownRepositoryError, never the default folder). Login: the repository
// row's pair when an id is present (never the runtime settings then);
// else, for an SMB root, the runtime settings repo_user (nothing when
// blank) and repo_password (trimmed).
RepoCredentialSource repo_credentials(const RecordId& repository_id = {}, const OptText& stored_path = std::nullopt);

// The row's login read afresh; (nothing, nothing) without a database read
// for an id that is not all digits.
RepositoryCredentials reload_repo_credentials(const RecordId& repository_id);

// repo_credentials, with an empty root replaced by the runtime setting
// backup_dir (else BACKUP_DIR); sets the thread context (repo_prepare) and
// returns the triple. Does not check that the repository can be reached.
RepoAccessContext repo_begin(const RecordId& repository_id = {}, const OptText& stored_path = std::nullopt);

// The login of the settings' backup folder (repo_user, repo_password,
// trimmed); nothing when its user name is blank.
std::optional<std::pair<std::string, std::string>> settings_share_login();

// True when the path is usable for file operations. For an SMB path with no
// credentials passed, the thread context's login is used when its user name
// is set; with still no user name, the runtime settings' login when its user
// name is set. Local paths: true for any non-empty path. Never throws.
bool ensure_repo_access(std::string_view path, const OptText& repo_username = std::nullopt,
                        const OptText& repo_password = std::nullopt);

// The access context of a repository (effective id, its path or
// `stored_path`, else backup_dir / BACKUP_DIR) when ensure_repo_access
// accepts it, else nothing. Sets the thread context either way. A given
// id that names no repository throws UnknownRepositoryError (only an
// absent id falls back to the active repository). The login returned is
// the row's pair (nothing without an id or row).
std::optional<RepoAccessContext> repo_access_context(const RecordId& repository_id = {},
                                                     const OptText& stored_path = std::nullopt);

// The usable local or UNC form of a repository's path (with the row's login
// for a present id, without credentials otherwise); the path unchanged when
// it cannot be used; an empty or missing path unchanged.
OptText get_repository_fs_path(const RecordId& repository_id, const OptText& stored_path = std::nullopt);

}  // namespace quorvane::repo
