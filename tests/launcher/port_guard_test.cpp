/*
 * Checks the launcher's port guard in two ways: its text parsers are fed fixed command listings,
 * and the guard itself runs against real loopback sockets. A Listener occupies a port for as long
 * as it lives, which gives both a busy port and, once destroyed, a free one. An EnvVar sets the
 * auto-kill switch for one scope. The busy port belongs to the test process itself, so the switch
 * has to be off before the guard is called on it.
 */
#include "launcher/port_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/errors.hpp"
#include "core/log.hpp"

namespace ql = quorvane::launcher;
namespace qd = quorvane::launcher::detail;
namespace qc = quorvane::core;

namespace {

// Holds a listening socket on a free loopback port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and the system picks a free port; getsockname below tells which
    // one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Sets the variable, or removes it when the value is null, which is how the unset case is made. It
// is removed again at the end of the scope.
struct EnvVar {
  std::string name;
  EnvVar(const char* n, const char* v) : name(n) {
    if (v) ::setenv(n, v, 1);
    else ::unsetenv(n);
  }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(PortGuard, ParsesNetstatListing) {
  // Besides the wanted rows, the listing has another address (77), a port that merely begins with
  // 8444 (66), a connection that is not listening (55) and pid 0.
  const std::string listing =
      "Active Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    127.0.0.1:8444         0.0.0.0:0              LISTENING       4120\r\n"
      "  TCP    127.0.0.1:8444         0.0.0.0:0              LISTENING       880\r\n"
      "  tcp    127.0.0.1:8444         0.0.0.0:0              listening       4120\r\n"
      "  TCP    0.0.0.0:8444           0.0.0.0:0              LISTENING       77\r\n"
      "  TCP    127.0.0.1:84440        0.0.0.0:0              LISTENING       66\r\n"
      "  TCP    127.0.0.1:8444         127.0.0.1:5000         ESTABLISHED     55\r\n"
      "  TCP    127.0.0.1:8444         0.0.0.0:0              LISTENING       0\r\n";
  // Pids come back sorted and without duplicates: 4120, 880 and a lower-case 4120 give {880,
  // 4120}.
  EXPECT_EQ(qd::parse_listening_pids(listing, "127.0.0.1", 8444), (std::vector<int>{880, 4120}));
  EXPECT_EQ(qd::parse_listening_pids(listing, "0.0.0.0", 8444), (std::vector<int>{77}));
  // The address is compared as text, so "localhost" does not match 127.0.0.1.
  EXPECT_TRUE(qd::parse_listening_pids(listing, "localhost", 8444).empty());
  EXPECT_EQ(qd::format_pid_list({}), "[]");
  EXPECT_EQ(qd::format_pid_list({3, 12}), "[3, 12]");
}

TEST(PortGuard, ParsesTaskListing) {
  const std::string listing =
      "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
      "========================= ======== ================ =========== ============\r\n"
      "PYTHON.EXE                    4120 Console                    1     52,112 K\r\n";
  // Three non-empty lines only: too few.
  EXPECT_EQ(qd::parse_process_name(listing), "");
  // One more line makes four, enough for the name to be read, and it is returned in lower case.
  EXPECT_EQ(qd::parse_process_name("INFO\n" + listing), "python.exe");
}

TEST(PortGuard, AutoKillSwitch) {
  struct Case {
    const char* value;
    // Unset means on, but set and empty means off. Case and surrounding spaces do not matter.
    bool on;
  } cases[] = {{nullptr, true}, {"1", true}, {" TRUE ", true}, {"yes", true}, {"on", true},
               {"0", false},   {"no", false}, {"off", false},   {"", false}};
  for (const auto& c : cases) {
    EnvVar e("QUORV_AUTO_KILL_STALE_PORT", c.value);
    EXPECT_EQ(qd::auto_kill_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(PortGuard, FreePortReturnsAtOnceBusyPortFails) {
  Listener held;
  int free_port = 0;
  {
    // Closing the probe frees its port. The held listener is already open, so the two ports
    // differ.
    Listener probe;
    free_port = probe.port;
  }
  qc::LogCapture capture;
  EXPECT_NO_THROW(ql::ensure_port_available("127.0.0.1", free_port));
  EXPECT_TRUE(capture.lines().empty());

  EnvVar off("QUORV_AUTO_KILL_STALE_PORT", "0");
  try {
    ql::ensure_port_available("127.0.0.1", held.port);
    FAIL() << "busy port accepted";
  } catch (const qc::RuntimeFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Port 127.0.0.1:" + std::to_string(held.port) +
                                         " jest nadal zajęty. Zatrzymaj proces blokujący port lub ustaw inny "
                                         "waitress_port.");
  }
  // The expected text stops at the bracket, because the pids after it vary from run to run.
  EXPECT_TRUE(capture.contains("Port 127.0.0.1:" + std::to_string(held.port) + " zajęty. PID-y: ["));
  // 70000 is above 65535, the highest port, and is reported as a bad value, not as a busy port.
  EXPECT_THROW(ql::ensure_port_available("127.0.0.1", 70000), qc::InvalidValueError);
  EXPECT_FALSE(qd::can_bind("no-such-host.invalid", free_port));
}
