// The real program against the test PostgreSQL: it serves with the answer
// headers and the host check, and SIGTERM ends it with status 0, within its
// bound even while its workers and runs wait on a silent peer.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../update/stalling_server.hpp"
#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "jobs/job_recovery.hpp"
#include "repo/repo_s3.hpp"

// Starts the built program as a child process, talks to it over loopback HTTP and judges how it
// exits after SIGTERM. ProgramRun owns the child, its base folder and its database; both of its
// waits reap the child into `ended` and `status`, and the destructor relies on `ended` to decide
// whether there is still a process to kill. The second test also prepares the child's records from
// outside, writing encrypted rows under the Fernet key that the child was given, then sends the
// signal once requests hang on a peer that never answers.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
// is closed again so that the child can bind the same number.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order: on a little-endian machine 8080 (0x1F90) would
  // otherwise read as 36895 (0x901F).
  return ntohs(addr.sin_port);
}

// The real program on a new application database of the test PostgreSQL,
// with its own base folder, port and environment (plus `extra`); its
// standard output and error go to files in the base folder.
class ProgramRun {
 public:
  // Call available() first: a missing QUORV_TEST_PG_* variable would make a std::string from
  // nullptr here, which is undefined. A failed spawn does not throw but leaves `spawned` false.
  explicit ProgramRun(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const std::string tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    base = fs::temp_directory_path() / ("qv-program-" + tag);
    fs::create_directories(base / "data");
    // The links stand in for copies under QUORV_BASE_DIR. When the destructor clears the folder,
    // remove_all deletes the links and leaves the source tree untouched.
    for (const char* folder : {"templates", "static", "resources"})
      fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / folder, base / folder);
    db = "qv_program_" + tag;
    port = free_port();

    std::vector<std::string> vars;
    // Inherited QUORV_ variables and PGPASSWORD are dropped so that the developer's own settings
    // cannot reach the child. rfind with position 0 matches a prefix only, so PATH and the like
    // pass through.
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("QUORV_", 0) == 0 || v.rfind("PGPASSWORD=", 0) == 0) continue;
      vars.push_back(v);
    }
    std::vector<std::pair<std::string, std::string>> own = {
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
    // An extra that names a variable already in `own` replaces its value, so no name comes twice
    // in that list: QUORV_WAITRESS_THREADS=8 takes the place of 2, while QUORV_FERNET_KEY is
    // appended.
    for (const auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& [ok, ov] : own)
        if (ok == k) {
          ov = v;
          replaced = true;
        }
      if (!replaced) own.emplace_back(k, v);
    }
    for (const auto& [k, v] : own) vars.push_back(k + "=" + v);
    // These pointers refer into the strings of `vars`, so `vars` must not change from here until
    // posix_spawn has returned. The closing nullptr marks the end of the block.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = (fs::path(QV_BINARY_DIR) / "quorvane").string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (base / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (base / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramRun() {
    // A reaped pid may already belong to another process, so only a child not yet waited for is
    // killed. Reaping it first means the child writes to neither the database nor the folder while
    // they are removed.
    if (spawned && !ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    try {
      // A database cannot be dropped from a connection to itself, hence `postgres`, and FORCE ends
      // sessions the server still keeps for the killed child. The catch turns an error into a test
      // failure, since an exception leaving a destructor ends the whole test process.
      admin_connection("postgres").exec("DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "drop " << db << ": " << e.what();
    }
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  static bool available() {
    return env("QUORV_TEST_PG_HOST") && env("QUORV_TEST_PG_PORT") && env("QUORV_TEST_PG_PASSWORD") &&
           fs::exists(fs::path(QV_BINARY_DIR) / "quorvane");
  }

  static quorvane::appdb::PgConnection admin_connection(const std::string& dbname) {
    return quorvane::appdb::PgConnection::open({{"host", env("QUORV_TEST_PG_HOST")},
                                                {"port", env("QUORV_TEST_PG_PORT")},
                                                {"user", "postgres"},
                                                {"dbname", dbname},
                                                {"password", env("QUORV_TEST_PG_PASSWORD")}});
  }

  // Waits up to a minute for /healthz; false when the program ended first.
  bool wait_until_up() {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    // At 100 ms a round, 600 rounds make the minute when refused connections return at once. The
    // waitpid after each failed probe stops the loop early if the child dies during start-up.
    for (int i = 0; i < 600 && spawned && !ended; ++i) {
      if (auto r = client.Get("/healthz"); r && r->status == 200) return true;
      if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits up to `limit` for the program's end; true when it ended.
  bool wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // waitpid comes before the deadline check, so a child that ended during the last sleep still
    // counts. Once `ended` is set, a further call returns true without waiting again.
    while (spawned && !ended) {
      if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
      else if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ended;
  }

  fs::path base;
  std::string db;
  int port = 0;
  pid_t pid = 0;
  bool spawned = false;
  bool ended = false;
  int status = 0;
};

TEST(Program, ServesAndStopsOnSigtermWithStatusZero) {
  if (!ProgramRun::available()) GTEST_SKIP() << "QUORV_TEST_PG_* not set or program not built";
  ProgramRun program;
  ASSERT_TRUE(program.spawned);
  const bool up = program.wait_until_up();
  EXPECT_TRUE(up) << "the program did not answer /healthz";
  if (up) {
    httplib::Client client("127.0.0.1", program.port);
    auto h = client.Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h->get_header_value("X-Frame-Options"), "DENY");
    auto evil = client.Get("/healthz", {{"Host", "evil.example"}});
    ASSERT_TRUE(evil);
    EXPECT_EQ(evil->status, 421);
    // The allowed name was configured without a port, so 200 here shows that the port in the Host
    // header does not matter.
    auto listed = client.Get("/healthz", {{"Host", "console.example.test:8444"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
  }

  if (!program.ended) {
    EXPECT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_TRUE(program.wait_for_end(std::chrono::minutes(5)));
  }
  // SIGTERM's default action would kill the process and leave no exit status, so WIFEXITED tells
  // whether the program handled the signal.
  EXPECT_TRUE(WIFEXITED(program.status)) << "ended by a signal";
  if (WIFEXITED(program.status)) {
    EXPECT_EQ(WEXITSTATUS(program.status), 0);
  }
}

// SIGTERM while a download and a deletion wait on an S3 service that takes
// their connections and never answers, and a backup run waits on it too:
// the program ends within its bound with status 0, and the run's row is
// closed as interrupted by the recovery that follows a kill.
TEST(Program, SigtermEndsWithinItsBoundWhileWorkersWaitOnASilentPeer) {
  if (!ProgramRun::available()) GTEST_SKIP() << "QUORV_TEST_PG_* not set or program not built";
  using namespace std::chrono_literals;
  namespace appdb = quorvane::appdb;
  qv_test::StallingServer silent(qv_test::StallingServer::Mode::silent);
  const std::string key = quorvane::core::Fernet::generate_key();
  ProgramRun program({{"QUORV_FERNET_KEY", key},
                      {"QUORV_USERNAME", "admin"},
                      {"QUORV_PASSWORD", "Admin#Pass1"},
                      {"QUORV_WAITRESS_THREADS", "8"}});
  ASSERT_TRUE(program.spawned);
  ASSERT_TRUE(program.wait_until_up()) << "the program did not answer /healthz";

  // The program's own records: the test PostgreSQL as server 1 with a
  // database to back up, and the silent service as the active repository.
  const std::string source = program.db + "_src";
  ProgramRun::admin_connection("postgres").exec("CREATE DATABASE \"" + source + "\"");
  // Drops the source database also when an ASSERT leaves the test early. It is destroyed before
  // `program`, so the child may still be connected, which FORCE copes with.
  struct DropSource {
    std::string name;
    ~DropSource() {
      try {
        ProgramRun::admin_connection("postgres").exec("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
      } catch (const std::exception&) {
      }
    }
  } drop_source{source};
  // The calls below that encrypt, store settings and run the recovery do so in this process, so it
  // needs the child's database settings and key as well.
  quorvane::config::set("SERVER", env("QUORV_TEST_PG_HOST"));
  quorvane::config::set("PG_PORT", env("QUORV_TEST_PG_PORT"));
  quorvane::config::set("PG_ADMIN_USER", "postgres");
  quorvane::config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
  quorvane::config::set("DB_NAME", program.db);
  appdb::detail::set_installation_key_for_tests(key);
  struct ForgetKey {
    ~ForgetKey() { appdb::detail::set_installation_key_for_tests(std::nullopt); }
  } forget_key;
  quorvane::repo::S3Config cfg;
  cfg.endpoint = silent.url("");
  cfg.bucket = "quiet";
  {
    auto conn = ProgramRun::admin_connection(program.db);
    conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
              "VALUES (1, 'local', 'postgres', $1, $2, 'postgres', $3)",
              {env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT")),
               appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_PG_PASSWORD")))});
    conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
              "VALUES (7, 'silent', '', 'AK', $1, 's3', $2)",
              {appdb::PgParam::bytes(appdb::encrypt_value("SK")), quorvane::repo::s3_config_document(cfg)});
  }
  // The backup form further down names no repository, so this setting is what sends the run to the
  // silent service.
  appdb::set_setting("app", "active_repository_id", std::string_view("7"));

  httplib::Client signer("127.0.0.1", program.port);
  auto signed_in = signer.Post("/", httplib::Params{{"username", "admin"}, {"password", "Admin#Pass1"}});
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 302) << signed_in->body;
  const std::string set_cookie = signed_in->get_header_value("Set-Cookie");
  // Only the name=value part goes back to the server: `sid=abc; Path=/` becomes `sid=abc`, and
  // without a semicolon find gives npos and the whole text stays.
  const httplib::Headers cookie = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
  auto client = [&] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", program.port);
    // Longer than the 30 s allowed for the shutdown, so a hanging request ends because the program
    // does and not because the client gives up.
    c->set_read_timeout(120, 0);
    return c;
  };
  auto wait_connections = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (silent.connections() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return silent.connections() >= count;
  };

  auto starter = client();
  auto started = starter->Post("/backup", cookie, httplib::Params{{"database", source}, {"server_id", "1"}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 302);
  ASSERT_TRUE(wait_connections(1)) << "the backup run never reached the service";
  // The run may have opened more than one connection, so the count seen now is the base: from 1,
  // the two requests must bring it to 3.
  const int run_connections = silent.connections();
  std::vector<std::thread> waiting;
  std::atomic<int> answered{0};
  waiting.emplace_back([&] {
    auto c = client();
    (void)c->Post("/api/repository/delete_backups", cookie,
                  R"({"repository_id": 7, "items": [{"database": "shop", "filename": "shop_2024-01-01_10-00-00.ozk", "server_id": 1}]})",
                  "application/json");
    ++answered;
  });
  waiting.emplace_back([&] {
    auto c = client();
    (void)c->Get("/download_ozk_file?database=shop&file=shop_2024-01-01_10-00-00.ozk&server_id=1&repository_id=7",
                 cookie);
    ++answered;
  });
  ASSERT_TRUE(wait_connections(run_connections + 2)) << "the requests never reached the service";
  EXPECT_EQ(answered.load(), 0);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
  const bool ended = program.wait_for_end(30s);
  EXPECT_TRUE(ended) << "still running 30 s after SIGTERM";
  // A program that overran is killed so that its sockets close; otherwise the joins below would
  // wait for the clients' own timeout.
  if (!ended) {
    ::kill(program.pid, SIGKILL);
    program.wait_for_end(60s);
  }
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 30s);
  std::fprintf(stderr, "ended %.1f s after SIGTERM\n", std::chrono::duration<double>(took).count());
  EXPECT_TRUE(WIFEXITED(program.status)) << "ended by a signal";
  if (WIFEXITED(program.status)) {
    EXPECT_EQ(WEXITSTATUS(program.status), 0);
  }
  for (auto& t : waiting) t.join();

  // The recovery after a kill closes the run's row as interrupted.
  quorvane::jobs::finalize_stale_running_operation_jobs();
  const auto rows = ProgramRun::admin_connection(program.db)
                        .exec("SELECT status, phase, message FROM operation_jobs WHERE kind = 'backup'");
  ASSERT_EQ(rows.rows(), 1u);
  EXPECT_EQ(rows.at(0, 0).value_or(""), "error");
  EXPECT_EQ(rows.at(0, 1).value_or(""), "interrupted");
  EXPECT_NE(rows.at(0, 2).value_or("").find("interrupted"), std::string::npos) << rows.at(0, 2).value_or("");
}

}  // namespace
