/*
 * Checks the parsing of PostgreSQL version texts and the cache in front of server version
 * detection. The cache tests replace the detector with a counting fake and the clock with a manual
 * one, so a detection shows up as a higher count and no server or real waiting is needed. Both
 * replacements are global and are removed after each cache test.
 */
#include "db_engines/pg_server_version.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/errors.hpp"

namespace qe = quorvane::db_engines;

namespace {

// The first two numbers after the word PostgreSQL are kept and a third is dropped, so 9.6.24 gives
// 9 and 6. Without digits after a dot the minor is 0, as for "17devel" and "16.".
TEST(PgVersionParse, Table) {
  struct Case {
    std::string text;
    int major;
    int minor;
  };
  for (const Case& c : std::vector<Case>{
           {"PostgreSQL 16.2 on x86_64-pc-linux-gnu, compiled by gcc, 64-bit", 16, 2},
           {"PostgreSQL 9.6.24 on x86_64-pc-linux-gnu", 9, 6},
           {"PostgreSQL 10.23", 10, 23},
           {"PostgreSQL 17devel", 17, 0},
           {"PostgreSQL 16beta2 on x86_64-pc-linux-gnu", 16, 0},
           {"PostgreSQL 16.", 16, 0},
           {"PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64-pc-linux-gnu", 16, 2},
           {"  \nPostgreSQL 16.2\n ", 16, 2},
           {"pg_dump PostgreSQL 16.2", 16, 2},
       }) {
    const qe::PgVersion v = qe::parse_pg_version_string(c.text);
    EXPECT_EQ(v, (qe::PgVersion{c.major, c.minor})) << c.text;
  }
}

// The word is case-sensitive and the number must follow it directly, so the closing bracket in
// "(PostgreSQL) 16.2" prevents a match. An absent text is reported like an empty one, and a line
// break appears escaped, keeping the message on one line.
TEST(PgVersionParse, Failures) {
  struct Case {
    std::optional<std::string> text;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"pg_dump (PostgreSQL) 16.2", "Nie rozpoznano wersji PostgreSQL: 'pg_dump (PostgreSQL) 16.2'"},
           {"postgresql 16.2", "Nie rozpoznano wersji PostgreSQL: 'postgresql 16.2'"},
           {"", "Nie rozpoznano wersji PostgreSQL: ''"},
           {std::nullopt, "Nie rozpoznano wersji PostgreSQL: ''"},
           {"bad\n", "Nie rozpoznano wersji PostgreSQL: 'bad\\n'"},
       }) {
    try {
      qe::parse_pg_version_string(c.text);
      FAIL() << c.text.value_or("<none>");
    } catch (const quorvane::core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The fake detector is a free function, so its call count and failure switch live in globals that
// SetUp resets.
std::atomic<int> g_detections{0};
std::atomic<bool> g_fail{false};

qe::PgVersion fake_detector(const std::string&, const std::string&, const std::string&, const std::string&, int) {
  ++g_detections;
  if (g_fail) throw quorvane::core::RuntimeFailure("unreachable");
  return {16, 2};
}

// The cache code is given the address of clock_, which dies with the fixture, so TearDown must
// withdraw it before another test asks for a version.
class VersionCache : public ::testing::Test {
 protected:
  void SetUp() override {
    qe::detail::reset_server_version_cache();
    qe::detail::set_version_cache_clock(&clock_);
    qe::detail::set_version_detector(&fake_detector);
    g_detections = 0;
    g_fail = false;
  }
  void TearDown() override {
    qe::detail::set_version_cache_clock(nullptr);
    qe::detail::set_version_detector(nullptr);
    qe::detail::reset_server_version_cache();
  }
  quorvane::core::ManualClock clock_;
};

TEST_F(VersionCache, EntriesAreFreshForLessThan300Seconds) {
  EXPECT_EQ(qe::get_server_pg_version("h", "5432", "u", "p", 7), (qe::PgVersion{16, 2}));
  clock_.advance(std::chrono::milliseconds(299'999));
  // A different password still hits the entry, so the password is not part of the key. At 299,999
  // ms the entry is fresh; one millisecond later, at exactly 300 seconds, the version is detected
  // again.
  qe::get_server_pg_version("h", "5432", "u", "other password", 7);
  EXPECT_EQ(g_detections, 1);
  clock_.advance(std::chrono::milliseconds(1));
  qe::get_server_pg_version("h", "5432", "u", "p", 7);
  EXPECT_EQ(g_detections, 2);
}

// Id 0 is a real id, not a sign for "no id": the call without one needs its own detection, keyed
// by host, port and user.
TEST_F(VersionCache, IdAndTripleKeysAreSeparate) {
  qe::get_server_pg_version("h", "5432", "u", "p", 0);
  qe::get_server_pg_version("h", "5432", "u", "p");
  EXPECT_EQ(g_detections, 2);
  qe::get_server_pg_version("h", "5432", "u", "p");
  EXPECT_EQ(g_detections, 2);
  // The server behind an id may have moved: the cached pair still answers.
  qe::get_server_pg_version("elsewhere", "1", "x", "p", 0);
  EXPECT_EQ(g_detections, 2);
}

TEST_F(VersionCache, FailuresAreNotCached) {
  g_fail = true;
  EXPECT_THROW(qe::get_server_pg_version("h", "5432", "u", "p", 3), quorvane::core::RuntimeFailure);
  EXPECT_THROW(qe::get_server_pg_version("h", "5432", "u", "p", 3), quorvane::core::RuntimeFailure);
  // Two failing calls cost two detections, so a server that comes back is noticed at the next
  // call.
  EXPECT_EQ(g_detections, 2);
}

TEST(VersionDetect, PortThatIsNoNumberFailsBeforeConnecting) {
  EXPECT_THROW(qe::detect_server_pg_version("127.0.0.1", "abc", "", "", 1), quorvane::core::InvalidValueError);
}

}  // namespace
