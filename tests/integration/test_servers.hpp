// The logins of the test servers, as scripts/test-servers.sh exports them
// (QUORV_TEST_PG_*, QUORV_TEST_MYSQL_*); empty fields when a server is not
// running.
#pragma once

#include <cstdlib>
#include <string>

#include "db_engines/base.hpp"

namespace quorvane::test_support {

// The server whose variables start with `prefix` ("QUORV_TEST_PG"), as an
// `engine` ("postgres", "mysql") login.
inline db_engines::ServerCredentials test_server_credentials(const std::string& engine, const std::string& prefix) {
  const auto env = [&](const char* field) {
    const char* v = std::getenv((prefix + "_" + field).c_str());
    return std::string(v ? v : "");
  };
  db_engines::ServerCredentials c;
  c.engine = engine;
  c.host = env("HOST");
  c.port = env("PORT");
  c.username = env("USER");
  c.password = env("PASSWORD");
  return c;
}

inline db_engines::ServerCredentials test_mysql_credentials() {
  return test_server_credentials("mysql", "QUORV_TEST_MYSQL");
}

}  // namespace quorvane::test_support
