/*
 * Checks how an engine name given by the user turns into an adapter and a default port, then how
 * the Postgres adapter and the JSON reader fill in missing credentials. The cases build adapters
 * and look at them through the base interface, a dynamic_cast or their connection parameters; none
 * of them opens a connection. Names are matched after trimming and lower-casing, and an absent or
 * empty name means Postgres.
 */
#include "db_engines/factory.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "core/errors.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/postgres.hpp"

namespace qe = quorvane::db_engines;

namespace {

// Overrides four of the interface's functions and leaves the rest pure, so it stays abstract. It
// exists for the static_assert below and is never instantiated.
struct NoTerminate : qe::DatabaseAdapter {
  const char* engine() const override { return "x"; }
  qe::ConnectionTestResult test_connection(bool) override { return {true, "OK"}; }
  std::vector<std::string> list_databases() override { return {}; }
  std::vector<qe::SessionRow> list_active_connections() override { return {}; }
};

TEST(Factory, MakesTheAdapterOfTheNormalisedEngineName) {
  struct Case {
    std::optional<std::string> engine;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "postgres"},
                                         {"", "postgres"},
                                         {" MySQL ", "mysql"},
                                         {"MSSQL", "mssql"},
                                         {"postgres", "postgres"}}) {
    auto adapter = qe::get_adapter(c.engine);
    EXPECT_EQ(adapter->engine(), c.expected) << c.engine.value_or("<none>");
  }
  // The adapter is a temporary here; it lives until the end of the full expression, long enough
  // for the cast and the null check.
  EXPECT_NE(dynamic_cast<qe::MysqlAdapter*>(qe::get_adapter(" MySQL ").get()), nullptr);
  EXPECT_NE(dynamic_cast<qe::MssqlAdapter*>(qe::get_adapter("MSSQL").get()), nullptr);
  EXPECT_NE(dynamic_cast<qe::PostgresAdapter*>(qe::get_adapter(std::nullopt).get()), nullptr);
}

TEST(Factory, RefusesUnknownEnginesNamingThemAsGiven) {
  // Blanks alone are refused although an empty string selects Postgres, and the message keeps the
  // three spaces instead of the trimmed name.
  for (std::string name : {"oracle", "   "}) {
    try {
      qe::get_adapter(name);
      FAIL() << name;
    } catch (const quorvane::core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported database engine: " + name);
    }
  }
}

TEST(Factory, DefaultPorts) {
  EXPECT_EQ(qe::default_port_for_engine("MSSQL"), 1433);
  EXPECT_EQ(qe::default_port_for_engine(" mysql"), 3306);
  EXPECT_EQ(qe::default_port_for_engine(std::nullopt), 5432);
  // An unknown engine gets the Postgres port and no error, unlike get_adapter, which throws for
  // one.
  EXPECT_EQ(qe::default_port_for_engine("sqlite"), 5432);
}

TEST(Factory, AdapterWithoutCredentialsHasAnEmptyRecord) {
  auto adapter = qe::get_adapter("mysql");
  EXPECT_TRUE(adapter->credentials().empty());
  EXPECT_FALSE(adapter->register_proc);
  EXPECT_FALSE(adapter->unregister_proc);
}

TEST(Factory, InterfaceAndIncompleteAdaptersAreAbstract) {
  // Checked while compiling: a wrong answer breaks the build, not the run.
  static_assert(std::is_abstract_v<qe::DatabaseAdapter>);
  static_assert(std::is_abstract_v<NoTerminate>);
  static_assert(!std::is_abstract_v<qe::PostgresAdapter>);
  static_assert(!std::is_abstract_v<qe::MysqlAdapter>);
  static_assert(!std::is_abstract_v<qe::MssqlAdapter>);
}

TEST(Factory, SqlServerEngineMakesTheSqlServerAdapter) {
  auto adapter = qe::get_adapter("mssql");
  EXPECT_STREQ(adapter->engine(), "mssql");
  EXPECT_NE(dynamic_cast<qe::MssqlAdapter*>(adapter.get()), nullptr);
}

}  // namespace

namespace {

TEST(PostgresAdapterParams, DefaultsForEmptyFields) {
  struct Case {
    std::string host, port, user;
    qe::PgParams expected;
  };
  // An empty host leaves the "host" key out altogether, while an empty password is still passed.
  // Port "0" counts as unset and becomes 5432.
  for (const Case& c : std::vector<Case>{
           {"", "", "", {{"port", "5432"}, {"user", "postgres"}, {"password", ""}, {"dbname", "postgres"},
                         {"connect_timeout", "4"}}},
           {"db", "0", "u", {{"host", "db"}, {"port", "5432"}, {"user", "u"}, {"password", ""},
                             {"dbname", "postgres"}, {"connect_timeout", "4"}}},
           {"db", "6543", "", {{"host", "db"}, {"port", "6543"}, {"user", "postgres"}, {"password", ""},
                               {"dbname", "postgres"}, {"connect_timeout", "4"}}},
       }) {
    qe::ServerCredentials creds;
    creds.host = c.host;
    creds.port = c.port;
    creds.username = c.user;
    EXPECT_EQ(qe::PostgresAdapter(creds).connection_params("postgres", 4), c.expected) << c.host << c.port;
  }
}

}  // namespace

namespace {

TEST(ServerCredentialsJson, NumericPortAndMissingFields) {
  // The number 3307 has to arrive as the text "3307", and a null user name as an empty string.
  const auto creds = quorvane::core::json::parse(R"({"host": "db", "port": 3307, "username": null})")
                         .get<qe::ServerCredentials>();
  EXPECT_EQ(creds.host, "db");
  EXPECT_EQ(creds.port, "3307");
  EXPECT_EQ(creds.username, "");
  EXPECT_FALSE(creds.empty());
  EXPECT_TRUE(quorvane::core::json::object().get<qe::ServerCredentials>().empty());
}

}  // namespace
