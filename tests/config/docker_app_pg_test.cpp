/*
 * Checks both directions of app_pg.json, the file in the data folder that keeps the database
 * connection. docker_app_pg_json builds its text, persist_docker_app_pg writes it, and
 * apply_docker_app_pg_file reads it into the settings and the environment. The writer throws on a
 * port that is not a number, while the reader skips an unusable member and applies the others. The
 * file is located through QUORV_DATA_DIR, so the tests that touch it set that variable first.
 */
#include "config/docker_app_pg.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/errors.hpp"
#include "test_env.hpp"

namespace quorvane::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Reads in binary mode so that comparisons are exact to the byte. A file that cannot be opened
// gives an empty string, which then fails the comparison.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DockerAppPgJson, ByteExactText) {
  std::string t = docker_app_pg_json(std::string("127.0.0.1"), std::int64_t{5432}, std::string(""));
  EXPECT_EQ(t, R"({"host": "127.0.0.1", "port": 5432, "user": "postgres", "password": ""})");
  EXPECT_EQ(t.size(), 71u);
  // The host is trimmed, and a missing port, password or user becomes 5432, an empty string or
  // postgres.
  EXPECT_EQ(docker_app_pg_json(std::string("  db.lan "), std::monostate{}, std::nullopt, std::nullopt),
            R"({"host": "db.lan", "port": 5432, "user": "postgres", "password": ""})");
  // Unlike the host, the password keeps its outer blanks. The text is pure ASCII: U+1F600 lies
  // above U+FFFF and is written as the pair d83d de00. A user made only of blanks counts as
  // missing.
  EXPECT_EQ(docker_app_pg_json(std::nullopt, std::string(" 5433 "), std::string(" p\"\\\n\x01\x7f/ą😀 "),
                               std::string("   ")),
            R"({"host": "", "port": 5433, "user": "postgres", "password": " p\"\\\n\u0001\u007f/\u0105\ud83d\ude00 "})");
  // A fractional port is cut, not rounded, so 5433.7 gives 5433. The next case shows a negative
  // port written unchanged.
  EXPECT_EQ(docker_app_pg_json(std::nullopt, 5433.7, std::nullopt), R"({"host": "", "port": 5433, "user": "postgres", "password": ""})");
  EXPECT_EQ(docker_app_pg_json(std::nullopt, std::int64_t{-3}, std::nullopt), R"({"host": "", "port": -3, "user": "postgres", "password": ""})");
  EXPECT_THROW(docker_app_pg_json(std::nullopt, std::string("abc"), std::nullopt), core::InvalidValueError);
}

TEST(DockerAppPg, WriterNeedsDataDir) {
  ScopedEnv env;
  env.set("QUORV_DATA_DIR", "   ");
  EXPECT_EQ(docker_app_pg_path(), "");
  // Without a data folder there is nowhere to write, and the call returns quietly instead of
  // throwing.
  EXPECT_NO_THROW(persist_docker_app_pg(std::string("h"), std::monostate{}, std::nullopt));
}

TEST(DockerAppPg, WriterWritesPrivateFileAtomically) {
  TempDir dir;
  ScopedEnv env;
  // This folder is not created here, so the writer has to make it, after trimming the blanks put
  // around its path.
  const auto data = dir.path() / "vol";
  env.set("QUORV_DATA_DIR", " " + data.string() + " ");
  persist_docker_app_pg(std::string(" pg.lan "), std::monostate{}, std::nullopt);
  const auto file = data / "app_pg.json";
  EXPECT_EQ(read_all(file), R"({"host": "pg.lan", "port": 5432, "user": "postgres", "password": ""})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / "app_pg.json.tmp"));
  // A bad port leaves the existing file as it was.
  EXPECT_THROW(persist_docker_app_pg(std::string("x"), std::string("letters"), std::nullopt), core::InvalidValueError);
  EXPECT_EQ(read_all(file), R"({"host": "pg.lan", "port": 5432, "user": "postgres", "password": ""})");
}

// One file text and the state expected after it is applied over old-host, 6000, old-user and
// old-pw. A case that repeats one of these starting values expects that member to be left alone.
struct ReaderCase {
  const char* file;
  std::string server, port, user, password;  // expected config values after applying
  std::string env_port;
};

class DockerAppPgReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(DockerAppPgReader, AppliesMembers) {
  TempDir dir;
  ScopedEnv env;
  env.set("QUORV_DATA_DIR", dir.path().string());
  // The environment and the settings start with the same port, so a skipped port reads 6000 in
  // both and a defaulted one reads 5432 in both.
  env.set("QUORV_PG_PORT", "6000");
  env.set("QUORV_SERVER", std::nullopt);
  env.set("QUORV_PGPASSWORD", std::nullopt);
  env.set("QUORV_PG_ADMIN_USER", std::nullopt);
  set("SERVER", "old-host");
  set_value("PG_PORT", LiteralValue::of_int(6000));
  set("PG_ADMIN_USER", "old-user");
  set("PGPASSWORD", "old-pw");
  std::ofstream(dir.path() / "app_pg.json") << GetParam().file;
  apply_docker_app_pg_file();
  EXPECT_EQ(get("SERVER"), GetParam().server);
  EXPECT_EQ(get("PG_PORT"), GetParam().port);
  EXPECT_EQ(get("PG_ADMIN_USER"), GetParam().user);
  EXPECT_EQ(get("PGPASSWORD"), GetParam().password);
  EXPECT_EQ(std::getenv("QUORV_PG_PORT"), GetParam().env_port);
  // Without a host from the file, QUORV_SERVER may still be unset, and a null getenv result must
  // not be compared with a std::string.
  if (GetParam().server != "old-host") {
    EXPECT_EQ(std::getenv("QUORV_SERVER"), GetParam().server);
  }
}

// A port that is missing, 0 or so small that it becomes 0 (1e-400) resets to 5432, while a
// negative, non-numeric or infinite one leaves 6000. An empty password is applied, but null or an
// empty host changes nothing. Of two port members the last wins, so 1 then 2 gives 2. Text that is
// not a JSON object, or that starts with a byte order mark, is ignored as a whole.
INSTANTIATE_TEST_SUITE_P(
    Members, DockerAppPgReader,
    ::testing::Values(
        ReaderCase{R"({"host": " db ", "port": 5433, "user": "u", "password": ""})", "db", "5433", "u", "", "5433"},
        ReaderCase{R"({"host": ""})", "old-host", "5432", "old-user", "old-pw", "5432"},
        ReaderCase{R"({"port": 0, "password": null})", "old-host", "5432", "old-user", "old-pw", "5432"},
        ReaderCase{R"({"port": -1})", "old-host", "6000", "old-user", "old-pw", "6000"},
        ReaderCase{R"({"port": "5433"})", "old-host", "5433", "old-user", "old-pw", "5433"},
        ReaderCase{R"({"port": 5433.7})", "old-host", "5433", "old-user", "old-pw", "5433"},
        ReaderCase{R"({"port": 70000})", "old-host", "70000", "old-user", "old-pw", "70000"},
        ReaderCase{R"({"port": "abc", "host": "h2"})", "h2", "6000", "old-user", "old-pw", "6000"},
        ReaderCase{R"({"port": 1, "port": 2})", "old-host", "2", "old-user", "old-pw", "2"},
        ReaderCase{R"([1, 2])", "old-host", "6000", "old-user", "old-pw", "6000"},
        ReaderCase{"not json", "old-host", "6000", "old-user", "old-pw", "6000"},
        // Numbers that are not finite leave the port; the other members apply.
        ReaderCase{R"({"host": "h3", "port": NaN, "password": "Infinity"})", "h3", "6000", "old-user", "Infinity", "6000"},
        ReaderCase{R"({"port": -Infinity, "user": "u2"})", "old-host", "6000", "u2", "old-pw", "6000"},
        ReaderCase{R"({"port": 1e999})", "old-host", "6000", "old-user", "old-pw", "6000"},
        // A hand-edited number beyond a double's range loses only its own member.
        ReaderCase{R"({"host": "h4", "port": 1e400, "user": "u4", "password": "p4"})", "h4", "6000", "u4", "p4", "6000"},
        ReaderCase{R"({"port": -1E+400, "host": "h5"})", "h5", "6000", "old-user", "old-pw", "6000"},
        ReaderCase{R"({"port": 5.4e3, "host": "h6"})", "h6", "5400", "old-user", "old-pw", "5400"},
        ReaderCase{R"({"port": 1e-400, "host": "h7"})", "h7", "5432", "old-user", "old-pw", "5432"},
        ReaderCase{"NaN", "old-host", "6000", "old-user", "old-pw", "6000"},
        ReaderCase{"\xEF\xBB\xBF{\"host\": \"bom\"}", "old-host", "6000", "old-user", "old-pw", "6000"}));

}  // namespace
}  // namespace quorvane::config
