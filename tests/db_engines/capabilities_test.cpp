/*
 * Checks which pairs of engine and server version may be backed up, and what a refusal carries.
 * The refusal helper turns the exception into an optional, so passing cases expect an empty one
 * and failing cases can look inside it. The arg helper then picks a single named format argument
 * out of the error.
 */
#include "db_engines/capabilities.hpp"

#include <gtest/gtest.h>

#include "config/version.hpp"

namespace qe = quorvane::db_engines;

namespace {

std::optional<qe::EngineCapabilityError> refusal(std::optional<std::string> engine, std::optional<int> major,
                                                 std::optional<std::vector<int>> available) {
  try {
    qe::assert_backup_engine_supported(engine, major, available);
  } catch (const qe::EngineCapabilityError& e) {
    // The error is copied out, so it outlives the handler. An exception of another type is not
    // caught here and fails the test.
    return e;
  }
  return std::nullopt;
}

std::string arg(const qe::EngineCapabilityError& e, const std::string& name) {
  for (const auto& [k, v] : e.fmt()) {
    if (k == name) return v;
  }
  // A visible marker makes a missing argument show up in the failed comparison.
  return "<missing>";
}

// The engine name is trimmed and its case ignored, SQL Server's version is not limited, and
// PostgreSQL 16 passes with just a version 17 client, since a newer client will do.
TEST(Capabilities, Passes) {
  struct Case {
    std::optional<std::string> engine;
    std::optional<int> major;
    std::optional<std::vector<int>> available;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, std::nullopt},
                                         {" MySQL ", std::nullopt, std::nullopt},
                                         {"mssql", 99, std::nullopt},
                                         {"postgres", std::nullopt, std::vector<int>{9}},
                                         {"postgres", 16, std::vector<int>{17}},
                                         {"postgres", 17, std::vector<int>{}},
                                         {"postgres", 17, std::nullopt}}) {
    EXPECT_FALSE(refusal(c.engine, c.major, c.available).has_value()) << c.engine.value_or("<none>");
  }
}

TEST(Capabilities, RefusesUnsupportedEngine) {
  auto e = refusal("oracle", std::nullopt, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), "unsupported_engine");
  EXPECT_EQ(arg(*e, "engine"), "ORACLE");
  EXPECT_EQ(arg(*e, "app_version"), quorvane::config::APP_VERSION);
  // what() gives the untranslated template; the values to fill in travel separately in fmt().
  EXPECT_EQ(std::string(e->what()), e->message_key());
  EXPECT_EQ(e->message_key(), qe::kUnsupportedEngineTemplate);
}

TEST(Capabilities, RefusesPostgresNewerThanEveryClient) {
  auto e = refusal("postgres", 16, std::vector<int>{15, 14});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), "pg_requires_app_update");
  EXPECT_EQ(arg(*e, "server_major"), "16");
  // The list is sorted for display: 15, 14 went in.
  EXPECT_EQ(arg(*e, "available"), "14, 15");

  // With neither engine nor client list given, the PostgreSQL check still runs, against the
  // built-in versions, listed in numeric order.
  auto shipped = refusal(std::nullopt, 18, std::nullopt);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(arg(*shipped, "available"), "9, 10, 11, 12, 13, 14, 15, 16, 17");
}

}  // namespace
