// Pure rules of sign-in: password strength, bcrypt, the throttle record and
// the access decisions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <chrono>

#include "core/errors.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/auth/password_hash.hpp"
#include "web/auth/password_rules.hpp"
#include "web/auth/permissions.hpp"

namespace quorvane::web::auth {
namespace {

const std::string kMissingAll = "Hasło musi zawierać: wielką literę, cyfrę, znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)";

TEST(PasswordRules, Table) {
  struct Case {
    std::string password;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", false, "Hasło nie może być puste"},
      {"Ab1!xyz", false, "Hasło musi mieć minimum 8 znaków"},           // 7 characters, all classes
      {"abcdefgh", false, kMissingAll},
      {"        ", false, "Hasło musi zawierać: wielką literę, małą literę, cyfrę, znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"Abcdefg1", false, "Hasło musi zawierać: znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"Abcdef1 ", false, "Hasło musi zawierać: znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"Abcdef1/", false, "Hasło musi zawierać: znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"Abcdef1\\", false, "Hasło musi zawierać: znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"Abcdef1~", false, "Hasło musi zawierać: znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"Abcdef1€", false, "Hasło musi zawierać: znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"ABCDEFG1!", false, "Hasło musi zawierać: małą literę"},
      {"Abcdefg!", false, "Hasło musi zawierać: cyfrę"},
      {"Abcdef1!", true, ""},
      {"Łódź12#a", true, ""},                 // only capital is non-ASCII
      {"Abcdef\u0663!", true, ""},           // Arabic-Indic digit three
      {"Abcdef\u00b2!", true, ""},           // superscript two
      {"Ążźćęłó", false, "Hasło musi mieć minimum 8 znaków"},  // 7 characters, 14 bytes
      {"Łążźćęó1!", true, ""},
  };
  for (const auto& c : cases) {
    const auto v = validate_password_strength(c.password);
    EXPECT_EQ(v.ok, c.ok) << c.password;
    EXPECT_EQ(v.message, c.message) << c.password;
  }
}

TEST(PasswordHash, HashesVerifyAndRefuse) {
  const std::string hash = hash_password("Sekret1!", 4);
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.substr(0, 7), "$2b$04$");
  EXPECT_TRUE(check_password("Sekret1!", hash));
  EXPECT_FALSE(check_password("Sekret1?", hash));
  EXPECT_FALSE(check_password(std::string("Sekret1!\0x", 10), hash));
  EXPECT_NE(hash_password("Sekret1!", 4), hash) << "salt must be fresh";
  EXPECT_EQ(hash_password("x", kBcryptCost).substr(0, 7), "$2b$12$");

  // A 2a hash of the same password verifies too.
  std::string a_hash = hash;
  a_hash[2] = 'a';
  EXPECT_TRUE(check_password("Sekret1!", a_hash));

  for (const char* bad : {"", "plain-text", "$2b$04$short", "$1$abcdefgh$abcdefghijklmnopqrstuv"})
    EXPECT_THROW(check_password("Sekret1!", bad), core::InvalidValueError) << bad;
  EXPECT_THROW(hash_password(std::string("a\0b", 3), 4), core::InvalidValueError);
}

TEST(PasswordHash, LongPasswordsUseTheirFirst72Bytes) {
  const std::string base(72, 'a');
  const std::string hash = hash_password(base + "tail", 4);
  EXPECT_TRUE(check_password(base + "other", hash));
  EXPECT_FALSE(check_password(std::string(71, 'a'), hash));
}

class ThrottleTest : public ::testing::Test {
 protected:
  void at(double seconds) {
    clock.set(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(1.0e9 + seconds))));
  }
  core::ManualClock clock;
  LoginThrottle throttle{clock};
};

TEST_F(ThrottleTest, FiveFailuresRefuseWithTheRemainingWait) {
  for (double t : {0.0, 10.0, 20.0, 30.0, 40.0}) {
    at(t);
    ASSERT_TRUE(throttle.check_rate_limit("1.2.3.4").allowed);
    throttle.record_login_attempt("1.2.3.4");
  }
  at(100);
  auto v = throttle.check_rate_limit("1.2.3.4");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait_seconds, 200);
  EXPECT_TRUE(throttle.check_rate_limit("5.6.7.8").allowed) << "addresses count apart";

  at(299.5);
  v = throttle.check_rate_limit("1.2.3.4");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait_seconds, 0);

  at(300);  // the first failure is exactly 300 s old and no longer counts
  EXPECT_TRUE(throttle.check_rate_limit("1.2.3.4").allowed);
  throttle.record_login_attempt("1.2.3.4");
  v = throttle.check_rate_limit("1.2.3.4");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait_seconds, 10);  // until the failure at 10 s ages out
}

TEST_F(ThrottleTest, SuccessClearsAndExpiredAddressesAreSwept) {
  at(0);
  for (int i = 0; i < 4; ++i) throttle.record_login_attempt("a");
  throttle.record_login_attempt("a", true);
  for (int i = 0; i < 4; ++i) throttle.record_login_attempt("a");
  EXPECT_TRUE(throttle.check_rate_limit("a").allowed);

  for (int i = 0; i < 100; ++i) throttle.record_login_attempt("old" + std::to_string(i));
  EXPECT_EQ(throttle.tracked_addresses(), 101u);
  at(1000);
  throttle.record_login_attempt("new");
  EXPECT_EQ(throttle.tracked_addresses(), 1u) << "aged-out addresses must be dropped";
  EXPECT_EQ(throttle.failures("new").size(), 1u);
}

// Many guesses at once: the check and the record are one step, so only as
// many pass as the throttle allows, whatever the interleaving.
TEST_F(ThrottleTest, SimultaneousGuessesPassOnlyUpToTheLimit) {
  at(0);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      if (throttle.begin_attempt("9.9.9.9", "root").allowed) ++allowed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), MAX_LOGIN_ATTEMPTS);
}

// A success forgives only that name's failures from that address: an
// attacker who also signs in to an own account is throttled all the same.
TEST_F(ThrottleTest, SuccessClearsOnlyThatUserName) {
  at(0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      if (!throttle.begin_attempt("7.7.7.7", "root").allowed) break;
    }
    if (throttle.begin_attempt("7.7.7.7", "mallory").allowed) throttle.attempt_succeeded("7.7.7.7", "mallory");
  }
  EXPECT_FALSE(throttle.begin_attempt("7.7.7.7", "root").allowed);
  EXPECT_EQ(throttle.failures("7.7.7.7").size(), static_cast<std::size_t>(MAX_LOGIN_ATTEMPTS));

  // The owner of a name who mistyped twice is forgiven by signing in.
  throttle.begin_attempt("8.8.8.8", "alice");
  throttle.begin_attempt("8.8.8.8", "alice");
  throttle.begin_attempt("8.8.8.8", "alice");
  throttle.attempt_succeeded("8.8.8.8", "alice");
  EXPECT_TRUE(throttle.failures("8.8.8.8").empty());
}

TEST_F(ThrottleTest, WindowCounterCountsPerKeyWithinTheWindow) {
  WindowCounter counter(3, 900, clock);
  at(0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(counter.allow("a@example.test")) << i;
  EXPECT_FALSE(counter.allow("a@example.test"));
  EXPECT_TRUE(counter.allow("b@example.test")) << "keys count apart";
  at(899);
  EXPECT_FALSE(counter.allow("a@example.test")) << "refused requests do not extend the window";
  at(900);
  EXPECT_TRUE(counter.allow("a@example.test"));
}

SessionIdentity user_with(core::json permissions) {
  return SessionIdentity{"jan", "user", std::move(permissions)};
}

TEST(Permissions, DatabaseDecisionTable) {
  using core::json;
  struct Case {
    json d;  // null: absent
    json s;
    std::string db;
    std::optional<std::int64_t> server;
    bool allowed;
  };
  const json empty = json::array();
  const std::vector<Case> cases = {
      {empty, empty, "x", 3, true},
      {nullptr, nullptr, "x", std::nullopt, true},
      {empty, json{3}, "x", 3, true},
      {empty, json{3}, "x", 4, false},
      {empty, json{3}, "x", std::nullopt, true},
      {json{"3:sales"}, empty, "sales", 3, true},
      {json{"3:sales"}, empty, "sales", 4, false},
      {json{"3:sales"}, empty, "sales", std::nullopt, true},
      {json{"3:sales"}, empty, "hr", 3, false},
      {json{"3:sales"}, empty, "hr", std::nullopt, false},
      {json{"sales"}, empty, "sales", 4, true},
      {json{"sales"}, empty, "sales", std::nullopt, true},
      {json{"sales"}, json{3}, "sales", 4, false},
      {json{"sales"}, json{3}, "sales", 3, true},
      {json{"sales"}, json{3}, "sales", std::nullopt, true},
      {json{"3:sales"}, json{4}, "sales", 3, false},
      {json{"3:a:b"}, empty, "a:b", 3, true},
      {json{"3:a:b"}, empty, "a:b", std::nullopt, true},
      {json{"3:a:b"}, empty, "b", std::nullopt, false},
      // A qualified entry names its server's database only; a name holding
      // a colon is plain unless digits come before the colon.
      {json{"1:shop"}, empty, "1:shop", 2, false},
      {json{"1:shop"}, json({1, 2}), "1:shop", 2, false},
      {json{"1:shop"}, empty, "1:shop", 1, false},
      {json{"1:shop"}, empty, "1:shop", std::nullopt, false},
      {json{"1:shop"}, empty, "shop", 1, true},
      {json{"01:shop"}, empty, "shop", 1, true},
      {json{"01:shop"}, empty, "01:shop", 2, false},
      {json{"2:1:shop"}, empty, "1:shop", 2, true},
      {json{"2:1:shop"}, empty, "1:shop", 1, false},
      {json{"2:1:shop"}, empty, "shop", 1, false},
      {json{"99999999999999999999:shop"}, empty, "shop", 3, false},
      {json{"eu:shop"}, empty, "eu:shop", 2, true},
      {json{"eu:shop"}, empty, "eu:shop", std::nullopt, true},
      {json{"eu:shop"}, empty, "shop", 2, false},
      {json{"eu:shop"}, empty, "shop", std::nullopt, false},
      {json{":shop"}, empty, ":shop", 2, true},
      {json{"-1:shop"}, empty, "-1:shop", 2, true},
      // An entry that names no database grants none.
      {json{"1:"}, empty, "", 1, false},
      {json{""}, empty, "", 1, false},
      {json{""}, empty, "", std::nullopt, false},
      {json{" "}, empty, " ", 1, false},
      {json{" "}, empty, " ", std::nullopt, false},
      {json{"3: "}, empty, " ", 3, false},
      {json({"3:", "sales"}), empty, "sales", 3, true},
      {json{"sales"}, json{3.0}, "sales", 3, true},   // ids compare by value
      {json{"sales"}, json{"3"}, "sales", 3, false},  // a text is not an id
      // A restriction that is not a list grants nothing.
      {"sales", empty, "sales", 3, false},
      {"sales", empty, "sales", std::nullopt, false},
      {json::object(), empty, "x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    json doc = {{"can_backup_restore", true}};
    if (!c.d.is_null()) doc["allowed_databases"] = c.d;
    if (!c.s.is_null()) doc["allowed_servers"] = c.s;
    EXPECT_EQ(can_access_database(user_with(doc), c.db, c.server), c.allowed)
        << doc.dump() << " db=" << c.db << " server=" << (c.server ? std::to_string(*c.server) : "none");
  }
  // Without the backup section nothing; an administrator everything.
  EXPECT_FALSE(can_access_database(user_with({{"can_backup_restore", false}}), "x", std::nullopt));
  EXPECT_FALSE(can_access_database(user_with(nullptr), "x", 3));
  EXPECT_TRUE(can_access_database(SessionIdentity{"a", " Admin ", nullptr}, "x", 9));
}

TEST(Permissions, RolesSectionsAndLists) {
  using core::json;
  EXPECT_EQ(normalized_role(std::optional<std::string>(" Admin ")), "admin");
  EXPECT_EQ(normalized_role(std::optional<std::string>()), "user");
  EXPECT_EQ(normalized_role(std::optional<std::string>("")), "user");
  for (const json& none : {json(nullptr), json(false), json(0), json(""), json::array(), json::object()})
    EXPECT_EQ(normalized_role(none), "user") << none.dump();
  EXPECT_EQ(normalized_role(json(" ADMIN\t")), "admin");

  const SessionIdentity admin{"a", "admin", nullptr};
  const SessionIdentity plans{"u", "user", {{"can_plans", true}, {"can_logs", "true"}}};
  EXPECT_TRUE(can_access_section(admin, "can_anything"));
  EXPECT_FALSE(can_access_section(plans, "can_anything"));
  EXPECT_TRUE(can_access_section(plans, "can_plans"));
  EXPECT_FALSE(can_access_section(plans, "can_logs")) << "only a JSON true grants";
  EXPECT_FALSE(can_access_section(SessionIdentity{"u", "user", json::array({1})}, "can_plans"));
  EXPECT_FALSE(can_access_section(SessionIdentity{"u", std::nullopt, nullptr}, "can_dashboard"));

  EXPECT_FALSE(get_user_allowed_databases(admin).has_value());
  EXPECT_FALSE(get_user_allowed_databases(user_with({{"allowed_databases", json::array()}})).has_value());
  const auto listed = get_user_allowed_databases(user_with({{"allowed_databases", {"b", "1:a"}}}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, json({"b", "1:a"})) << "unfiltered, also without the backup section";
  EXPECT_EQ(*get_user_allowed_databases(user_with({{"allowed_databases", "b"}})), json::array());
}

// What a limited user may see or stop of others' jobs: their own, and jobs
// whose every server and database is within their rights.
TEST(Permissions, JobDecisionTable) {
  using core::json;
  const json on_2 = {{"can_backup_restore", true}, {"allowed_servers", {2}}};
  const json sales_on_3 = {{"can_backup_restore", true}, {"allowed_databases", {"3:sales"}}};
  const auto job = [](json scope, std::string by = "root") { return json{{"scope", scope}, {"started_by", by}}; };
  const auto on = [](long long server, std::vector<std::string> dbs) {
    return json{{"server_id", server}, {"databases", dbs}};
  };
  struct Case {
    json doc;
    json record;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {on_2, job({on(2, {"cart"})}), true},
      {on_2, job({on(1, {"shop"})}), false},
      {on_2, job({on(2, {"cart"}), on(1, {"shop"})}), false},  // every entry counts
      {on_2, job({on(2, {})}), true},                          // the whole server of the list
      {on_2, job(json::array()), false},                       // no server: not shown
      {on_2, json{{"label", "old"}}, false},
      {on_2, job({on(1, {"shop"})}, "jan"), true},             // their own
      {on_2, job({{{"server_id", nullptr}, {"databases", {"cart"}}}}), false},
      {sales_on_3, job({on(3, {"sales"})}), true},
      {sales_on_3, job({on(3, {"sales", "hr"})}), false},
      {sales_on_3, job({on(3, {})}), false},  // the whole server is more than sales
      {sales_on_3, job({on(4, {"sales"})}), false},
      // Without limits (and for administrators) the section decides.
      {json{{"can_dashboard", true}}, json{{"label", "old"}}, true},
      {json{{"can_dashboard", true}, {"allowed_servers", json::array()}}, job({on(1, {"shop"})}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_access_job(user_with(c.doc), c.record), c.allowed) << c.doc.dump() << " " << c.record.dump();
  EXPECT_TRUE(can_access_job(SessionIdentity{"a", "admin", nullptr}, json{{"label", "old"}}));
  EXPECT_FALSE(can_see_database_item(user_with(on_2), "cart", std::nullopt));
  EXPECT_TRUE(can_see_database_item(user_with(on_2), "cart", 2));
}

// The rights of requests on the server they resolved: a database there, the
// whole server (role work) and whether a list of servers shows it.
TEST(Permissions, ResolvedServerDecisionTable) {
  using core::json;
  const json on_2 = {{"can_backup_restore", true}, {"allowed_servers", {2}}};
  const json shop_on_2 = {{"can_backup_restore", true}, {"allowed_databases", {"2:shop"}}};
  const json plain_shop = {{"can_backup_restore", true}, {"allowed_databases", {"shop"}}, {"allowed_servers", {1, 2}}};
  const json unlimited = {{"can_backup_restore", true}};
  const json no_section = {{"can_dashboard", true}, {"allowed_servers", {2}}};
  struct Case {
    json doc;  // null: an administrator
    std::optional<std::int64_t> server;
    bool database;  // "shop" on the server
    bool whole;
    bool reach;
  };
  const std::vector<Case> cases = {
      {nullptr, 1, true, true, true},
      {nullptr, std::nullopt, true, true, true},
      {unlimited, 1, true, true, true},
      {unlimited, std::nullopt, true, true, true},  // nothing narrowed: no server is needed
      {on_2, 2, true, true, true},
      {on_2, 1, false, false, false},
      {on_2, std::nullopt, false, false, false},  // a limited user needs the server
      {shop_on_2, 2, true, false, true},          // narrowed databases: never the whole server
      {shop_on_2, 1, false, false, false},
      {shop_on_2, std::nullopt, false, false, false},
      {plain_shop, 1, true, false, true},
      {plain_shop, 3, false, false, false},
      {no_section, 2, false, false, true},  // lists follow the rights; sections are the page's
      {json{{"can_backup_restore", true}, {"allowed_servers", "2"}}, 2, false, false, false},
      {json{{"can_backup_restore", true}, {"allowed_databases", "2:shop"}}, 2, false, false, false},
      // A qualified entry reaches its own server only; a colon name is plain.
      {json{{"can_backup_restore", true}, {"allowed_databases", {"1:shop"}}}, 2, false, false, false},
      {json{{"can_backup_restore", true}, {"allowed_databases", {"eu:shop"}}}, 2, false, false, true},
      // An entry that names no database reaches no server.
      {json{{"can_backup_restore", true}, {"allowed_databases", {""}}}, 2, false, false, false},
      {json{{"can_backup_restore", true}, {"allowed_databases", {" "}}}, 2, false, false, false},
      {json{{"can_backup_restore", true}, {"allowed_databases", {"3:"}}}, 3, false, false, false},
      {json{{"can_backup_restore", true}, {"allowed_databases", {"3: ", "2:shop"}}}, 2, true, false, true},
  };
  for (const auto& c : cases) {
    const SessionIdentity who = c.doc.is_null() ? SessionIdentity{"a", "admin", nullptr} : user_with(c.doc);
    const std::string at = c.doc.dump() + " server=" + (c.server ? std::to_string(*c.server) : "none");
    EXPECT_EQ(can_access_database_on(who, "shop", c.server), c.database) << at;
    EXPECT_EQ(can_access_whole_server(who, c.server), c.whole) << at;
    if (c.server) {
      EXPECT_EQ(can_reach_server(who, *c.server), c.reach) << at;
    }
  }
}

TEST(AuditDetails, TextForms) {
  EXPECT_EQ(audit_details_text({}), "");
  EXPECT_EQ(audit_details_text(std::string("x")), "x");
  EXPECT_EQ(audit_details_text(core::json{{"baza", "zażółć"}, {"n", 1}}), "{\"baza\": \"zażółć\", \"n\": 1}");
  nlohmann::ordered_json doc;
  doc["z"] = true;
  doc["a"] = {"ł"};
  EXPECT_EQ(python_json_dump(doc, true), "{\"z\": true, \"a\": [\"\\u0142\"]}");
  // Ordered details keep the order their members were set in.
  EXPECT_EQ(audit_details_text(doc), "{\"z\": true, \"a\": [\"ł\"]}");
  // Escaped documents write every character outside printable ASCII as \u.
  EXPECT_EQ(python_json_dump(core::json("a\x7f\x01"), true), "\"a\\u007f\\u0001\"");
  EXPECT_EQ(python_json_dump(core::json("a\x7f"), false), "\"a\x7f\"");
}

}  // namespace
}  // namespace quorvane::web::auth
