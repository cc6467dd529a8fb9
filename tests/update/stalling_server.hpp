// A release server that misbehaves, on loopback: it takes every connection
// and either says nothing at all (silent), or sends an answer header with a
// large announced length and then one byte of its body every interval
// (slow), or sends a chunked body with no announced length that never ends
// (endless), or sends a valid answer header one byte every interval
// (trickle), or closes each connection as soon as it has read what the
// client sent first (close), or answers that with "200 OK" and then garbage
// instead of headers and closes (garbage), until it goes away. Counts the connections it
// took.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

class StallingServer {
 public:
  enum class Mode { silent, slow, endless, trickle, close, garbage };

  explicit StallingServer(Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(300))
      : mode_(mode), interval_(interval) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingServer() {
    stop_.store(true);
    thread_.join();
    for (int fd : clients_)
      if (fd >= 0) ::close(fd);
    ::close(listener_);
  }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++connections_;
          // A client that stops reading never holds the server for long.
          timeval limit{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          clients_.push_back(fd);
          if (mode_ == Mode::close || mode_ == Mode::garbage) {
            // The first bytes the client sends, then the connection ends.
            pollfd first{fd, POLLIN, 0};
            char scratch[4096];
            if (::poll(&first, 1, 2000) > 0) (void)::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (mode_ == Mode::garbage) {
              static const std::string answer = std::string("HTTP/1.1 200 OK\r\n\r\n\x01\x02\xff garbage <<", 27);
              (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
            clients_.back() = -1;
          } else if (mode_ == Mode::slow) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          } else if (mode_ == Mode::endless) {
            const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          }
        }
      }
      if (mode_ == Mode::endless) {
        const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
        for (int& fd : clients_)
          if (fd >= 0 && !send_whole(fd, chunk)) {
            ::close(fd);
            fd = -1;
          }
      }
      if (mode_ == Mode::slow && std::chrono::steady_clock::now() >= next_byte) {
        next_byte = std::chrono::steady_clock::now() + interval_;
        for (int fd : clients_)
          if (fd >= 0) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (mode_ == Mode::trickle && std::chrono::steady_clock::now() >= next_byte) {
        static const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 100\r\n\r\n";
        next_byte = std::chrono::steady_clock::now() + interval_;
        if (sent_.size() < clients_.size()) sent_.resize(clients_.size(), 0);
        for (std::size_t i = 0; i < clients_.size(); ++i)
          if (clients_[i] >= 0 && sent_[i] < head.size() &&
              ::send(clients_[i], head.data() + sent_[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
            ++sent_[i];
      }
    }
  }

  static bool send_whole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  Mode mode_;
  std::chrono::milliseconds interval_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> clients_;  // the server thread's own until it ends
  std::vector<std::size_t> sent_;  // header bytes trickled to each client
};

}  // namespace qv_test
