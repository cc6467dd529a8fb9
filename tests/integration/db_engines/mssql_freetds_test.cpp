// The SQL Server connect operation through the real driver manager and
// FreeTDS against a listener that accepts connections and never answers:
// the login time-out holds and the failure names the server, the installed
// drivers and the last error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "db_engines/mssql.hpp"
#include "integration/db_engines/odbc_test_env.hpp"

namespace {

namespace qe = quorvane::db_engines;

class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

quorvane::testing::OdbcTestIniCleanup cleanup_ini;

TEST(MssqlFreeTds, QuickTestOfASilentServerFailsWithinItsLoginTimeOut) {
  quorvane::testing::odbc_test_ini_dir();
  SilentListener listener;
  ASSERT_GT(listener.port(), 0);
  qe::ServerCredentials creds;
  creds.host = "127.0.0.1";
  creds.port = std::to_string(listener.port());
  creds.username = "sa";
  creds.password = "Secret;Pass}1";
  qe::MssqlAdapter adapter(creds);
  const auto start = std::chrono::steady_clock::now();
  const auto [ok, message] = adapter.test_connection(true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("MS SQL connection failed for server '127.0.0.1'. Installed ODBC drivers: FreeTDS, "
                          "PostgreSQL Unicode; last error: ",
                          0),
            0u)
      << message;
  EXPECT_EQ(message.find("Secret"), std::string::npos);
  // One attempt (both port forms make the same FreeTDS string) of at most
  // the quick login time-out of 2 s; the quick deadline is 8 s.
  EXPECT_LT(seconds, 8.0) << message;
  std::cerr << "quick test took " << seconds << " s: " << message << "\n";
}

}  // namespace
