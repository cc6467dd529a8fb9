// The test MariaDB server's login, as scripts/test-servers.sh exports it
// (QUORV_TEST_MYSQL_*); empty fields when it is not running.
#pragma once

#include <cstdlib>
#include <string>

#include "db_engines/base.hpp"

namespace quorvane::test_support {

inline db_engines::ServerCredentials test_mysql_credentials() {
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  db_engines::ServerCredentials c;
  c.engine = "mysql";
  c.host = env("QUORV_TEST_MYSQL_HOST");
  c.port = env("QUORV_TEST_MYSQL_PORT");
  c.username = env("QUORV_TEST_MYSQL_USER");
  c.password = env("QUORV_TEST_MYSQL_PASSWORD");
  return c;
}

}  // namespace quorvane::test_support
