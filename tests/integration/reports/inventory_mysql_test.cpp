// The database inventory of a MariaDB database with three tables, on the
// test MariaDB server (QUORV_TEST_MYSQL_*).
#include <gtest/gtest.h>

#include <mysql.h>

#include <cstdlib>
#include <stdexcept>

#include "core/crypto.hpp"
#include "reports/report_metrics.hpp"

namespace qr = quorvane::reports;

namespace {

// Builds a throwaway database with three InnoDB tables on a live server, takes its inventory in
// both forms, then drops it and asks again to see how an absent database is reported. Each run_sql
// call uses a connection of its own, so no selected database carries over between calls.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void run_sql(const quorvane::db_engines::ServerCredentials& c, const std::string& sql) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, c.host.c_str(), c.username.c_str(), c.password.c_str(), nullptr,
                          static_cast<unsigned>(std::stoi(c.port)), nullptr, CLIENT_MULTI_STATEMENTS)) {
    // The message is copied first because mysql_error points into the handle that mysql_close
    // frees.
    const std::string error = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error(error);
  }
  const int rc = mysql_real_query(m, sql.data(), sql.size());
  std::string error = rc ? mysql_error(m) : "";
  // The first result is already current, so it is handled before asking for the next. Statements
  // such as CREATE give no result set, hence the null check.
  do {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  } while (mysql_next_result(m) == 0);
  mysql_close(m);
  if (rc) throw std::runtime_error(error);
}

TEST(InventoryMysql, ThreeTablesAreCounted) {
  if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  quorvane::db_engines::ServerCredentials creds;
  creds.host = env("QUORV_TEST_MYSQL_HOST");
  creds.port = env("QUORV_TEST_MYSQL_PORT");
  creds.username = env("QUORV_TEST_MYSQL_USER");
  creds.password = env("QUORV_TEST_MYSQL_PASSWORD");
  const std::string db = "qv_inv_" + quorvane::core::hex_encode(quorvane::core::random_bytes(5));
  run_sql(creds, "CREATE DATABASE `" + db + "`; USE `" + db +
                     "`; CREATE TABLE a (id INT PRIMARY KEY) ENGINE=InnoDB; CREATE TABLE b (id INT) ENGINE=InnoDB; "
                     "CREATE TABLE c (id INT) ENGINE=InnoDB; INSERT INTO a VALUES (1), (2), (3);");
  const qr::Inventory inv = qr::collect_database_inventory("mysql", creds, db);
  const auto cells = qr::inventory_report_cells("mysql", creds, db);
  // Both inventories must be taken before this drop, and the last one after it.
  run_sql(creds, "DROP DATABASE `" + db + "`");
  EXPECT_EQ(inv.detail, "");
  EXPECT_EQ(inv.tables, 3);
  // Only presence is checked, since InnoDB's own row statistics are estimates and need not say 3.
  EXPECT_TRUE(inv.rows.has_value());
  EXPECT_EQ(cells.first, "3");
  const auto missing = qr::collect_database_inventory("mysql", creds, db);
  // An absent database yields no table count, rather than zero, with the reason in detail.
  EXPECT_FALSE(missing.tables.has_value());
  EXPECT_FALSE(missing.detail.empty());
}

}  // namespace
