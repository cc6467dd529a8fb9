// Repository access set-up for the calling thread.
#include "repo/repo_context.hpp"

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "repo/repo_access.hpp"

namespace quorvane::repo {

namespace {

// The runtime setting `key` with no value taken as empty text.
std::string setting_text(std::string_view key) { return appdb::opt(key).value_or(""); }

// The runtime setting backup_dir, else the configured BACKUP_DIR.
std::string default_root() {
  // A backup_dir that is set but empty is returned as empty text; BACKUP_DIR is read only when the
  // setting gives no value.
  if (auto dir = appdb::opt("backup_dir")) return *dir;
  return config::get("BACKUP_DIR");
}

}  // namespace

// Clears rather than saves and restores: a scope opened inside another leaves the outer one with
// an empty context when it ends.
RepoThreadScope::RepoThreadScope() { clear_repo_context(); }
RepoThreadScope::~RepoThreadScope() { clear_repo_context(); }

RepoCredentialSource repo_credentials(const RecordId& repository_id, const OptText& stored_path) {
  RepoCredentialSource out;
  out.stored_root = stored_path;
  // A named repository's own root, never the default folder in its place.
  if (!stored_path && names_repository(repository_id)) {
    out.stored_root = named_repository_root(repository_id);
  } else if (!stored_path && repository_id.present()) {
    out.stored_root = get_repository_path(repository_id);
  }
  // A present id settles the login here even when its row has none, so the settings' login cannot
  // slip in for a named repository.
  if (repository_id.present()) {
    RepositoryCredentials creds = get_repository_credentials(repository_id);
    out.username = std::move(creds.username);
    out.password = std::move(creds.password);
  } else if (out.stored_root && !out.stored_root->empty() && is_smb_path(*out.stored_root)) {
    // With a blank repo_user the user name stays unset while the password is still filled in;
    // repo_prepare then registers no session, since it needs a user name.
    std::string user = core::trim(setting_text("repo_user"));
    if (!user.empty()) out.username = std::move(user);
    out.password = core::trim(setting_text("repo_password"));
  }
  return out;
}

RepositoryCredentials reload_repo_credentials(const RecordId& repository_id) {
  if (!repository_id.is_digits()) return {};
  auto id = repository_id.to_int();
  // Digits that give no integer end like an unknown id, with an empty pair.
  if (!id) return {};
  return get_repository_credentials(*id);
}

std::optional<std::pair<std::string, std::string>> settings_share_login() {
  std::string user = core::trim(setting_text("repo_user"));
  if (user.empty()) return std::nullopt;
  return std::pair{std::move(user), core::trim(setting_text("repo_password"))};
}

RepoAccessContext repo_begin(const RecordId& repository_id, const OptText& stored_path) {
  RepoCredentialSource source = repo_credentials(repository_id, stored_path);
  RepoAccessContext out;
  out.stored_root = source.stored_root.value_or("");
  // The default folder is filled in after repo_credentials has chosen the login. A default on a
  // share was therefore not seen as an SMB root there, which is why the settings' login is looked
  // up again below.
  if (out.stored_root.empty()) out.stored_root = default_root();
  out.username = std::move(source.username);
  out.password = std::move(source.password);
  // The settings' backup folder on a share is opened with the settings'
  // login, whether the caller named the folder or not.
  if (!repository_id.present() && !out.username && is_smb_path(out.stored_root)) {
    if (auto login = settings_share_login()) {
      out.username = std::move(login->first);
      out.password = std::move(login->second);
    }
  }
  // The context gets trimmed copies of the root and user name; the returned triple keeps the root
  // as stored.
  repo_prepare(out.stored_root, out.username, out.password);
  return out;
}

bool ensure_repo_access(std::string_view path, const OptText& repo_username, const OptText& repo_password) {
  OptText username = repo_username;
  OptText password = repo_password;
  const bool smb = is_smb_path(path);
  // A password passed without a user name also keeps the thread context out. On a share the
  // settings' login may then still apply, and it replaces the passed password along with the
  // missing name.
  if (!username && !password && smb) {
    auto [context_user, context_password] = get_thread_repo_creds();
    if (!context_user.empty()) {
      username = std::move(context_user);
      password = std::move(context_password);
    }
  }
  if (!username && smb) {
    if (const auto login = settings_share_login()) return ensure_repo_access_core(path, login->first, login->second);
  }
  return ensure_repo_access_core(path, username, password);
}

std::optional<RepoAccessContext> repo_access_context(const RecordId& repository_id, const OptText& stored_path) {
  // Only an id that was not given may fall back to the active repository.
  require_named_repository(repository_id);
  const std::optional<std::int64_t> id = effective_repository_id(repository_id);
  const RecordId effective = id ? RecordId(*id) : RecordId();
  OptText repo_path = stored_path;
  if (!repo_path && names_repository(repository_id)) {
    repo_path = named_repository_root(repository_id);
  } else if (!repo_path && id && *id > 0) {
    repo_path = effective_repository_root(*id);
  }
  std::string root = repo_path.value_or("");
  if (root.empty()) root = default_root();
  // The root is passed in, so repo_begin does not look it up again. Its result is dropped on
  // purpose: without an id it may carry the settings' login, while the context returned below
  // holds the row's pair or nothing. That settings' login still takes part in the check, because
  // ensure_repo_access finds it in the thread context.
  repo_begin(effective, root);
  RepoAccessContext out;
  out.stored_root = root;
  if (effective.present()) {
    RepositoryCredentials creds = get_repository_credentials(effective);
    out.username = std::move(creds.username);
    out.password = std::move(creds.password);
  }
  if (!ensure_repo_access(out.stored_root, out.username, out.password)) return std::nullopt;
  return out;
}

OptText get_repository_fs_path(const RecordId& repository_id, const OptText& stored_path) {
  OptText path = stored_path;
  if (!path) {
    path = names_repository(repository_id) ? named_repository_root(repository_id)
                                           : get_repository_path(repository_id);
  }
  // Missing stays missing and empty stays empty, so a caller can still tell the two apart.
  if (!path || path->empty()) return path;
  if (repository_id.present()) {
    RepositoryCredentials creds = get_repository_credentials(repository_id);
    return repo_path_for_io(*path, creds.username, creds.password);
  }
  return repo_path_for_io(*path);
}

}  // namespace quorvane::repo
