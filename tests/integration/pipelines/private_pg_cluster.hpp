// A PostgreSQL cluster of a test's own, which the test may freeze.
//
// initdb into a folder of the test run's scratch root (as the postgres user
// when the tests run as root), trust authentication, its own socket folder
// and a free loopback port. freeze() stops every process of the cluster with
// SIGSTOP (the postmaster first, so that it forks nothing meanwhile) and
// resume() lets them go on; the end of the object resumes the cluster and
// stops it, whatever the test did.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "test_scratch.hpp"

namespace quorvane::test_support {

class PrivatePgCluster {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  PrivatePgCluster() : dir_(new_scratch_dir("qv-private-pg-")), port_(free_port()) {
    std::filesystem::create_directories(dir_ / "sock");
    if (::getuid() == 0) {
      if (const passwd* pw = ::getpwnam("postgres")) {
        for (const auto& p : {dir_, dir_ / "sock"})
          if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + p.string());
      }
    }
    const auto init = run({std::string(kBin) + "/initdb", "-D", (dir_ / "data").string(), "-U", "postgres",
                           "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8"});
    if (init.exit_code != 0) throw std::runtime_error("initdb: " + init.err);
    const auto start = run({std::string(kBin) + "/pg_ctl", "-D", (dir_ / "data").string(), "-l",
                            (dir_ / "log").string(), "-w", "-o",
                            "-p " + std::to_string(port_) + " -k " + (dir_ / "sock").string() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off",
                            "start"});
    if (start.exit_code != 0) throw std::runtime_error("pg_ctl start: " + start.err);
    std::ifstream pid_file(dir_ / "data" / "postmaster.pid");
    pid_file >> postmaster_;
    if (postmaster_ <= 0) throw std::runtime_error("no postmaster pid");
  }
  ~PrivatePgCluster() {
    resume();
    run({std::string(kBin) + "/pg_ctl", "-D", (dir_ / "data").string(), "-m", "immediate", "stop"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivatePgCluster(const PrivatePgCluster&) = delete;
  PrivatePgCluster& operator=(const PrivatePgCluster&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::string port() const { return std::to_string(port_); }

  // Every process of the cluster stopped (SIGSTOP), the postmaster first.
  void freeze() {
    ::kill(postmaster_, SIGSTOP);
    for (pid_t child : children()) ::kill(child, SIGSTOP);
  }
  // The cluster's processes go on (SIGCONT), its children first.
  void resume() {
    for (pid_t child : children()) ::kill(child, SIGCONT);
    ::kill(postmaster_, SIGCONT);
  }

  // psql of the cluster, as its superuser.
  core::RunResult psql(const std::string& db, const std::string& sql) const {
    return core::run_capture({std::string(kBin) + "/psql", "-h", host(), "-p", port(), "-U", "postgres", "-d", db,
                              "-X", "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql},
                             {}, std::chrono::seconds(60));
  }

  // A loopback port free at the moment.
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  core::RunResult run(std::vector<std::string> argv) const {
    if (::getuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return core::run_capture(argv, {}, std::chrono::seconds(120));
  }
  // The postmaster's children, read from /proc.
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: the name may hold spaces and parentheses.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0;
      std::istringstream rest(line.substr(close + 1));
      rest >> state >> ppid;
      if (ppid == postmaster_) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t postmaster_ = 0;
};

}  // namespace quorvane::test_support
