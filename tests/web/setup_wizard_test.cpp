// The setup wizard's building blocks without a database: path helpers,
// language, the unlock stamp under a manual clock, the gate's verdict for a
// failed check, the form records and the restart configuration text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/restart_config.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"
#include "web/setup/wizard_support.hpp"
#include "test_scratch.hpp"

namespace quorvane::web::setup {
namespace {

using core::json;

// Remembers one environment variable and puts it back when the scope ends, because the environment
// is shared by every test in the process. Tests may then set or unset the variable freely.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The text is copied because a later setenv may invalidate the pointer getenv returned. A null
    // result leaves old_ empty, which keeps "was unset" apart from "was set to an empty string".
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that did not exist is removed, not set to "". The difference is visible: an empty
    // QUORV_PG_ADMIN_USER gives an empty pg_user, an unset one gives "postgres".
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const char* v) { setenv(name_, v, 1); }
  void unset() { unsetenv(name_); }

 private:
  // Borrowed, not copied, so the name must outlive the guard; the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SetupPathHelpers, NormalizeFsPath) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  // Backslashes become slashes, letters are lowercased and trailing slashes go, so "/" ends up
  // equal to no path at all. Inner double slashes, dot segments and spaces stay. In " /A/./b/../ "
  // the last character is a space, which is why the slash before it survives.
  const Case cases[] = {
      {"D:\\Backups\\Quorvane\\", "d:/backups/quorvane"},
      {"d:/BACKUPS/quorvane", "d:/backups/quorvane"},
      {std::nullopt, ""},
      {"/", ""},
      {"C:\\", "c:"},
      {"//srv//share///", "//srv//share"},
      {" /A/./b/../ ", " /a/./b/../ "},
      {"/A/./b/../", "/a/./b/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_fs_path(c.in), c.out) << c.in.value_or("<none>");
}

TEST(SetupPathHelpers, DockerBackupHostPath) {
  EnvGuard host("QUORV_BACKUP_HOST_PATH"), dir("QUORV_BACKUP_DIR");
  struct Case {
    const char* host;
    const char* dir;
    std::string out;
  };
  // The choice between the variables is made before trimming. An empty host value falls through to
  // the directory variable, but "   " counts as given and is then trimmed to "", so E:\Other is
  // not used.
  const Case cases[] = {
      {"  D:\\Backups  ", "E:\\Other", "D:\\Backups"},
      {nullptr, " E:\\Other ", "E:\\Other"},
      {nullptr, nullptr, ""},
      {"   ", "E:\\Other", ""},
      {"", "E:\\Other", "E:\\Other"},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets both variables, so nothing carries over from the case before.
    c.host ? host.set(c.host) : host.unset();
    c.dir ? dir.set(c.dir) : dir.unset();
    EXPECT_EQ(docker_backup_host_path(), c.out) << (c.host ? c.host : "<unset>");
  }
}

TEST(SetupPathHelpers, LooksLikeWindowsOrUncPath) {
  struct Case {
    std::optional<std::string> in;
    bool out;
  };
  const Case cases[] = {
      {"D:\\Backups", true}, {"d:/Backups", true},  {"\\\\nas\\share", true}, {"//nas/share", true},
      {"   C:\\x", true},    {"C:", false},         {"C:Backups", false},     {"/app/backups", false},
      {"backups/x", false},  {"", false},           {std::nullopt, false},    {"smb://nas/share", false},
      {"1:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_windows_or_unc_path(c.in), c.out) << c.in.value_or("<none>");
}

TEST(SetupValues, ParseSetupInt) {
  EXPECT_EQ(parse_setup_int("5432"), 5432);
  EXPECT_EQ(parse_setup_int("  5433 "), 5433);
  // Only the syntax is checked here: a sign is accepted and no port range is applied.
  EXPECT_EQ(parse_setup_int("-1"), -1);
  EXPECT_EQ(parse_setup_int("+7"), 7);
  EXPECT_EQ(parse_setup_int("54a2"), std::nullopt);
  EXPECT_EQ(parse_setup_int(""), std::nullopt);
  EXPECT_EQ(parse_setup_int("-"), std::nullopt);
  // A number too large for the result type gives nullopt; it is neither clamped nor thrown.
  EXPECT_EQ(parse_setup_int("99999999999999999999999"), std::nullopt);
}

TEST(SetupWizardLang, QueryParameterAndSession) {
  struct Case {
    std::string query;
    std::optional<std::string> session_lang;
    std::string answer;
    bool stored;
  };
  // The query value must match exactly: "PL" and the decoded " en" are ignored, not normalized. An
  // ignored value falls back to the session, then to "en". A language already in the session is
  // returned as it is, even "de", which the query would not accept.
  const Case cases[] = {
      {"lang=pl", std::nullopt, "pl", true},  {"", "pl", "pl", false},      {"", std::nullopt, "en", false},
      {"lang=PL", std::nullopt, "en", false}, {"lang=de", "pl", "pl", false}, {"lang=%20en", std::nullopt, "en", false},
      {"lang=en", "pl", "en", true},          {"", "de", "de", false},
  };
  for (const auto& c : cases) {
    Request request("GET", "/setup", c.query);
    request.set_secret_key("k");
    if (c.session_lang) request.session().set("lang", *c.session_lang);
    EXPECT_EQ(setup_wizard_lang(request), c.answer) << c.query;
    if (c.stored) {
      EXPECT_EQ(request.session().get_string("lang"), c.answer) << c.query;
    }
    // The default answer must not be written to the session. Cases that start with a session
    // language are left out because their key is there anyway.
    if (!c.stored && !c.session_lang) {
      EXPECT_FALSE(request.session().contains("lang")) << c.query;
    }
  }
}

TEST(SetupReconfigStamp, LifetimeUnderManualClock) {
  core::ManualClock clock;
  detail::set_setup_clock(&clock);
  // Stamps are seconds since the epoch as a double, so the cases can be written as offsets from
  // this value.
  const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  struct Case {
    json stamp;
    bool unlocked;
    bool kept;
  };
  // The limit is inclusive: an age of 1800 s still unlocks, 1800.5 s does not. A stamp in the
  // future is accepted, and so is a number held as text. Expired or unreadable stamps are removed
  // from the session, while "" and 0 count as no stamp: locked, but left in place.
  const Case cases[] = {
      {now, true, true},
      {now - 1800.0, true, true},
      {now - 1800.5, false, false},
      {now + 600.0, true, true},
      {"not a number", false, false},
      {json::array({1}), false, false},
      {"", false, true},
      {0, false, true},
      {std::to_string(now - 10), true, true},
  };
  for (const auto& c : cases) {
    Request request("GET", "/setup");
    request.set_secret_key("k");
    request.session().set(SETUP_RECONFIG_SESSION_KEY, c.stamp);
    EXPECT_EQ(setup_reconfig_unlocked(request), c.unlocked) << c.stamp.dump();
    // Checked after setup_reconfig_unlocked, since that call is what removes a bad stamp.
    EXPECT_EQ(request.session().contains(SETUP_RECONFIG_SESSION_KEY), c.kept) << c.stamp.dump();
  }
  // A stamp made now expires when the clock passes 1800 s.
  Request request("GET", "/setup");
  request.set_secret_key("k");
  stamp_reconfig_unlocked(request);
  clock.advance(std::chrono::seconds(1800));
  EXPECT_TRUE(setup_reconfig_unlocked(request));
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(setup_reconfig_unlocked(request));
  // The clock is a local variable, so it has to be detached before the test returns.
  detail::set_setup_clock(nullptr);
}

TEST(SetupGateVerdict, FailedCheckIsNewOnlyForMissingDatabaseOrTable) {
  struct Case {
    std::string sqlstate;
    std::string message;
    bool config_admin;
    SetupState state;
  };
  // With no SQLSTATE, the message text decides, as in the second case. The admin flag turns a
  // missing users table from fresh into configured, but it does not change the answer for a server
  // that is still starting up. Refusals, timeouts and rejected passwords say nothing about the
  // setup, so they stay unanswered.
  const Case cases[] = {
      {"3D000", "database \"Quorvane\" does not exist", false, SetupState::fresh},
      {"", "connection to server failed: FATAL:  database \"Quorvane\" does not exist", false, SetupState::fresh},
      {"42P01", "relation \"users\" does not exist", false, SetupState::fresh},
      {"42P01", "relation \"users\" does not exist", true, SetupState::configured},
      {"", "connection to server at \"127.0.0.1\", port 1 failed: Connection refused", false, SetupState::unanswered},
      {"", "timeout expired", false, SetupState::unanswered},
      {"53300", "sorry, too many clients already", false, SetupState::unanswered},
      {"28P01", "password authentication failed for user \"postgres\"", false, SetupState::unanswered},
      {"57P03", "the database system is starting up", true, SetupState::unanswered},
  };
  config::load_configuration();
  for (const auto& c : cases)
    EXPECT_EQ(detail::state_after_error(c.sqlstate, c.message, c.config_admin), c.state) << c.message;
}

TEST(SetupGateVerdict, PlaceholderOrShortPasswordIsFreshWithoutConnecting) {
  setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
  config::load_configuration();
  // Nothing is expected to listen on port 1, so a real connection attempt would end as unanswered.
  // Getting fresh below therefore shows that the password alone decided.
  config::set("SERVER", "127.0.0.1");
  config::set("PG_PORT", "1");
  // "żó" is two characters but four bytes in UTF-8, so a length counted in bytes would wrongly let
  // it pass as a password.
  for (const char* password : {"set-later", "", "ab", "żó"}) {
    config::set("PGPASSWORD", password);
    EXPECT_EQ(setup_state(), SetupState::fresh) << password;
    EXPECT_TRUE(is_setup_needed());
  }
  // Three characters are a password: the closed port cannot be asked.
  config::set("PGPASSWORD", "abc");
  EXPECT_EQ(setup_state(), SetupState::unanswered);
  // An unanswered check counts as configured, so a database that is down is not mistaken for a
  // first run.
  EXPECT_TRUE(is_setup_configured());
  config::load_configuration();
}

TEST(SetupRecords, FirstRunDefaults) {
  // These variables affect the defaults, so they are cleared before the configuration is loaded;
  // otherwise the results would depend on the machine running the test.
  EnvGuard pgpass("QUORV_PGPASSWORD"), pguser("QUORV_PG_ADMIN_USER"), ignore("QUORV_IGNORE_CONFIG_LOCAL"),
      docker("QUORV_IN_DOCKER");
  ignore.unset();
  docker.unset();
  // Points the container check at a file that does not exist, so the test gives the same result
  // when it runs inside a container.
  config::detail::set_dockerenv_path("/nonexistent/.dockerenv");
  pgpass.unset();
  pguser.unset();
  config::load_configuration();
  struct Case {
    const char* server;
    const char* password;
    bool docker;
    std::string host;
    bool configured;
    std::string repo;
  };
  const Case cases[] = {
      {"", "set-later", false, "127.0.0.1", false, ""},
      {"  db.lan  ", "secret", false, "db.lan", true, ""},
      {"set-later", "  set-later ", false, "127.0.0.1", false, ""},
      {"", "   ", true, kContainerDbHost, false, "/app/backups"},
  };
  for (const auto& c : cases) {
    c.docker ? docker.set("1") : docker.unset();
    config::set("SERVER", c.server);
    config::set("PGPASSWORD", c.password);
    const json d = setup_first_run_defaults();
    EXPECT_EQ(d["pg_host"], c.host) << c.server;
    EXPECT_EQ(d["pg_port"], 5432);
    EXPECT_EQ(d["pg_user"], "postgres");
    // The password itself is not returned, even when it is "secret"; only the flag below tells
    // that one exists.
    EXPECT_EQ(d["pg_password"], "");
    EXPECT_EQ(d["pg_password_configured"], c.configured) << c.password;
    EXPECT_EQ(d["repo_path"], c.repo);
  }
  // The last case left this variable at "1", which would hide what the marker file does by itself.
  docker.unset();
  // A container's marker alone is no container distribution: a checkout run
  // inside some container proposes the machine's own folders.
  const auto scratch = test_support::new_scratch_dir("qv-dockerenv-");
  const auto marker = scratch / ".dockerenv";
  { std::ofstream(marker) << ""; }
  config::detail::set_dockerenv_path(marker);
  config::set("SERVER", "");
  EXPECT_EQ(setup_first_run_defaults()["pg_host"], "127.0.0.1");
  EXPECT_EQ(setup_first_run_defaults()["repo_path"], "");
  config::detail::set_dockerenv_path("/nonexistent/.dockerenv");
  std::filesystem::remove_all(scratch);
  // A password from the environment counts even while the configured one is a placeholder. An
  // empty admin user is taken literally and does not fall back to "postgres".
  pgpass.set(" x ");
  pguser.set("");
  config::set("PGPASSWORD", "set-later");
  const json d = setup_first_run_defaults();
  EXPECT_EQ(d["pg_password_configured"], true);
  EXPECT_EQ(d["pg_user"], "");
  config::detail::set_dockerenv_path("/.dockerenv");
}

TEST(RestartConfigText, LiteralsAndLines) {
  config::RestartConfigValues v;
  v.server = "127.0.0.1";
  v.port = 5432;
  v.admin_user = "postgres";
  struct Case {
    std::string password;
    std::string line;
  };
  // Quoting follows Python's repr: single quotes by default, double quotes when the text holds
  // only an apostrophe, and an escaped apostrophe when it holds both kinds. Printable letters such
  // as ż stay readable, while control characters and the no-break space become escapes.
  const Case cases[] = {
      {"plain", "PGPASSWORD = 'plain'"},
      {"it's", "PGPASSWORD = \"it's\""},
      {"it's \"q\"", "PGPASSWORD = 'it\\'s \"q\"'"},
      {"a\\b\tc\nd\re", "PGPASSWORD = 'a\\\\b\\tc\\nd\\re'"},
      {"zażółć", "PGPASSWORD = 'zażółć'"},
      {"nb\xc2\xa0sp", "PGPASSWORD = 'nb\\xa0sp'"},
      {"\x01\x7f", "PGPASSWORD = '\\x01\\x7f'"},
  };
  for (const auto& c : cases) {
    v.password = c.password;
    v.fernet_key = "";
    const std::string text = config::restart_config_text(v);
    // The whole text is compared, so the order of lines and the final newline are fixed too.
    EXPECT_EQ(text,
              "# -*- coding: utf-8 -*-\n# Wygenerowane przez kreator /setup. Nie commituj do repozytorium.\n\n"
              "SERVER = '127.0.0.1'\nPG_PORT = 5432\n" +
                  c.line + "\nPG_ADMIN_USER = 'postgres'\n")
        << c.password;
  }
  v.password = "p";
  // A blank or placeholder key writes no key lines. Two comment lines, one blank line and four
  // settings make the seven.
  for (const char* unusable : {"", "   ", "set-later"}) {
    v.fernet_key = unusable;
    const std::string seven = config::restart_config_text(v);
    EXPECT_EQ(std::count(seven.begin(), seven.end(), '\n'), 7) << unusable;
  }
  // A usable key is written under two names, which raises the count from seven lines to nine.
  v.fernet_key = "k";
  v.port = -3;
  const std::string text = config::restart_config_text(v);
  EXPECT_NE(text.find("PG_PORT = -3\n"), std::string::npos);
  // The leading newline matters: without it the search could also match inside the
  // QUORV_FERNET_KEY line.
  EXPECT_NE(text.find("\nFERNET_KEY = 'k'\nQUORV_FERNET_KEY = 'k'\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
}

TEST(RestartConfigText, PortThatIsNotAnIntegerFails) {
  config::load_configuration();
  config::set("PG_PORT", "54x");
  // The failure comes from reading the configuration, before any text is built;
  // restart_config_text receives the port as a number already.
  EXPECT_THROW(config::restart_config_values(), core::InvalidValueError);
  config::load_configuration();
}

}  // namespace
}  // namespace quorvane::web::setup
