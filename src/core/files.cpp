#include "core/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::core {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error_from_errno("Cannot open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw os_error_from_errno("Cannot read " + path.string());
  return data;
}

std::string read_file_tail(const fs::path& path, std::uintmax_t max_bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw os_error_from_errno("Cannot open " + path.string());
  std::streamoff size = in.tellg();
  std::streamoff start = size > static_cast<std::streamoff>(max_bytes) ? size - static_cast<std::streamoff>(max_bytes) : 0;
  in.seekg(start);
  std::string data(static_cast<std::size_t>(size - start), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

void write_file_atomic(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw os_error_from_errno("Cannot write " + tmp.string());
  // An existing .tmp keeps its old mode on O_CREAT; force the intended one.
  ::fchmod(fd, static_cast<mode_t>(mode));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      remove_quietly(tmp);
      throw os_error_from_errno("Cannot write " + tmp.string(), e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    remove_quietly(tmp);
    throw os_error_from_errno("Cannot write " + tmp.string(), e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    remove_quietly(tmp);
    throw os_error_from_errno("Cannot replace " + path.string(), e);
  }
}

namespace {

constexpr std::size_t kCopyChunk = 8u << 20;

// Errors by which the kernel says "not for these two files" rather than
// "this copy failed": the next, plainer way is tried instead.
bool refused_for_these_files(int error_number) {
  return error_number == EXDEV || error_number == EINVAL || error_number == ENOSYS ||
         error_number == EOPNOTSUPP || error_number == EBADF || error_number == EPERM ||
         error_number == ETXTBSY;
}

[[noreturn]] void throw_copy_error(std::string_view what, int error_number) {
  if (error_number == 0) error_number = EIO;
  throw OsError(std::string(what) + " failed: " + std::strerror(error_number), error_number);
}

}  // namespace

std::uint64_t copy_fd_data(int in_fd, int out_fd, std::string_view what) {
  std::uint64_t copied = 0;
  enum class Way { copy_range, send, read_write } way = Way::copy_range;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = 0;
    if (way == Way::copy_range) {
      n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, kCopyChunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Only before the first byte: a later refusal is a real failure.
        if (copied == 0 && refused_for_these_files(errno)) {
          way = Way::send;
          continue;
        }
        throw_copy_error(what, errno);
      }
    } else if (way == Way::send) {
      n = ::sendfile(out_fd, in_fd, nullptr, kCopyChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (copied == 0 && (errno == EINVAL || errno == ENOSYS)) {
          way = Way::read_write;
          continue;
        }
        throw_copy_error(what, errno);
      }
    } else {
      if (buffer.empty()) buffer.resize(1u << 20);
      n = ::read(in_fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_copy_error(what, errno);
      }
      const char* p = buffer.data();
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(out_fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw_copy_error(what, errno);
        }
        // A write that takes nothing would loop for ever.
        if (w == 0) throw_copy_error(what, ENOSPC);
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    if (n == 0) return copied;
    copied += static_cast<std::uint64_t>(n);
  }
}

namespace {

OsError errno_failure(int e, const fs::path& shown) {
  return OsError(fmt::format("[Errno {}] {}: {}", e, std::strerror(e), python_repr(shown.string())), e);
}

// Keeps `fd` (opened non-blocking) only as a regular file, made blocking
// again; closes it and throws otherwise ("no such file" for anything that is
// neither a file nor a folder, so that a fifo or a device reads as absent).
int kept_as_regular_file(int fd, const fs::path& shown) {
  struct stat st {};
  int e = ::fstat(fd, &st) != 0 ? errno : 0;
  if (e == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
  if (e == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw OsError("Plik nie istnieje: " + shown.string(), ENOENT);
  }
  if (e == 0) {
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) e = errno;
  }
  if (e != 0) {
    ::close(fd);
    throw errno_failure(e, shown);
  }
  return fd;
}

}  // namespace

int open_regular_file(const fs::path& path, int flags, unsigned create_mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(create_mode));
  if (fd < 0) throw errno_failure(errno, path);
  return kept_as_regular_file(fd, path);
}

bool is_regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

using CopyCall = std::function<std::uint64_t(int, int, std::string_view)>;

std::uint64_t copy_file_with(const CopyCall& copy, const fs::path& src, const fs::path& dst, CopyExisting existing,
                             fs::perms mode) {
  const std::string what = "copy " + src.string() + " to " + dst.string();
  // Only a regular file is copied: a fifo or a device at its name would
  // hold the copy without end.
  int in = -1;
  try {
    in = open_regular_file(src, O_RDONLY);
  } catch (const OsError& e) {
    throw_copy_error(what, e.error_number());
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (existing == CopyExisting::replace ? O_TRUNC : O_EXCL);
  int out = ::open(dst.c_str(), flags, static_cast<mode_t>(mode));
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw_copy_error(what, e);
  }
  try {
    const std::uint64_t copied = copy(in, out, what);
    if (::fsync(out) != 0 && errno != EINVAL && errno != EROFS) throw_copy_error(what, errno);
    ::close(in);
    in = -1;
    if (::close(out) != 0) {
      out = -1;
      throw_copy_error(what, errno);
    }
    return copied;
  } catch (...) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    remove_quietly(dst);
    throw;
  }
}

}  // namespace

std::uint64_t copy_file_data(const fs::path& src, const fs::path& dst, CopyExisting existing, fs::perms mode) {
  return copy_file_with(copy_fd_data, src, dst, existing, mode);
}

// ---- Folders held open ----

namespace {

// A plain entry name: no separator, not "." or "..", not empty.
bool plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Opens the folder `name` of the folder `dir` without following a link.
// Returns the descriptor, or -1 with errno (ELOOP for a link).
int open_folder_entry(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  // Some kernels answer a link opened with O_DIRECTORY | O_NOFOLLOW with
  // ENOTDIR: a link is told as one.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  else errno = ENOTDIR;
  return -1;
}

// The whole relative path in one call where the kernel has openat2: -1
// with errno, ENOSYS (or what a filter answers) when it has not.
int open_beneath(int dir, const fs::path& relative) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
#else
  (void)dir;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

HeldFolder HeldFolder::open(const fs::path& root) {
  const int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error_from_errno("Cannot open " + root.string());
  return HeldFolder(fd, root);
}

HeldFolder HeldFolder::below(const fs::path& relative, bool create, unsigned mode) const {
  std::vector<std::string> names;
  for (const fs::path& part : relative.lexically_normal()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (!plain_entry_name(name) || relative.is_absolute())
      throw OsError("Not a folder below " + path_.string() + ": " + relative.string(), EINVAL);
    names.push_back(name);
  }
  const fs::path shown = path_ / relative;
  if (names.empty()) {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw os_error_from_errno("Cannot open " + shown.string());
    return HeldFolder(fd, shown);
  }
  fs::path joined;
  for (const std::string& name : names) joined /= name;
  const int whole = open_beneath(fd_, joined);
  if (whole >= 0) return HeldFolder(whole, shown);
  // The kernel's own answers stand; a kernel (or a filter) without
  // openat2, and a folder still to be made, go name by name.
  const int e = errno;
  if (e == ELOOP || e == ENOTDIR || e == EXDEV) {
    throw OsError(fmt::format("Cannot open {}: {}", shown.string(), std::strerror(e == EXDEV ? ELOOP : e)),
                  e == EXDEV ? ELOOP : e);
  }
  if (e == ENOENT && !create) throw os_error_from_errno("Cannot open " + shown.string(), e);
  int current = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (current < 0) throw os_error_from_errno("Cannot open " + shown.string());
  fs::path reached = path_;
  for (const std::string& name : names) {
    reached /= name;
    int next = open_folder_entry(current, name.c_str());
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        const int made_error = errno;
        ::close(current);
        throw os_error_from_errno("Cannot create " + reached.string(), made_error);
      }
      next = open_folder_entry(current, name.c_str());
    }
    const int open_error = errno;
    ::close(current);
    if (next < 0) throw os_error_from_errno("Cannot open " + reached.string(), open_error);
    current = next;
  }
  return HeldFolder(current, shown);
}

int HeldFolder::open_regular_file(const std::string& name) const {
  const fs::path shown = path_ / name;
  if (!plain_entry_name(name)) throw OsError("Not a file below " + path_.string() + ": " + name, EINVAL);
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw errno_failure(errno, shown);
  return kept_as_regular_file(fd, shown);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Placing a file without replacing one ----

namespace {

std::mutex g_placement_mutex;

PlacementCalls& placement_calls_slot() {
  static PlacementCalls calls = system_placement_calls();
  return calls;
}

PlacementCalls current_placement_calls() {
  std::lock_guard lock(g_placement_mutex);
  return placement_calls_slot();
}

// A file system without hard links answers link() with one of these.
bool link_refused(int error_number) {
  return error_number == EPERM || error_number == ENOTSUP || error_number == EOPNOTSUPP || error_number == EMLINK;
}

// A file system (or kernel) that cannot rename without replacing.
bool no_replace_rename_refused(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

// Syncs the entries of the folder open as `fd`; a folder that cannot be
// synced this way counts as synced.
void sync_folder_fd(int fd, const fs::path& shown) {
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOSYS && errno != ENOTSUP)
    throw os_error_from_errno("Cannot sync " + shown.string());
}

// Syncs a folder's entries by its path.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error_from_errno("Cannot open " + dir.string());
  try {
    sync_folder_fd(fd, dir);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// The one placement, its names relative to `dir` (AT_FDCWD: paths).
// `sync` syncs the folder that holds `to`; `shown` names `to` in messages.
bool place_at(int dir, const char* from, const char* to, const std::string& shown,
              const std::function<void()>& sync) {
  const PlacementCalls calls = current_placement_calls();
  if (calls.link(dir, from, to) == 0) {
    ::unlinkat(dir, from, 0);
    return true;
  }
  if (errno == EEXIST) return false;
  if (!link_refused(errno)) throw os_error_from_errno("cannot place " + shown);
  if (calls.rename_no_replace(dir, from, to) == 0) return true;
  if (errno == EEXIST) return false;
  if (!no_replace_rename_refused(errno)) throw os_error_from_errno("cannot place " + shown);
  // Neither: the name is claimed by an exclusive create of an empty file,
  // which a rename of `from` then replaces. Only the empty file this call
  // made is ever replaced, and `from` reaches the name whole in one step: a
  // process killed in between leaves an empty file there, never a part of
  // the data that could pass for the whole.
  const int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw os_error_from_errno("cannot place " + shown);
  }
  ::close(fd);
  if (calls.rename(dir, from, to) != 0) {
    const int e = errno;
    ::unlinkat(dir, to, 0);
    throw os_error_from_errno("cannot place " + shown, e);
  }
  // The data is under its name now and `from` is gone: a folder that cannot
  // be synced must not cost the only copy.
  try {
    sync();
  } catch (const OsError&) {
  }
  return true;
}

}  // namespace

PlacementCalls system_placement_calls() {
  PlacementCalls calls;
  calls.link = [](int dir, const char* from, const char* to) { return ::linkat(dir, from, dir, to, 0); };
  calls.rename_no_replace = [](int dir, const char* from, const char* to) {
    return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
  };
  calls.rename = [](int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); };
  return calls;
}

PlacementCallsOverride::PlacementCallsOverride(PlacementCalls calls) {
  std::lock_guard lock(g_placement_mutex);
  previous_ = std::exchange(placement_calls_slot(), std::move(calls));
}

PlacementCallsOverride::~PlacementCallsOverride() {
  std::lock_guard lock(g_placement_mutex);
  placement_calls_slot() = std::move(previous_);
}

bool place_no_replace(const fs::path& from, const fs::path& to) {
  return place_at(AT_FDCWD, from.c_str(), to.c_str(), to.string(), [&to] { sync_folder(to.parent_path()); });
}

bool place_no_replace(const HeldFolder& dir, const std::string& from, const std::string& to) {
  const std::string shown = (dir.path() / to).string();
  if (!plain_entry_name(from) || !plain_entry_name(to))
    throw OsError("cannot place " + shown + ": not a name inside its folder", EINVAL);
  return place_at(dir.fd(), from.c_str(), to.c_str(), shown, [&dir] { sync_folder_fd(dir.fd(), dir.path()); });
}

bool remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::remove(path, ec);
}

fs::path unique_path(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  for (;;) {
    fs::path p = dir / (std::string(prefix) + hex_encode(random_bytes(8)) + std::string(suffix));
    std::error_code ec;
    if (!fs::exists(p, ec)) return p;
  }
}

fs::path create_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / (std::string(prefix) + hex_encode(random_bytes(8)) + std::string(suffix));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) throw os_error_from_errno("Cannot create a file in " + dir.string());
  }
  throw OsError("Cannot create a unique file in " + dir.string(), EEXIST);
}

bool path_is_within(const fs::path& root, const fs::path& candidate) {
  fs::path r = root.lexically_normal();
  fs::path c = candidate.lexically_normal();
  auto rs = r.string();
  while (rs.size() > 1 && rs.back() == '/') rs.pop_back();
  auto cs = c.string();
  while (cs.size() > 1 && cs.back() == '/') cs.pop_back();
  if (cs == rs) return true;
  if (rs == "/") return cs.starts_with("/");
  return cs.size() > rs.size() && cs.compare(0, rs.size(), rs) == 0 && cs[rs.size()] == '/';
}

}  // namespace quorvane::core
