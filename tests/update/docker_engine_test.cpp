// The Engine client's transport against the stand-in Engine, and the
// readiness probe built on it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "update/app_updater.hpp"
#include "update/docker_engine.hpp"
#include "fake_engine.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

using qv_test::FakeEngine;

// Puts the kind of error in front of its text, so one string comparison checks both type and
// message. An exception of another type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DockerEngineError& e) {
    return std::string("engine: ") + e.what();
  } catch (const DockerProtocolError& e) {
    return std::string("protocol: ") + e.what();
  }
  return "none";
}

TEST(DockerTransport, SocketPathFromTheEnvironment) {
  qv_test::ScopedEnv env;
  // Unset, empty and blank values all mean the default; other values are trimmed.
  for (const auto& [value, path] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, DEFAULT_SOCK}, {"", DEFAULT_SOCK}, {"   ", DEFAULT_SOCK}, {" /run/x.sock ", "/run/x.sock"}}) {
    env.set("QUORV_DOCKER_SOCK", value);
    EXPECT_EQ(docker_socket_path(), path);
  }
  // The variable still holds the loop's last value, " /run/x.sock ", so this shows that a client
  // built without a path does not consult the environment.
  EXPECT_EQ(DockerEngine().socket_path(), DEFAULT_SOCK);
}

TEST(DockerTransport, SocketFailures) {
  qv_test::TempDir dir;
  const std::string missing = (dir.path() / "none.sock").string();
  // A path that does not exist gets its own message, distinct from a failed connection.
  EXPECT_EQ(error_of([&] { DockerEngine(missing).request("GET", "/_ping"); }), "engine: docker.sock missing: " + missing);
  EXPECT_FALSE(docker_socket_usable(missing));

  // A socket file nobody listens on.
  const std::string dead = (dir.path() / "dead.sock").string();
  {
    // bind creates the socket file and close does not remove it, so the path exists while a
    // connection to it is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Only the start is compared, since the rest depends on the system's error text.
  EXPECT_EQ(error_of([&] { DockerEngine(dead).request("GET", "/_ping"); }).rfind("engine: docker.sock: ", 0), 0u);
  const std::string plain = (dir.path() / "file").string();
  std::ofstream(plain) << "x";
  EXPECT_FALSE(docker_socket_usable(plain));
}

TEST(DockerTransport, FramingsAndInjectedAnswers) {
  FakeEngine fake;
  DockerEngine engine(fake.path(), 1);
  EXPECT_TRUE(engine.ping());
  EXPECT_TRUE(docker_socket_usable(fake.path()));

  const std::string body = R"({"Id":"abc","Names":["/quorvane"],"Pad":")" + std::string(100, 'p') + "\"}";
  // The injected route is given without a query and still answers the request with "?all=1". The
  // same body is then sent in chunks and up to the end of the connection, and must arrive
  // unchanged both times.
  fake.inject("GET /v1.41/containers/json", {200, body, FakeEngine::Framing::chunked});
  EXPECT_EQ(engine.request("GET", "/containers/json?all=1").body, body);
  fake.inject("GET /v1.41/containers/json", {200, body, FakeEngine::Framing::close});
  EXPECT_EQ(engine.request("GET", "/containers/json").body, body);
  // request hands back an error status as an ordinary answer; turning it into an exception is left
  // to the caller.
  fake.inject("GET /v1.41/containers/json", {500, "boom", FakeEngine::Framing::length});
  const EngineAnswer failed = engine.request("GET", "/containers/json");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "boom");
  // An answer that breaks off early is a protocol error, not an Engine error.
  fake.inject("GET /v1.41/containers/json", {200, "cut", FakeEngine::Framing::early_close});
  EXPECT_EQ(error_of([&] { engine.request("GET", "/containers/json"); }).rfind("protocol: ", 0), 0u);

  // What went out: the prefix, Host, the length rules.
  engine.request("POST", "/containers/x/start");
  engine.request("POST", "/containers/create", std::string(), "");
  engine.request("POST", "/images/load", std::string("{}"), "application/json");
  const auto seen = fake.seen();
  ASSERT_GE(seen.size(), 3u);
  const auto& start = seen[seen.size() - 3];
  EXPECT_EQ(start.target, "/v1.41/containers/x/start");
  EXPECT_EQ(start.headers.at("Host"), "localhost");
  // A POST without a body still states a length of zero.
  EXPECT_EQ(start.headers.at("Content-Length"), "0");
  // An empty content type leaves the header out altogether.
  EXPECT_EQ(seen[seen.size() - 2].headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen.back().headers.at("Content-Type"), "application/json");
  EXPECT_EQ(seen.back().body, "{}");

  // ping wants a good status and the text "OK" together: "ok" fails on letter case, a 500 fails
  // despite the right text, and a trailing newline is tolerated.
  fake.inject("GET /v1.41/_ping", {200, "ok", FakeEngine::Framing::length});
  EXPECT_FALSE(engine.ping());
  fake.inject("GET /v1.41/_ping", {500, "OK", FakeEngine::Framing::length});
  EXPECT_FALSE(engine.ping());
  fake.inject("GET /v1.41/_ping", {200, "OK\n", FakeEngine::Framing::length});
  EXPECT_TRUE(engine.ping());
}

TEST(DockerTransport, ASilentEngineTimesOut) {
  FakeEngine fake;
  fake.inject("GET /v1.41/info", {200, "", FakeEngine::Framing::silence});
  // The short limit of 0.3 seconds keeps the test quick. Running out of time counts as an Engine
  // error, not as a broken answer.
  const std::string e = error_of([&] { DockerEngine(fake.path(), 0.3).request("GET", "/info"); });
  EXPECT_EQ(e.rfind("engine: docker.sock: ", 0), 0u) << e;
  EXPECT_NE(e.find("timed out"), std::string::npos) << e;
}

TEST(DockerTransport, StatusCheckAndItsCut) {
  // Just the 2xx range passes, with 199 and 300 as its outer neighbours. 304 raises here, so
  // operations that accept it have to deal with it before this check.
  for (int ok : {200, 201, 204, 299}) EXPECT_NO_THROW(DockerEngine::raise_http(ok, "", "start container"));
  for (int bad : {199, 300, 304, 404, 500})
    EXPECT_THROW(DockerEngine::raise_http(bad, "", "start container"), DockerEngineError);
  EXPECT_EQ(error_of([] { DockerEngine::raise_http(404, "", "inspect image"); }), "engine: inspect image HTTP 404: ");
  // The text is cut at 400 bytes: 399 letters plus the first half of a two-byte character. The
  // half left over is shown as the replacement character U+FFFD.
  std::string long_body = std::string(399, 'a') + "\xc3\xa9" + std::string(600, 'b');
  const std::string msg = error_of([&] { DockerEngine::raise_http(500, long_body, "x"); });
  EXPECT_EQ(msg, "engine: x HTTP 500: " + std::string(399, 'a') + "\xef\xbf\xbd");
  // Environment values and QUORV_* secrets never show.
  EXPECT_EQ(mask_engine_text(R"({"Env":["QUORV_FERNET_KEY=abc123","PLAIN=visible-value"]})", {"PLAIN=visible-value"}),
            R"({"Env":["QUORV_FERNET_KEY=***","PLAIN=***"]})");
}

class ProbeTest : public ::testing::Test {
 protected:
  qv_test::Installation inst_{"docker", std::string("")};
};

// The compose folder is checked before the socket, and both issues are reported together, joined
// by "; ".
TEST_F(ProbeTest, DockerIssuesInOrder) {
  qv_test::TempDir compose;
  const std::string sock = (compose.path() / "none.sock").string();
  inst_.env().set("QUORV_DOCKER_SOCK", sock);
  const std::string sock_issue = "cannot talk to Docker Engine at " + sock +
                                 " \u2014 mount /var/run/docker.sock and run the container as root (the image user is "
                                 "non-root)";
  // In order: a blank setting, a plain file where a folder is needed, and a folder whose .env is
  // itself a folder. The paths are only named here and are created below, before the loop.
  struct Case {
    std::optional<std::string> dir;
    std::string first_issue;
  } cases[] = {
      {"   ", "QUORV_COMPOSE_DIR is unset \u2014 compose must mount the install dir at /host-compose"},
      {(compose.path() / "file").string(), "compose dir not mounted: " + (compose.path() / "file").string()},
      {compose.path().string(), ".env missing in " + compose.path().string()},
  };
  std::ofstream(compose.path() / "file") << "x";
  std::filesystem::create_directory(compose.path() / ".env");  // a folder is not the file
  for (const auto& c : cases) {
    inst_.env().set("QUORV_COMPOSE_DIR", c.dir);
    const ojson r = probe_apply();
    EXPECT_EQ(r["supported"], false);
    // An unsupported probe still names a mode, the ZIP fallback, along with the command that
    // enables the update.
    EXPECT_EQ(r["mode"], "docker_zip_fallback");
    EXPECT_EQ(r["reason_key"], "update_docker_needs_sock");
    EXPECT_EQ(r["detail"], c.first_issue + "; " + sock_issue);
    EXPECT_EQ(r["enable_cmd"], DOCKER_ENABLE_CMD);
  }
  FakeEngine fake;
  // The folder called .env has to go before a real file can take its name.
  std::filesystem::remove(compose.path() / ".env");
  std::ofstream(compose.path() / ".env") << "QUORV_IMAGE=app:1\n";
  // QUORV_COMPOSE_DIR keeps the last case's value, the compose folder itself, so with the file and
  // a live socket in place nothing is left to complain about.
  inst_.env().set("QUORV_DOCKER_SOCK", fake.path());
  EXPECT_EQ(probe_apply(ojson::object()).dump(),
            R"({"supported":true,"mode":"docker_socket","reason_key":"","detail":"","enable_cmd":""})");
  EXPECT_TRUE(docker_self_update_ready());
}

TEST(ProbeChannel, WindowsChannelIsRefusedOffWindows) {
  qv_test::Installation inst("windows", std::string(""));
  EXPECT_EQ(probe_apply().dump(), R"({"supported":false,"mode":"windows_installer","reason_key":"update_windows_not_windows"})");
  EXPECT_EQ(docker_apply_status().dump(), R"({"ready":false,"detail":"not docker","enable_cmd":""})");
  // The distribution in the record selects the Docker answer with its enable command, while the
  // installation itself is still a Windows one, hence "not docker".
  const ojson r = probe_apply({{"distribution", "docker"}});
  EXPECT_EQ(r["detail"], "not docker");
  EXPECT_EQ(r["enable_cmd"], DOCKER_ENABLE_CMD);
}

}  // namespace
}  // namespace quorvane::update
