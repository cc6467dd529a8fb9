/*
 * Gives local paths and SMB shares one set of file operations, choosing the side by the form of
 * the path. An SMB call picks its login (the arguments, else the thread context set by
 * repo_prepare), turns the path into UNC form and takes the connection of that login; a local call
 * goes to the system. Copies fill NAME.part and rename it over NAME, so a transfer cut off midway
 * leaves NAME as it was. r_upload_unique adds a private name and renames that do not replace.
 * Errors carry an errno, which several callers here branch on.
 */
#include "repo/repo_io.hpp"
#include "repo/remove_inside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_access.hpp"
#include "repo/upload_leftovers.hpp"

namespace quorvane::repo {

namespace {

// 1 << 20 is 1048576 bytes, the most that one round of a transfer loop reads. The buffer lives on
// the heap, as a block of this size could overrun a small thread stack.
constexpr std::size_t kBlockSize = 1 << 20;
// Added to the full destination path, so the part file lies in the same folder and the final
// rename does not cross file systems: "a.zip" is filled as "a.zip.part".
constexpr const char* kPartSuffix = ".part";

// ---- Thread context ----

struct ThreadContext {
  bool set = false;
  std::string stored_root;
  std::string username;
  std::string password;
};

// Each thread has its own copy. A helper thread starts with an empty context and needs its own
// repo_prepare or explicit credentials; it does not inherit the login of the thread that started
// it.
thread_local ThreadContext t_context;

// ---- Errors ----

[[noreturn]] void throw_os(int error_number, std::string_view path) {
  // An errno of 0 would read as "Success" in the message and as no error to callers that compare
  // the number, so it becomes a plain I/O error.
  if (error_number == 0) error_number = EIO;
  throw core::OsError(fmt::format("[Errno {}] {}: {}", error_number, std::strerror(error_number),
                                  core::python_repr(path)),
                      error_number);
}

// Owns one descriptor. The destructor drops the result of close, which is fine for files that were
// read; a written file goes through close_checked so that a late write error is seen.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to a new owner; from then on the destructor does nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports a failed close (data not written).
  void close_checked(std::string_view path) {
    int fd = fd_;
    // Given up before the close, so the destructor cannot close the same number again after a
    // failure, when another thread may already have been given it.
    fd_ = -1;
    if (::close(fd) != 0) throw_os(errno, path);
  }

 private:
  int fd_;
};

// Does a single read and may return less than `size`; 0 means end of file. A read interrupted by a
// signal is repeated, so the caller does not see EINTR.
std::size_t read_fd(int fd, char* buffer, std::size_t size, std::string_view path) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_os(errno, path);
  }
}

// Repeats until everything is written, because write may accept only a part: if 4 of 10 bytes are
// taken, the next round starts 4 bytes further on with 6 left.
void write_fd(int fd, const char* buffer, std::size_t size, std::string_view path) {
  while (size > 0) {
    ssize_t n = ::write(fd, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
}

// ---- Open files ----

class LocalFile : public RepoFile {
 public:
  // Takes ownership of `fd`; the path is kept for error texts.
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A failure of this close goes unreported, so a writer has to call close() itself to learn that
  // its data did not reach the file.
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t read(char* buffer, std::size_t size) override {
    if (fd_ < 0) throw core::OsError("I/O operation on closed file", EBADF);
    return read_fd(fd_, buffer, size, path_);
  }
  void write(const char* buffer, std::size_t size) override {
    if (fd_ < 0) throw core::OsError("I/O operation on closed file", EBADF);
    write_fd(fd_, buffer, size, path_);
  }
  void close() override {
    // A second close does nothing, even when the first one threw, since fd_ is given up before the
    // system call.
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_os(errno, path_);
  }

 private:
  int fd_;
  std::string path_;
};

class SmbRepoFile : public RepoFile {
 public:
  explicit SmbRepoFile(std::unique_ptr<SmbFile> file) : file_(std::move(file)) {}
  std::size_t read(char* buffer, std::size_t size) override { return file_->read(buffer, size); }
  void write(const char* buffer, std::size_t size) override { file_->write(buffer, size); }
  void close() override { file_->close(); }

 private:
  std::unique_ptr<SmbFile> file_;
};

// ---- SMB targets ----

struct SmbTarget {
  std::string unc;
  // Holding a share of the connection keeps the object alive for the whole operation, even if
  // another call logs the same credentials in afresh meanwhile.
  std::shared_ptr<SmbConnection> connection;
};

// The UNC path and the connection of the credentials chosen for this call.
SmbTarget smb_target(std::string_view path, const OptText& username, const OptText& password) {
  // io_path makes the same choice again from the same arguments, so the session it registers and
  // the connection taken here belong to one credential set.
  auto [user, pass] = detail::choose_creds(username, password);
  std::string unc = detail::io_path(path, username, password);
  // to_unc_path returns text it cannot parse unchanged. Stopping it here gives a clear EINVAL, and
  // r_makedirs relies on the check when it uses the parsed path without testing it.
  if (!parse_smb_path(unc)) throw_os(EINVAL, core::trim(path));
  return {unc, detail::smb_connection(unc, user, pass)};
}

// Compares without regard to ASCII case, so `\\NAS\b\A.zip` and `\\nas\b\a.zip` count as one file.
// Other letters that differ in case compare as different.
bool same_smb_file(const std::string& a, const std::string& b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

std::string smb_server_of(const std::string& unc) {
  auto parsed = parse_smb_path(unc);
  return parsed ? core::ascii_lower(parsed->server) : std::string();
}

// Opens a file on a share for reading only when it is a regular file: a
// fifo or a device at the name is refused as a missing file, as
// core::open_regular_file refuses one on local disk.
std::unique_ptr<SmbFile> open_smb_regular(SmbConnection& connection, const std::string& unc) {
  std::unique_ptr<SmbFile> file = connection.open(unc, "rb");
  // The kind is asked of the opened file, not of the name beforehand, so it describes exactly what
  // the caller will read.
  if (!file->info().special) return file;
  try {
    // The refusal below is the error that matters; a failed close must not take its place.
    file->close();
  } catch (...) {
  }
  throw core::OsError("Plik nie istnieje: " + unc, ENOENT);
}

// ---- Transfers (each writes NAME.part and renames it over NAME) ----

void quiet_smb_remove(SmbConnection& connection, const std::string& unc) noexcept {
  // Called from catch blocks that go on to rethrow. An exception escaping from here would hide the
  // failure that led to the clean-up.
  try {
    connection.remove(unc);
  } catch (...) {
  }
}

// Streams `read_block` into an SMB part file, then renames it over `dst`.
template <typename ReadBlock>
void write_smb_file_atomically(SmbConnection& connection, const std::string& dst_unc, ReadBlock read_block) {
  std::string part = dst_unc + kPartSuffix;
  std::unique_ptr<SmbFile> out;
  try {
    out = connection.open(part, "wb");
  } catch (const core::OsError& e) {
    // A missing folder names the file the caller asked for, not the part
    // file in front of it. Other errors keep their text, which the upload
    // reads for authentication failures.
    if (e.error_number() != ENOENT && e.error_number() != ENOTDIR) throw;
    throw_os(e.error_number(), dst_unc);
  }
  try {
    std::vector<char> buffer(kBlockSize);
    for (;;) {
      std::size_t n = read_block(buffer.data(), buffer.size());
      if (n == 0) break;
      out->write(buffer.data(), n);
    }
    // Closed before the rename, because a failed close means lost data; it then throws while the
    // old destination is still in place.
    out->close();
    connection.rename(part, dst_unc, true);
  } catch (...) {
    try {
      out->close();
    } catch (...) {
    }
    // The handle is dropped before the removal, so the part file is not still open on our side
    // when the share is asked to delete it.
    out.reset();
    quiet_smb_remove(connection, part);
    throw;
  }
}

void copy_local_to_smb(const std::string& local_src, SmbConnection& connection, const std::string& dst_unc) {
  int fd = ::open(local_src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os(errno, local_src);
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os(errno, local_src);
  // A folder can be opened for reading and would fail only at the first read, after a part file
  // had been created on the share.
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, local_src);
  write_smb_file_atomically(connection, dst_unc,
                            [&](char* buf, std::size_t size) { return read_fd(fd, buf, size, local_src); });
}

void copy_smb_to_smb(const SmbTarget& src, const SmbTarget& dst) {
  // Checked before anything is opened: copying a file onto itself would only rewrite it, and is
  // reported as an error as it is for two local paths.
  if (same_smb_file(src.unc, dst.unc))
    throw core::OsError(fmt::format("{} and {} are the same file", core::python_repr(src.unc),
                                    core::python_repr(dst.unc)),
                        EINVAL);
  // The source is opened first, so a missing or special one fails before a part file appears at
  // the destination.
  std::unique_ptr<SmbFile> in = open_smb_regular(*src.connection, src.unc);
  write_smb_file_atomically(*dst.connection, dst.unc,
                            [&](char* buf, std::size_t size) { return in->read(buf, size); });
  in->close();
}

// Writes a local file through "NAME.part": fsynced, then renamed over NAME.
template <typename ReadBlock, typename Finish>
void write_local_file_atomically(const std::string& dst, mode_t create_mode, ReadBlock read_block,
                                 Finish finish_fd) {
  std::string part = dst + kPartSuffix;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  // Names the file the caller asked for rather than the part file, which the caller does not know
  // of.
  if (fd < 0) throw_os(errno, dst);
  FdGuard guard(fd);
  try {
    std::vector<char> buffer(kBlockSize);
    for (;;) {
      std::size_t n = read_block(buffer.data(), buffer.size());
      if (n == 0) break;
      write_fd(fd, buffer.data(), n, part);
    }
    // Runs after the last write and before the fsync, so whatever it changes on the file is
    // flushed together with the data.
    finish_fd(fd, part);
    // Flushed before the rename: otherwise a power loss could leave the new name pointing at a
    // file whose bytes were not yet on disk.
    if (::fsync(fd) != 0) throw_os(errno, part);
    guard.close_checked(part);
    if (::rename(part.c_str(), dst.c_str()) != 0) throw_os(errno, dst);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
}

// The new file gets mode 0666 less the umask and the current time. Unlike copy_local_to_local,
// nothing of the source's mode or times is carried over.
void download_smb_to_local(const SmbTarget& src, const std::string& local_dst) {
  std::unique_ptr<SmbFile> in = open_smb_regular(*src.connection, src.unc);
  write_local_file_atomically(
      local_dst, 0666, [&](char* buf, std::size_t size) { return in->read(buf, size); },
      [](int, const std::string&) {});
  in->close();
}

void copy_local_to_local(const std::string& src, const std::string& dst) {
  const int fd = core::open_regular_file(src, O_RDONLY);
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os(errno, src);
  struct stat dst_st {};
  // Compares device and inode instead of the paths, so a hard link or a symbolic link to the
  // source is recognised too. A destination that does not exist makes stat fail and passes.
  if (::stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino)
    throw core::OsError(fmt::format("{} and {} are the same file", core::python_repr(src), core::python_repr(dst)),
                        EINVAL);
  // The bytes go through the core copy, which keeps the system's error.
  const std::string part = dst + kPartSuffix;
  // Created for the owner alone, so a restricted source is not readable by others while it is
  // being copied; its real mode is set once the data is complete.
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw_os(errno, dst);
  FdGuard out_guard(out);
  try {
    core::copy_fd_data(fd, out, fmt::format("copy {} to {}", src, dst));
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    if (::fchmod(out, st.st_mode & 07777) != 0) throw_os(errno, part);
    // Set after the data, since each write would move the modification time again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) throw_os(errno, part);
    if (::fsync(out) != 0) throw_os(errno, part);
    out_guard.close_checked(part);
    if (::rename(part.c_str(), dst.c_str()) != 0) throw_os(errno, dst);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
}

// ---- Walks ----

bool is_drive_prefixed(std::string_view part) {
  // Matches one letter followed by a colon, so "C:\x" and also a name such as "a:b" are caught,
  // while "ab:c" is not.
  return part.size() >= 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':';
}

bool has_parent_segment(std::string_view part) {
  // Both separators count on every kind of path, so `a\..\b` is caught for a local root too. Only
  // a whole segment matches: "a..b" passes.
  std::string p = core::replace_all(part, "\\", "/");
  for (const auto& seg : core::split(p, "/"))
    if (seg == "..") return true;
  return false;
}

// A path holding a NUL byte would reach the system (and libsmbclient) cut
// short at it and name another file: refuse it as a whole.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

void refuse_nul(std::string_view path) {
  if (has_nul(path)) throw core::InvalidValueError("embedded null byte");
}

[[noreturn]] void refuse_part(std::string_view part) {
  throw core::InvalidValueError(
      fmt::format("Path part {} must be a name inside the repository folder", core::python_repr(part)));
}

}  // namespace

// ---- Thread repository context ----

namespace detail {

std::pair<std::string, std::string> creds() { return {t_context.username, t_context.password}; }

std::pair<std::string, std::string> choose_creds(const OptText& username, const OptText& password) {
  // Name and password are chosen separately: a name passed without a password is paired with the
  // context's password. A name passed as empty text still counts as passed and does not fall back
  // to the context. The name is trimmed, the password is not.
  std::string user = core::trim(username ? *username : t_context.username);
  std::string pass = password ? *password : t_context.password;
  return {user, pass};
}

std::string io_path(std::string_view path, const OptText& username, const OptText& password) {
  std::string trimmed = core::trim(path);
  if (trimmed.empty()) return "";
  if (!is_smb_path(trimmed)) return normalize_local_path(trimmed);
  auto [user, pass] = choose_creds(username, password);
  // The result is ignored on purpose: a login that fails shows up in the operation that follows,
  // with its own error. Without a user name no session is registered.
  if (!user.empty()) register_smb_session(trimmed, user, pass);
  return to_unc_path(trimmed);
}

std::string local_abs(std::string_view path) {
  std::string p(path);
  // A relative path is taken from the working directory of the process: with /srv as that
  // directory, "b/a.zip" becomes "/srv/b/a.zip", and an empty path becomes /srv itself.
  if (p.empty() || p.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw_os(ec.value(), p);
    p = cwd.string() + "/" + p;
  }
  return normalize_local_path(p);
}

std::string smb_share_root(std::string_view path) {
  auto parsed = parse_smb_path(path);
  if (!parsed) return core::trim(path);
  return "\\\\" + parsed->server + "\\" + parsed->share;
}

// Judges by the message text, because the errno alone does not tell a stale login from other
// failures. "Spnego" must match in case; the other two words are searched in lower case.
bool is_auth_failure_text(std::string_view text) {
  if (text.find("Spnego") != std::string_view::npos) return true;
  std::string lower = core::ascii_lower(text);
  return lower.find("authenticate") != std::string::npos || lower.find("credential") != std::string::npos;
}

// Logs in afresh before the transfer, so a long job does not start on a session that has expired.
// If the copy still fails with a text that speaks of authentication, it logs in once more and
// repeats the whole copy once; other failures go straight to the caller.
void upload_local_to_smb(std::string_view local_src, std::string_view dst_stored, const OptText& username,
                         const OptText& password) {
  refuse_nul(local_src);
  refuse_nul(dst_stored);
  auto [user, pass] = choose_creds(username, password);
  if (user.empty()) throw core::RuntimeFailure("SMB upload requires repository username (Settings → Repositories).");
  if (const auto failure = smb_session_failure(dst_stored, user, pass, true)) {
    throw core::RuntimeFailure(smb_failure_message(
        *failure, "Cannot refresh SMB session for upload to " + std::string(dst_stored),
        "Check NAS credentials in Settings → Repositories."));
  }
  std::string src = local_abs(local_src);
  auto attempt = [&] {
    // Resolved inside the attempt, so the retry takes the connection as it stands after the new
    // login and not the one that has just failed.
    SmbTarget dst = smb_target(dst_stored, username, password);
    copy_local_to_smb(src, *dst.connection, dst.unc);
  };
  try {
    attempt();
    return;
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (!is_auth_failure_text(text)) throw;
    // The nested throw keeps the first error attached to the new one, so the cause of the failed
    // transfer is not lost.
    if (!refresh_smb_session(dst_stored, user, pass))
      std::throw_with_nested(core::RuntimeFailure("SMB authentication failed during upload: " + text));
  }
  // Starts again from the first byte: both the source and the part file are opened anew. A second
  // failure is not retried.
  attempt();
}

}  // namespace detail

void repo_prepare(std::string_view stored_root, const OptText& username, const OptText& password) {
  // Replaces the whole context. Missing values become empty text, so nothing of an earlier login
  // is left to mix with the new root.
  t_context.set = true;
  t_context.stored_root = core::trim(stored_root);
  t_context.username = core::trim(username.value_or(""));
  t_context.password = password.value_or("");
  // The context is complete before the login is tried, and a false result is not reported: it
  // describes what the thread should use, not whether the share answered.
  if (!t_context.stored_root.empty() && is_smb_path(t_context.stored_root) && !t_context.username.empty())
    register_smb_session(t_context.stored_root, t_context.username, t_context.password);
}

std::pair<std::string, std::string> get_thread_repo_creds() { return detail::creds(); }

void clear_repo_context() { t_context = ThreadContext{}; }

RepoContextScope::RepoContextScope(std::string_view stored_root, const OptText& username, const OptText& password)
    : root_(t_context.stored_root),
      username_(t_context.username),
      password_(t_context.password),
      had_context_(t_context.set) {
  // Runs after the members above have copied the old context, which the destructor needs to put
  // back.
  repo_prepare(stored_root, username, password);
}

RepoContextScope::~RepoContextScope() {
  // Puts the saved values back without contacting a share, so nested scopes unwind to the context
  // that was set before each of them.
  t_context.set = had_context_;
  t_context.stored_root = std::move(root_);
  t_context.username = std::move(username_);
  t_context.password = std::move(password_);
}

// ---- Paths ----

bool uses_smbclient_io(std::string_view path) { return is_smb_path(path); }

std::string r_join(const std::vector<OptText>& parts) {
  if (parts.empty()) return "";
  std::string start = core::trim(parts[0].value_or(""));
  // The first part decides the rules for the whole join. On a share missing parts are skipped; on
  // local disk a missing part is an error.
  bool smb = is_smb_path(start);
  if (!smb && !parts[0]) throw core::InvalidValueError("r_join: a path part is missing");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!parts[i]) {
      if (!smb) throw core::InvalidValueError("r_join: a path part is missing");
      continue;
    }
    const std::string& p = *parts[i];
    // A later part may only name something inside what comes before it.
    if (is_smb_path(p) || is_drive_prefixed(p) || has_parent_segment(p)) refuse_part(p);
    // A local part that starts with a slash is refused as an absolute path. On a share, separators
    // at the ends of a part are simply trimmed further down.
    if (!smb && !p.empty() && p.front() == '/') refuse_part(p);
  }
  if (smb) {
    std::string out = core::replace_all(start, "/", "\\");
    if (core::starts_with(core::ascii_lower(out), "smb:")) out = out.substr(4);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      // A part may hold several folders: "/a/b/" is added as `a\b`. A part with nothing but
      // separators is skipped, so no doubled separator arises.
      std::string seg = core::trim_chars(core::replace_all(parts[i].value_or(""), "/", "\\"), "\\");
      if (seg.empty()) continue;
      while (!out.empty() && out.back() == '\\') out.pop_back();
      out += "\\" + seg;
    }
    return out;
  }
  // The local root is used exactly as given, without the trimming that `start` had, since spaces
  // may belong to a folder's name.
  std::string out = *parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = *parts[i];
    // "/srv" and "a" give "/srv/a", "/srv/" and "a" give the same, and an empty first part leaves
    // "a" relative. An empty later part adds just the slash: "/srv/".
    if (out.empty() || out.back() == '/') {
      out += p;
    } else {
      out += "/" + p;
    }
  }
  return out;
}

// ---- File operations ----

bool r_exists(std::string_view path, const OptText& username, const OptText& password) {
  if (path.empty() || has_nul(path)) return false;
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    // An error other than a missing file is thrown on a share, so an unreachable server is not
    // mistaken for an absent file. The local branch below reads every failure of stat as absent.
    return target.connection->stat(target.unc).has_value();
  }
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool r_isdir(std::string_view path, const OptText& username, const OptText& password) {
  if (path.empty() || has_nul(path)) return false;
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    auto info = target.connection->stat(target.unc);
    return info && info->is_dir;
  }
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool r_isfile(std::string_view path, const OptText& username, const OptText& password) {
  if (path.empty() || has_nul(path)) return false;
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    std::optional<SmbEntryInfo> info;
    try {
      info = target.connection->stat(target.unc);
    } catch (const core::OsError& e) {
      // In a folder that can be entered but not listed, a share refuses
      // the look-up of a name it holds as of one it does not: neither can
      // be read as a file, and the answer must not tell them apart.
      if (e.error_number() == EACCES || e.error_number() == EPERM) return false;
      throw;
    }
    if (!info || info->is_dir || info->special) return false;
    // A special file reports no size; only an empty one needs a look at
    // what opens (a file the share will not open stays a regular file, for
    // its read to tell why).
    if (info->size != 0) return true;
    std::unique_ptr<SmbFile> file;
    try {
      file = target.connection->open(target.unc, "rb");
    } catch (const core::OsError&) {
      return true;
    }
    const bool special = file->info().special;
    try {
      file->close();
    } catch (const core::OsError&) {
    }
    return !special;
  }
  return core::is_regular_file_at(std::string(path));
}

void r_makedirs(std::string_view path, bool exist_ok, const OptText& username, const OptText& password) {
  refuse_nul(path);
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    auto parsed = parse_smb_path(target.unc);
    std::string current = "\\\\" + parsed->server + "\\" + parsed->share;
    auto segments = core::split(parsed->subpath, "\\");
    // The share root has no folders to create. Clearing the list skips the loop, and the call then
    // succeeds only with exist_ok.
    if (parsed->subpath.empty()) segments.clear();
    bool created = false;
    for (const auto& seg : segments) {
      current += "\\" + seg;
      // Goes down one level at a time: for `\\nas\b\x\y` with x present, x is looked up and passed
      // over, then y is looked up and made. A file in the way ends the walk with ENOTDIR.
      auto info = target.connection->stat(current);
      if (info) {
        if (!info->is_dir) throw_os(ENOTDIR, current);
        continue;
      }
      try {
        target.connection->mkdir(current);
        created = true;
      } catch (const core::OsError& e) {
        // Another worker may have made it meanwhile.
        if (e.error_number() != EEXIST) throw;
      }
    }
    // Without exist_ok the call must have made at least one level itself; finding them all in
    // place counts as "already exists".
    if (!created && !exist_ok) throw_os(EEXIST, target.unc);
    return;
  }
  std::string p(path);
  if (p.empty()) throw_os(ENOENT, p);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    // A file at the name is an error even with exist_ok, which forgives only an existing folder.
    if (!exist_ok || !S_ISDIR(st.st_mode)) throw_os(EEXIST, p);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) throw_os(ec.value(), p);
}

// Calls `each` with every entry of the local folder `p` but "." and "..";
// the folder is closed whatever `each` throws, and a failed read throws
// the system's error.
static void for_each_local_entry(const std::string& p, const std::function<void(DIR*, const struct dirent&)>& each) {
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) throw_os(errno, p);
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset on every round because the callback may have changed it.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw_os(errno, p);
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry is only valid until the next readdir, so a callback has to copy what it wants to
    // keep.
    each(dir, *entry);
  }
}

// Names come in the order the share or the file system gives them; a caller that needs an order
// has to sort.
std::vector<std::string> r_listdir(std::string_view path, const OptText& username, const OptText& password) {
  refuse_nul(path);
  std::vector<std::string> names;
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    for (auto& entry : target.connection->list(target.unc)) names.push_back(std::move(entry.name));
    return names;
  }
  for_each_local_entry(std::string(path), [&](DIR*, const struct dirent& entry) { names.emplace_back(entry.d_name); });
  return names;
}

std::vector<RepoDirEntry> r_list_entries(std::string_view path, const OptText& username, const OptText& password) {
  refuse_nul(path);
  std::vector<RepoDirEntry> out;
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    for (auto& entry : target.connection->list(target.unc))
      out.push_back({std::move(entry.name), entry.is_dir, entry.special, entry.size});
    return out;
  }
  for_each_local_entry(std::string(path), [&](DIR* dir, const struct dirent& entry) {
    // Only the name is known at this point. The local branch fills in the kind but no size, which
    // would cost a stat for each file.
    RepoDirEntry e{entry.d_name};
    unsigned char type = entry.d_type;
    // Most entries tell their kind without a further system call. Links, and file systems that do
    // not report kinds, need a look at the target.
    if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st {};
      // The flags are 0, so links are followed: a link to a folder is listed as a folder, while a
      // link whose target is gone stays unknown and ends up as special.
      if (::fstatat(::dirfd(dir), entry.d_name, &st, 0) != 0) type = DT_UNKNOWN;
      else type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    e.is_dir = type == DT_DIR;
    // Whatever is neither a folder nor a regular file counts as special: fifos, sockets, devices
    // and broken links.
    e.special = !e.is_dir && type != DT_REG;
    out.push_back(std::move(e));
  });
  return out;
}

std::uint64_t r_getsize(std::string_view path, const OptText& username, const OptText& password) {
  refuse_nul(path);
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    auto info = target.connection->stat(target.unc);
    // A size of 0 would look like an empty file, so a missing one is thrown as ENOENT.
    if (!info) throw_os(ENOENT, target.unc);
    return info->size;
  }
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw_os(errno, p);
  return static_cast<std::uint64_t>(st.st_size);
}

std::unique_ptr<RepoFile> r_open(std::string_view path, std::string_view mode, const OptText& username,
                                 const OptText& password) {
  refuse_nul(path);
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    // A read opens only a regular file, as on local disk.
    if (detail::open_flags(mode) == O_RDONLY)
      return std::make_unique<SmbRepoFile>(open_smb_regular(*target.connection, target.unc));
    return std::make_unique<SmbRepoFile>(target.connection->open(target.unc, mode));
  }
  std::string p(path);
  // Only a regular file is opened (a folder, a fifo or a device at the name
  // is refused, and never holds the open); a new name is made as one.
  const int fd = core::open_regular_file(p, detail::open_flags(mode), 0666);
  // Covers the allocation on the next line: if it throws, the descriptor is closed. Once the
  // LocalFile owns it, the guard lets go.
  FdGuard guard(fd);
  auto file = std::make_unique<LocalFile>(fd, p);
  guard.release();
  return file;
}

void r_remove(std::string_view path, const OptText& username, const OptText& password) {
  refuse_nul(path);
  if (uses_smbclient_io(path)) {
    auto target = smb_target(path, username, password);
    target.connection->remove(target.unc);
    return;
  }
  std::string p(path);
  if (::unlink(p.c_str()) != 0) throw_os(errno, p);
}

void r_remove_inside(std::string_view root, std::string_view path, const OptText& username,
                     const OptText& password) {
  refuse_nul(root);
  refuse_nul(path);
  if (uses_smbclient_io(path)) {
    r_remove(path, username, password);
    return;
  }
  namespace fs = std::filesystem;
  std::string top(root);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  // Works on the text of the paths without touching the disk. With root /srv/b, "/srv/b/x/a.zip"
  // gives "x/a.zip", "/srv/c/a" gives "../c/a" and the root itself gives "."; the check below
  // refuses the last two.
  const fs::path named = fs::path(std::string(path)).lexically_normal().lexically_relative(fs::path(top).lexically_normal());
  const std::string name = named.filename().string();
  if (named.empty() || named.is_absolute() || *named.begin() == ".." || name.empty() || name == "." || name == "..")
    throw core::OsError("Not a file below " + top + ": " + std::string(path), EINVAL);
  const core::HeldFolder folder = core::HeldFolder::open(top).below(named.parent_path(), false);
  struct stat st {};
  // Looks at the name itself and not at a link's target, and unlinkat then removes just the link.
  // Both calls use the held folder's descriptor, so renaming a parent folder between them does not
  // lead the removal elsewhere.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os(errno, std::string(path));
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, std::string(path));
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) throw_os(errno, std::string(path));
}

// ---- Walks ----

struct RepoWalk::Impl {
  std::string path;
  OptText username;
  OptText password;
  bool smb = false;
  // The first call of next() does the set-up, so r_walk itself contacts no share and throws no SMB
  // error.
  bool started = false;
  bool finished = false;
  // Taken once and kept for the whole walk, so the folders are not each resolved and logged in
  // again.
  std::shared_ptr<SmbConnection> connection;
  std::vector<std::string> pending;  // roots still to visit, the next one last
};

RepoWalk::RepoWalk(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Gives one folder per call, parents before their children. After the last folder, or after an
// error was thrown, the walk is finished and further calls return nothing.
std::optional<WalkStep> RepoWalk::next() {
  Impl& w = *impl_;
  if (w.finished) return std::nullopt;
  if (!w.started) {
    w.started = true;
    if (has_nul(w.path)) {
      w.finished = true;
      refuse_nul(w.path);
    }
    if (w.smb) {
      try {
        auto target = smb_target(w.path, w.username, w.password);
        w.connection = target.connection;
        w.pending.push_back(target.unc);
      } catch (...) {
        // Marked as finished before the error leaves, so a caller that catches it and calls again
        // gets an end, not a second login attempt.
        w.finished = true;
        throw;
      }
    } else {
      w.pending.push_back(w.path);
    }
  }
  while (!w.pending.empty()) {
    std::string root = std::move(w.pending.back());
    w.pending.pop_back();
    WalkStep step;
    step.root = root;
    std::vector<std::string> descend;
    if (w.smb) {
      std::vector<SmbDirEntry> entries;
      try {
        entries = w.connection->list(root);
      } catch (...) {
        // A folder on a share that cannot be listed ends the walk with the error, unlike on local
        // disk, where it is passed over.
        w.finished = true;
        w.pending.clear();
        throw;
      }
      for (auto& e : entries) {
        if (e.is_dir) {
          // The path is built before the name is moved into the step on the next line; the other
          // order would join an empty name.
          descend.push_back(root + "\\" + e.name);
          step.dirs.push_back(std::move(e.name));
        } else {
          step.files.push_back(std::move(e.name));
        }
      }
    } else {
      if (root.empty()) continue;  // an empty path names no folder
      std::error_code ec;
      std::filesystem::directory_iterator it(root, ec);
      if (ec) continue;  // a folder that cannot be listed is skipped
      bool failed = false;
      for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
          failed = true;
          break;
        }
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        bool is_dir = it->is_directory(type_ec);
        if (is_dir) {
          // A linked folder is reported among the folders but not entered, so a link that points
          // back up cannot make the walk endless.
          if (!it->is_symlink(type_ec)) descend.push_back(root.empty() || root.back() == '/' ? root + name : root + "/" + name);
          step.dirs.push_back(std::move(name));
        } else {
          step.files.push_back(std::move(name));
        }
      }
      if (failed) continue;
    }
    // Pushed in reverse because the next root is taken from the end: of a, b and c, a is visited
    // first, with everything below it, before b.
    for (auto it = descend.rbegin(); it != descend.rend(); ++it) w.pending.push_back(*it);
    return step;
  }
  w.finished = true;
  return std::nullopt;
}

RepoWalk r_walk(std::string_view path, const OptText& username, const OptText& password) {
  auto impl = std::make_shared<RepoWalk::Impl>();
  impl->path = std::string(path);
  impl->username = username;
  impl->password = password;
  impl->smb = uses_smbclient_io(path);
  return RepoWalk(std::move(impl));
}

// ---- Copy, move, upload ----

void r_copy2(std::string_view src, std::string_view dst, const OptText& username, const OptText& password) {
  refuse_nul(src);
  refuse_nul(dst);
  bool dst_smb = uses_smbclient_io(dst);
  bool src_smb = uses_smbclient_io(src);
  if (dst_smb && src_smb) {
    SmbTarget from = smb_target(src, username, password);
    SmbTarget to = smb_target(dst, username, password);
    copy_smb_to_smb(from, to);
  } else if (dst_smb) {
    // This direction refuses to run without a user name and logs in afresh first; the other share
    // directions go through smb_target, which accepts a missing name.
    detail::upload_local_to_smb(src, dst, username, password);
  } else if (src_smb) {
    SmbTarget from = smb_target(src, username, password);
    download_smb_to_local(from, detail::local_abs(dst));
  } else {
    copy_local_to_local(std::string(src), std::string(dst));
  }
}

void r_move(std::string_view src, std::string_view dst, const OptText& username, const OptText& password) {
  refuse_nul(src);
  refuse_nul(dst);
  bool dst_smb = uses_smbclient_io(dst);
  bool src_smb = uses_smbclient_io(src);
  if (dst_smb && src_smb) {
    SmbTarget from = smb_target(src, username, password);
    std::string to = detail::io_path(dst, username, password);
    // A rename travels over one server's connection, so two servers give EXDEV, the error the
    // system itself uses for a move between file systems. Nothing is copied in that case.
    if (smb_server_of(from.unc) != smb_server_of(to)) throw_os(EXDEV, to);
    // False means an existing target is not replaced; the other directions of a move do replace
    // it.
    from.connection->rename(from.unc, to, false);
  } else if (dst_smb) {
    detail::upload_local_to_smb(src, dst, username, password);
    std::string local = detail::local_abs(src);
    // The source goes only after the upload has returned, that is, after the file has its final
    // name. A failed upload leaves the source in place.
    if (::unlink(local.c_str()) != 0) throw_os(errno, local);
  } else if (src_smb) {
    SmbTarget from = smb_target(src, username, password);
    download_smb_to_local(from, detail::local_abs(dst));
    from.connection->remove(from.unc);
  } else {
    std::string s(src);
    std::string d(dst);
    if (::rename(s.c_str(), d.c_str()) == 0) return;
    // Only a move between file systems falls back to copy and delete; any other refusal is
    // reported as it is.
    if (errno != EXDEV) throw_os(errno, s);
    copy_local_to_local(s, d);
    if (::unlink(s.c_str()) != 0) throw_os(errno, s);
  }
}

namespace {

// The claim ".<name>.claim" that a no-replace rename on a share holds for
// the moment of its rename.
bool is_name_claim(std::string_view name) {
  constexpr std::string_view suffix = ".claim";
  // Needs at least one character between the dot and the suffix: ".a.claim" with 8 characters
  // matches, "..claim" with 7 does not.
  return name.size() > suffix.size() + 1 && name.front() == '.' && core::ends_with(name, suffix);
}

// Removes the private upload files and the name claims of runs that were
// cut off (a killed process): a live upload writes its file all the time
// and a claim lasts one rename, so one that has not changed for this long
// is nobody's. Failures are only logged.
void remove_abandoned_uploads(SmbConnection& connection, const std::string& dir_unc) {
  constexpr std::int64_t kAbandonedAfterSeconds = 12 * 3600;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    for (const auto& entry : connection.list(dir_unc)) {
      if (entry.is_dir || (!is_private_upload_name(entry.name) && !is_name_claim(entry.name))) continue;
      const std::string unc = dir_unc + "\\" + entry.name;
      // Asked for one by one, but only for names that passed the filter above. A time ahead of
      // this machine's clock gives a negative age, so such a file is kept.
      const auto info = connection.stat(unc);
      if (!info || now - info->mtime < kAbandonedAfterSeconds) continue;
      connection.remove(unc);
      core::log_info("Removed an abandoned upload file: {}", unc);
    }
  } catch (const std::exception& e) {
    core::log_warning("Abandoned upload files in {} not checked: {}", dir_unc, e.what());
  }
}

}  // namespace

// Uploads under a private name, checks the stored size, then tries the names name_for(1),
// name_for(2) and so on with renames that do not replace, until one is free. Two jobs after the
// same name therefore cannot overwrite each other. On failure the private file is removed, and
// `notice` withdraws its name only once the file is known to be gone.
std::string r_upload_unique(std::string_view local_src, std::string_view dir_stored,
                            const std::function<std::string(int)>& name_for, std::string_view private_tag,
                            std::uint64_t expected_size, int max_names, const OptText& username,
                            const OptText& password, const PrivateUploadNotice& notice, const PlacedNotice& placed,
                            const PlacedNotice& renaming) {
  refuse_nul(local_src);
  refuse_nul(dir_stored);
  const std::string first = name_for(1);
  // The private name holds only what the caller chose and the tag's safe
  // characters, so it cannot name another folder.
  std::string tag;
  // Characters outside letters, digits, "-" and "_" are dropped, not replaced: "job 7/x" becomes
  // "job7x". A tag with nothing left is refused, since the private name would no longer be the
  // job's own.
  for (char c : private_tag)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') tag.push_back(c);
  if (tag.empty()) throw core::InvalidValueError("r_upload_unique: a private tag is required");
  // With "a.zip" as first name and tag "job7" this is ".a.zip.job7.part". The transfer adds its
  // own suffix while it writes, then renames to this name.
  const std::string part_stored = r_join(std::string(dir_stored), "." + first + "." + tag + kPartSuffix);
  if (!uses_smbclient_io(part_stored)) throw core::InvalidValueError("r_upload_unique: not an SMB folder");
  // Named before the first byte is written, so that a killed process
  // leaves a name to clean up; told again once the file is renamed or
  // removed.
  if (notice) notice(part_stored, true);
  const auto gone = [&] {
    if (notice) notice(part_stored, false);
  };
  // The session check and the authentication retry of every upload; the
  // part file is renamed over nothing, since its name is the job's own.
  try {
    detail::upload_local_to_smb(local_src, part_stored, username, password);
  } catch (...) {
    gone();  // a failed transfer removes its own part file
    throw;
  }
  // Resolved after the upload, which logs in afresh and may have replaced the connection.
  SmbTarget part = smb_target(part_stored, username, password);
  try {
    auto info = part.connection->stat(part.unc);
    const std::uint64_t stored = info ? info->size : 0;
    // A missing file is reported as 0 bytes but fails even when 0 bytes were expected. Checked
    // before the rename, so an archive cut short does not get a final name.
    if (!info || stored != expected_size) {
      throw core::RuntimeFailure(fmt::format("Backup file in repository has a wrong size: {} ({} of {} bytes)",
                                             part.unc, stored, expected_size));
    }
    for (int n = 1; n <= max_names; ++n) {
      const std::string name = name_for(n);
      const std::string target = detail::io_path(r_join(std::string(dir_stored), name), username, password);
      // Told before each try, so if the process dies during the rename, the record already holds
      // the name the file may have taken.
      if (renaming) renaming(name);
      try {
        part.connection->rename(part.unc, target, false);
        // The archive is in place by now. An exception from the callback is only logged, since
        // letting it out would reach the clean-up below and report a finished upload as failed.
        if (placed) {
          try {
            placed(name);
          } catch (const std::exception& e) {
            core::log_warning("r_upload_unique: the placement of {} was not recorded: {}", name, e.what());
          }
        }
        gone();
        // Everything before the last backslash is the folder. This runs after the upload has
        // succeeded, and its own failures are logged, so tidying up does not spoil the result.
        remove_abandoned_uploads(*part.connection, part.unc.substr(0, part.unc.rfind('\\')));
        return name;
      } catch (const core::OsError& e) {
        // A name already taken leads to the next number; with "a.zip" present, name_for(2) is
        // tried. Any other error ends the upload.
        if (e.error_number() != EEXIST) throw;
      }
    }
    // Thrown inside the try block so that the private file is removed below. Also reached at once
    // when max_names is below 1.
    throw core::RuntimeFailure("No free archive name in " + std::string(dir_stored));
  } catch (...) {
    // No rename follows: the file's entry names no final name any more
    // before the file goes.
    if (renaming) {
      try {
        renaming("");
      } catch (const std::exception& e) {
        core::log_warning("r_upload_unique: the end of the renames of {} was not recorded: {}", part.unc, e.what());
      }
    }
    quiet_smb_remove(*part.connection, part.unc);
    // A file the removal could not reach keeps its name on the list.
    bool still_there = true;
    try {
      // If this look-up throws as well, the file is assumed to be there still and its name stays
      // recorded for a later clean-up.
      still_there = part.connection->stat(part.unc).has_value();
    } catch (...) {
    }
    if (!still_there) gone();
    throw;
  }
}

// ---- Disk usage ----

DiskUsage r_disk_usage(std::string_view path, const OptText& username, const OptText& password) {
  if (path.empty()) return {};
  if (is_smb_path(path)) {
    // Space is asked for at the share root, so the answer does not depend on whether the
    // repository's folder exists yet.
    std::string root = detail::smb_share_root(path);
    auto [user, pass] = detail::choose_creds(username, password);
    if (!user.empty()) register_smb_session(root, user, pass);
    std::string io = detail::io_path(root, user, pass);
    try {
      SmbVolumeStats stats = detail::smb_connection(io, user, pass)->stat_volume(io);
      auto total = static_cast<std::int64_t>(stats.total);
      auto free = static_cast<std::int64_t>(stats.user_available);
      // A share that reports no size counts as unknown, and is answered like a failed query with
      // an empty result.
      if (total == 0) return {};
      // Used space is what this account cannot use: with 100 in total and 30 available it is 70.
      // The clamp guards against a server that reports more available than total.
      return {total, std::max<std::int64_t>(0, total - free), free};
    } catch (const std::exception& e) {
      core::log_debug("r_disk_usage stat_volume {}: {}", io, e.what());
      // On a share a failure costs only the figures, with a debug log; for a local path it is
      // thrown.
      return {};
    }
  }
  refuse_nul(path);
  std::string p(path);
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) throw_os(errno, p);
  // f_blocks, f_bfree and f_bavail are counted in units of f_frsize, which can differ from the
  // preferred block size f_bsize.
  auto unit = static_cast<std::int64_t>(st.f_frsize);
  // Used is taken from all free blocks, free only from those open to ordinary users. With 1000
  // blocks, 200 free and 150 available, used is 800 and free 150, so the two need not add up to
  // the total.
  return {static_cast<std::int64_t>(st.f_blocks) * unit,
          static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * unit,
          static_cast<std::int64_t>(st.f_bavail) * unit};
}

DiskUsage reconcile_repo_disk_usage(std::int64_t total, std::int64_t vol_used, std::int64_t free,
                                    std::int64_t used_by_backups) {
  if (total <= 0) return {total, vol_used, free};
  // The tolerance is 256 MiB or 5 % of the volume, whichever is larger; the percentage takes over
  // above 5 GiB.
  std::int64_t margin = std::max<std::int64_t>(268435456, total / 20);
  // With a total of 100 GB and 10 GB of backups the margin is 5 GB: 14 GB used is kept as
  // reported, while 60 GB is replaced by 10 GB used and 90 GB free.
  if (vol_used <= used_by_backups + margin) return {total, vol_used, free};
  // A negative sum of backups is counted as none, and the free space below is held at 0 when the
  // backups exceed the total.
  std::int64_t used = std::max<std::int64_t>(0, used_by_backups);
  return {total, used, std::max<std::int64_t>(0, total - used)};
}

}  // namespace quorvane::repo
