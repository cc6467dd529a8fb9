// Router: rule syntax, dispatch order, automatic OPTIONS and HEAD, errors.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "repo/repo_io.hpp"
#include "web/http.hpp"

namespace quorvane::web {
namespace {

// Answers with the endpoint and each path value, so a test can read from the body which rule was
// chosen and what it captured. For /a/12 the body is "int_rule id=12".
Response echo(Request& r) {
  std::string out = r.endpoint();
  for (const auto& [k, v] : r.view_args()) out += " " + k + "=" + v;
  return text_response(out);
}

// An int takes digits alone, so a sign, a trailing letter or a number too large is a 404 and not
// an error. A plain name is one segment that is not empty, while a path value may contain slashes.
// A trailing slash that the rule lacks is not forgiven.
TEST(Router, Converters) {
  Router r;
  r.add("/a/<int:id>", {"GET"}, "int_rule", &echo);
  r.add("/b/<name>", {"GET"}, "text_rule", &echo);
  r.add("/c/<path:rest>", {"GET"}, "path_rule", &echo);
  r.add("/d/<name>/x", {"GET"}, "inner_rule", &echo);
  struct Case {
    const char* path;
    const char* body;  // "" = 404
  };
  const std::vector<Case> cases = {
      {"/a/12", "int_rule id=12"},     {"/a/", ""},  {"/a/1x", ""}, {"/a/+1", ""},
      {"/a/99999999999999999999", ""}, {"/b/hello", "text_rule name=hello"},
      {"/b/a/b", ""},                  {"/b/", ""},  {"/c/x/y/z.js", "path_rule rest=x/y/z.js"},
      {"/d/q/x", "inner_rule name=q"}, {"/d/q/y", ""}, {"/a/12/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req("GET", c.path);
    Response res = r.dispatch(req);
    if (*c.body) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, c.body);
    } else {
      EXPECT_EQ(res.status, 404);
    }
  }
}

// A view that sets the thread's repository login leaves none behind, whether
// it answers or fails, so the next request on the pooled thread starts clean.
TEST(Router, RepositoryLoginEndsWithTheRequest) {
  Router r;
  r.add("/ok", {"GET"}, "ok", [](Request&) {
    repo::repo_prepare("/srv/backups", std::string("user"), std::string("secret"));
    return text_response("done");
  });
  r.add("/fails", {"GET"}, "fails", [](Request&) -> Response {
    repo::repo_prepare("/srv/backups", std::string("user"), std::string("secret"));
    throw std::runtime_error("view failed");
  });
  r.add("/http_error", {"GET"}, "http_error", [](Request&) -> Response {
    repo::repo_prepare("/srv/backups", std::string("user"), std::string("secret"));
    throw HttpError(404);
  });
  const std::pair<std::string, std::string> none{"", ""};
  for (const char* path : {"/ok", "/fails", "/http_error"}) {
    SCOPED_TRACE(path);
    // Puts a login on this thread before the request. Afterwards the pair has to be empty, so
    // dispatch clears the login and does not bring back the earlier one.
    repo::repo_prepare("/srv/other", std::string("before"), std::string("pw"));
    Request req("GET", path);
    Response res = r.dispatch(req);
    // Reaching this line shows that dispatch turned the exceptions into responses, even with no
    // error handler set.
    EXPECT_NE(res.status, 0);
    EXPECT_EQ(repo::get_thread_repo_creds(), none);
  }
}

// Three refusals, all raised by add() and not at the first request: no leading slash, an unknown
// converter, and a placeholder that is not closed.
TEST(Router, MalformedRulesAreRefused) {
  Router r;
  EXPECT_THROW(r.add("nope", {"GET"}, "x", &echo), std::exception);
  EXPECT_THROW(r.add("/a/<float:x>", {"GET"}, "y", &echo), std::exception);
  EXPECT_THROW(r.add("/a/<x", {"GET"}, "z", &echo), std::exception);
}

TEST(Router, HookRunsBeforeRoutingFailuresAndOptions) {
  Router r;
  r.add("/thing", {"POST"}, "thing", &echo);
  std::vector<std::string> seen;
  bool block = false;
  // The hook decides by its return value: nullopt lets the request go on, a response ends it
  // there. It holds block and seen by reference, so the later change to block reaches it.
  r.before_request([&](Request& req) -> std::optional<Response> {
    seen.push_back(req.endpoint());
    if (block) return redirect("/setup");
    return std::nullopt;
  });
  {
    Request req("GET", "/missing");
    EXPECT_EQ(r.dispatch(req).status, 404);
  }
  {
    Request req("GET", "/thing");
    Response res = r.dispatch(req);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("Allow"), "OPTIONS, POST");
  }
  {
    Request req("OPTIONS", "/thing");
    Response res = r.dispatch(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Allow"), "OPTIONS, POST");
    EXPECT_TRUE(res.body.empty());
  }
  // The hook ran for all three requests. For the 404 and the 405 no rule was chosen, so the
  // endpoint is empty; the automatic OPTIONS answer already knows its rule.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "", "thing"}));
  block = true;
  // The path belongs to no rule, yet the answer is the redirect and not a 404, because the hook's
  // response comes first.
  for (const char* m : {"GET", "OPTIONS", "POST"}) {
    Request req(m, "/missing-or-not");
    Response res = r.dispatch(req);
    EXPECT_EQ(res.status, 302) << m;
    EXPECT_EQ(res.header("Location"), "/setup");
  }
}

// An absolute path shrinks to its last part, also inside quotes or brackets, with the punctuation
// around it kept. Web addresses, shares that start with two slashes, relative paths, fractions and
// a lone slash stay as they are.
TEST(Router, ServerErrorTextsNameNoPathOfTheHost) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"Błąd: /var/lib/quorvane/backups/x.ozk", "Błąd: x.ozk"},
      {"/srv/a/b.sql: No space left on device", "b.sql: No space left on device"},
      {"open \"/var/spool/ozk_extract_1/dump.sql\" failed.", "open \"dump.sql\" failed."},
      {"Brak dostępu do ścieżki kopii: /backups/.", "Brak dostępu do ścieżki kopii: backups."},
      {"folder (/data/certs/)", "folder (certs)"},
      {"share //nas/backups/x stays", "share //nas/backups/x stays"},
      {"see https://example.test/a/b", "see https://example.test/a/b"},
      {"a/b and 1/2 stay", "a/b and 1/2 stay"},
      {"just /", "just /"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_host_paths(c.text), c.shown) << c.text;

  Router r;
  // One view gives three kinds of failure: JSON and plain text, whose paths are shortened, and a
  // page, which is left alone.
  r.add("/fail", {"GET"}, "fail", [](Request& req) {
    if (req.arg("json")) return json_error("Błąd wgrywania: /srv/staging/ozk_upload_1/a.ozk", 500);
    if (req.arg("page")) return text_response("<p>/static/app.css</p>", 500);
    return text_response("Błąd pobierania: /srv/repo/server_1/db/a.ozk", 500, kTextType);
  });
  r.add("/fine", {"GET"}, "fine", [](Request&) { return text_response("Plik: /srv/repo/a.ozk", 200, kTextType); });
  Request text("GET", "/fail");
  EXPECT_EQ(r.dispatch(text).body, "Błąd pobierania: a.ozk");
  Request json("GET", "/fail", "json=1");
  // The body is parsed first because the JSON writer escapes letters outside ASCII, so the raw
  // text would not match.
  EXPECT_EQ(core::json::parse(r.dispatch(json).body)["error"], "Błąd wgrywania: a.ozk");
  Request page("GET", "/fail", "page=1");
  EXPECT_EQ(r.dispatch(page).body, "<p>/static/app.css</p>");  // pages keep their links
  Request fine("GET", "/fine");
  // Same content type as the shortened failure above but status 200, so the path stays.
  EXPECT_EQ(r.dispatch(fine).body, "Plik: /srv/repo/a.ozk");
}

// The Origin header is compared with Host, port included and letter case ignored. A request
// without Origin passes, the literal "null" is refused, and GET is not checked.
TEST(Router, ForeignOriginIsRefusedForStateChanges) {
  Router r;
  int calls = 0;
  r.add("/act", {"GET", "POST", "PUT", "DELETE"}, "act", [&](Request&) {
    ++calls;
    return text_response("done");
  });
  struct Case {
    const char* method;
    const char* origin;  // nullptr: no header
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", nullptr, 200},
      {"POST", "http://console.example:8444", 200},
      {"POST", "HTTP://Console.Example:8444", 200},
      {"POST", "http://evil.example", 403},
      {"POST", "http://console.example:9999", 403},
      {"POST", "null", 403},
      {"PUT", "https://evil.example", 403},
      {"DELETE", "http://evil.example", 403},
      {"GET", "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.origin ? c.origin : "-"));
    Request req(c.method, "/act");
    req.set_header("Host", "console.example:8444");
    if (c.origin) req.set_header("Origin", c.origin);
    EXPECT_EQ(r.dispatch(req).status, c.status);
  }
  // Three accepted POSTs and the GET make 4: a refused request never reaches the view.
  EXPECT_EQ(calls, 4);
  // Default ports are the same host written two ways.
  Request req("POST", "/act");
  req.set_header("Host", "console.example");
  req.set_header("Origin", "http://console.example:80");
  EXPECT_EQ(r.dispatch(req).status, 200);
}

// A plain exception reaches the handler with its text and trace, and is logged with path and
// method. An HTTP error keeps its own status: 403 here, not the handler's 500.
TEST(Router, ExceptionsGoToTheErrorHandlerHttpErrorsDoNot) {
  Router r;
  r.add("/boom", {"GET"}, "boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
  r.add("/gone", {"GET"}, "gone", [](Request&) -> Response { abort(403); });
  std::string got_error, got_trace;
  r.set_error_handler([&](Request&, const std::string& e, const std::string& t) {
    got_error = e;
    got_trace = t;
    return text_response("Wystąpił błąd serwera", 500);
  });
  // The capture has to exist before the dispatch that writes the log line.
  core::LogCapture capture;
  Request a("GET", "/boom");
  Response ra = r.dispatch(a);
  EXPECT_EQ(ra.status, 500);
  EXPECT_EQ(ra.body, "Wystąpił błąd serwera");
  EXPECT_NE(got_trace.find("kaput"), std::string::npos);
  EXPECT_TRUE(capture.contains("Exception on /boom [GET]"));
  Request b("GET", "/gone");
  EXPECT_EQ(r.dispatch(b).status, 403);
}

// Values that fill a placeholder go into the path, and the rest become the query, with a space
// written as %20. A path value keeps its slashes. A missing value or an unknown endpoint throws.
TEST(Router, UrlFor) {
  Router r;
  r.add("/plans/<int:plan_id>", {"GET"}, "plan", &echo);
  r.add("/static/<path:filename>", {"GET"}, "static", &echo);
  EXPECT_EQ(r.url_for("plan", {{"plan_id", "7"}}), "/plans/7");
  EXPECT_EQ(r.url_for("plan", {{"plan_id", "7"}, {"x", "a b"}}), "/plans/7?x=a%20b");
  EXPECT_EQ(r.url_for("static", {{"filename", "docs/index.html"}}), "/static/docs/index.html");
  EXPECT_THROW(r.url_for("plan"), std::exception);
  EXPECT_THROW(r.url_for("nope"), std::exception);
}

// Keys are sorted at each level, and characters outside printable ASCII are escaped, including
// 0x7f. A slash stays bare, and one line feed ends the text.
TEST(JsonWriter, SortedAsciiCompactWithLineFeed) {
  core::json v = {{"z", 1}, {"a", "zażółć"}, {"m", {{"y", true}, {"b", nullptr}}}, {"e", "\x7f/\"\n"}};
  EXPECT_EQ(dump_json(v),
            "{\"a\":\"za\\u017c\\u00f3\\u0142\\u0107\",\"e\":\"\\u007f/\\\"\\n\",\"m\":{\"b\":null,\"y\":true},\"z\":1}\n");
  // A character beyond U+FFFF is written as a surrogate pair of two escapes.
  EXPECT_EQ(dump_json(core::json::parse("\"\\ud83d\\ude00\"")), "\"\\ud83d\\ude00\"\n");
  Response r = json_error("Brak autoryzacji", 401);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.content_type, "application/json");
}

// The content type is judged before the body: valid JSON sent as text/plain gives 415, broken JSON
// with the right type 400. A charset parameter does no harm.
TEST(RequestJson, ContentTypeAndMalformedBodies) {
  Request a("POST", "/x");
  a.set_body("{\"language\":\"pl\"}", "text/plain");
  try {
    a.get_json();
    // Reached only if nothing was thrown; FAIL() then ends the test.
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 415);
  }
  Request b("POST", "/x");
  b.set_body("{nope", "application/json");
  try {
    b.get_json();
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  Request c("POST", "/x");
  c.set_body("{\"language\":\"pl\"}", "application/json; charset=utf-8");
  EXPECT_EQ(c.get_json()["language"], "pl");
}

// arg() gives the first of repeated values and args() all of them. An empty value differs from a
// missing one, and form fields do not show up as query arguments.
TEST(RequestArgs, QueryAndForm) {
  Request r("GET", "/logs", "user=a%20b&user=c&success=1&empty=");
  EXPECT_EQ(r.arg("user"), "a b");
  EXPECT_EQ(r.args("user").size(), 2u);
  EXPECT_EQ(r.arg("empty"), "");
  EXPECT_FALSE(r.arg("missing"));
  Request p("POST", "/f");
  p.set_body("a=1&b=x+y", "application/x-www-form-urlencoded");
  EXPECT_EQ(p.form("b"), "x y");
  EXPECT_FALSE(p.arg("a"));
}

}  // namespace
}  // namespace quorvane::web

namespace quorvane::web {
namespace {

// Splitting comes before decoding, so an encoded %3D is data and cannot separate name from value.
// A name without a sign gets an empty value, a pair without a name is dropped, and empty pairs
// between ampersands are skipped.
TEST(QueryParser, PairsSplitAtTheirFirstEqualsSign) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"a=b=c", "a", "b=c"},         {"a==", "a", "="},          {"a=%3D&b=2", "a", "="},
      {"x=1+2%2B3", "x", "1 2+3"},   {"flag", "flag", ""},       {"=orphan&k=v", "", std::nullopt},
      {"k=v&&k2=w", "k2", "w"},      {"plan_id=abc", "plan_id", "abc"},
  };
  // Each text goes through both the query and a form body, which must read it alike.
  for (const auto& c : cases) {
    Request get("GET", "/x", c.query);
    EXPECT_EQ(get.arg(c.name), c.value) << c.query;
    Request post("POST", "/x");
    post.set_body(c.query, "application/x-www-form-urlencoded");
    EXPECT_EQ(post.form(c.name), c.value) << c.query;
  }
}

}  // namespace
}  // namespace quorvane::web
