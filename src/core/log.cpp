/*
 * Formats each accepted line once, writes it to the log file and standard error under the sinks'
 * mutex, then hands it to the live captures under a second mutex. The threshold is an atomic read
 * before any lock, so a filtered message costs no locking. Setting up swaps the file under the
 * same mutex that writers hold, so it never changes in the middle of a line. Each capture shares
 * its state with a process-wide list from construction to destruction.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

namespace quorvane::core {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::warning)};

struct Sinks {
  std::mutex mutex;
  std::filesystem::path path;
  std::unique_ptr<std::ofstream> file;
};

// Built on first use, so code that logs during static initialisation finds it ready.
Sinks& sinks() {
  static Sinks s;
  return s;
}

std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part of the current second: 1700000011007 ms gives 7, which is padded to
  // "007" below.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d}", buf, static_cast<int>(ms));
}

}  // namespace

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

namespace {
// Guards the list of captures and is taken before a state's own mutex; keep that order, since
// log_message holds both.
std::mutex g_capture_mutex;
std::vector<std::shared_ptr<LogCapture::State>>& captures() {
  static std::vector<std::shared_ptr<LogCapture::State>> c;
  return c;
}
}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::critical: return "CRITICAL";
  }
  return "NOTSET";
}

void setup_logging(const std::filesystem::path& log_file) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  std::error_code ec;
  // An error here is not raised; it shows when the stream below fails to open.
  if (log_file.has_parent_path()) std::filesystem::create_directories(log_file.parent_path(), ec);
  // The log is made (or kept) readable by its owner and group only,
  // whatever the umask.
  if (const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640); fd >= 0) {
    ::fchmod(fd, 0640);
    ::close(fd);
  }
  auto f = std::make_unique<std::ofstream>(log_file, std::ios::app | std::ios::binary);
  if (!*f) {
    std::fprintf(stderr, "Cannot open log file %s\n", log_file.string().c_str());
    // Drops an earlier file too, so after a failed open lines reach standard error only.
    s.file.reset();
  } else {
    s.file = std::move(f);
  }
  s.path = log_file;
  // Resets the threshold as well, so a level chosen earlier has to be set again after this call.
  g_level = static_cast<int>(LogLevel::warning);
}

std::filesystem::path log_file_path() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  return s.path;
}

void set_log_level(LogLevel level) { g_level = static_cast<int>(level); }
LogLevel log_level() { return static_cast<LogLevel>(g_level.load()); }
bool log_enabled(LogLevel level) { return static_cast<int>(level) >= g_level.load(); }

void log_message(LogLevel level, std::string_view message, std::string_view logger) {
  if (!log_enabled(level)) return;
  std::string line = fmt::format("{} - {} - {}\n", timestamp_now(), log_level_name(level), message);
  {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    if (s.file) {
      s.file->write(line.data(), static_cast<std::streamsize>(line.size()));
      // Flushed per line, so a process that ends abruptly leaves no line behind in the stream's
      // buffer.
      s.file->flush();
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // The sinks' mutex is released by now, so a slow file never holds up code that adds or removes a
  // capture.
  std::lock_guard lock(g_capture_mutex);
  for (auto& c : captures()) {
    std::lock_guard l2(c->mutex);
    c->lines.push_back({level, std::string(logger), std::string(message)});
  }
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(g_capture_mutex);
  captures().push_back(state_);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mutex);
  auto& c = captures();
  // Compares pointers, not contents, so only this capture leaves the list.
  std::erase(c, state_);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& l : state_->lines)
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace quorvane::core
