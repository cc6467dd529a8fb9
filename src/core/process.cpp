#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

class Actions {
 public:
  Actions() { posix_spawn_file_actions_init(&a_); }
  ~Actions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class Attr {
 public:
  Attr() { posix_spawnattr_init(&a_); }
  ~Attr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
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
  Actions actions;
  Attr attr;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  auto setup = [&](const Redirect& r, int target, int pipefd[2], bool is_input) {
    switch (r.kind) {
      case Redirect::Kind::inherit:
        break;
      case Redirect::Kind::null:
        posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", is_input ? O_RDONLY : O_WRONLY, 0);
        break;
      case Redirect::Kind::file:
        posix_spawn_file_actions_addopen(actions.get(), target, r.path.c_str(),
                                         is_input ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0600);
        break;
      case Redirect::Kind::append_file:
        posix_spawn_file_actions_addopen(actions.get(), target, r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        break;
      case Redirect::Kind::pipe:
        if (::pipe2(pipefd, O_CLOEXEC) != 0) {
          cleanup();
          throw os_error_from_errno("pipe");
        }
        posix_spawn_file_actions_adddup2(actions.get(), is_input ? pipefd[0] : pipefd[1], target);
        break;
    }
  };
  setup(o.stdin_from, 0, in_pipe, true);
  setup(o.stdout_to, 1, out_pipe, false);
  setup(o.stderr_to, 2, err_pipe, false);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), o.cwd->c_str());
  // Only the three standard streams reach the child: descriptors the process
  // holds without close-on-exec (listening and client sockets among them)
  // would otherwise live on in every dump or import program.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  if (o.new_session) {
    // setsid() makes the child the leader of a new group as well.
    flags |= POSIX_SPAWN_SETSID;
    group_ = true;
  } else if (group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argvp.data(), envp.data());
  if (rc != 0) {
    cleanup();
    throw OsError("Cannot start " + o.argv[0] + ": " + std::strerror(rc), rc);
  }
  pid_ = pid;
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
