// The MySQL dump and import against fake client programs: a temp folder put
// first on PATH holds small shell scripts named mysqldump and mysql.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "db_engines/mysql.hpp"

namespace qe = quorvane::db_engines;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty string, not an error. process_alive
// and the check on the refused stream rely on that.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tells whether the process whose id a fake script wrote to a file still runs. A missing or empty
// file counts as not running, so a caller that waits for an end must check separately that the
// file exists.
bool process_alive(const fs::path& pid_file) {
  const std::string text = slurp(pid_file);
  if (text.empty()) return false;
  const pid_t pid = std::stoi(text);
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  // A zombie waiting for its reaper has ended too.
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain one, so the search goes from the
  // right. In "42 (sh) Z 1" the last parenthesis is at index 6 and the state letter at index 8.
  const std::size_t paren = stat.rfind(')');
  // When the stat text is missing or too short, the answer of kill stands and the process counts
  // as alive.
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// The answer of a client with --sandbox and --binary-mode to
// "--no-defaults --help".
const std::string kSandboxHelp =
    "case \"$2\" in --help) echo '  --binary-mode       Binary mode allows certain character sequences'; "
    "echo '  --sandbox           Disallow commands that access the file system'; exit 0;; "
    "esac\n";

// Gives each test its own folder with a bin directory first on PATH, and puts back the
// process-wide PATH and app root afterwards. Tests write fake programs with tool, then run the
// adapter against them.
class MysqlTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("qv_mysql_tools_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would bring stale marker files into
    // the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    // This folder is never created, so program lookup finds no tools folder here and goes on to
    // PATH. ProgramResolution sets a root of its own.
    qe::detail::set_mysql_app_root(dir_ / "app");
    // The space in the password would show up any splitting on the way to the child.
    creds_.password = "s3cret pass";
    creds_.port = "3307";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    qe::detail::set_mysql_app_root(std::nullopt);
    // With an error code the removal does not throw, so a failed cleanup cannot fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes an executable shell script, replacing an earlier one of the same name; several tests
  // swap a program's behaviour this way midway.
  void script(const fs::path& where, const std::string& body) {
    fs::create_directories(where.parent_path());
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(where) << "#!/bin/sh\n" << body;
    fs::permissions(where, fs::perms::owner_all);
  }
  void tool(const std::string& name, const std::string& body) { script(dir_ / "bin" / name, body); }
  std::string out() const { return (dir_ / "dump.sql").string(); }

  fs::path dir_;
  std::string old_path_;
  qe::ServerCredentials creds_;
};

// Turns the outcome of a call into text, so that failures, cancellation and success can all be
// compared with EXPECT_EQ. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The fake dump prints its arguments and MYSQL_PWD to standard output, which the adapter writes to
// the output file, so that file shows what the child received. The database name starts with a
// dash: the bare -- before it keeps it from being read as an option.
TEST_F(MysqlTools, DumpPassesArgumentsAndPasswordOnlyThroughTheEnvironment) {
  tool("mysqldump", "for a in \"$@\"; do echo \"arg:$a\"; done\necho \"pwd:$MYSQL_PWD\"\n");
  qe::MysqlAdapter adapter(creds_);
  std::vector<std::pair<int, std::string>> progress;
  adapter.export_database_sql("-weird", out(), [&](int p, const std::string& m) { progress.emplace_back(p, m); });
  EXPECT_EQ(slurp(out()),
            "arg:-h\narg:127.0.0.1\narg:-P\narg:3307\narg:-u\narg:root\narg:--single-transaction\narg:--routines\n"
            "arg:--triggers\narg:--events\narg:--\narg:-weird\npwd:s3cret pass\n");
  EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{10, "MySQL dump: -weird"},
                                                                {100, "MySQL export completed"}}));
}

TEST_F(MysqlTools, ChildrenGetNoneOfTheConsolesOwnSettings) {
  ::setenv("QUORV_PGPASSWORD", "console-secret", 1);
  ::setenv("QUORV_FERNET_KEY", "console-secret", 1);
  const fs::path seen = dir_ / "env.txt";
  // The dump creates the file and the import appends to it, so the dump has to run first.
  tool("mysqldump", "env > '" + seen.string() + "'\n");
  // The help answer exits before env is reached, so a --help call leaves no trace in the file.
  tool("mysql", kSandboxHelp + "env >> '" + seen.string() + "'\n");
  qe::MysqlAdapter adapter(creds_);
  adapter.export_database_sql("db", out());
  std::ofstream(dir_ / "in.sql") << "SELECT 1;\n";
  adapter.execute_sql_file("db", (dir_ / "in.sql").string());
  const std::string env = slurp(seen.string());
  EXPECT_EQ(env.find("console-secret"), std::string::npos) << env;
  // Searching for the prefix also catches a setting passed on with another value.
  EXPECT_EQ(env.find("QUORV_"), std::string::npos) << env;
  // The two checks below show that the environment was filtered, not emptied: the password and
  // PATH still arrive.
  EXPECT_NE(env.find("MYSQL_PWD=s3cret pass\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  ::unsetenv("QUORV_PGPASSWORD");
  ::unsetenv("QUORV_FERNET_KEY");
}

// A failed dump reports the program's error output without its final newline, or the exit code
// when there was none.
TEST_F(MysqlTools, DumpFailureTexts) {
  qe::MysqlAdapter adapter(creds_);
  tool("mysqldump", "echo 'mysqldump: Got error: 1045 denied' >&2\nexit 2\n");
  std::vector<int> progress;
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out(), [&](int p, const std::string&) {
              progress.push_back(p);
            }); }),
            "mysqldump: Got error: 1045 denied");
  // The start is reported, but completion must not be.
  EXPECT_EQ(progress, std::vector<int>{10});
  tool("mysqldump", "exit 3\n");
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out()); }), "mysqldump exit code 3");
  // Much error output never stalls the dump.
  tool("mysqldump", "i=0; while [ $i -lt 3000 ]; do echo 'warning line of some length to fill the pipe' >&2; "
                    "i=$((i+1)); done\nexit 0\n");
  // The script writes 3000 lines of 45 bytes, about 135 kB, more than the usual 64 KiB of a Linux
  // pipe. If nobody read the pipe while the dump runs, the child would block and never exit.
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out()); }), "<no error>");
}

// The script starts a child of its own, so ending just the shell would leave the sleep running.
// Both process ids are written to files and checked after the cancel.
TEST_F(MysqlTools, CancelledDumpLeavesNoProcessBehind) {
  const fs::path pids = dir_ / "pids";
  // The shell's id is written before the sleep starts, so once the .sleep file exists, both files
  // do.
  tool("mysqldump", "echo $$ > '" + (pids.string() + ".sh") + "'\nsleep 30 &\necho $! > '" + pids.string() +
                        ".sleep'\nwait\n");
  qe::MysqlAdapter adapter(creds_);
  int registered = 0;
  int unregistered = 0;
  adapter.register_proc = [&](const std::shared_ptr<quorvane::core::Process>&) { ++registered; };
  adapter.unregister_proc = [&](const std::shared_ptr<quorvane::core::Process>&) { ++unregistered; };
  // The first check always answers false, which lets the dump begin.
  int checks = 0;
  EXPECT_EQ(error_of([&] {
              adapter.export_database_sql("db", out(), {}, [&] {
                // Cancel once the script has started its child.
                return ++checks > 1 && fs::exists(pids.string() + ".sleep");
              });
            }),
            qe::kCancelled);
  // The hooks stay paired on the cancel path too: one register, one unregister.
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(unregistered, 1);
  EXPECT_FALSE(process_alive(pids.string() + ".sh"));
  EXPECT_FALSE(process_alive(pids.string() + ".sleep"));
}

// A stop that comes once the import client has run its whole script and
// left with code 0 (ended, not yet reaped) is too late: the import is done.
// The client leaves only once the stop check has begun, so that the check
// sees it ended.
TEST_F(MysqlTools, AStopAfterTheImportClientEndedWithZeroIsTooLate) {
  // The client writes its id to pid after reading all input, then waits for go. The stop check
  // creates go, which fixes the order of events.
  const fs::path pid = dir_ / "mysql.pid", go = dir_ / "go";
  tool("mysqldump", "exit 1\n");  // the client is taken from beside it
  tool("mysql", kSandboxHelp + "cat > /dev/null\necho $$ > '" + pid.string() + "'\nwhile [ ! -e '" + go.string() +
                    "' ]; do sleep 0.01; done\nexit 0\n");
  std::ofstream(dir_ / "in.sql") << "CREATE TABLE t (a INT);\n";
  qe::MysqlAdapter adapter(creds_);
  std::vector<std::pair<double, std::string>> steps;
  // Lets the client leave, waits until it has ended, then asks for a stop. process_alive counts a
  // zombie as ended, so this works before the adapter has collected the exit code.
  const auto ended_unreaped = [&] {
    std::ofstream{go};
    // The limit keeps a client that never ends from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The file must exist first, because process_alive also answers false for a missing one.
    while (std::chrono::steady_clock::now() < until && (!fs::exists(pid) || process_alive(pid)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  };
  EXPECT_EQ(error_of([&] {
              adapter.execute_sql_file(
                  "db", (dir_ / "in.sql").string(),
                  [&](double p, const std::string& m) { steps.emplace_back(p, m); }, ended_unreaped);
            }),
            "<no error>");
  // back() on an empty vector is undefined, so the test stops here if no step was reported.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), (std::pair<double, std::string>{100, "MySQL import completed"}));
}

// Covers the two ends of a dump: a check that is true from the start cancels it, and one that
// turns true only with the 100 report comes too late and leaves the output in place.
TEST_F(MysqlTools, CancelBeforeStartAndAfterSuccess) {
  tool("mysqldump", "exec sleep 30\n");
  qe::MysqlAdapter adapter(creds_);
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out(), {}, [] { return true; }); }), qe::kCancelled);
  tool("mysqldump", "echo ok\n");
  bool cancel = false;
  // The flag latches: once 100 has been seen, every later check answers true.
  adapter.export_database_sql("db", out(), [&](int p, const std::string&) { cancel = cancel || p == 100; },
                              [&] { return cancel; });
  EXPECT_EQ(slurp(out()), "ok\n");
}

// The register hook starts a thread that ends the child from outside after 300 ms, as another part
// of the program could. The result depends on whether the cancel check reports true by then.
TEST_F(MysqlTools, DumpEndedByTheJobRegistry) {
  tool("mysqldump", "exec sleep 30\n");
  qe::MysqlAdapter adapter(creds_);
  std::thread killer;
  adapter.register_proc = [&](const std::shared_ptr<quorvane::core::Process>& child) {
    auto& p = *child;
    // The thread holds a plain reference and does not keep the process object alive, so the
    // unregister hook has to join it before the object can go.
    killer = std::thread([&p] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      p.terminate();
    });
  };
  adapter.unregister_proc = [&](const std::shared_ptr<quorvane::core::Process>&) {
    // Joining also frees the variable for the second dump, since assigning to a thread that is
    // still joinable terminates the program.
    if (killer.joinable()) killer.join();
  };
  // A death by signal shows as the negated signal number, and SIGTERM is 15. Thanks to exec the
  // sleep replaces the shell, so it takes the signal itself.
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out()); }), "mysqldump exit code -15");

  // With a cancel check that then reports true, the same end is a cancellation.
  std::atomic<bool> cancelled{false};
  adapter.register_proc = [&](const std::shared_ptr<quorvane::core::Process>& child) {
    auto& p = *child;
    killer = std::thread([&p, &cancelled] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // In the reverse order the dump could end while the flag is still false and be reported as
      // exit code -15.
      cancelled = true;  // the registry marks the job cancelled, then ends its processes
      p.terminate();
    });
  };
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out(), {}, [&] { return cancelled.load(); }); }),
            qe::kCancelled);
}

// PATH is cut down to the empty bin folder, so no real mysqldump on the machine can be found.
TEST_F(MysqlTools, MissingProgramLeavesAnEmptyOutputFile) {
  ::setenv("PATH", (dir_ / "bin").string().c_str(), 1);
  qe::MysqlAdapter adapter(creds_);
  // With nothing found, the lookup returns the bare name, and the failure comes only when the
  // program is started.
  EXPECT_EQ(qe::resolve_mysqldump(), "mysqldump");
  EXPECT_THROW(adapter.export_database_sql("db", out()), quorvane::core::OsError);
  // The output file is opened before the start, so it remains, with 0 bytes, after the start has
  // failed.
  EXPECT_TRUE(fs::exists(out()));
  EXPECT_EQ(fs::file_size(out()), 0u);
  // An output file that cannot be created fails before any start.
  EXPECT_THROW(adapter.export_database_sql("db", (dir_ / "no" / "such" / "x.sql").string()),
               quorvane::core::OsError);
}

// Walks through the lookup order by adding programs one at a time; each check depends on the files
// created above it.
TEST_F(MysqlTools, ProgramResolution) {
  tool("mysqldump", "exit 0\n");
  tool("mysql", "exit 0\n");
  EXPECT_EQ(qe::resolve_mysqldump(), (dir_ / "bin" / "mysqldump").string());
  EXPECT_EQ(qe::resolve_mysql_client(), (dir_ / "bin" / "mysql").string());
  // The program's own tools folder wins over PATH; a tools folder without
  // mysql leaves the import to the one on PATH.
  const fs::path root = dir_ / "mysqldump-root";
  // The root folder has mysqldump in its own name. Replacing the first match in the whole path
  // would look under mysql-root, which does not exist.
  qe::detail::set_mysql_app_root(root);
  script(root / "tools" / "mysql" / "bin" / "mysqldump", "exit 0\n");
  EXPECT_EQ(qe::resolve_mysqldump(), (root / "tools" / "mysql" / "bin" / "mysqldump").string());
  EXPECT_EQ(qe::resolve_mysql_client(), (dir_ / "bin" / "mysql").string());
  // Only the file name is replaced: the word in the folder name stays.
  script(root / "tools" / "mysql" / "bin" / "mysql", "exit 0\n");
  EXPECT_EQ(qe::resolve_mysql_client(), (root / "tools" / "mysql" / "bin" / "mysql").string());
}

// The fake client records its arguments, the password variable and its standard input in one file,
// so a single comparison covers their order and the script text. Later parts swap the client for
// failing and hanging ones.
TEST_F(MysqlTools, ImportFeedsTheFileAndReportsFailures) {
  const fs::path sql = dir_ / "in.sql";
  std::ofstream(sql) << "CREATE TABLE t (id INT);\n";
  const fs::path seen = dir_ / "seen";
  tool("mysqldump", "exit 0\n");  // the client is looked for beside the dump program
  tool("mysql", kSandboxHelp + "for a in \"$@\"; do echo \"arg:$a\"; done > '" + seen.string() +
                    "'\necho \"pwd:$MYSQL_PWD\" >> '" + seen.string() + "'\ncat >> '" + seen.string() + "'\n");
  qe::MysqlAdapter adapter(creds_);
  std::vector<std::pair<int, std::string>> progress;
  adapter.execute_sql_file("shop", sql.string(), [&](int p, const std::string& m) { progress.emplace_back(p, m); });
  // The password must not appear among the arguments, and the database name comes last, after the
  // bare --.
  EXPECT_EQ(slurp(seen),
            "arg:--binary-mode\narg:--sandbox\narg:--local-infile=0\narg:--init-command=SET SESSION lock_wait_timeout=60\narg:-h\narg:127.0.0.1\narg:-P\narg:3307\narg:-u\narg:root\narg:--\n"
            "arg:shop\npwd:s3cret pass\nCREATE TABLE t (id INT);\n");
  EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{10, "MySQL import: shop"},
                                                                {100, "MySQL import completed"}}));
  // The client drains its input before failing, so the error text is its own and not the result of
  // a broken pipe.
  tool("mysql", "cat > /dev/null\necho 'ERROR 1049 (42000): Unknown database' >&2\nexit 1\n");
  EXPECT_EQ(error_of([&] { adapter.execute_sql_file("shop", sql.string()); }),
            "ERROR 1049 (42000): Unknown database");
  tool("mysql", "exit 4\n");
  EXPECT_EQ(error_of([&] { adapter.execute_sql_file("shop", sql.string()); }), "mysql exit code 4");
  // An input file that cannot be opened is an OsError, not one of the client's failure texts.
  EXPECT_THROW(adapter.execute_sql_file("shop", (dir_ / "missing.sql").string()), quorvane::core::OsError);
  // A client that hangs (a server that does not answer) ends at a stop, the
  // file and the stream import alike.
  tool("mysql", kSandboxHelp + "exec sleep 30\n");
  // The deadline is fixed when the lambda is made, not at each call. It has passed by the time the
  // file import is cancelled, so the stream import sees a stop from its first check on.
  const auto stop_soon = [at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300)] {
    return std::chrono::steady_clock::now() >= at;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { adapter.execute_sql_file("shop", sql.string(), {}, stop_soon); }), qe::kCancelled);
  EXPECT_EQ(error_of([&] {
              adapter.execute_sql_stream("shop", [](char*, std::size_t) { return std::size_t{0}; }, {}, stop_soon);
            }),
            qe::kCancelled);
  // Well inside the 30 s the client would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The help call succeeds but lists no --sandbox, so the refusal comes from the missing option and
// not from a failed call. Any run other than --help would create the ran file.
TEST_F(MysqlTools, AClientWithoutSandboxRunsNoScript) {
  const fs::path sql = dir_ / "in.sql";
  std::ofstream(sql) << "CREATE TABLE t (id INT);\n";
  const fs::path ran = dir_ / "ran";
  tool("mysqldump", "exit 0\n");
  tool("mysql", "case \"$2\" in --help) echo '  --safe-updates  Only allow UPDATE'; exit 0;; esac\ntouch '" +
                    ran.string() + "'\n");
  qe::MysqlAdapter adapter(creds_);
  EXPECT_EQ(error_of([&] { adapter.execute_sql_file("shop", sql.string()); }),
            "Klient MySQL (" + (dir_ / "bin" / "mysql").string() +
                ") nie ma opcji --sandbox: skrypty SQL uruchamia tylko klient, który ją zna.");
  EXPECT_FALSE(fs::exists(ran));
}

// The counterpart of the test above: --sandbox is listed and --binary-mode is not, and the message
// must name the one that is missing.
TEST_F(MysqlTools, AClientWithoutBinaryModeRunsNoScript) {
  const fs::path sql = dir_ / "in.sql";
  std::ofstream(sql) << "CREATE TABLE t (id INT);\n";
  const fs::path ran = dir_ / "ran";
  tool("mysqldump", "exit 0\n");
  tool("mysql", "case \"$2\" in --help) echo '  --sandbox  Disallow'; exit 0;; esac\ntouch '" + ran.string() + "'\n");
  qe::MysqlAdapter adapter(creds_);
  EXPECT_EQ(error_of([&] { adapter.execute_sql_file("shop", sql.string()); }),
            "Klient MySQL (" + (dir_ / "bin" / "mysql").string() +
                ") nie ma opcji --binary-mode: skrypty SQL uruchamia tylko klient, który ją zna.");
  EXPECT_FALSE(fs::exists(ran));
}

// The second line is a client command without a semicolon. The refusal names the command and its
// line, for a whole file and for a stream read in pieces alike.
TEST_F(MysqlTools, AScriptWithAClientCommandNeverReachesTheClient) {
  const fs::path seen = dir_ / "seen";
  tool("mysqldump", "exit 0\n");
  tool("mysql", kSandboxHelp + "cat > '" + seen.string() + "'\n");
  qe::MysqlAdapter adapter(creds_);
  const std::string script = "CREATE TABLE t (id INT);\nconnect shopx 127.0.0.2\n";
  const std::string refusal = "Skrypt SQL zawiera niedozwolone polecenie klienta MySQL connect (wiersz 2).";
  const fs::path sql = dir_ / "in.sql";
  std::ofstream(sql) << script;
  EXPECT_EQ(error_of([&] { adapter.execute_sql_file("shop", sql.string()); }), refusal);
  EXPECT_FALSE(fs::exists(seen));  // the file is checked before the client starts
  // A stream: the refused piece is not written, the client is ended.
  std::size_t at = 0;
  const auto reader = [&](char* buffer, std::size_t size) {
    // The first line is exactly 25 bytes with its newline, so the first piece is harmless and the
    // second starts at connect. After that the size is 0, which marks the end.
    const std::size_t n = std::min<std::size_t>({size, script.size() - at, 25});
    std::copy_n(script.data() + at, n, buffer);
    at += n;
    return n;
  };
  EXPECT_EQ(error_of([&] { adapter.execute_sql_stream("shop", reader); }), refusal);
  // The client may or may not have created the file before it was ended; a missing one reads as
  // empty, and the check holds in both cases.
  EXPECT_EQ(slurp(seen).find("connect"), std::string::npos) << slurp(seen);
}

// An option counts only as a whole word: a space or the end of the line may follow, but
// --sandboxed does not match. It may stand after a short form and a comma, and a hyphen does not
// end it, so --dump-history-of is another option.
TEST(MysqlClientHelp, SandboxOption) {
  EXPECT_TRUE(qe::mysql_client_help_has_sandbox("  --sandbox           Disallow commands that access the file"));
  EXPECT_TRUE(qe::mysql_client_help_has_sandbox("x\n  --sandbox\n"));
  EXPECT_FALSE(qe::mysql_client_help_has_sandbox("  --sandboxed  other\n"));
  EXPECT_FALSE(qe::mysql_client_help_has_sandbox(""));
  EXPECT_TRUE(qe::mysql_client_help_has_option("  --binary-mode       Binary mode", "--binary-mode"));
  EXPECT_FALSE(qe::mysql_client_help_has_option("  --binary-modes\n", "--binary-mode"));
  EXPECT_TRUE(qe::mysql_client_help_has_option("  -H, --dump-history  Dump system-versioned tables", "--dump-history"));
  EXPECT_FALSE(qe::mysql_client_help_has_option("  --dump-history-of  other\n  --dump-date\n", "--dump-history"));
}

// The port is converted before the first progress report, so the callback stays silent. The
// connection test turns the same bad port into a false result instead of an exception.
TEST_F(MysqlTools, PortThatIsNoNumberFailsBeforeAnything) {
  creds_.port = "abc";
  qe::MysqlAdapter adapter(creds_);
  bool called = false;
  EXPECT_THROW(adapter.export_database_sql("db", out(), [&](int, const std::string&) { called = true; }),
               quorvane::core::InvalidValueError);
  EXPECT_FALSE(called);
  EXPECT_FALSE(adapter.test_connection(true).first);
}

}  // namespace

namespace {

// Checks how a row of seven text cells becomes a session row, including what stands in for empty
// cells.
TEST(MysqlSessionRow, Table) {
  // A fixed local instant, and the texts the rows must show for it.
  std::tm tm{};
  // Years count from 1900 and months from 0, so 126 and 11 give December 2026.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = 12;
  // A negative value lets mktime work out daylight saving time. The instant is local, as are the
  // expected texts, so the time zone of the machine does not matter.
  tm.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  struct Case {
    std::vector<std::string> cells;
    std::string db, addr, app, state, started;
  };
  for (const Case& c : std::vector<Case>{
           {{"5", "", "root", "10.1.2.3:51234", "Sleep", "", "0"}, "(no-db)", "10.1.2.3", "Sleep", "Sleep",
            "2026-12-21 12:00:00"},
           {{"6", "shop", "app", "localhost", "", "", "3600"}, "shop", "localhost", "mysql-client", "running",
            "2026-12-21 11:00:00"},
           {{"7", "shop", "app", "", "Query", "executing", ""}, "shop", "", "Query", "executing",
            "2026-12-21 12:00:00"},
       }) {
    // The start time is now minus the last cell in seconds: 3600 turns 12:00 into 11:00, and an
    // empty cell counts as 0. The port is cut from the address. An empty state falls back to the
    // command Sleep in the first row, and to running in the second, where the command is empty
    // too.
    const qe::SessionRow row = qe::detail::mysql_session_row(c.cells, now);
    EXPECT_EQ(row.pid, std::stoll(c.cells[0]));
    EXPECT_EQ(row.database, c.db);
    EXPECT_EQ(row.client_address, c.addr);
    EXPECT_EQ(row.application_name, c.app);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.started_at, c.started);
  }
  // As JSON the row is an array of seven values read by position, with the process id as a number.
  const quorvane::core::json j = qe::detail::mysql_session_row({"5", "", "root", "h", "", "", "0"}, now);
  EXPECT_EQ(j.size(), 7u);
  EXPECT_EQ(j[0], 5);
  EXPECT_EQ(j[1], "(no-db)");
}

}  // namespace

namespace {

// Runs without the fixture, so it sets and restores PATH and the app root itself. Exceptions
// thrown by the caller's callbacks must reach the caller with their text, and must not leave the
// 30 second sleep running.
TEST(MysqlToolsHooks, AFailingHookOrCancelCheckEndsTheDump) {
  const fs::path dir = fs::temp_directory_path() / ("qv_mysql_hooks_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner block closes the file before it is run.
    std::ofstream(dir / "mysqldump") << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(dir / "mysqldump", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  qe::detail::set_mysql_app_root(dir / "app");
  qe::MysqlAdapter adapter;
  const std::string out = (dir / "d.sql").string();
  adapter.register_proc = [](const std::shared_ptr<quorvane::core::Process>&) {
    throw std::runtime_error("registry full");
  };
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out); }), "registry full");
  // An empty hook is allowed and is skipped.
  adapter.register_proc = nullptr;
  int unregistered = 0;
  // Set only after the first dump, so the count below covers the second alone. The child must
  // already have ended when this hook runs, even though the cancel check threw.
  adapter.unregister_proc = [&](const std::shared_ptr<quorvane::core::Process>& child) {
    auto& p = *child;
    ++unregistered;
    EXPECT_TRUE(p.finished());
  };
  EXPECT_EQ(error_of([&] { adapter.export_database_sql("db", out, {}, []() -> bool { throw std::runtime_error("check"); }); }),
            "check");
  EXPECT_EQ(unregistered, 1);
  ::setenv("PATH", old_path.c_str(), 1);
  // A failed EXPECT does not leave the test, so this restoring still runs and later tests find the
  // usual settings.
  qe::detail::set_mysql_app_root(std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
