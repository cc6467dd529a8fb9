// Whether a definer is one of a server's accounts.
#include "pipelines/mysql_definers.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MysqlDefiners, ADefinerIsAnAccountByItsUserAndHost) {
  const std::vector<std::string> accounts = {"app@%", "Report@localhost", "auditor@"};
  struct Case {
    const char* definer;
    bool account;
  };
  const Case cases[] = {
      {"app@%", true},
      {"Report@LOCALHOST", true},     // a host in any letter case
      {"report@localhost", false},    // a user by its bytes
      {"app@localhost", false},       // another host is another account
      {"auditor", true},              // a role has no host
      {"gone@%", false},
      {"we@ird@%", false},            // the host follows the last '@'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definer);
    EXPECT_EQ(quorvane::pipelines::definer_is_account(c.definer, accounts), c.account);
  }
  EXPECT_TRUE(quorvane::pipelines::definer_is_account("we@ird@%", {"we@ird@%"}));
}

}  // namespace
