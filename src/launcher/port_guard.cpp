#include "launcher/port_guard.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quorvane::launcher {

void apply_listener_socket_options(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

namespace detail {

bool can_bind(const std::string& host, long long port) {
  if (port < 0 || port > 65535) throw core::InvalidValueError("bind(): port must be 0-65535.");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  apply_listener_socket_options(fd);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::vector<int> parse_listening_pids(const std::string& listing, const std::string& host, long long port) {
  // The local address must be exactly host:port as the listing prints it,
  // compared without regard to letter case.
  static const std::regex line_re(R"(^\s*TCP\s+(\S+)\s+.*\s+LISTENING\s+(\d+)\s*$)", std::regex::icase);
  const std::string wanted = core::unicode_lower(host + ":" + std::to_string(port));
  std::set<int> pids;
  for (const auto& raw : core::split(listing, "\n")) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, line_re) && core::unicode_lower(m[1].str()) == wanted) {
      auto v = core::parse_python_int(m[2].str());
      if (v && *v > 0 && *v < (1LL << 31)) pids.insert(static_cast<int>(*v));
    }
  }
  return {pids.begin(), pids.end()};
}

std::vector<int> list_listening_pids(const std::string& host, long long port) {
  try {
    auto r = core::run_capture({"netstat", "-ano", "-p", "tcp"});
    return parse_listening_pids(r.out, host, port);
  } catch (const std::exception& e) {
    core::log_error("Nie udało się pobrać PID z netstat: {}", e.what());
    return {};
  }
}

std::string parse_process_name(const std::string& listing) {
  std::vector<std::string> lines;
  for (const auto& raw : core::split(listing, "\n")) {
    std::string t = core::trim(raw);
    if (!t.empty()) lines.push_back(t);
  }
  if (lines.size() < 4) return {};
  auto words = core::split_whitespace(lines[3]);
  if (words.empty()) return {};
  return core::unicode_lower(words[0]);
}

std::string process_name(int pid) {
  try {
    auto r = core::run_capture({"tasklist", "/FI", "PID eq " + std::to_string(pid)});
    return parse_process_name(r.out);
  } catch (const std::exception&) {
    return {};
  }
}

bool auto_kill_enabled() {
  const char* v = std::getenv("QUORV_AUTO_KILL_STALE_PORT");
  return core::is_true_word(v ? v : "1");
}

std::string format_pid_list(const std::vector<int>& pids) {
  std::vector<std::string> parts;
  for (int p : pids) parts.push_back(std::to_string(p));
  return "[" + core::join(parts, ", ") + "]";
}

}  // namespace detail

void ensure_port_available(const std::string& host, long long port) {
  using namespace detail;
  if (can_bind(host, port)) return;
  bool kill_on = auto_kill_enabled();
  std::vector<int> pids = list_listening_pids(host, port);
  int self = static_cast<int>(::getpid());
  std::erase(pids, self);
  core::log_warning("Port {}:{} zajęty. PID-y: {}", host, port, format_pid_list(pids));
  if (kill_on) {
    for (int pid : pids) {
      if (process_name(pid) == "python.exe") {
        core::log_warning("Ubijam stary proces python blokujący port: PID={}", pid);
        core::run_capture({"taskkill", "/PID", std::to_string(pid), "/F"});
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (can_bind(host, port)) return;
  throw core::RuntimeFailure(fmt::format(
      "Port {}:{} jest nadal zajęty. Zatrzymaj proces blokujący port lub ustaw inny waitress_port.", host, port));
}

}  // namespace quorvane::launcher
