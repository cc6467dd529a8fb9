// Starts the real program against the test PostgreSQL and checks how it
// comes up: the loading line, the listen values, the port guard and the
// refusal of bad environment values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/process.hpp"

namespace fs = std::filesystem;
namespace qc = quorvane::core;
using namespace std::chrono_literals;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool http_ok(int port, std::string* body = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (body) *body = resp.substr(resp.find("\r\n\r\n") == std::string::npos ? resp.size() : resp.find("\r\n\r\n") + 4);
  return resp.rfind("HTTP/1.1 200", 0) == 0;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env("QUORV_TEST_PG_HOST")) GTEST_SKIP() << "no test PostgreSQL";
    dir_ = fs::temp_directory_path() / ("qv_launcher_" + qc::hex_encode(qc::random_bytes(4)));
    fs::create_directories(dir_);
    db_name_ = "qv_launch_" + qc::hex_encode(qc::random_bytes(4));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (!db_name_.empty() && env("QUORV_TEST_PG_HOST")) {
      qc::run_capture({"psql", "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U", "postgres",
                       "-d", "postgres", "-c", "DROP DATABASE IF EXISTS \"" + db_name_ + "\" WITH (FORCE)"},
                      {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, 20s);
    }
  }

  qc::ProcessOptions options(std::map<std::string, std::string> extra) {
    qc::ProcessOptions o;
    o.argv = {std::string(QV_BINARY_DIR) + "/quorvane"};
    o.env_add = {{"QUORV_BASE_DIR", QV_SOURCE_DIR},
                 {"QUORV_DATA_DIR", (dir_ / "data").string()},
                 {"QUORV_TEMP_DIR", (dir_ / "tmp").string()},
                 {"QUORV_SERVER", env("QUORV_TEST_PG_HOST")},
                 {"QUORV_PG_PORT", env("QUORV_TEST_PG_PORT")},
                 {"QUORV_PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")},
                 {"QUORV_DB_NAME", db_name_},
                 {"QUORV_IGNORE_CONFIG_LOCAL", "1"},
                 {"QUORV_SKIP_BACKGROUND", "1"},
                 {"QUORV_SECRET_KEY", "launcher-test-secret"}};
    o.env_remove = {"QUORV_WAITRESS_HOST", "QUORV_WAITRESS_PORT", "QUORV_WAITRESS_THREADS", "QUORV_FERNET_KEY"};
    for (auto& [k, v] : extra) o.env_add[k] = v;
    o.stdout_to = qc::Redirect::null();
    o.stderr_to = qc::Redirect::to_file(dir_ / "stderr.txt");
    return o;
  }

  std::string stderr_text() { return qc::read_file(dir_ / "stderr.txt"); }

  fs::path dir_;
  std::string db_name_;
};

}  // namespace

TEST_F(LauncherTest, PortFromEnvironmentWithBlanksServesAndLogsTheStartLine) {
  int port = free_port();
  qc::Process p(options({{"QUORV_WAITRESS_PORT", " " + std::to_string(port) + " "}}));
  bool up = false;
  for (int i = 0; i < 600 && !up && !p.finished(); ++i) {
    up = http_ok(port);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << stderr_text();
  std::string body;
  ASSERT_TRUE(http_ok(port, &body));
  EXPECT_EQ(body, "ok");
  p.terminate(5000ms);
  EXPECT_EQ(p.exit_code(), 0);
  std::string err = stderr_text();
  EXPECT_EQ(err.rfind("Quorvane: ładowanie aplikacji (import app)...\n", 0), 0u) << err;
  EXPECT_NE(err.find("Start Waitress: host=127.0.0.1, port=" + std::to_string(port) + ", threads=8"),
            std::string::npos)
      << err;
}

TEST_F(LauncherTest, BadPortOrThreadValuesEndTheStartWithStatusOne) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"QUORV_WAITRESS_PORT", ""}, {"QUORV_WAITRESS_PORT", "abc"}, {"QUORV_WAITRESS_THREADS", "4.5"}};
  for (const auto& c : cases) {
    qc::Process p(options({{c.name, c.value}}));
    auto code = p.wait(120s);
    ASSERT_TRUE(code) << c.name << "=" << c.value;
    EXPECT_EQ(*code, 1) << c.name << "=" << c.value;
    EXPECT_NE(stderr_text().find("invalid literal for int() with base 10"), std::string::npos) << stderr_text();
    EXPECT_EQ(stderr_text().find("Start Waitress"), std::string::npos);
  }
}

TEST_F(LauncherTest, HeldPortGivesTheGuardMessage) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  qc::Process p(options({{"QUORV_WAITRESS_PORT", std::to_string(port)}, {"QUORV_AUTO_KILL_STALE_PORT", "0"}}));
  auto code = p.wait(120s);
  ::close(fd);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(stderr_text().find("Port 127.0.0.1:" + std::to_string(port) +
                               " jest nadal zajęty. Zatrzymaj proces blokujący port lub ustaw inny waitress_port."),
            std::string::npos)
      << stderr_text();
}

TEST(LauncherMode, UpdateHelperFlagAnywhereRunsTheHelper) {
  qc::ProcessOptions o;
  o.argv = {std::string(QV_BINARY_DIR) + "/quorvane", "--verbose", "--apply-docker-update", "x"};
  o.env_remove = {"QUORV_UPDATE_IMAGE"};
  qc::Process p(o);
  auto out = p.communicate(60s);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_NE(out.err.find("QUORV_UPDATE_IMAGE missing"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("ładowanie aplikacji"), std::string::npos);
}
