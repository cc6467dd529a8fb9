/*
 * Checks which PostgreSQL database names are accepted and the SQL texts built from them. Names are
 * trimmed and checked before they are put between quotes.
 */
#include "db_engines/pg_psql_commands.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace qe = quorvane::db_engines;

namespace {

// 63 characters is the longest accepted name, matching PostgreSQL's identifier limit. Surrounding
// whitespace is trimmed, and letter case is kept.
TEST(PgDbNameRule, Accepted) {
  const std::string name63 = "a" + std::string(62, 'b');
  for (std::string name : {"a", "_", "a-1", "Sales_2024-x9", name63.c_str()}) {
    EXPECT_EQ(qe::pg_validate_db_name(name), name);
  }
  EXPECT_EQ(qe::pg_validate_db_name("  shop \n"), "shop");
  EXPECT_EQ(qe::pg_validate_db_name("\tShop\n"), "Shop");
}

// Covers a name one character too long, a leading digit or hyphen, characters outside the
// permitted ASCII set, and empty or absent names. A quote must be refused because the name ends up
// inside quoted SQL.
TEST(PgDbNameRule, Rejected) {
  const std::string name64 = "a" + std::string(63, 'b');
  for (std::optional<std::string> name :
       {std::optional<std::string>(name64), std::optional<std::string>("1abc"), std::optional<std::string>("-abc"),
        std::optional<std::string>("a b"), std::optional<std::string>("a.b"), std::optional<std::string>("zażółć"),
        std::optional<std::string>("a'b"), std::optional<std::string>(""), std::optional<std::string>("12345"),
        std::optional<std::string>()}) {
    try {
      qe::pg_validate_db_name(name);
      FAIL() << name.value_or("<none>");
    } catch (const quorvane::core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), qe::kInvalidPgDbName);
    }
    EXPECT_THROW(qe::pg_psql_c_drop_database(name), quorvane::core::InvalidValueError);
  }
}

// Catalog lookups compare the name as a single-quoted literal, while DROP and CREATE need a
// double-quoted identifier; unquoted, PostgreSQL would fold Shop to shop.
TEST(PgPsqlTexts, Statements) {
  EXPECT_EQ(qe::pg_psql_c_select_datname_exists(" Shop "), "SELECT 1 FROM pg_database WHERE datname = 'Shop';");
  EXPECT_EQ(qe::pg_psql_c_terminate_backends("shop"),
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'shop';");
  EXPECT_EQ(qe::pg_psql_c_drop_database("Shop"), "DROP DATABASE IF EXISTS \"Shop\";");
  EXPECT_EQ(qe::pg_psql_c_create_database("shop\n"), "CREATE DATABASE \"shop\"");
  EXPECT_EQ(qe::pg_sql_literal_datname("x"), "'x'");
  EXPECT_EQ(qe::pg_sql_quoted_ident("X"), "\"X\"");
}

}  // namespace
