#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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
