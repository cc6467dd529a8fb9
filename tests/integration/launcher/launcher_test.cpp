// Starts the real program against the test PostgreSQL and checks how it
// comes up: the loading line, the listen values, the port guard and the
// refusal of bad environment values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "test_scratch.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "update/fake_engine.hpp"

namespace fs = std::filesystem;
namespace qc = quorvane::core;
using namespace std::chrono_literals;

namespace {

// An unset variable and one set to the empty string both give null, so a caller has one condition
// to test.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The port in `a` stays zero from the value-initialisation, so bind lets the kernel choose a free
// port and getsockname reads back which one. The socket is closed before the return because the
// program under test has to bind that port itself.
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

// Sends one GET over a plain socket. A refused connection, the normal state while the program is
// still loading, gives false, so this can be called in a loop. `body` is written only when a
// connection was made.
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
  // The receive loop below stops only when the peer closes, so the request asks for the connection
  // to be closed after the answer.
  std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The body starts 4 characters past the start of the blank line's "\r\n\r\n". Without a blank
  // line, substr starts at resp.size() and gives an empty string instead of throwing.
  if (body) *body = resp.substr(resp.find("\r\n\r\n") == std::string::npos ? resp.size() : resp.find("\r\n\r\n") + 4);
  // rfind with position 0 can match only at the very start, so this is a prefix test on the status
  // line.
  return resp.rfind("HTTP/1.1 200", 0) == 0;
}

// Waits until the program answers /healthz or ends; true when it answers.
bool wait_until_serving(quorvane::core::Process& p, int port) {
  // 1200 rounds with 50 ms sleeps allow about a minute, plus the time of the requests. Checking
  // finished() lets a start that failed return at once instead of using up the whole wait.
  for (int i = 0; i < 1200 && !p.finished(); ++i) {
    if (http_ok(port)) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Reached when the program has ended and also when it is still running but never answered in
  // time.
  return false;
}

// Each test gets its own folder and database name, so runs do not see each other's files or
// settings. The fixture only picks the database name; the database itself comes into being through
// the started program.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here with `dir_` and `db_name_` still empty. GoogleTest runs TearDown
    // even so, which is why it checks the name before it drops anything.
    if (!env("QUORV_TEST_PG_HOST")) GTEST_SKIP() << "no test PostgreSQL";
    dir_ = quorvane::test_support::scratch_root() / ("qv_launcher_" + qc::hex_encode(qc::random_bytes(4)));
    fs::create_directories(dir_);
    db_name_ = "qv_launch_" + qc::hex_encode(qc::random_bytes(4));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (!db_name_.empty() && env("QUORV_TEST_PG_HOST")) {
      // The command connects to the `postgres` database because PostgreSQL cannot drop the one a
      // session is connected to. IF EXISTS covers tests whose start ended before a database was
      // made, and FORCE ends sessions that are still open.
      qc::run_capture({"psql", "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U", "postgres",
                       "-d", "postgres", "-c", "DROP DATABASE IF EXISTS \"" + db_name_ + "\" WITH (FORCE)"},
                      {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, 20s);
    }
  }

  // Builds the defaults first and lays `extra` over them. A test that needs a default variable to
  // be absent must erase it from env_add and also put it in env_remove, or a value inherited from
  // the caller's shell could take its place.
  qc::ProcessOptions options(std::map<std::string, std::string> extra) {
    qc::ProcessOptions o;
    o.argv = {std::string(QV_BINARY_DIR) + "/quorvane"};
    o.env_add = {{"QUORV_BASE_DIR", shared_base_dir().string()},
                 {"QUORV_DATA_DIR", (dir_ / "data").string()},
                 {"QUORV_TEMP_DIR", (dir_ / "tmp").string()},
                 {"QUORV_SERVER", env("QUORV_TEST_PG_HOST")},
                 {"QUORV_PG_PORT", env("QUORV_TEST_PG_PORT")},
                 {"QUORV_PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")},
                 {"QUORV_DB_NAME", db_name_},
                 {"QUORV_IGNORE_CONFIG_LOCAL", "1"},
                 {"QUORV_SKIP_BACKGROUND", "1"},
                 {"QUORV_SECRET_KEY", "launcher-test-secret"}};
    // Keeps values in the developer's shell from reaching the program. A port passed in `extra` is
    // then in both lists, and the port tests rely on the added value winning.
    o.env_remove = {"QUORV_WAITRESS_HOST", "QUORV_WAITRESS_PORT", "QUORV_WAITRESS_THREADS", "QUORV_FERNET_KEY"};
    // Assignment by key replaces a default, so a test can name its own QUORV_BASE_DIR.
    for (auto& [k, v] : extra) o.env_add[k] = v;
    o.stdout_to = qc::Redirect::null();
    // With a file instead of a pipe nobody has to drain the output, and a failing assertion can
    // show the text while the program still runs.
    o.stderr_to = qc::Redirect::to_file(dir_ / "stderr.txt");
    return o;
  }

  std::string stderr_text() { return qc::read_file(dir_ / "stderr.txt"); }

  // The base folder of the test's starts unless one names its own: the
  // program's logs and reports stay out of the checkout.
  fs::path shared_base_dir() {
    // The name contains a space, so the starts that use this default also run with a blank in
    // their base path.
    const fs::path base = dir_ / "shared base";
    // Links only on the first call. A test may call options() several times, and making a symlink
    // that already exists would throw.
    if (!fs::exists(base)) link_sources(base);
    return base;
  }

  // A base folder of its own (its logs/ stays apart from other tests').
  fs::path own_base_dir() { return link_sources(dir_ / "base"); }

  // `base` created, pointing at the checkout's templates, static files and
  // resources.
  static fs::path link_sources(const fs::path& base) {
    fs::create_directories(base);
    // Symlinks let the program read the checkout's files while new folders such as logs/ land in
    // the scratch folder. remove_all in TearDown deletes the links, not what they point at.
    for (const char* name : {"templates", "static", "resources"})
      fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / name, base / name);
    return base;
  }

  // -X ignores the user's psqlrc, and -A with -t prints bare rows without header or padding, so
  // results can be compared as strings. The exit status is not passed on, so a caller must look
  // for the rows it expects.
  std::string psql(const std::string& sql) {
    auto r = qc::run_capture({"psql", "-X", "-A", "-t", "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"),
                              "-U", "postgres", "-d", db_name_, "-c", sql},
                             {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, 20s);
    return r.out;
  }

  fs::path dir_;
  std::string db_name_;
};

}  // namespace

TEST_F(LauncherTest, PortFromEnvironmentWithBlanksServesAndLogsTheStartLine) {
  int port = free_port();
  qc::Process p(options({{"QUORV_WAITRESS_PORT", " " + std::to_string(port) + " "}}));
  bool up = false;
  // About 30 seconds of sleeps, ending early if the program ends.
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
  // Prefix test: the loading line must be the first thing on stderr, with nothing printed before
  // it.
  EXPECT_EQ(err.rfind("Quorvane: ładowanie aplikacji (import app)...\n", 0), 0u) << err;
  EXPECT_NE(err.find("Start Waitress: host=127.0.0.1, port=" + std::to_string(port) + ", threads=8"),
            std::string::npos)
      << err;
}

TEST_F(LauncherTest, BadPortOrThreadValuesEndTheStartWithStatusOne) {
  struct Case {
    const char* name;
    // An empty port is a bad value, not a missing one: it must be refused, whereas an unset
    // variable is allowed.
    const char* value;
  } cases[] = {{"QUORV_WAITRESS_PORT", ""}, {"QUORV_WAITRESS_PORT", "abc"}, {"QUORV_WAITRESS_THREADS", "4.5"}};
  for (const auto& c : cases) {
    qc::Process p(options({{c.name, c.value}}));
    auto code = p.wait(120s);
    // `code` is empty when the program did not end in time; the fatal assertion stops the test
    // before it is dereferenced.
    ASSERT_TRUE(code) << c.name << "=" << c.value;
    EXPECT_EQ(*code, 1) << c.name << "=" << c.value;
    EXPECT_NE(stderr_text().find("invalid literal for int() with base 10"), std::string::npos) << stderr_text();
    EXPECT_EQ(stderr_text().find("Start Waitress"), std::string::npos);
  }
}

TEST_F(LauncherTest, HeldPortGivesTheGuardMessage) {
  // This process holds the port itself and closes the socket only after the program has ended.
  // Closing it earlier would free the port and let the start succeed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  // The holder of the port is the test process, so the automatic kill is switched off.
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
  // The flag stands second, after another option, to show that its position does not matter.
  o.argv = {std::string(QV_BINARY_DIR) + "/quorvane", "--verbose", "--apply-docker-update", "x"};
  // With no image named, the helper ends with status 2 before it needs an Engine, so the test can
  // run without one.
  o.env_remove = {"QUORV_UPDATE_IMAGE"};
  qc::Process p(o);
  auto out = p.communicate(60s);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_NE(out.err.find("QUORV_UPDATE_IMAGE missing"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("ładowanie aplikacji"), std::string::npos);
}

TEST_F(LauncherTest, FirstStartStoresItsKeysBeforeUseAndARestartKeepsThem) {
  const fs::path base = own_base_dir();
  const int port = free_port();
  auto start_options = [&] {
    auto o = options({{"QUORV_BASE_DIR", base.string()},
                      {"QUORV_WAITRESS_PORT", std::to_string(port)},
                      {"QUORV_USERNAME", "firstadmin"},
                      {"QUORV_PASSWORD", "First#Admin1"}});
    // The program has to create its own secret key here, so the fixture's value is erased and an
    // inherited one blocked. options() already removes QUORV_FERNET_KEY.
    for (const char* name : {"QUORV_SECRET_KEY", "QUORV_SKIP_BACKGROUND"}) {
      o.env_add.erase(name);
      o.env_remove.push_back(name);
    }
    return o;
  };
  // Hex makes the stored values printable, and ORDER BY fixes the row order, so the results of the
  // two runs can be compared as plain strings.
  const std::string key_query =
      "SELECT key || '=' || encode(value, 'hex') FROM settings WHERE category='app' AND key IN "
      "('backup_encryption_key', 'flask_secret_key') ORDER BY key";
  std::string cookie;
  std::string stored_first;
  {
    qc::Process p(start_options());
    ASSERT_TRUE(wait_until_serving(p, port)) << stderr_text();
    httplib::Client client("127.0.0.1", port);
    auto signed_in = client.Post("/", httplib::Params{{"username", "firstadmin"}, {"password", "First#Admin1"}});
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 302) << signed_in->body;
    const std::string set = signed_in->get_header_value("Set-Cookie");
    // Keeps only the name=value pair: "a=b; Path=/" becomes "a=b", which is the form a Cookie
    // request header takes.
    cookie = set.substr(0, set.find(';'));
    ASSERT_FALSE(cookie.empty());
    auto me = client.Get("/api/me", httplib::Headers{{"Cookie", cookie}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200) << me->body;
    // Both keys were stored before the first request could use them.
    stored_first = psql(key_query);
    EXPECT_NE(stored_first.find("backup_encryption_key="), std::string::npos) << stored_first;
    EXPECT_NE(stored_first.find("flask_secret_key="), std::string::npos) << stored_first;
    p.terminate(10000ms);
    EXPECT_EQ(p.exit_code(), 0) << stderr_text();
  }
  const std::string first_log = qc::read_file(base / "logs" / "app.log");
  // PostgreSQL words a missing table in its own message language, so both the English and the
  // Polish wording are looked for.
  EXPECT_EQ(first_log.find("does not exist"), std::string::npos) << first_log;
  EXPECT_EQ(first_log.find("nie istnieje"), std::string::npos) << first_log;
  EXPECT_EQ(first_log.find("set_setting"), std::string::npos) << first_log;
  EXPECT_EQ(first_log.find(" - ERROR - "), std::string::npos) << first_log;
  {
    qc::Process p(start_options());
    ASSERT_TRUE(wait_until_serving(p, port)) << stderr_text();
    httplib::Client client("127.0.0.1", port);
    // No sign-in happens in this run. The old cookie is accepted only if the second start uses the
    // same signing key as the first.
    auto me = client.Get("/api/me", httplib::Headers{{"Cookie", cookie}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200) << "a first-run cookie must survive a restart: " << me->body;
    p.terminate(10000ms);
  }
  // Neither key was replaced by the second start.
  EXPECT_EQ(psql(key_query), stored_first);
}

TEST_F(LauncherTest, RestartRightAfterKeepAliveTrafficServes) {
  const int port = free_port();
  auto o = options({{"QUORV_WAITRESS_PORT", std::to_string(port)}, {"QUORV_AUTO_KILL_STALE_PORT", "0"}});
  {
    qc::Process p(o);
    ASSERT_TRUE(wait_until_serving(p, port)) << stderr_text();
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    for (int i = 0; i < 100; ++i) {
      auto r = client.Get("/healthz");
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->status, 200) << i;
    }
    // The server ends while the client's connection is open: its side of the
    // connections waits in TIME-WAIT.
    p.terminate(10000ms);
    EXPECT_EQ(p.exit_code(), 0);
  }
  // The same options mean the same port. On Linux a listener without SO_REUSEADDR is refused a
  // port that has connections in TIME-WAIT, so reaching the serving state is the point of the
  // test.
  qc::Process again(o);
  ASSERT_TRUE(wait_until_serving(again, port)) << stderr_text();
  again.terminate(10000ms);
  EXPECT_EQ(again.exit_code(), 0);
}

TEST_F(LauncherTest, ProgramFindsItsFilesFromItsOwnLocation) {
  // An installed copy (<prefix>/bin and <prefix>/share/quorvane), started
  // from elsewhere without QUORV_BASE_DIR: it serves its pages and writes its
  // log beside them.
  const fs::path prefix = dir_ / "prefix";
  const fs::path share = link_sources(prefix / "share" / "quorvane");
  fs::create_directories(prefix / "bin");
  // A real copy, since a symlink could be resolved back to the build folder and its surroundings.
  fs::copy_file(fs::path(QV_BINARY_DIR) / "quorvane", prefix / "bin" / "quorvane");
  const int port = free_port();
  // The configuration administrator makes it a configured installation.
  auto o = options({{"QUORV_WAITRESS_PORT", std::to_string(port)}, {"QUORV_PASSWORD", "Launcher#Admin1"}});
  o.argv = {(prefix / "bin" / "quorvane").string()};
  o.env_add.erase("QUORV_BASE_DIR");
  o.env_remove.push_back("QUORV_BASE_DIR");
  // From the root folder, relative paths cannot lead to the templates by chance.
  o.cwd = "/";
  qc::Process p(o);
  ASSERT_TRUE(wait_until_serving(p, port)) << stderr_text();
  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("name=\"password\""), std::string::npos) << page->body;
  p.terminate(10000ms);
  // The log lying under `share` shows which folder the program took as its base.
  EXPECT_NE(qc::read_file(share / "logs" / "app.log").find("port=" + std::to_string(port)), std::string::npos);
}

TEST_F(LauncherTest, BaseFolderWithoutTemplatesEndsTheStartNamingIt) {
  const fs::path empty = dir_ / "empty base";
  fs::create_directories(empty);
  // A free port is given so that the port guard cannot be what ends this start.
  qc::Process p(options({{"QUORV_BASE_DIR", empty.string()}, {"QUORV_WAITRESS_PORT", std::to_string(free_port())}}));
  auto code = p.wait(120s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(stderr_text().find(empty.string()), std::string::npos) << stderr_text();
  EXPECT_EQ(stderr_text().find("Start Waitress"), std::string::npos) << stderr_text();
}

TEST_F(LauncherTest, UnreachableDatabaseStillServesOnTheInstallationKey) {
  const fs::path base = own_base_dir();
  const int port = free_port();
  // Port 1 on the loopback address normally has no listener, so connecting fails at once. With no
  // database to read a key from, the key comes from the environment: 32 random bytes in base64url,
  // the form of a Fernet key.
  auto o = options({{"QUORV_BASE_DIR", base.string()},
                    {"QUORV_WAITRESS_PORT", std::to_string(port)},
                    {"QUORV_SERVER", "127.0.0.1"},
                    {"QUORV_PG_PORT", "1"},
                    {"QUORV_FERNET_KEY", qc::base64url_encode(qc::random_bytes(32))}});
  // options() lists this variable for removal, so it is taken off that list to let the key given
  // above reach the program.
  o.env_remove.erase(std::remove(o.env_remove.begin(), o.env_remove.end(), "QUORV_FERNET_KEY"), o.env_remove.end());
  qc::Process p(o);
  ASSERT_TRUE(wait_until_serving(p, port)) << stderr_text();
  p.terminate(10000ms);
  EXPECT_NE(stderr_text().find("Baza aplikacji jest niedostępna przy starcie"), std::string::npos) << stderr_text();
}

// The program in helper mode against the stand-in Engine: the swap, a failed
// stop put right, and a missing target ending before any change.
TEST(LauncherMode, UpdateHelperSwapsTheContainerOnTheEngine) {
  struct Case {
    const char* failing_route;  // "" for none
    int exit_code;
    const char* image;
  } cases[] = {{"", 0, "app:2"}, {"POST /v1.41/containers/quorvane/stop", 1, "app:1"}};
  for (const auto& c : cases) {
    qv_test::FakeEngine fake;
    const std::string old_id = fake.add_container(
        "quorvane", "app:1", nlohmann::ordered_json{{"Config", {{"Env", {"QUORV_FERNET_KEY=k-9f2c1e77"}}}}});
    // The injected error repeats the container's key in its message, so a helper that printed the
    // Engine's answer unchanged would fail the stderr check below.
    if (*c.failing_route) fake.inject(c.failing_route, {500, R"({"message":"no; QUORV_FERNET_KEY=k-9f2c1e77"})"});
    qc::ProcessOptions o;
    o.argv = {std::string(QV_BINARY_DIR) + "/quorvane", "--apply-docker-update"};
    o.env_add = {{"QUORV_UPDATE_IMAGE", "app:2"}, {"QUORV_DOCKER_SOCK", fake.path()}};
    // Without a target the helper works on the container named `quorvane`, the name used for the
    // one added above.
    o.env_remove = {"QUORV_UPDATE_TARGET"};
    qc::Process p(o);
    auto out = p.communicate(120s);
    EXPECT_EQ(out.exit_code, c.exit_code) << out.err;
    EXPECT_EQ(out.err.find("k-9f2c1e77"), std::string::npos) << out.err;
    const auto all = fake.containers();
    ASSERT_EQ(all.size(), 1u) << out.err;
    EXPECT_EQ(all[0].name, "quorvane");
    EXPECT_EQ(all[0].image, c.image);
    EXPECT_EQ(all[0].state, "running");
    // A successful swap makes a new container with a new id; a failed one must keep the old
    // container itself, not a copy of it. So the ids match exactly when the exit code is not 0.
    EXPECT_EQ(all[0].id == old_id, c.exit_code != 0);
  }
  // This Engine holds no containers, so the lookup of the target fails and the helper ends with 1.
  qv_test::FakeEngine empty;
  qc::ProcessOptions o;
  o.argv = {std::string(QV_BINARY_DIR) + "/quorvane", "--apply-docker-update"};
  o.env_add = {{"QUORV_UPDATE_IMAGE", "app:2"}, {"QUORV_DOCKER_SOCK", empty.path()}};
  qc::Process p(o);
  auto out = p.communicate(120s);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("container not found: quorvane"), std::string::npos) << out.err;
}
