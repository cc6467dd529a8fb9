// A Samba server of one test's own.
//
// The shared test smbd serves every other test while this one runs, so a
// test that needs to stop and start Samba (a server restarted between two
// backups) runs its own: the same smbd program on a free loopback port, with
// its own share, state folders, account and log under the scratch root. It
// runs in a session of its own, so stopping it ends the whole server (the
// parent and the process serving each client) and nothing of the test.
//
// As root the SMB account maps onto the system account "daemon", as the
// shared server's does; as another user smbd cannot change to a different
// account, so the SMB account maps onto the user running the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "test_scratch.hpp"

namespace qv_test {

// True when the run asks a missing prerequisite to fail instead of letting
// the test skip (QUORV_TEST_STRICT=1, as in CI).
inline bool strict_test_run() {
  const char* v = std::getenv("QUORV_TEST_STRICT");
  const std::string s = v ? v : "";
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

class PrivateSmbd {
 public:
  // The smbd program, or nothing when Samba is not installed. smbd lives in
  // an sbin folder that a normal user's PATH often lacks.
  static std::optional<std::filesystem::path> find_smbd() {
    if (auto found = quorvane::core::find_program("smbd")) return found;
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / "smbd";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
  }

  // Writes the configuration and the SMB account; does not start the
  // server. Throws std::runtime_error when Samba is missing or the account
  // cannot be made.
  PrivateSmbd() {
    auto smbd = find_smbd();
    if (!smbd) throw std::runtime_error("smbd is not installed");
    smbd_ = *smbd;
    pdbedit_ = smbd_.parent_path().parent_path() / "bin" / "pdbedit";
    if (::access(pdbedit_.c_str(), X_OK) != 0) {
      auto found = quorvane::core::find_program("pdbedit");
      if (!found) throw std::runtime_error("pdbedit is not installed");
      pdbedit_ = *found;
    }
    dir_ = quorvane::test_support::new_scratch_dir("qv-own-smbd-");
    try {
      ::chmod(dir_.c_str(), 0755);
      for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "bind-dns", "log", "share"})
        std::filesystem::create_directories(dir_ / sub);
      password_ = quorvane::core::hex_encode(quorvane::core::random_bytes(12));
      const bool root = ::geteuid() == 0;
      std::string account = "daemon";
      if (!root) {
        const passwd* self = ::getpwuid(::geteuid());
        if (self == nullptr || self->pw_name == nullptr) throw std::runtime_error("no name for the test's own user");
        account = self->pw_name;
      }
      port_ = free_port();
      write_config();
      std::ofstream(dir_ / "users.map") << account << " = " << kUser << "\n";
      quorvane::core::ProcessOptions o;
      o.argv = {pdbedit_.string(), "-s", config_path().string()};
      // The folders are named on the command line too: were the file not
      // to load, pdbedit would otherwise fall back to the system's own.
      for (const auto& [name, value] : folder_settings()) o.argv.push_back("--option=" + name + "=" + value);
      for (const char* arg : {"-a", "-u", account.c_str(), "-t"}) o.argv.push_back(arg);
      o.stdin_from = quorvane::core::Redirect::pipe();
      quorvane::core::Process add(o);
      const auto out = add.communicate(std::chrono::seconds(30), password_ + "\n" + password_ + "\n");
      if (out.exit_code != 0 || out.err.find("Can't load") != std::string::npos ||
          !std::filesystem::exists(dir_ / "private" / "passdb.tdb"))
        throw std::runtime_error("pdbedit could not add the SMB account: " + out.err);
      if (root) {
        const passwd* daemon = ::getpwnam(account.c_str());
        if (daemon == nullptr || ::chown(share_dir().c_str(), daemon->pw_uid, daemon->pw_gid) != 0)
          throw std::runtime_error("the share folder cannot be given to " + account);
      }
      ::chmod(share_dir().c_str(), 0777);
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      throw;
    }
  }

  // Ends the server if it still runs and removes its folders.
  ~PrivateSmbd() {
    try {
      stop();
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  PrivateSmbd(const PrivateSmbd&) = delete;
  PrivateSmbd& operator=(const PrivateSmbd&) = delete;

  // Starts smbd and waits until it accepts connections. A port taken
  // meanwhile by another program moves the first start to another free
  // one; later starts keep the port. Throws std::runtime_error with the end
  // of smbd's output when it does not come up.
  void start() {
    if (process_) throw std::runtime_error("smbd already runs");
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (launch()) {
        started_ = true;
        return;
      }
      if (started_) break;
      port_ = free_port();
      write_config();
    }
    throw std::runtime_error("smbd did not come up on port " + std::to_string(port_) + tail());
  }

  // Stops the server as a service stop does: TERM to every smbd process of
  // it (KILL to what still runs after a grace), then waits until the port
  // no longer accepts connections. Does nothing when it is not running.
  void stop() {
    if (!process_) return;
    const int group = process_->pid();
    process_->terminate(std::chrono::seconds(5));
    process_.reset();
    // Processes of the group that outlived the parent (a client's smbd).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      ::kill(-group, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (accepts(port_)) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("port " + std::to_string(port_) + " still accepts connections after smbd stopped");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool running() const { return process_ != nullptr; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string share() const { return "share"; }
  std::string user() const { return kUser; }
  const std::string& password() const { return password_; }
  std::filesystem::path share_dir() const { return dir_ / "share"; }
  // "//127.0.0.1/share"
  std::string root() const { return "//" + host() + "/" + share(); }
  // smbd's own output of all its starts.
  std::string log() const { return quorvane::core::read_file(dir_ / "log" / "smbd.out"); }

 private:
  static constexpr const char* kUser = "backupuser";

  std::filesystem::path config_path() const { return dir_ / "smb.conf"; }

  // Where this server keeps its state, never the system's folders.
  std::vector<std::pair<std::string, std::string>> folder_settings() const {
    const std::string d = dir_.string();
    return {{"private dir", d + "/private"},
            {"lock directory", d + "/lock"},
            {"state directory", d + "/state"},
            {"cache directory", d + "/cache"},
            {"pid directory", d + "/pid"},
            {"ncalrpc dir", d + "/ncalrpc"},
            {"binddns dir", d + "/bind-dns"},
            {"log file", d + "/log/log.%m"},
            {"passdb backend", "tdbsam:" + d + "/private/passdb.tdb"},
            {"username map", d + "/users.map"}};
  }

  void write_config() const {
    std::ofstream out(config_path());
    out << "[global]\n"
        << "  server role = standalone server\n"
        << "  smb ports = " << port_ << "\n"
        << "  interfaces = lo\n"
        << "  bind interfaces only = yes\n"
        << "  disable netbios = yes\n";
    for (const auto& [name, value] : folder_settings()) out << "  " << name << " = " << value << "\n";
    out << "  map to guest = never\n"
        << "  load printers = no\n"
        << "  printcap name = /dev/null\n"
        << "  disable spoolss = yes\n"
        << "  rpc start on demand helpers = no\n"
        << "[share]\n"
        << "  path = " << share_dir().string() << "\n"
        << "  read only = no\n";
  }

  // Starts smbd on port_; true once it listens there, false when it ended.
  bool launch() {
    quorvane::core::ProcessOptions o;
    // The session made here is smbd's process group, so smbd must not make
    // one itself (it would fail as the group's leader); its TERM then
    // reaches only its own processes.
    o.argv = {smbd_.string(), "-F", "--no-process-group", "--debug-stdout", "-d", "1", "-s", config_path().string()};
    o.new_process_group = true;
    o.new_session = true;
    // smbd in the foreground ends when its standard input closes: the pipe
    // held by this process takes the server along even when the test
    // process dies without running its clean-up.
    o.stdin_from = quorvane::core::Redirect::pipe();
    o.stdout_to = quorvane::core::Redirect::append_to(dir_ / "log" / "smbd.out");
    o.stderr_to = quorvane::core::Redirect::append_to(dir_ / "log" / "smbd.out");
    process_ = std::make_unique<quorvane::core::Process>(o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_->poll()) {
        process_.reset();
        return false;
      }
      if (accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_->terminate(std::chrono::seconds(2));
    process_.reset();
    return false;
  }

  std::string tail() const {
    const std::string text = log();
    return "; smbd said: " + (text.size() > 2000 ? text.substr(text.size() - 2000) : text);
  }

  // True when something accepts TCP connections on 127.0.0.1:port.
  static bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // A port nothing listens on and that this process could bind, below the
  // kernel's ephemeral range (where outgoing connections could take it).
  static int free_port() {
    std::random_device rd;
    for (int i = 0; i < 200; ++i) {
      const int port = 20000 + static_cast<int>(rd() % 12000);
      if (accepts(port)) continue;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (bound) return port;
    }
    throw std::runtime_error("no free port for smbd");
  }

  std::filesystem::path smbd_;
  std::filesystem::path pdbedit_;
  std::filesystem::path dir_;
  std::string password_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<quorvane::core::Process> process_;
};

}  // namespace qv_test
