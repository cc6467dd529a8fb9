// The real program against the test PostgreSQL: it serves with the answer
// headers and the host check, and SIGTERM ends it with status 0.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "appdb/pg.hpp"
#include "core/crypto.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Program, ServesAndStopsOnSigtermWithStatusZero) {
  if (!env("QUORV_TEST_PG_HOST") || !env("QUORV_TEST_PG_PORT") || !env("QUORV_TEST_PG_PASSWORD"))
    GTEST_SKIP() << "QUORV_TEST_PG_* not set";
  const fs::path program = fs::path(QV_BINARY_DIR) / "quorvane";
  if (!fs::exists(program)) GTEST_SKIP() << "program not built";

  const std::string tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
  const fs::path base = fs::temp_directory_path() / ("qv-program-" + tag);
  fs::create_directories(base / "data");
  for (const char* folder : {"templates", "static", "resources"})
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / folder, base / folder);
  const std::string db = "qv_program_" + tag;
  const int port = free_port();

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("QUORV_", 0) == 0 || v.rfind("PGPASSWORD=", 0) == 0) continue;
    vars.push_back(v);
  }
  const std::vector<std::pair<std::string, std::string>> own = {
      {"QUORV_BASE_DIR", base.string()},
      {"QUORV_DATA_DIR", (base / "data").string()},
      {"QUORV_TEMP_DIR", (base / "tmp").string()},
      {"QUORV_IGNORE_CONFIG_LOCAL", "1"},
      {"QUORV_SKIP_BACKGROUND", "1"},
      {"QUORV_SERVER", env("QUORV_TEST_PG_HOST")},
      {"QUORV_PG_PORT", env("QUORV_TEST_PG_PORT")},
      {"QUORV_PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")},
      {"QUORV_DB_NAME", db},
      {"QUORV_SECRET_KEY", "program-test-secret"},
      {"QUORV_WAITRESS_HOST", "127.0.0.1"},
      {"QUORV_WAITRESS_PORT", std::to_string(port)},
      {"QUORV_WAITRESS_THREADS", "2"},
      {"QUORV_ALLOWED_HOSTS", "console.example.test"},
  };
  for (const auto& [k, v] : own) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (base / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (base / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  bool up = false;
  bool ended = false;
  int status = 0;
  for (int i = 0; i < 600 && !up && !ended; ++i) {
    if (auto r = client.Get("/healthz"); r && r->status == 200) up = true;
    else if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(up) << "the program did not answer /healthz";
  if (up) {
    auto h = client.Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h->get_header_value("X-Frame-Options"), "DENY");
    auto evil = client.Get("/healthz", {{"Host", "evil.example"}});
    ASSERT_TRUE(evil);
    EXPECT_EQ(evil->status, 421);
    auto listed = client.Get("/healthz", {{"Host", "console.example.test:8444"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
  }

  if (!ended) {
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal";
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  try {
    auto conn = quorvane::appdb::PgConnection::open({{"host", env("QUORV_TEST_PG_HOST")},
                                                     {"port", env("QUORV_TEST_PG_PORT")},
                                                     {"user", "postgres"},
                                                     {"dbname", "postgres"},
                                                     {"password", env("QUORV_TEST_PG_PASSWORD")}});
    conn.exec("DROP DATABASE IF EXISTS " + conn.quote_identifier(db) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "drop " << db << ": " << e.what();
  }
  fs::remove_all(base);
}

}  // namespace
