// SMTP sessions against an in-process loopback fake that offers no AUTH:
// a login that was asked for is refused, not silently skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "notify/password_reset_email.hpp"
#include "notify/smtp_session.hpp"

namespace quorvane::notify {
namespace {

// One-connection-at-a-time SMTP responder without AUTH and without
// STARTTLS. Records whether a message body was completed.
class NoAuthServer {
 public:
  NoAuthServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NoAuthServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }
  int delivered() const { return delivered_; }

 private:
  static void send_line(int fd, const std::string& line) {
    const std::string out = line + "\r\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void serve() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      talk(fd);
      ::close(fd);
    }
  }

  void talk(int fd) {
    send_line(fd, "220 fake ESMTP");
    std::string buffer;
    bool in_data = false;
    char chunk[1024];
    for (;;) {
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find("\r\n")) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (in_data) {
          if (line == ".") {
            in_data = false;
            ++delivered_;
            send_line(fd, "250 queued");
          }
          continue;
        }
        const std::string verb = line.substr(0, 4);
        if (verb == "EHLO") {
          send_line(fd, "250-fake");
          send_line(fd, "250 8BITMIME");
        } else if (verb == "HELO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
          send_line(fd, "250 ok");
        } else if (verb == "DATA") {
          in_data = true;
          send_line(fd, "354 go ahead");
        } else if (verb == "QUIT") {
          send_line(fd, "221 bye");
          return;
        } else {
          send_line(fd, "502 not implemented");
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

MailMessage sample() {
  MailMessage m;
  m.subject = "test";
  m.from = "sender@example.test";
  m.to = "rcpt@example.test";
  m.body = "x\n";
  return m;
}

TEST(SmtpWithoutAuth, LoginAskedOfAServerWithoutAuthIsRefused) {
  NoAuthServer server;
  EXPECT_THROW(smtp_connection("127.0.0.1", server.port(), 5, [](SmtpSession& s) {
    s.login("user", "secret");
    s.send_message(sample());
  }), SmtpNotSupportedError);
  EXPECT_THROW(smtp_connection("127.0.0.1", server.port(), 5, [](SmtpSession& s) {
    s.login("user", "secret");
    s.verify();
  }), SmtpNotSupportedError);
  EXPECT_EQ(server.delivered(), 0);

  // Without a login the same server takes the message.
  EXPECT_NO_THROW(smtp_connection("127.0.0.1", server.port(), 5, [](SmtpSession& s) { s.send_message(sample()); }));
  EXPECT_EQ(server.delivered(), 1);

  // The reset mail: false with a configured login, sent without one.
  SmtpParameters p;
  p.server = "127.0.0.1";
  p.port = server.port();
  p.sender = "noreply@example.test";
  p.login = "user";
  p.password = "secret";
  EXPECT_FALSE(send_password_reset_email(p, "jan@example.test", "https://h:8445/reset_password?token=t", "jan"));
  EXPECT_EQ(server.delivered(), 1);
  p.password.clear();
  EXPECT_TRUE(send_password_reset_email(p, "jan@example.test", "https://h:8445/reset_password?token=t", "jan"));
  EXPECT_EQ(server.delivered(), 2);
}

}  // namespace
}  // namespace quorvane::notify
