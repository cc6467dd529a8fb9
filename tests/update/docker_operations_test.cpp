// Container and image operations of the Engine client, own-container
// discovery and the creation spec, against the stand-in Engine.
#include <gtest/gtest.h>

#include <fstream>

#include "update/docker_engine.hpp"
#include "fake_engine.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

using qv_test::FakeEngine;
using J = nlohmann::ordered_json;

// Returns the message of an Engine error, or "none" when nothing was thrown. Other exception types
// are not caught, so they fail the test.
std::string engine_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const DockerEngineError& e) {
    return e.what();
  }
  return "none";
}

TEST(ContainerOperations, QuietAnswersAndRaisedOnes) {
  FakeEngine fake;
  const DockerEngine engine(fake.path(), 5);
  // A 304 is quiet for stop and start, as is a 404 for stop and remove: the wanted state already
  // holds. A rename has no such excuse, so its 404 raises. A 201 whose Id is blank raises as well,
  // because the caller could not address the new container.
  struct Case {
    const char* route;
    int status;
    std::function<void()> call;
    const char* error;  // "none" when quiet
  } cases[] = {
      {"POST /v1.41/containers/c/stop", 304, [&] { engine.stop_container("c"); }, "none"},
      {"POST /v1.41/containers/c/stop", 404, [&] { engine.stop_container("c"); }, "none"},
      {"POST /v1.41/containers/c/stop", 500, [&] { engine.stop_container("c"); }, "stop container HTTP 500: e"},
      {"POST /v1.41/containers/c/start", 304, [&] { engine.start_container("c"); }, "none"},
      {"DELETE /v1.41/containers/c", 404, [&] { engine.remove_container("c"); }, "none"},
      {"DELETE /v1.41/containers/c", 409, [&] { engine.remove_container("c", false); }, "remove container HTTP 409: e"},
      {"POST /v1.41/containers/c/rename", 404, [&] { engine.rename_container("c", "d"); },
       "rename container HTTP 404: e"},
      {"POST /v1.41/containers/create", 409, [&] { engine.create_container("c", J::object()); },
       "create container HTTP 409: e"},
      {"POST /v1.41/containers/create", 201, [&] { engine.create_container("c", J::object()); },
       "create container: missing Id"},
  };
  for (const auto& c : cases) {
    // Several cases share a route, so answers left from the case before are removed first.
    fake.clear_injected();
    // The 201 case gets an Id of spaces only; the others get "e", which then appears at the end of
    // the expected message.
    fake.inject(c.route, {c.status, c.status == 201 ? R"({"Id":"  "})" : "e"});
    EXPECT_EQ(engine_error(c.call), c.error) << c.route << " " << c.status;
  }
  fake.clear_injected();
  EXPECT_EQ(engine_error([&] { engine.inspect_container("a/b"); }), "container not found: a/b");
  // The slash in the id is escaped as %2F, so the id stays a single path segment.
  EXPECT_EQ(fake.seen().back().target, "/v1.41/containers/a%2Fb/json");
  // The Id is trimmed: " abc" with a newline comes back as "abc".
  fake.inject("POST /v1.41/containers/create", {201, "{\"Id\": \" abc\\n\"}"});
  EXPECT_EQ(engine.create_container("new one", J{{"Image", "app:\u00e9"}, {"Tty", false}}), "abc");
  // In the query a space becomes "+".
  EXPECT_EQ(fake.seen().back().target, "/v1.41/containers/create?name=new+one");
  // The body is pure ASCII: the expected raw string holds a literal backslash escape where the
  // spec had the character itself.
  EXPECT_EQ(fake.seen().back().body, R"({"Image": "app:\u00e9", "Tty": false})");

  // The wait is cut to whole seconds, 2.7 to 2, not rounded.
  engine.stop_container("x", 2.7);
  EXPECT_EQ(fake.seen().back().target, "/v1.41/containers/x/stop?t=2");
  EXPECT_TRUE(engine.list_containers().is_array());
  EXPECT_EQ(fake.seen().back().target, "/v1.41/containers/json?all=1");
  // An answer that is valid JSON but not a list counts as no containers.
  fake.inject("GET /v1.41/containers/json", {200, "{}"});
  EXPECT_EQ(engine.list_containers(false), J::array());
  EXPECT_EQ(fake.seen().back().target, "/v1.41/containers/json?all=0");
  fake.inject("GET /v1.41/containers/json", {200, "{not json"});
  // Not DockerEngineError: the reader's own refusal.
  try {
    (void)engine.list_containers();
    ADD_FAILURE() << "an answer that is not JSON was taken";
  } catch (const DockerEngineError& e) {
    // This handler stands before the one for std::runtime_error, so an Engine error is reported as
    // such and cannot be taken for the expected refusal.
    ADD_FAILURE() << "an Engine error for a body that is not JSON: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Engine answer is not JSON");
  }
}

TEST(ImageOperations, SplitPullAndInspect) {
  const std::string digest = "@sha256:" + std::string(64, 'f');
  // A colon starts a tag only after the last slash, so "reg:5000/team/app" keeps its port and gets
  // "latest". A reference with a digest stays whole and has an empty tag. "app:" also gives an
  // empty tag, because the separator is there even though nothing follows it.
  struct Case {
    std::string image, repo, tag;
  } cases[] = {
      {"app", "app", "latest"},
      {"app:1.4.2", "app", "1.4.2"},
      {"reg:5000/team/app", "reg:5000/team/app", "latest"},
      {"reg:5000/team/app:2.1", "reg:5000/team/app", "2.1"},
      {"app" + digest, "app" + digest, ""},
      {"app:1.0" + digest, "app:1.0" + digest, ""},
      {"  app:7 ", "app", "7"},
      {"app:", "app", ""},
      {":beta", "", "beta"},
      {"", "", "latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_image(c.image), std::make_pair(c.repo, c.tag)) << c.image;

  FakeEngine fake;
  const DockerEngine engine(fake.path(), 5);
  std::vector<std::pair<int, std::string>> calls;
  engine.pull_image("reg:5000/team/app:2.1", [&](int p, const std::string& m) { calls.emplace_back(p, m); });
  EXPECT_EQ(fake.seen().back().target, "/v1.41/images/create?fromImage=reg%3A5000%2Fteam%2Fapp&tag=2.1");
  // A pull reports once, with 100, after it has succeeded.
  EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>{{100, "docker pull reg:5000/team/app:2.1"}}));
  engine.pull_image("app" + digest);
  // For a pinned image the tag parameter is still sent, but empty.
  EXPECT_EQ(fake.seen().back().target, "/v1.41/images/create?fromImage=app%40sha256%3A" + std::string(64, 'f') + "&tag=");
  fake.inject("POST /v1.41/images/create", {404, "{\"message\":\"it's gone\"}\n"});
  calls.clear();
  // The Engine's answer is quoted as a byte literal: wrapped in b'...', with the apostrophe and
  // the newline escaped.
  EXPECT_EQ(engine_error([&] { engine.pull_image("app:9", [&](int p, const std::string& m) { calls.emplace_back(p, m); }); }),
            "docker pull HTTP 404: b'{\"message\":\"it\\'s gone\"}\\n'");
  // A failed pull must not report progress, least of all 100.
  EXPECT_TRUE(calls.empty());

  EXPECT_EQ(engine_error([&] { engine.inspect_image("reg:5000/team/other:2.1"); }),
            "image not found: reg:5000/team/other:2.1");
  // Unlike a container id, an image name keeps its slashes and colons in the path.
  EXPECT_EQ(fake.seen().back().target, "/v1.41/images/reg:5000/team/other:2.1/json");
  // This image is known to the fake only because the pull above asked for it.
  EXPECT_EQ(engine.inspect_image("reg:5000/team/app:2.1")["RepoTags"][0], "reg:5000/team/app:2.1");
  fake.inject("GET /v1.41/images/x/json", {500, "e"});
  EXPECT_EQ(engine_error([&] { engine.inspect_image("x"); }), "inspect image HTTP 500: e");
  (void)engine_error([&] { engine.inspect_image("a b"); });
  // In a path a space becomes %20, not the "+" used in a query.
  EXPECT_EQ(fake.seen().back().target, "/v1.41/images/a%20b/json");
}

TEST(ImageOperations, LoadStreamsInPiecesWithProgress) {
  FakeEngine fake;
  fake.set_loaded_reference("app:2.1");
  const DockerEngine engine(fake.path(), 5);
  qv_test::TempDir dir;
  // Writes a file of the given size and returns its path; the temporary stream is closed before
  // the path is used.
  auto make = [&](const std::string& name, std::size_t size) {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 't');
    return p.string();
  };
  std::vector<std::pair<int, std::string>> calls;
  const auto record = [&](int p, const std::string& m) { calls.emplace_back(p, m); };
  EXPECT_EQ(engine.load_image(make("three.tar", 3 * 1048576), record), "app:2.1");
  // The file goes out in pieces of 1 MiB: one of three gives 33, two give 66. The last piece would
  // give 100 but is held at 99, since 100 is kept for the Engine's confirmation.
  EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>{
                       {33, "docker load 33%"}, {66, "docker load 66%"}, {99, "docker load 99%"},
                       {100, "docker load ok app:2.1"}}));
  EXPECT_EQ(fake.seen().back().headers.at("Content-Type"), "application/x-tar");
  EXPECT_EQ(fake.seen().back().body.size(), 3u * 1048576);
  calls.clear();
  // One byte over 1 MiB makes two pieces. The first already rounds down to 99 and the second is
  // held there, so with the final report there are three calls.
  engine.load_image(make("two.tar", 1048577), record);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, 99);
  EXPECT_EQ(calls[1].first, 99);
  calls.clear();
  fake.set_loaded_reference("");
  // An empty file has no pieces and so no progress before the final report. Without a reported
  // name the result is empty and the message ends at "ok".
  EXPECT_EQ(engine.load_image(make("empty.tar", 0), record), "");
  EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>{{100, "docker load ok"}}));
  EXPECT_EQ(fake.seen().back().headers.at("Content-Length"), "0");
  const auto before = fake.connections();
  EXPECT_THROW(engine.load_image((dir.path() / "absent.tar").string()), std::exception);
  // The file is opened before the connection, so an absent file never reaches the Engine.
  EXPECT_EQ(fake.connections(), before);
  fake.inject("POST /v1.41/images/load", {500, std::string(500, 'x')});
  // Of the 500 bytes in the answer only the first 400 are quoted.
  EXPECT_EQ(engine_error([&] { engine.load_image(make("one.tar", 10)); }),
            "docker load HTTP 500: b'" + std::string(400, 'x') + "'");

  // The last name found wins, whether it comes from a stream or status field or from plain text.
  // An "image ID" line gives no name. Lines also end at U+2028, form feed and the \x1e separator,
  // so a name must stop there.
  struct Parse {
    std::string text, name;
  } parses[] = {
      {"{\"stream\":\"Loaded image: app:2.1\\n\"}", "app:2.1"},
      {"{\"stream\":\"Loaded image ID: sha256:abc\\n\"}", ""},
      {"{\"stream\":\"Loaded image: a:1\"}\r\n\n  \n{\"stream\":\"Loaded image: b:2\"}", "b:2"},
      {"Loaded image: app:2.1", "app:2.1"},
      {"{\"status\":\"Loaded image: app:3\"}", "app:3"},
      {"Loaded image: a:1\u2028{\"stream\":\"Loaded image: b:2\"}", "b:2"},
      {"Loaded image: a:1\fLoaded image: c:3\x1e", "c:3"},
  };
  for (const auto& p : parses) EXPECT_EQ(parse_loaded_image(p.text), p.name) << p.text;
  // An error in the output outweighs an image loaded before it, and its text comes from "error",
  // not from "errorDetail".
  EXPECT_EQ(engine_error([] {
              parse_loaded_image("{\"stream\":\"Loaded image: a:1\"}\n{\"errorDetail\":{\"message\":\"x\"},\"error\":\"bad tar\"}");
            }),
            "bad tar");
}

TEST(OwnContainer, DiscoveryOrder) {
  FakeEngine fake;
  const DockerEngine engine(fake.path(), 5);
  qv_test::ScopedEnv env;
  // The zeroed buffer and the size reduced by one keep the name terminated even if it is cut.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  env.set("QUORV_CONTAINER_NAME", std::nullopt);
  // The container named after the host is added first, so finding "quorvane" shows that the
  // default name is tried before the host name.
  fake.add_container(host, "app:1");
  const std::string named = fake.add_container("quorvane", "app:1");
  EXPECT_EQ(find_self_container(engine)->at("Id"), named);
  EXPECT_EQ(fake.seen().size(), 1u);  // no list request
  // The configured name is trimmed and tried first; as no such container exists, the search goes
  // on by host name.
  env.set("QUORV_CONTAINER_NAME", std::string("  elsewhere  "));
  const auto by_host = find_self_container(engine);
  EXPECT_EQ(fake.seen()[1].target, "/v1.41/containers/elsewhere/json");
  ASSERT_TRUE(by_host.has_value());
  // The Engine puts a slash in front of container names, so the search has to match the host name
  // without it.
  EXPECT_EQ(by_host->at("Name"), std::string("/") + host);
}

TEST(OwnContainer, HostNameTests) {
  FakeEngine fake;
  const DockerEngine engine(fake.path(), 5);
  qv_test::ScopedEnv env;
  env.set("QUORV_CONTAINER_NAME", std::string("absent"));
  std::string host;
  // The source reads the local variable by reference, so assigning to host is enough to change the
  // answer. It has to be cleared at the end, before that variable goes away.
  detail::set_host_name_source([&] { return host; });
  const std::string first = fake.add_container("web1", "app:1");
  const std::string second = fake.add_container("other", "app:1");
  struct Case {
    std::string host, id;  // id "" for none
  } cases[] = {
      {"", ""},                               // no host name: no list request
      {second.substr(0, 12), second},         // the first 12 characters of an id
      {second.substr(0, 12) + "-long", second},
      {"web1", first},                        // by name
      {"Web1", ""},                           // names are case-sensitive
  };
  for (const auto& c : cases) {
    host = c.host;
    const auto before = fake.seen().size();
    const auto found = find_self_container(engine);
    EXPECT_EQ(found ? found->at("Id").get<std::string>() : std::string(), c.id) << c.host;
    if (c.host.empty()) {
      // The single request is the failed lookup of "absent"; without a host name there is nothing
      // to compare a list with.
      EXPECT_EQ(fake.seen().size(), before + 1);
    }
  }
  // An id that matches but cannot be inspected moves the search on.
  host = "web1";
  fake.inject("GET /v1.41/containers/" + first + "/json", {500, "e"});
  EXPECT_FALSE(find_self_container(engine).has_value());
  // A failed list request is an error of the search itself and is raised, whereas a failed
  // inspection of one candidate merely skips it.
  fake.inject("GET /v1.41/containers/json", {500, "e"});
  EXPECT_THROW(find_self_container(engine), DockerEngineError);
  detail::set_host_name_source({});
}

TEST(OwnContainer, SpecFromInspect) {
  // A null Config must yield defaults for each field. In HostConfig, false and 0 are real values
  // and are kept, while the empty Dns list, Mounts and the unknown key do not reach the result.
  const J info = {{"Config", nullptr},
                  {"HostConfig",
                   {{"Privileged", false}, {"Memory", 0}, {"Dns", J::array()}, {"NetworkMode", "host"},
                    {"Binds", J::array({"/d:/data", "/var/run/docker.sock:/var/run/docker.sock"})},
                    {"Mounts", J::array({{{"Type", "bind"}}})}, {"Unknown", 1}}},
                  {"NetworkSettings", {{"Networks", {{"n1", J::object()}}}}}};
  const J spec = spec_from_inspect(info, "app:2");
  // The key order is the function's own, not that of the input: Binds comes first although it was
  // given fifth. The socket bind forces User "0:0", and with "host" networking no NetworkingConfig
  // is written.
  EXPECT_EQ(spec.dump(),
            R"({"Image":"app:2","Env":[],"Cmd":null,"Entrypoint":null,"Labels":{},"WorkingDir":"","ExposedPorts":{},)"
            R"("Hostname":"","User":"0:0","Tty":false,"OpenStdin":false,"StopSignal":"SIGTERM","HostConfig":)"
            R"({"Binds":["/d:/data","/var/run/docker.sock:/var/run/docker.sock"],"Memory":0,"Privileged":false,)"
            R"("NetworkMode":"host"}})");
  // No socket is bound here, so User stays "1000"; an empty StopSignal falls back to SIGTERM.
  J user_net = {{"Config", {{"User", "1000"}, {"Tty", nullptr}, {"StopSignal", ""}}},
                {"HostConfig", {{"NetworkMode", "appnet"}}},
                {"NetworkSettings", {{"Networks", {{"zeta", {{"IPAddress", "1.2.3.4"}}}, {"alpha", J::object()}}}}}};
  const J s2 = spec_from_inspect(user_net, "app:2");
  EXPECT_EQ(s2["User"], "1000");
  EXPECT_EQ(s2["StopSignal"], "SIGTERM");
  EXPECT_FALSE(s2["HostConfig"].contains("NetworkMode"));
  // Networks are carried over by name and in their given order, but the old address is dropped, so
  // the new container does not claim it.
  EXPECT_EQ(s2["NetworkingConfig"].dump(), R"({"EndpointsConfig":{"zeta":{},"alpha":{}}})");
  // With no networks left the key is omitted, not written as an empty object.
  user_net["NetworkSettings"]["Networks"] = J::object();
  EXPECT_FALSE(spec_from_inspect(user_net, "app:2").contains("NetworkingConfig"));
}

}  // namespace
}  // namespace quorvane::update
