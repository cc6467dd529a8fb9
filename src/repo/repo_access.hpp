// Repository access: SMB path forms, the SMB session registry and the
// repository access checks.
//
// A repository path is local (`/srv/backups`, `C:\backups`) or SMB
// (`\\nas\share\dir`, `//nas/share/dir`, `smb://nas/share/dir`). SMB paths are
// handed to the SMB client only in their UNC form. Each (server, user name,
// password) set gets its own authenticated connection, so a repository never
// acts with another repository's account; the registry records which sets
// have logged in, keyed by a keyed hash of the password, never the password.
//
// The access checks prepare a repository path once (registering the session
// and finding the folder) and remember the prepared form; the repository
// test answers the settings page with a translated message.
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repo/smb_client.hpp"

namespace quorvane::repo {

// A parsed SMB path. `subpath` holds the folders below the share joined by
// single backslashes, without separators at either end.
struct SmbPath {
  std::string server;
  std::string share;
  std::string subpath;
  auto operator<=>(const SmbPath&) const = default;
  bool operator==(const SmbPath&) const = default;
};

// ---- SMB paths ----

// True for text that, trimmed, begins with "\\", "//" or "smb://" (any case).
bool is_smb_path(std::string_view path);
// Server, share and sub-path of an SMB path; nothing when it does not parse.
std::optional<SmbPath> parse_smb_path(std::string_view path);
// `\\server\share[\subpath]` for a parsable SMB path; other text unchanged.
std::string to_unc_path(std::string_view path);

// ---- SMB sessions ----

// Makes sure an authenticated session exists for the server of `path` with
// these credentials (user name trimmed, password as given). Returns true
// when it is registered, now or earlier. Failures are logged as warnings
// and give false; only a share that did not answer a thread under an
// SmbRequestBound throws (SmbUnanswered), as every call of such a thread does. `force` closes this credential set's own
// connection and logs in afresh; other credential sets are not touched.
bool register_smb_session(std::string_view path, std::string_view username, std::string_view password,
                          bool force = false);
// register_smb_session with `force` true.
bool refresh_smb_session(std::string_view path, std::string_view username, std::string_view password);

// Why a session could not be made: the error's own text and its errno
// (0 when the failure carried none).
struct SmbSessionFailure {
  std::string text;
  int error_number = 0;
  // A refused login or access (EACCES, EPERM, or such a text).
  bool is_authentication() const;
  // The cause in a few words: "Connection refused", "Connection timed
  // out", "Host unreachable", "Host or share unknown", "Access denied",
  // else the system's text for the errno, else the error's text.
  std::string cause() const;
};

// register_smb_session, telling why it failed; nothing on success.
std::optional<SmbSessionFailure> smb_session_failure(std::string_view path, std::string_view username,
                                                    std::string_view password, bool force = false);

// "<what>: <cause> (<error text>)", followed by ". <hint>" only for an
// authentication failure.
std::string smb_failure_message(const SmbSessionFailure& failure, std::string_view what,
                                std::string_view authentication_hint);

// ---- Access checks ----

// The back-end check: true exactly when prepare_repo_path gives a path.
// Pipelines call the wrapper ensure_repo_access (repo_context.hpp), which
// first chooses the credentials.
bool ensure_repo_access_core(std::string_view path, const std::optional<std::string>& repo_username = std::nullopt,
                             const std::optional<std::string>& repo_password = std::nullopt);
// The prepared path; the path unchanged when preparation fails; empty text
// for an empty path.
std::string repo_path_for_io(std::string_view path, const std::optional<std::string>& repo_username = std::nullopt,
                             const std::optional<std::string>& repo_password = std::nullopt);
// The repository test of the settings page: (ok, message in `lang`).
std::pair<bool, std::string> test_repository_access(std::string_view path, std::string_view username = {},
                                                    std::string_view password = {},
                                                    const std::optional<std::string>& lang = std::nullopt);

namespace detail {

// The prepared form of a repository path (normalised local path, or UNC form
// of an SMB path whose session logs in and whose folder or parent folder
// exists), or nothing when it cannot be used. Successful preparations are
// remembered per path and, for SMB, per credential set.
std::optional<std::string> prepare_repo_path(std::string_view path,
                                             const std::optional<std::string>& repo_username = std::nullopt,
                                             const std::optional<std::string>& repo_password = std::nullopt);

// The program run to connect a share root on Windows, with the text written
// to its standard input (the password and a line feed).
struct NetUseCommand {
  std::vector<std::string> argv;
  std::string stdin_text;
};
NetUseCommand windows_net_use_command(std::string_view share_root, std::string_view username,
                                      std::string_view password);
// (ok, message) for the exit status and outputs of that program: 0, 2, 85
// and 1219 succeed; otherwise the first non-empty of standard error,
// standard output and "net use failed", trimmed.
std::pair<bool, std::string> windows_net_use_outcome(int exit_status, std::string_view standard_output,
                                                     std::string_view standard_error);


// The registry key of a credential set: (server lower-cased, user name
// trimmed, keyed hash of the password).
struct SessionKey {
  std::string server;
  std::string username;
  std::string password_hash;
  auto operator<=>(const SessionKey&) const = default;
  bool operator==(const SessionKey&) const = default;
};

// HMAC-SHA256 of the password under a random key made once per process,
// in hex. Equal passwords give equal values within one run only.
std::string password_hash(std::string_view password);
SessionKey session_key(std::string_view server, std::string_view username, std::string_view password);
bool session_registered(const SessionKey& key);

// The connection of this credential set to the server of `path` (made
// when there is none; no network traffic). Throws core::InvalidValueError
// when `path` is not a parsable SMB path.
std::shared_ptr<SmbConnection> smb_connection(std::string_view path, std::string_view username,
                                              std::string_view password);

// True when the session logs in and the path, or its parent folder, exists.
bool smb_accessible(std::string_view path, std::string_view username, std::string_view password);

// Lexical normalisation of a local path: repeated separators collapsed,
// "." removed, ".." resolved against the segment before it, a trailing
// separator dropped ("." for an empty result).
std::string normalize_local_path(std::string_view path);

// Forgets every session, connection and prepared path (tests).
void reset_repo_access_state();

}  // namespace detail

}  // namespace quorvane::repo
