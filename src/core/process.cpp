#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "core/errors.hpp"

extern char** environ;

namespace quorvane::core {
namespace fs = std::filesystem;

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (o.env_add.count(name)) continue;
    bool removed = false;
    for (const auto& r : o.env_remove)
      if (r == name) removed = true;
    if (!removed) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : o.env_add) env.push_back(k + "=" + v);
  return env;
}

// What the child does with one of its standard streams before it runs the
// program: nothing (inherited), open a file onto it, or take a pipe's end.
struct StreamSetup {
  enum class Kind { keep, open, dup };
  Kind kind = Kind::keep;
  const char* path = nullptr;  // open
  int flags = 0;
  int fd = -1;  // dup
};

// Everything the child needs, prepared by the caller: after the fork only
// system calls run, nothing that allocates or takes a lock.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  StreamSetup streams[3];
  const char* cwd = nullptr;
  bool new_group = true;
  bool new_session = false;
  pid_t parent = 0;  // this process, as the child must still see it
  int report_fd = -1;  // close-on-exec pipe: the child's errno when it fails
};

[[noreturn]] void child_fail(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between the fork and the program.
[[noreturn]] void run_child(const ChildPlan& plan) {
  if (plan.new_session) {
    if (::setsid() < 0) child_fail(plan.report_fd, errno);
  } else if (plan.new_group) {
    if (::setpgid(0, 0) != 0) child_fail(plan.report_fd, errno);
  }
  // The child ends with this process: the kernel sends the signal when the
  // thread that forked ends, and the spawner thread lives as long as the
  // process. A process that died before the call is seen here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    const StreamSetup& s = plan.streams[target];
    if (s.kind == StreamSetup::Kind::open) {
      const int fd = ::open(s.path, s.flags | O_CLOEXEC, 0600);
      if (fd < 0) child_fail(plan.report_fd, errno);
      if (fd != target) {
        if (::dup2(fd, target) < 0) child_fail(plan.report_fd, errno);
        ::close(fd);
      } else if (::fcntl(fd, F_SETFD, 0) != 0) {
        child_fail(plan.report_fd, errno);
      }
    } else if (s.kind == StreamSetup::Kind::dup) {
      if (s.fd == target) {
        if (::fcntl(s.fd, F_SETFD, 0) != 0) child_fail(plan.report_fd, errno);
      } else if (::dup2(s.fd, target) < 0) {
        child_fail(plan.report_fd, errno);
      }
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, errno);
  // Only the three standard streams reach the program: descriptors the
  // process holds without close-on-exec (listening and client sockets among
  // them) would otherwise live on in every dump or import program.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd)
      if (fd != plan.report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Every signal at its default and none blocked, as a new program expects.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan.report_fd, errno);
}

// Forks and runs the plan; the child's pid, or minus the errno of what
// failed before its program ran (the failed child is reaped).
int fork_child(ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  plan.report_fd = report[1];
  plan.parent = ::getpid();
  // _Fork runs no fork handlers: the child touches nothing of the
  // process's libraries before its program replaces it.
  const pid_t pid = ::_Fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -fork_error;
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return pid;  // the program runs (the pipe closed on exec)
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -(child_error != 0 ? child_error : ECHILD);
}

// The one thread that forks every child. A child's parent-death signal
// follows the thread that forked it, not the process: a job thread that
// started a client and ended would end the client with it. This thread
// never ends, so a child ends exactly when the process does. Its state is
// never freed (a request may come while the process exits), and a process
// forked from this one starts a spawner of its own on first use.
class Spawner {
 public:
  int spawn(const ChildPlan& plan) {
    Request request{plan};
    std::unique_lock lock(mutex_);
    if (!started_) {
      std::thread(&Spawner::serve, this).detach();
      started_ = true;
    }
    queue_.push_back(&request);
    work_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

  static Spawner& instance() {
    static const bool registered = [] {
      ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
      return true;
    }();
    (void)registered;
    return *current();
  }

 private:
  struct Request {
    const ChildPlan& plan;
    int result = 0;
    bool done = false;
  };

  void serve() {
    // No handler of the process may run in a child before its program does.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const int result = fork_child(request->plan);
      lock.lock();
      request->result = result;
      request->done = true;
      done_.notify_all();
    }
  }

  static void before_fork() { current()->mutex_.lock(); }
  static void after_fork_in_parent() { current()->mutex_.unlock(); }
  // The forked process has no spawner thread: it gets a fresh spawner (the
  // old one's memory is left as it is).
  static void after_fork_in_child() { current() = new Spawner(); }

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Request*> queue_;
  bool started_ = false;

  static Spawner*& current() {
    static Spawner* spawner = new Spawner();
    return spawner;
  }
};

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    // An empty PATH entry means the current folder.
    fs::path cand = (end > start ? fs::path(p.substr(start, end - start)) : fs::path(".")) / name;
    std::error_code ec;
    if (::access(cand.c_str(), X_OK) == 0 && !fs::is_directory(cand, ec)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

Process::Process(const ProcessOptions& o) : group_(o.new_process_group) {
  if (o.argv.empty()) throw InvalidValueError("empty argument vector");
  ChildPlan plan;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  auto setup = [&](const Redirect& r, int target, int pipefd[2], bool is_input) {
    StreamSetup& s = plan.streams[target];
    switch (r.kind) {
      case Redirect::Kind::inherit:
        break;
      case Redirect::Kind::null:
        s = {StreamSetup::Kind::open, "/dev/null", is_input ? O_RDONLY : O_WRONLY, -1};
        break;
      case Redirect::Kind::file:
        s = {StreamSetup::Kind::open, r.path.c_str(), is_input ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), -1};
        break;
      case Redirect::Kind::append_file:
        s = {StreamSetup::Kind::open, r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, -1};
        break;
      case Redirect::Kind::pipe:
        if (::pipe2(pipefd, O_CLOEXEC) != 0) {
          const int error = errno;
          cleanup();
          throw os_error_from_errno("pipe", error);
        }
        s = {StreamSetup::Kind::dup, nullptr, 0, is_input ? pipefd[0] : pipefd[1]};
        break;
    }
  };
  setup(o.stdin_from, 0, in_pipe, true);
  setup(o.stdout_to, 1, out_pipe, false);
  setup(o.stderr_to, 2, err_pipe, false);
  const std::string cwd = o.cwd ? o.cwd->string() : std::string();
  if (o.cwd) plan.cwd = cwd.c_str();
  if (o.new_session) {
    // setsid() makes the child the leader of a new group as well.
    plan.new_session = true;
    group_ = true;
  } else {
    plan.new_group = group_;
  }

  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  // Resolve the program against the PATH of the child's environment.
  std::string program = o.argv[0];
  if (program.find('/') == std::string::npos) {
    auto it = o.env_add.find("PATH");
    std::optional<fs::path> found;
    if (it != o.env_add.end()) {
      std::size_t start = 0;
      const std::string& p = it->second;
      while (start <= p.size() && !found) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        fs::path cand = fs::path(p.substr(start, end - start)) / program;
        if (::access(cand.c_str(), X_OK) == 0) found = cand;
        start = end + 1;
      }
    } else {
      found = find_program(program);
    }
    if (!found) {
      cleanup();
      throw OsError("[Errno 2] No such file or directory: '" + program + "'", ENOENT);
    }
    program = found->string();
  }
  plan.program = program.c_str();
  plan.argv = argvp.data();
  plan.envp = envp.data();

  const int started = Spawner::instance().spawn(plan);
  if (started < 0) {
    cleanup();
    throw OsError("Cannot start " + o.argv[0] + ": " + std::strerror(-started), -started);
  }
  pid_ = started;
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  stderr_fd_ = err_pipe[0];
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = !reaped_;
  }
  if (running) kill();
  close_pipes();
}

void Process::close_stdin() { close_fd(stdin_fd_); }

void Process::close_pipes() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

std::optional<int> Process::reap_locked(bool block) {
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    exit_code_ = decode_wait_status(status);
    return exit_code_;
  }
  if (r < 0) {  // ECHILD: someone else reaped it
    reaped_ = true;
    exit_code_ = -1;
    return exit_code_;
  }
  return std::nullopt;
}

std::optional<int> Process::poll() {
  std::lock_guard lock(mutex_);
  return reap_locked(false);
}

bool Process::finished() { return poll().has_value(); }

std::optional<int> Process::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    if (auto c = poll()) return c;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(delay);
    if (delay < std::chrono::milliseconds(20)) delay *= 2;
  }
}

bool Process::send_signal(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  // Until we reap it, the child's PID (and so its group) cannot be reused,
  // even when it has already ended: signalling it is safe.
  int rc = group_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
  if (rc != 0 && group_) rc = ::kill(pid_, sig);
  return rc == 0;
}

void Process::terminate(std::chrono::milliseconds grace) {
  if (!send_signal(SIGTERM)) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return;
      // Has the leader ended? Look without reaping: while it is a zombie its
      // PID and group cannot be reused, so the group may still be signalled.
      siginfo_t info{};
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        if (group_) ::kill(-pid_, SIGKILL);  // stragglers of the group
        reap_locked(true);
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
}

void Process::kill() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reap_locked(true);
}

Process::Output Process::communicate(std::optional<std::chrono::milliseconds> timeout, const std::string& input) {
  Output res;
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  std::size_t in_off = 0;
  if (stdin_fd_ >= 0 && input.empty()) close_stdin();
  if (stdin_fd_ >= 0) ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0 || stdin_fd_ >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (stdout_fd_ >= 0) { idx_out = n; fds[n++] = {stdout_fd_, POLLIN, 0}; }
    if (stderr_fd_ >= 0) { idx_err = n; fds[n++] = {stderr_fd_, POLLIN, 0}; }
    if (stdin_fd_ >= 0) { idx_in = n; fds[n++] = {stdin_fd_, POLLOUT, 0}; }
    int wait_ms = 200;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 200));
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
    };
    drain(idx_out, stdout_fd_, res.out);
    drain(idx_err, stderr_fd_, res.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(stdin_fd_, input.data() + in_off, input.size() - in_off);
      if (w > 0) in_off += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) close_stdin();
      if (in_off >= input.size()) close_stdin();
    }
  }
  if (res.timed_out) {
    kill();
    close_pipes();
    return res;
  }
  if (timeout) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    res.exit_code = wait(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!res.exit_code) {
      res.timed_out = true;
      kill();
    }
  } else {
    res.exit_code = wait();
  }
  return res;
}

RunResult run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_add,
                      std::optional<std::chrono::milliseconds> timeout, const std::optional<fs::path>& cwd) {
  ProcessOptions o;
  o.argv = argv;
  o.env_add = env_add;
  o.cwd = cwd;
  Process p(o);
  auto out = p.communicate(timeout);
  return RunResult{out.exit_code, std::move(out.out), std::move(out.err), out.timed_out};
}

StdinFeedSignals::StdinFeedSignals() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

StdinFeedSignals::~StdinFeedSignals() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
}

bool write_child_stdin(Process& child, std::string_view bytes, const std::atomic<bool>* stop) {
  const int fd = child.stdin_fd();
  while (!bytes.empty()) {
    if (stop && *stop) return false;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 200);
      continue;
    }
    return false;  // EPIPE: the child stopped reading
  }
  return true;
}

}  // namespace quorvane::core
