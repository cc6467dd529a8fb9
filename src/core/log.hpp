// Application log.
//
// One log for the whole process: every line goes to `app.log` in the log
// folder (once set up) and to standard error, as
// "2026-12-21 20:39:11,123 - WARNING - message". The threshold starts at
// WARNING and can be changed while the program runs; log_debug writes at
// INFO, so its lines appear only while verbose logging lowers the threshold.
// Messages use fmt placeholders.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane::core {

enum class LogLevel : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// The level's name as it appears in a log line ("WARNING").
std::string_view log_level_name(LogLevel level);

// Configures the log, replacing any earlier set-up: level WARNING, one file
// handler on `log_file` (UTF-8, appended, parent folder created) and one on
// standard error. Before the first call, lines go to standard error only.
void setup_logging(const std::filesystem::path& log_file);

// The file the log writes to (empty before setup_logging).
std::filesystem::path log_file_path();

void set_log_level(LogLevel level);
LogLevel log_level();
bool log_enabled(LogLevel level);

// Writes one line at `level` when the threshold lets it through. `logger` is
// the name of the logger (the root logger has the empty name); it does not
// appear in the line.
void log_message(LogLevel level, std::string_view message, std::string_view logger = {});

template <typename... Args>
void log_critical(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(LogLevel::critical)) log_message(LogLevel::critical, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(LogLevel::error)) log_message(LogLevel::error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_warning(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(LogLevel::warning)) log_message(LogLevel::warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(LogLevel::info)) log_message(LogLevel::info, fmt::format(f, std::forward<Args>(args)...));
}
// Verbose diagnostics: written at INFO level.
template <typename... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(LogLevel::info)) log_message(LogLevel::info, fmt::format(f, std::forward<Args>(args)...));
}

// A named logger (for example "fernet_key_store"): same sinks and threshold
// as the root logger; the name lets tests and captures tell the lines apart.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    if (log_enabled(LogLevel::error)) log_message(LogLevel::error, fmt::format(f, std::forward<Args>(args)...), name_);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    if (log_enabled(LogLevel::warning))
      log_message(LogLevel::warning, fmt::format(f, std::forward<Args>(args)...), name_);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    if (log_enabled(LogLevel::info)) log_message(LogLevel::info, fmt::format(f, std::forward<Args>(args)...), name_);
  }

 private:
  std::string name_;
};

// Test seam: while alive, receives every line that passes the threshold
// (level, logger name, message), in addition to the normal sinks.
class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string logger;
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::core
