#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/crypto.hpp"
#include "core/errors.hpp"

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
