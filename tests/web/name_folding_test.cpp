// A right names a database as its server names it: folded on a server that
// folds letter case, exactly on one that does not.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "web/auth/name_folding.hpp"
#include "web/auth/permissions.hpp"

namespace quorvane::web::auth {
namespace {

TEST(NameFolding, ARightNamesTheDatabaseAsItsServerComparesNames) {
  // Server 4 folds letter case (a MariaDB with lower_case_table_names=1);
  // server 5 does not (PostgreSQL).
  std::atomic<int> asked{0};
  detail::set_database_name_folding([&](std::int64_t id) {
    ++asked;
    return id == 4;
  });
  using core::json;
  struct Case {
    json rights;
    std::string db;
    std::optional<std::int64_t> server;
    bool allowed;
  };
  const Case cases[] = {
      {json{"4:SHOP"}, "shop", 4, true},
      {json{"4:SHOP"}, "Shop", 4, true},
      {json{"4:shop"}, "SHOP", 4, true},
      {json{"4:SHOP"}, "shop2", 4, false},
      {json{"5:SHOP"}, "shop", 5, false},
      {json{"5:SHOP"}, "SHOP", 5, true},
      {json{"4:SHOP"}, "shop", 5, false},   // another server
      {json{"SHOP"}, "shop", 4, true},      // a name on every server, as each compares it
      {json{"SHOP"}, "shop", 5, false},
      {json{"4:SHOP"}, "shop", std::nullopt, false},  // no server: the spelling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rights.dump() + " " + c.db);
    const json doc = {{"can_backup_restore", true}, {"allowed_databases", c.rights}};
    EXPECT_EQ(can_access_database(SessionIdentity{"jan", "user", doc}, c.db, c.server), c.allowed);
  }
  // The server is asked only when names differ in case alone.
  asked = 0;
  const json doc = {{"can_backup_restore", true}, {"allowed_databases", json{"4:shop"}}};
  EXPECT_TRUE(can_access_database(SessionIdentity{"jan", "user", doc}, "shop", 4));
  EXPECT_FALSE(can_access_database(SessionIdentity{"jan", "user", doc}, "crm", 4));
  EXPECT_EQ(asked, 0);
  detail::set_database_name_folding(nullptr);
}

}  // namespace
}  // namespace quorvane::web::auth
