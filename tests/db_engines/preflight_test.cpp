/*
 * Tests the checks made on a target database name, a backup file name, its extension and the file
 * itself before work on them begins. A check either returns the accepted value, such as the
 * trimmed name or the file size, or throws a PreflightError with a stable code and a Polish
 * message. The helper refusal() turns both outcomes into a pair, so tables of cases can compare
 * them alike. The name tests depend on the configured DB_NAME, which their fixture sets anew for
 * each test.
 */
#include "db_engines/preflight.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "core/files.hpp"

namespace qe = quorvane::db_engines;
namespace fs = std::filesystem;

namespace {

// Runs `fn` and answers the PreflightError it raised (code, message).
template <typename Fn>
std::pair<std::string, std::string> refusal(Fn fn) {
  // Only PreflightError is caught; an exception of another type leaves the helper and fails the
  // test.
  try {
    fn();
  } catch (const qe::PreflightError& e) {
    EXPECT_EQ(std::string(e.what()), e.message());
    return {e.code(), e.message()};
  }
  // A marker no check uses as a code, so a call that was expected to throw but did not shows up as
  // a plain mismatch.
  return {"<passed>", ""};
}

class Preflight : public ::testing::Test {
 protected:
  // Set before each test because some tests here change DB_NAME and the configuration outlives
  // them.
  void SetUp() override { quorvane::config::set("DB_NAME", "Quorvane"); }
};

TEST_F(Preflight, ProtectedTargetsAreRefusedInAnyCase) {
  for (std::string name : {"postgres", " Template0 ", "MYSQL", "information_schema", "Performance_Schema", "sys",
                           "master", "model", "msdb", "TEMPDB", "quorvane", "Quorvane"}) {
    auto [code, message] = refusal([&] { qe::assert_not_protected_db(name); });
    EXPECT_EQ(code, "protected_db") << name;
    // Cuts the surrounding blanks: in " Template0 " the first other character is at 1 and the last
    // at 9, so 9 - 1 + 1 = 9 characters remain. The message quotes the trimmed name in the
    // caller's own letter case, although the comparison ignores case.
    const std::string trimmed = name.substr(name.find_first_not_of(' '), name.find_last_not_of(' ') -
                                                                            name.find_first_not_of(' ') + 1);
    EXPECT_EQ(message, "Operacja zablokowana: baza '" + trimmed +
                           "' jest bazą systemową lub bazą aplikacji Quorvane i nie może być celem "
                           "odtwarzania/migracji (ochrona przed utratą danych).");
  }
}

// A missing name, an empty one and one of blanks only get the same code, so trimming has to come
// before the test for emptiness.
TEST_F(Preflight, EmptyTargetsAreRefused) {
  for (std::optional<std::string_view> name : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                               std::optional<std::string_view>{"   "}}) {
    auto [code, message] = refusal([&] { qe::assert_not_protected_db(name); });
    EXPECT_EQ(code, "empty_db_name");
    EXPECT_EQ(message, "Nazwa bazy docelowej nie może być pusta.");
  }
}

// Protection goes by the whole name, not by its beginning, so "postgres_copy" passes. Trimming
// touches the ends only: the blank and the capitals inside "Sales Data" stay.
TEST_F(Preflight, OrdinaryTargetsPassTrimmed) {
  EXPECT_EQ(qe::assert_not_protected_db("postgres_copy"), "postgres_copy");
  EXPECT_EQ(qe::assert_not_protected_db("template2"), "template2");
  EXPECT_EQ(qe::assert_not_protected_db("  Sales Data "), "Sales Data");
}

// The configured name is added to the built-in ones and does not replace them: "Quorvane" stays
// protected after DB_NAME has changed.
TEST_F(Preflight, ConfiguredApplicationDatabaseIsProtectedToo) {
  quorvane::config::set("DB_NAME", "BackupConsole");
  EXPECT_EQ(refusal([] { qe::assert_not_protected_db("backupconsole"); }).first, "protected_db");
  EXPECT_EQ(refusal([] { qe::assert_not_protected_db("Quorvane"); }).first, "protected_db");
}

TEST_F(Preflight, ProtectedNameSet) {
  quorvane::config::set("DB_NAME", "");
  // An empty name adds no entry, which leaves the 11 built-in ones. "  MyApp " is then trimmed and
  // folded to "myapp" and makes 12.
  EXPECT_EQ(qe::protected_db_names("").size(), 11u);
  auto names = qe::protected_db_names("  MyApp ");
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(names.count("myapp"), 1u);
  names.clear();
  // Called without an argument while DB_NAME is empty; the built-in name is still there, and
  // clearing the earlier result has not affected it.
  EXPECT_EQ(qe::protected_db_names().count("quorvane"), 1u);
}

// The flag selects Windows or other path rules, so both sets are tested on one machine.
// "C:evil.ozk" is refused under both, but by different checks: as a rooted path without the flag
// and as a name with a separator part with it.
TEST(PreflightFileName, Table) {
  struct Case {
    std::optional<std::string> name;
    bool windows;
    std::string code;     // "" = passes
    std::string message;  // checked when not empty
  };
  // The name is shown quoted and escaped: a backslash appears doubled, and a name holding an
  // apostrophe is put in double quotes instead of single ones.
  const std::string path_msg = "Niedozwolona nazwa pliku kopii (separatory/ścieżka): ";
  const std::string root_msg = "Niedozwolona ścieżka w nazwie pliku: ";
  // The order of the checks shows in the codes. The name with a NUL also holds a slash, yet it is
  // reported as null_byte, so that test comes first. A name of blanks only is not empty and
  // passes.
  const std::vector<Case> cases = {
      {"db_2026-01-01_1200.ozk", false, "", ""},
      {"   ", false, "", ""},
      {std::nullopt, false, "empty_filename", "Brak nazwy pliku kopii zapasowej."},
      {"", false, "empty_filename", "Brak nazwy pliku kopii zapasowej."},
      {std::string("a\0/b", 4), false, "null_byte", "Niedozwolony znak NUL w nazwie pliku."},
      {"../x.ozk", false, "bad_filename", path_msg + "'../x.ozk'."},
      {"/etc/passwd", false, "bad_filename", path_msg + "'/etc/passwd'."},
      {".", false, "bad_filename", path_msg + "'.'."},
      {"..", false, "bad_filename", path_msg + "'..'."},
      {"it's/x", false, "bad_filename", path_msg + "\"it's/x\"."},
      {"C:evil.ozk", false, "bad_filename", root_msg + "'C:evil.ozk'."},
      {"\\evil.ozk", false, "bad_filename", root_msg + "'\\\\evil.ozk'."},
      {"C:evil.ozk", true, "bad_filename", path_msg + "'C:evil.ozk'."},
      {"\\evil.ozk", true, "bad_filename", path_msg + "'\\\\evil.ozk'."},
      // A backslash inside the name is refused on every platform.
      {"x\\..\\..\\y.ozk", false, "bad_filename", path_msg + "'x\\\\..\\\\..\\\\y.ozk'."},
      {"x\\y.ozk", true, "bad_filename", path_msg + "'x\\\\y.ozk'."},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> arg;
    if (c.name) arg = *c.name;
    // The inner comparison checks that an accepted name comes back unchanged; the outer call
    // records the code when the name is refused.
    auto [code, message] = refusal([&] { EXPECT_EQ(qe::detail::assert_safe_filename_for(arg, c.windows), *c.name); });
    EXPECT_EQ(code, c.code.empty() ? "<passed>" : c.code) << c.name.value_or("<none>");
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name.value_or("<none>");
    }
  }
}

TEST(PreflightExtension, Table) {
  // The ending is compared without regard to case and the name is returned as written. Only the
  // last suffix has to be known: "b.sql.gz" passes through ".gz".
  for (std::string ok : {"a.ozk", "A.OZK", "b.sql.gz", "c.tar.gz", "d.sql.7z", "e.backup", "f.dump", "g.tar", "h.sql"}) {
    EXPECT_EQ(qe::assert_backup_extension(ok), ok);
  }
  // Unlike database names, file names are not trimmed, so the blank after ".ozk" makes the
  // extension unknown.
  for (std::string bad : {"a.ozk ", "b.zip", ""}) {
    auto [code, message] = refusal([&] { qe::assert_backup_extension(bad); });
    EXPECT_EQ(code, "bad_extension") << bad;
    if (bad == "b.zip") {
      EXPECT_EQ(message,
                "Nieobsługiwane rozszerzenie pliku kopii: 'b.zip'. Dozwolone: .7z, .ozk, .sql, .backup, .dump, .tar, "
                ".gz.");
    }
  }
}

class PreflightFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_preflight_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // The error_code forms keep this from throwing in tests that never made a "locked" file.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Writing a name again truncates the old file, so repeated calls with the same name and size
  // give the same path and content. The stream is closed before the path is returned.
  std::string file(const std::string& name, std::size_t size) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }
  fs::path dir_;
};

TEST_F(PreflightFile, Checks) {
  const std::string missing = (dir_ / "missing.ozk").string();
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present(missing); }),
            std::make_pair(std::string("file_missing"), "Plik archiwum nie istnieje: " + missing));
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present(""); }).first, "file_missing");
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present(dir_.string()); }),
            std::make_pair(std::string("not_a_file"), "Ścieżka archiwum nie wskazuje na plik: " + dir_.string()));
  const std::string empty = file("empty.ozk", 0);
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present(empty); }),
            std::make_pair(std::string("file_empty"),
                           "Plik archiwum jest pusty lub uszkodzony (rozmiar 0 B): " + empty));
  // A minimum of 0 does not let an empty file through.
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present(empty, 0); }).first, "file_empty");
  const std::string small = file("small.ozk", 999);
  // The minimum is inclusive: 999 bytes fail against 1000, while exactly 1000 bytes pass and the
  // size is returned.
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present(small, 1000); }).first, "file_empty");
  EXPECT_EQ(qe::assert_backup_file_present(file("big.ozk", 1000), 1000), 1000u);
  EXPECT_EQ(qe::assert_backup_file_present(file("five.ozk", 5)), 5u);
  // A path holding NUL is not cut short at the NUL and never finds that file.
  const std::string with_nul = file("five.ozk", 5) + std::string("\0junk", 5);
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present(with_nul); }),
            std::make_pair(std::string("file_missing"),
                           "Plik archiwum nie istnieje: " + file("five.ozk", 5) + "\\x00junk"));
  // A link whose target is missing counts as missing.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.ozk");
  EXPECT_EQ(refusal([&] { qe::assert_backup_file_present((dir_ / "dangling.ozk").string()); }).first,
            "file_missing");
}

TEST_F(PreflightFile, UnreadableFile) {
  // Permission bits do not stop root from reading, so the refusal could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string locked = file("locked", 10);
  fs::permissions(locked, fs::perms::none);
  auto [code, message] = refusal([&] { qe::assert_backup_file_present(locked); });
  EXPECT_EQ(code, "file_unreadable");
  // Finding the text at position 0 checks how the message begins and leaves the rest open.
  EXPECT_EQ(message.rfind("Brak dostępu do odczytu archiwum: ", 0), 0u);
}

}  // namespace
