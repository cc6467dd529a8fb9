// A uniquely named application database on the test PostgreSQL, with the
// job table, for the tests of the job table and of start-up recovery.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "appdb/pg.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"

namespace quorvane::jobs::testing {

// Creates one database per suite, points the process-wide configuration at it and drops it when
// the suite ends; without QUORV_TEST_PG_HOST no database is made and the tests skip. The static
// ready flag carries that outcome from the suite's set-up to SetUp and the suite's tear-down. Each
// test begins with an empty operation_jobs table and a reset registry. The SQL helpers open a
// fresh connection per call, so they follow whatever the configuration names at that moment.
inline std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class JobsDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env_or("QUORV_TEST_PG_HOST").empty()) return;
    config::set("SERVER", env_or("QUORV_TEST_PG_HOST"));
    config::set("PG_PORT", env_or("QUORV_TEST_PG_PORT"));
    config::set("PG_ADMIN_USER", env_or("QUORV_TEST_PG_USER", "postgres"));
    config::set("PGPASSWORD", env_or("QUORV_TEST_PG_PASSWORD"));
    db_name = "qv_jobs_" + core::hex_encode(core::random_bytes(5));
    // The database has to exist before DB_NAME points at it, and DB_NAME has to be set before the
    // schema call creates the job table there.
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name));
    config::set("DB_NAME", db_name);
    ensure_operation_jobs_schema();
    ready = true;
  }
  static void TearDownTestSuite() {
    if (!ready) return;
    try {
      // A test may have pointed the connection elsewhere (a dead server).
      config::set("SERVER", env_or("QUORV_TEST_PG_HOST"));
      config::set("PG_PORT", env_or("QUORV_TEST_PG_PORT"));
      config::set("PG_ADMIN_USER", env_or("QUORV_TEST_PG_USER", "postgres"));
      config::set("PGPASSWORD", env_or("QUORV_TEST_PG_PASSWORD"));
      auto maint = appdb::app_server_maintenance_connect(5);
      // FORCE ends sessions still open on the database; PostgreSQL would otherwise refuse to drop
      // it.
      maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name) + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
    ready = false;
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    config::set("SERVER", env_or("QUORV_TEST_PG_HOST"));
    config::set("DB_NAME", db_name);
    detail::reset_registry();
    exec("DELETE FROM operation_jobs");
  }
  void TearDown() override {
    // A test's clock may live on its own stack, so the pointer must not outlast the test.
    detail::set_job_clock(nullptr);
    detail::reset_registry();
  }

  static appdb::PgResult exec(const std::string& sql, const std::vector<appdb::PgParam>& params = {}) {
    auto conn = appdb::app_db_connect(5);
    return conn.exec(sql, params);
  }
  static long long count(const std::string& where = "TRUE") {
    return std::stoll(exec("SELECT COUNT(*) FROM operation_jobs WHERE " + where).at(0, 0).value());
  }

  static inline std::string db_name;
  static inline bool ready = false;
};

}  // namespace quorvane::jobs::testing
