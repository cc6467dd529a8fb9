// Migration runs against the test PostgreSQL: a copy between two records of
// the cluster, an existing target without confirmation, a probe that fails,
// refusals at entry, stops before work and in a silent import, a target that
// is the source itself, a planted psql meta-command in the dump, and the
// serial run around single runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "appdb/runtime_settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "backup_fixture.hpp"
#include "config/config.hpp"
#include "db_engines/fake_client_fs.hpp"
#include "db_engines/fake_odbc.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/odbc.hpp"
#include "db_engines/pg_client_discovery.hpp"
#include "db_engines/pg_tools.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "link_swap.hpp"
#include "pipelines/backup_seams.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/backup.hpp"
#include "jobs/target_claim.hpp"
#include "pipelines/migration.hpp"
#include "pipelines/migration_serial.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/roles.hpp"
#include "pipelines/test_database.hpp"
#include "private_pg_cluster.hpp"
#include "reports/operation_reports.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::core::json;
using quorvane::jobs::task_status;
using quorvane::pipelines::MigrationOutcome;
using quorvane::pipelines::MigrationRequest;
using quorvane::pipelines::BackupArgs;
using quorvane::pipelines::RestoreOptions;
using quorvane::pipelines::carry_roles_before_data;
using quorvane::pipelines::run_backup;
using quorvane::pipelines::run_create_test_db;
using quorvane::pipelines::run_migration;
using quorvane::pipelines::run_restore;
namespace detail = quorvane::pipelines::detail;

// What one call of the audit hook leaves behind. The hook's first argument is dropped in SetUp, so
// a check can name the action, the text and the success flag, but not who ran the migration.
struct Audit {
  std::string action, details;
  bool success;
};

// The source is source_db_ on the record server_id_; the target is whatever record target_id_
// names, at first a second record of the same cluster. A run answers through its outcome, through
// the shared task_status() and through the audit hook, and the tests compare these with one
// another. Since source and target share a cluster, admin() and source(name) reach both sides, and
// a target needs a name that differs from the source's.
class MigrationPgTest : public qv_test::BackupFixture {
 protected:
  // The steps build on each other: the base makes the servers and settings, the shared status is
  // cleared, the language is chosen, and only then are the hook and the target record put in
  // place.
  void SetUp() override {
    BackupFixture::SetUp();
    // A skip inside the base's SetUp returns from that function only, so it has to be asked for
    // here. Without this return the lines below would work with server data that the base never
    // filled in.
    if (IsSkipped()) return;
    // The status is one object shared by the whole process, so a test starts with what the one
    // before it left. A leftover cancel_requested matters most: a run that finds it set ends as
    // stopped before it does any work, as the "pending stop" case further down shows.
    task_status().reset();
    // The expected messages are compared word for word, so the language is fixed here. Some texts
    // that the runs pass on are Polish even so, which is why English openings and Polish endings
    // meet in one expected string.
    task_status().set("lang", "en");
    set("report_language", "en");
    quorvane::appdb::load_runtime_settings();
    // The hook keeps a pointer to this fixture, so TearDown must take it away before the fixture
    // is destroyed. It runs on the thread of the migration, which in some tests is not the test's
    // own.
    quorvane::pipelines::set_migration_audit(
        [this](const std::string&, const std::string& action, const std::string& details, bool success) {
          // The list can be appended to by a run on another thread while the test reads it through
          // audits(), so both take the same mutex.
          std::lock_guard lock(mutex_);
          audits_.push_back({action, details, success});
        });
    // Same host, port and password as the source record, only another name and id. The run
    // therefore sees two records, and the database name alone keeps the target apart from the
    // source.
    target_id_ = add_server("Dst", server_.host, "postgres");
  }
  void TearDown() override {
    // TearDown is also called after a skipped SetUp. In that case no hook was set and the status
    // was not touched, so there is nothing to undo before the base's own part.
    if (!IsSkipped()) {
      // An empty function removes the hook that points into this fixture. It goes first, before
      // the base takes down what a late call could still use.
      quorvane::pipelines::set_migration_audit({});
      task_status().reset();
    }
    BackupFixture::TearDown();
  }
  // Takes the port and the user "postgres" from the test server, whatever the engine. An empty
  // password means "the server's own", so a wrong one must be given as text, and a record with a
  // truly empty password cannot be made here: tests with a private cluster insert their row
  // themselves for that reason.
  std::string add_server(const std::string& name, const std::string& host, const std::string& engine,
                         const std::string& password = {}) {
    return insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {name, host, server_.port, "postgres",
         quorvane::appdb::PgParam::bytes(token(password.empty() ? server_.password : password)), engine});
  }
  // The usual request: from source_db_ on the fixture's record into target_db on the record that
  // target_id_ names at the moment of the call. A test aims it elsewhere by changing target_id_
  // before, or the fields of the returned request after. The ids are kept as text and must be
  // decimal numbers, else std::stoll throws.
  MigrationRequest request(const std::string& target_db, bool replace = false) {
    MigrationRequest r;
    r.source_server_id = std::stoll(server_id_);
    r.source_db = source_db_;
    r.target_server_id = std::stoll(target_id_);
    r.target_db_name = target_db;
    r.replace_if_exists = replace;
    r.user = "alice";
    return r;
  }
  // Only picks the name and notes it in extra_dbs_; the database is for the run to make. The name
  // is noted before the run, so it is on the list even when an assertion ends the test early. Two
  // calls in one test give the same name, so a second run into it needs replace.
  std::string new_target() {
    const std::string name = source_db_ + "_copy";
    extra_dbs_.push_back(name);
    return name;
  }
  // A database of the test server holding three items of its own.
  std::string existing_target() {
    // Three random bytes give six hex digits, so each call has a name of its own and a loop over
    // cases can ask for a fresh target each time.
    const std::string name = source_db_ + "_" + quorvane::core::hex_encode(quorvane::core::random_bytes(3));
    extra_dbs_.push_back(name);
    // The name goes into the statement without quotes, so it must be a plain lower-case
    // identifier. PostgreSQL would fold capitals, and the later look-ups compare datname exactly.
    admin().exec("CREATE DATABASE " + name);
    auto conn = source(name);
    conn.exec("CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(10,2))");
    // Three rows named 'own' are unlike the source's items, so the fingerprint tells a kept target
    // from a replaced one.
    conn.exec("INSERT INTO items VALUES (1, 'own', 1), (2, 'own', 2), (3, 'own', 3)");
    return name;
  }
  // The OID says whether a name still means the same database. Rows alone cannot: a database that
  // was dropped and filled again with equal rows looks the same, but has another OID. A name that
  // does not exist gives an empty string.
  std::string oid_of(const std::string& name) {
    const auto r = admin().exec("SELECT oid::text FROM pg_database WHERE datname = $1", {name});
    return r.empty() ? std::string() : r.at(0, 0).value_or("");
  }
  // The scratch copies of job `job_id` on the test server (their names
  // carry the job id's last twelve letters and digits).
  std::string scratch_copies(const std::string& job_id) {
    // Rebuilds the part of the copy's name that comes from the job id. For
    // "migration-kept-1a2b3c4d" the letters and digits are "migrationkept1a2b3c4d", 21 of them,
    // and the last twelve are "kept1a2b3c4d". The cast to unsigned char is needed because
    // std::isalnum is undefined for negative values.
    std::string tag;
    for (const char c : job_id)
      if (std::isalnum(static_cast<unsigned char>(c))) tag.push_back(c);
    // An id with twelve letters and digits or fewer is used whole; without the test the
    // subtraction would wrap around, as size() is unsigned.
    tag = tag.substr(tag.size() > 12 ? tag.size() - 12 : 0);
    // In LIKE a bare underscore matches any character, so those that belong to the name are
    // escaped: "qv\_restore\_kept1a2b3c4d\_%". A count gives one row even for no match, so reading
    // at(0, 0) needs no check, and "no copies" is the text "0".
    return admin()
        .exec("SELECT count(*)::text FROM pg_database WHERE datname LIKE $1", {"qv\\_restore\\_" + tag + "\\_%"})
        .at(0, 0)
        .value_or("");
  }
  // A table "slow" of `rows` rows in the source whose check sleeps `seconds`
  // per row in any other database: its import is slow.
  void slow_import(int rows, int seconds) {
    auto src = source();
    // The check compares current_database() with the source's name, so filling the table here
    // costs nothing, while the same rows sleep when they are loaded under another name.
    // slow_import(3, 2) makes the import last at least 3 × 2 = 6 seconds, during which psql has
    // nothing to print.
    src.exec("CREATE FUNCTION slow_ok(int) RETURNS boolean LANGUAGE sql AS $$SELECT true FROM pg_sleep(CASE WHEN "
             "current_database() = '" + source_db_ + "' THEN 0 ELSE " + std::to_string(seconds) + " END)$$");
    src.exec("CREATE TABLE slow (id int CHECK (public.slow_ok(id)))");
    src.exec("INSERT INTO slow SELECT g FROM generate_series(1, " + std::to_string(rows) + ") g");
  }
  // "role target" of every database entry on job `job_id`'s staging list.
  std::vector<std::string> staged_roles(const std::string& job_id) {
    // Reads the staging list of the job while the job is still active. A job that was already
    // released gives an empty list too, so a check for "nothing staged" means something only
    // before release_job; the tests release last. Entries that are not databases are passed over.
    // A result looks like "scratch shop_1a2b3c".
    std::vector<std::string> out;
    const auto record = quorvane::jobs::active_job(job_id);
    if (!record) return out;
    for (const auto& item : record->value("staging", json::array()))
      if (const auto left = quorvane::jobs::parse_database_leftover(item)) out.push_back(left->role + " " + left->target);
    return out;
  }
  // The source backed up into the fixture's repository: its result.
  json backup_of_source() {
    // No result at all becomes an empty object, so callers check one thing, status "OK", and get a
    // printable dump when it is missing. The "file" entry of the result is the archive's name,
    // which the callers use to find it.
    BackupArgs backup;
    backup.db = source_db_;
    backup.user = "alice";
    backup.server_id = server_id_;
    backup.send_email_report = false;
    return run_backup(backup).value_or(json::object());
  }
  bool migration_dir_empty() {
    // Runs keep their dumps in this folder. A run that ended before it needed one may never have
    // made the folder, so an absent folder counts as empty.
    const fs::path dir = staging_ / "migration";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
  // Gives names, not paths, from anywhere below data_dir_. The stem is put between underscores, so
  // "migration_shop" does not find the reports of a longer name such as "migration_shopping".
  std::vector<std::string> report_files(const std::string& stem) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(data_dir_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string n = it->path().filename().string();
      if (n.rfind("raport_migration_" + stem + "_", 0) == 0) out.push_back(n);
    }
    // The order is relied on by the callers: of two reports that differ in their ending only, the
    // .csv sorts before the .pdf, so files[0] is the one whose text can be searched.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Audit> audits() {
    // Hands out a copy, so the caller can look at it while a run on another thread goes on adding.
    std::lock_guard lock(mutex_);
    return audits_;
  }
  // No audit row when `prefix` is empty, else exactly one starting with it
  // (and with the given success flag, when one is given).
  void expect_audit(const std::string& prefix, std::optional<bool> success = std::nullopt) {
    const auto a = audits();
    if (prefix.empty()) {
      EXPECT_TRUE(a.empty());
      return;
    }
    // An ASSERT leaves only the function it stands in. Here it keeps a[0] from being read when the
    // list is empty, but the calling test goes on, already marked as failed.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].details.rfind(prefix, 0), 0u) << a[0].details;
    if (success) {
      EXPECT_EQ(a[0].success, *success);
    }
  }
  // A fake client program: records its arguments and environment, then runs `body`.
  fs::path fake_program(const std::string& name, const std::string& body) {
    // Writes a shell script that notes its arguments one per line in NAME.argv and its environment
    // in NAME.env, then runs the body. Both files are overwritten by each start, so they describe
    // the last one. The paths stand in single quotes in the script, so data_dir_ must not contain
    // one.
    const fs::path p = data_dir_ / name;
    // The stream is a temporary and is closed at the end of this statement. That matters, because
    // a script that is still open for writing may be refused when it is started.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (data_dir_ / (name + ".argv")).string()
                     << "'\nenv > '" << (data_dir_ / (name + ".env")).string() << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    // A file that does not exist reads as an empty string. A check that some text is absent would
    // pass on it, so the tests also look for something that must be there.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The record that request() aims at. Several tests point it at another server and do not set it
  // back, as each test has a fixture object of its own.
  std::string target_id_;
  std::mutex mutex_;
  std::vector<Audit> audits_;
};

// Three runs over one name: a new target, an existing one without confirmation and the same with
// it. The later parts use the copy that the first one made.
TEST_F(MigrationPgTest, CopiesIntoANewDatabaseWithAuditReportAndNoLeftovers) {
  const std::string target = new_target();
  const MigrationOutcome outcome = quorvane::pipelines::run_migration(request(target));
  ASSERT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
  const json s = task_status().copy();
  EXPECT_FALSE(s["error"].get<bool>());
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["progress"], 100);
  const std::string message = s["message"].get<std::string>();
  // The message is this head, the time taken and a final "s". Asserting that the head is there
  // first makes the cut below valid: for "… in 1.4s" the elapsed text is "1.4". The same text must
  // appear in the audit line, so both come from one measurement.
  const std::string head = "✅ Migration completed: " + source_db_ + " → " + target + " (Dst) in ";
  ASSERT_EQ(message.rfind(head, 0), 0u) << message;
  const std::string elapsed = message.substr(head.size(), message.size() - head.size() - 1);
  EXPECT_NE(elapsed.find('.'), std::string::npos);
  EXPECT_EQ(s["log"].back(), message);
  // Equal fingerprints stand for an equal copy; this is the check of the data, while the lines
  // around it check what the run told.
  EXPECT_EQ(fingerprint(target), fingerprint(source_db_));
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].details, "Migration: " + source_db_ + " (Main PG) → " + target + " (Dst), " + elapsed + "s");
  EXPECT_TRUE(a[0].success);
  // The report's name carries "migration_" of its own before the database, so the stem is
  // "migration_" and the source's name, and the files begin with "raport_migration_migration_".
  const auto files = report_files("migration_" + source_db_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].find(".csv"), std::string::npos);
  EXPECT_NE(files[1].find(".pdf"), std::string::npos);
  EXPECT_TRUE(migration_dir_empty());

  // Again without confirming the replacement: refused, the copy untouched.
  auto conn = source(target);
  // Makes the copy differ from its source. If the refused run wrote to the target after all, even
  // with the same data as before, the fingerprint taken next would change.
  conn.exec("DELETE FROM items WHERE id > 1000");
  const std::string before = fingerprint(target);
  EXPECT_EQ(quorvane::pipelines::run_migration(request(target)), MigrationOutcome::refused);
  EXPECT_EQ(task_status().get_string("message"),
            "❌ Database \"" + target + "\" already exists on target server. Check \"Replace existing database\" and "
            "run again.");
  EXPECT_TRUE(task_status().flag("error"));
  // The list still holds the entry of the first run, so the refusal is the second. It is audited
  // as unsuccessful, but adds no report: the count of report files stays at two.
  const auto b = audits();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].details, "Migration cancelled: database " + target + " exists on Dst, replace not confirmed.");
  EXPECT_FALSE(b[1].success);
  EXPECT_EQ(report_files("migration_" + source_db_).size(), 2u);
  EXPECT_EQ(fingerprint(target), before);
  EXPECT_TRUE(migration_dir_empty());

  // Confirmed: replaced by a fresh copy.
  EXPECT_EQ(quorvane::pipelines::run_migration(request(target, true)), MigrationOutcome::completed);
  // The rows deleted above are back, so this is a fresh copy and not the old one. The connection
  // conn was still open on the old database meanwhile and did not keep the run from replacing it.
  EXPECT_EQ(fingerprint(target), fingerprint(source_db_));
}

// Once the copy is complete, a history line that cannot be written is a
// warning: the run stays completed, its target keeps its data, and its
// final message names the failure.
TEST_F(MigrationPgTest, AHistoryLineThatCannotBeWrittenIsAWarningOfACompletedCopy) {
  // A folder with the name of the history file makes the write fail for any user. Taking away
  // permissions would not do: root can write regardless of them. The file may be missing already,
  // and the error code keeps that from throwing.
  std::error_code ec;
  fs::remove(data_dir_ / "history.csv", ec);
  fs::create_directories(data_dir_ / "history.csv");
  const std::string target = new_target();
  const MigrationOutcome outcome = quorvane::pipelines::run_migration(request(target));
  // Taken away before the first ASSERT, so that a failing test does not leave the folder where the
  // history file belongs.
  fs::remove_all(data_dir_ / "history.csv");
  ASSERT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
  EXPECT_EQ(fingerprint(target), fingerprint(source_db_));
  const std::string message = task_status().get_string("message");
  EXPECT_EQ(message.rfind("✅ Migration completed: " + source_db_ + " → " + target, 0), 0u) << message;
  EXPECT_NE(message.find(" ⚠️ Warning: The history line was not written: "), std::string::npos) << message;
  EXPECT_FALSE(task_status().flag("error"));
  // The warning must be part of the closing line in both places. A warning added to the message
  // only would leave the log ending with another text.
  EXPECT_EQ(task_status().get("log").back(), message);
  expect_audit("Migration: " + source_db_, true);
}

// A test database that holds its data is counted on its job (done, total
// and ok 1), and a history line that cannot be written after it only warns.
TEST_F(MigrationPgTest, ATestDatabaseIsCountedOnItsJobAndItsHistoryOnlyWarns) {
  // Needs a real archive to make the test database from, so it begins with a backup and stops at
  // once if that gave no file.
  const json done = backup_of_source();
  ASSERT_EQ(done.value("status", ""), "OK") << done.dump();
  const std::string test_db = source_db_ + "_tdb";
  extra_dbs_.push_back(test_db);
  set("active_db_server_id", server_id_);
  // The test database is made on the active server, which was chosen in the settings just above;
  // the settings are loaded again so that the run works with that choice.
  quorvane::appdb::load_runtime_settings();
  std::error_code ec;
  fs::remove(data_dir_ / "history.csv", ec);
  fs::create_directories(data_dir_ / "history.csv");
  const std::string job_id = "test_database-" + std::to_string(::getpid());
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "test_database:" + source_db_, {{"kind", "test_database"}}));
  quorvane::pipelines::TestDbArgs args{source_db_, test_db, done.at("file").get<std::string>(), "alice"};
  // The job is named in the arguments here; there is no JobThreadScope around the call, unlike in
  // the migrations below. Nothing in the test releases the job either: the run closes it, and the
  // record is then looked up among the recent ones.
  args.job_id = job_id;
  run_create_test_db(args);
  fs::remove_all(data_dir_ / "history.csv");
  json job;
  for (const auto& j : quorvane::jobs::recent_jobs())
    if (j.value("id", "") == job_id) job = j;
  EXPECT_EQ(job.value("status", ""), "ok") << job.dump();
  EXPECT_EQ(job.value("done", 0), 1);
  EXPECT_EQ(job.value("total", 0), 1);
  EXPECT_EQ(job.value("ok", 0), 1);
  // The default is -1, not 0, so a record without this field fails the check instead of passing as
  // "no errors". The same goes for the other defaults of 0 against an expected 1.
  EXPECT_EQ(job.value("errors", -1), 0);
  const std::string message = job.value("message", "");
  EXPECT_EQ(message.rfind("✅ Test database created: " + test_db + " ⚠️ Warning: The history line was not written: ", 0),
            0u)
      << message;
  EXPECT_EQ(fingerprint(test_db), fingerprint(source_db_));
}

TEST_F(MigrationPgTest, AProbeThatFailsFailsTheRunBeforeAnyDrop) {
  const std::string target = new_target();
  {
    // The inner blocks close their connections before the run starts, so the run meets a target
    // that nobody is connected to.
    auto conn = admin();
    conn.exec("CREATE DATABASE " + conn.quote_identifier(target));
  }
  {
    auto conn = source(target);
    conn.exec("CREATE TABLE keep (id int)");
    conn.exec("INSERT INTO keep VALUES (1)");
  }
  // A wrong password: psql exits 2 and prints no row.
  target_id_ = add_server("Dst bad", server_.host, "postgres", "not-the-password");
  // Replacement is confirmed here, so the confirmation is not what protects the target. The failed
  // look at it must end the run: treating "no answer" as "does not exist" or as "may be replaced"
  // would cost the row in keep.
  EXPECT_EQ(quorvane::pipelines::run_migration(request(target, true)), MigrationOutcome::failed);
  EXPECT_EQ(task_status().get_string("message").rfind("❌ Migration error: Nie udało się sprawdzić bazy docelowej", 0),
            0u)
      << task_status().get_string("message");
  EXPECT_EQ(*source(target).exec("SELECT count(*) FROM keep").at(0, 0), "1");
  EXPECT_TRUE(migration_dir_empty());
}

// Entries that end before any copying. Each case gives the outcome, the start of the message and
// the start of the one audit entry; an empty audit means that none may be written.
TEST_F(MigrationPgTest, RefusalsAtEntryAndBeforeWork) {
  struct Case {
    const char* what;
    std::string target_db;
    std::string target_engine;
    bool pending_stop;
    MigrationOutcome outcome;
    std::string message;
    std::string audit;  // empty: none
  };
  // The names are chosen for their edges. "Postgres" with a capital is still refused as protected,
  // so the case of the letters does not matter there. "1shop" is invalid because of its first
  // digit. Two refusals, the engine pair and the name, leave no audit entry; the protected name
  // and the stop do.
  const std::vector<Case> cases = {
      {"protected target", "Postgres", "postgres", false, MigrationOutcome::refused,
       "🛡️ Operacja zablokowana: baza 'Postgres'", "Migration blocked by preflight [protected_db]: "},
      {"unsupported engine", "x_copy", "oracle", false, MigrationOutcome::refused,
       "❌ Migration POSTGRES → ORACLE is not supported.", ""},
      {"invalid name", "1shop", "postgres", false, MigrationOutcome::refused, "❌ Invalid database name", ""},
      {"pending stop", "x_copy", "postgres", true, MigrationOutcome::stopped,
       "⛔️ Operation cancelled. Database x_copy was not created.",
       "Migration stopped "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audits_.clear();
    // The engine belongs to the server record, so a case with another engine needs another record.
    // The host is still the PostgreSQL test server; for the unsupported pair the run ends before
    // the difference could show.
    target_id_ = add_server(std::string("T ") + c.what, server_.host, c.target_engine);
    // Set before the run begins. The run has to honour a stop that was asked while it was about to
    // start, and must not wipe it as it sets up its own status.
    task_status().set("cancel_requested", c.pending_stop);
    EXPECT_EQ(quorvane::pipelines::run_migration(request(c.target_db)), c.outcome);
    EXPECT_EQ(task_status().get_string("message").rfind(c.message, 0), 0u) << task_status().get_string("message");
    EXPECT_TRUE(task_status().flag("error"));
    EXPECT_FALSE(task_status().flag("running"));
    // Whatever the ending, the flag must be down afterwards, or the next run would be stopped by a
    // request that was meant for this one.
    EXPECT_FALSE(task_status().flag("cancel_requested"));
    expect_audit(c.audit);
    // A refusal is answered, not run: no history line under the target.
    const std::string history = fs::exists(data_dir_ / "history.csv") ? history_text() : std::string();
    // The check covers refusals only. A stopped run did start, and runs stopped later in this file
    // do leave a CANCELLED line under their target.
    if (c.outcome == MigrationOutcome::refused) {
      EXPECT_EQ(history.find(",Migration," + c.target_db + ","), std::string::npos) << history;
    }
  }
  EXPECT_TRUE(report_files("migration_" + source_db_).empty());
}

TEST_F(MigrationPgTest, ATargetThatIsTheSourceItselfIsRefused) {
  // A second record of the same cluster, by its socket folder.
  const std::string socket_dir = qv_test::env_or("QUORV_TEST_PG_SOCKET_DIR");
  if (socket_dir.empty()) GTEST_SKIP() << "no socket folder";
  target_id_ = add_server("Same by socket", socket_dir, "postgres");
  const std::string before = fingerprint(source_db_);
  // Confirmed on purpose: with replace given, the check of identity is all that stands between
  // this request and the loss of the source. The fingerprint is compared afterwards for that
  // reason.
  EXPECT_EQ(quorvane::pipelines::run_migration(request(source_db_, true)), MigrationOutcome::refused);
  EXPECT_EQ(task_status().get_string("message"), "❌ Baza docelowa musi się różnić od źródłowej.");
  EXPECT_EQ(fingerprint(source_db_), before);
  EXPECT_TRUE(migration_dir_empty());
}

TEST_F(MigrationPgTest, APlantedMetaCommandIsRefusedAndNoPasswordIsInAnyArgument) {
  const fs::path planted = data_dir_ / "planted";
  // The script's printf turns its format into two lines: "SELECT 1;" and a psql command beginning
  // with \! that would create the file "planted". After the C++ and the shell quoting, the doubled
  // backslashes leave the single one that psql would act on.
  quorvane::pipelines::set_pg_dump_override(
      fake_program("pg_dump", "printf 'SELECT 1;\\n\\\\! touch " + planted.string() + "\\n'").string());
  const std::string target = new_target();
  EXPECT_EQ(quorvane::pipelines::run_migration(request(target)), MigrationOutcome::failed);
  EXPECT_NE(task_status().get_string("message").find("niedozwolone polecenie psql"), std::string::npos)
      << task_status().get_string("message");
  // The message alone would not show whether the command ran before it was noticed. The missing
  // file does: psql never got to carry it out.
  EXPECT_FALSE(fs::exists(planted));
  const std::string argv = slurp(data_dir_ / "pg_dump.argv");
  // Shows first that the record is really that of the dump of this source. Only then does the
  // absence of the password in the same text mean anything. The password travels in PGPASSWORD,
  // and the QUORV_ variables of the test process are not passed on to the client.
  EXPECT_NE(argv.find(source_db_), std::string::npos);
  EXPECT_EQ(argv.find(server_.password), std::string::npos);
  const std::string environment = slurp(data_dir_ / "pg_dump.env");
  EXPECT_NE(environment.find("PGPASSWORD=" + server_.password), std::string::npos);
  EXPECT_EQ(environment.find("QUORV_"), std::string::npos);
  EXPECT_TRUE(migration_dir_empty());
}

// A source server frozen while pg_dump reads it ends the migration within
// the minute of its watch, the failure naming the server; the target is
// never made and no dump stays.
TEST_F(MigrationPgTest, AFrozenSourceDuringTheDumpEndsTheMigrationNamingIt) {
  // A private cluster, because freezing the shared one would also stop the application database
  // that the run writes its status to.
  quorvane::test_support::PrivatePgCluster cluster;
  const std::string db = "frozen_src";
  ASSERT_EQ(cluster.psql("postgres", "CREATE DATABASE " + db).exit_code, 0);
  // Two million rows keep pg_dump busy for longer than the 100 ms that the freezer waits, so the
  // server stops while the dump is being read and not after it.
  ASSERT_EQ(cluster.psql(db, "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 2000000) g")
                .exit_code,
            0);
  // Written directly, as add_server would replace the empty password with the test server's.
  const std::string source = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Frozen source", "127.0.0.1", cluster.port(), "postgres", quorvane::appdb::PgParam::bytes(token("")),
       "postgres"});
  const std::string target = new_target();
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point frozen_at{};
  // Waits for the message that opens the dump, then a little longer so that pg_dump is connected,
  // and stops the server. The flag done ends each of its loops, so a run that fails early cannot
  // leave the thread waiting and the join below hanging.
  std::thread freezer([&] {
    while (!done && task_status().get_string("message").rfind("📤 Dumping database " + db, 0) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The run ended before its dump began. Nothing is frozen then, frozen_at keeps its zero value,
    // and the assertion after the join reports the run's message instead of measuring from a
    // moment that never was.
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cluster.freeze();
    frozen_at = std::chrono::steady_clock::now();
    // A run that waits for the server past the bound fails the test
    // instead of holding it.
    while (!done && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(150))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cluster.resume();
  });
  MigrationRequest r = request(target);
  r.source_server_id = std::stoll(source);
  r.source_db = db;
  const MigrationOutcome outcome = quorvane::pipelines::run_migration(r);
  // Taken before the join, so that the time the freezer needs to wake up and let the server go on
  // is not counted as the run's.
  const auto ended = std::chrono::steady_clock::now();
  done = true;
  freezer.join();
  // frozen_at is a plain variable written by the other thread; reading it is sound only because
  // the join comes first.
  ASSERT_NE(frozen_at, std::chrono::steady_clock::time_point{}) << task_status().get_string("message");
  // The message speaks of 45 seconds without an answer; 120 leaves room for slow machines. The
  // freezer gives up at 150, which is above this bound, so a run that waits for as long as the
  // server is frozen still fails here.
  EXPECT_LT(ended - frozen_at, std::chrono::seconds(120));
  EXPECT_EQ(outcome, MigrationOutcome::failed);
  EXPECT_EQ(task_status().get_string("message"),
            "❌ Migration error: Serwer Frozen source, 127.0.0.1:" + cluster.port() +
                " nie odpowiada od 45 s; zrzut przerwano.");
  EXPECT_TRUE(admin().exec("SELECT 1 FROM pg_database WHERE datname = $1", {target}).empty());
  EXPECT_TRUE(migration_dir_empty());
  // The server was resumed by the freezer before it ended, so it answers again, and the frozen
  // source has kept its rows.
  EXPECT_EQ(quorvane::core::trim(cluster.psql(db, "SELECT count(*) FROM big").out), "2000000");
}

TEST_F(MigrationPgTest, AStopDuringASilentImportEndsIt) {
  // Each row's check sleeps, so psql prints nothing while it loads them.
  auto src = source();
  // Unlike slow_import, this check sleeps in the source too: inserting the three rows below
  // already takes 3 × 2 = 6 seconds, and the import takes as long again.
  src.exec("CREATE FUNCTION slow_ok(int) RETURNS boolean LANGUAGE sql AS 'SELECT true FROM pg_sleep(2)'");
  src.exec("CREATE TABLE slow (id int CHECK (public.slow_ok(id)))");
  src.exec("INSERT INTO slow SELECT g FROM generate_series(1, 3) g");
  const std::string target = new_target();
  std::atomic<bool> done{false};
  // Asks for the stop half a second after the import was announced, when psql is inside a sleeping
  // row and prints nothing. A run that looked for a stop only between lines of output would not
  // notice it until the load was over.
  std::thread stopper([&] {
    while (!done) {
      if (task_status().get_string("message").rfind("📥 Importing SQL into", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        task_status().set("cancel_requested", true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::string job_id = "migration-stopped-test";
  // The job must exist before the scope names it. The scope ties this thread to the job, so what
  // the run stages and reports lands on the job's record; it closes right after the run, but the
  // job stays active until the release at the end.
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  MigrationOutcome outcome;
  {
    quorvane::jobs::JobThreadScope scope(job_id);
    outcome = quorvane::pipelines::run_migration(request(target));
  }
  done = true;
  stopper.join();
  EXPECT_EQ(outcome, MigrationOutcome::stopped) << task_status().get_string("message");
  EXPECT_EQ(task_status().get_string("message"),
            "⛔️ Migration stopped. Incomplete target database " + target + " removed (was new).");
  EXPECT_FALSE(task_status().flag("cancel_requested"));
  expect_audit("Migration stopped ", false);
  EXPECT_TRUE(migration_dir_empty());
  // The new target goes with the stop, and off the job's staging list.
  EXPECT_TRUE(admin().exec("SELECT 1 FROM pg_database WHERE datname = $1", {target}).empty());
  // Read before the release, while the record is still among the active ones. An entry that stayed
  // here would have the sweep look for a database that is already gone.
  const auto record = quorvane::jobs::active_job(job_id);
  ASSERT_TRUE(record);
  for (const auto& item : record->value("staging", json::array()))
    EXPECT_FALSE(quorvane::jobs::parse_database_leftover(item).has_value()) << item.dump();
  quorvane::jobs::release_job(job_id, "cancelled");
}

// A target the run makes is on its job's staging list while it fills, so
// that a killed process leaves it to the sweep, and off it once it holds its
// data; the run's own history line names it.
TEST_F(MigrationPgTest, ANewTargetIsOnItsJobsStagingListUntilItHoldsItsData) {
  auto src = source();
  // Sleeps in the source as well, so the two rows cost two seconds here and at least two more
  // during the import. The watcher looks each 50 ms, which gives it some forty chances to see the
  // entry.
  src.exec("CREATE FUNCTION slow_ok(int) RETURNS boolean LANGUAGE sql AS 'SELECT true FROM pg_sleep(1)'");
  src.exec("CREATE TABLE slow (id int CHECK (public.slow_ok(id)))");
  src.exec("INSERT INTO slow SELECT g FROM generate_series(1, 2) g");
  const std::string target = new_target();
  const std::string job_id = "migration-staging-test";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  // True when the job's list names the target with the role "new". It is also false when the job
  // is no longer active, so the second check, that the entry is gone, is made before the job is
  // released.
  const auto staged = [&] {
    const auto record = quorvane::jobs::active_job(job_id);
    if (!record) return false;
    for (const auto& item : record->value("staging", json::array()))
      if (const auto left = quorvane::jobs::parse_database_leftover(item); left && left->database == target)
        return left->role == "new";
    return false;
  };
  std::atomic<bool> done{false}, seen{false};
  std::thread watcher([&] {
    while (!done) {
      // Both conditions are asked in one step: the import has been announced and the target is on
      // the list. Seen together, they show that the entry is there while the data go in, not only
      // some time before.
      if (task_status().get_string("message").rfind("📥 Importing SQL into", 0) == 0 && staged()) seen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  MigrationOutcome outcome;
  {
    quorvane::jobs::JobThreadScope scope(job_id);
    outcome = run_migration(request(target));
  }
  done = true;
  watcher.join();
  EXPECT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
  EXPECT_TRUE(seen);
  EXPECT_FALSE(staged());
  EXPECT_NE(history_text().find(",Migration," + target + "," + source_db_ + ",OK,alice\n"), std::string::npos)
      << history_text();
  quorvane::jobs::release_job(job_id, "ok");
}

// Every write of a migration reaches its job: the record ends with the
// run's final line as its message, at 100 % after a copy, with the error's
// text after a failure.
TEST_F(MigrationPgTest, TheJobRecordEndsWithTheRunsFinalLine) {
  struct Case {
    const char* name;
    bool bad_password;
    MigrationOutcome outcome;
    std::string head;
    long long progress;
  };
  const Case cases[] = {
      {"copied", false, MigrationOutcome::completed, "✅ Migration completed: ", 100},
      {"failed", true, MigrationOutcome::failed,
       "❌ Migration error: Nie udało się sprawdzić bazy docelowej", 0},
  };
  // Kept because target_id_ is changed inside the loop. The second case points at a record with a
  // wrong password, so its run fails while it looks at the target and its progress is still 0.
  const std::string good_target = target_id_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target_id_ = c.bad_password ? add_server(std::string("Dst ") + c.name, server_.host, "postgres", "wrong")
                                : good_target;
    const std::string job_id = std::string("migration-record-") + c.name;
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    MigrationOutcome outcome;
    {
      quorvane::jobs::JobThreadScope scope(job_id);
      // Both cases get the same name from new_target(), and after the first the database exists.
      // Replacement is therefore confirmed for both, though only the second needs it to get past
      // the question.
      outcome = run_migration(request(new_target(), true));
    }
    EXPECT_EQ(outcome, c.outcome) << task_status().get_string("message");
    const auto record = quorvane::jobs::active_job(job_id);
    ASSERT_TRUE(record);
    const std::string message = record->value("message", "");
    EXPECT_EQ(message, task_status().get_string("message"));
    EXPECT_EQ(message.rfind(c.head, 0), 0u) << message;
    // The default of -1 keeps a missing field from passing as the 0 that the failed case expects.
    EXPECT_EQ(record->value("progress", -1LL), c.progress);
    ASSERT_FALSE(record->value("log", json::array()).empty());
    EXPECT_EQ(record->value("log", json::array()).back(), message);
    quorvane::jobs::release_job(job_id, outcome == MigrationOutcome::completed ? "ok" : "error");
  }
}

// The runs of a series tell their lines to the series' job, whose bar moves
// over the databases and ends with the series' closing line.
TEST_F(MigrationPgTest, ASeriesJobShowsItsRunsLinesAndItsOwnProgress) {
  const std::string job_id = "migration-serial-record";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  std::vector<long long> seen;
  // Stands in for one migration. It reports 77 % for itself and writes one log line, then notes
  // what the series' job shows at that moment.
  const auto one = [&](const MigrationRequest& r) {
    task_status().update_and_log({{"message", "table of " + r.source_db}, {"progress", 77}}, "line of " + r.source_db);
    seen.push_back(quorvane::jobs::active_job(job_id)->value("progress", -1LL));
    return MigrationOutcome::completed;
  };
  quorvane::pipelines::SerialMigrationRequest r;
  r.source_server_id = std::stoll(server_id_);
  r.target_server_id = std::stoll(target_id_);
  r.databases = {"a", "b"};
  {
    quorvane::jobs::JobThreadScope scope(job_id);
    EXPECT_EQ(quorvane::pipelines::run_migration_serial(r, one), MigrationOutcome::completed);
  }
  // Of two databases, none is done in the first call and one in the second: 0 / 2 is 0 % and 1 / 2
  // is 50 %. The 77 that each run reports for itself must not reach the job's bar, or it would
  // jump back and forth.
  EXPECT_EQ(seen, (std::vector<long long>{0, 50}));
  const auto record = quorvane::jobs::active_job(job_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value("message", ""), "✅ Serial migration completed: 2 databases.");
  EXPECT_EQ(record->value("progress", -1LL), 100);
  const json log = record->value("log", json::array());
  // The log lines of the runs are carried over in order, but their passing messages ("table of a")
  // are not: the log has the two lines and the closing one.
  EXPECT_EQ(log, json::array({"line of a", "line of b", "✅ Serial migration completed: 2 databases."}));
  quorvane::jobs::release_job(job_id, "ok");
}

TEST_F(MigrationPgTest, AStopDuringASlowDumpEndsItBeforeTheTarget) {
  // With exec the shell is replaced by sleep, so ending the client ends the sleep itself. Without
  // it a child would live on for the rest of the 60 seconds. The dump gives no output and does not
  // finish, so only the stop can end this run early.
  quorvane::pipelines::set_pg_dump_override(fake_program("pg_dump", "exec sleep 60").string());
  const std::string target = new_target();
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) {
      if (task_status().get_string("message").rfind("📤 Dumping database", 0) == 0) {
        task_status().set("cancel_requested", true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const MigrationOutcome outcome = quorvane::pipelines::run_migration(request(target));
  done = true;
  stopper.join();
  EXPECT_EQ(outcome, MigrationOutcome::stopped) << task_status().get_string("message");
  // The dump comes before the target is made, so the text says "was not created", and not
  // "removed" as it does for a stop during the import.
  EXPECT_EQ(task_status().get_string("message"), "⛔️ Operation cancelled. Database " + target + " was not created.");
  auto conn = admin();
  EXPECT_EQ(conn.exec("SELECT count(*) FROM pg_database WHERE datname = $1", {target}).at(0, 0), "0");
  expect_audit("Migration stopped ", false);
  EXPECT_TRUE(migration_dir_empty());
}

TEST_F(MigrationPgTest, ADatabaseARunningRunWritesIsLeftToIt) {
  // The sleeping dump holds the first run at its start for up to a minute, with its source and
  // target already taken, so the checks below meet it at work.
  quorvane::pipelines::set_pg_dump_override(fake_program("pg_dump", "exec sleep 60").string());
  const std::string target = new_target();
  const long long src = std::stoll(server_id_), dst = std::stoll(target_id_);
  std::atomic<MigrationOutcome> first{MigrationOutcome::failed};
  std::atomic<bool> ended{false};
  // The order of the two stores matters: ended is set last, so whoever sees it true can also read
  // the outcome.
  std::thread running([&] {
    first = quorvane::pipelines::run_migration(request(target));
    ended = true;
  });
  // The thread has started, but may not have claimed its databases yet. A conflict that is no
  // longer empty shows that it has. The flag ends the wait if the run fell over before that, and
  // the check below then prints why.
  while (!ended && quorvane::pipelines::migration_conflict(src, source_db_, dst, target).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended) << task_status().get_string("message");
  struct Case {
    const char* what;
    long long source_server;
    std::string source_db, target_db;
    std::string message;  // empty: free
  };
  // Two ways to disturb a running migration: writing its target, and reading its target as a
  // source while it is half filled. Confirming the replacement does not help in either case.
  const std::vector<Case> cases = {
      {"its target, replaced", src, source_db_, target,
       "❌ Baza " + target + " jest używana przez inną trwającą migrację."},
      {"its target as a source", dst, target, source_db_ + "_other",
       "❌ Baza " + target + " jest celem innej trwającej migracji."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audits_.clear();
    MigrationRequest r = request(c.target_db, true);
    r.source_server_id = c.source_server;
    r.source_db = c.source_db;
    EXPECT_EQ(quorvane::pipelines::run_migration(r), MigrationOutcome::refused);
    EXPECT_EQ(task_status().get_string("message"), c.message);
    const auto a = audits();
    // A refusal for a busy database is audited, unlike some refusals at entry, and as
    // unsuccessful.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].success);
  }
  // Its source may still be read by another run. The refusals showed the
  // shared status as ended: the run is still known to be at work.
  EXPECT_EQ(quorvane::pipelines::migration_conflict(src, source_db_, dst, source_db_ + "_other"), "");
  EXPECT_FALSE(task_status().flag("running"));
  // The refused runs closed the shared status, so its running flag is down although a migration is
  // at work. Callers that must know whether one is running have to ask migration_runs_active().
  EXPECT_TRUE(quorvane::pipelines::migration_runs_active());
  // Ends the first run through the same flag that the refusals used and left down; had one of them
  // left it up, the first run would have stopped before the checks above.
  task_status().set("cancel_requested", true);
  running.join();
  EXPECT_EQ(first.load(), MigrationOutcome::stopped);
  // The claim goes with the run, so the same pair of databases is free again. A claim that
  // outlived its run would block this target until the process ends.
  EXPECT_EQ(quorvane::pipelines::migration_conflict(src, source_db_, dst, target), "");
  EXPECT_FALSE(quorvane::pipelines::migration_runs_active());
  auto conn = admin();
  EXPECT_EQ(conn.exec("SELECT count(*) FROM pg_database WHERE datname = $1", {target}).at(0, 0), "0");
}

// A database that another kind of run writes (a restore of this console or
// of another one) is no migration's target meanwhile.
TEST_F(MigrationPgTest, ADatabaseARestoreWritesIsNoTarget) {
  const std::string target = new_target();
  const long long src = std::stoll(server_id_), dst = std::stoll(target_id_);
  const std::string busy = "Baza " + target + " na serwerze Dst jest już celem innej trwającej operacji.";
  {
    // The claim lives as long as this object, so the block is the time during which the other
    // operation is at work. The same question asked after the closing brace must find the target
    // free.
    quorvane::jobs::TargetClaim restore(target_id_, target, "Dst", "restore-1");
    EXPECT_EQ(quorvane::pipelines::migration_conflict(src, source_db_, dst, target), busy);
    EXPECT_EQ(quorvane::pipelines::run_migration(request(target)), MigrationOutcome::refused);
    // The run's message is the conflict's own text behind a cross, so what is asked before a start
    // and what a refused run says cannot drift apart.
    EXPECT_EQ(task_status().get_string("message"), "❌ " + busy);
  }
  EXPECT_EQ(quorvane::pipelines::migration_conflict(src, source_db_, dst, target), "");
  auto conn = admin();
  EXPECT_EQ(conn.exec("SELECT count(*) FROM pg_database WHERE datname = $1", {target}).at(0, 0), "0");
}

// SQL Server to SQL Server on one server: the direct copy through the
// scripted ODBC fake, which answers the source and the target alike.
TEST_F(MigrationPgTest, SqlServerDirectCopyOnOneServer) {
  namespace odbc = quorvane::db_engines::odbc;
  using quorvane::testing::FakeOdbc;
  using quorvane::testing::FakeResult;
  // The host "sql01" is not contacted: each connection goes through the fake driver that is set in
  // the loop. The record is needed because the run takes engine, host and credentials from it.
  const std::string ms = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"MS", "sql01", "1433", "sa", quorvane::appdb::PgParam::bytes(token("Ms#Secret1")), "mssql"});
  struct Case {
    const char* what;
    std::string target_db;
    std::vector<std::string> existing;  // databases the server lists
    bool replace;
    std::string fail_on;  // a statement holding this fails; "connect": no connection
    MigrationOutcome outcome;
    std::string message;  // the start of the closing message
    std::string audit;    // the start of the one audit entry; empty: none
    std::size_t reports;  // report files written
  };
  const std::string error = quorvane::testing::odbc_error_text("42000", "CREATE TABLE permission denied", 262);
  // Case of letters counts as equal here: the server lists "Shop_Copy" and the target "shop_copy"
  // is found to exist, and "SHOP" is recognised as the source "shop" itself, with replacement
  // confirmed. The failing statement comes after the new database was made, the failing connection
  // before anything was done; both still write the two report files.
  const std::vector<Case> cases = {
      {"absent target", "shop_copy", {"shop"}, false, "", MigrationOutcome::completed,
       "✅ Migration completed: shop → shop_copy (MS) in ", "Migration: shop (MS) → shop_copy (MS), ", 2},
      {"existing target, not confirmed", "shop_copy", {"shop", "Shop_Copy"}, false, "", MigrationOutcome::refused,
       "❌ Database \"shop_copy\" already exists on target server. Check \"Replace existing database\" and run again.",
       "Migration cancelled: database shop_copy exists on MS, replace not confirmed.", 0},
      {"existing target, confirmed", "shop_copy", {"shop", "shop_copy"}, true, "", MigrationOutcome::completed,
       "✅ Migration completed: shop → shop_copy (MS) in ", "Migration: shop (MS) → shop_copy (MS), ", 2},
      {"the source itself", "SHOP", {"shop"}, true, "", MigrationOutcome::refused,
       "❌ Baza docelowa musi się różnić od źródłowej.", "", 0},
      {"a failing statement", "shop_copy", {"shop"}, false, "CREATE TABLE", MigrationOutcome::failed,
       "❌ Migration error: " + error, "Migration error shop → shop_copy: " + error, 2},
      {"target unreachable", "shop_copy", {"shop"}, false, "connect", MigrationOutcome::failed,
       "❌ Migration error: Serwer docelowy MSSQL jest niedostępny przed eksportem: MS SQL connection failed",
       "Migration error shop → shop_copy: Serwer docelowy MSSQL jest niedostępny przed eksportem: ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOdbc fake;
    // The driver is a plain pointer to an object of this round. Restore is declared after the
    // fake, so it is destroyed before it, and the pointer is set back while the fake still exists,
    // also when an ASSERT leaves the test early.
    odbc::set_default_driver(&fake);
    struct Restore {
      ~Restore() { odbc::set_default_driver(nullptr); }
    } restore;
    if (c.fail_on == "connect")
      fake.on_connect = [](const std::string&, int) { throw odbc::OdbcError("[08001] Unable to connect (0)", "08001", 0); };
    // What the task showed when the copy created the database and when it read the rows.
    std::vector<std::pair<json, std::string>> seen;
    // Plays the server: it matches the text of a statement and answers with scripted rows. The
    // order counts, as the failure is looked for first and so wins over any scripted answer. A
    // statement that matches nothing gives nullopt, which leaves the answer to the fake.
    fake.handler = [&](const std::string& sql, const std::vector<odbc::Value>& p) -> std::optional<FakeResult> {
      if (!c.fail_on.empty() && sql.find(c.fail_on) != std::string::npos) return FakeResult::fail(error);
      // Notes progress and message at two moments: when the new database is created and when the
      // rows of the table are read. A status that is only looked at after the run would show the
      // final values alone.
      if (sql.rfind("CREATE DATABASE", 0) == 0 || sql.rfind("SELECT [id], [name] FROM", 0) == 0)
        seen.emplace_back(task_status().get("progress"), task_status().get_string("message"));
      if (sql.find("FROM sys.databases") != std::string::npos) {
        std::vector<odbc::Row> rows;
        for (const auto& name : c.existing) rows.push_back({name});
        return FakeResult::rows(rows);
      }
      if (sql.find("@@SERVERNAME") != std::string::npos) return FakeResult::value(std::string("SQL01"));
      if (sql.rfind("SELECT TABLE_SCHEMA, TABLE_NAME", 0) == 0)
        return FakeResult::rows({{std::string("dbo"), std::string("items")}});
      // Two columns of the table items: id, an int that may not be null, and name, an nvarchar of
      // length 50. The CREATE TABLE text expected below is derived from these two rows, so both
      // must be changed together.
      if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos && p.size() == 2)
        return FakeResult::rows({{std::string("id"), std::string("int"), std::string("NO"), odbc::Null{}, odbc::Null{},
                                  odbc::Null{}, std::int64_t{0}, std::int64_t{0}},
                                 {std::string("name"), std::string("nvarchar"), std::string("YES"), std::int64_t{50},
                                  odbc::Null{}, odbc::Null{}, std::int64_t{0}, std::int64_t{0}}});
      if (sql == "SELECT [id], [name] FROM [dbo].[items]")
        return FakeResult::rows({{std::int64_t{1}, std::string("a")}, {std::int64_t{2}, std::string("b")}});
      if (sql.rfind("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES", 0) == 0) return FakeResult::value(std::int64_t{1});
      if (sql.find("SUM(p.rows)") != std::string::npos) return FakeResult::value(std::int64_t{2});
      return std::nullopt;
    };
    task_status().reset();
    task_status().set("lang", "en");
    audits_.clear();
    // Report files of earlier cases stay in the folder, so only the difference counts: two for a
    // run that completed or failed, none for a refused one.
    const std::size_t reports_before = report_files("migration_shop").size();
    MigrationRequest r;
    r.source_server_id = r.target_server_id = std::stoll(ms);
    r.source_db = "shop";
    r.target_db_name = c.target_db;
    r.replace_if_exists = c.replace;
    r.user = "alice";
    EXPECT_EQ(quorvane::pipelines::run_migration(r), c.outcome);
    const json s = task_status().copy();
    const std::string message = s["message"].get<std::string>();
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_FALSE(s["running"].get<bool>());
    EXPECT_EQ(s["error"].get<bool>(), c.outcome != MigrationOutcome::completed);
    expect_audit(c.audit, c.outcome == MigrationOutcome::completed);
    EXPECT_EQ(report_files("migration_shop").size() - reports_before, c.reports);
    // Holds for each case, also for those that end on an error: no path may leave a connection
    // open.
    EXPECT_EQ(fake.open_connections, 0);
    const auto& ex = fake.executed;
    const bool dropped = std::any_of(ex.begin(), ex.end(), [](const std::string& e) {
      return e.find("DROP DATABASE") != std::string::npos;
    });
    // A DROP is sent by the completed runs and by the one that fails at CREATE TABLE, as the
    // target is cleared before tables are made. The refused runs and the one that could not
    // connect must not send any, since there the target has to stay.
    EXPECT_EQ(dropped, c.outcome == MigrationOutcome::completed || c.fail_on == "CREATE TABLE");
    if (c.outcome != MigrationOutcome::completed) continue;

    // The statements in order: the target's database list, the copy (the
    // new database's identity read after its CREATE), the report's inventory.
    const std::string create_table =
        "IF OBJECT_ID(N'dbo.items', N'U') IS NULL\nBEGIN\n    CREATE TABLE [dbo].[items] (\n        [id] int NOT NULL,\n"
        "        [name] nvarchar(50) NULL\n    );\nEND";
    // The clearing statements are guarded by IF DB_ID(…) IS NOT NULL, so they are sent for an
    // absent target as well and do nothing there. SINGLE_USER WITH ROLLBACK IMMEDIATE ends other
    // sessions first; SQL Server refuses to drop a database that is in use.
    std::vector<std::string> want = {
        "SELECT name\nFROM sys.databases\nWHERE name NOT IN ('master', 'model', 'msdb', 'tempdb', 'Quorvane')\nORDER "
        "BY name",
        "IF DB_ID(N'shop_copy') IS NOT NULL ALTER DATABASE [shop_copy] SET SINGLE_USER WITH ROLLBACK IMMEDIATE",
        "IF DB_ID(N'shop_copy') IS NOT NULL DROP DATABASE [shop_copy]", "CREATE DATABASE [shop_copy]"};
    // The identity, made of the id and the creation time, is read only for a database the run made
    // itself and not for a confirmed replacement.
    if (!c.replace)
      want.push_back("SELECT CAST(database_id AS varchar(12)) + ' ' + CONVERT(varchar(30), create_date, 126) FROM "
                     "sys.databases WHERE name = ? | 'shop_copy'");
    std::vector<std::string> got;
    // Leaves out the reads of tables, columns, rows and counts and the inserts, so that the order
    // of the statements that change databases is compared exactly and without noise.
    for (const auto& e : ex)
      if (e.rfind("SELECT TABLE_SCHEMA", 0) != 0 && e.find("INFORMATION_SCHEMA.COLUMNS") == std::string::npos &&
          e.rfind("SELECT [id]", 0) != 0 && e.rfind("INSERT", 0) != 0 && e.find("COUNT(*)") == std::string::npos &&
          e.find("SUM(p.rows)") == std::string::npos)
        got.push_back(e);
    want.push_back(create_table);
    EXPECT_EQ(got, want);
    // Looks at what was committed, not only sent: the table once and one insert for each of the
    // two rows. A copy that was rolled back would show the statements in executed only.
    EXPECT_EQ(std::count(fake.committed.begin(), fake.committed.end(), create_table), 1);
    EXPECT_EQ(std::count_if(fake.committed.begin(), fake.committed.end(),
                            [](const std::string& e) { return e.rfind("INSERT INTO [dbo].[items]", 0) == 0; }),
              2);
    // Progress 10 with the copy's message before the copy, 0 from its first
    // table on; each table reported in the log, then the closing line.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<json, std::string>{10, "📤 Copying MS SQL database shop directly to shop_copy..."}));
    EXPECT_EQ(seen[1], (std::pair<json, std::string>{0, "MS SQL direct copy: dbo.items"}));
    EXPECT_EQ(s["progress"], 100);
    EXPECT_EQ(s["log"], json::array({"MS SQL direct copy: dbo.items", "MS SQL direct copy: dbo.items OK", message}));
    // What follows the known head, without the final "s", is the elapsed time; the audit line must
    // carry the same figure.
    const std::string elapsed = message.substr(c.message.size(), message.size() - c.message.size() - 1);
    EXPECT_EQ(audits().at(0).details, c.audit + elapsed + "s");
  }
}

// A database with another owner, CONNECT only for one role, a comment and
// two settings: backed up, then restored into a new database, test-restored
// and migrated, each target is what the source is.
TEST_F(MigrationPgTest, NewDatabasesAreMadeAsTheSourceWas) {
  // Roles belong to the whole cluster, not to one database, so their names get a random part to
  // keep them apart from those of other tests, and the test has to drop them itself.
  const std::string tag = quorvane::core::hex_encode(quorvane::core::random_bytes(4));
  const std::string owner = "qv_owner_" + tag, reader = "qv_reader_" + tag;
  {
    auto conn = admin();
    conn.exec("CREATE ROLE " + owner);
    conn.exec("CREATE ROLE " + reader);
    const std::string db = conn.quote_identifier(source_db_);
    conn.exec("ALTER DATABASE " + db + " OWNER TO " + owner);
    // A database with default rights has no stored access list at all. Taking them from PUBLIC
    // creates one, so a copy that forgets the list would let everybody connect again, and that
    // shows in the comparison.
    conn.exec("REVOKE ALL ON DATABASE " + db + " FROM PUBLIC");
    conn.exec("GRANT CONNECT ON DATABASE " + db + " TO " + reader);
    // The quote inside the comment and the letters outside ASCII test that the text is quoted and
    // encoded properly when it is written into the new database's statement.
    conn.exec("COMMENT ON DATABASE " + db + " IS 'zażółć: it''s the shop'");
    conn.exec("ALTER DATABASE " + db + " SET search_path = shop, public");
    conn.exec("ALTER DATABASE " + db + " SET work_mem = '7MB'");
  }
  // Folds owner, access list, comment and settings into one line, such as
  // "qv_owner_x|{…,qv_reader_x=c/qv_owner_x}|zażółć: it's the shop|search_path=shop,
  // public;work_mem=7MB". Missing rights or a missing comment read as NULL; without any settings
  // the whole expression is null and the answer is "none".
  const auto attributes = [&](const std::string& name) {
    auto conn = admin();
    const auto r = conn.exec(
        "SELECT pg_get_userbyid(datdba) || '|' || coalesce(datacl::text, 'NULL') || '|' || "
        "coalesce(shobj_description(oid, 'pg_database'), 'NULL') || '|' || (SELECT string_agg(array_to_string("
        "s.setconfig, ';'), ',') FROM pg_db_role_setting s WHERE s.setdatabase = d.oid AND s.setrole = 0) "
        "FROM pg_database d WHERE datname = $1",
        {name});
    return r.empty() || !r.at(0, 0) ? std::string("none") : *r.at(0, 0);
  };
  const std::string want = attributes(source_db_);
  // These two make sure that the source really has what is compared later. "=c/" is the CONNECT
  // right given by the owner; an entry that begins with "=" straight after the brace would be one
  // for PUBLIC, which was revoked.
  ASSERT_NE(want.find(reader + "=c/" + owner), std::string::npos) << want;
  ASSERT_EQ(want.find("{=") , std::string::npos) << want;

  const json done = backup_of_source();
  ASSERT_EQ(done.value("status", ""), "OK") << done.dump();
  // The archive lies under the server's folder, in a folder named after the database. The path is
  // kept because the restore below is given this very file as its local archive.
  const fs::path stored = server_folder() / source_db_ / done.at("file").get<std::string>();

  // A test restore, on the source server chosen as the active one.
  const std::string test_db = source_db_ + "_test";
  extra_dbs_.push_back(test_db);
  set("active_db_server_id", server_id_);
  quorvane::appdb::load_runtime_settings();
  // Comes before the restore, which uses up the file; in the other order there would be nothing
  // left to make the test database from.
  run_create_test_db({source_db_, test_db, done.at("file").get<std::string>(), "alice"});
  EXPECT_FALSE(task_status().flag("error")) << task_status().get_string("message");
  EXPECT_EQ(attributes(test_db), want);

  // Restore into a new database (the caller's local archive is used up).
  const std::string restored = source_db_ + "_new";
  extra_dbs_.push_back(restored);
  RestoreOptions o;
  o.user = "alice";
  o.server_id = std::stoll(server_id_);
  o.target_db = restored;
  o.send_email_report = false;
  o.local_archive_path = stored.string();
  const auto r = run_restore(source_db_, stored.filename().string(), o);
  ASSERT_TRUE(r) << task_status().get_string("message");
  EXPECT_EQ(attributes(restored), want);
  EXPECT_EQ(fingerprint(restored), fingerprint(source_db_));

  // A migration.
  const std::string migrated = new_target();
  // The target record is on the same cluster, so the owner and the reader exist there already and
  // no roles have to be carried for the attributes to match.
  ASSERT_EQ(run_migration(request(migrated)), MigrationOutcome::completed) << task_status().get_string("message");
  EXPECT_EQ(attributes(migrated), want);

  // PostgreSQL refuses to drop a role that still owns a database or is named in its access list.
  // The copies and the source itself go first, then the two roles.
  for (const auto& name : {restored, test_db, migrated, source_db_}) drop_db(name);
  auto conn = admin();
  conn.exec("DROP ROLE " + reader);
  conn.exec("DROP ROLE " + owner);
}

// A migration that replaces an existing PostgreSQL database imports into a
// scratch copy made like the target and swaps names only once the data are
// in: the target keeps its own attributes, the sessions the swap ends are
// named, and the previous copy and the scratch copy are gone.
TEST_F(MigrationPgTest, AReplacingMigrationSwapsTheTargetOnlyOnceTheDataAreIn) {
  // Two rows of one second each: long enough for the watcher, which looks every 50 ms, to catch
  // the import at work.
  slow_import(2, 1);
  const std::string target = existing_target();
  admin().exec("COMMENT ON DATABASE " + target + " IS 'the target''s own'");
  const std::string oid_before = oid_of(target);
  // An open session on the target. It must neither keep the swap from happening nor be ended in
  // silence: the final message counts it and names its user.
  auto holder = source(target);
  holder.exec("SELECT 1");
  const std::string tag = quorvane::core::hex_encode(quorvane::core::random_bytes(4));
  const std::string job_id = "migration-swap-" + tag;
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  // While the import runs, the target is the one it was and the copy it
  // goes into is on the job's staging list.
  std::atomic<bool> done{false}, seen{false};
  // Passes only if, during the import, the name still belongs to the old OID and the staging list
  // holds exactly one entry, the scratch copy for this target. A run that dropped the target first
  // would fail the OID part.
  std::thread watcher([&] {
    while (!done && !seen) {
      if (task_status().get_string("message").rfind("📥 Importing SQL into", 0) == 0 && oid_of(target) == oid_before)
        seen = staged_roles(job_id) == std::vector<std::string>{"scratch " + target};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  MigrationOutcome outcome;
  {
    quorvane::jobs::JobThreadScope scope(job_id);
    outcome = run_migration(request(target, true));
  }
  done = true;
  watcher.join();
  ASSERT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
  EXPECT_TRUE(seen);
  const std::string message = task_status().get_string("message");
  EXPECT_NE(message.find(" Database " + target + " replaced. Ended 1 session on " + target + " (postgres)."),
            std::string::npos)
      << message;
  EXPECT_EQ(fingerprint(target), fingerprint(source_db_));
  // The name now belongs to the database that was filled as the scratch copy, so the OID has to
  // differ. Together with the equal fingerprint this shows a swap and not an import into the old
  // database.
  EXPECT_NE(oid_of(target), oid_before);
  // The source has no such comment, so the text can only come from the replaced target: a
  // replacement keeps the target's attributes, while a new database takes the source's.
  EXPECT_EQ(admin()
                .exec("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = $1", {target})
                .at(0, 0)
                .value_or("none"),
            "the target's own");
  EXPECT_THROW(holder.exec("SELECT 1"), std::exception);
  // Neither the filled copy under its scratch name nor the previous database may remain, and the
  // staging list must be empty as well, or a later sweep would go after names that are no longer
  // leftovers.
  EXPECT_EQ(scratch_copies(job_id), "0");
  EXPECT_TRUE(staged_roles(job_id).empty());
  expect_audit("Migration: ", true);
  quorvane::jobs::release_job(job_id, "ok");
}

// A replacing migration into PostgreSQL that ends before its swap, in any
// phase and in any way, leaves the target as it was (its rows and its OID),
// says so, and leaves no copy behind.
TEST_F(MigrationPgTest, AReplacingMigrationThatEndsBeforeTheSwapLeavesTheTargetWhole) {
  // Three rows of two seconds give the stop during the import at least six seconds to arrive in.
  slow_import(3, 2);
  struct Case {
    const char* name;
    std::string pg_dump;    // a pg_dump of the test's own; empty: the real one
    const char* stop_at;    // the message at which a stop is asked; null: none
    MigrationOutcome outcome;
    std::string ending;     // what the run's final message ends with
    const char* history;
  };
  // The script makes a table, puts one row in and then divides by zero, so the import fails with
  // data already loaded. The target must still be whole, which it can be only if the load went
  // into another database. psql ends with code 3 when a script stops at an error.
  const std::string fails = "printf 'CREATE TABLE items (id int);\\nINSERT INTO items VALUES (1);\\nSELECT 1/0;\\n'";
  const std::vector<Case> cases = {
      {"stopped during the dump", "exec sleep 60", "📤 Dumping database", MigrationOutcome::stopped,
       "⛔️ Operation cancelled. Database {db} is unchanged.", "CANCELLED"},
      {"stopped during the import", "", "📥 Importing SQL into", MigrationOutcome::stopped,
       "⛔️ Operation cancelled. Database {db} is unchanged.", "CANCELLED"},
      {"failed import", fails, nullptr, MigrationOutcome::failed,
       "psql import zakończył się kodem 3 Database {db} is unchanged.", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = existing_target();
    const std::string before = fingerprint(target), oid_before = oid_of(target);
    // Set in each round, also to nothing: otherwise the fake of the case before would stay and the
    // second case would sleep in its dump instead of reaching the import.
    quorvane::pipelines::set_pg_dump_override(
        c.pg_dump.empty() ? std::nullopt : std::optional<std::string>(fake_program("pg_dump", c.pg_dump).string()));
    const std::string job_id = "migration-kept-" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      // Without a message to wait for, the thread ends at once and the case runs undisturbed.
      while (!done && c.stop_at) {
        if (task_status().get_string("message").rfind(c.stop_at, 0) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          task_status().set("cancel_requested", true);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    MigrationOutcome outcome;
    {
      quorvane::jobs::JobThreadScope scope(job_id);
      outcome = run_migration(request(target, true));
    }
    done = true;
    stopper.join();
    // A stop that was asked just as the run ended would stay up and end the next case before it
    // began.
    task_status().set("cancel_requested", false);
    EXPECT_EQ(outcome, c.outcome) << task_status().get_string("message");
    const std::string message = task_status().get_string("message");
    // The target's name is random, so the expected ending holds a mark that is filled in here.
    const std::string ending = quorvane::core::replace_all(c.ending, "{db}", target);
    EXPECT_TRUE(quorvane::core::ends_with(message, ending)) << message;
    EXPECT_EQ(fingerprint(target), before);
    EXPECT_EQ(oid_of(target), oid_before);
    EXPECT_EQ(scratch_copies(job_id), "0");
    EXPECT_TRUE(staged_roles(job_id).empty());
    // The kind of ending is told in the history too: CANCELLED for a stop and ERROR for a failure,
    // under the target's name and not that of the scratch copy.
    EXPECT_NE(history_text().find(",Migration," + target + "," + source_db_ + "," + c.history + ",alice\n"),
              std::string::npos)
        << history_text();
    EXPECT_TRUE(migration_dir_empty());
    quorvane::jobs::release_job(job_id, "error");
  }
}

// A target server frozen during a replacing import ends the run within the
// minute of its watch, naming the server; the target is whole once the
// server goes on, and its scratch copy is dropped then.
TEST_F(MigrationPgTest, AFrozenTargetDuringAReplacingImportLeavesItWhole) {
  // Two hundred rows of one second would take over three minutes, far longer than the 45 seconds
  // after which the run gives up. The import therefore cannot finish by itself before the silence
  // of the server is noticed.
  slow_import(200, 1);
  // The server that is frozen holds only the target. Source and application database are on the
  // shared one and go on answering, so the run can still write its status and its end.
  quorvane::test_support::PrivatePgCluster cluster;
  const std::string target = "kept_target";
  ASSERT_EQ(cluster.psql("postgres", "CREATE DATABASE " + target).exit_code, 0);
  ASSERT_EQ(cluster.psql(target, "CREATE TABLE items AS SELECT g AS id FROM generate_series(1, 4000) g").exit_code, 0);
  const std::string oid_before = quorvane::core::trim(
      cluster.psql("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'").out);
  target_id_ = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"pg2", cluster.host(), cluster.port(), "postgres", quorvane::appdb::PgParam::bytes(token("")), "postgres"});
  const std::string job_id = "migration-frozen-" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point frozen_at{};
  std::thread freezer([&] {
    while (!done && task_status().get_string("message").rfind("📥 Importing SQL into", 0) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cluster.freeze();
    frozen_at = std::chrono::steady_clock::now();
    // A run that waits for the server past the bound fails the test
    // instead of holding it.
    while (!done && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(150))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  MigrationOutcome outcome;
  {
    quorvane::jobs::JobThreadScope scope(job_id);
    outcome = run_migration(request(target, true));
  }
  const auto ended = std::chrono::steady_clock::now();
  done = true;
  freezer.join();
  // Resumed here and not by the freezer, after the run has ended and the time was taken. The run
  // had to finish without any help from the target's server.
  cluster.resume();
  ASSERT_NE(frozen_at, std::chrono::steady_clock::time_point{}) << task_status().get_string("message");
  EXPECT_LT(ended - frozen_at, std::chrono::seconds(120));
  EXPECT_EQ(outcome, MigrationOutcome::failed);
  // The scratch copy on the frozen server is named as left until it answers.
  const std::string message = task_status().get_string("message");
  // The message has three parts: which server was silent and for how long, that the target is
  // unchanged, and which copy could not be removed. The copy's name is partly random, so only its
  // beginning is compared and the ending is checked apart.
  EXPECT_EQ(message.rfind("❌ Migration error: Serwer pg2, 127.0.0.1:" + cluster.port() +
                              " nie odpowiada od 45 s; import przerwano. Database " + target +
                              " is unchanged. Database qv_restore_",
                          0),
            0u)
      << message;
  EXPECT_TRUE(quorvane::core::ends_with(message, " stays on the list to be removed once its server answers."))
      << message;
  EXPECT_EQ(quorvane::core::trim(cluster.psql(target, "SELECT count(*) FROM items").out), "4000");
  EXPECT_EQ(quorvane::core::trim(
                cluster.psql("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'").out),
            oid_before);
  // The scratch copy goes once the server answers again.
  std::string copies;
  // The copy is removed some time after the server answers, not before the run returns, so this
  // asks up to 600 times with 100 ms between, about a minute, and stops at the first "0".
  for (int i = 0; i < 600; ++i) {
    copies = quorvane::core::trim(
        cluster.psql("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE 'qv\\_restore\\_%'").out);
    if (copies == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(copies, "0");
  EXPECT_TRUE(migration_dir_empty());
  quorvane::jobs::release_job(job_id, "error");
}

// The target may be another server: a setting of the source that loads a
// server library is not carried; the others are.
TEST_F(MigrationPgTest, SettingsThatLoadLibrariesStayWithTheSource) {
  {
    auto conn = admin();
    const std::string db = conn.quote_identifier(source_db_);
    conn.exec("ALTER DATABASE " + db + " SET session_preload_libraries = 'auto_explain'");
    conn.exec("ALTER DATABASE " + db + " SET work_mem = '7MB'");
  }
  const std::string target = new_target();
  ASSERT_EQ(run_migration(request(target)), MigrationOutcome::completed) << task_status().get_string("message");
  auto conn = admin();
  // The LEFT JOIN gives a row for the database even when no setting was carried. An empty text
  // then means "no settings", while no row at all means that the database is missing.
  const auto r = conn.exec(
      "SELECT coalesce(array_to_string(s.setconfig, ';'), '') FROM pg_database d LEFT JOIN pg_db_role_setting s "
      "ON s.setdatabase = d.oid AND s.setrole = 0 WHERE d.datname = $1",
      {target});
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.at(0, 0).value_or(""), "work_mem=7MB");
  conn.exec("ALTER DATABASE " + conn.quote_identifier(source_db_) + " RESET ALL");
}

// With roles asked for, the roles reach the target before its database is
// made: the role dump is applied while the target does not yet exist.
TEST_F(MigrationPgTest, RolesAreCarriedBeforeTheData) {
  const std::string target = new_target();
  std::vector<std::string> seen;
  // Takes the place of the client runner and notes, before each client starts, whether the target
  // exists. The client is then really run, so the roles are truly dumped and applied.
  detail::set_roles_client_runner([&](const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
    const bool applies = !argv.empty() && quorvane::core::ends_with(argv[0], "psql");
    auto conn = admin();
    const bool exists = !conn.exec("SELECT 1 FROM pg_database WHERE datname = $1", {target}).empty();
    seen.push_back(std::string(applies ? "apply" : "dump") + (exists ? " after" : " before"));
    return quorvane::db_engines::run_client(argv, env, limit);
  });
  auto req = request(target);
  req.include_roles = true;
  const MigrationOutcome outcome = run_migration(req);
  // The runner refers to local variables of this test, so it is removed as soon as the run is over
  // and before an ASSERT could leave the function.
  detail::set_roles_client_runner({});
  ASSERT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
  ASSERT_FALSE(seen.empty());
  for (const auto& step : seen) EXPECT_TRUE(quorvane::core::ends_with(step, " before")) << step;
  // The loop above would also pass if the roles were only dumped. This asks for at least one step
  // that applied them before the target was there.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "apply before"), seen.end());
  EXPECT_EQ(fingerprint(target), fingerprint(source_db_));
  // Without roles, and onto the same server record, no roles are carried.
  seen.clear();
  detail::set_roles_client_runner([&](const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
    seen.push_back("called");
    return quorvane::db_engines::run_client(argv, env, limit);
  });
  // With the same record on both sides there is nothing to carry, and the answer is empty. The
  // runner set above would have noted any client that was started.
  EXPECT_EQ(carry_roles_before_data(std::stoll(server_id_), std::stoll(server_id_), "alice"), std::nullopt);
  req.replace_if_exists = true;
  req.include_roles = false;
  EXPECT_EQ(run_migration(req), MigrationOutcome::completed) << task_status().get_string("message");
  detail::set_roles_client_runner({});
  EXPECT_TRUE(seen.empty());
}

// Roles that do not come over end the run before the target is dropped:
// an existing target keeps what it held.
TEST_F(MigrationPgTest, RolesThatFailStopTheRunBeforeTheTargetIsDropped) {
  const std::string target = new_target();
  auto req = request(target);
  ASSERT_EQ(run_migration(req), MigrationOutcome::completed) << task_status().get_string("message");
  const auto before = fingerprint(target);
  // Lets the dump of the roles through and answers for psql with a failure, so the roles are read
  // from the source but do not arrive at the target.
  detail::set_roles_client_runner([&](const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
    if (!argv.empty() && quorvane::core::ends_with(argv[0], "psql")) {
      quorvane::core::RunResult failed;
      failed.exit_code = 3;
      failed.err = "ERROR:  permission denied to create role";
      return failed;
    }
    return quorvane::db_engines::run_client(argv, env, limit);
  });
  req.replace_if_exists = true;
  req.include_roles = true;
  const MigrationOutcome outcome = run_migration(req);
  detail::set_roles_client_runner({});
  EXPECT_EQ(outcome, MigrationOutcome::failed);
  EXPECT_TRUE(task_status().flag("error"));
  EXPECT_NE(task_status().get_string("message").find("Roles migration error"), std::string::npos)
      << task_status().get_string("message");
  // The target existed and its replacement was confirmed, so an unchanged fingerprint means that
  // the run ended before it touched it.
  EXPECT_EQ(fingerprint(target), before);
  EXPECT_TRUE(migration_dir_empty());
}

TEST_F(MigrationPgTest, SerialRunTalliesEveryDatabase) {
  // Three ways for one database to end: "a" completes, "b" fails without saying why and "c"
  // throws. The series must go on after each and count the exception as an error of that database
  // alone.
  const auto one = [](const MigrationRequest& r) {
    if (r.source_db == "c") throw std::runtime_error("boom");
    task_status().update({{"running", false}, {"error", r.source_db == "b"}});
    return r.source_db == "b" ? MigrationOutcome::failed : MigrationOutcome::completed;
  };
  quorvane::pipelines::SerialMigrationRequest r;
  r.source_server_id = std::stoll(server_id_);
  r.target_server_id = std::stoll(target_id_);
  r.databases = {"a", "b", "c"};
  r.user = "alice";
  EXPECT_EQ(quorvane::pipelines::run_migration_serial(r, one), MigrationOutcome::failed);
  const json s = task_status().copy();
  // A database whose run ended on an exception says it; one whose run told
  // nothing is named alone.
  EXPECT_EQ(s["message"], "❌ Serial migration completed: 3 databases. Errors: b, c. c: boom");
  EXPECT_TRUE(s["error"].get<bool>());
  EXPECT_EQ(s["progress"], 100);
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].details, "Serial migration: 3 databases (Main PG → Dst), errors: 2 (c: boom)");
  EXPECT_FALSE(a[0].success);
  const auto files = report_files("migration_serial");
  ASSERT_EQ(files.size(), 2u);
  // report_files gives names only, so the file is looked up again below data_dir_ to read it. The
  // assertion on the number of files comes first, as files[0] and the found entry are used without
  // a check.
  std::string csv = slurp(*std::find_if(
      fs::recursive_directory_iterator(data_dir_), fs::recursive_directory_iterator(),
      [&](const fs::directory_entry& e) { return e.path().filename() == files[0]; }));
  EXPECT_NE(csv.find("ERROR: boom"), std::string::npos);

  // A stop pending when the fourth of ten is due.
  int calls = 0;
  r.databases = {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10"};
  audits_.clear();
  EXPECT_EQ(quorvane::pipelines::run_migration_serial(r,
                                                      [&](const MigrationRequest&) {
                                                        // The third call asks for the stop and still
                                                        // completes. The series notices it before the
                                                        // fourth: 3 of 10 are done, the bar stays at 30 %,
                                                        // and the remaining seven are named.
                                                        if (++calls == 3) task_status().set("cancel_requested", true);
                                                        return MigrationOutcome::completed;
                                                      }),
            MigrationOutcome::stopped);
  EXPECT_EQ(task_status().get_string("message"),
            "⛔️ Serial migration stopped. Completed 3/10 databases. Not migrated: d4, d5, d6, d7, d8, d9, d10.");
  EXPECT_EQ(task_status().get("progress"), 30);
  EXPECT_FALSE(task_status().flag("cancel_requested"));
  ASSERT_EQ(audits().size(), 1u);
  EXPECT_EQ(audits()[0].details,
            "Serial migration stopped: 3 of 10 databases (Main PG → Dst), not migrated: d4, d5, d6, d7, d8, d9, d10");

  // The count's words agree with its number, in both languages.
  struct Counted {
    const char* lang;
    std::vector<std::string> databases;
    std::string message;
  };
  // Polish has three forms where English has two: 1 baza, 2 bazy, 5 baz. The lists are as long as
  // the number each form needs.
  const std::vector<Counted> counted = {
      {"en", {"a"}, "✅ Serial migration completed: 1 database."},
      {"pl", {"a"}, "✅ Migracja seryjna zakończona: 1 baza."},
      {"pl", {"a", "d"}, "✅ Migracja seryjna zakończona: 2 bazy."},
      {"pl", {"a", "d", "e", "f", "g"}, "✅ Migracja seryjna zakończona: 5 baz."},
  };
  const auto done = [](const MigrationRequest&) { return MigrationOutcome::completed; };
  for (const auto& c : counted) {
    task_status().set("lang", c.lang);
    r.databases = c.databases;
    // Cleared in each round, so after the loop only the entry of the last one is left, the series
    // of five databases.
    audits_.clear();
    EXPECT_EQ(quorvane::pipelines::run_migration_serial(r, done), MigrationOutcome::completed);
    EXPECT_EQ(task_status().get_string("message"), c.message);
  }
  task_status().set("lang", "en");
  ASSERT_EQ(audits().size(), 1u);
  EXPECT_EQ(audits()[0].details, "Serial migration: 5 databases (Main PG → Dst)");
  r.databases = {"a"};
  audits_.clear();
  EXPECT_EQ(quorvane::pipelines::run_migration_serial(r, done), MigrationOutcome::completed);
  EXPECT_EQ(audits()[0].details, "Serial migration: 1 database (Main PG → Dst)");

  r.databases.clear();
  EXPECT_EQ(quorvane::pipelines::run_migration_serial(r, one), MigrationOutcome::refused);
  EXPECT_EQ(task_status().get_string("message"), "❌ No databases to migrate.");
}

// A series onto targets that exist, without replace: each database says
// why it was not migrated, with the sentence one migration gives, in the
// closing line (the log's last), the audit line and the report's rows; the
// targets are untouched.
TEST_F(MigrationPgTest, ASeriesOntoExistingTargetsSaysWhyEachWasNotMigrated) {
  const std::string second = source_db_ + "_s2";
  extra_dbs_.push_back(second);
  admin().exec("CREATE DATABASE " + second);
  std::vector<std::string> targets;
  // The targets are made beforehand with one table of their own and one row, so both a replaced
  // and a partly written target would be noticed.
  for (const std::string& db : {source_db_, second}) {
    targets.push_back(db + "_copy");
    extra_dbs_.push_back(targets.back());
    admin().exec("CREATE DATABASE " + targets.back());
    auto conn = source(targets.back());
    conn.exec("CREATE TABLE own (i int)");
    conn.exec("INSERT INTO own VALUES (7)");
  }
  // Each database into "<name>_copy" on the same server, by the real run.
  const auto one = [](const MigrationRequest& r) {
    // A series uses the source's name for the target. Both records are of one cluster, where that
    // name is the source itself, so the request is changed to "<name>_copy" before the real run
    // gets it.
    MigrationRequest copy = r;
    copy.target_db_name = r.source_db + "_copy";
    return quorvane::pipelines::run_migration(copy);
  };
  quorvane::pipelines::SerialMigrationRequest r;
  r.source_server_id = std::stoll(server_id_);
  r.target_server_id = std::stoll(target_id_);
  r.databases = {source_db_, second};
  r.user = "alice";
  EXPECT_EQ(quorvane::pipelines::run_migration_serial(r, one), MigrationOutcome::failed);
  const auto why = [](const std::string& target) {
    return "Database \"" + target + "\" already exists on target server. Check \"Replace existing database\" and run again.";
  };
  const std::string closing = "❌ Serial migration completed: 2 databases. Errors: " + source_db_ + ", " + second +
                              ". " + source_db_ + ": " + why(targets[0]) + " " + second + ": " + why(targets[1]);
  const json s = task_status().copy();
  EXPECT_EQ(s["message"], closing);
  EXPECT_EQ(s["log"].back(), closing);
  const auto a = audits();
  ASSERT_FALSE(a.empty());
  // The single runs write entries of their own for their refusals, so the line of the series is
  // looked for at the end of the list.
  EXPECT_EQ(a.back().details, "Serial migration: 2 databases (Main PG → Dst), errors: 2 (" + source_db_ + ": " +
                                  why(targets[0]) + " " + second + ": " + why(targets[1]) + ")");
  const auto files = report_files("migration_serial");
  ASSERT_EQ(files.size(), 2u);
  const std::string csv = slurp(*std::find_if(
      fs::recursive_directory_iterator(data_dir_), fs::recursive_directory_iterator(),
      [&](const fs::directory_entry& e) { return e.path().filename() == files[0]; }));
  // The row's status, quoted as CSV quotes it.
  for (const auto& target : targets)
    EXPECT_NE(csv.find("\"ERROR: " + quorvane::core::replace_all(why(target), "\"", "\"\"") + "\""), std::string::npos)
        << csv;
  for (const auto& target : targets) {
    EXPECT_EQ(source(target).exec("SELECT count(*)::text FROM own").at(0, 0).value_or(""), "1");
    // One table in the public schema means that the run did not add the source's items next to the
    // target's own table.
    EXPECT_EQ(source(target).exec("SELECT count(*)::text FROM pg_tables WHERE schemaname = 'public'").at(0, 0).value_or(""),
              "1");
  }
}

// A report e-mail that is not sent is told at the end of every migration
// run that asked for one: a single copy completed or failed, a series
// completed or stopped. The run ends as it would have, its final message is
// its log's last line and names the e-mail's failure.
TEST_F(MigrationPgTest, AReportEmailNotSentIsToldAtTheEndOfEveryMigrationRun) {
  set("smtp_server", "smtp.example.test");
  set("email_from", "backup@example.test");
  set("email_to", "admin@example.test");
  quorvane::appdb::load_runtime_settings();
  std::vector<std::string> subjects;
  // The first function plays the mail server that refuses: it notes the subject, hands back the
  // reason if the caller wants one and reports failure. The second stands for the other way of
  // sending and succeeds, so the warning can only come from the e-mail.
  quorvane::reports::set_report_senders(
      {[&](const std::string& subject, const std::string&, const std::vector<quorvane::notify::MailAttachment>&,
           std::string* failure) {
         subjects.push_back(subject);
         if (failure) *failure = "Błąd SMTP: 554 refused";
         return false;
       },
       [](const std::string&, const std::string&, const json&) { return true; }});
  const std::string bad_target = add_server("Dst bad", server_.host, "postgres", "not-the-password");
  struct Case {
    std::string name;
    std::function<MigrationOutcome()> run;
    MigrationOutcome outcome;
    std::string opening;
  };
  // A series of two databases that asks for the report e-mail; what happens to each database is
  // left to the function passed in.
  const auto serial = [&](std::function<MigrationOutcome(const MigrationRequest&)> one) {
    quorvane::pipelines::SerialMigrationRequest r;
    r.source_server_id = std::stoll(server_id_);
    r.target_server_id = std::stoll(target_id_);
    r.databases = {"a", "b"};
    r.user = "alice";
    r.send_email_report = true;
    return quorvane::pipelines::run_migration_serial(r, one);
  };
  const std::vector<Case> cases = {
      {"single completed",
       [&] {
         MigrationRequest r = request(new_target());
         r.send_email_report = true;
         return run_migration(r);
       },
       MigrationOutcome::completed, "✅ Migration completed: "},
      {"single failed",
       [&] {
         extra_dbs_.push_back(source_db_ + "_unmade");
         MigrationRequest r = request(source_db_ + "_unmade");
         r.target_server_id = std::stoll(bad_target);
         r.send_email_report = true;
         return run_migration(r);
       },
       MigrationOutcome::failed, "❌ Migration error: "},
      {"series completed", [&] { return serial([](const MigrationRequest&) { return MigrationOutcome::completed; }); },
       MigrationOutcome::completed, "✅ Serial migration completed: 2 databases."},
      {"series stopped",
       [&] {
         // The first database completes and asks for the stop in the same call, so the series ends
         // with one of two done.
         return serial([](const MigrationRequest&) {
           task_status().set("cancel_requested", true);
           return MigrationOutcome::completed;
         });
       },
       MigrationOutcome::stopped, "⛔️ Serial migration stopped. Completed 1/2 databases."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    subjects.clear();
    EXPECT_EQ(c.run(), c.outcome) << task_status().get_string("message");
    const json st = task_status().copy();
    const std::string message = st.value("message", "");
    EXPECT_EQ(message.rfind(c.opening, 0), 0u) << message;
    const std::string told = " ⚠️ Warning: The report e-mail was not sent: Błąd SMTP: 554 refused";
    EXPECT_TRUE(message.ends_with(told)) << message;
    ASSERT_TRUE(st["log"].is_array() && !st["log"].empty()) << st.dump();
    EXPECT_EQ(st["log"].back(), message);
    // One e-mail is tried for each run, also for a series: not one per database, and no second try
    // after the failure.
    EXPECT_EQ(subjects.size(), 1u);
  }
  // The senders write into the local list of subjects, so they have to be removed before it goes
  // out of scope.
  quorvane::reports::set_report_senders({});
}

TEST_F(MigrationPgTest, TheAllListIsEveryUserDatabaseOfTheSourceInItsOrder) {
  const std::string second = source_db_ + "_b";
  const std::string leftover = source_db_ + "_test";  // left behind by a test restore
  for (const std::string& name : {leftover, second}) {
    extra_dbs_.push_back(name);
    auto conn = admin();
    conn.exec("CREATE DATABASE " + conn.quote_identifier(name));
  }
  // The list of a server's databases is cached. Two databases were just made, and an older list
  // would not have them.
  quorvane::pipelines::reset_server_db_list_cache();
  std::vector<std::string> picked;
  quorvane::pipelines::SerialMigrationRequest r;
  r.source_server_id = std::stoll(server_id_);
  r.target_server_id = std::stoll(target_id_);
  r.all_databases = true;
  EXPECT_EQ(quorvane::pipelines::run_migration_serial(r,
                                                      [&](const MigrationRequest& one) {
                                                        // The list gives names only, and the series uses
                                                        // each one for the source and the target alike.
                                                        EXPECT_EQ(one.target_db_name, one.source_db);
                                                        picked.push_back(one.source_db);
                                                        return MigrationOutcome::completed;
                                                      }),
            MigrationOutcome::completed);
  // Other tests' databases may share the server: only ours are counted.
  std::vector<std::string> ours;
  for (const auto& name : picked) {
    EXPECT_TRUE(name != "postgres" && name != "template0" && name != "template1" && name != dbname_) << name;
    if (name.rfind(source_db_, 0) == 0) ours.push_back(name);
  }
  // The database ending in "_test" was made first and does not appear, so leftovers of test
  // restores are not carried along. What remains comes in the source's order, by name.
  EXPECT_EQ(ours, (std::vector<std::string>{source_db_, second}));
  EXPECT_EQ(task_status().get_string("message"),
            "✅ Serial migration completed: " + std::to_string(picked.size()) + " databases.");
}

}  // namespace

namespace {

// For work on role dumps. The helper reads a whole file as text; one that is missing reads as
// empty.
class RolesPathTest : public qv_test::BackupFixture {
 protected:
  static std::string slurp_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(RolesPathTest, OnlyRoleDumpsInsideARolesFolderPass) {
  const fs::path backups = quorvane::appdb::opt("backup_dir").value_or("");
  ASSERT_FALSE(backups.empty());
  fs::create_directories(backups / "roles" / "2026-12-27" / "db1");
  fs::create_directories(backups / "roles_old" / "x");
  const fs::path good = backups / "roles" / "2026-12-27" / "db1" / "roles_db1_2026-12-27_10-00-00.sql";
  std::ofstream(good) << "SELECT 1;\n";
  // A folder whose name only begins like "roles". A comparison of path texts by their beginning
  // would let it through, so the check has to compare whole folder names.
  std::ofstream(backups / "roles_old" / "x" / "roles_a.sql") << "SELECT 1;\n";
  std::ofstream(data_dir_ / "roles_out.sql") << "SELECT 1;\n";
  std::ofstream(backups / "roles" / "other.txt") << "SELECT 1;\n";
  // The two links test opposite things. The first has a proper name inside roles/ but leads to a
  // file outside. The second stays inside but leads to a file that is not a role dump. Both are
  // judged by where they lead, not by how they are called.
  fs::create_symlink(data_dir_ / "roles_out.sql", backups / "roles" / "roles_link_out.sql");
  fs::create_symlink(backups / "roles" / "other.txt", backups / "roles" / "roles_a.sql");
  fs::create_directories(backups / "roles" / "roles_dir.sql");
  const std::string outside = "Plik zrzutu ról poza dozwolonym katalogiem roles/";
  const std::string bad = "Nieprawidłowy plik zrzutu ról";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // The first two bad names do not exist at all and are still told as invalid, so the name is
  // judged before the file is looked for. A folder with a proper name counts as a missing file.
  // The last path has blanks around it: they are cut off, and the answer is the resolved path.
  const std::vector<Case> cases = {
      {"  ", "Brak ścieżki do pliku zrzutu ról"},
      {(backups / "roles" / "dump.sql").string(), bad},
      {(backups / "roles" / "roles_x.txt").string(), bad},
      {(backups / "roles" / "2026-12-27" / ".." / ".." / "roles_old" / "x" / "roles_a.sql").string(), outside},
      {(backups / "roles_old" / "x" / "roles_a.sql").string(), outside},
      {(backups / "roles" / "roles_link_out.sql").string(), outside},
      {(backups / "roles" / "roles_a.sql").string(), bad},
      {(backups / "roles" / "roles_dir.sql").string(), "Plik zrzutu ról nie istnieje: "},
      {" " + good.string() + " ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.error.empty()) {
      EXPECT_EQ(quorvane::pipelines::checked_roles_file(c.path), fs::canonical(good).string());
      continue;
    }
    try {
      quorvane::pipelines::checked_roles_file(c.path);
      // Reached only if nothing was thrown. It marks the test as failed without throwing, so the
      // catch below does not swallow it.
      ADD_FAILURE() << "accepted";
    } catch (const quorvane::core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

}  // namespace

namespace {

// Runs against the test MariaDB as well.
class MigrationMysqlTest : public MigrationPgTest {
 protected:
  // The variable is asked for before anything is made. Returning here also skips the base's SetUp,
  // which is why TearDown asks for IsSkipped() before it touches what SetUp would have filled.
  void SetUp() override {
    if (qv_test::env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
    MigrationPgTest::SetUp();
    if (IsSkipped()) return;
    mysql_.engine = "mysql";
    mysql_.host = qv_test::env_or("QUORV_TEST_MYSQL_HOST");
    mysql_.port = qv_test::env_or("QUORV_TEST_MYSQL_PORT");
    mysql_.username = qv_test::env_or("QUORV_TEST_MYSQL_USER");
    mysql_.password = qv_test::env_or("QUORV_TEST_MYSQL_PASSWORD");
    // The record is written directly, as add_server would give it the port and the user of the
    // PostgreSQL server.
    mysql_id_ = insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {"Maria", mysql_.host, mysql_.port, mysql_.username, quorvane::appdb::PgParam::bytes(token(mysql_.password)),
         "mysql"});
  }
  void TearDown() override {
    if (!IsSkipped()) {
      for (const auto& name : mysql_dbs_) {
        // A name on the list may never have become a database, or may have been removed by the
        // run. Such an error must not keep the other databases from being dropped, nor the base's
        // TearDown from running.
        try {
          quorvane::db_engines::MysqlAdapter(mysql_).drop_database(name);
        } catch (const std::exception&) {
        }
      }
    }
    MigrationPgTest::TearDown();
  }
  // Opens a session of its own for each question, so it sees what others have committed by then
  // and leaves no transaction open on the target. No row gives an empty string and a null gives
  // "NULL", so the two can be told apart. With an empty db the session has no current database.
  std::string mysql_scalar(const std::string& db, const std::string& sql) {
    auto creds = mysql_;
    quorvane::db_engines::MysqlOpenOptions o;
    o.database = db;
    auto session = quorvane::db_engines::MysqlSession::open(creds, o);
    auto rows = session.query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0].value_or("NULL");
  }
  // Migrates into `target` on MariaDB while "items" is locked on the
  // source; once the log shows `mark`, a stop is asked and the lock let go.
  MigrationOutcome migrate_with_a_stop_at(const std::string& target, const std::string& mark, bool replace = false) {
    auto holder = source();
    holder.exec("BEGIN");
    // This lock conflicts even with a plain SELECT, so the copy stands still when it comes to
    // "items", at a place that is known and does not depend on the speed of the machine.
    holder.exec("LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
    target_id_ = mysql_id_;
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      while (!ended && task_status().get("log").dump().find(mark) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The order matters: the stop is asked while the copy still waits, and only then is the lock
      // let go. The other way round the copy could finish the table, or the whole run, before the
      // request is seen.
      task_status().set("cancel_requested", true);
      holder.exec("COMMIT");
    });
    const MigrationOutcome outcome = quorvane::pipelines::run_migration(request(target, replace));
    // Lets the thread end even if the mark never appeared in the log, so that the join returns
    // after a run that failed early.
    ended = true;
    stopper.join();
    return outcome;
  }
  // Only a name with eight random hex digits; a test that needs the database to exist makes it
  // itself. The name is noted for TearDown either way.
  std::string new_mysql_db(const std::string& prefix) {
    const std::string name = prefix + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
    mysql_dbs_.push_back(name);
    return name;
  }
  quorvane::db_engines::ServerCredentials mysql_;
  std::string mysql_id_;
  std::vector<std::string> mysql_dbs_;
};

TEST_F(MigrationMysqlTest, PostgresToMariaDbChecksRowsAndAuditsTheCopy) {
  auto src = source();
  src.exec("CREATE TABLE a (id int PRIMARY KEY, t text)");
  src.exec("INSERT INTO a SELECT g, 'a' || g FROM generate_series(1, 10000) g");
  src.exec("CREATE TABLE b (id serial PRIMARY KEY, v numeric(8,2))");
  src.exec("INSERT INTO b (v) SELECT g / 3.0 FROM generate_series(1, 345) g");
  const std::string target = new_mysql_db("qv_ce_");
  target_id_ = mysql_id_;
  const MigrationOutcome outcome = quorvane::pipelines::run_migration(request(target));
  ASSERT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
  const json log = task_status().get("log");
  ASSERT_GE(log.size(), 2u);
  // The total is 2000 rows of the fixture's items, 10,000 of a and 345 of b: 12,345 in three
  // tables. The log groups the digits with a comma, while the audit line below has the plain
  // number.
  EXPECT_EQ(log[log.size() - 2], "Cross-engine row check: source=12,345, target=12,345");
  EXPECT_EQ(log.back(), task_status().get("message"));
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  const std::string head = "Cross-engine migration postgres→mysql: " + source_db_ + " (Main PG) → " + target +
                           " (Maria), 3 tables, 12345 rows, ";
  EXPECT_EQ(a[0].details.rfind(head, 0), 0u) << a[0].details;
  EXPECT_EQ(mysql_scalar(target, "SELECT COUNT(*) FROM a"), "10000");
}

// A value MariaDB refuses fails the run: a target the run made is removed,
// one that was there before was dropped first, and the text says so.
TEST_F(MigrationMysqlTest, ARefusedValueFailsTheRunAndRemovesANewTarget) {
  auto src = source();
  src.exec("CREATE TABLE a_ok (id int PRIMARY KEY)");
  src.exec("INSERT INTO a_ok SELECT g FROM generate_series(1, 10) g");
  src.exec("CREATE TABLE z_bad (id int PRIMARY KEY, n numeric)");
  // NaN is a valid numeric in PostgreSQL, but MariaDB's decimal type has no such value. The table
  // is named to come last, so the run fails with other tables already copied and the target is
  // truly incomplete.
  src.exec("INSERT INTO z_bad VALUES (1, 'NaN')");
  const std::string target = new_mysql_db("qv_bad_");
  target_id_ = mysql_id_;
  const auto exists = [&] {
    const auto names = quorvane::db_engines::MysqlAdapter(mysql_).list_databases();
    return std::find(names.begin(), names.end(), target) != names.end();
  };
  ASSERT_EQ(run_migration(request(target)), MigrationOutcome::failed);
  EXPECT_NE(task_status().get_string("message").find("the incomplete target database " + target + " was removed"),
            std::string::npos)
      << task_status().get_string("message");
  EXPECT_FALSE(exists());
  // The first run removed the database, so it is made again here, this time before the run. The
  // same failure must now leave it in place and say that it was dropped and is incomplete.
  quorvane::db_engines::MysqlAdapter(mysql_).create_database(target);
  ASSERT_EQ(run_migration(request(target, true)), MigrationOutcome::failed);
  EXPECT_TRUE(quorvane::core::ends_with(task_status().get_string("message"),
                                        " Database " + target + " was dropped for the migration and is incomplete."))
      << task_status().get_string("message");
  EXPECT_TRUE(exists());
}

// A stop of a copy that replaces a MariaDB database, which was dropped
// first, says that the database was dropped and is incomplete.
TEST_F(MigrationMysqlTest, AStoppedCopyOverAMariaDbDatabaseSaysItWasDropped) {
  auto src = source();
  src.exec("CREATE TABLE a_first (id int PRIMARY KEY)");
  src.exec("INSERT INTO a_first SELECT g FROM generate_series(1, 3) g");
  src.exec("CREATE TABLE z_last (id int PRIMARY KEY)");
  // The copy waits at "items", the second table, until the stop is asked.
  const std::string target = new_mysql_db("qv_stopx_");
  quorvane::db_engines::MysqlAdapter(mysql_).create_database(target);
  // Tables are copied by name: a_first, items, z_last. Once the log has "a_first OK", the copy is
  // waiting at the locked items, so the stop always arrives with one table done and two to go.
  EXPECT_EQ(migrate_with_a_stop_at(target, "a_first OK", true), MigrationOutcome::stopped)
      << task_status().get_string("message");
  EXPECT_TRUE(quorvane::core::ends_with(task_status().get_string("message"),
                                        " Database " + target + " was dropped for the migration and is incomplete."))
      << task_status().get_string("message");
}

// A MariaDB database in utf8mb4_unicode_ci with an event and a function:
// backed up, restored into a new database and migrated, each copy has the
// collation, the event and a function that still answers in full.
TEST_F(MigrationMysqlTest, MariaDbCopiesKeepTheCollationEventsAndRoutines) {
  const std::string source_db = new_mysql_db("qv_cs_");
  {
    quorvane::db_engines::MysqlAdapter(mysql_).create_database_with_charset(source_db, "utf8mb4", "utf8mb4_unicode_ci");
    quorvane::db_engines::MysqlOpenOptions o;
    o.database = source_db;
    // A session opened without this keeps its changes in an open transaction, and the inserted row
    // would be lost when the session closes at the end of the block.
    o.autocommit = true;
    auto s = quorvane::db_engines::MysqlSession::open(mysql_, o);
    s.exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20))");
    s.exec("INSERT INTO t VALUES (1, 'zażółć')");
    // The emoji takes four bytes in UTF-8. A function that is carried over a connection with a
    // three-byte character set would come back damaged, and calling it shows that. The event is
    // disabled, so it never fires during the test and only its presence counts.
    s.exec("CREATE FUNCTION greet() RETURNS VARCHAR(20) DETERMINISTIC RETURN 'zażółć 😀'");
    s.exec("CREATE EVENT tidy ON SCHEDULE EVERY 1 HOUR DISABLE DO DELETE FROM t WHERE id < 0");
  }
  // Asks the database itself for its collation, the number of events named tidy, the answer of
  // greet() and the value in t, joined by bars. The function is really called, so a routine that
  // exists but is broken does not pass.
  const auto facts = [&](const std::string& db) {
    return mysql_scalar(db, "SELECT CONCAT_WS('|', (SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                            "WHERE SCHEMA_NAME = DATABASE()), (SELECT COUNT(*) FROM information_schema.EVENTS WHERE "
                            "EVENT_SCHEMA = DATABASE() AND EVENT_NAME = 'tidy'), greet(), (SELECT v FROM t))");
  };
  const std::string want = facts(source_db);
  // Pins down the source's answer first; otherwise a failure to set the source up could be
  // compared with an equal failure in the copies.
  ASSERT_EQ(want, "utf8mb4_unicode_ci|1|zażółć 😀|zażółć");

  BackupArgs backup;
  backup.db = source_db;
  backup.user = "alice";
  backup.server_id = mysql_id_;
  backup.send_email_report = false;
  const auto done = run_backup(backup);
  ASSERT_TRUE(done && done->at("status") == "OK") << (done ? done->dump() : "none");
  const fs::path stored =
      repo_root_ / ("server_" + mysql_id_ + "_Maria") / source_db / done->at("file").get<std::string>();
  ASSERT_TRUE(fs::exists(stored)) << stored;

  const std::string restored = source_db + "_new";
  mysql_dbs_.push_back(restored);
  RestoreOptions o;
  o.user = "alice";
  o.server_id = std::stoll(mysql_id_);
  o.target_db = restored;
  o.send_email_report = false;
  o.local_archive_path = stored.string();
  ASSERT_TRUE(run_restore(source_db, stored.filename().string(), o)) << task_status().get_string("message");
  EXPECT_EQ(facts(restored), want);

  const std::string migrated = source_db + "_mig";
  mysql_dbs_.push_back(migrated);
  MigrationRequest r = request(migrated);
  r.source_server_id = std::stoll(mysql_id_);
  // Another record of the same server: roles asked for have none to carry
  // on MariaDB, and the run goes on.
  r.target_server_id = std::stoll(insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Maria 2", mysql_.host, mysql_.port, mysql_.username, quorvane::appdb::PgParam::bytes(token(mysql_.password)),
       "mysql"}));
  r.include_roles = true;
  r.source_db = source_db;
  ASSERT_EQ(run_migration(r), MigrationOutcome::completed) << task_status().get_string("message");
  EXPECT_EQ(facts(migrated), want);
}

// A restore over a database with an open transaction on it ends that
// session instead of waiting for its lock.
TEST_F(MigrationMysqlTest, ARestoreOverABusyDatabaseEndsItsSessions) {
  const std::string db = new_mysql_db("qv_busy_");
  quorvane::db_engines::MysqlAdapter(mysql_).create_database(db);
  quorvane::db_engines::MysqlOpenOptions o;
  o.database = db;
  // Opened without autocommit, so the statements below leave a transaction open. Dropping the
  // database needs t's lock and would wait for as long as this session lives.
  auto busy = quorvane::db_engines::MysqlSession::open(mysql_, o);
  busy.exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  busy.exec("INSERT INTO t VALUES (1)");
  busy.exec("SELECT COUNT(*) FROM t");  // the open transaction holds t's metadata lock
  const fs::path sql = data_dir_ / "busy.sql";
  std::ofstream(sql) << "CREATE TABLE back (id INT);\nINSERT INTO back VALUES (7);\n";
  RestoreOptions ro;
  ro.server_id = std::stoll(mysql_id_);
  ro.target_db = db;
  ro.send_email_report = false;
  ro.local_archive_path = sql.string();
  ASSERT_TRUE(run_restore(db, "busy.sql", ro)) << task_status().get_string("message");
  EXPECT_EQ(mysql_scalar(db, "SELECT COUNT(*) FROM back"), "1");
  // The session must be gone, not just idle: its next statement fails, as the server ended its
  // connection for the restore.
  EXPECT_THROW(busy.query("SELECT 1"), std::exception);
}

TEST_F(MigrationMysqlTest, AStopEndsACrossEngineCopyBetweenTables) {
  auto src = source();
  src.exec("CREATE TABLE a_first (id int PRIMARY KEY)");
  src.exec("INSERT INTO a_first SELECT g FROM generate_series(1, 3) g");
  src.exec("CREATE TABLE z_last (id int PRIMARY KEY)");
  // The copy waits at "items", the second table, until the stop is asked.
  const std::string target = new_mysql_db("qv_stop_");
  // Not confirmed as a replacement, since the target is new. The run made it and therefore removes
  // it at the stop, where the test with an existing target keeps the incomplete one.
  const MigrationOutcome outcome = migrate_with_a_stop_at(target, "a_first OK");
  EXPECT_EQ(outcome, MigrationOutcome::stopped) << task_status().get_string("message");
  EXPECT_EQ(task_status().get_string("message"),
            "⛔️ Migration stopped. Incomplete target database " + target + " removed (was new).");
  EXPECT_FALSE(task_status().flag("cancel_requested"));
  EXPECT_FALSE(task_status().flag("running"));
  // The new target, which the copy left without its last table, is gone.
  EXPECT_EQ(mysql_scalar("", "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + target + "'"),
            "0");
  expect_audit("Migration stopped ", false);
}

// A stop that comes while the last table is copied ends the copy before it
// is complete: the run is stopped, and the new target it made is removed.
TEST_F(MigrationMysqlTest, AStopInTheLastTableEndsTheCopyCancelled) {
  // The copy of "items", the only table, waits until the stop is asked.
  const std::string target = new_mysql_db("qv_last_");
  // The mark is the line that opens the only table, so the stop is asked inside the last table and
  // not between two. A copy that looked for a stop only before each table would complete here.
  const MigrationOutcome outcome = migrate_with_a_stop_at(target, "items (1/1)");
  EXPECT_EQ(outcome, MigrationOutcome::stopped) << task_status().get_string("message");
  EXPECT_EQ(task_status().get_string("message"),
            "⛔️ Migration stopped. Incomplete target database " + target + " removed (was new).");
  EXPECT_FALSE(task_status().flag("cancel_requested"));
  EXPECT_EQ(mysql_scalar("", "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + target + "'"),
            "0");
  expect_audit("Migration stopped ", false);
}

TEST_F(MigrationMysqlTest, MariaDbToMariaDbKeepsBlobs) {
  const std::string source_db = new_mysql_db("qv_src_");
  {
    quorvane::db_engines::MysqlAdapter(mysql_).create_database(source_db);
    quorvane::db_engines::MysqlOpenOptions o;
    o.database = source_db;
    o.autocommit = true;
    auto s = quorvane::db_engines::MysqlSession::open(mysql_, o);
    s.exec("CREATE TABLE files (id INT PRIMARY KEY, body LONGBLOB)");
    // The first value is six bytes repeated 5000 times, 30,000 bytes in all, the second a single
    // byte and the third null. Together they cover long binary data, the shortest non-empty value
    // and the difference between null and empty.
    s.exec("INSERT INTO files VALUES (1, UNHEX(REPEAT('00FF0D0A5C27', 5000))), (2, UNHEX('00')), (3, NULL)");
  }
  const std::string target = source_db + "_copy";
  mysql_dbs_.push_back(target);
  MigrationRequest r = request(target);
  r.source_server_id = std::stoll(mysql_id_);
  r.source_db = source_db;
  r.target_server_id = std::stoll(mysql_id_);
  const MigrationOutcome outcome = quorvane::pipelines::run_migration(r);
  ASSERT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
  // IFNULL is needed because GROUP_CONCAT leaves out a row whose text is null, so a lost null row
  // would go unnoticed. "N" is no hex digit and cannot be mistaken for data.
  const std::string sum = "SELECT MD5(GROUP_CONCAT(id, ':', IFNULL(HEX(body), 'N') ORDER BY id)) FROM files";
  EXPECT_EQ(mysql_scalar(target, sum), mysql_scalar(source_db, sum));
  EXPECT_TRUE(migration_dir_empty());
  // Again over the copy while a session is open on it: the copy is replaced,
  // and the session its drop ended is named.
  {
    quorvane::db_engines::MysqlOpenOptions o;
    o.database = target;
    // Stays open on the target while the run replaces it. The message must count this session and
    // name its user, so the list has to be read before the drop ends it.
    auto idle = quorvane::db_engines::MysqlSession::open(mysql_, o);
    idle.exec("SELECT 1");
    r.replace_if_exists = true;
    ASSERT_EQ(quorvane::pipelines::run_migration(r), MigrationOutcome::completed) << task_status().get_string("message");
    const std::string message = task_status().get_string("message");
    EXPECT_TRUE(quorvane::core::ends_with(message, "Database " + target + " replaced. Ended 1 session on " + target +
                                                       " (" + mysql_.username + ")."))
        << message;
    EXPECT_EQ(mysql_scalar(target, sum), mysql_scalar(source_db, sum));
  }
  // The same name on the same server would replace the source: refused.
  r.target_db_name = source_db;
  r.replace_if_exists = true;
  EXPECT_EQ(quorvane::pipelines::run_migration(r), MigrationOutcome::refused);
  EXPECT_EQ(task_status().get_string("message"), "❌ Baza docelowa musi się różnić od źródłowej.");
  // Compares both databases once more: the refused run had replacement confirmed, and the source
  // would have been the one to lose its tables.
  EXPECT_EQ(mysql_scalar(source_db, sum), mysql_scalar(target, sum));
}

// "Include roles" on a route that cannot carry them: the run goes on and
// its final message, the log's last line, says why the roles stayed behind,
// on the single route and on the serial one.
TEST_F(MigrationMysqlTest, RolesThatCannotBeCarriedAreAWarningOfTheEnd) {
  auto src = source();
  src.exec("CREATE TABLE a (id int PRIMARY KEY)");
  src.exec("INSERT INTO a VALUES (1), (2)");
  const std::string maria_source = new_mysql_db("qv_rsrc_");
  quorvane::db_engines::MysqlAdapter(mysql_).create_database(maria_source);
  // A second record of the same MariaDB, so that the roles are asked for.
  const std::string maria_two = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Maria two", mysql_.host, mysql_.port, mysql_.username,
       quorvane::appdb::PgParam::bytes(token(mysql_.password)), "mysql"});
  const std::string differ = "Roles were not carried: Migracja ról między różnymi silnikami nie jest jeszcze "
                             "obsługiwana (postgres → mysql).";
  const std::string mysql_source = "Roles were not carried: MySQL and MariaDB accounts are not carried by a migration.";
  struct Case {
    const char* what;
    std::string source_id, source_db;
    bool serial;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"PostgreSQL to MariaDB", server_id_, source_db_, false, differ},
      {"MariaDB to MariaDB", mysql_id_, maria_source, false, mysql_source},
      {"a MariaDB series", mysql_id_, maria_source, true, mysql_source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty status, so the log's last line belongs to this case. The
    // reset also clears the language, which is therefore set again.
    task_status().reset();
    task_status().set("lang", "en");
    MigrationOutcome outcome;
    if (c.serial) {
      quorvane::pipelines::SerialMigrationRequest r;
      r.source_server_id = std::stoll(c.source_id);
      r.databases = {c.source_db};
      r.target_server_id = std::stoll(maria_two);
      r.replace_if_exists = true;
      r.include_roles = true;
      r.user = "alice";
      // The function does nothing but succeed, so the warning at the end of the series has to come
      // from the series itself and not from its single runs.
      outcome = quorvane::pipelines::run_migration_serial(r, [](const MigrationRequest&) {
        return MigrationOutcome::completed;
      });
    } else {
      MigrationRequest r = request(new_mysql_db("qv_roles_"));
      r.source_server_id = std::stoll(c.source_id);
      r.source_db = c.source_db;
      r.target_server_id = std::stoll(maria_two);
      r.include_roles = true;
      outcome = quorvane::pipelines::run_migration(r);
    }
    EXPECT_EQ(outcome, MigrationOutcome::completed) << task_status().get_string("message");
    const std::string message = task_status().get_string("message");
    EXPECT_TRUE(quorvane::core::ends_with(message, " ⚠️ Warning: " + c.warning)) << message;
    EXPECT_EQ(task_status().get("log").back(), message);
  }
}

TEST_F(RolesPathTest, ADumpForARemoteRepositoryGoesToTheLocalBackupFolder) {
  const std::string backups = quorvane::appdb::opt("backup_dir").value_or("");
  // Two spellings of a network share and an object store address: none of them is a folder that a
  // client program could write to directly, so the dump goes to the backup folder and the log says
  // so.
  for (const std::string root : {"//nas/share", "\\\\nas\\share", "s3://backups/qv"}) {
    SCOPED_TRACE(root);
    const std::string repo = insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"R " + root, root});
    quorvane::core::LogCapture log;
    auto dump = quorvane::pipelines::dump_roles(quorvane::repo::RecordId(std::stoll(server_id_)),
                                                quorvane::repo::RecordId(std::stoll(repo)));
    ASSERT_TRUE(dump.has_value());
    const fs::path path = dump->path;
    // Three steps up from the file lead over the server's folder and the day's folder to roles, so
    // the layout is roles/DAY/SERVER/FILE. The blank in the server's name becomes an underscore.
    EXPECT_EQ(path.parent_path().parent_path().parent_path(), fs::path(backups) / "roles");
    EXPECT_EQ(path.filename().string().rfind("roles_Main_PG_", 0), 0u) << path;
    EXPECT_TRUE(log.contains("Zrzut ról: " + root + " nie jest folderem lokalnym, zapis do " + backups));
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
    struct stat st{};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    // A dump of roles holds password hashes, so its folder is open to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700);
    EXPECT_NE(slurp_file(path).find("CREATE ROLE"), std::string::npos);
    // The next round dumps the same server, perhaps within the same second, and would have to wait
    // for another name if this file were still there.
    fs::remove(path);
  }
}

// pg_dumpall and psql get a connection time-out of their own and a limit of
// 600 s; a client that runs out of it leaves no dump behind.
TEST_F(RolesPathTest, RoleClientsRunWithAConnectTimeoutAndALimit) {
  struct Call {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::chrono::milliseconds limit;
  };
  std::vector<Call> calls;
  bool time_out = false;
  quorvane::pipelines::detail::set_roles_client_runner(
      [&](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          std::chrono::milliseconds limit) {
        calls.push_back({argv, env, limit});
        // The shape of a client that ran out of time: no exit code, no output and the time-out
        // flag set. It comes at once, so the limit of 600 seconds is tested without waiting for
        // it.
        if (time_out) return quorvane::core::RunResult{std::nullopt, "", "", true};
        return quorvane::db_engines::run_client(argv, env, limit);
      });
  // Sets the runner back however the test ends. It is declared after the variables that the runner
  // refers to, and so is destroyed before them.
  struct Reset {
    ~Reset() { quorvane::pipelines::detail::set_roles_client_runner({}); }
  } reset;
  const quorvane::repo::RecordId server(std::stoll(server_id_));
  auto dump = quorvane::pipelines::dump_roles(server);
  ASSERT_TRUE(dump.has_value());
  quorvane::pipelines::restore_roles(dump->path, server);
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::path(calls[i].argv.at(0)).filename().string(), i == 0 ? "pg_dumpall" : "psql");
    EXPECT_EQ(calls[i].env.at("PGCONNECT_TIMEOUT"), "30");
    EXPECT_EQ(calls[i].env.at("PGPASSWORD"), server_.password);
    EXPECT_EQ(calls[i].limit, std::chrono::seconds(600));
  }

  time_out = true;
  const fs::path folder = fs::path(dump->path).parent_path();
  // The first dump is removed so that the folder holds nothing but what the timed-out one leaves.
  // An empty folder afterwards then means that the partial file was cleared away too.
  fs::remove(dump->path);
  try {
    quorvane::pipelines::dump_roles(server);
    ADD_FAILURE() << "no time-out";
  } catch (const std::exception& e) {
    EXPECT_TRUE(quorvane::core::ends_with(e.what(), "' timed out after 600 seconds")) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(folder));
  const fs::path kept = folder / "roles_kept_2026-12-27_10-00-00.sql";
  std::ofstream(kept) << "SELECT 1;\n";
  try {
    quorvane::pipelines::restore_roles(kept.string(), server);
    ADD_FAILURE() << "no time-out";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "psql przekroczył limit czasu (600 s)");
  }
}

// The file name holds the second of the dump: a name that is taken, or is
// being written (NAME.part), waits for the next second; nothing is overwritten.
TEST_F(RolesPathTest, ATakenNameWaitsForTheNextSecond) {
  quorvane::core::ManualClock clock;
  // Starts a quarter into a second. The next second is then 750 ms away, and a wait that simply
  // lasted a full second would show in the numbers below.
  const auto start = std::chrono::system_clock::from_time_t(1798365600) + std::chrono::milliseconds(250);
  std::chrono::milliseconds waited{0};
  // Stands for sleeping: it adds up the time asked for and moves the clock by it, so the test
  // takes no real time and the dump sees the next second at once.
  quorvane::pipelines::detail::set_roles_clock(&clock, [&](std::chrono::milliseconds ms) {
    waited += ms;
    clock.advance(ms);
  });
  struct Reset {
    ~Reset() { quorvane::pipelines::detail::set_roles_clock(nullptr); }
  } reset;
  auto local = [&](int offset, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(start) + offset;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf);
  };
  const fs::path folder = fs::path(quorvane::appdb::opt("backup_dir").value_or("")) / "roles" /
                          local(0, "%Y-%m-%d") / "Main_PG";
  auto name = [&](int offset) { return "roles_Main_PG_" + local(offset, "%Y-%m-%d_%H-%M-%S") + ".sql"; };
  struct Case {
    std::vector<std::string> taken;  // names present before the dump
    int offset;                      // second of the dump's name; -1: none is free
    std::chrono::milliseconds wait;
  };
  // The first wait lasts to the next full second, 1000 - 250 = 750 ms, and each further one a
  // whole second: two taken names give 1750. With five names taken the dump tries seconds 0 to 4,
  // has waited 750 + 3 × 1000 = 3750, and gives up naming the fifth. A .part file blocks a name
  // just as a finished dump does.
  const std::vector<Case> cases = {
      {{}, 0, std::chrono::milliseconds(0)},
      {{name(0)}, 1, std::chrono::milliseconds(750)},
      {{name(0) + ".part"}, 1, std::chrono::milliseconds(750)},
      {{name(0), name(1)}, 2, std::chrono::milliseconds(1750)},
      {{name(0), name(1), name(2), name(3), name(4)}, -1, std::chrono::milliseconds(3750)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& n : c.taken) std::ofstream(folder / n) << "old " << n;
    clock.set(start);
    waited = std::chrono::milliseconds(0);
    try {
      auto dump = quorvane::pipelines::dump_roles(quorvane::repo::RecordId(std::stoll(server_id_)));
      ASSERT_TRUE(dump.has_value());
      EXPECT_EQ(dump->path, (folder / name(c.offset)).string());
      EXPECT_NE(slurp_file(dump->path).find("CREATE ROLE"), std::string::npos);
    } catch (const std::exception& e) {
      EXPECT_EQ(c.offset, -1) << e.what();
      // Also reached if a case that should succeed throws; the check of the offset before it then
      // fails and prints the reason.
      EXPECT_EQ(std::string(e.what()), "Nazwa pliku zrzutu ról jest zajęta: " + (folder / name(4)).string());
    }
    EXPECT_EQ(waited, c.wait);
    for (const auto& n : c.taken) EXPECT_EQ(slurp_file(folder / n), "old " + n);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      (void)entry;
      ++files;
    }
    // One file more than before for a success and none for a failure, so no partial file stayed
    // behind in either case.
    EXPECT_EQ(files, c.taken.size() + (c.offset >= 0 ? 1 : 0));
  }
}

// A roles folder leading out of the repository through a link, made before
// the dump or exchanged for one over and over while dumps are made: a dump
// either lands in the folder itself or fails, told; nothing, a partial
// file neither, ever reaches the folder outside.
TEST_F(RolesPathTest, ADumpIntoAFolderLinkedOutOfTheRepositoryPutsNothingOutside) {
  quorvane::core::ManualClock clock;
  clock.set(std::chrono::system_clock::from_time_t(1798365600));
  // Many dumps follow one another within the same second below and each needs a free name. Moving
  // the clock instead of sleeping lets them have it without delay.
  quorvane::pipelines::detail::set_roles_clock(&clock, [&](std::chrono::milliseconds ms) { clock.advance(ms); });
  // Plays pg_dumpall: it writes a small dump to the file named after "-f" and reports success.
  // Each file has the same known text, so a file that was only partly written can be recognised.
  quorvane::pipelines::detail::set_roles_client_runner(
      [](const std::vector<std::string>& argv, const std::map<std::string, std::string>&, std::chrono::milliseconds) {
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
          if (argv[i] == "-f") std::ofstream(argv[i + 1]) << "-- roles\nCREATE ROLE kept;\n";
        return quorvane::core::RunResult{0, "", "", false};
      });
  struct Reset {
    ~Reset() {
      quorvane::pipelines::detail::set_roles_clock(nullptr);
      quorvane::pipelines::detail::set_roles_client_runner({});
    }
  } reset;
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  const fs::path roles = fs::path(quorvane::appdb::opt("backup_dir").value_or("")) / "roles";
  const fs::path folder = roles / day / "Main_PG";
  const fs::path outside = data_dir_ / "roles-outside";
  const quorvane::repo::RecordId server(std::stoll(server_id_));
  // The link is placed at two depths, as the day's folder and as the server's folder inside it, so
  // checking only the last step of the path would not be enough.
  for (const fs::path& link : {roles / day, folder}) {
    SCOPED_TRACE(link.string());
    fs::remove_all(roles);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    try {
      quorvane::pipelines::dump_roles(server);
      ADD_FAILURE() << "dumped through a link";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("leads out of the repository through a link"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(quorvane::test_support::entries_under(outside), std::vector<std::string>{});
  }
  fs::remove_all(roles);
  fs::create_directories(folder);
  // Makes dumps while the folder is exchanged for a link and back. A dump that fails during this
  // is allowed; the function answers with the names of those that said they succeeded.
  std::vector<std::string> dumped = quorvane::test_support::place_during_link_swaps(folder, outside, [&] {
    auto dump = quorvane::pipelines::dump_roles(server);
    if (!dump) throw std::runtime_error("the roles dump answered nothing");
    return fs::path(dump->path).filename().string();
  });
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(folder)) {
    kept.push_back(e.path().filename().string());
    EXPECT_EQ(slurp_file(e.path()), "-- roles\nCREATE ROLE kept;\n") << e.path();
  }
  std::sort(kept.begin(), kept.end());
  std::sort(dumped.begin(), dumped.end());
  // Works in both directions: each dump that reported success has its file in the folder, and no
  // file is there that belongs to a dump which reported failure.
  EXPECT_EQ(kept, dumped);
  // Without this the test would pass if every dump had failed, as two empty lists are equal.
  EXPECT_FALSE(dumped.empty());
}

TEST_F(RolesPathTest, ListingNamesTheServerOfEachDumpNewestFirst) {
  const fs::path root = fs::path(quorvane::appdb::opt("backup_dir").value_or("")) / "roles" / "2026-12-27" / "x";
  fs::create_directories(root);
  // The name in the listing is what stands between "roles_" and the date, and may hold underscores
  // itself, as in "my_server". A name with only one part after "roles_" gives "default".
  const std::vector<std::pair<std::string, std::string>> files = {
      {"roles_ahost_2026-12-27.sql", "ahost"},
      {"roles_x.sql", "default"},
      {"roles_my_server_2026-12-27_10-00-00.sql", "my_server"},
      {"roles_db1_2026-12-27_11-00-00.sql", "db1"},
  };
  const auto now = fs::file_time_type::clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ofstream(root / files[i].first) << "SELECT 1;\n";
    // The files are 10, 9, 8 and 7 hours old in this order, so the last is the newest and the
    // listing must be the reverse of the list: entry 0 is files[3]. The times are set by hand
    // because files written one after another could have equal ones.
    fs::last_write_time(root / files[i].first, now - std::chrono::hours(10 - static_cast<int>(i)));
  }
  std::ofstream(root / "notes.txt") << "x";
  const json list = quorvane::pipelines::list_role_dumps();
  ASSERT_EQ(list.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& expected = files[files.size() - 1 - i];
    EXPECT_EQ(list[i]["filename"], expected.first);
    EXPECT_EQ(list[i]["server_name"], expected.second);
  }
}

}  // namespace

namespace {

// Role work with fake client programs found as the newest client on the
// search path: each records its arguments and environment.
class RolesClientTest : public RolesPathTest {
 protected:
  // Puts four scripts into a folder and tells the client search about them. The search goes
  // through the fake file system, so the clients installed on the machine are not found.
  void SetUp() override {
    RolesPathTest::SetUp();
    if (IsSkipped()) return;
    bin_ = data_dir_ / "pgbin";
    fs::create_directories(bin_);
    for (const char* tool : {"pg_dump", "psql", "pg_dumpall", "pg_restore"}) {
      const fs::path p = bin_ / tool;
      std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << p.string() << ".argv'\nenv > '" << p.string()
                       << ".env'\n";
      fs::permissions(p, fs::perms::owner_all);
      // The version is far above real ones, so the search prefers these scripts wherever it takes
      // the newest client.
      fake_.add_program(p.string(), std::string(tool) + " (PostgreSQL) 99.1");
    }
    fake_.put_on_path("pg_dump", (bin_ / "pg_dump").string());
    // A scan made by an earlier test would be answered from the cache, with paths of the real
    // clients.
    quorvane::db_engines::detail::reset_client_scan_cache();
    quorvane::db_engines::detail::set_pg_tools_file_system(&fake_);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      // The file system is a member of this fixture, so the pointer to it is taken away first. The
      // cache goes next, as it may still name scripts in a folder that will be deleted.
      quorvane::db_engines::detail::set_pg_tools_file_system(nullptr);
      quorvane::db_engines::detail::reset_client_scan_cache();
    }
    RolesPathTest::TearDown();
  }
  // Appends `body` to the fake `tool`.
  void program_body(const char* tool, const std::string& body) { std::ofstream(bin_ / tool, std::ios::app) << body << "\n"; }
  std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Tells a variable that is set but empty, which gives an empty string, from one that is not in
  // the environment at all, which gives "<unset>".
  std::string env_value(const char* tool, const std::string& name) {
    for (const std::string& l : lines(bin_ / (std::string(tool) + ".env")))
      if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
    return "<unset>";
  }

  fs::path bin_;
  quorvane::tests::FakeClientFs fake_;
};

TEST_F(RolesClientTest, RestoreReachesTheChosenServerAndReportsPsqlAsCaptured) {
  const fs::path folder = fs::path(quorvane::appdb::opt("backup_dir").value_or("")) / "roles" / "2026-12-27" / "x";
  fs::create_directories(folder);
  const fs::path file = folder / "roles_x_2026-12-27_10-00-00.sql";
  std::ofstream(file) << "CREATE ROLE qv_someone;\n";
  // The psql answer: its exit status, and its error output from a file.
  program_body("psql", "cat '" + (bin_ / "psql.stderr").string() + "' >&2\nexit $(cat '" +
                           (bin_ / "psql.code").string() + "')");
  const std::string maria = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Maria", "127.0.0.1", "1", "maria_user", quorvane::appdb::PgParam::bytes(token("maria-secret")), "mysql"});
  struct Case {
    const char* what;
    quorvane::repo::RecordId target;
    std::vector<std::pair<std::string, std::string>> settings;
    int code;
    std::string stderr_text;
    std::string host, port, user, password;
    std::string error;  // empty: restored
  };
  // Covers where the connection comes from (the settings for id 0, a record, or nothing chosen)
  // and how psql's answer is told. The error text keeps its final line break, and without any
  // output a fixed phrase takes its place.
  const std::vector<Case> cases = {
      {"id 0 is the default connection",
       quorvane::repo::RecordId(0),
       {{"db_host", "127.0.0.1"},
        {"db_port", "1"},
        {"db_user", "qv_admin"},
        {"db_password", "settings-secret"},
        {"db_server_active", "1"}},
       0, "", "127.0.0.1", "1", "qv_admin", "settings-secret", ""},
      {"without an active server nothing falls back to the application database",
       quorvane::repo::RecordId(),
       {{"db_host", ""}, {"db_port", ""}, {"db_user", ""}, {"db_password", ""}, {"db_server_active", ""}},
       0, "", "", "", "", "", "Nie wybrano serwera."},
      {"a MySQL record goes through psql without its password",
       quorvane::repo::RecordId(std::stoll(maria)),
       {},
       0, "", "127.0.0.1", "1", "maria_user", "", ""},
      {"error output is kept as captured",
       quorvane::repo::RecordId(std::stoll(maria)),
       {},
       1, "ERROR:  boom\n", "127.0.0.1", "1", "maria_user", "", "psql zakończył się kodem 1: ERROR:  boom\n"},
      {"no output at all",
       quorvane::repo::RecordId(std::stoll(maria)),
       {},
       2, "", "127.0.0.1", "1", "maria_user", "", "psql zakończył się kodem 2: Nieznany błąd"},
  };
  const char* own_password = std::getenv("PGPASSWORD");
  const std::string before = own_password ? own_password : "<unset>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The active server's values as the runtime settings hold them.
    quorvane::appdb::load_runtime_settings();
    // Works on a copy of the table and puts it back whole. Only keys that are already in it are
    // changed; the settings are loaded afresh at the start of each case, so the changes of the one
    // before do not carry over.
    auto table = *quorvane::appdb::runtime_settings();
    for (const auto& [key, value] : c.settings) {
      auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == key; });
      if (it != table.end()) it->second = value;
    }
    quorvane::appdb::detail::set_runtime_settings(table);
    std::ofstream(bin_ / "psql.code") << c.code;
    std::ofstream(bin_ / "psql.stderr") << c.stderr_text;
    // Removed before the call, so that the file's presence afterwards shows whether psql was
    // started in this case.
    fs::remove(bin_ / "psql.argv");
    if (c.error.empty()) {
      const auto result = quorvane::pipelines::restore_roles(file.string(), c.target);
      EXPECT_TRUE(result.ok);
      EXPECT_TRUE(result.warnings.empty());
    } else {
      try {
        quorvane::pipelines::restore_roles(file.string(), c.target);
        ADD_FAILURE() << "restored";
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
    if (c.host.empty()) {
      EXPECT_FALSE(fs::exists(bin_ / "psql.argv"));  // refused before psql
      continue;
    }
    const std::vector<std::string> argv = lines(bin_ / "psql.argv");
    // Eleven arguments, of which the first nine are compared: -X keeps a user's psqlrc out, then
    // come user, host, port and the database "postgres". The password must not be among them and
    // is checked in the environment instead.
    ASSERT_EQ(argv.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 9),
              (std::vector<std::string>{"-X", "-U", c.user, "-h", c.host, "-p", c.port, "-d", "postgres"}));
    // For the MySQL record the expected value is empty, which differs from "<unset>": the variable
    // is given to psql, but without the record's password.
    EXPECT_EQ(env_value("psql", "PGPASSWORD"), c.password);
  }
  const char* after = std::getenv("PGPASSWORD");
  // The password is meant for the child process only. The test's own environment must be the same
  // after the calls as before, or other clients started later would inherit it.
  EXPECT_EQ(after ? after : "<unset>", before);
}

TEST_F(RolesClientTest, ADumpNeverReplacesADumpThatTookItsNameMeanwhile) {
  // The fake pg_dumpall writes its dump (into a private file of its own,
  // named as the NAME.part claimed in the roles folder) and, meanwhile,
  // another dump of the same name appears in the roles folder.
  const std::string roles = (fs::path(quorvane::appdb::opt("backup_dir").value_or("")) / "roles").string();
  // "$9" is the file that pg_dumpall is told to write, its ninth and last argument. The loop looks
  // in the day and server folders for a file of the same base name and writes OLD under that name
  // without ".part", then puts NEW into its own file.
  program_body("pg_dumpall", "f=\"$9\"\nfor p in '" + roles +
                                 "'/*/*/\"$(basename \"$f\")\"; do printf 'OLD' > \"${p%.part}\"; done\n"
                                 "printf 'NEW' > \"$f\"");
  const auto dump = quorvane::pipelines::dump_roles(quorvane::repo::RecordId(std::stoll(server_id_)));
  ASSERT_TRUE(dump.has_value());
  const std::vector<std::string> argv = lines(bin_ / "pg_dumpall.argv");
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(argv[0], "--roles-only");
  const std::string claimed = fs::path(argv[8]).filename().string();
  // Five characters, ".part", are cut off to get the name that the dump wanted first and that was
  // taken from it meanwhile.
  const fs::path first = fs::path(dump->path).parent_path() / claimed.substr(0, claimed.size() - 5);  // without ".part"
  EXPECT_FALSE(fs::exists(fs::path(dump->path).parent_path() / claimed));
  EXPECT_EQ(slurp_file(first), "OLD");
  EXPECT_NE(fs::path(dump->path), first);
  EXPECT_EQ(fs::path(dump->path).parent_path(), first.parent_path());
  // Both dumps exist side by side with their own text: the late one was neither overwritten nor
  // lost, and the new one moved on to another name in the same folder.
  EXPECT_EQ(slurp_file(dump->path), "NEW");
  struct stat st{};
  ASSERT_EQ(::stat(dump->path.c_str(), &st), 0);
  // Readable and writable by the owner only, since the file holds password hashes. The private
  // file that pg_dumpall wrote to must be gone as well.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(argv[8]));
  EXPECT_EQ(env_value("pg_dumpall", "PGCONNECT_TIMEOUT"), "30");
}

TEST_F(RolesPathTest, ListingTakesEveryRolesScriptAndItsLabel) {
  const fs::path root = fs::path(quorvane::appdb::opt("backup_dir").value_or("")) / "roles";
  fs::create_directories(root / "2026-12-27" / "deep" / "er");
  // Shows how far the rules for names reach. A file counts when "roles_" stands anywhere in its
  // name and it ends in ".sql", at any depth. The first part up to an underscore is dropped
  // whatever it is, so "archive_roles_srv_…" is listed as "roles_srv", and a ".sql" inside the
  // name is taken out: "a.sqlhost" becomes "ahost".
  const std::map<std::string, std::string> listed = {
      {"roles_a.sqlhost_2024-05-01_10-00-00.sql", "ahost"},
      {"archive_roles_srv_2024-05-01_10-00-00.sql", "roles_srv"},
      {"roles_db1_x.sql", "db1"},
      {"roles_x.sql", "default"},
  };
  std::ofstream(root / "roles_x.sql") << "x";
  std::ofstream(root / "2026-12-27" / "roles_db1_x.sql") << "x";
  std::ofstream(root / "2026-12-27" / "deep" / "er" / "roles_a.sqlhost_2024-05-01_10-00-00.sql") << "x";
  std::ofstream(root / "2026-12-27" / "deep" / "archive_roles_srv_2024-05-01_10-00-00.sql") << "x";
  // Capitals count, in the beginning as in the ending; another ending after ".sql" or a name
  // without "roles_" keeps a file off the list. The comparison of the whole map below fails if one
  // of these appears.
  for (const char* skipped : {"ROLES_x.sql", "roles_x.SQL", "roles_x.sql.bak", "dump.sql"})
    std::ofstream(root / "2026-12-27" / skipped) << "x";
  std::map<std::string, std::string> got;
  for (const json& d : quorvane::pipelines::list_role_dumps())
    got[d["filename"].get<std::string>()] = d["server_name"].get<std::string>();
  EXPECT_EQ(got, listed);
}

TEST_F(MigrationMysqlTest, CrossEngineReportCellsAreGroupedNumbers) {
  const std::string target = new_mysql_db("qv_ce_");
  target_id_ = mysql_id_;
  ASSERT_EQ(quorvane::pipelines::run_migration(request(target)), MigrationOutcome::completed)
      << task_status().get_string("message");
  const auto files = report_files("migration_" + source_db_);
  ASSERT_EQ(files.size(), 2u);
  // The reports are named after the source, and the .csv sorts first. It is looked up again by
  // name to be read, since the list has no paths.
  const std::string csv = slurp(*std::find_if(
      fs::recursive_directory_iterator(data_dir_), fs::recursive_directory_iterator(),
      [&](const fs::directory_entry& e) { return e.path().filename() == files[0]; }));
  // One table (the fixture's items) of 2000 rows.
  EXPECT_NE(csv.find("2 000"), std::string::npos) << csv;
}

}  // namespace
