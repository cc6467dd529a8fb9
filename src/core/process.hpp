// Child processes.
//
// A child is started from an argument vector (never a shell line), with its
// own environment additions (passwords travel this way, never on the command
// line), in a process group of its own, with standard output and error sent
// to a pipe, a file, /dev/null or inherited. A Process can be waited for
// with a time-out and terminated from another thread: the whole group gets
// TERM, then KILL after a grace period. A reaped child is never signalled.
// Every child ends when this process does, however it ends (a kill -9
// too): it gets KILL from the kernel as its parent dies. The children are
// forked by one thread that lives as long as the process, since the kernel
// tells a child of the end of the thread that forked it, and a job thread
// that started a client may end before the client does.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

struct Redirect {
  enum class Kind { inherit, pipe, file, append_file, null };
  Kind kind = Kind::inherit;
  std::filesystem::path path;  // for file / append_file

  static Redirect inherit() { return {Kind::inherit, {}}; }
  static Redirect pipe() { return {Kind::pipe, {}}; }
  static Redirect null() { return {Kind::null, {}}; }
  static Redirect to_file(std::filesystem::path p) { return {Kind::file, std::move(p)}; }
  static Redirect append_to(std::filesystem::path p) { return {Kind::append_file, std::move(p)}; }
};

struct ProcessOptions {
  std::vector<std::string> argv;                 // argv[0] is the program (PATH is searched)
  std::map<std::string, std::string> env_add;    // added to (or replacing in) the inherited environment
  std::vector<std::string> env_remove;           // removed from the inherited environment
  std::optional<std::filesystem::path> cwd;
  Redirect stdin_from = Redirect::null();        // null or pipe or file
  Redirect stdout_to = Redirect::pipe();
  Redirect stderr_to = Redirect::pipe();
  bool new_process_group = true;
  // Starts the child in a session of its own (which is also its own process
  // group): it has no controlling terminal, so a program that would ask for
  // a password on the terminal fails instead of waiting.
  bool new_session = false;
};

class Process {
 public:
  // Starts the child. Throws OsError when it cannot be started (program
  // missing, not executable).
  explicit Process(const ProcessOptions& options);
  ~Process();  // terminates the group and reaps the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Pipe ends (-1 when not a pipe). The reader owns reading; Process closes
  // them at destruction or via close_pipes().
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_pipes();

  // Returns the exit code when the child has ended (negative signal number
  // when a signal ended it), without blocking.
  std::optional<int> poll();
  // Waits up to `timeout` (forever when empty). Returns the exit code or
  // nothing on time-out.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Reads standard output and error (whichever are pipes) to their ends
  // while the child runs, then waits for it. Returns {exit, out, err};
  // exit is empty when the time-out passed (the group is then killed).
  struct Output {
    std::optional<int> exit_code;
    std::string out;
    std::string err;
    bool timed_out = false;
  };
  Output communicate(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                     const std::string& input = {});

  // TERM to the group (or the child), then KILL after `grace` if it has not
  // ended; reaps it. Safe from any thread; does nothing once reaped.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // KILL to the group at once, and reap.
  void kill();
  // Sends `signal` to the group while the child is not reaped.
  bool send_signal(int signal);

  bool finished();
  std::optional<int> exit_code() const;

 private:
  std::optional<int> reap_locked(bool block);

  int pid_ = -1;
  bool group_ = true;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

// What a thread that feeds a child's standard input holds while it runs: a
// write to a child that has ended answers EPIPE there, never SIGPIPE to the
// process (the signal is blocked on this thread, and one it earned is taken
// when the feed ends).
class StdinFeedSignals {
 public:
  StdinFeedSignals();
  ~StdinFeedSignals();
  StdinFeedSignals(const StdinFeedSignals&) = delete;
  StdinFeedSignals& operator=(const StdinFeedSignals&) = delete;
};

// Writes all of `bytes` to the child's standard input, on a thread that holds
// StdinFeedSignals. False once the child has stopped reading (or `stop` was
// set); a full non-blocking pipe is waited for.
bool write_child_stdin(Process& child, std::string_view bytes, const std::atomic<bool>* stop = nullptr);

// Runs a program to its end, capturing standard output and error.
struct RunResult {
  std::optional<int> exit_code;  // empty on time-out
  std::string out;
  std::string err;
  bool timed_out = false;
};
RunResult run_capture(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env_add = {},
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Finds a program on PATH (or checks an explicit path). Empty when missing.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Exit code of a wait status: the code, or minus the signal number.
int decode_wait_status(int status);

}  // namespace quorvane::core
