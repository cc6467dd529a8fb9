// Target claims: one writing run per server and database, in this process
// and across consoles that share the application database.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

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

}  // namespace
}  // namespace quorvane::jobs
