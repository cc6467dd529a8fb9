#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace fs = std::filesystem;
namespace qc = quorvane::core;
using namespace std::chrono_literals;

TEST(Process, ExitCodesOutputAndEnvironment) {
  auto r = qc::run_capture({"sh", "-c", "echo out; echo err >&2; echo \"$QV_SECRET\"; exit 3"}, {{"QV_SECRET", "s3"}});
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 3);
  EXPECT_EQ(r.out, "out\ns3\n");
  EXPECT_EQ(r.err, "err\n");

  auto killed = qc::run_capture({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.exit_code, -SIGTERM);

  // Large output on both streams does not dead-lock.
  auto big = qc::run_capture({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(big.out.size(), 300000u);
  EXPECT_EQ(big.err.size(), 300000u);

  EXPECT_THROW(qc::run_capture({"qv-no-such-program-here"}), qc::OsError);
}

TEST(Process, TimeoutAndTerminateEndTheWholeGroup) {
  auto r = qc::run_capture({"sleep", "30"}, {}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);

  fs::path pidfile = fs::temp_directory_path() / ("qv_grandchild_" + std::to_string(::getpid()));
  qc::ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 60 & echo $! > \"$PIDFILE\"; wait"};
  o.env_add = {{"PIDFILE", pidfile.string()}};
  o.stdout_to = qc::Redirect::null();
  o.stderr_to = qc::Redirect::null();
  qc::Process p(o);
  for (int i = 0; i < 200 && (!fs::exists(pidfile) || fs::file_size(pidfile) == 0); ++i) std::this_thread::sleep_for(10ms);
  int grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Cancel from another thread, as a job's cancel does.
  std::thread canceller([&] { p.terminate(500ms); });
  canceller.join();
  EXPECT_TRUE(p.exit_code().has_value());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Gone, or a zombie waiting for an init that may not reap it.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid_field, comm, state;
    gone = !(stat >> pid_field >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "grandchild survived";
  // Once reaped, further signals are refused instead of hitting a reused PID.
  EXPECT_FALSE(p.send_signal(SIGTERM));
  p.terminate();
  fs::remove(pidfile);
}

TEST(Process, StdinPipeAndFiles) {
  fs::path out = fs::temp_directory_path() / ("qv_proc_out_" + std::to_string(::getpid()));
  qc::ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_from = qc::Redirect::pipe();
  o.stdout_to = qc::Redirect::to_file(out);
  o.stderr_to = qc::Redirect::null();
  qc::Process p(o);
  auto res = p.communicate(5000ms, "hello");
  EXPECT_EQ(res.exit_code, 0);
  std::ifstream in(out);
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "hello");
  fs::remove(out);
}

TEST(Process, ChildSeesOnlyTheStandardStreams) {
  // A descriptor without close-on-exec, as a listening socket may be.
  const int fd = ::dup(1);
  ASSERT_GE(fd, 3);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open || echo closed";
  auto r = qc::run_capture({"sh", "-c", probe});
  ::close(fd);
  EXPECT_EQ(r.out, "closed\n");
}

TEST(Process, NewSessionLeavesTheTerminalBehind) {
  // Field 6 of /proc/<pid>/stat is the session id: the shell leads its own
  // session exactly when it was started in one, and terminate still ends it.
  const std::string script = "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo leader; sleep 30";
  for (bool session : {true, false}) {
    qc::ProcessOptions o;
    o.argv = {"sh", "-c", script};
    o.new_session = session;
    qc::Process p(o);
    std::string out;
    char buf[64];
    const ssize_t n = session ? ::read(p.stdout_fd(), buf, sizeof buf) : 0;
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(out, session ? "leader\n" : "") << session;
    p.terminate(200ms);
    EXPECT_TRUE(p.finished());
  }
}

namespace {

// True once process `pid` has ended (gone, or a zombie waiting for an init
// that may not reap it) or its pid names a process started at another
// time than `started`.
bool process_ended(int pid, const std::string& started) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  // Fields from the state on: the state is field 3, the start time 22.
  if (f.size() < 20) return true;
  return f[0] == "Z" || (!started.empty() && f[19] != started);
}

std::string start_time_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  return f.size() < 20 ? std::string() : f[19];
}

// Starts `sleep` from a thread that then ends, and waits until the kernel
// has let go of that thread. The child's pid, or 0 when it did not survive.
int start_from_an_ended_thread(std::unique_ptr<qc::Process>& child) {
  pid_t tid = 0;
  std::thread starter([&] {
    tid = static_cast<pid_t>(::gettid());
    qc::ProcessOptions o;
    o.argv = {"sleep", "120"};
    o.stdout_to = qc::Redirect::null();
    o.stderr_to = qc::Redirect::null();
    child = std::make_unique<qc::Process>(o);
  });
  starter.join();
  const fs::path task = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 2000 && fs::exists(task); ++i) std::this_thread::sleep_for(10ms);
  if (fs::exists(task)) return 0;
  return !child->poll() && !process_ended(child->pid(), {}) ? child->pid() : 0;
}

}  // namespace

// A job thread that started a client may end first: the client runs on. The
// process that started it dying (kill -9) ends it.
TEST(Process, ChildrenOutliveTheirThreadAndEndWithTheProcess) {
  {
    std::unique_ptr<qc::Process> child;
    EXPECT_GT(start_from_an_ended_thread(child), 0) << "the child ended with the thread that started it";
    if (child) child->kill();
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t console = ::fork();
  ASSERT_GE(console, 0);
  if (console == 0) {
    ::close(report[0]);
    std::unique_ptr<qc::Process> child;
    const int pid = start_from_an_ended_thread(child);
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  int client = 0;
  const bool told = ::read(report[0], &client, sizeof client) == sizeof client;
  ::close(report[0]);
  const std::string started = client > 0 ? start_time_of(client) : std::string();
  ::kill(console, SIGKILL);
  ::waitpid(console, nullptr, 0);
  ASSERT_TRUE(told);
  ASSERT_GT(client, 0) << "the child ended with the thread that started it";
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = process_ended(client, started);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "client " << client << " lives on after its console was killed";
  if (!ended) ::kill(client, SIGKILL);
}
