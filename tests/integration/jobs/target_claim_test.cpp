// Target claims: one writing run per server and database, in this process
// and across consoles that share the application database.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "appdb/installation_key.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "core/fernet.hpp"
#include "core/text.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "jobs_db_fixture.hpp"

namespace quorvane::jobs {
namespace {

using TargetClaimTest = testing::JobsDbTest;

TEST_F(TargetClaimTest, ASecondClaimOfOneDatabaseIsRefusedInThisProcess) {
  struct Case {
    std::string server, database, owner;
    bool granted;
  };
  std::optional<TargetClaim> held;
  held.emplace("7", "Shop", "Main", "job-a");
  const Case cases[] = {
      {"7", "Shop", "job-b", false},   // another job
      {"7", " shop ", "", false},      // trimmed, any letter case, no job
      {"7", "shop", "job-a", true},    // the holder's own run (nested)
      {"8", "shop", "job-b", true},    // another server
      {"7", "shop_test", "job-b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + "/" + c.database + "/" + c.owner);
    if (c.granted) {
      EXPECT_NO_THROW(TargetClaim(c.server, c.database, "Main", c.owner));
      continue;
    }
    try {
      TargetClaim refused(c.server, c.database, "Main", c.owner);
      ADD_FAILURE() << "granted";
    } catch (const TargetBusy& e) {
      EXPECT_EQ(e.database(), core::trim(c.database));
      EXPECT_EQ(e.server(), "Main");
      EXPECT_NE(std::string(e.what()).find("Main"), std::string::npos);
    }
  }
  {
    // A run claims for the job of its thread's scope.
    JobThreadScope scope("job-a");
    EXPECT_NO_THROW(TargetClaim("7", "shop", "Main"));
  }
  EXPECT_THROW(TargetClaim("7", "shop", "Main"), TargetBusy);
  // A nested claim's end leaves the holder's claim in place.
  EXPECT_TRUE(target_claimed("7", "SHOP"));
  held.reset();
  EXPECT_FALSE(target_claimed("7", "shop"));
  EXPECT_NO_THROW(TargetClaim("7", "shop", "Main", "job-b"));
}

// Another console is another session on the application database: its
// claim is the advisory lock, which this process sees, and the other way
// round.
TEST_F(TargetClaimTest, AClaimOfAnotherConsoleOnTheSameApplicationDatabaseIsRefused) {
  const std::string key = std::to_string(detail::target_lock_key("7", "shop"));
  auto other = appdb::app_db_connect(5);
  ASSERT_EQ(*other.exec("SELECT pg_try_advisory_lock(" + key + ")").at(0, 0), "t");
  EXPECT_THROW(TargetClaim("7", "Shop", "Main", "job-a"), TargetBusy);
  EXPECT_FALSE(target_claimed("7", "shop"));  // the refusal holds nothing here
  other.exec("SELECT pg_advisory_unlock(" + key + ")");
  {
    TargetClaim mine("7", "shop", "Main", "job-a");
    EXPECT_EQ(*other.exec("SELECT pg_try_advisory_lock(" + key + ")").at(0, 0), "f");
  }
  EXPECT_EQ(*other.exec("SELECT pg_try_advisory_lock(" + key + ")").at(0, 0), "t");
  other.exec("SELECT pg_advisory_unlock(" + key + ")");
}

// A clean-up that outlives its run holds a nested claim: the claim, its lock
// on the application database too, lasts until the last holder ends.
TEST_F(TargetClaimTest, ANestedClaimThatOutlivesTheFirstKeepsTheDatabaseClaimed) {
  const std::string key = std::to_string(detail::target_lock_key("7", "shop"));
  auto other = appdb::app_db_connect(5);
  const auto other_console_gets_it = [&] {
    const bool got = *other.exec("SELECT pg_try_advisory_lock(" + key + ")").at(0, 0) == "t";
    if (got) other.exec("SELECT pg_advisory_unlock(" + key + ")");
    return got;
  };
  auto first = std::make_unique<TargetClaim>("7", "shop", "Main", "job-a");
  auto cleanup = std::make_unique<TargetClaim>("7", "shop", "Main", "job-a");
  first.reset();
  EXPECT_TRUE(target_claimed("7", "shop"));
  EXPECT_THROW(TargetClaim("7", "shop", "Main", "job-b"), TargetBusy);
  EXPECT_FALSE(other_console_gets_it());
  cleanup.reset();
  EXPECT_FALSE(target_claimed("7", "shop"));
  EXPECT_TRUE(other_console_gets_it());
}

// Records of the test servers in the application database, for claims keyed
// by what a record reaches.
class ServerClaimTest : public TargetClaimTest {
 protected:
  void SetUp() override {
    TargetClaimTest::SetUp();
    if (IsSkipped()) return;
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    ASSERT_TRUE(appdb::ensure_application_schema(true));
    exec("DELETE FROM db_servers");
    detail::forget_server_identities();
  }
  void TearDown() override {
    if (!IsSkipped()) exec("DELETE FROM db_servers");
    detail::forget_server_identities();
    appdb::detail::set_installation_key_for_tests(std::nullopt);
    TargetClaimTest::TearDown();
  }
  struct Record {
    std::string engine, host, port, user, password;
  };
  static long long add_server(const std::string& name, const Record& r) {
    return std::stoll(*exec("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ($1, $2, "
                            "$3, $4, $5, $6) RETURNING id",
                            {name, r.engine, r.host, std::stoi(r.port), r.user,
                             appdb::PgParam::bytes(appdb::encrypt_value(r.password))})
                           .at(0, 0));
  }
  static Record pg(const std::string& host) {
    return {"postgres", host, testing::env_or("QUORV_TEST_PG_PORT"), testing::env_or("QUORV_TEST_PG_USER", "postgres"),
            testing::env_or("QUORV_TEST_PG_PASSWORD")};
  }
  static Record maria(const std::string& host) {
    return {"mysql", host, testing::env_or("QUORV_TEST_MYSQL_PORT"), testing::env_or("QUORV_TEST_MYSQL_USER"),
            testing::env_or("QUORV_TEST_MYSQL_PASSWORD")};
  }
};

// Two records of one server share its claims, whichever of its addresses
// they name; records of two servers do not. The second run is refused in
// this process, and another console sees the first run's locks under the
// second record's key too.
TEST_F(ServerClaimTest, TwoRecordsOfOneServerShareItsClaims) {
  const bool maria_up = !testing::env_or("QUORV_TEST_MYSQL_PORT").empty();
  const std::string socket_dir = testing::env_or("QUORV_TEST_PG_SOCKET_DIR");
  struct Case {
    const char* what;
    Record first, second;
    bool shared;
  };
  std::vector<Case> cases = {
      {"PostgreSQL by localhost and 127.0.0.1", pg("localhost"), pg("127.0.0.1"), true},
      {"PostgreSQL twice at one address", pg("127.0.0.1"), pg("127.0.0.1"), true},
      {"PostgreSQL by its socket folder and by TCP (its system identifier)", pg(socket_dir + "/"), pg("127.0.0.1"),
       true},
      // The identity cannot be read through a record the server refuses:
      // the address stands for the server.
      {"PostgreSQL at one address, one record refused its login", pg("127.0.0.1"),
       Record{"postgres", "127.0.0.1", testing::env_or("QUORV_TEST_PG_PORT"), "postgres", "wrong"}, true},
      {"two PostgreSQL ports", pg("127.0.0.1"), Record{"postgres", "127.0.0.1", "1", "u", "p"}, false},
  };
  if (maria_up) {
    cases.push_back({"MariaDB by localhost and 127.0.0.1", maria("localhost"), maria("127.0.0.1"), true});
    cases.push_back({"MariaDB twice at one address", maria("127.0.0.1"), maria("127.0.0.1"), true});
    cases.push_back({"a PostgreSQL and a MariaDB", pg("127.0.0.1"), maria("127.0.0.1"), false});
  }
  auto other = appdb::app_db_connect(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM db_servers");
    detail::forget_server_identities();
    const long long a = add_server("A", c.first), b = add_server("B", c.second);
    const std::string key_a = server_claim_key(a), key_b = server_claim_key(b);
    ASSERT_NE(key_a, key_b);  // two records: two ids
    // The first record reaches its server: the server's identity is read.
    EXPECT_TRUE(key_a.find("|sysid:") != std::string::npos || key_a.find("|instance:") != std::string::npos ||
                key_a.find("|uuid:") != std::string::npos)
        << key_a;
    TargetClaim first(key_a, "alias_t", "A", "job-a");
    EXPECT_EQ(target_claimed(key_b, "ALIAS_T"), c.shared);
    if (c.shared) {
      EXPECT_THROW(TargetClaim(key_b, "alias_t", "B", "job-b"), TargetBusy);
      // Another console that claims through the second record finds one of
      // its facets locked.
      bool locked = false;
      for (const auto& facet : core::split(key_b, std::string(1, kFacetSeparator))) {
        const std::string lock = std::to_string(detail::target_lock_key(facet, "alias_t"));
        if (*other.exec("SELECT pg_try_advisory_lock(" + lock + ")").at(0, 0) == "f") locked = true;
        else other.exec("SELECT pg_advisory_unlock(" + lock + ")");
      }
      EXPECT_TRUE(locked);
    } else {
      EXPECT_NO_THROW(TargetClaim(key_b, "alias_t", "B", "job-b"));
    }
  }
}

}  // namespace
}  // namespace quorvane::jobs
