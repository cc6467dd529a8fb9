// General, log and history pages through the router, against a temporary
// installation folder that uses the real templates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "web/app.hpp"
#include "web/error_pages.hpp"
#include "web/general/general_pages.hpp"
#include "web/general/history_pages.hpp"
#include "web/general/log_pages.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, because opening the stream would not. The file is closed
// when the statement ends, so a request made right afterwards reads the full text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own installation folder and a router with the program's routes. Environment,
// configuration, setup state and current router belong to the whole process, so TearDown has to
// put each of them back for the tests that follow.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembers the variables before they are overwritten. No value means the variable was not
    // set, which TearDown must tell apart from one set to empty text.
    for (const char* name : {"QUORV_BASE_DIR", "QUORV_IGNORE_CONFIG_LOCAL", "QUORV_SERVER", "QUORV_PG_PORT"}) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The process id and the test's name keep parallel runs and the tests of one run apart.
    base_ = fs::temp_directory_path() / ("qv-web-pages-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "logs");
    // Links instead of copies: the pages use the real templates, and removing the folder later
    // deletes the links but not the files behind them.
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "templates", base_ / "templates");
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "static", base_ / "static");
    ::setenv("QUORV_BASE_DIR", base_.c_str(), 1);
    ::setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    ::setenv("QUORV_SERVER", "127.0.0.1", 1);
    ::setenv("QUORV_PG_PORT", "1", 1);  // no database: the audit part fails fast
    // Has to follow the setenv calls, since the configuration is read from the environment at this
    // point.
    config::load_configuration();
    // The pages behind the gate, as on a configured installation.
    setup::detail::set_setup_state_for_tests(setup::SetupState::configured);
    register_early_routes(router_);
    register_remaining_routes(router_);
    // The setup view gets a plain text answer here, so these tests do not depend on the wizard's
    // page.
    router_.set_view("setup", [](Request&) { return text_response("setup"); });
    // Code that is given no router finds it through this pointer. It refers to a member of the
    // fixture, so TearDown must clear it before the fixture is destroyed.
    set_current_router(&router_);
  }
  void TearDown() override {
    setup::detail::set_setup_state_for_tests(std::nullopt);
    set_current_router(nullptr);
    fs::remove_all(base_);
    // A variable that had no value is unset rather than set to empty text.
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // Comes after the environment is restored; loaded earlier, the configuration would still point
    // to the folder that was just removed.
    config::load_configuration();
  }

  // Sends one GET through the router. A null session means a visitor who is not signed in; any
  // other value becomes the session directly, without a cookie or a login.
  Response get(const std::string& path, const core::json& session = nullptr, const std::string& query = {}) {
    Request r("GET", path, query);
    r.set_header("Host", "localhost:8444");
    r.set_secret_key("test-secret");
    // The identity as the server-side session check hands it to the views.
    if (!session.is_null()) r.session() = Session(session);
    return router_.dispatch(r);
  }

  // The admin carries null permissions, so what these tests open for it rests on the role.
  const core::json kAdmin = {{"user", "admin"}, {"role", "admin"}, {"permissions", nullptr}, {"lang", "en"}};
  // Has the dashboard right only and no language, so it stands for a user who is signed in but may
  // not see logs or history.
  const core::json kPlain = {{"user", "jan"}, {"role", "user"}, {"permissions", {{"can_dashboard", true}}}};
  fs::path base_;
  Router router_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(PagesTest, HealthAndSecurityText) {
  Response h = get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok");
  EXPECT_EQ(h.content_type, "text/plain; charset=utf-8");

  Response a = get("/security.txt");
  Response b = get("/.well-known/security.txt");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.body, general::builtin_security_text());
  // Three line ends: the contact, the languages and the policy each take one line.
  EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '\n'), 3);
  EXPECT_EQ(a.body.rfind("Contact: mailto:", 0), 0u);
  EXPECT_NE(a.body.find("\nPreferred-Languages: pl, en\nPolicy: "), std::string::npos);

  // A file in the installation folder takes the place of the built-in text at the next request,
  // without reloading the configuration. The answer then names the file instead of carrying a
  // body, so the check reads that file.
  write(base_ / "security.txt", "Contact: mailto:sec@example.org\n");
  Response f = get("/security.txt");
  EXPECT_EQ(f.content_type, "text/plain; charset=utf-8");
  ASSERT_TRUE(f.file);
  EXPECT_EQ(core::read_file(*f.file), "Contact: mailto:sec@example.org\n");
}

TEST_F(PagesTest, LoginRedirectsAndDocumentation) {
  // A visitor is sent to the sign-in page at "/". A user without the right to logs is sent to the
  // dashboard instead, and may still read the documentation and the changelog.
  for (const char* path : {"/docs", "/changelog", "/logs", "/app_log", "/error_log", "/history", "/history_html"}) {
    Response r = get(path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header("Location"), "/") << path;
    Response p = get(path, kPlain);
    // The conditional operator binds weaker than ||, so both comparisons together choose between
    // 200 and 302. std::string makes them compare the text and not the addresses of the literals.
    EXPECT_EQ(p.status, path == std::string("/docs") || path == std::string("/changelog") ? 200 : 302) << path;
    if (p.status == 302) {
      EXPECT_EQ(p.header("Location"), "/dashboard") << path;
    }
  }
  EXPECT_EQ(get("/documentation").header("Location"), "/static/docs/index.html");
  // The two older addresses lead to sections of the one logs page; the fragments match the ids
  // "app" and "errors" on that page.
  EXPECT_EQ(get("/app_log", kAdmin).header("Location"), "/logs#app");
  EXPECT_EQ(get("/error_log", kAdmin).header("Location"), "/logs#errors");
  Response favicon = get("/favicon.ico");
  EXPECT_EQ(favicon.status, 200);
  EXPECT_EQ(favicon.content_type, "image/vnd.microsoft.icon");
}

TEST_F(PagesTest, ReleaseNotes) {
  struct Case {
    const char* text;  // nullptr: no file
    std::size_t entries;
    bool warns;
  };
  // Valid JSON that is not a list gives no entries and no warning. A warning is logged only when
  // the text cannot be parsed: cut short, with a byte order mark in front, or with invalid UTF-8.
  const std::vector<Case> cases = {
      {nullptr, 0, false},
      {"[]", 0, false},
      {"[{\"version\":\"1.0.1\",\"changes\":[\"a\"]},{\"version\":\"1.0.0\"}]", 2, false},
      {"{\"version\":\"1\"}", 0, false},
      {"\"text\"", 0, false},
      {"null", 0, false},
      {"[1,", 0, true},
      {"\xEF\xBB\xBF[]", 0, true},
      {"[\"\xff\"]", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    // Clears the file of the previous case, so that the case without a text really finds none.
    fs::remove(base_ / "release_notes.json");
    if (c.text) write(base_ / "release_notes.json", c.text);
    // A new capture for each case, so a warning from one case is not counted for the next.
    core::LogCapture capture;
    core::json notes = general::load_release_notes();
    // An object with one member and a string both have size 1 in this JSON library, so 0 shows
    // that they were replaced and not passed on.
    EXPECT_EQ(notes.size(), c.entries);
    EXPECT_EQ(capture.contains("load_release_notes: "), c.warns);
  }
  // The markup in a change must reach the page as text, so the check looks for its escaped form.
  write(base_ / "release_notes.json", "[{\"version\":\"9.9.9\",\"date\":\"2026-12-01\",\"changes\":[\"<b>x</b>\"]}]");
  Response r = get("/changelog", kAdmin);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("9.9.9"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);  // escaped
}

TEST_F(PagesTest, LegacyEndpointsAnswerGoneInTheSessionLanguage) {
  struct Case {
    core::json session;
    bool polish;
  };
  // Polish is chosen for "pl" and for "pl-PL", but the match is case-sensitive: "PL" gets English,
  // as does a session without a language.
  const std::vector<Case> cases = {
      {nullptr, false},
      {{{"user", "x"}}, false},
      {{{"lang", "pl"}}, true},
      {{{"lang", "pl-PL"}}, true},
      {{{"lang", "PL"}}, false},
      {{{"lang", "en"}}, false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/night", "/multi", "/backup_all"}) {
      SCOPED_TRACE(std::string(path) + " " + c.session.dump());
      Response r = get(path, c.session);
      EXPECT_EQ(r.status, 410);
      EXPECT_EQ(r.content_type, "application/json");
      core::json body = core::json::parse(r.body);
      EXPECT_EQ(body["status"], "gone");
      EXPECT_EQ(body["replaced_by"], core::json::array({"/plans", "/multi_ui"}));
      const std::string msg = body["error"];
      // The message names the address that was asked for, in brackets, so each of the three paths
      // gets its own text.
      EXPECT_NE(msg.find(std::string("(") + path + ")"), std::string::npos);
      EXPECT_EQ(msg.rfind(c.polish ? "Ten endpoint" : "This endpoint", 0), 0u);
    }
  }
  EXPECT_EQ(get("/night").body.find("{\"error\":"), 0u);
}

TEST_F(PagesTest, LogsPageShowsTailsAndSurvivesAMissingDatabase) {
  std::string app;
  for (int i = 1; i <= 250; ++i) app += "line " + std::to_string(i) + "\n";
  write(base_ / "logs" / "app.log", app);
  write(base_ / "logs" / "restore_error.log", "restore failed <script>\n");
  core::LogCapture capture;
  // None of these filters may break the page: the user name has encoded spaces around it, "yes" is
  // no known success value and "abc" is no date.
  Response r = get("/logs", kAdmin, "user=%20anna%20&success=yes&from=abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("line 51\n"), std::string::npos);
  EXPECT_EQ(r.body.find("line 50\n"), std::string::npos);
  EXPECT_NE(r.body.find("restore failed &lt;script&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("id=\"app\""), std::string::npos);
  EXPECT_NE(r.body.find("id=\"errors\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"abc\""), std::string::npos);  // filter shown as asked
  // The audit query fails because nothing answers on the configured port. The failure goes to the
  // log, while the page is still sent with both log tails.
  EXPECT_TRUE(capture.contains("logs: błąd odczytu audit_log: "));
}

TEST_F(PagesTest, HistoryDownloadAndTable) {
  // Without a history file the download answers 404 with a short text, but the table page still
  // opens with 200.
  EXPECT_EQ(get("/history", kAdmin).status, 404);
  EXPECT_EQ(get("/history", kAdmin).body, "Brak historii");
  Response empty = get("/history_html", kAdmin);
  EXPECT_EQ(empty.status, 200);

  // The row of 2001 is past the age limit and is missing from the table. The row with the date
  // "12.02.2025" stays, because a date that cannot be read is not cut off.
  write(base_ / "logs" / "history.csv",
        "Data,Typ,Baza,Plik,Status,Użytkownik\n2001-01-01 10:00:00,backup,old,f.ozk,OK,a\n"
        "12.02.2025,restore,undated,g.ozk,OK,b\n\n");
  Response d = get("/history", kAdmin);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.header("Content-Disposition"), "attachment; filename=history.csv");
  // Only the start of the type is compared, so a charset may follow it.
  EXPECT_EQ(d.content_type.rfind("text/csv", 0), 0u);

  Response pl = get("/history_html", {{"user", "admin"}, {"role", "admin"}, {"lang", "pl"}});
  EXPECT_NE(pl.body.find("Baza danych"), std::string::npos);
  EXPECT_NE(pl.body.find("undated"), std::string::npos);
  // The brackets restrict the search to a cell holding exactly "old", since those letters could
  // also occur elsewhere in the page.
  EXPECT_EQ(pl.body.find(">old<"), std::string::npos);
  Response en = get("/history_html", kAdmin);
  EXPECT_NE(en.body.find(">Database<"), std::string::npos);
}

// The history download guards every cell a spreadsheet would run as a
// formula; the stored file keeps the names as they were written.
TEST_F(PagesTest, HistoryDownloadGuardsFormulaCells) {
  // The cells start with "=", "+", "@", a tab or a carriage return, and each gets an apostrophe in
  // front. "-" and "-5" stay as they are. In a quoted cell the apostrophe goes inside the quotes,
  // so the record still parses as the same number of fields.
  const std::string stored =
      "Data,Typ,Baza,Plik,Status,Użytkownik\n"
      "2026-12-30 10:00:00,backup,=1+2,f.ozk,OK,a\n"
      "2026-12-30 10:01:00,backup,+cmd|' /C calc'!A0,g.ozk,OK,a\n"
      "2026-12-30 10:02:00,backup,\"=HYPERLINK(\"\"http://evil.test\"\",\"\"c\"\")\",h.ozk,OK,a\n"
      "2026-12-30 10:03:00,backup,@SUM(1+1),i.ozk,-,-5\n"
      "2026-12-30 10:04:00,backup,\tdb,j.ozk,OK,\"\rb\"\n";
  write(base_ / "logs" / "history.csv", stored);
  Response d = get("/history", kAdmin);
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.body,
            "Data,Typ,Baza,Plik,Status,Użytkownik\n"
            "2026-12-30 10:00:00,backup,'=1+2,f.ozk,OK,a\n"
            "2026-12-30 10:01:00,backup,'+cmd|' /C calc'!A0,g.ozk,OK,a\n"
            "2026-12-30 10:02:00,backup,\"'=HYPERLINK(\"\"http://evil.test\"\",\"\"c\"\")\",h.ozk,OK,a\n"
            "2026-12-30 10:03:00,backup,'@SUM(1+1),i.ozk,-,-5\n"
            "2026-12-30 10:04:00,backup,'\tdb,j.ozk,OK,\"'\rb\"\n");
  EXPECT_EQ(core::read_file(base_ / "logs" / "history.csv"), stored);
}

// Every view of the route table is built; a rule of the test's own stands
// for one that is not.
void add_not_built_examples(Router& router) {
  // Two rules that share one unbuilt view and differ in the path: the one under /api/ has to
  // answer with JSON and the other with an HTML page.
  router.add("/not_built_example", {"GET"}, "not_built_example", &not_built_yet);
  router.add("/api/not_built_example", {"GET"}, "api_not_built_example", &not_built_yet);
}

TEST_F(PagesTest, NotBuiltViewsAnswer501) {
  add_not_built_examples(router_);
  Response page = get("/not_built_example", kAdmin);
  EXPECT_EQ(page.status, 501);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  Response api = get("/api/not_built_example", kAdmin);
  EXPECT_EQ(api.status, 501);
  EXPECT_TRUE(core::json::parse(api.body).contains("error"));
}

}  // namespace
}  // namespace quorvane::web

namespace quorvane::web {
namespace {

TEST_F(PagesTest, NotBuiltViewsApplyTheirSignInGuardFirst) {
  struct Case {
    const char* method;
    const char* path;
    bool signed_in;
    int status;
    const char* location;  // "" when no redirect
  } cases[] = {
      {"GET", "/not_built_example", false, 302, "/"},
      {"GET", "/plans", false, 302, "/"},
      {"GET", "/api/not_built_example", false, 401, ""},
      // The wizard's tests are built: with a database that does not answer
      // they refuse as on a configured installation.
      {"POST", "/setup/api/test_smtp", false, 403, ""},
      {"GET", "/not_built_example", true, 501, ""},
      {"GET", "/api/not_built_example", true, 501, ""},
  };
  add_not_built_examples(router_);
  for (const auto& c : cases) {
    // The request is built here because get() sends only GET, and one case needs POST.
    Request r(c.method, c.path);
    r.set_header("Host", "localhost:8444");
    r.set_secret_key("test-secret");
    if (c.signed_in) r.session() = Session(kAdmin);
    Response answer = router_.dispatch(r);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    // A missing header reads as empty text, so "" stands for an answer that does not redirect.
    EXPECT_EQ(answer.header("Location"), c.location) << c.path;
    if (c.status == 401) {
      EXPECT_NE(answer.body.find("Brak autoryzacji"), std::string::npos) << answer.body;
    }
  }
}

TEST_F(PagesTest, ErrorPagesUseTheSharedLayout) {
  // The last path lies below a known route: /healthz must not match longer paths that begin with
  // it.
  struct Case {
    const char* path;
    bool signed_in;
    int status;
  } cases[] = {{"/no-such-page", false, 404}, {"/no-such-page", true, 404}, {"/healthz/x/y", false, 404}};
  for (const auto& c : cases) {
    // Both branches of the conditional must have one type, so the null session is written as a
    // JSON value and not as a bare nullptr.
    Response r = get(c.path, c.signed_in ? kAdmin : core::json(nullptr));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find("name=\"viewport\" content=\"width=device-width"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("qv-navbar"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("qv-error"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(">404<"), std::string::npos) << r.body;
    // The signed-in user keeps the console's menu.
    EXPECT_EQ(r.body.find("qvUserMenu") != std::string::npos, c.signed_in) << c.path;
  }
  // A path whose rules take other methods: 405 with Allow, same layout.
  Request post("POST", "/healthz");
  // The request has no session, and the answer must be about the method and not about signing in.
  post.set_header("Host", "localhost:8444");
  Response not_allowed = router_.dispatch(post);
  EXPECT_EQ(not_allowed.status, 405);
  // HEAD and OPTIONS are listed along with GET, although a POST was refused.
  EXPECT_EQ(not_allowed.header("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_NE(not_allowed.body.find("qv-error"), std::string::npos);
  // An error page without a request (a view's abort), with its own text.
  Response gone = error_page(410, "Ten endpoint został usunięty <x>");
  EXPECT_EQ(gone.status, 410);
  // The text handed to the error page is escaped like any other value, so a caller passes plain
  // text and not markup.
  EXPECT_NE(gone.body.find("Ten endpoint został usunięty &lt;x&gt;"), std::string::npos) << gone.body;
  EXPECT_NE(gone.body.find("qv-navbar"), std::string::npos);
}

TEST_F(PagesTest, RemovedEndpointsAnswerBrowsersWithAPageAndScriptsWithJson) {
  Request browser("GET", "/night");
  browser.set_header("Host", "localhost:8444");
  // The text/html in Accept is what selects the page. get() sends no Accept header, so the same
  // address then answers with JSON.
  browser.set_header("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
  Response page = router_.dispatch(browser);
  EXPECT_EQ(page.status, 410);
  EXPECT_NE(page.body.find("qv-error"), std::string::npos) << page.body;
  Response script = get("/night");
  EXPECT_EQ(script.status, 410);
  EXPECT_EQ(script.content_type, "application/json");
}

TEST_F(PagesTest, ErrorPagesSurviveMissingTemplates) {
  // Removes the link only; the real templates behind it stay for the other tests.
  fs::remove(base_ / "templates");
  Response r = get("/no-such-page");
  EXPECT_EQ(r.status, 404);
  // Without templates the page falls back to a plain form that still has the status, a heading and
  // the viewport tag. The missing layout must not turn the 404 into a server error.
  EXPECT_NE(r.body.find("404 Page not found"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("name=\"viewport\""), std::string::npos) << r.body;
}

}  // namespace
}  // namespace quorvane::web
