// The ODBC drivers the integration tests see: an odbcinst.ini of their own
// (FreeTDS, then the PostgreSQL Unicode driver), chosen through ODBCSYSINI
// before the driver manager is first used.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvane::testing {

// The path outlives every static object (it is never destroyed), so the
// clean-up below still sees it when the test program ends.
inline const std::filesystem::path& odbc_test_ini_dir() {
  static const std::filesystem::path* const dir = [] {
    const char* base = std::getenv("QUORV_TEST_TMP");
    std::filesystem::path d = std::filesystem::path(base && *base ? base : "/tmp") /
                              ("qv_odbc_ini_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::ofstream(d / "odbcinst.ini") << "[FreeTDS]\nDescription=TDS driver\nDriver=libtdsodbc.so\n\n"
                                         "[PostgreSQL Unicode]\nDescription=PostgreSQL ODBC driver\n"
                                         "Driver=psqlodbcw.so\n";
    std::ofstream(d / "odbc.ini") << "";
    ::setenv("ODBCSYSINI", d.c_str(), 1);
    ::setenv("ODBCINI", (d / "odbc.ini").c_str(), 1);
    return new std::filesystem::path(d);
  }();
  return *dir;
}

// Removes the folder when the test program ends.
struct OdbcTestIniCleanup {
  ~OdbcTestIniCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(odbc_test_ini_dir(), ec);
  }
};

}  // namespace quorvane::testing
