// Views of sign-in and the account APIs without a database: the checks that
// answer before any database access, the request-data rules, the reset link
// base, logout and the page context. The application database is pointed at
// a closed port, so every database step fails fast.
#include <gtest/gtest.h>

#include <cstdlib>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/context.hpp"
#include "web/http.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"

namespace quorvane::web::auth {
namespace {

using core::json;

// Calls the sign-in and account views as plain functions: a test builds a Request, seeds its
// session, passes it to the view and then checks both the Response and what is left in the
// session. The fixture supplies what the views take from global state, namely the configuration,
// the runtime settings and the current router, and renews it before each test. Refusals are
// expected to come before any database step, while views that do reach the database must still
// give a usable answer when the connection fails. The later tests cover the helpers behind those
// views: id and flag parsing, the permissions document, the reset link base, the navigation values
// and the access guards.
class AuthViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the configuration is loaded so that it is in place when loading starts. The
    // SERVER and PG_PORT overrides come after the load, so that loading cannot replace them.
    setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    config::load_configuration();
    config::set("SERVER", "127.0.0.1");
    config::set("PG_PORT", "1");
    appdb::detail::set_runtime_settings({{"proxy_port", "8445"}});
    // Built once, on the first SetUp, and shared by the tests that follow. It has to be static
    // because set_current_router takes a pointer: a router local to SetUp would be gone before the
    // test body ran.
    static Router router = [] {
      Router r;
      add_route_table(r, 0, route_table().size());
      register_routes(r);
      return r;
    }();
    set_current_router(&router);
  }
  // Some tests install their own settings table, so the reset keeps one test's ports and host
  // names out of the next.
  void TearDown() override { appdb::detail::reset_runtime_settings(); }

  // The default empty session stands for a visitor who is not signed in. The body is sent as JSON
  // text, so json(nullptr) arrives as the four characters null and not as an empty body.
  static std::unique_ptr<Request> post_json(const std::string& path, const json& body, const json& session = json::object()) {
    auto r = std::make_unique<Request>("POST", path);
    r->set_body(body.dump(), "application/json");
    r->session() = Session(session);
    return r;
  }
};

// A plain user whose own account is id 7 and who holds no sections. Cases that send user_id 7 get
// past the ownership check on the id and so reach the later checks.
const json kUserSession = {{"user", "jan"}, {"role", "user"}, {"permissions", json::object()}, {"user_id", 7}};

// Pins the order of checks as well as their messages. For example, user_id "x" with role "boss"
// must report the role, so the role is examined first; with the valid role " USER " the same id is
// reported instead.
TEST_F(AuthViewsTest, RefusalsBeforeAnyDatabaseAccess) {
  struct Case {
    View view;
    json session;
    json body;
    int status;
    std::string error;
  };
  const json admin = {{"user", "root"}, {"role", "admin"}};
  const json pw = {{"new_password", "Abcdef1!"}, {"new_password_confirm", "Abcdef1!"}};
  // Takes its first argument by value, so the shared base documents stay unchanged, and keys in b
  // replace those in a. with(pw, {new_password_confirm: "x"}) keeps "Abcdef1!" as the password and
  // so produces the mismatch.
  auto with = [](json a, const json& b) {
    a.update(b);
    return a;
  };
  // The views for a person's own account answer 401 without a session, while the administrator
  // views answer 403 to visitors and plain users alike. Id 0 is the account from the
  // configuration, and it is recognised after parsing: "0", " 0 " and 0.7 (cut to 0) all meet its
  // refusal.
  const std::vector<Case> cases = {
      {&api_me, json::object(), json::object(), 401, "Brak autoryzacji"},
      {&api_set_language, json::object(), {{"language", "pl"}}, 401, "Brak autoryzacji"},
      {&api_dismiss_server_onboarding, json::object(), json::object(), 401, "Brak autoryzacji"},
      {&api_change_password, json::object(), json::object(), 401, "Brak autoryzacji"},
      {&api_update_user_email, json::object(), json::object(), 401, "Brak autoryzacji"},
      {&api_toggle_block, kUserSession, {{"user_id", 3}}, 403, "Brak uprawnień"},
      {&api_toggle_block, json::object(), {{"user_id", 3}}, 403, "Brak uprawnień"},
      {&api_change_role, with(kUserSession, {{"role", " Admin "}}), {{"user_id", 3}, {"role", "user"}}, 403, "Brak uprawnień"},
      {&api_update_permissions, kUserSession, {{"user_id", 3}}, 403, "Brak uprawnień"},
      {&api_ensure_email_column, kUserSession, json::object(), 403, "Brak uprawnień"},
      {&api_change_role, admin, {{"user_id", "x"}, {"role", "boss"}}, 400, "Nieprawidłowa rola (admin lub user)"},
      {&api_change_role, admin, {{"user_id", "x"}, {"role", " USER "}}, 400, "Nieprawidłowy user_id"},
      {&api_toggle_block, admin, {{"user_id", ""}}, 400, "Nieprawidłowy user_id"},
      {&api_toggle_block, admin, {{"user_id", "0"}}, 400,
       "Nie można zablokować konta z config (najpierw zmień hasło \xE2\x80\x93 zapisze się w bazie)"},
      {&api_change_role, admin, {{"user_id", 0.7}, {"role", "user"}}, 400, "Roli konta z config nie można zmienić tutaj"},
      {&api_update_permissions, admin, {{"user_id", " 0 "}}, 400, "Uprawnienia dla admina z config nie są edytowalne"},
      {&api_change_password, kUserSession, {{"user_id", "abc"}}, 400, "Nieprawidłowy user_id"},
      {&api_change_password, kUserSession, with(pw, {{"user_id", 7}, {"new_password", "   "}}), 400, "Hasło nie może być puste"},
      {&api_change_password, kUserSession, with(pw, {{"user_id", 7}, {"new_password_confirm", "x"}}), 400,
       "Hasło i potwierdzenie hasła muszą być identyczne"},
      {&api_change_password, kUserSession, {{"user_id", 7}, {"new_password", "Ab1!"}, {"new_password_confirm", "Ab1!"}}, 400,
       "Słabe hasło: Hasło musi mieć minimum 8 znaków"},
      {&api_change_password, kUserSession, with(pw, {{"user_id", 7}, {"username", "other"}}), 403, "Brak uprawnień"},
      {&api_update_user_email, kUserSession, {{"user_id", 7}, {"username", "other"}}, 403,
       "Możesz zmienić tylko własny adres e-mail"},
      {&api_update_user_email, admin, {{"user_id", 0}}, 400, "E-mail konta z config nie jest edytowalny tutaj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump() + " as " + c.session.dump());
    auto request = post_json("/api/x", c.body, c.session);
    const Response r = c.view(*request);
    EXPECT_EQ(r.status, c.status);
    // Comparing parsed JSON rules out extra members and ignores how non-ASCII letters are escaped.
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(json::parse(r.body), (json{{"error", c.error}}));
    // A refused request must leave the session untouched.
    EXPECT_FALSE(request->session().modified());
  }
}

// Numbers are cut toward zero (4.9 gives 4, -4.9 gives -4), but text must be a whole integer once
// blanks are trimmed, so "1.5" is refused. A JSON true is not taken as 1.
TEST_F(AuthViewsTest, UserIdAndFlagRules) {
  using detail::parse_user_id;
  EXPECT_EQ(parse_user_id(json(5)), 5);
  EXPECT_EQ(parse_user_id(json(" 12 ")), 12);
  EXPECT_EQ(parse_user_id(json("-3")), -3);
  EXPECT_EQ(parse_user_id(json(4.9)), 4);
  EXPECT_EQ(parse_user_id(json(-4.9)), -4);
  for (const json& bad : {json(nullptr), json(""), json("1.5"), json("x"), json::array(), json(true)})
    EXPECT_FALSE(parse_user_id(bad).has_value()) << bad.dump();

  // Text flags are matched with exact case: "on" and "true" grant, "ON" and "True" do not.
  for (const json& yes : {json(true), json(1), json("on"), json("true"), json("1"), json("yes")})
    EXPECT_TRUE(detail::permission_flag(yes)) << yes.dump();
  for (const json& no : {json("True"), json("ON"), json("0"), json(0), json(false), json(""), json(nullptr)})
    EXPECT_FALSE(detail::permission_flag(no)) << no.dump();
}

TEST_F(AuthViewsTest, PermissionsDocumentLists) {
  struct Case {
    json data;
    std::string stored_tail;  // after the nine flags
  };
  // Text is tried as JSON first and split at commas otherwise: "7" becomes [7], while " a , ,b "
  // becomes ["a", "b"]. Entries of a JSON list keep their blanks, as " y" shows. A JSON null
  // leaves the key out, but the text "null" stores an empty list. For servers, "1, x, 02," drops x
  // and the empty end and reads 02 as 2; in a list "3" becomes 3, while " 4" and "-1" stay text.
  const std::vector<Case> cases = {
      {json::object(), ""},
      {{{"allowed_databases", nullptr}, {"allowed_servers", nullptr}}, ""},
      {{{"allowed_databases", " a , ,b "}}, ", \"allowed_databases\": [\"a\", \"b\"]"},
      // Nothing but commas and blanks is one blank entry, which the view refuses.
      {{{"allowed_databases", " , "}}, ", \"allowed_databases\": [\"\"]"},
      {{{"allowed_databases", ""}}, ", \"allowed_databases\": []"},
      {{{"allowed_databases", "[\"x\", \" y\"]"}}, ", \"allowed_databases\": [\"x\", \" y\"]"},
      {{{"allowed_databases", json::array({" a", 1})}}, ", \"allowed_databases\": [\" a\", 1]"},
      {{{"allowed_databases", 5}, {"allowed_servers", true}}, ", \"allowed_databases\": [], \"allowed_servers\": []"},
      {{{"allowed_databases", "7"}}, ", \"allowed_databases\": [7]"},
      {{{"allowed_servers", "1, x, 02,"}}, ", \"allowed_servers\": [1, 2]"},
      {{{"allowed_servers", json::array({"3", " 4", 5, "-1"})}}, ", \"allowed_servers\": [3, \" 4\", 5, \"-1\"]"},
      {{{"allowed_servers", "null"}}, ", \"allowed_servers\": []"},
      {{{"allowed_databases", "łódź"}}, ", \"allowed_databases\": [\"\\u0142\\u00f3d\\u017a\"]"},
  };
  // The closing brace is left off so that each case can append its lists. The comparison is on
  // text, so it also fixes the order of the flags and the presence of those not sent, which are
  // written as false.
  const std::string flags =
      "{\"can_dashboard\": false, \"can_backup_restore\": true, \"can_history\": false, \"can_reports\": false, "
      "\"can_charts\": false, \"can_connections\": false, \"can_plans\": false, \"can_settings\": false, \"can_logs\": "
      "false";
  // Copied, not referenced, because the flag is added to the case's data before the document is
  // built.
  for (auto c : cases) {
    c.data["can_backup_restore"] = "on";
    const auto doc = detail::build_permissions_document(c.data);
    EXPECT_EQ(python_json_dump(doc, true), flags + c.stored_tail + "}") << c.data.dump();
  }
}

// The mailed link leads to the host the request reached, where that host
// is one the console is set up to be reached by; a configured base address
// comes first; a Host that is no such name (a foreign one, or an address
// that a wildcard listen lets in) gives the configured name, else
// localhost, never the listen address.
TEST_F(AuthViewsTest, ResetLinkComesFromAnAllowedRequestHost) {
  // One request serves all cases, so each round must set the host, the forwarded protocol, the
  // secure mark and the settings again; a value left out would carry over from the case before.
  Request request("POST", "/forgot_password");
  struct Case {
    std::string host;
    appdb::RuntimeSettingsTable settings;
    std::string forwarded_proto;
    bool secure;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"evil.example.test:9999", {{"proxy_port", "443"}}, "", false, "https://localhost:443"},
      {"127.0.0.1:8445", {{"proxy_port", ""}}, "", false, "https://127.0.0.1:8445"},
      {"Backup.Corp.:9000", {{"proxy_port", "8444"}, {"tls_server_name", "backup.corp"}}, "HTTPS", false,
       "http://backup.corp:8444"},
      {"localhost", {{"proxy_port", "8444"}}, "https", false, "https://localhost:8444"},
      {"127.0.0.1", {{"proxy_port", "8080"}}, "", true, "https://127.0.0.1:8080"},
      {"qv.lan:8080", {{"proxy_port", "8080"}, {"waitress_host", "qv.lan"}}, "", false, "http://qv.lan:8080"},
      {"evil.example.test", {{"proxy_port", "8080"}, {"waitress_host", "0.0.0.0"}, {"tls_server_name", "backup.corp"}},
       "", false, "http://backup.corp:8080"},
      {"10.1.2.3:8080", {{"proxy_port", "8080"}, {"waitress_host", "0.0.0.0"}}, "", false, "http://localhost:8080"},
      {"[::1]:8445", {{"proxy_port", "8080"}, {"waitress_host", "::1"}}, "", false, "http://[::1]:8080"},
      {"", {{"proxy_port", "8080"}, {"waitress_host", "10.0.0.5"}}, "", false, "http://localhost:8080"},
      {"console.corp", {{"app_base_url", " https://console.corp/qv/// "}}, "", false, "https://console.corp/qv"},
      {"evil.example.test", {{"app_base_url", "https://console.corp"}}, "", false, "https://console.corp"},
  };
  for (const auto& c : cases) {
    appdb::detail::set_runtime_settings(c.settings);
    request.set_header("Host", c.host);
    request.set_header("X-Forwarded-Proto", c.forwarded_proto);
    request.set_secure(c.secure);
    EXPECT_EQ(detail::reset_link_base(request), c.base) << c.host;
  }
}

TEST_F(AuthViewsTest, LogoutKeepsLanguageAndDropsTheSignInAndSetupUnlock) {
  Request request("GET", "/logout");
  json session = kUserSession;
  session["lang"] = "pl";
  session["dismiss_server_onboarding"] = true;
  session[setup::SETUP_RECONFIG_SESSION_KEY] = 1234567;
  request.session() = Session(session);
  // The capture has to exist before logout runs, or the warning from the failed audit write would
  // be missed. That failure must not stop the logout, which still redirects.
  core::LogCapture capture;
  const Response r = logout(request);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/");
  // The whole remaining document is compared, so a sign-in key or the setup unlock that survived
  // would fail the test.
  const json left = request.session().data();
  EXPECT_EQ(left, (json{{"lang", "pl"}, {"dismiss_server_onboarding", true}}));
  EXPECT_TRUE(capture.contains("log_audit: błąd zapisu do audit_log: ")) << "database down: one warning";
}

TEST_F(AuthViewsTest, CurrentUserApisWithTheDatabaseDown) {
  auto me = post_json("/api/me", json::object(), kUserSession);
  // With no database the e-mail is an empty string, not an error; id and name come from the
  // session. The exact text also fixes the sorted keys and the final newline.
  EXPECT_EQ(api_me(*me).body, "{\"email\":\"\",\"user_id\":7,\"username\":\"jan\"}\n");

  struct Case {
    json body;
    std::string language;
  };
  // The choice is trimmed and lower-cased, so " PL " gives pl. An unknown code, a number, a
  // missing key and a null body all fall back to en.
  const std::vector<Case> cases = {
      {{{"language", " PL "}}, "pl"}, {{{"language", "de"}}, "en"}, {json::object(), "en"},
      {json(nullptr), "en"},          {{{"language", 0}}, "en"},    {{{"language", "en"}}, "en"},
  };
  for (const auto& c : cases) {
    auto request = post_json("/api/set_language", c.body, kUserSession);
    const Response r = api_set_language(*request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"language", c.language}, {"ok", true}}));
    // The session takes the language even though it cannot be stored in the database.
    EXPECT_EQ(request->session().get_string("lang"), c.language);
  }
  // A body that is a list makes the view throw, and it must do so before the session is written.
  auto bad = post_json("/api/set_language", json::array({1}), kUserSession);
  EXPECT_ANY_THROW(api_set_language(*bad));
  EXPECT_FALSE(bad->session().contains("lang"));

  auto dismiss = post_json("/api/dismiss_server_onboarding", json::object(), kUserSession);
  EXPECT_EQ(api_dismiss_server_onboarding(*dismiss).body, "{\"ok\":true}\n");
  EXPECT_TRUE(dismiss->session().get_bool("dismiss_server_onboarding"));
}

TEST_F(AuthViewsTest, NavigationContext) {
  struct Case {
    json session;
    std::vector<std::string> granted;
    bool operations;
  };
  // can_plans alone switches on can_operations, but can_settings alone does not. The administrator
  // gets all nine sections despite null permissions, and a session language of "de" still renders
  // as en.
  const std::vector<Case> cases = {
      {json::object(), {}, false},
      {{{"user", "a"}, {"role", "admin"}, {"permissions", nullptr}, {"user_id", 0}},
       {"can_dashboard", "can_backup_restore", "can_history", "can_reports", "can_charts", "can_connections",
        "can_plans", "can_settings", "can_logs"},
       true},
      {{{"user", "u"}, {"role", "user"}, {"permissions", {{"can_plans", true}}}}, {"can_plans"}, true},
      {{{"user", "u"}, {"role", "user"}, {"permissions", json::object()}, {"lang", "de"}}, {}, false},
      {{{"user", "u"}, {"role", "user"}, {"permissions", {{"can_settings", true}}}}, {"can_settings"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.dump());
    Request request("GET", "/x");
    request.session() = Session(c.session);
    PageContext ctx;
    inject_nav_permissions(request, ctx);
    // Reading a missing key with operator[] on a const json object is undefined behaviour, so the
    // values read this way must have been set. Absence is tested with contains instead.
    const json& v = ctx.values;
    EXPECT_EQ(v["lang"], "en");
    EXPECT_EQ(v["ui_icon_skin"], "e06");
    // Checks every section, not just the granted ones, so a right given by mistake fails too.
    for (const char* key : {"can_dashboard", "can_backup_restore", "can_history", "can_reports", "can_charts",
                            "can_connections", "can_plans", "can_settings", "can_logs"}) {
      const bool expected = std::find(c.granted.begin(), c.granted.end(), key) != c.granted.end();
      EXPECT_EQ(v[key], expected) << key;
    }
    EXPECT_EQ(v["can_operations"], c.operations);
    if (c.session.contains("user")) {
      // The database is down: no banner, the page still renders.
      EXPECT_EQ(v["needs_server_onboarding"], false);
      EXPECT_EQ(v["current_user_id"], c.session.value("user_id", json(nullptr)));
    } else {
      EXPECT_FALSE(v.contains("needs_server_onboarding"));
      EXPECT_TRUE(v["current_user_id"].is_null());
      EXPECT_TRUE(v["app_update"].is_null());
    }
  }
}

}  // namespace
}  // namespace quorvane::web::auth

#include "web/auth/access_guard.hpp"

namespace quorvane::web::auth {
namespace {

// A guard returns an empty optional to let the request through, or the response to send in its
// place. Page guards redirect, to "/" for a visitor and to "/dashboard" for a user lacking the
// section; JSON guards answer with a status and an error body.
TEST_F(AuthViewsTest, AccessGuards) {
  Request out("GET", "/plans");
  EXPECT_EQ(require_page_section(out, "can_plans")->header("Location"), "/");
  EXPECT_EQ(require_json_section(out, "can_plans")->status, 401);
  // The administrator guard does not tell a visitor from a plain user: both get 403, where the
  // section guard gives the visitor 401.
  EXPECT_EQ(require_json_admin(out)->status, 403);

  Request user("GET", "/plans");
  user.session() = Session(json{{"user", "u"}, {"role", "user"}, {"permissions", {{"can_plans", true}}}});
  EXPECT_FALSE(require_page_section(user, "can_plans").has_value());
  EXPECT_EQ(require_page_section(user, "can_logs")->header("Location"), "/dashboard");
  EXPECT_EQ(require_json_section(user, "can_logs")->body, "{\"error\":\"Brak uprawnie\\u0144\"}\n");
  EXPECT_EQ(require_json_admin(user)->status, 403);

  Request admin("GET", "/plans");
  // No permissions key at all: the administrator role is enough to pass.
  admin.session() = Session(json{{"user", "a"}, {"role", "admin"}});
  EXPECT_FALSE(require_json_admin(admin).has_value());
  EXPECT_FALSE(require_json_section(admin, "can_logs").has_value());
}

}  // namespace
}  // namespace quorvane::web::auth
