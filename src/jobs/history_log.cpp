/*
 * Appends CSV event lines to a file whose path is shared state, copied out under a mutex so that
 * no lock is held during file work. set_history_path comes first, then ensure_history_file, then
 * log_history, which also creates a missing file but without the header line. Each appended line
 * is built from local_time_field and history_field and goes out through write_all.
 */
#include "jobs/history_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace quorvane::jobs {

namespace fs = std::filesystem;

namespace {

std::mutex g_path_mutex;
fs::path g_history_path;  // guarded by g_path_mutex

// The machine's local time: "%Y-%m-%d %H:%M:%S" and ".ffffff" unless the
// microseconds are exactly 0.
std::string local_time_field() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Both parts come from one clock reading, so they agree: 1700000000000042 gives 1700000000
  // seconds and 42, written as ".000042".
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf);
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  return out;
}

// Loops because write may take only part of the data or be interrupted by a signal. On failure it
// closes fd before throwing, so a caller must not close it again.
void write_all(int fd, const std::string& data, const fs::path& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw core::os_error_from_errno("history.csv " + path.string(), err);
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

void set_history_path(const fs::path& path) {
  std::lock_guard lock(g_path_mutex);
  g_history_path = path;
}

fs::path history_path() {
  std::lock_guard lock(g_path_mutex);
  return g_history_path;
}

void ensure_history_file() {
  const fs::path path = history_path();
  std::error_code ec;
  // An error here also reads as "not there", which leaves it to open to report.
  if (fs::exists(path, ec)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    // Someone else created the file after the check above; O_EXCL leaves the header to them.
    if (errno == EEXIST) return;
    throw core::os_error_from_errno("history.csv " + path.string());
  }
  // Owner and group only, whatever the umask.
  ::fchmod(fd, 0640);
  write_all(fd, std::string(HISTORY_HEADER) + "\n", path);
  ::close(fd);
}

std::string history_field(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  // Example: a"b comes out as "a""b".
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void log_history(std::string_view typ, std::string_view db, std::string_view file, std::string_view status,
                 std::string_view user) {
  const fs::path path = history_path();
  if (path.empty()) throw core::OsError("history.csv: no history file set up", ENOENT);
  std::string line = local_time_field();
  for (std::string_view v : {typ, db, file, status, user}) {
    line += ',';
    line += history_field(v);
  }
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) throw core::os_error_from_errno("history.csv " + path.string());
  // One write per line on an O_APPEND descriptor: concurrent lines never
  // interleave.
  write_all(fd, line, path);
  // close can report a delayed write error, so its result counts as well.
  if (::close(fd) != 0) throw core::os_error_from_errno("history.csv " + path.string());
}

}  // namespace quorvane::jobs
