#include "core/files.hpp"

#include <fcntl.h>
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

int open_regular_file(const fs::path& path, int flags, unsigned create_mode) {
  const auto failed = [&path](int e) {
    return OsError(fmt::format("[Errno {}] {}: {}", e, std::strerror(e), python_repr(path.string())), e);
  };
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(create_mode));
  if (fd < 0) throw failed(errno);
  struct stat st {};
  int e = ::fstat(fd, &st) != 0 ? errno : 0;
  if (e == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
  if (e == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw OsError("Plik nie istnieje: " + path.string(), ENOENT);
  }
  if (e == 0) {
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) e = errno;
  }
  if (e != 0) {
    ::close(fd);
    throw failed(e);
  }
  return fd;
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

// Syncs a folder's entries; a folder that cannot be synced this way counts
// as synced.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error_from_errno("Cannot open " + dir.string());
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOSYS && errno != ENOTSUP) {
    const int e = errno;
    ::close(fd);
    throw os_error_from_errno("Cannot sync " + dir.string(), e);
  }
  ::close(fd);
}

}  // namespace

PlacementCalls system_placement_calls() {
  PlacementCalls calls;
  calls.link = [](const char* from, const char* to) { return ::link(from, to); };
  calls.rename_no_replace = [](const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  };
  calls.rename = [](const char* from, const char* to) { return ::rename(from, to); };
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
  const PlacementCalls calls = current_placement_calls();
  if (calls.link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (!link_refused(errno)) throw os_error_from_errno("cannot place " + to.string());
  if (calls.rename_no_replace(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  if (!no_replace_rename_refused(errno)) throw os_error_from_errno("cannot place " + to.string());
  // Neither: the name is claimed by an exclusive create of an empty file,
  // which a rename of `from` then replaces. Only the empty file this call
  // made is ever replaced, and `from` reaches the name whole in one step: a
  // process killed in between leaves an empty file there, never a part of
  // the data that could pass for the whole.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw os_error_from_errno("cannot place " + to.string());
  }
  ::close(fd);
  if (calls.rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    remove_quietly(to);
    throw os_error_from_errno("cannot place " + to.string(), e);
  }
  // The data is under its name now and `from` is gone: a folder that cannot
  // be synced must not cost the only copy.
  try {
    sync_folder(to.parent_path());
  } catch (const OsError&) {
  }
  return true;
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
