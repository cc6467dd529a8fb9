// The setup gate, the wizard guard, the unlock and the wizard's tests over
// HTTP against the test PostgreSQL and MariaDB: each scenario points the
// configuration at its own scratch database (or at none, or at a closed port).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>

#include "appdb/installation_key.hpp"
#include "appdb/key_history.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/clock.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/general/general_pages.hpp"
#include "web/route_table.hpp"
#include "web/settings/settings_routes.hpp"
#include "web/settings_actions/settings_actions.hpp"
#include "web/setup/setup_guard.hpp"
#include "web/setup/setup_routes.hpp"
#include "web/setup/wizard_support.hpp"
#include "notify/http_stand_in.hpp"
#include "notify/smtp_session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::setup {
namespace {

namespace fs = std::filesystem;
using core::json;
using test_support::Browser;
using test_support::env;

// One server runs for the whole suite inside the test process, and each test gets a database name
// of its own. Because the handlers and the test share a process, a test steers the installation
// directly: it sets the configuration, the installation key or the clock, and the next request
// meets the new state. That state outlives a single test, so SetUp sets the shared values again
// and a test puts back what it changed beyond them.
class SetupWizard : public ::testing::Test {
 protected:
  // GoogleTest runs this pair of static functions once per suite, and SetupSubmission inherits it,
  // so the server is built again for that suite. Without QUORV_TEST_PG_HOST nothing is built:
  // server_ stays null, and SetUp skips on that.
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    // The process id keeps two test processes that run at once apart. The removal that follows
    // clears what an earlier process with the same id may have left.
    base_ = fs::temp_directory_path() / ("qv-setup-it-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    test_support::make_base_dir(base_, {"data", "logs"});
    // The last argument 1 replaces a value the environment already has. The two removals after it
    // keep a key or a server account from the caller's shell out of the run.
    setenv("QUORV_DATA_DIR", (base_ / "data").c_str(), 1);
    unsetenv("QUORV_FERNET_KEY");
    unsetenv("QUORV_PG_ADMIN_USER");
    router_ = new Router();
    // The range from 0 to the table's size takes in the whole route table.
    add_route_table(*router_, 0, route_table().size());
    // The gate runs ahead of the routes, so its answer wins even for a path that has no route.
    router_->before_request(&check_setup);
    register_routes(*router_);
    general::register_routes(*router_);
    auth::register_routes(*router_);
    settings_page::register_routes(*router_);
    settings_actions::register_routes(*router_);
    set_current_router(router_);
    server_ = new test_support::TestServer();
    port_ = server_->start(*router_);
  }
  static void TearDownTestSuite() {
    // A suite that was skipped built nothing, so there is nothing to undo.
    if (!server_) return;
    // The server stops first, so that no request is still being handled when the pool is emptied
    // and the directory goes.
    server_->stop();
    delete server_;
    appdb::app_db_pool().clear();
    fs::remove_all(base_);
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // This is a name and not yet a database: with process id 4211 the tests use
    // qv_setup_it_4211_0, then _1 and so on. Until a test creates the database, the installation
    // counts as fresh.
    db_ = "qv_setup_it_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
    test_support::configure_for_test_pg(base_, test_support::test_pg_user());
    config::set("DB_NAME", db_);
    // "set-later" stands for a password nobody has chosen yet. With it the configuration
    // administrator does not count towards a configured installation; a real value here makes
    // setup_state() answer configured as soon as the database answers.
    config::set("PASSWORD", "set-later");
    // Pooled connections still belong to the database of the test before, so they must go once
    // DB_NAME has changed.
    appdb::app_db_pool().clear();
    // A new random key for each test: what one test encrypts, the next cannot read by accident.
    appdb::detail::set_installation_key_for_tests(appdb::generate_master_encryption_key());
  }
  void TearDown() override {
    // PostgreSQL does not drop a database that still has sessions unless it is forced to, so the
    // pooled connections are closed before the drop.
    appdb::app_db_pool().clear();
    test_support::drop_databases({db_});
  }

  // The scratch database with the application schema and `admins` accounts of
  // role "admin" next to one of role "user" and one of role "Admin".
  void make_application_db(int admins) {
    test_support::create_database(db_);
    // A failed ASSERT leaves this helper and not the calling test, which carries on without the
    // schema. The ASSERT macros also require the function to return void.
    ASSERT_TRUE(appdb::ensure_application_schema(true));
    auto conn = appdb::app_db_connect(5);
    // The two accounts are decoys for the count of administrators: 'Admin' with a capital letter
    // shows that the role is compared exactly. The 'x' just fills the hash column.
    conn.query("INSERT INTO users (username, password_hash, role) VALUES ('plain', 'x', 'user'), ('cap', 'x', 'Admin')");
    // With admins = 2 this adds adm0 and adm1. With 0 the schema exists but the installation still
    // counts as fresh, which keeps the wizard open.
    for (int i = 0; i < admins; ++i)
      conn.query("INSERT INTO users (username, password_hash, role) VALUES ($1, 'x', 'admin')", "adm" + std::to_string(i));
  }

  static inline fs::path base_;
  static inline Router* router_ = nullptr;
  static inline test_support::TestServer* server_ = nullptr;
  static inline int port_ = 0;
  static inline int counter_ = 0;
  std::string db_;
};

// One installation is taken through its states in order: no database, a schema without an
// administrator, an administrator from the configuration, and at last one in the users table. Each
// step builds on the database the step before left, so the blocks cannot change places.
TEST_F(SetupWizard, GateSendsAFreshInstallationToTheWizard) {
  // No database yet: fresh.
  EXPECT_EQ(setup_state(), SetupState::fresh);
  Browser b(port_);
  struct Case {
    std::string method, path;
    int status;
  };
  // The path without a route gets 302 and not 404, which shows that the gate decides before the
  // route is looked up. The POST shows that a sign-in is sent to the wizard as well.
  const Case gated[] = {{"GET", "/", 302}, {"GET", "/docs", 302}, {"POST", "/", 302}, {"GET", "/no/such/page", 302}};
  for (const auto& c : gated) {
    auto r = c.method == "GET" ? b.get(c.path) : b.post_form(c.path, {{"username", "x"}});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->get_header_value("Location"), "/setup") << c.path;
  }
  // These paths answer in spite of the gate. Were /setup itself gated, the redirect would lead
  // back to itself without end.
  for (const char* open : {"/healthz", "/security.txt", "/.well-known/security.txt", "/setup"}) {
    auto r = b.get(open);
    ASSERT_TRUE(r) << open;
    EXPECT_EQ(r->status, 200) << open;
  }
  auto page = b.get("/setup");
  EXPECT_NE(page->body.find("id=\"setupForm\""), std::string::npos);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // The key text tells a key this start made from one it found.
  EXPECT_NE(page->body.find("This installation already has an encryption key; it is kept."), std::string::npos);
  // The flag belongs to the process and not to this test, so it is set back to false once the
  // other wording has been checked.
  appdb::detail::set_key_made_at_start_for_tests(true);
  page = b.get("/setup");
  EXPECT_NE(page->body.find("A new encryption key was made for this installation"), std::string::npos);
  EXPECT_NE(page->body.find("fernet.key</code>"), std::string::npos);
  EXPECT_EQ(page->body.find("already has an encryption key"), std::string::npos);
  appdb::detail::set_key_made_at_start_for_tests(false);

  // Only role "admin" exactly counts.
  make_application_db(0);
  // The database now holds 'plain' and 'cap', and neither has the role "admin" in that exact
  // spelling, so the state has not moved.
  EXPECT_EQ(setup_state(), SetupState::fresh);
  EXPECT_EQ(b.get("/")->status, 302);
  // The configuration administrator makes it configured while the database answers.
  config::set("PASSWORD", "Config#Admin1");
  EXPECT_EQ(setup_state(), SetupState::configured);
  EXPECT_EQ(b.get("/")->status, 200);
  // The configuration administrator is taken away again, so that the next "configured" can come
  // from the row for 'boss' alone.
  config::set("PASSWORD", "set-later");
  auto conn = appdb::app_db_connect(5);
  conn.query("INSERT INTO users (username, password_hash, role) VALUES ('boss', 'x', 'admin')");
  // The row was written behind the server's back with plain SQL. That it counts at once shows that
  // the earlier "fresh" was not kept as a lasting answer.
  EXPECT_EQ(setup_state(), SetupState::configured);
  auto login = b.get("/");
  // The start page is now the sign-in page itself and no longer a redirect to the wizard.
  EXPECT_EQ(login->status, 200);
  // The wizard page is the unlock gate now.
  auto gate = b.get("/setup");
  EXPECT_NE(gate->body.find("id=\"setupGate\""), std::string::npos);
  // Both halves are checked, because a page that held the gate and the form together would still
  // hand out the form.
  EXPECT_EQ(gate->body.find("id=\"setupForm\""), std::string::npos);
}

TEST_F(SetupWizard, ADatabaseThatDoesNotAnswerLocksTheWizard) {
  // Nothing is expected to listen on port 1, so the connection is refused and the database counts
  // as silent. That state must differ from fresh: otherwise an outage of the database would open
  // the wizard of a configured installation.
  config::set("PG_PORT", "1");
  EXPECT_EQ(setup_state(), SetupState::unanswered);
  Browser b(port_);
  auto home = b.get("/");
  EXPECT_EQ(home->status, 503);
  EXPECT_EQ(home->body, kDatabaseSilentText);
  // The health check answers even while the database is silent, as it does on a fresh
  // installation.
  EXPECT_EQ(b.get("/healthz")->status, 200);
  auto gen = b.post_form("/setup/api/generate_encryption_key", {});
  EXPECT_EQ(gen->status, 403);
  EXPECT_EQ(test_support::body_of(gen)["status"], "ERROR");
  for (const char* api : {"/setup/api/test_postgres", "/setup/api/test_backup_server"}) {
    // The host in the form is a real one, so the 403 comes from the lock and not from a check of
    // the fields. The lang parameter makes the refusal come in Polish.
    auto r = b.post_form(std::string(api) + "?lang=pl", {{"pg_host", env("QUORV_TEST_PG_HOST")}});
    EXPECT_EQ(r->status, 403) << api;
    EXPECT_EQ(test_support::body_of(r)["message"],
              "Instalacja jest już skonfigurowana. Podaj pierwotny klucz szyfrowania, aby otworzyć kreator.");
  }
  EXPECT_NE(b.get("/setup")->body.find("id=\"setupGate\""), std::string::npos);
}

TEST_F(SetupWizard, KeyGenerationOnAFreshInstallationOnly) {
  Browser b(port_);
  auto one = b.post_form("/setup/api/generate_encryption_key", {});
  auto two = b.post_form("/setup/api/generate_encryption_key?lang=pl", {});
  ASSERT_EQ(one->status, 200);
  const json a = test_support::body_of(one), c = test_support::body_of(two);
  const std::string key = a["key"];
  // A key is 32 bytes in base64: ten groups of three bytes give 40 characters, and the two bytes
  // left over give three more and one '=', so 44 in all with the '=' last.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_EQ(core::base64url_decode(key).size(), 32u);
  // Two calls give two keys, so the answer is made anew for each request and is not the key in
  // force.
  EXPECT_NE(key, c["key"]);
  EXPECT_EQ(a["message"], "Encryption key generated. Save it in a safe place.");
  EXPECT_EQ(c["message"], "Wygenerowano klucz. Zapisz go w bezpiecznym miejscu.");
  EXPECT_EQ(one->get_header_value("Cache-Control"), "no-store");

  // An administrator makes the installation configured, and the endpoint that has just answered
  // now refuses. The body is checked too, since a 403 that still carried a key would be no
  // refusal.
  make_application_db(1);
  auto refused = b.post_form("/setup/api/generate_encryption_key", {});
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(test_support::body_of(refused).contains("key"));
}

TEST_F(SetupWizard, UnlockNeedsTheInstallationKeyItself) {
  make_application_db(1);
  const std::string key = appdb::installation_key_text();
  // This value has to show up in the form after the unlock, which proves that the form is filled
  // from the stored settings.
  appdb::set_setting("app", "smtp_server", "mail.example");
  Browser b(port_);
  // Locked: a POST of the whole form only meets the guard.
  auto post = b.post_form("/setup", {{"pg_host", "elsewhere"}, {"pg_password", "Secret#1"}});
  EXPECT_EQ(post->status, 200);
  EXPECT_NE(post->body.find("This installation is already configured."), std::string::npos);
  EXPECT_EQ(post->body.find("Secret#1"), std::string::npos);
  auto conn = appdb::app_db_connect(5);
  auto required = conn.query("SELECT COUNT(*) FROM audit_log WHERE action_type = 'setup_unlock_required'");
  // Counts come back as text, hence the comparison with "1". The number is read before the tries
  // below, so it belongs to this one POST.
  EXPECT_EQ(required.at(0, 0), "1");

  struct Case {
    std::string key;
    int status;
    std::string message;
  };
  // An empty field, text that is no key, and a well-formed key that is the wrong one each have
  // their own message, all with status 400.
  const Case refusals[] = {
      {"", 400, "Enter the encryption key from the previous installation."},
      {"not-a-key", 400, "Invalid encryption key."},
      {appdb::generate_master_encryption_key(), 400,
       "Import requires the encryption key from the previous installation. Enter the same Fernet key you used before "
       "(from fernet.key or your password manager)."},
  };
  for (const auto& c : refusals) {
    auto r = b.post_form("/setup/api/unlock_reconfig", {{"master_encryption_key", c.key}});
    EXPECT_EQ(r->status, c.status) << c.key;
    EXPECT_EQ(test_support::body_of(r)["message"], c.message) << c.key;
  }
  auto failed = conn.query("SELECT COUNT(*) FROM audit_log WHERE action_type = 'setup_unlock_failed'");
  // Three refusals leave two rows, so not every refusal is logged as a failed unlock.
  EXPECT_EQ(failed.at(0, 0), "2");
  EXPECT_EQ(b.get("/setup")->body.find("id=\"setupForm\""), std::string::npos);

  core::ManualClock clock;
  // The clock is put in place before the unlock, so that the moment of unlocking is taken from it
  // and the half hour below passes without waiting.
  detail::set_setup_clock(&clock);
  // The white space around the key imitates a pasted one. It is cut off before the key is
  // compared.
  auto ok = b.post_form("/setup/api/unlock_reconfig", {{"master_encryption_key", "\n " + key + " \n"}});
  ASSERT_EQ(ok->status, 200) << ok->body;
  const json body = test_support::body_of(ok);
  EXPECT_EQ(body["redirect"], "/?setup=import_ok");
  EXPECT_EQ(ok->body.find(key), std::string::npos);
  // The mask drops the bits beyond the nine permission bits, and the exact comparison then demands
  // mode 0600: the file holds secrets, and neither the group nor others may read it.
  EXPECT_EQ(fs::status(config::config_local_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto form = b.get("/setup");
  EXPECT_NE(form->body.find("id=\"setupForm\""), std::string::npos);
  EXPECT_NE(form->body.find("mail.example"), std::string::npos);
  EXPECT_EQ(form->body.find(env("QUORV_TEST_PG_PASSWORD")), std::string::npos);
  // Key generation stays refused while unlocked; the guarded tests run.
  EXPECT_EQ(b.post_form("/setup/api/generate_encryption_key", {})->status, 403);
  // A 400 here is the good sign: the request got past the guard and failed on the empty host. The
  // same request gets 403 below, once the unlock has run out.
  EXPECT_EQ(b.post_form("/setup/api/test_postgres", {{"pg_host", ""}})->status, 400);
  // The limit is inclusive: at exactly 1800 seconds the form is still there, and half a second
  // later it is gone. The request made at 1800 seconds does not prolong the unlock, or the ones
  // after it would still pass.
  clock.advance(std::chrono::seconds(1800));
  EXPECT_NE(b.get("/setup")->body.find("id=\"setupForm\""), std::string::npos);
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(b.post_form("/setup/api/test_postgres", {{"pg_host", ""}})->status, 403);
  EXPECT_NE(b.get("/setup")->body.find("id=\"setupGate\""), std::string::npos);
  // The clock is a local variable, so the server must let go of its address before this test
  // returns; a later request would otherwise read an object that no longer exists.
  detail::set_setup_clock(nullptr);
  // The unlock wrote this file. QuickImportAdoptsAnotherInstallationWithItsKey, in the same suite,
  // asserts that it is not there.
  fs::remove(config::config_local_path());
}

TEST_F(SetupWizard, UnlockTriesAreThrottledBeforeTheKeyIsProbed) {
  make_application_db(1);
  Browser b(port_);
  const std::string wrong = appdb::generate_master_encryption_key();
  // The five wrong keys allowed are still probed and answered with 400. The sixth try meets the
  // throttle.
  for (int i = 0; i < 5; ++i) {
    auto r = b.post_form("/setup/api/unlock_reconfig", {{"master_encryption_key", wrong}});
    EXPECT_EQ(r->status, 400) << i;
  }
  // From here on even the right key is refused, with no probe and no audit row.
  for (const std::string& key : {wrong, appdb::installation_key_text()}) {
    auto r = b.post_form("/setup/api/unlock_reconfig", {{"master_encryption_key", key}});
    EXPECT_EQ(r->status, 429);
    // rfind(text, 0) looks at position 0 alone, so the result 0 means "starts with". The rest of
    // the message is the waiting time, which changes from run to run.
    EXPECT_EQ(test_support::body_of(r)["message"].get<std::string>().rfind("Too many unlock attempts. Try again in ", 0),
              0u)
        << r->body;
  }
  auto conn = appdb::app_db_connect(5);
  // Seven tries were made and five are logged, so the two throttled ones left no row.
  EXPECT_EQ(conn.query("SELECT COUNT(*) FROM audit_log WHERE action_type = 'setup_unlock_failed'").at(0, 0), "5");
  EXPECT_EQ(b.get("/setup")->body.find("id=\"setupForm\""), std::string::npos);
}

TEST_F(SetupWizard, UnlockOnAFreshInstallationIsRefused) {
  Browser b(port_);
  // The key is the right one, so the refusal is about the state: a fresh installation has nothing
  // to unlock.
  auto r = b.post_form("/setup/api/unlock_reconfig", {{"master_encryption_key", appdb::installation_key_text()}});
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(test_support::body_of(r)["message"], "Setup is not complete yet — use the first-run wizard.");
}

// The reconfiguration form and the unlock read the server account from the
// configuration store, which a wizard run updates; the environment's older
// value does not count.
TEST_F(SetupWizard, ReconfigurationUsesTheStoredServerAccount) {
  make_application_db(1);
  // The two sources disagree on purpose: the environment names an account meant not to exist and
  // the configuration the real one. If the unlock took the environment's, it could not connect and
  // would not answer 200.
  setenv("QUORV_PG_ADMIN_USER", "nobody_here", 1);
  config::set("PG_ADMIN_USER", test_support::test_pg_user());
  const json prefill = setup_collect_prefill();
  EXPECT_EQ(prefill["pg_user"], test_support::test_pg_user());
  appdb::set_setting("app", "smtp_server", "mail.example");
  Browser b(port_);
  auto ok = b.post_form("/setup/api/unlock_reconfig", {{"master_encryption_key", appdb::installation_key_text()}});
  // The variable is removed right after the request it was meant for, so that later tests do not
  // inherit it.
  unsetenv("QUORV_PG_ADMIN_USER");
  EXPECT_EQ(ok->status, 200) << ok->body;
  fs::remove(config::config_local_path());
}

TEST_F(SetupWizard, PostgresTestReportsWhatTheServerHolds) {
  Browser b(port_);
  // The spaces around the port check that the field is trimmed before it is read as a number.
  const httplib::Params server = {{"pg_host", env("QUORV_TEST_PG_HOST")},
                                  {"pg_port", " " + env("QUORV_TEST_PG_PORT") + " "},
                                  {"pg_user", test_support::test_pg_user()},
                                  {"pg_password", env("QUORV_TEST_PG_PASSWORD")}};
  // The form is a multimap, so emplace() alone would leave the old value beside the new one. The
  // field is erased first, which makes the change a replacement.
  auto with = [&](std::initializer_list<std::pair<std::string, std::string>> changes) {
    httplib::Params p = server;
    for (const auto& [k, v] : changes) {
      p.erase(k);
      p.emplace(k, v);
    }
    return p;
  };
  struct Refusal {
    httplib::Params form;
    std::string message;
  };
  // The first form is wrong twice over, which fixes the order of the checks: the port is reported
  // before the empty host. The last one leaves the password blank for another user, "someone", and
  // the configured password is not filled in for that account.
  const Refusal refusals[] = {
      {with({{"pg_port", "54x2"}, {"pg_host", ""}}), "Invalid port number."},
      {with({{"pg_host", "  "}}), "Fill in all required PostgreSQL server fields."},
      {with({{"pg_password", "   "}, {"pg_user", "someone"}}), "Fill in all required PostgreSQL server fields."},
  };
  for (const auto& c : refusals) {
    auto r = b.post_form("/setup/api/test_postgres", c.form);
    EXPECT_EQ(r->status, 400) << c.message;
    EXPECT_EQ(test_support::body_of(r)["message"], c.message);
  }
  // The server's own error text follows the fixed start of the message, so the test also makes
  // sure that the typed password is not carried along in it.
  auto wrong = b.post_form("/setup/api/test_postgres", with({{"pg_password", "Wrong#Pass9"}}));
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(wrong->body.find("Wrong#Pass9"), std::string::npos);
  EXPECT_EQ(test_support::body_of(wrong)["message"].get<std::string>().rfind("Cannot connect to PostgreSQL server: ", 0),
            0u);

  // An empty password for the configured server means the configured one.
  auto configured = b.post_form("/setup/api/test_postgres", with({{"pg_password", ""}}));
  EXPECT_EQ(configured->status, 200) << configured->body;
  // From here the running installation has no database password: it stays
  // fresh whatever the typed server holds.
  const std::string configured_password = config::get("PGPASSWORD");
  config::set("PGPASSWORD", "set-later");
  // No application database yet.
  auto r = b.post_form("/setup/api/test_postgres", server);
  ASSERT_EQ(r->status, 200) << r->body;
  // Without a database the answer still has its stats, as an empty object and not as null or as a
  // row of zeros.
  json answer = test_support::body_of(r);
  EXPECT_FALSE(answer["database_exists"].get<bool>());
  EXPECT_EQ(answer["stats"], json::object());
  EXPECT_FALSE(answer["suggest_import"].get<bool>());
  EXPECT_EQ(answer["message"],
            "PostgreSQL connection OK. The Quorvane database does not exist yet; it will be created when you finish "
            "the wizard.");

  // An empty schema, then only users, then configuration without and with an
  // administrator; each count stands alone.
  config::set("PGPASSWORD", configured_password);
  test_support::create_database(db_);
  auto conn = appdb::app_db_connect(5);
  config::set("PGPASSWORD", "set-later");
  struct Stage {
    std::string sql;
    json stats;
    bool suggest;
    std::string message;
  };
  const std::string nothing = "PostgreSQL connection OK. Quorvane database exists but has no application configuration yet.";
  // The stages build on one another, so their order matters. A missing table counts as 0. Without
  // a role column each user counts as an administrator (2 and 2); once the column exists with the
  // default 'user' the count falls to 0. An import is suggested only when configuration and an
  // administrator are both there: stage three has no configuration, stage four no administrator,
  // stage five has both.
  const Stage stages[] = {
      {"SELECT 1",
       {{"settings_rows", 0}, {"db_servers_rows", 0}, {"repositories_rows", 0}, {"backup_plans_rows", 0},
        {"users_rows", 0}, {"admin_rows", 0}},
       false, nothing},
      // What the program stores by itself on its first start is no configuration.
      {"CREATE TABLE settings (id SERIAL PRIMARY KEY, category TEXT, key TEXT, value BYTEA); CREATE TABLE "
       "repositories (id INT); INSERT INTO settings (category, key, value) VALUES ('app', 'flask_secret_key', 'x'), "
       "('app', 'backup_encryption_key', 'y')",
       {{"settings_rows", 2}, {"db_servers_rows", 0}, {"repositories_rows", 0}, {"backup_plans_rows", 0},
        {"users_rows", 0}, {"admin_rows", 0}},
       false, nothing},
      {"DROP TABLE settings; DROP TABLE repositories; CREATE TABLE users (id SERIAL PRIMARY KEY, username TEXT); "
       "INSERT INTO users (username) VALUES ('a'), ('b')",
       {{"settings_rows", 0}, {"db_servers_rows", 0}, {"repositories_rows", 0}, {"backup_plans_rows", 0},
        {"users_rows", 2}, {"admin_rows", 2}},
       false, nothing},
      {"ALTER TABLE users ADD COLUMN role TEXT DEFAULT 'user'; CREATE TABLE repositories (id INT); INSERT INTO "
       "repositories VALUES (1)",
       {{"settings_rows", 0}, {"db_servers_rows", 0}, {"repositories_rows", 1}, {"backup_plans_rows", 0},
        {"users_rows", 2}, {"admin_rows", 0}},
       false,
       "PostgreSQL OK. The database has partial configuration but no administrator account — continue the wizard to "
       "create an admin."},
      {"UPDATE users SET role = 'admin' WHERE username = 'a'; CREATE TABLE settings (x INT); INSERT INTO settings "
       "VALUES (1), (2)",
       {{"settings_rows", 2}, {"db_servers_rows", 0}, {"repositories_rows", 1}, {"backup_plans_rows", 0},
        {"users_rows", 2}, {"admin_rows", 1}},
       true,
       "PostgreSQL OK. Existing Quorvane data detected — enter the encryption key to load settings and skip the rest "
       "of the wizard."},
  };
  for (const auto& stage : stages) {
    std::size_t from = 0;
    while (from < stage.sql.size()) {
      // The statements of a stage are run one by one, split at "; ". For "SELECT 1" find() returns
      // npos, min() turns it into the length 8, the whole text is run, and from = 10 ends the
      // loop. The two characters must therefore not occur inside a quoted value.
      const std::size_t end = std::min(stage.sql.find("; ", from), stage.sql.size());
      conn.exec(stage.sql.substr(from, end - from));
      from = end + 2;
    }
    auto answer_r = b.post_form("/setup/api/test_postgres", server);
    ASSERT_EQ(answer_r->status, 200) << answer_r->body;
    const json a = test_support::body_of(answer_r);
    EXPECT_TRUE(a["database_exists"].get<bool>()) << stage.sql;
    // The whole object is compared, so a count that is missing or added fails as well as a wrong
    // one.
    EXPECT_EQ(a["stats"], stage.stats) << stage.sql;
    EXPECT_EQ(a["suggest_import"], stage.suggest) << stage.sql;
    EXPECT_EQ(a["message"], stage.message) << stage.sql;
  }
  // Once the typed database is the configured one, the installation is
  // configured and the locked wizard refuses.
  config::set("PGPASSWORD", configured_password);
  EXPECT_EQ(b.post_form("/setup/api/test_postgres", server)->status, 403);
}

TEST_F(SetupWizard, BackupServerTestOnTheRealServers) {
  Browser b(port_);
  struct Case {
    httplib::Params form;
    int status;
    std::string message;
  };
  // The cases also cover how fields are read. A blank backup_server_host is not replaced by the
  // shorter field "host", while the short names work when the long ones are absent. "MySQL " with
  // capitals and a space is still recognised, and a form without an engine is tested as
  // PostgreSQL. The box counts as ticked with "1" as well as with "on".
  const Case cases[] = {
      {{{"backup_server_host", "  "}, {"host", "x"}, {"backup_server_user", "u"}},
       400,
       "Fill in host and user to test the backup source server."},
      {{{"backup_server_engine", "oracle"}, {"host", "h"}, {"username", "u"}}, 400, "Unsupported database engine: oracle"},
      {{{"backup_server_engine", "MySQL "},
        {"backup_server_host", env("QUORV_TEST_MYSQL_HOST")},
        {"backup_server_port", env("QUORV_TEST_MYSQL_PORT")},
        {"backup_server_user", env("QUORV_TEST_MYSQL_USER")},
        {"backup_server_password", env("QUORV_TEST_MYSQL_PASSWORD")}},
       200,
       "Connection to the backup source server works."},
      {{{"host", env("QUORV_TEST_PG_HOST")},
        {"port", env("QUORV_TEST_PG_PORT")},
        {"username", test_support::test_pg_user()},
        {"password", env("QUORV_TEST_PG_PASSWORD")}},
       200,
       "Connection to the backup source server works."},
      // The application database's server, its password taken server-side.
      {{{"backup_server_same_as_app", "1"},
        {"pg_host", env("QUORV_TEST_PG_HOST")},
        {"pg_port", env("QUORV_TEST_PG_PORT")},
        {"pg_user", test_support::test_pg_user()}},
       200,
       "Connection to the backup source server works."},
      // With the box ticked the source-server fields are not read.
      {{{"backup_server_same_as_app", "on"},
        {"backup_server_host", "elsewhere.invalid"},
        {"backup_server_user", "nobody"},
        {"backup_server_port", "1"},
        {"pg_host", env("QUORV_TEST_PG_HOST")},
        {"pg_port", env("QUORV_TEST_PG_PORT")},
        {"pg_user", test_support::test_pg_user()}},
       200,
       "Connection to the backup source server works."},
  };
  for (const auto& c : cases) {
    auto r = b.post_form("/setup/api/test_backup_server", c.form);
    EXPECT_EQ(r->status, c.status) << c.message << " " << r->body;
    EXPECT_EQ(test_support::body_of(r)["message"], c.message);
  }
  // Another user of that server gets no configured password.
  auto other = b.post_form("/setup/api/test_backup_server", {{"backup_server_same_as_app", "1"},
                                                              {"pg_host", env("QUORV_TEST_PG_HOST")},
                                                              {"pg_port", env("QUORV_TEST_PG_PORT")},
                                                              {"pg_user", "qv_nobody"}});
  // The host and port match the configured server, so the user name alone decides that the stored
  // password is not used.
  EXPECT_EQ(other->status, 400) << other->body;
}

}  // namespace
}  // namespace quorvane::web::setup

namespace quorvane::web::setup {
namespace {

// Outside a container (the machine may have /.dockerenv).
class SetupSubmission : public SetupWizard {
 protected:
  void SetUp() override {
    // The base class writes its configuration first; the two changes after it apply on top of
    // that.
    SetupWizard::SetUp();
    // These tests check the local configuration file as a restart would read it, so the variable
    // that has it ignored must be gone.
    unsetenv("QUORV_IGNORE_CONFIG_LOCAL");
    config::detail::set_dockerenv_path(base_ / "no-dockerenv");
  }
  // The changes are undone before the base class cleans up, because the variable and the path hold
  // for the whole process. fs::remove() only returns false when a test has written no file.
  void TearDown() override {
    fs::remove(config::config_local_path());
    config::detail::set_dockerenv_path("/.dockerenv");
    setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    SetupWizard::TearDown();
  }
  // This form is complete enough for a first run to succeed, so a test changes just the fields it
  // is about. Two values are odd on purpose: the port "0025" has to be stored as 25, and the
  // priority "high" is no number and must not be stored at all.
  httplib::Params complete_form() const {
    return {{"pg_host", env("QUORV_TEST_PG_HOST")},
            {"pg_port", env("QUORV_TEST_PG_PORT")},
            {"pg_user", test_support::test_pg_user()},
            {"pg_password", env("QUORV_TEST_PG_PASSWORD")},
            {"admin_username", "boss"},
            {"admin_password", "Strong#Pass123"},
            {"admin_password_confirm", "Strong#Pass123"},
            {"admin_email", "boss@example.test"},
            {"smtp_server", "mail.example.test"},
            {"smtp_port", "0025"},
            {"smtp_password", "Smtp#Secret9"},
            {"gotify_url", "https://gotify.example.test"},
            {"gotify_priority", "high"},
            {"repo_path", (base_ / "backups").string()}};
  }
  static httplib::Params with(httplib::Params p, std::initializer_list<std::pair<std::string, std::string>> changes) {
    for (const auto& [k, v] : changes) {
      p.erase(k);
      // "<absent>" leaves the field out of the form, as a browser does with a box that is not
      // ticked. An empty string is something else: the field is sent, without a value.
      if (v != "<absent>") p.emplace(k, v);
    }
    return p;
  }
  std::string setting(const std::string& key) {
    auto conn = appdb::app_db_connect(5);
    auto r = conn.query("SELECT value FROM settings WHERE category = 'app' AND key = $1", key);
    if (r.empty()) return "<none>";
    return core::Fernet(*appdb::read_persisted_fernet_key()).decrypt(*r.bytes(0, 0));
  }
};

TEST_F(SetupSubmission, RefusalsComeInTheirOrderAndChangeNothing) {
  Browser b(port_);
  // Server and key are noted before the tries, because several cases name another server or
  // another key and must not leave them behind.
  const std::string server_before = config::get("SERVER");
  const std::string key_before = appdb::installation_key_text();
  struct Case {
    httplib::Params form;
    std::string message;
  };
  // Several forms are wrong in two places, and the message shows which check comes first: a bad
  // port before an empty host, the server fields before the login, the connection before the
  // strength of the password, and the encryption key before it too.
  const Case cases[] = {
      {with(complete_form(), {{"pg_port", "54x"}, {"pg_host", ""}}), "Unexpected error: "},
      {with(complete_form(), {{"smtp_port", "2 5"}}), "Unexpected error: "},
      {with(complete_form(), {{"pg_host", "   "}, {"admin_username", ""}}), "Fill in all required PostgreSQL server fields."},
      {with(complete_form(), {{"admin_username", ""}}), "Fill in administrator login and password."},
      {with(complete_form(), {{"pg_host", "elsewhere.invalid"}, {"admin_password", "weak"}}),
       "Cannot connect to PostgreSQL server: "},
      {with(complete_form(), {{"master_encryption_key", "not-a-key"}, {"admin_password", "weak"}}),
       "Invalid encryption key. Use Generate or paste a valid Fernet/base64 key (32 bytes)."},
      {with(complete_form(), {{"admin_password", ""}}), "Fill in administrator login and password."},
      {with(complete_form(), {{"admin_password_confirm", "Other#Pass123"}}), "Password and confirmation must be identical."},
      {with(complete_form(), {{"admin_password", "weak"}, {"admin_password_confirm", "weak"}}),
       "Weak administrator password: "},
  };
  for (const auto& c : cases) {
    auto r = b.post_form("/setup", c.form);
    ASSERT_TRUE(r);
    // A refusal comes as status 200 with the form again, so the status alone would not tell it
    // from an ordinary page. The error element and the message do.
    EXPECT_EQ(r->status, 200) << c.message;
    EXPECT_NE(r->body.find("id=\"setupError\""), std::string::npos) << c.message;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << c.message;
    // What was typed survives the refusal, the secrets do not.
    EXPECT_NE(r->body.find("value=\"mail.example.test\""), std::string::npos) << c.message;
    for (const char* secret : {"Strong#Pass123", "Smtp#Secret9", "Other#Pass123"})
      EXPECT_EQ(r->body.find(secret), std::string::npos) << c.message;
    EXPECT_EQ(r->body.find(env("QUORV_TEST_PG_PASSWORD")), std::string::npos) << c.message;
  }
  // One case typed another host. That the configured server is unchanged shows that the typed
  // values were tried without being put in force.
  EXPECT_EQ(config::get("SERVER"), server_before);
  EXPECT_EQ(appdb::installation_key_text(), key_before);
  EXPECT_FALSE(fs::exists(config::config_local_path()));
  EXPECT_EQ(setup_state(), SetupState::fresh);
}

TEST_F(SetupSubmission, AFirstRunStoresEverythingAndARestartReadsIt) {
  // The key file is removed so that the run has to write it itself; the comparison with the key in
  // memory below would otherwise pass on an old file.
  fs::remove(appdb::fernet_key_file_path());
  Browser b(port_);
  // The language of the request is also stored: the account gets 'pl', and the repository a Polish
  // name.
  auto r = b.post_form("/setup?lang=pl", complete_form());
  ASSERT_EQ(r->status, 302) << r->body;
  EXPECT_EQ(r->get_header_value("Location"), "/?setup=ok");
  EXPECT_EQ(setup_state(), SetupState::configured);
  auto notice = b.get("/?setup=ok");
  EXPECT_NE(notice->body.find("Konfiguracja zakończona pomyślnie."), std::string::npos);
  auto signed_in = b.post_form("/", {{"username", "boss"}, {"password", "Strong#Pass123"}});
  EXPECT_EQ(signed_in->status, 302) << signed_in->body.substr(0, 2000);
  const std::string key = appdb::installation_key_text();
  EXPECT_EQ(appdb::read_persisted_fernet_key(), key);
  auto conn = appdb::app_db_connect(5);
  auto user = conn.query("SELECT password_hash, role, email, language FROM users WHERE username = 'boss'");
  ASSERT_EQ(user.rows(), 1u);
  // The start is that of a bcrypt hash with cost 12, so the password is stored hashed and not as
  // typed.
  EXPECT_EQ(user.at(0, 0)->rfind("$2b$12$", 0), 0u);
  EXPECT_EQ(user.at(0, 1), "admin");
  EXPECT_EQ(user.at(0, 2), "boss@example.test");
  EXPECT_EQ(user.at(0, 3), "pl");
  EXPECT_EQ(setting("smtp_server"), "mail.example.test");
  // "0025" was read as a number and written again, hence "25".
  EXPECT_EQ(setting("smtp_port"), "25");
  EXPECT_EQ(setting("email_pass"), "Smtp#Secret9");
  // "high" is no priority, and the form gave an address but no token, so neither setting gets a
  // row.
  EXPECT_EQ(setting("gotify_priority"), "<none>");
  EXPECT_EQ(setting("gotify_enabled"), "<none>");
  // The form names no archive key of its own, so a first run on an empty database starts with the
  // installation key as the archive key.
  EXPECT_EQ(setting("backup_encryption_key"), key);
  auto repo = conn.query("SELECT id, name, username, password FROM repositories WHERE path = $1",
                         (base_ / "backups").string());
  ASSERT_EQ(repo.rows(), 1u);
  EXPECT_EQ(repo.at(0, 1), "Główne repozytorium");
  // The form has no login for the repository, and the columns then hold NULL and not an empty
  // string.
  EXPECT_TRUE(repo.is_null(0, 2));
  EXPECT_TRUE(repo.is_null(0, 3));
  EXPECT_EQ(setting("active_repository_id"), *repo.at(0, 0));

  const fs::path local = config::config_local_path();
  ASSERT_TRUE(fs::exists(local));
  EXPECT_EQ(fs::status(local).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(local, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("FERNET_KEY = '" + key + "'\n"), std::string::npos);
  // The same values written again give the same bytes.
  persist_config_local_for_service_restart();
  std::ifstream again(local, std::ios::binary);
  // The comparison is made byte for byte, so the order and the quoting of the entries in the file
  // must not depend on the run.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), text);

  // The literal file alone brings a restart back to the database.
  config::load_configuration();
  // Loading starts the configuration over, so the scratch database is named once more. The
  // password and the key are not set by hand; the checks that follow need them from the load.
  config::set("DB_NAME", db_);
  EXPECT_EQ(config::get("PGPASSWORD"), env("QUORV_TEST_PG_PASSWORD"));
  EXPECT_EQ(config::get("FERNET_KEY"), key);
  EXPECT_EQ(setup_state(), SetupState::configured);

  // Now configured: a POST meets the guard and the hash stays.
  const std::string hash = *user.at(0, 0);
  auto locked = b.post_form("/setup", with(complete_form(), {{"admin_password", "Other#Pass123"}}));
  EXPECT_NE(locked->body.find("Instalacja jest już skonfigurowana."), std::string::npos);
  EXPECT_EQ(conn.query("SELECT password_hash FROM users WHERE username = 'boss'").at(0, 0), hash);
  fs::remove(local);
}

// The box "Back up databases of the application database server" makes that
// server the backup source, named as the wizard shows it, whatever the
// source-server fields hold.
TEST_F(SetupSubmission, ATickedBoxStoresTheApplicationServerAsTheWizardNamesIt) {
  Browser b(port_);
  // The source-server fields carry values of their own, and none of them may reach the row. The
  // name "Typed" gives way to "PostgreSQL", the host and the port to those of the application
  // database.
  auto r = b.post_form("/setup", with(complete_form(), {{"backup_server_same_as_app", "1"},
                                                        {"backup_server_name", "Typed"},
                                                        {"backup_server_host", "elsewhere.invalid"},
                                                        {"backup_server_port", "1"},
                                                        {"backup_server_user", "nobody"}}));
  ASSERT_EQ(r->status, 302) << r->body;
  auto conn = appdb::app_db_connect(5);
  auto server = conn.query("SELECT name, engine, host, port, username FROM db_servers");
  ASSERT_EQ(server.rows(), 1u);
  EXPECT_EQ(server.at(0, 0), "PostgreSQL");
  EXPECT_EQ(server.at(0, 1), "postgres");
  EXPECT_EQ(server.at(0, 2), env("QUORV_TEST_PG_HOST"));
  // The ports are compared as numbers, so that an environment value written as 05432 still matches
  // a stored 5432.
  EXPECT_EQ(std::stoll(*server.at(0, 3)), std::stoll(env("QUORV_TEST_PG_PORT")));
  EXPECT_EQ(server.at(0, 4), test_support::test_pg_user());
  fs::remove(config::config_local_path());
}

// The account, repository and source server the wizard would store are
// refused, as the settings forms refuse them, when a name holds a NUL, bytes
// that are no UTF-8 or more characters than its column: the page again with
// the message in its language, and nothing made, not even the database.
TEST_F(SetupSubmission, NamesThatTheirColumnsCannotHoldAreRefused) {
  Browser b(port_);
  // The length is given because the constructor without it would stop at the NUL and keep "pg".
  // Seven counts two letters, the NUL and four letters.
  const std::string nul_name("pg\0main", 7);
  // A form that also names a source server. It is valid as it stands, since the last step of this
  // test submits it with nothing changed but the name and succeeds.
  const httplib::Params source = with(complete_form(), {{"backup_server_engine", "postgres"},
                                                        {"backup_server_name", "Source"},
                                                        {"backup_server_host", "127.0.0.1"},
                                                        {"backup_server_user", "u"},
                                                        {"backup_server_password", "p"}});
  // Many lengths sit just past the limit: a login of 256 for 255, a path of 513 with its slash for
  // 512, an instance name of 129 for 128. In the last case the box is ticked, so the user of the
  // application database becomes the login of the source server and has to meet that column's
  // shorter limit of 100.
  struct Case {
    const char* why;
    std::string path;
    httplib::Params form;
    std::string message;
  } cases[] = {
      {"an administrator login too long", "/setup?lang=en", with(complete_form(), {{"admin_username", std::string(256, 'l')}}),
       "The login can have at most 255 characters. Nothing was saved."},
      {"a NUL in the administrator login", "/setup?lang=en", with(complete_form(), {{"admin_username", nul_name}}),
       "The login cannot contain a NUL character. Nothing was saved."},
      {"the same in Polish", "/setup?lang=pl", with(complete_form(), {{"admin_username", nul_name}}),
       "Login nie może zawierać znaku NUL. Nic nie zapisano."},
      {"an e-mail address too long", "/setup?lang=en",
       with(complete_form(), {{"admin_email", std::string(250, 'e') + "@x.test"}}),
       "The e-mail address can have at most 255 characters. Nothing was saved."},
      {"a repository path too long", "/setup?lang=en", with(complete_form(), {{"repo_path", "/" + std::string(512, 'r')}}),
       "The repository path can have at most 512 characters. Nothing was saved."},
      {"a NUL in the repository login", "/setup?lang=en", with(complete_form(), {{"repo_user", std::string("backup\0x", 8)}}),
       "The repository login cannot contain a NUL character. Nothing was saved."},
      {"a source server name of 10,000 characters", "/setup?lang=en",
       with(source, {{"backup_server_name", std::string(10000, 's')}}),
       "The server name can have at most 100 characters. Nothing was saved."},
      {"a NUL in a source server name", "/setup?lang=en", with(source, {{"backup_server_name", nul_name}}),
       "The server name cannot contain a NUL character. Nothing was saved."},
      {"a source server address too long", "/setup?lang=en", with(source, {{"backup_server_host", std::string(256, 'h')}}),
       "The server address can have at most 255 characters. Nothing was saved."},
      {"bytes that are no UTF-8 in a source server login", "/setup?lang=en", with(source, {{"backup_server_user", "sa\xFF"}}),
       "The server login is not valid UTF-8 text. Nothing was saved."},
      {"an instance name too long", "/setup?lang=en", with(source, {{"backup_server_instance", std::string(129, 'i')}}),
       "The instance name can have at most 128 characters. Nothing was saved."},
      {"a ticked box stores the application server's login", "/setup?lang=en",
       with(complete_form(), {{"backup_server_same_as_app", "1"}, {"pg_user", std::string(101, 'u')}}),
       "The server login can have at most 100 characters. Nothing was saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = b.post_form(c.path, c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("id=\"setupError\""), std::string::npos);
    EXPECT_NE(r->body.find(c.message), std::string::npos);
    EXPECT_NE(r->body.find("value=\"mail.example.test\""), std::string::npos);
    // "value too long" is PostgreSQL's own wording. Its absence shows that the wizard checked the
    // length itself and did not pass on an error from the database.
    EXPECT_EQ(r->body.find("value too long"), std::string::npos);
    EXPECT_EQ(setup_state(), SetupState::fresh);
    // The question goes to the maintenance database, because db_ should not exist yet. An empty
    // result means that the refusal came before the database was created.
    EXPECT_TRUE(appdb::app_server_maintenance_connect(5)
                    .query("SELECT 1 FROM pg_database WHERE datname = $1", db_)
                    .empty());
  }
  EXPECT_FALSE(fs::exists(config::config_local_path()));

  // A name of exactly its column's length, counted in characters, is stored whole.
  std::string hundred;
  // The letter takes two bytes in UTF-8, so the name has 100 characters but 200 bytes. A check
  // that counted bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "\u017C";
  auto r = b.post_form("/setup", with(source, {{"backup_server_name", hundred}}));
  ASSERT_EQ(r->status, 302) << r->body.substr(0, 2000);
  auto conn = appdb::app_db_connect(5);
  EXPECT_EQ(conn.query("SELECT name FROM db_servers").at(0, 0), hundred);
  fs::remove(config::config_local_path());
}

TEST_F(SetupSubmission, AKeyThatCannotReadTheStoredDataIsNeverApplied) {
  // A database prepared earlier holds a setting under another key.
  make_application_db(0);
  const std::string other = appdb::generate_master_encryption_key();
  {
    auto conn = appdb::app_db_connect(5);
    // The row is written by hand, since it has to be encrypted with the other key and not with the
    // one this installation uses.
    conn.query("INSERT INTO settings (category, key, value) VALUES ('app', 'x', $1)",
               appdb::PgParam::bytes(core::Fernet(other).encrypt("v")));
  }
  // The key in force is written to its file as well, so that the test can show that neither copy
  // is replaced.
  appdb::persist_fernet_key_file(appdb::installation_key_text());
  const std::string file_key = *appdb::read_persisted_fernet_key();
  Browser b(port_);
  // The empty field is tried beside the wrong key. It stands for the installation key, which
  // cannot read the row either, so both forms end in the same refusal.
  for (const std::string& typed : {appdb::generate_master_encryption_key(), std::string()}) {
    auto r = b.post_form("/setup", with(complete_form(), {{"master_encryption_key", typed}}));
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("The database already holds data encrypted with another key"), std::string::npos) << typed;
    EXPECT_EQ(*appdb::read_persisted_fernet_key(), file_key);
    EXPECT_EQ(appdb::installation_key_text(), file_key);
  }
  auto conn = appdb::app_db_connect(5);
  // The key is checked before the account is made; otherwise a refused run would leave an
  // administrator behind.
  EXPECT_TRUE(conn.query("SELECT 1 FROM users WHERE username = 'boss'").empty());
  // With an administrator there as well, the empty field keeps the
  // installation key only where it reads the data.
  // (This installation has no database of its own then.)
  conn.query("INSERT INTO users (username, password_hash, role) VALUES ('theirs', 'x', 'admin')");
  const std::string pg_password = config::get("PGPASSWORD");
  // With 'theirs' in the table the installation would count as configured and the guard would
  // answer. Without its password it does not reach the database, stays fresh, and lets the form,
  // which brings a password of its own, get as far as the key check.
  config::set("PGPASSWORD", "set-later");
  auto kept = b.post_form("/setup", complete_form());
  config::set("PGPASSWORD", pg_password);
  EXPECT_NE(kept->body.find("The database already holds data encrypted with another key"), std::string::npos);
  EXPECT_EQ(appdb::installation_key_text(), file_key);
  EXPECT_EQ(*appdb::read_persisted_fernet_key(), file_key);
  EXPECT_TRUE(conn.query("SELECT 1 FROM users WHERE username = 'boss'").empty());
  // The administrator goes again, so that the last form meets a fresh installation and not the
  // guard.
  conn.query("DELETE FROM users WHERE username = 'theirs'");
  // The key that reads the data is taken.
  auto ok = b.post_form("/setup", with(complete_form(), {{"master_encryption_key", other}}));
  EXPECT_EQ(ok->status, 302) << ok->body;
  EXPECT_EQ(*appdb::read_persisted_fernet_key(), other);
  fs::remove(config::config_local_path());
}

// Archives made under each archive key the console had, with what they hold;
// `all_open` reads each the way every restore and archive read picks its keys.
class ArchiveShelf {
 public:
  // One small dump serves as the content of each archive, so a single expected text is enough to
  // check them. The unnamed stream is closed at the end of its statement, which means the file is
  // complete before make() reads it.
  explicit ArchiveShelf(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "dump.sql") << "SELECT 'made';\n";
  }
  ~ArchiveShelf() {
    std::error_code ec;
    // The overload with an error code reports a failure instead of throwing, as a destructor
    // should not throw.
    fs::remove_all(dir_, ec);
  }
  // Makes an archive under a key the caller names, whatever key is in force. The label becomes the
  // file name, so two archives on one shelf need different labels.
  void make(const std::string& label, const std::string& key) {
    const fs::path p = dir_ / (label + ".ozk");
    archive::create_archive(dir_ / "dump.sql", p, archive::KeyInput(key));
    archives_.push_back(p);
  }
  // Under the archive key in force now.
  void make_now(const std::string& label) {
    // The cache is dropped and the settings are loaded again, so that the key used is the one the
    // database holds after the last change.
    appdb::invalidate_setting_cache();
    appdb::load_runtime_settings();
    make(label, appdb::backup_encryption_key());
  }
  void all_open(const std::string& after) {
    appdb::invalidate_setting_cache();
    appdb::load_runtime_settings();
    for (const auto& a : archives_) {
      const fs::path out = dir_ / "out.sql";
      // The output of the archive before is removed; it has the same content, and an extraction
      // that wrote nothing would otherwise pass.
      fs::remove(out);
      // A failure is recorded without ending the loop, so one run names each archive that no
      // longer opens.
      EXPECT_NO_THROW(appdb::extract_archive_trying_keys(a, out, appdb::backup_key_candidates_after({})))
          << after << ": " << a.filename();
      std::ifstream in(out);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "SELECT 'made';\n")
          << after << ": " << a.filename();
    }
  }

 private:
  fs::path dir_;
  std::vector<fs::path> archives_;
};

// Every change of the archive key keeps the keys archives were made under:
// after each change, archives of every earlier key open. A wizard run that
// names no new key keeps the stored one.
TEST_F(SetupSubmission, EveryArchiveKeyStaysUsableThroughEveryKeyChange) {
  Browser first(port_);
  ASSERT_EQ(first.post_form("/setup", complete_form())->status, 302);
  // The installation key stays the same through all the changes below. Only the archive key moves,
  // which is why the wizard can be unlocked with this one value again and again.
  std::string install = appdb::installation_key_text();
  ArchiveShelf shelf(base_ / "archives");
  shelf.make_now("first-run");
  // The application database's dump, restored after every later change.
  const std::string first_dump = [&] {
    Browser boss = test_support::signed_in(port_, "boss", "Strong#Pass123");
    auto r = boss.get("/backup_settings");
    EXPECT_EQ(r->status, 200);
    return r->body;
  }();
  // The cache is dropped first, so the answer is what the database holds now.
  auto archive_key = [] {
    appdb::invalidate_setting_cache();
    return appdb::get_setting("app", "backup_encryption_key").value_or("<none>");
  };
  // Submits the settings page as the administrator and makes sure the page then says that the
  // previous key is kept.
  auto settings_form = [&](const httplib::Params& form) {
    Browser boss = test_support::signed_in(port_, "boss", "Strong#Pass123");
    EXPECT_EQ(boss.post_form("/settings_update", form)->status, 302);
    EXPECT_NE(boss.get("/settings")->body.find("the previous key is kept for older backups"), std::string::npos);
  };
  // The wizard unlocked with the installation key, then submitted with `typed`.
  auto wizard = [&](const std::string& typed) {
    Browser w(port_);
    EXPECT_EQ(w.post_form("/setup/api/unlock_reconfig", {{"master_encryption_key", install}})->status, 200);
    return w.post_form("/setup", with(complete_form(), {{"master_encryption_key", typed}}));
  };
  const std::string typed_key = archive::generate_key();
  struct Change {
    const char* what;
    std::function<void()> run;
    bool replaces;  // the archive key is another one after
  };
  // The changes build on each other and run in this order. A wizard run replaces the archive key
  // in none of its four cases: not with the field empty, not with the installation key typed, and
  // not with a key that is refused. Restoring the first dump brings the installation key back as
  // the archive key, and the history must survive that step too.
  const Change changes[] = {
      {"settings page generates a key", [&] { settings_form({{"generate_backup_key", "1"}}); }, true},
      {"wizard with its key field empty",
       [&] {
         const std::string before = archive_key();
         auto r = wizard("");
         EXPECT_EQ(r->status, 302) << r->body.substr(0, 500);
         EXPECT_EQ(r->get_header_value("Location"), "/?setup=reconfig_ok");
         EXPECT_EQ(archive_key(), before);
       },
       false},
      {"settings page takes a typed key",
       [&] {
         settings_form({{"backup_encryption_key", typed_key}});
         EXPECT_EQ(archive_key(), typed_key);
       },
       true},
      {"wizard with the installation key typed",
       [&] {
         auto r = wizard(install);
         EXPECT_EQ(r->status, 302) << r->body.substr(0, 500);
       },
       false},
      {"wizard with a key that cannot read the data",
       [&] {
         auto r = wizard(appdb::generate_master_encryption_key());
         EXPECT_EQ(r->status, 200);
         EXPECT_NE(r->body.find("The database already holds data encrypted with another key"), std::string::npos);
       },
       false},
      {"wizard with its key field empty again",
       [&] {
         auto r = wizard("");
         EXPECT_EQ(r->status, 302) << r->body.substr(0, 500);
       },
       false},
      {"application database restored from the first-run dump",
       [&] {
         Browser boss = test_support::signed_in(port_, "boss", "Strong#Pass123");
         httplib::MultipartFormDataItems items = {{"settings_file", first_dump, "settings.sql", "application/sql"}};
         auto r = boss.finish(boss.client.Post("/restore_settings", boss.with_cookie({}), items));
         EXPECT_EQ(r->status, 302) << r->body.substr(0, 500);
         EXPECT_EQ(archive_key(), install);
         EXPECT_NE(boss.get("/settings")->body.find("the previous key is kept for older backups"), std::string::npos);
       },
       true},
  };
  std::string previous = archive_key();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.run();
    const std::string now = archive_key();
    // The comparison works both ways: a change meant to replace the key has to, and one that is
    // not must leave it alone.
    EXPECT_EQ(now != previous, c.replaces);
    EXPECT_EQ(appdb::installation_key_text(), install);
    // Opening comes before making: the shelf first shows that the change lost no earlier key, then
    // gains an archive under the key now in force. With the one from the first run and seven
    // changes, the final check opens eight archives.
    shelf.all_open(c.what);
    shelf.make_now(c.what);
    previous = now;
  }
  shelf.all_open("the last change");
  // An archive of a key the console never had stays closed.
  const fs::path foreign = base_ / "foreign.ozk";
  {
    std::ofstream(base_ / "foreign.sql") << "SELECT 1;\n";
    archive::create_archive(base_ / "foreign.sql", foreign, archive::KeyInput(archive::generate_key()));
  }
  EXPECT_ANY_THROW(
      appdb::extract_archive_trying_keys(foreign, base_ / "foreign-out.sql", appdb::backup_key_candidates_after({})));
  fs::remove(foreign);
  fs::remove(base_ / "foreign.sql");
  fs::remove(config::config_local_path());
}

// A first run against an application database another installation left
// (no administrator, its own archive key and history), with the import box
// ticked or not: the database's keys stay, and its archives open under the
// installation key the form names.
TEST_F(SetupSubmission, AFirstRunOnAnotherInstallationsDatabaseKeepsItsArchiveKeys) {
  // Each round ends with the other installation's key in force, so this one is kept to start the
  // second round from the same point.
  const std::string own = appdb::installation_key_text();
  struct Case {
    const char* what;
    std::string import_box;
  };
  // "<absent>" makes with() leave the import box out of the form, so the second round is a run in
  // which the box was not ticked.
  const Case cases[] = {{"import with the typed key", "1"}, {"plain first run with the typed key", "<absent>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first round has filled the database, so it is dropped and made again. Key and cache are
    // set back for the same reason.
    test_support::drop_databases({db_});
    appdb::detail::set_installation_key_for_tests(own);
    appdb::invalidate_setting_cache();
    make_application_db(0);
    const std::string theirs = appdb::generate_master_encryption_key();
    const std::string their_archive_key = archive::generate_key(), their_older_key = archive::generate_key();
    {
      auto conn = appdb::app_db_connect(5);
      const core::Fernet cipher(theirs);
      // Both values are encrypted with the other installation's key, as that installation would
      // have left them. The history is a JSON array, here with one older key.
      conn.query("INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', $1), "
                 "('app', 'backup_encryption_key_history', $2)",
                 appdb::PgParam::bytes(cipher.encrypt(their_archive_key)),
                 appdb::PgParam::bytes(cipher.encrypt(json::array({their_older_key}).dump())));
    }
    ArchiveShelf shelf(base_ / "their-archives");
    // Three archives cover the three places a key can come from: the stored archive key, its
    // history and the installation key itself.
    shelf.make("theirs-now", their_archive_key);
    shelf.make("theirs-older", their_older_key);
    shelf.make("their-installation-key", theirs);
    Browser b(port_);
    auto r = b.post_form("/setup", with(complete_form(), {{"master_encryption_key", theirs},
                                                          {"import_existing_settings", c.import_box}}));
    ASSERT_EQ(r->status, 302) << r->body.substr(0, 800);
    EXPECT_EQ(appdb::installation_key_text(), theirs);
    appdb::invalidate_setting_cache();
    // A first run on an empty database makes the installation key the archive key. Here a stored
    // archive key exists already and has to stay, or new archives would silently switch to another
    // key.
    EXPECT_EQ(appdb::get_setting("app", "backup_encryption_key"), their_archive_key);
    shelf.all_open(c.what);
    // The file written by this round goes, so that the next one starts without it.
    fs::remove(config::config_local_path());
  }
}

}  // namespace
}  // namespace quorvane::web::setup

namespace quorvane::web::setup {
namespace {

TEST_F(SetupWizard, QuickImportAdoptsAnotherInstallationWithItsKey) {
  const std::string pg_password = config::get("PGPASSWORD");
  // The form carries the true password while the configuration is about to lose it. That
  // difference lets one server play both parts: the typed server with data, and an installation
  // that has none.
  const httplib::Params server = {{"pg_host", env("QUORV_TEST_PG_HOST")},
                                  {"pg_port", env("QUORV_TEST_PG_PORT")},
                                  {"pg_user", test_support::test_pg_user()},
                                  {"pg_password", pg_password}};
  auto with_key = [&](const std::string& key) {
    httplib::Params p = server;
    p.emplace("master_encryption_key", key);
    return p;
  };
  const std::string own_key = appdb::installation_key_text();
  // The key is put in its file too, so that the checks after a refused import can compare the file
  // as well as the value in memory.
  appdb::persist_fernet_key_file(own_key);
  // This installation has no database yet.
  config::set("PGPASSWORD", "set-later");
  Browser b(port_);
  struct Probe {
    std::string setup_sql;
    std::string message;
  };
  auto finish = [&](const httplib::Params& p) { return b.post_form("/setup/api/finish_import", p); };
  // The scratch database has not been created, so the first answer is that there is nothing to
  // import from.
  EXPECT_EQ(test_support::body_of(finish(server))["message"],
            "There is no Quorvane database to import from. Use the full setup wizard.");

  // The other installation: its schema, an administrator, a setting under its key.
  const std::string their_key = appdb::generate_master_encryption_key();
  {
    appdb::AppDbTarget t = appdb::app_db_target();
    t.password = pg_password;
    // For the length of this block the helpers connect with the true password, which lets the test
    // build the other database. The configuration itself keeps "set-later", as the check further
    // down confirms.
    appdb::ScopedAppDbTarget on(t);
    test_support::create_database(db_);
    ASSERT_TRUE(appdb::ensure_application_schema(true));
    auto conn = appdb::app_db_connect(5);
    // The messages are asked for while the database fills up: an empty schema has no
    // configuration, a setting without an administrator is still not enough, and only the row for
    // 'theirs' completes it.
    EXPECT_EQ(test_support::body_of(finish(server))["message"],
              "No saved Quorvane configuration found in this database. Use the full setup wizard.");
    conn.query("INSERT INTO settings (category, key, value) VALUES ('app', 'smtp_server', $1)",
               appdb::PgParam::bytes(core::Fernet(their_key).encrypt("their.mail")));
    EXPECT_EQ(test_support::body_of(finish(server))["message"],
              "There is no administrator account in this database. Use the full setup wizard (admin step).");
    conn.query("INSERT INTO users (username, password_hash, role) VALUES ('theirs', 'x', 'admin')");
  }
  auto suggested = b.post_form("/setup/api/test_postgres", server);
  EXPECT_TRUE(test_support::body_of(suggested)["suggest_import"].get<bool>()) << suggested->body;

  // An empty key: only this installation's key is known, and it does not fit.
  for (const auto& attempt : {server, with_key(appdb::generate_master_encryption_key())}) {
    auto verify = b.post_form("/setup/api/verify_import_key", attempt);
    EXPECT_EQ(verify->status, 400);
    EXPECT_EQ(test_support::body_of(verify)["message"].get<std::string>().rfind("Import requires the encryption key", 0),
              0u);
    auto refused = finish(attempt);
    EXPECT_EQ(refused->status, 400);
  }
  // Text that is no key gets a message of its own, different from the one for a key that does not
  // fit.
  EXPECT_EQ(test_support::body_of(b.post_form("/setup/api/verify_import_key", with_key("short")))["message"],
            "Invalid encryption key.");
  // Nothing switched.
  EXPECT_EQ(config::get("PGPASSWORD"), "set-later");
  EXPECT_EQ(appdb::installation_key_text(), own_key);
  EXPECT_EQ(appdb::read_persisted_fernet_key(), own_key);
  EXPECT_FALSE(fs::exists(config::config_local_path()));

  // The files a restart reads come first: when they cannot be written the
  // process keeps its own connection and key.
  fs::create_directories(config::config_local_path());
  auto unwritable = finish(with_key(their_key));
  // The key was right, so the failure is the server's own and the status is 500 and not 400.
  EXPECT_EQ(unwritable->status, 500);
  EXPECT_EQ(test_support::body_of(unwritable)["message"].get<std::string>().rfind(
                "Could not save configuration after import: ", 0),
            0u);
  EXPECT_EQ(config::get("PGPASSWORD"), "set-later");
  EXPECT_EQ(appdb::installation_key_text(), own_key);
  EXPECT_EQ(appdb::read_persisted_fernet_key(), own_key);
  // The installation has stayed fresh, which is what lets the same import be tried again below.
  EXPECT_EQ(setup_state(), SetupState::fresh);
  // This removes the empty directory, so that the next import can write its file there.
  fs::remove(config::config_local_path());

  // Verifying only answers the question. The switch to the other database and key comes with
  // finish_import, which checks the key again.
  auto verified = b.post_form("/setup/api/verify_import_key", with_key(their_key));
  EXPECT_EQ(verified->status, 200);
  EXPECT_EQ(verified->body.find(their_key), std::string::npos);
  auto done = finish(with_key(their_key));
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(test_support::body_of(done), json({{"status", "OK"}, {"redirect", "/?setup=import_ok"}}));
  EXPECT_EQ(config::get("PGPASSWORD"), pg_password);
  EXPECT_EQ(appdb::installation_key_text(), their_key);
  EXPECT_EQ(appdb::read_persisted_fernet_key(), their_key);
  // Reading the value needs the other database and the other key together, so this line shows that
  // both are in use in the running process.
  EXPECT_EQ(appdb::opt("smtp_server"), "their.mail");
  EXPECT_TRUE(fs::exists(config::config_local_path()));
  EXPECT_EQ(setup_state(), SetupState::configured);
  // The import has made the installation configured, and a second call is turned away even with
  // the right key.
  EXPECT_EQ(test_support::body_of(finish(with_key(their_key)))["message"], "Setup already completed.");
  fs::remove(config::config_local_path());
}

}  // namespace
}  // namespace quorvane::web::setup

namespace quorvane::web::setup {
namespace {

// Looks for the message the test mail server stored for exactly this one recipient and returns its
// raw text. Delivery takes a moment, so the directory is searched up to 50 times with 100 ms
// between, about five seconds; after that the answer is nullopt. The envelope is a .json file, and
// the message lies beside it under the same name with .eml.
std::optional<std::string> mail_to(const std::string& recipient) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    for (const auto& entry : fs::directory_iterator(env("QUORV_TEST_SMTP_MAILDIR"))) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      // Parsing without exceptions matters here: a file the mail server is still writing comes
      // back as discarded and is read again in the next round.
      const json envelope = json::parse(in, nullptr, false);
      if (envelope.is_discarded() || !envelope.contains("to") || envelope["to"] != json::array({recipient})) continue;
      auto eml = entry.path();
      eml.replace_extension(".eml");
      std::ifstream raw(eml, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

TEST_F(SetupWizard, SmtpTestWithTheTypedValuesOnTheTestMailServer) {
  if (env("QUORV_TEST_SMTP_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
  notify::SmtpOptions options;
  // The test server has its own certificate authority and its own port for TLS from the first
  // byte, and the sender has to be told both. An unset port becomes 0 through atoi().
  options.ca_file = env("QUORV_TEST_SMTP_CA_FILE");
  options.implicit_tls_port = std::atoi(env("QUORV_TEST_SMTP_TLS_PORT").c_str());
  // The options hold for the process, so they are handed back with nullopt at the end of the test.
  detail_set_smtp_test_options(options);
  Browser b(port_);
  const std::string password = env("QUORV_TEST_SMTP_PASSWORD");
  auto form = [&](std::initializer_list<std::pair<std::string, std::string>> changes) {
    httplib::Params p = {{"smtp_server", env("QUORV_TEST_SMTP_HOST")},
                         {"smtp_port", env("QUORV_TEST_SMTP_STARTTLS_PORT")},
                         {"smtp_user", env("QUORV_TEST_SMTP_USER")},
                         {"smtp_password", password},
                         {"email_from", "wizard@example.test"},
                         {"email_to", "x@example.test"}};
    for (const auto& [k, v] : changes) {
      p.erase(k);
      p.emplace(k, v);
    }
    return p;
  };
  struct Case {
    httplib::Params form;
    int status;
    std::string message_start;
  };
  // The first form has a bad port and an empty server, which shows that the port is checked first.
  // The first five need no mail server, while the last two come back from a real attempt: a
  // refused sign-in and a port nobody answers on.
  const Case cases[] = {
      {form({{"smtp_port", "2x5"}, {"smtp_server", ""}}), 400, "Invalid port number."},
      {form({{"smtp_server", " "}}), 400, "Enter the SMTP server host to run the test."},
      {form({{"email_to", ""}}), 400, "Enter sender and recipient addresses for the test."},
      {form({{"smtp_password", ""}}), 400, "Enter SMTP username and password for the test."},
      {form({{"smtp_port", "993"}}), 400, "Port 993 is for receiving mail (IMAP/POP3), not SMTP."},
      {form({{"smtp_password", "Wrong#Secret7"}}), 400, "SMTP authentication failed: "},
      {form({{"smtp_port", "1"}}), 400, "Cannot reach SMTP server: "},
  };
  for (const auto& c : cases) {
    auto r = b.post_form("/setup/api/test_smtp", c.form);
    EXPECT_EQ(r->status, c.status) << c.message_start << " " << r->body;
    EXPECT_EQ(test_support::body_of(r)["message"].get<std::string>().rfind(c.message_start, 0), 0u) << r->body;
    // The failed sign-in puts text from the mail server into the message, so the body is searched
    // for the wrong password and for the right one.
    EXPECT_EQ(r->body.find("Wrong#Secret7"), std::string::npos);
    EXPECT_EQ(r->body.find(password), std::string::npos);
  }
  // The two ports cover the two ways to encryption: STARTTLS on an open connection, and TLS from
  // the start.
  for (const std::string& port : {env("QUORV_TEST_SMTP_STARTTLS_PORT"), env("QUORV_TEST_SMTP_TLS_PORT")}) {
    // Port and process id make the address unique, so mail_to() cannot take a message from the
    // other port or from an earlier run for this one.
    const std::string to = "wizard-" + port + "-" + std::to_string(::getpid()) + "@example.test";
    auto r = b.post_form("/setup/api/test_smtp?lang=pl", form({{"smtp_port", port}, {"email_to", to}}));
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(test_support::body_of(r)["message"], "Testowy e-mail został wysłany.");
    const auto mail = mail_to(to);
    ASSERT_TRUE(mail.has_value()) << port;
    EXPECT_NE(mail->find("From: wizard@example.test\r\n"), std::string::npos);
  }
  detail_set_smtp_test_options(std::nullopt);
}

TEST_F(SetupWizard, GotifyTestPostsOnceAndFollowsNoRedirectElsewhere) {
  qv_test::HttpStandIn gotify;
  qv_test::HttpStandIn elsewhere;
  Browser b(port_);
  auto post = [&](const std::string& url, const std::string& priority) {
    // The address goes in with spaces around it and a slash at the end. The request must still
    // arrive at "/message" and not at "//message".
    return b.post_form("/setup/api/test_gotify",
                       {{"gotify_url", " " + url + "/ "}, {"gotify_token", "Tok#Secret1"}, {"gotify_priority", priority}});
  };
  // The form has an address but no token, and the message names both fields.
  EXPECT_EQ(test_support::body_of(b.post_form("/setup/api/test_gotify", {{"gotify_url", gotify.url()}}))["message"],
            "Enter Gotify server URL and application token to run the test.");
  struct Case {
    std::string priority;
    long sent;
  };
  gotify.answer(200, "{}");
  // A priority is brought into the range 0 to 10, and 5 stands in where there is no number: empty
  // gives 5, " 7 " gives 7, "-3" gives 0 and "high" gives 5. The value of twenty nines does not
  // fit in 64 bits and must still end up as 10, not as an overflow or as the default.
  for (const Case& c : {Case{"", 5}, Case{" 7 ", 7}, Case{"-3", 0}, Case{"99999999999999999999", 10}, Case{"high", 5}}) {
    auto r = post(gotify.url(), c.priority);
    EXPECT_EQ(r->status, 200) << r->body;
    const auto sent = gotify.requests().back();
    EXPECT_EQ(sent.path, "/message");
    EXPECT_EQ(sent.header("X-Gotify-Key"), "Tok#Secret1");
    EXPECT_EQ(json::parse(sent.body)["priority"], c.sent) << c.priority;
    EXPECT_EQ(json::parse(sent.body)["title"], "Quorvane \u2013 Test notification");
  }
  // A 204 is a success in HTTP, yet it is reported as a failure here. Its body is empty, so
  // nothing follows the colon in the message.
  gotify.answer(204);
  auto no_content = post(gotify.url(), "5");
  EXPECT_EQ(no_content->status, 400);
  EXPECT_EQ(test_support::body_of(no_content)["message"], "Gotify returned 204: ");
  gotify.redirect("/message", 302, elsewhere.url("/message"));
  auto moved = post(gotify.url(), "5");
  EXPECT_EQ(moved->status, 400);
  EXPECT_EQ(test_support::body_of(moved)["message"].get<std::string>().rfind("Gotify returned 302", 0), 0u);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(moved->body.find("Tok#Secret1"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web::setup
