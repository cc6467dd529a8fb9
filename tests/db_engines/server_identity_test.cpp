// The address keys of a server record and names as a server compares them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db_engines/server_identity.hpp"
#include "test_scratch.hpp"

namespace quorvane::db_engines {
namespace {

// Builds a record with address fields only. User and password stay unset, because the address keys
// are compared without logging in anywhere.
ServerCredentials record(const std::string& engine, const std::string& host, const std::string& port,
                         const std::string& instance = {}) {
  ServerCredentials c;
  c.engine = engine;
  c.host = host;
  c.port = port;
  c.instance = instance;
  return c;
}

// One common key is enough. A record may have several, for instance one for each host in a list or
// each address of a name, and two records match as soon as these sets meet. An empty list matches
// nothing.
bool share_a_key(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& k) { return std::find(b.begin(), b.end(), k) != b.end(); });
}

TEST(ServerIdentityTest, RecordsThatReachOneAddressShareAKey) {
  const auto dir = test_support::new_scratch_dir("qv-socket-");
  std::filesystem::create_directories(dir / "sock");
  std::filesystem::create_directory_symlink(dir / "sock", dir / "link");
  // Supplies the addresses for the host name used below, so the result does not depend on a name
  // lookup. The second is an IPv4 address in its IPv6-mapped form and has to match plain 10.0.0.6.
  const std::optional<std::vector<std::string>> db_example = std::vector<std::string>{"10.0.0.5", "::ffff:10.0.0.6"};
  struct Case {
    const char* what;
    ServerCredentials a, b;
    bool same;
  };
  // Loopback addresses count as one machine, so ::1 meets 127.0.0.2. A named SQL Server instance
  // is matched by name without regard to case, even with ports 1433 and 1500. The engine is part
  // of the key: the same host and port under postgres and mysql stay apart.
  const Case cases[] = {
      {"localhost and 127.0.0.1", record("postgres", "localhost", "5432"), record("postgres", "127.0.0.1", "5432"), true},
      {"::1 in brackets and 127.0.0.2", record("mysql", "[::1]", "3306"), record("mysql", "127.0.0.2", "3306"), true},
      {"an empty port is the engine's default", record("mysql", "LOCALHOST", ""), record("mysql", "127.0.0.1", "3306"),
       true},
      {"a port written with blanks", record("postgres", "127.0.0.1", " 5433 "), record("postgres", "127.0.0.1", "5433"),
       true},
      {"a name and one of its addresses", record("postgres", "db.example", "5432"),
       record("postgres", "10.0.0.6", "5432"), true},
      {"a socket folder by a link and with a trailing slash", record("postgres", (dir / "link").string(), "5432"),
       record("postgres", (dir / "sock").string() + "/", "5432"), true},
      {"a list of hosts meets each of them", record("postgres", "10.0.0.9,localhost", "5432"),
       record("postgres", "127.0.0.1", "5432"), true},
      {"a SQL Server instance by its name", record("mssql", "10.0.0.7", "1433", "SQLEXPRESS"),
       record("mssql", "10.0.0.7", "1500", "sqlexpress"), true},
      {"another port", record("postgres", "127.0.0.1", "5432"), record("postgres", "127.0.0.1", "5433"), false},
      {"another engine", record("postgres", "127.0.0.1", "3306"), record("mysql", "127.0.0.1", "3306"), false},
      {"another address", record("mysql", "10.0.0.5", "3306"), record("mysql", "10.0.0.8", "3306"), false},
      {"a socket and another folder", record("postgres", (dir / "sock").string(), "5432"),
       record("postgres", dir.string(), "5432"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = detail::server_address_keys_with(c.a, db_example);
    const auto b = detail::server_address_keys_with(c.b, db_example);
    // Without this check a record that gave no keys would pass each case that expects a
    // difference.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(share_a_key(a, b), c.same) << ::testing::PrintToString(a) << " / " << ::testing::PrintToString(b);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Relies on nothing listening on port 1 of the local machine. A failed connection is reported as
// no identity, not as an exception, for all three engines; the timeout bounds the wait.
TEST(ServerIdentityTest, AServerThatCannotBeReachedGivesNoIdentity) {
  EXPECT_EQ(read_server_identity(record("postgres", "127.0.0.1", "1"), std::chrono::milliseconds(2000)), std::nullopt);
  EXPECT_EQ(read_server_identity(record("mysql", "127.0.0.1", "1"), std::chrono::milliseconds(2000)), std::nullopt);
  EXPECT_EQ(read_server_identity(record("mssql", "127.0.0.1", "1"), std::chrono::milliseconds(2000)), std::nullopt);
}

// With folding on, a name finds a database whatever its letter case, and the answer is the stored
// spelling: "SHOP2" gives "Shop2". With folding off, "Shop" does not find "shop". Partial names
// such as "shop_x" never match.
TEST(ServerIdentityTest, ANameMeansTheDatabaseTheServerComparesItWith) {
  const std::vector<std::string> existing = {"shop", "Shop2", "crm"};
  struct Case {
    const char* name;
    bool folds;
    std::optional<std::string> means;
  };
  const Case cases[] = {
      {"shop", false, "shop"}, {"Shop", false, std::nullopt}, {"Shop", true, "shop"},
      {"SHOP2", true, "Shop2"}, {"shop_x", true, std::nullopt}, {"CRM", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.folds ? " folded" : ""));
    EXPECT_EQ(database_named_by(c.name, existing, c.folds), c.means);
  }
  // The exact spelling wins over another one of another case.
  EXPECT_EQ(database_named_by("Shop", {"shop", "Shop"}, true), std::optional<std::string>("Shop"));
}

}  // namespace
}  // namespace quorvane::db_engines
