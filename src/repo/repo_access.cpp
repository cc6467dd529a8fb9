/*
 * Turns a repository path and its credentials into a path for file operations, and keeps the SMB
 * logins behind it. A local path is normalised as text, while an SMB path has to pass a login and
 * a folder check before its UNC form is handed out. Prepared paths, proven logins and open
 * connections are kept for the whole process, keyed with a keyed hash in place of the password. A
 * login is proven by a stat of the share root, and a call that finds its session dead opens it
 * again once. RepositoryUnanswered passes through the checks to the caller; other failures become
 * a false or empty answer.
 */
#include "repo/repo_access.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/peer_gate.hpp"
#include "core/text.hpp"
#include "repo/smb_client.hpp"

namespace quorvane::repo {

namespace {

// Reaching this count makes smb_connection drop connections without a proven login. It is no hard
// limit: registered ones stay, and the new one is added in any case.
constexpr std::size_t kMaxConnections = 64;

// Process-wide state: the registry of logged-in credential sets, the
// connection of each set, and the prepared repository paths. Each map has
// its own mutex, held for single lookups only, never across a network call.
struct SessionState {
  // Guards both members below, so that a login and its connection are dropped in one step.
  std::mutex mutex;
  // Credential sets whose share root answered a stat without an error. A key found here is taken
  // as logged in without asking the server again.
  std::set<detail::SessionKey> registered;
  // May hold keys that are not registered, because the connection is made before the login is
  // proven.
  std::map<detail::SessionKey, std::shared_ptr<SmbConnection>> connections;
};

SessionState& sessions() {
  // Lives as long as the process: detached background walks may still
  // use it while static objects are destroyed at exit.
  static SessionState& state = *new SessionState;
  return state;
}

// For a local path the user name and the hash stay empty, so it has one entry whatever credentials
// the caller passes.
struct PathCacheKey {
  std::string path;
  bool smb = false;
  std::string username;
  std::string password_hash;
  auto operator<=>(const PathCacheKey&) const = default;
};

// Holds successful preparations only, so a path that failed is tried again at the next call.
// Entries do not expire, and dropping a session leaves them in place; reset_repo_access_state
// clears them.
struct PathCache {
  std::mutex mutex;
  std::map<PathCacheKey, std::string> entries;
};

// Errors by which a session that worked has died under its caller (the
// server restarted, a firewall cut the connection).
bool is_dead_session_error(int error_number) {
  // Timeouts and refused connections are not among these, so a call that ends with one is not
  // repeated and its error goes to the caller.
  return error_number == ECONNABORTED || error_number == ECONNRESET || error_number == EPIPE ||
         error_number == ENOTCONN || error_number == ESHUTDOWN;
}

// A connection that opens its session again once when a call finds it dead,
// then repeats the call; a second failure is the caller's. Files opened
// before keep the connection they were opened on.
class ReopeningSmbConnection : public SmbConnection {
 public:
  // Connects at once, so a failed connect throws and leaves no object. The parameters have been
  // moved from by the time inner_ is built, so connect reads the members; inner_ must therefore
  // stay declared after them.
  ReopeningSmbConnection(std::string server, std::string username, std::string password)
      : server_(std::move(server)), username_(std::move(username)), password_(std::move(password)),
        inner_(smb_connector()->connect(server_, username_, password_)) {}

  std::optional<SmbEntryInfo> stat(const std::string& unc) override {
    return call([&](SmbConnection& c) { return c.stat(unc); });
  }
  std::vector<SmbDirEntry> list(const std::string& unc) override {
    return call([&](SmbConnection& c) { return c.list(unc); });
  }
  void mkdir(const std::string& unc) override {
    call([&](SmbConnection& c) { c.mkdir(unc); });
  }
  void remove(const std::string& unc) override {
    call([&](SmbConnection& c) { c.remove(unc); });
  }
  void rename(const std::string& from_unc, const std::string& to_unc, bool replace) override {
    call([&](SmbConnection& c) { c.rename(from_unc, to_unc, replace); });
  }
  std::unique_ptr<SmbFile> open(const std::string& unc, std::string_view mode) override {
    return call([&](SmbConnection& c) { return c.open(unc, mode); });
  }
  SmbVolumeStats stat_volume(const std::string& unc) override {
    return call([&](SmbConnection& c) { return c.stat_volume(unc); });
  }

 private:
  // Hands out a copy of the pointer, so the connection lives through the caller's operation even
  // when another thread replaces inner_ meanwhile.
  std::shared_ptr<SmbConnection> current() {
    std::lock_guard lock(mutex_);
    return inner_;
  }

  // Runs op on the current connection and, after a dead session, a second time on a new one. Since
  // op can run twice, it must not use up or change what it captures.
  template <typename Op>
  auto call(Op op) -> decltype(op(std::declval<SmbConnection&>())) {
    // A request's worker waits on this server only beside a few others:
    // past the bound it hears at once that the share did not answer.
    const core::PeerPass pass = core::enter_peer("smb:" + core::ascii_lower(server_));
    // The pass is held until call returns, so reopening the session and repeating op count as the
    // same waiting request. The server name is lower-cased for it, so "NAS" and "nas" share one
    // bound.
    if (!pass)
      throw SmbUnanswered(fmt::format("The SMB server {} did not answer: {} requests wait on it already", server_,
                                      core::peer_limit()));
    // Remembered to tell below whether inner_ is still the connection that failed.
    std::shared_ptr<SmbConnection> used = current();
    try {
      return op(*used);
    } catch (const core::OsError& e) {
      // Errors such as a missing file say nothing about the session and go straight to the caller.
      if (!is_dead_session_error(e.error_number())) throw;
      core::log_warning("SMB session to {} was lost ({}); opening it again", server_, e.what());
    }
    std::shared_ptr<SmbConnection> fresh;
    {
      // Held over the connect, so threads that lost the same session wait here, find inner_
      // already replaced and share the new one. If connect throws, inner_ is unchanged and a later
      // call can try again.
      std::lock_guard lock(mutex_);
      // Another thread may have opened it again meanwhile.
      if (inner_ == used) inner_ = smb_connector()->connect(server_, username_, password_);
      fresh = inner_;
    }
    return op(*fresh);
  }

  std::string server_;
  std::string username_;
  std::string password_;
  std::mutex mutex_;
  std::shared_ptr<SmbConnection> inner_;
};

PathCache& path_cache() {
  // Lives as long as the process: detached background walks may still
  // use it while static objects are destroyed at exit.
  static PathCache& cache = *new PathCache;
  return cache;
}

// Drawn at random once per process, so password hashes can be compared within one run only and are
// of no use when stored.
const std::string& hash_key() {
  // Lives as long as the process: detached background walks may still
  // use it while static objects are destroyed at exit.
  static const std::string& key = *new std::string(core::random_bytes(32));
  return key;
}

std::string share_root_unc(const SmbPath& p) { return "\\\\" + p.server + "\\" + p.share; }

std::string tr(const std::string& lang, std::string_view key, const config::TextArgs& args = {}) {
  return config::get_text(lang, key, args);
}

}  // namespace

// ---- SMB paths ----

bool is_smb_path(std::string_view path) {
  // Looks at the prefix alone: "//nas" is an SMB path here, though parse_smb_path returns nothing
  // for it because the share is missing.
  if (path.empty()) return false;
  std::string p = core::trim(path);
  if (core::starts_with(p, "\\\\") || core::starts_with(p, "//")) return true;
  return core::starts_with(core::ascii_lower(p), "smb://");
}

std::optional<SmbPath> parse_smb_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Slashes are turned first, so "//nas/share" and "\\nas\share" meet the same prefix test below.
  std::string p = core::replace_all(core::trim(path), "/", "\\");
  std::string rest;
  if (core::starts_with(core::ascii_lower(p), "smb:")) {
    rest = p.substr(4);
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == '\\') ++i;
    rest = rest.substr(i);
  } else if (core::starts_with(p, "\\\\")) {
    rest = p.substr(2);
  } else {
    return std::nullopt;
  }
  std::vector<std::string> segments;
  // Dropping empty segments makes doubled and trailing separators harmless to the positions read
  // below.
  for (auto& s : core::split(rest, "\\"))
    if (!s.empty()) segments.push_back(std::move(s));
  // A server without a share names nothing that can be opened.
  if (segments.size() < 2) return std::nullopt;
  SmbPath out;
  out.server = segments[0];
  out.share = segments[1];
  out.subpath = core::join(std::vector<std::string>(segments.begin() + 2, segments.end()), "\\");
  return out;
}

// A path that does not parse as SMB comes back exactly as given, not even trimmed. One that does
// gets a single spelling, without a trailing separator.
std::string to_unc_path(std::string_view path) {
  auto parsed = parse_smb_path(path);
  if (!parsed) return std::string(path);
  std::string out = share_root_unc(*parsed);
  if (!parsed->subpath.empty()) out += "\\" + parsed->subpath;
  return out;
}

// ---- SMB sessions ----

namespace detail {

std::string password_hash(std::string_view password) {
  return core::hex_encode(core::hmac_sha256(hash_key(), password));
}

// The share is not part of the key, so one login serves all shares of a server. The server is
// compared without letter case and the user name with it: "NAS" and "nas" are one key, "Anna" and
// "anna" two.
SessionKey session_key(std::string_view server, std::string_view username, std::string_view password) {
  return {core::ascii_lower(server), core::trim(username), password_hash(password)};
}

bool session_registered(const SessionKey& key) {
  auto& st = sessions();
  std::lock_guard lock(st.mutex);
  return st.registered.count(key) != 0;
}

// Returns the kept connection of the credential set or makes one. This does not register the
// login; smb_session_failure does that once the share root has answered.
std::shared_ptr<SmbConnection> smb_connection(std::string_view path, std::string_view username,
                                              std::string_view password) {
  auto parsed = parse_smb_path(path);
  if (!parsed) throw core::InvalidValueError(fmt::format("not an SMB path: {}", core::python_repr(path)));
  std::string user = core::trim(username);
  SessionKey key = session_key(parsed->server, user, password);
  auto& st = sessions();
  {
    std::lock_guard lock(st.mutex);
    auto it = st.connections.find(key);
    if (it != st.connections.end()) return it->second;
  }
  // Made without the lock, because connecting goes over the network and would hold up lookups for
  // other servers.
  std::shared_ptr<SmbConnection> made =
      std::make_shared<ReopeningSmbConnection>(parsed->server, user, std::string(password));
  std::lock_guard lock(st.mutex);
  // Connections of credential sets that never logged in (mistyped
  // passwords) are not kept for long.
  if (st.connections.size() >= kMaxConnections) {
    // Erasing an entry does not cut off a transfer in progress, which holds its own pointer to the
    // connection.
    for (auto it = st.connections.begin(); it != st.connections.end();)
      it = st.registered.count(it->first) ? std::next(it) : st.connections.erase(it);
  }
  // If another thread stored a connection for this key meanwhile, emplace keeps that one and both
  // callers get it; the one made here is released.
  auto [it, inserted] = st.connections.emplace(key, made);
  return it->second;
}

}  // namespace detail

// Returns nothing on success and the cause on failure. Without force, a registered login succeeds
// with no network call, so success does not show that the server still answers.
std::optional<SmbSessionFailure> smb_session_failure(std::string_view path, std::string_view username,
                                                    std::string_view password, bool force) {
  auto parsed = parse_smb_path(path);
  std::string user = core::trim(username);
  if (!parsed || user.empty()) {
    core::log_warning("register_smb_session: brak użytkownika dla {}", path);
    // EACCES makes is_authentication true, so the message can carry the hint about credentials. A
    // path that does not parse ends here as well.
    return SmbSessionFailure{"no user name for the SMB repository", EACCES};
  }
  detail::SessionKey key = detail::session_key(parsed->server, user, password);
  auto& st = sessions();
  if (force) {
    // Close only this credential set's connection; transfers that still
    // hold it finish on it, and it goes away with its last user.
    std::lock_guard lock(st.mutex);
    st.connections.erase(key);
    st.registered.erase(key);
  } else {
    std::lock_guard lock(st.mutex);
    if (st.registered.count(key) != 0) return std::nullopt;
  }
  // The cause is taken from the error before anything else runs.
  SmbSessionFailure failure;
  try {
    auto connection = detail::smb_connection(path, user, password);
    // Logging in needs a tree connection; a missing share still proves the
    // credentials, the folder checks then report the path.
    connection->stat(share_root_unc(*parsed));
    std::lock_guard lock(st.mutex);
    st.registered.insert(key);
    return std::nullopt;
  } catch (const RepositoryUnanswered& e) {
    // A request waiting on the share hears that it did not answer, never
    // a plain "no session" that reads as an empty repository.
    core::log_warning("register_smb_session {}: {}", parsed->server, e.what());
    std::lock_guard lock(st.mutex);
    st.registered.erase(key);
    st.connections.erase(key);
    throw;
  } catch (const core::OsError& e) {
    failure = {e.what(), e.error_number()};
  } catch (const std::exception& e) {
    // The number 0 marks an error without an errno; cause and is_authentication then go by the
    // text.
    failure = {e.what(), 0};
  }
  core::log_warning("register_smb_session {}: {}", parsed->server, failure.text);
  std::lock_guard lock(st.mutex);
  // Both go together, so the next attempt connects anew instead of reusing the connection that
  // just failed.
  st.registered.erase(key);
  st.connections.erase(key);
  return failure;
}

bool register_smb_session(std::string_view path, std::string_view username, std::string_view password,
                          bool force) {
  return !smb_session_failure(path, username, password, force);
}

// Logs in anew even when the login is registered. Prepared paths stay cached.
bool refresh_smb_session(std::string_view path, std::string_view username, std::string_view password) {
  return register_smb_session(path, username, password, true);
}

// A known error number decides alone: ETIMEDOUT is no authentication failure even if its text
// mentions authentication. The text is searched only when the number is 0.
bool SmbSessionFailure::is_authentication() const {
  if (error_number == EACCES || error_number == EPERM) return true;
  if (error_number != 0) return false;
  const std::string lower = core::ascii_lower(text);
  return lower.find("logon failure") != std::string::npos || lower.find("access denied") != std::string::npos ||
         lower.find("authenticat") != std::string::npos;
}

std::string SmbSessionFailure::cause() const {
  switch (error_number) {
    case ECONNREFUSED: return "Connection refused";
    case ETIMEDOUT: return "Connection timed out";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN: return "Host unreachable";
    case ENOENT:
    case ENXIO: return "Host or share unknown";
    case EACCES:
    case EPERM: return "Access denied";
    case 0: return text;
    default: return std::strerror(error_number);
  }
}

// ECONNREFUSED with the text "connect failed" and `what` "Backup" gives "Backup: Connection
// refused (connect failed)". The text is left out where the cause already equals it.
std::string smb_failure_message(const SmbSessionFailure& failure, std::string_view what,
                                std::string_view authentication_hint) {
  std::string message = std::string(what) + ": " + failure.cause();
  if (failure.error_number != 0 && failure.cause() != failure.text) message += " (" + failure.text + ")";
  if (failure.is_authentication() && !authentication_hint.empty()) message += ". " + std::string(authentication_hint);
  return message;
}

// ---- Windows share connection ----

namespace detail {

NetUseCommand windows_net_use_command(std::string_view share_root, std::string_view username,
                                      std::string_view password) {
  NetUseCommand cmd;
  cmd.argv = {"net", "use", std::string(share_root), "/user:" + std::string(username), "/persistent:no"};
  // The password goes through standard input because command arguments can be read in the process
  // list; the newline ends the entry.
  cmd.stdin_text = std::string(password) + "\n";
  return cmd;
}

std::pair<bool, std::string> windows_net_use_outcome(int exit_status, std::string_view standard_output,
                                                     std::string_view standard_error) {
  // These exit statuses count as connected; the message is then empty.
  if (exit_status == 0 || exit_status == 2 || exit_status == 85 || exit_status == 1219) return {true, ""};
  std::string message;
  if (!standard_error.empty()) {
    message = standard_error;
  } else if (!standard_output.empty()) {
    message = standard_output;
  } else {
    message = "net use failed";
  }
  return {false, core::trim(message)};
}

// ---- Access checks ----

std::string normalize_local_path(std::string_view path) {
  // Works on the text without touching the file system, so links are not resolved.
  // "/srv/./a/../b/" becomes "/srv/b", and an empty path becomes ".".
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string> out;
  for (auto& seg : core::split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the folder before it. With none left to cancel it is dropped in an absolute
      // path ("/../x" gives "/x") and kept in a relative one ("../../x" stays).
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string joined = core::join(out, "/");
  if (absolute) return "/" + joined;
  // A relative path that cancels out, such as "a/..", becomes "." rather than an empty string.
  return joined.empty() ? "." : joined;
}

// True also for a path that does not exist yet, provided its parent is a folder in which it could
// be created.
bool smb_accessible(std::string_view path, std::string_view username, std::string_view password) {
  if (!register_smb_session(path, username, password)) return false;
  std::string unc = to_unc_path(path);
  try {
    auto connection = smb_connection(path, username, password);
    auto info = connection->stat(unc);
    if (info && info->is_dir) return true;
    auto cut = unc.rfind('\\');
    std::string parent = cut == std::string::npos ? std::string() : unc.substr(0, cut);
    // Above the share there is no folder to create anything in.
    if (!parent.empty() && parse_smb_path(parent)) {
      // For "\\nas\backup\db" the parent is the share root, so a missing "db" passes. For
      // "\\nas\backup" the parent would be "\\nas", which does not parse, so the share itself must
      // answer.
      auto parent_info = connection->stat(parent);
      if (parent_info && parent_info->is_dir) return true;
    }
    return info.has_value();
  } catch (const RepositoryUnanswered&) {
    throw;
  } catch (const std::exception& e) {
    core::log_warning("_smb_accessible {}: {}", unc, e.what());
    return false;
  }
}

// Returns nothing for a blank path, an SMB path without a user name, and an SMB path that fails
// its check. A local path is not looked up, so it is prepared even when it does not exist.
std::optional<std::string> prepare_repo_path(std::string_view path, const std::optional<std::string>& repo_username,
                                             const std::optional<std::string>& repo_password) {
  std::string trimmed = core::trim(path);
  if (trimmed.empty()) return std::nullopt;
  bool smb = is_smb_path(trimmed);
  std::string user = smb ? core::trim(repo_username.value_or("")) : std::string();
  std::string password = smb ? repo_password.value_or("") : std::string();
  // SMB entries belong to one credential set: wrong credentials never get
  // an answer prepared for right ones.
  PathCacheKey key{trimmed, smb, user, smb ? password_hash(password) : std::string()};
  auto& cache = path_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    // A cached SMB path is returned without asking the server again.
    if (it != cache.entries.end()) return it->second;
  }
  std::string prepared;
  if (!smb) {
    prepared = normalize_local_path(trimmed);
  } else {
    if (user.empty()) return std::nullopt;
    if (!smb_accessible(trimmed, user, password)) return std::nullopt;
    prepared = to_unc_path(trimmed);
  }
  std::lock_guard lock(cache.mutex);
  // Two threads may have prepared the same key at once; both reach the same text, so it does not
  // matter which is kept.
  cache.entries.emplace(key, prepared);
  return prepared;
}

// The two locks are taken one after the other, not nested. Connections still in use live until
// their last holder lets go.
void reset_repo_access_state() {
  {
    auto& st = sessions();
    std::lock_guard lock(st.mutex);
    st.registered.clear();
    st.connections.clear();
  }
  auto& cache = path_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace detail

bool ensure_repo_access_core(std::string_view path, const std::optional<std::string>& repo_username,
                             const std::optional<std::string>& repo_password) {
  return detail::prepare_repo_path(path, repo_username, repo_password).has_value();
}

// Falls back to the path as given when preparation fails, so the result does not tell whether the
// repository can be reached; ensure_repo_access_core answers that.
std::string repo_path_for_io(std::string_view path, const std::optional<std::string>& repo_username,
                             const std::optional<std::string>& repo_password) {
  if (path.empty()) return "";
  auto prepared = detail::prepare_repo_path(path, repo_username, repo_password);
  if (prepared) return *prepared;
  return std::string(path);
}

// Tests in the order a user would correct things (path, user name, form, login, folder), so the
// message names the first obstacle.
std::pair<bool, std::string> test_repository_access(std::string_view path, std::string_view username,
                                                    std::string_view password,
                                                    const std::optional<std::string>& lang) {
  std::string language = lang && !lang->empty() ? *lang : std::string(config::DEFAULT_LANGUAGE);
  std::string trimmed = core::trim(path);
  if (trimmed.empty()) return {false, tr(language, "Repository path is required.")};
  if (is_smb_path(trimmed)) {
    std::string user = core::trim(username);
    if (user.empty()) return {false, tr(language, "Username is required for SMB/network repositories.")};
    if (!parse_smb_path(trimmed))
      return {false, tr(language, "Invalid SMB/UNC path. Use \\\\server\\share or //server/share.")};
    if (!register_smb_session(trimmed, user, password))
      return {false, tr(language,
                        "Cannot connect to SMB server. Check host, credentials, and that the container has "
                        "outbound access to port 445.")};
    if (detail::smb_accessible(trimmed, user, password)) return {true, tr(language, "Repository accessible.")};
    return {false, tr(language, "SMB share connected but path does not exist: {path}", {{"path", trimmed}})};
  }
  std::string normalized = detail::normalize_local_path(trimmed);
  struct stat st {};
  // Unlike prepare_repo_path, this looks the local path up, and a plain file passes as well as a
  // folder.
  if (::stat(normalized.c_str(), &st) == 0) return {true, tr(language, "Repository accessible.")};
  return {false, tr(language, "Path does not exist or is not accessible: {path}", {{"path", trimmed}})};
}

}  // namespace quorvane::repo
