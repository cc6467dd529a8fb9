// Release check: version order, versions in texts, the status record read
// from a loopback release server, its cache and the address rules.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "update/http_fetch.hpp"
#include "update/update_checker.hpp"
#include "stalling_server.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

using qv_test::Installation;
using qv_test::ReleaseServer;

// Version functions are checked with plain tables; the status tests then put an answer on a local
// server, ask for the record and compare its fields. An Installation names the manifest address,
// and its env() changes the settings under test. Server hit counts tell a cached or refused check
// from one that really made a request. Passing true asks past the cache, so a test that changes
// the served answer has to pass it, or it would read the earlier record. Where a fetch runs in the
// background, the test joins it before counting.
TEST(VersionOrder, TableOfPairs) {
  // Only digit runs count: "1.0.44-beta" ties with "1.0.44", but the 2 in "-rc2" is a fourth part
  // and makes that side greater. With an equal start the longer list wins, even by a zero. The
  // last pair is beyond 64 bits, so parts can't be compared as machine integers.
  struct Case {
    const char* left;
    const char* right;
    int order;  // compare_versions(left, right)
  } cases[] = {
      {"1.0.44-beta", "1.0.44", 0}, {"v1.0.45", "1.0.44", 1}, {"1.0.44.0", "1.0.44", 1},
      {"1.0.44-rc2", "1.0.44", 1},  {"1.0.0", "1.0", 1},      {"", "0", 0},
      {"", "no digits", 0},         {"1.10", "1.9", 1},       {"007", "7", 0},
      {"99999999999999999999999", "99999999999999999999998", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.left, c.right), c.order) << c.left << " vs " << c.right;
    // Swapping the sides must flip the sign, so each row also covers the "less than" result; ties
    // stay 0.
    EXPECT_EQ(compare_versions(c.right, c.left), -c.order) << c.right << " vs " << c.left;
    EXPECT_EQ(version_gt(c.left, c.right), c.order > 0);
  }
  EXPECT_EQ(parse_version("1.0.44-rc2"), (std::vector<std::string>{"1", "0", "44", "2"}));
  // Text without digits parses as a single "0", which is why "" ties with "0" and with "no digits"
  // above.
  EXPECT_EQ(parse_version("x"), (std::vector<std::string>{"0"}));
}

TEST(VersionFromText, Examples) {
  // A version needs at least two dotted parts and is cut after five, so "12" gives nothing and
  // "1.2.3.4.5.6" loses its 6. It may follow '/', ':' or '-' text or a leading v or V, but not
  // another letter as in "x1.2", nor a backslash.
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {
      {"registry/app:1.0.32", "1.0.32"}, {"Setup-1.0.32.exe", "1.0.32"}, {"v1.0.45", "1.0.45"},
      {"V1.0.45", "1.0.45"},             {"app-1.0.44-beta", "1.0.44"},  {"1.2.3.4.5.6", "1.2.3.4.5"},
      {"1.2", "1.2"},                    {"12", ""},                     {"x1.2", ""},
      {"registry/app:latest", ""},       {"  ", ""},                     {"a\\1.2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_text(c.text), c.version) << c.text;
  // "Setup.exe" holds no version, so the one in the download address is taken, ahead of the
  // fallback 1.0.40.
  EXPECT_EQ(channel_package_version({{"filename", "Setup.exe"}, {"download_url", "https://h/x/Setup-1.0.45.exe"}},
                                    "windows", " 1.0.40 "),
            "1.0.45");
  // The tag "latest" is no version, so the fallback is used, with its spaces trimmed.
  EXPECT_EQ(channel_package_version({{"image", "app:latest"}}, "docker", " 1.0.40 "), "1.0.40");
  EXPECT_EQ(channel_package_version(nullptr, "docker"), "");
}

// GoogleTest builds a new fixture for each test, so hit counts start from zero every time.
class StatusTest : public ::testing::Test {
 protected:
  // Speaks https; tests that need plain http build their own ReleaseServer(false).
  ReleaseServer server_;
  const std::string manifest_ = "/releases/release_manifest.json";

  std::unique_ptr<Installation> install(const std::string& channel) {
    auto i = std::make_unique<Installation>(channel, server_.url(manifest_));
    i->env().set("QUORV_UPDATE_CA_FILE", server_.ca_file());
    // Unset explicitly, so that plain http is refused unless a test allows it.
    i->env().set("QUORV_UPDATE_ALLOW_HTTP", std::nullopt);
    return i;
  }
  // Replaces the manifest's answer; the third field, empty here, is the redirect target used with
  // 3xx answers.
  void serve(int status, const std::string& body) { server_.serve(manifest_, {status, body, ""}); }
};

// `named`: a manifest was named, so its failure has a reason; none named
// is no failure.
void expect_no_manifest(const ojson& r, bool named = true) {
  EXPECT_FALSE(r["manifest_ok"].get<bool>());
  EXPECT_FALSE(r["update_available"].get<bool>());
  // No manifest was read: no latest version, and the reason is named.
  EXPECT_EQ(r["latest_version"], "");
  EXPECT_EQ(r["check_error"].get<std::string>().empty(), !named);
  // With nothing read, the channel version falls back to the running program's own version.
  EXPECT_EQ(r["channel_version"], config::APP_VERSION);
  EXPECT_EQ(r["release_url"], "https://releases.example.test");
  // The package records are empty objects, whereas a manifest that was read fills every key, if
  // only with "".
  EXPECT_EQ(r["windows"], ojson::object());
  EXPECT_EQ(r["docker"], ojson::object());
}

TEST_F(StatusTest, EmptyAddressMakesNoRequest) {
  // An address of white space only counts as no address, which is why no failure reason is
  // expected.
  Installation inst("docker", std::string("  "));
  expect_no_manifest(get_update_status(), false);
  EXPECT_EQ(server_.total_hits(), 0);
}

TEST_F(StatusTest, FailureIsCachedForAnHourAndForcedRefreshAsksAgain) {
  auto inst = install("docker");
  serve(404, "");
  double now = 1'000'000.0;
  // The clock reads `now` by reference, so the test moves time by assigning to it.
  detail::set_clock([&] { return now; });
  const ojson first = get_update_status();
  expect_no_manifest(first);
  EXPECT_EQ(server_.hits(manifest_), 1);
  EXPECT_EQ(server_.last_user_agent(), std::string("Quorvane/") + config::APP_VERSION);
  // The failed record is 3599.5 seconds old, just inside the hour, and must come back without a
  // request.
  now += 3599.5;
  EXPECT_EQ(get_update_status(), first);
  // This puts the clock 3600.5 seconds before the record was made; a negative age must not count
  // as stale.
  now -= 7200;  // the clock set back: still fresh
  EXPECT_EQ(get_update_status(), first);
  EXPECT_EQ(server_.hits(manifest_), 1);
  now = 1'000'000.0 + 3600;  // exactly an hour: stale
  (void)get_update_status();
  EXPECT_EQ(server_.hits(manifest_), 2);
  (void)get_update_status(true);
  // The record is zero seconds old here, so only the forced flag can explain the third hit.
  EXPECT_EQ(server_.hits(manifest_), 3);
}

TEST_F(StatusTest, BodiesWithoutAUsableManifest) {
  auto inst = install("docker");
  // In turn: an array, an object without a version, text that isn't JSON, a bare JSON string and
  // invalid UTF-8. Each must end in the same failure record, not an exception.
  for (const char* body : {"[1, 2]", "{}", "not json", "\"text\"", "\xff\xfe{}"}) {
    serve(200, body);
    expect_no_manifest(get_update_status(true));
  }
  // Over 1 MiB is refused however it is framed.
  serve(200, "{\"latest_version\": \"9.9.9\", \"pad\": \"" + std::string(1024 * 1024, 'x') + "\"}");
  // The padding alone is 1 MiB, so the body is just over the limit. It names a valid version, so
  // only its size can make it fail.
  expect_no_manifest(get_update_status(true));
}

TEST_F(StatusTest, OnlyLatestVersionForAContainerInstallation) {
  auto inst = install("docker");
  // Starts with a UTF-8 byte order mark and has spaces around the version; both must be dropped
  // before use.
  serve(200, "\xEF\xBB\xBF{\"latest_version\": \" 1.0.45 \"}");
  const ojson r = get_update_status(true);
  EXPECT_TRUE(r["manifest_ok"].get<bool>());
  EXPECT_EQ(r["distribution"], "docker");
  EXPECT_EQ(r["latest_version"], "1.0.45");
  EXPECT_EQ(r["channel_version"], "1.0.45");
  EXPECT_TRUE(r["update_available"].get<bool>());
  // The manifest names no image, so the default repository is tagged with the latest version, and
  // the pull command is built from that image.
  const ojson docker = {{"image", "registry.example.test/quorvane/app:1.0.45"},
                        {"pull_command", "docker pull registry.example.test/quorvane/app:1.0.45"},
                        {"compose_package_url", ""},
                        {"sha256", ""},
                        {"filename", ""},
                        {"instructions_key", "update_docker_instructions"}};
  EXPECT_EQ(r["docker"], docker);
  // Comparing the dumped text also fixes the order of the keys, which comparing objects need not
  // do.
  EXPECT_EQ(r["windows"].dump(),
            R"({"download_url":"","sha256":"","filename":"","instructions_key":"update_windows_instructions"})");
  // The record is the caller's own.
  ojson mine = get_update_status();
  mine["apply"] = true;
  // Changes a nested value as well as adding a key, so a shallow copy sharing data with the cache
  // would show up in the next read.
  mine["docker"]["image"] = "changed";
  EXPECT_EQ(get_update_status(), r);
}

TEST_F(StatusTest, WindowsPackageVersionAndValueRules) {
  auto inst = install("windows");
  serve(200, R"({"latest_version": "1.0.46", "release_notes_url": " https://notes.example.test/1.0.46 ",
    "channels": {"windows": {"filename": "Setup.exe", "download_url": "https://dl.example.test/Setup-1.0.45.exe",
                             "sha256": " ABCDEF "},
                 "docker": {"image": "   "}},
    "docker_image": "other/app:9.9.9"})");
  const ojson r = get_update_status(true);
  EXPECT_EQ(r["distribution"], "windows");
  // The installer's address says 1.0.45 while latest_version says 1.0.46: the version of the
  // package on offer wins.
  EXPECT_EQ(r["channel_version"], "1.0.45");
  EXPECT_TRUE(r["update_available"].get<bool>());
  EXPECT_EQ(r["release_url"], "https://notes.example.test/1.0.46");
  // The checksum is trimmed and lowercased, so " ABCDEF " becomes "abcdef".
  EXPECT_EQ(r["windows"]["sha256"], "abcdef");
  // White space only is chosen and then defaulted: the top-level image is not read.
  EXPECT_EQ(r["docker"]["image"], "registry.example.test/quorvane/app:1.0.46");

  serve(200, R"({"latest_version": "1.0.46", "channels": {"windows": {"filename": "Setup.exe"}}})");
  // Neither the file name nor an address holds a version now, so latest_version stands in.
  EXPECT_EQ(get_update_status(true)["channel_version"], "1.0.46");
}

// The manifest's release-notes link becomes a page's href: only a web
// address is kept, plain http only where updates may use it.
TEST_F(StatusTest, ReleaseNotesLinkIsAWebAddressOrTheDefault) {
  auto inst = install("docker");
  struct Case {
    const char* link;
    bool allow_http;
    const char* shown;
  };
  // The scheme is matched without regard to case but the link keeps its spelling. A link without a
  // scheme, without a host or with a space inside gives way to the default address. The last two
  // rows differ only in the http setting.
  const std::vector<Case> cases = {
      {"https://notes.example.test/1.0.46", false, "https://notes.example.test/1.0.46"},
      {"HTTPS://notes.example.test/x", false, "HTTPS://notes.example.test/x"},
      {"javascript:alert(document.cookie)", false, "https://releases.example.test"},
      {" JavaScript:alert(1)", false, "https://releases.example.test"},
      {"data:text/html,<script>x</script>", false, "https://releases.example.test"},
      {"//evil.example/x", false, "https://releases.example.test"},
      {"https:///path-only", false, "https://releases.example.test"},
      {"https://notes.example.test/a b", false, "https://releases.example.test"},
      {"http://notes.example.test/1", false, "https://releases.example.test"},
      {"http://notes.example.test/1", true, "http://notes.example.test/1"},
  };
  for (const auto& c : cases) {
    // Set anew for each row, because the setting is read when the record is built.
    inst->env().set("QUORV_UPDATE_ALLOW_HTTP", c.allow_http ? std::optional<std::string>("1") : std::nullopt);
    const ojson m = {{"latest_version", "1.0.46"}, {"release_notes_url", c.link}};
    EXPECT_EQ(status_from_manifest(m)["release_url"], c.shown) << c.link;
  }
}

TEST_F(StatusTest, PlainHttpIsRefusedBeforeAnyRequestUnlessAllowed) {
  ReleaseServer plain(false);
  plain.serve(manifest_, {200, R"({"latest_version": "1.0.45"})", ""});
  Installation inst("docker", plain.url(manifest_));
  inst.env().set("QUORV_UPDATE_ALLOW_HTTP", std::nullopt);
  expect_no_manifest(get_update_status(true));
  // A failure record alone could also come after a request; zero hits show that the address was
  // refused first.
  EXPECT_EQ(plain.total_hits(), 0);
  // Server and address stay the same, so the setting alone turns the refusal into a success.
  inst.env().set("QUORV_UPDATE_ALLOW_HTTP", std::string("1"));
  EXPECT_TRUE(get_update_status(true)["manifest_ok"].get<bool>());
  EXPECT_EQ(plain.total_hits(), 1);
}

TEST_F(StatusTest, CertificatesAreCheckedAndHttpsNeverRedirectsToHttp) {
  {
    // Without the test authority the server's certificate is not trusted.
    Installation inst("docker", server_.url(manifest_));
    inst.env().set("QUORV_UPDATE_CA_FILE", std::nullopt);
    serve(200, R"({"latest_version": "1.0.45"})");
    expect_no_manifest(get_update_status(true));
  }
  ReleaseServer plain(false);
  plain.serve(manifest_, {200, R"({"latest_version": "1.0.45"})", ""});
  auto inst = install("docker");
  // Plain http is allowed here on purpose: the redirect must then fail because it leaves https,
  // not because http is forbidden.
  inst->env().set("QUORV_UPDATE_ALLOW_HTTP", std::string("1"));
  server_.serve(manifest_, {302, "", plain.url(manifest_)});
  expect_no_manifest(get_update_status(true));
  EXPECT_EQ(plain.total_hits(), 0);
  // Within https, redirects are followed (five at most).
  server_.serve(manifest_, {302, "", server_.url("/r1")});
  server_.serve("/r1", {200, R"({"latest_version": "1.0.45"})", ""});
  EXPECT_TRUE(get_update_status(true)["manifest_ok"].get<bool>());
  // The manifest still redirects to /r1, which now redirects too, so reaching /r7 takes seven
  // redirects, over the five allowed. /r7 holds a good manifest, so only the limit can cause the
  // failure.
  for (int i = 1; i <= 6; ++i) server_.serve("/r" + std::to_string(i), {302, "", server_.url("/r" + std::to_string(i + 1))});
  server_.serve("/r7", {200, R"({"latest_version": "1.0.45"})", ""});
  expect_no_manifest(get_update_status(true));
}

TEST_F(StatusTest, PagesReadTheCacheAndAMissRefreshesInTheBackground) {
  auto inst = install("docker");
  serve(200, R"({"latest_version": "1.0.45"})");
  // The first read finds no record, answers at once without a manifest and starts the fetch on the
  // side.
  const ojson first = cached_update_status();
  EXPECT_FALSE(first["manifest_ok"].get<bool>());
  // Without this join the hit count and the next read would race with the background fetch.
  join_status_refresh();
  EXPECT_EQ(server_.hits(manifest_), 1);
  EXPECT_TRUE(cached_update_status()["manifest_ok"].get<bool>());
  EXPECT_EQ(server_.hits(manifest_), 1);
}

// A release server that is slow or says nothing: the answers for requests
// never wait for it, eight of them make one fetch, and the fetch ends at
// its overall limit even while bytes keep coming.
TEST(StalledReleaseServer, RequestsAnswerAtOnceAndTheFetchEndsAtItsLimit) {
  for (const auto mode : {qv_test::StallingServer::Mode::slow, qv_test::StallingServer::Mode::silent}) {
    SCOPED_TRACE(mode == qv_test::StallingServer::Mode::slow ? "slow" : "silent");
    qv_test::StallingServer stalling(mode);
    Installation inst("docker", stalling.url("/release_manifest.json"));
    inst.env().set("QUORV_UPDATE_ALLOW_HTTP", std::string("1"));
    // Long enough that no fetch can end while the answers below are made.
    detail::set_manifest_fetch_limit(std::chrono::minutes(10));
    // Each thread writes its own element and the vector isn't resized, so the references stay
    // valid and no lock is needed.
    std::vector<ojson> answers(8);
    std::vector<std::thread> askers;
    for (auto& answer : answers) askers.emplace_back([&answer] { answer = update_status_now(true); });
    for (auto& t : askers) t.join();
    for (const auto& answer : answers) {
      EXPECT_TRUE(answer["checking"].get<bool>());
      EXPECT_FALSE(answer["manifest_ok"].get<bool>());
    }
    EXPECT_TRUE(cached_update_status()["checking"].get<bool>());
    EXPECT_TRUE(status_refresh_running());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The answers don't wait for the connection, so it may not have been accepted yet; poll for
    // it, for 30 seconds at most.
    while (stalling.connections() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stalling.connections(), 1);
    // The fetch under way keeps the limit it started with: the process's
    // stop ends it, as at shutdown, and new fetches are refused after it;
    // here a short limit for a second fetch shows the limit itself.
    detail::set_manifest_fetch_limit(std::chrono::milliseconds(0));
    // Must come before the join, which would otherwise wait for a fetch allowed to run ten
    // minutes.
    stop_all_fetches();
    join_status_refresh();
    EXPECT_FALSE(status_refresh_running());
    // Without this the next fetch would be refused at once and never reach the time limit under
    // test.
    detail::allow_fetches_again();
    // Longer than the server's 300 ms between bytes, so in slow mode data arrives within the limit
    // and a timeout on idle time alone wouldn't end the fetch.
    detail::set_manifest_fetch_limit(std::chrono::milliseconds(800));
    const ojson record = get_update_status(true);
    EXPECT_FALSE(record["manifest_ok"].get<bool>());
    EXPECT_NE(record["check_error"].get<std::string>().find("timed out"), std::string::npos)
        << record["check_error"];
    // One connection from the shared background fetch and one from this forced check.
    EXPECT_EQ(stalling.connections(), 2);
    detail::set_manifest_fetch_limit(std::chrono::milliseconds(0));
  }
}

// A redirect is followed only to the manifest address's own scheme, host
// and port; the record never comes from another origin.
TEST(ManifestRedirects, FollowedOnlyWithinTheOrigin) {
  // Two servers on the same address differ only by port, which is enough to make them separate
  // origins.
  ReleaseServer home(false), other(false);
  const std::string manifest = "/release_manifest.json";
  Installation inst("docker", home.url(manifest));
  inst.env().set("QUORV_UPDATE_ALLOW_HTTP", std::string("1"));
  // Serves a usable manifest, so a redirect wrongly followed would show up as version 7.7.7 and as
  // a hit.
  other.serve(manifest, {200, R"({"latest_version": "7.7.7"})", ""});
  home.serve("/moved.json", {200, R"({"latest_version": "1.0.45"})", ""});
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    home.serve(manifest, {status, "", other.url(manifest)});
    ojson r = get_update_status(true);
    EXPECT_FALSE(r["manifest_ok"].get<bool>());
    EXPECT_NE(r["check_error"].get<std::string>().find("another origin"), std::string::npos) << r["check_error"];
    EXPECT_EQ(other.total_hits(), 0);
    home.serve(manifest, {status, "", home.url("/moved.json")});
    r = get_update_status(true);
    EXPECT_TRUE(r["manifest_ok"].get<bool>());
    EXPECT_EQ(r["latest_version"], "1.0.45");
  }
  // Another host name for the same server and port is another origin too.
  const int moved_hits = home.hits("/moved.json");
  std::string by_name = home.url("/moved.json");
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  home.serve(manifest, {302, "", by_name});
  EXPECT_FALSE(get_update_status(true)["manifest_ok"].get<bool>());
  // Compared with the count taken before, since the loop above already fetched this page once per
  // status.
  EXPECT_EQ(home.hits("/moved.json"), moved_hits);
}

}  // namespace
}  // namespace quorvane::update
