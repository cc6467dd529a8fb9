// A MariaDB server of a test's own, which the test may freeze.
//
// mariadb-install-db into a folder of the test run's scratch root (its
// temporary files too, so that two installs at once never meet in /tmp), its
// own socket and a free loopback port, and a user "qv" (password "qv") with
// every right over TCP. freeze() stops the server (one process) with
// SIGSTOP and resume() lets it go on; the end of the object resumes the
// server and stops it, whatever the test did.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "private_pg_cluster.hpp"
#include "test_scratch.hpp"

namespace quorvane::test_support {

class PrivateMariaDb {
 public:
  // `options`: more server options ("--lower-case-table-names=1").
  explicit PrivateMariaDb(const std::vector<std::string>& options = {})
      : dir_(new_scratch_dir("qv-private-maria-")), port_(PrivatePgCluster::free_port()) {
    std::filesystem::create_directories(dir_ / "tmp");
    const auto init = core::run_capture({"mariadb-install-db", "--no-defaults", "--user=root",
                                         "--datadir=" + (dir_ / "data").string(), "--skip-test-db",
                                         "--tmpdir=" + (dir_ / "tmp").string()},
                                        {{"TMPDIR", (dir_ / "tmp").string()}}, std::chrono::seconds(120));
    if (init.exit_code != 0) throw std::runtime_error("mariadb-install-db: " + init.err);
    core::ProcessOptions o;
    o.argv = {"mariadbd",
              "--no-defaults",
              "--user=root",
              "--datadir=" + (dir_ / "data").string(),
              "--socket=" + socket(),
              "--port=" + port(),
              "--bind-address=127.0.0.1",
              "--log-error=" + (dir_ / "err").string(),
              "--skip-name-resolve",
              "--tmpdir=" + (dir_ / "tmp").string()};
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    o.stdout_to = core::Redirect::null();
    o.stderr_to = core::Redirect::null();
    server_ = std::make_unique<core::Process>(o);
    for (int i = 0; i < 400; ++i) {
      if (root("SELECT 1").exit_code == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto user = root("CREATE USER 'qv'@'127.0.0.1' IDENTIFIED BY 'qv'; GRANT ALL ON *.* TO 'qv'@'127.0.0.1'");
    if (user.exit_code != 0) throw std::runtime_error("mariadb: " + user.err);
  }
  ~PrivateMariaDb() {
    resume();
    server_->terminate(std::chrono::milliseconds(10000));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::string port() const { return std::to_string(port_); }

  void freeze() { ::kill(server_->pid(), SIGSTOP); }
  void resume() { ::kill(server_->pid(), SIGCONT); }

  // The client as the server's root, over its socket.
  core::RunResult root(const std::string& sql) const {
    return core::run_capture({"mariadb", "--no-defaults", "-S", socket(), "-uroot", "-N", "-B", "-e", sql}, {},
                             std::chrono::seconds(60));
  }

 private:
  std::string socket() const { return (dir_ / "sock").string(); }

  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<core::Process> server_;
};

}  // namespace quorvane::test_support
