// Start-up recovery on the test PostgreSQL: which running rows are closed,
// how, the partial test-restore reports, and the reload of the recent list.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/staging.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "integration/pipelines/private_pg_cluster.hpp"
#include "jobs_db_fixture.hpp"
#include "test_scratch.hpp"

namespace quorvane::jobs {
namespace {

struct ReportCall {
  core::json rows;
  std::string user;
  TestRestoreReportOptions options;
};

class RecoveryTest : public testing::JobsDbTest {
 protected:
  void SetUp() override {
    JobsDbTest::SetUp();
    if (IsSkipped()) return;
    calls.clear();
    fail_for.clear();
    set_test_restore_report_function([this](const core::json& rows, const std::string& user,
                                            const TestRestoreReportOptions& options) {
      if (!fail_for.empty() && options.plan_name.find(fail_for) != std::string::npos) {
        throw core::RuntimeFailure("report store is full");
      }
      calls.push_back({rows, user, options});
    });
  }
  void TearDown() override {
    set_test_restore_report_function(nullptr);
    JobsDbTest::TearDown();
  }

  // A row left running by an earlier process: started an hour ago, its last
  // heartbeat long past, written by no process this test knows.
  static void insert_stale(const std::string& id, const std::optional<std::string>& message,
                           const std::optional<std::string>& details = std::nullopt,
                           const std::optional<std::string>& label = std::nullopt,
                           std::optional<long long> plan_id = std::nullopt,
                           std::optional<double> started = std::nullopt) {
    const double now = now_epoch();
    exec("INSERT INTO operation_jobs (id, label, plan_id, status, message, started_at, details_json, heartbeat_at, "
         "owner_host, owner_process) VALUES ($1, $2, $3, 'running', $4, $5, $6, $7, 'other-host', '1-1')",
         {id, appdb::PgParam(label), appdb::PgParam(plan_id), appdb::PgParam(message),
          appdb::PgParam(started ? std::optional<std::string>(fmt::format("{:.6f}", *started))
                                 : std::optional<std::string>(fmt::format("{:.6f}", now - 3600))),
          appdb::PgParam(details), fmt::format("{:.6f}", now - 3000)});
  }
  static core::json row(const std::string& id) { return *get_operation_job_from_db(id); }

  std::vector<ReportCall> calls;
  std::string fail_for;
};

TEST_F(RecoveryTest, AStaleRowIsClosedAndHeadsTheRecentList) {
  exec("INSERT INTO operation_jobs (id, status, started_at, finished_at) VALUES ('older', 'ok', 1, 2)");
  insert_stale("stale-shop", "Backing up shop");
  ASSERT_TRUE(acquire_job("live-here", "Backup here"));
  maybe_persist_running_job("live-here", true);
  ASSERT_EQ(count("id = 'live-here' AND finished_at IS NULL"), 1);

  core::LogCapture log;
  hydrate_recent_jobs_from_db();

  const core::json closed = row("stale-shop");
  EXPECT_EQ(closed["status"], "error");
  EXPECT_EQ(closed["phase"], "interrupted");
  EXPECT_EQ(closed["message"], "Backing up shop — interrupted (application restarted before the job finished)");
  // Its time ends at its last heartbeat (50 minutes before this start).
  EXPECT_EQ(closed["elapsed_sec"].get<long long>(), 600);
  EXPECT_NEAR(closed["finished_at"].get<double>(), now_epoch() - 3000, 5.0) << closed.dump();
  EXPECT_TRUE(log.contains("operation_jobs: oznaczono 1 zadań przerwanych restartem"));

  // The job of this process stays running, in memory and in the table.
  EXPECT_EQ(count("id = 'live-here' AND status = 'running' AND finished_at IS NULL"), 1);
  EXPECT_TRUE(active_job("live-here"));

  const core::json recent = recent_jobs_snapshot(12);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["id"], "stale-shop");
  EXPECT_EQ(recent[0]["status"], "error");
  EXPECT_EQ(recent[0]["phase"], "interrupted");
  EXPECT_EQ(recent[1]["id"], "older");
  EXPECT_TRUE(calls.empty());
}

// A killed run's time ends where its process was last heard of, and the runs
// that write history lines get theirs, under the database they worked on.
TEST_F(RecoveryTest, AKilledRunEndsAtItsLastHeartbeatWithItsHistoryLine) {
  const auto dir = test_support::new_scratch_dir("qv_recovery_history_");
  set_history_path(dir / "history.csv");
  ensure_history_file();
  const double now = now_epoch();
  struct Case {
    std::string id, kind;
    std::optional<double> started, beat;
    std::optional<std::string> current_item, scope, details, started_by;
    long long elapsed;
    std::string line;  // "" when no history line is written
  };
  const Case cases[] = {
      {"k-restore", "restore", now - 900, now - 600, "shop_copy", R"([{"server_id":2,"databases":["shop","shop_copy"]}])",
       R"([{"db":"shop_copy","file":"shop_2026.ozk"}])", "alice", 300,
       ",Restore,shop_copy,shop_2026.ozk,INTERRUPTED,alice"},
      {"k-migration", "migration", now - 500, now - 480, std::nullopt, R"([{"server_id":3,"databases":["crm2"]}])",
       std::nullopt, std::nullopt, 20, ",Migration,crm2,-,INTERRUPTED,system"},
      // No heartbeat: started plus the time it had run.
      {"k-nobeat", "upload", now - 700, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "bob", 40, ""},
      {"k-testdb", "test_database", now - 1000, now - 400, "shop_test", std::nullopt, std::nullopt, "bob", 600,
       ",CreateTestDB,shop_test,-,INTERRUPTED,bob"},
  };
  const auto num = [](std::optional<double> v) {
    return appdb::PgParam(v ? std::optional<std::string>(fmt::format("{:.6f}", *v)) : std::nullopt);
  };
  for (const Case& c : cases) {
    exec("INSERT INTO operation_jobs (id, kind, status, started_at, heartbeat_at, elapsed_sec, current_item, "
         "scope_json, details_json, started_by, owner_host, owner_process) "
         "VALUES ($1, $2, 'running', $3, $4, $5, $6, $7, $8, $9, 'other-host', '1-1')",
         {c.id, c.kind, num(c.started), num(c.beat), c.beat ? std::string("0") : std::to_string(c.elapsed),
          appdb::PgParam(c.current_item), appdb::PgParam(c.scope), appdb::PgParam(c.details),
          appdb::PgParam(c.started_by)});
  }
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 4);
  std::ifstream in(dir / "history.csv");
  const std::string history{std::istreambuf_iterator<char>(in), {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::json closed = row(c.id);
    EXPECT_NEAR(closed["elapsed_sec"].get<double>(), static_cast<double>(c.elapsed), 1.0);
    EXPECT_EQ(history.find("," + c.id), std::string::npos);
    if (!c.line.empty()) {
      EXPECT_NE(history.find(c.line + "\n"), std::string::npos) << history;
    }
  }
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 4) << history;  // the header and three lines
  set_history_path({});
}

TEST_F(RecoveryTest, ClosedMessagesTable) {
  insert_stale("empty", "");
  insert_stale("null", std::nullopt);
  insert_stale("long", std::string(1990, 'm'));
  insert_stale("nostart", "x", std::nullopt, std::nullopt, std::nullopt, 0.0);
  exec("UPDATE operation_jobs SET started_at = NULL WHERE id = 'nostart'");
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 4);
  EXPECT_EQ(row("empty")["message"], "Interrupted (application restarted before the job finished)");
  EXPECT_EQ(row("null")["message"], "Interrupted (application restarted before the job finished)");
  const std::string long_message = row("long")["message"];
  std::size_t characters = 0;
  for (unsigned char c : long_message) characters += (c & 0xC0) != 0x80;
  EXPECT_EQ(characters, 2000u);
  EXPECT_EQ(long_message.substr(1990), " — interru");
  EXPECT_EQ(row("nostart")["elapsed_sec"], 0);
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
}

// A closed row ends on its message: the interruption is the last line of
// its log, whole, whatever the log held before; a sentence added later
// takes that line's place.
TEST_F(RecoveryTest, AClosedRowEndsOnItsMessage) {
  const std::string suffix = " — interrupted (application restarted before the job finished)";
  const std::string long_progress = "📥 " + std::string(300, 'p');
  struct Case {
    std::string id;
    std::optional<std::string> message, log;
    std::vector<std::string> tail;  // the log's last lines once closed
  };
  const Case cases[] = {
      {"no-log", "Backing up shop", std::nullopt, {"Backing up shop" + suffix}},
      {"empty-log", std::nullopt, "[]", {"Interrupted (application restarted before the job finished)"}},
      {"earlier-line", "Importing shop", R"(["Importing shop", "[restore] CREATE TABLE"])",
       {"Importing shop", "[restore] CREATE TABLE", "Importing shop" + suffix}},
      {"long", long_progress, "[\"" + long_progress.substr(0, 242) + "\"]", {long_progress + suffix}},
      {"broken-log", "x", "not json", {"x" + suffix}},
  };
  for (const Case& c : cases) {
    insert_stale(c.id, c.message);
    exec("UPDATE operation_jobs SET log_json = $1 WHERE id = $2", {appdb::PgParam(c.log), c.id});
  }
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::json closed = row(c.id);
    const core::json log = closed["log_json"].is_string() ? core::json::parse(closed["log_json"].get<std::string>())
                                                          : core::json();
    ASSERT_TRUE(log.is_array()) << closed.dump();
    ASSERT_GE(log.size(), c.tail.size()) << log.dump();
    EXPECT_EQ(std::vector<core::json>(log.end() - static_cast<long>(c.tail.size()), log.end()),
              std::vector<core::json>(c.tail.begin(), c.tail.end()));
    EXPECT_EQ(log.back(), closed["message"]);
  }
  // What becomes of its databases later is the last line in its place.
  add_to_ended_job_message("no-log", "Removed database shop_x left by the interrupted run.");
  const core::json later = core::json::parse(row("no-log")["log_json"].get<std::string>());
  EXPECT_EQ(later, core::json::array({"Backing up shop" + suffix + " Removed database shop_x left by the interrupted run."}));
}

// A run killed once it has written its final message is closed as that
// message tells (done, failed or stopped), its message as it was; the row
// says so from the moment the message is written. A database's end within a
// series, or an end the job went on after, is no end of the job: that row is
// closed as interrupted.
TEST_F(RecoveryTest, ARunKilledAfterItsFinalMessageIsClosedAsThatMessageTells) {
  const std::string suffix = " — interrupted (application restarted before the job finished)";
  struct Case {
    std::string id, message;
    bool error, in_series;
    std::optional<std::string> later;  // a message the job wrote after it
    std::string status, phase, closed_message;
  };
  const Case cases[] = {
      {"ended-ok", "✅ Restored shop. Database shop replaced.", false, false, {}, "ok", "done",
       "✅ Restored shop. Database shop replaced."},
      {"ended-error", "❌ Restore error: no space left", true, false, {}, "error", "error",
       "❌ Restore error: no space left"},
      {"ended-stopped", "⛔️ Operation cancelled. Database shop is unchanged.", true, false, {}, "cancelled",
       "cancelled", "⛔️ Operation cancelled. Database shop is unchanged."},
      {"series-one", "✅ Migration completed: a → a2", false, true, {}, "error", "interrupted",
       "✅ Migration completed: a → a2" + suffix},
      {"went-on", "✅ Migration completed: a → a2", false, false, "🔄 Migration: b", "error", "interrupted",
       "🔄 Migration: b" + suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(acquire_job(c.id, "Run", {{"kind", "restore"}, {"takes_slot", false}}));
    {
      JobThreadScope scope(c.id);
      std::optional<SeriesRunScope> series;
      if (c.in_series) series.emplace();
      task_status().update_and_log({{"message", c.message}, {"running", false}, {"error", c.error}}, c.message);
      if (c.later) task_status().update({{"message", *c.later}, {"running", true}});
    }
    // Written at once: a process killed a moment later leaves it.
    EXPECT_EQ(count("id = '" + c.id + "' AND end_status IS " +
                    (c.phase == "interrupted" ? std::string("NULL") : "NOT NULL")),
              1);
    // The process is gone before its job's end: its row is another's now.
    drop_unstarted_job(c.id);
    exec("UPDATE operation_jobs SET owner_host = 'other-host', owner_process = '1-1', heartbeat_at = $1 WHERE id = $2",
         {fmt::format("{:.6f}", now_epoch() - 3000), c.id});
  }
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::json closed = row(c.id);
    EXPECT_EQ(closed["status"], c.status);
    EXPECT_EQ(closed["phase"], c.phase);
    EXPECT_EQ(closed["message"], c.closed_message);
    const core::json log = core::json::parse(closed["log_json"].get<std::string>());
    ASSERT_TRUE(log.is_array() && !log.empty());
    EXPECT_EQ(log.back(), closed["message"]);
  }
  EXPECT_EQ(count("end_status IS NOT NULL"), 0);
}

// A run's end is in its row before anything in memory shows it: while the
// row cannot be written (another session holds it), the record still shows
// the message before, and a beat of the heartbeat asked meanwhile never
// writes that earlier message over the end once it is in.
TEST_F(RecoveryTest, ARunsEndIsInItsRowBeforeItIsShown) {
  const std::string id = "end-held";
  const std::string end = "✅ Backup completed: shop";
  ASSERT_TRUE(acquire_job(id, "backup:shop", {{"kind", "backup"}, {"takes_slot", false}}));
  touch_job(id, {.message = "📤 Uploading backup to repository: shop.ozk"});
  maybe_persist_running_job(id, true);
  ASSERT_EQ(count("id = '" + id + "' AND message LIKE '📤%'"), 1);

  auto holder = appdb::app_db_connect(5);
  holder.begin();
  holder.exec("SELECT 1 FROM operation_jobs WHERE id = $1 FOR UPDATE", {id});
  std::thread run([&] {
    JobThreadScope scope(id);
    task_status().update_and_log({{"message", end}, {"running", false}, {"error", false}}, end);
  });
  // The run's write waits for the row.
  const auto waiting = [] {
    return std::stoll(exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                           "wait_event_type = 'Lock' AND query LIKE 'INSERT INTO operation_jobs%'")
                          .at(0, 0)
                          .value());
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(waiting(), 1);
  EXPECT_EQ(active_job(id).value_or(core::json::object()).value("message", ""),
            "📤 Uploading backup to repository: shop.ozk");
  std::thread beat([&] { maybe_persist_running_job(id, true); });
  holder.commit();
  run.join();
  beat.join();
  EXPECT_EQ(active_job(id).value_or(core::json::object()).value("message", ""), end);
  const core::json stored = row(id);
  EXPECT_EQ(stored["message"], end);
  EXPECT_EQ(count("id = '" + id + "' AND end_status = 'ok'"), 1);
  // Its line went in the same write: the row's log ends on it.
  const core::json log = core::json::parse(stored["log_json"].get<std::string>());
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log.back(), end);
  drop_unstarted_job(id);
}

// A backup killed once its archive was placed whole (its record names the
// archive) is closed as kept: done, "ok", a message that says the backup
// completed and why the run did not finish, ending its log. A backup whose
// record names no archive, one whose named row is a stop, and a server
// backup (a series) are closed as interrupted, as before.
TEST_F(RecoveryTest, AKilledBackupWhoseRecordNamesItsWholeArchiveIsClosedAsKept) {
  const std::string suffix = " — interrupted (application restarted before the job finished)";
  const core::json archive_row = core::json::array(
      {{{"db", "shop"}, {"status", "OK"}, {"file", "shop_2026.ozk"}, {"size_kb", 12}, {"repository_id", 3}}});
  struct Case {
    std::string id, kind, message;
    std::optional<core::json> details;
    bool kept;
  };
  const Case cases[] = {
      {"kept-after-line", "backup", "✅ Backup completed: shop, file: shop_2026.ozk → /repo/shop_2026.ozk",
       archive_row, true},
      {"kept-in-upload", "backup", "📤 Uploading backup to repository: shop_2026.ozk (12 kB)", archive_row, true},
      {"no-archive", "backup", "📤 Uploading backup to repository: shop_2026.ozk (12 kB)", std::nullopt, false},
      {"stopped-row", "backup", "⛔️ Stop request for job: stopped-row",
       core::json::array({{{"db", "shop"}, {"status", "CANCELLED"}, {"file", "shop_2026.ozk"}}}), false},
      {"series", "server_backup", "📦 Backup database 1/2: shop", archive_row, false},
  };
  for (const Case& c : cases) {
    insert_stale(c.id, c.message, c.details ? std::optional<std::string>(c.details->dump()) : std::nullopt);
    exec("UPDATE operation_jobs SET kind = $1, log_json = $2 WHERE id = $3",
         {c.kind, core::json::array({"🔄 Backup: shop", c.message}).dump(), c.id});
  }
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 5);
  const std::string kept = "✅ " + task_msg("Backup completed: {db}", {{"db", "shop"}}) +
                           EndWarnings::sentence_of({task_msg(
                               "The application restarted before the run was finished: the archive {file} was "
                               "stored whole and is kept.",
                               {{"file", "shop_2026.ozk"}})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::json closed = row(c.id);
    EXPECT_EQ(closed["status"], c.kept ? "ok" : "error");
    EXPECT_EQ(closed["phase"], c.kept ? "done" : "interrupted");
    EXPECT_EQ(closed["message"], c.kept ? kept : c.message + suffix);
    const core::json log = core::json::parse(closed["log_json"].get<std::string>());
    ASSERT_TRUE(log.is_array() && !log.empty());
    EXPECT_EQ(log.back(), closed["message"]);
    // Told once: the interrupted line is not left before the kept one.
    EXPECT_EQ(std::count(log.begin(), log.end(), core::json(c.message + suffix)), c.kept ? 0 : 1);
  }
}

// A closed row of this host takes the partial roles dump its run named,
// and nothing else: not a link, not a file of another shape, not the file
// another host's row names.
TEST_F(RecoveryTest, AClosedRowTakesItsPartialRolesDump) {
  namespace fs = std::filesystem;
  const fs::path root = fs::weakly_canonical(test_support::new_scratch_dir("qv_roles_part_"));
  const fs::path folder = root / "roles" / "2026-12-29" / "srv";
  fs::create_directories(folder);
  const fs::path part = folder / "roles_srv_2026-12-29_10-00-00.sql.part";
  const fs::path others = folder / "roles_srv_2026-12-29_10-00-01.sql.part";
  const fs::path shaped_not = folder / "notes.sql.part";
  const fs::path target = root / "keep.txt";
  const fs::path link = folder / "roles_srv_2026-12-29_10-00-02.sql.part";
  const fs::path deep = root / "roles" / "roles_srv.sql.part";
  for (const auto& p : {part, others, shaped_not, target, deep}) std::ofstream(p) << "";
  fs::create_symlink(target, link);
  const auto entries = [](std::initializer_list<fs::path> paths) {
    core::json list = core::json::array();
    for (const auto& p : paths) list.push_back(roles_part_staging_entry(p.string()));
    return list.dump();
  };
  const double now = now_epoch();
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process, staging_json) "
       "VALUES ('roles-here', 'running', $1, $2, $3, '999999999-1', $4), "
       "('roles-there', 'running', $1, $2, 'other-host', '999999999-1', $5)",
       {fmt::format("{:.6f}", now - 600), fmt::format("{:.6f}", now - 300), process_host(),
        entries({part, shaped_not, link, deep, folder / ".." / "srv" / "roles_x.sql.part"}), entries({others})});
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 2);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(others));
  EXPECT_TRUE(fs::exists(shaped_not));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(deep));
  fs::remove_all(root);
}

TEST_F(RecoveryTest, LiveRowsOfOtherConsolesAndOfThisProcessStayOpen) {
  const double now = now_epoch();
  // Another console's job with a fresh heartbeat.
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process) "
       "VALUES ('other-live', 'running', $1, $2, 'other-host', '1-1')",
       {fmt::format("{:.6f}", now - 3600), fmt::format("{:.6f}", now - 5)});
  // A job written by this process, not in the registry any more.
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process) "
       "VALUES ('mine', 'running', $1, $2, $3, $4)",
       {fmt::format("{:.6f}", now - 3600), fmt::format("{:.6f}", now - 5000), process_host(), process_token()});
  // This host's earlier process (a pid that no longer runs), fresh heartbeat.
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process) "
       "VALUES ('earlier-here', 'running', $1, $2, $3, '999999999-1')",
       {fmt::format("{:.6f}", now - 3600), fmt::format("{:.6f}", now - 5), process_host()});
  // A row that started after this process did.
  exec("INSERT INTO operation_jobs (id, status, started_at) VALUES ('young', 'running', $1)",
       {fmt::format("{:.6f}", process_started_at() + 1)});
  // A console of the same host name whose pids are counted in another pid
  // space (another container): a pid of its own that is free here says
  // nothing, its fresh heartbeat does; one whose beats stopped is closed.
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process) "
       "VALUES ('twin-live', 'running', $1, $2, $3, '999999999-1-17'), "
       "('twin-gone', 'running', $1, $4, $3, '999999999-1-17')",
       {fmt::format("{:.6f}", now - 3600), fmt::format("{:.6f}", now - 5), process_host(),
        fmt::format("{:.6f}", now - 600)});
  // This host's earlier process that ended unreaped (a zombie), and a live
  // process that took an earlier one's pid after it wrote its rows: both
  // writers are gone, whatever their heartbeats say.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t ended{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT);
  const pid_t taker = ::fork();
  if (taker == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string& token = process_token();
  const std::string space =
      std::count(token.begin(), token.end(), '-') == 2 ? token.substr(token.rfind('-')) : std::string();
  // (The earlier one's last heartbeat, 20 s ago, is not stale yet.)
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process) "
       "VALUES ('zombie-here', 'running', $1, $2, $3, $4), ('pid-taken-over', 'running', $1, $6, $3, $5)",
       {fmt::format("{:.6f}", now - 3600), fmt::format("{:.6f}", now - 5), process_host(),
        fmt::format("{}-{}{}", zombie, static_cast<long long>(now * 1e6), space),
        fmt::format("{}-{}{}", taker, static_cast<long long>((now - 3600) * 1e6), space),
        fmt::format("{:.6f}", now - 20)});
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 4);
  ::kill(taker, SIGKILL);
  ::waitpid(taker, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
  for (const char* id : {"earlier-here", "twin-gone", "zombie-here", "pid-taken-over"})
    EXPECT_EQ(row(id)["status"], "error") << id;
  for (const char* id : {"other-live", "mine", "young", "twin-live"}) EXPECT_EQ(row(id)["status"], "running") << id;
}

TEST_F(RecoveryTest, ThisProcessTokenNamesItsPidSpace) {
  const std::string token = process_token();
  EXPECT_EQ(token.substr(0, token.find('-')), std::to_string(::getpid()));
  std::error_code ec;
  const std::string ns = std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
  if (ec) GTEST_SKIP() << "no pid namespace to read";
  const auto last = token.rfind('-');
  ASSERT_NE(last, token.find('-'));
  EXPECT_NE(ns.find("[" + token.substr(last + 1) + "]"), std::string::npos) << ns << " / " << token;
}

TEST_F(RecoveryTest, AClosedRowTakesItsStagingFilesWithIt) {
  namespace fs = std::filesystem;
  const fs::path staging = config::app_temp_root();
  fs::create_directories(staging);
  const fs::path dump = staging / ("qv_recovery_" + std::to_string(::getpid()) + ".sql");
  const fs::path outside = fs::temp_directory_path() / ("qv_recovery_outside_" + std::to_string(::getpid()));
  for (const auto& p : {dump, outside}) std::ofstream(p) << "data";
  const core::json named = core::json::array({dump.string(), outside.string(), (staging / ".." / "x").string()});
  const double now = now_epoch();
  // This host's earlier process left a running backup with fresh files.
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process, staging_json) "
       "VALUES ('crashed', 'running', $1, $2, $3, '999999999-1', $4)",
       {fmt::format("{:.6f}", now - 60), fmt::format("{:.6f}", now - 5), process_host(), named.dump()});
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(row("crashed")["phase"], "interrupted");
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_TRUE(fs::exists(outside));  // only files of the staging folder
  fs::remove(outside);
}

// The test PostgreSQL is server 1 of the records and the active server of
// the settings.
class RecoveryServersTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    if (IsSkipped()) return;
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    ASSERT_TRUE(appdb::ensure_application_schema(true));
    exec("DELETE FROM db_servers");
    server_a = add_server("A", "postgres", testing::env_or("QUORV_TEST_PG_HOST"), testing::env_or("QUORV_TEST_PG_PORT"),
                          testing::env_or("QUORV_TEST_PG_USER", "postgres"), testing::env_or("QUORV_TEST_PG_PASSWORD"));
    appdb::detail::set_runtime_settings({{"db_host", testing::env_or("QUORV_TEST_PG_HOST")},
                                         {"db_port", testing::env_or("QUORV_TEST_PG_PORT")},
                                         {"db_user", testing::env_or("QUORV_TEST_PG_USER", "postgres")},
                                         {"db_password", testing::env_or("QUORV_TEST_PG_PASSWORD")},
                                         {"db_server_active", "1"},
                                         {"db_server_id", std::to_string(server_a)}});
    maint.emplace(appdb::app_server_maintenance_connect(5));
  }
  void TearDown() override {
    if (maint)
      for (const auto& name : made) maint->exec("DROP DATABASE IF EXISTS " + maint->quote_identifier(name));
    maint.reset();
    appdb::detail::reset_runtime_settings();
    appdb::detail::set_installation_key_for_tests(std::nullopt);
    RecoveryTest::TearDown();
  }
  static long long add_server(const std::string& name, const std::string& engine, const std::string& host,
                              const std::string& port, const std::string& user, const std::string& password) {
    return std::stoll(*exec("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ($1, $2, "
                            "$3, $4, $5, $6) RETURNING id",
                            {name, engine, host, std::stoi(port), user,
                             appdb::PgParam::bytes(appdb::encrypt_value(password))})
                           .at(0, 0));
  }
  // A database of the test PostgreSQL made now, and its OID.
  std::string create(const std::string& name) {
    maint->exec("CREATE DATABASE " + maint->quote_identifier(name));
    made.push_back(name);
    return oid(name);
  }
  std::string oid(const std::string& name) {
    const auto r = maint->exec("SELECT oid::text FROM pg_database WHERE datname = $1", {name});
    return r.rows() ? r.at(0, 0).value_or("") : "";
  }
  StagedServer staged_a() const {
    return {server_a, "postgres", testing::env_or("QUORV_TEST_PG_HOST"), testing::env_or("QUORV_TEST_PG_PORT"), ""};
  }
  static core::json entry(const StagedServer& server, const std::string& name, const std::string& identity,
                          const std::string& role = "new", const std::string& target = "") {
    auto e = database_staging_entry(server, name, role, target);
    EXPECT_TRUE(e) << name;
    return identity.empty() ? *e : *with_database_identity(e, identity);
  }
  // Closes a killed run whose row names `staging`; its message after.
  std::string recover(const std::string& id, const core::json& staging) {
    insert_stale(id, "Restoring shop");
    exec("UPDATE operation_jobs SET staging_json = $1 WHERE id = $2", {staging.dump(), id});
    EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
    return row(id)["message"].get<std::string>();
  }

  long long server_a = 0;
  std::optional<appdb::PgConnection> maint;
  std::vector<std::string> made;
};

// A run killed while it held databases it made: the sweep drops only those
// still the run's, on the server the run made them on (its record still at
// the same address, the database of that name still with the OID read after
// the CREATE), never a protected one, one of a server that is not there or a
// name no engine accepts. What it left and why, and what it removed, is in
// the closed job's message; every entry it settled is off the row.
TEST_F(RecoveryServersTest, AClosedRowDropsOnlyTheDatabasesItsRunMadeWhereItMadeThem) {
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string lead = "Restoring shop — interrupted (application restarted before the job finished)";
  StagedServer moved = staged_a();
  moved.host = "old-name.invalid";
  struct Case {
    const char* name;
    std::string db;
    std::function<core::json()> staging;  // makes what the run and others left, gives the entry
    bool dropped;
    std::string sentence;
    bool settled = true;  // off the row after the sweep (a failure stays for one more try)
  };
  const auto db = [&](const char* what) { return "qv_" + std::string(what) + "_" + tag; };
  const Case cases[] = {
      {"the OID matches", db("made"), [&] { return entry(staged_a(), db("made"), create(db("made"))); }, true,
       "Removed database " + db("made") + " left by the interrupted run."},
      {"a scratch copy whose OID matches", "qv_restore_" + tag + "_1",
       [&] {
         const std::string n = "qv_restore_" + tag + "_1";
         return entry(staged_a(), n, create(n), "scratch", "shop");
       },
       true, "Database shop unchanged; its restore copy qv_restore_" + tag + "_1 removed."},
      {"the same name made again by a later run", db("again"),
       [&] {
         const std::string first = create(db("again"));
         maint->exec("DROP DATABASE " + db("again"));
         maint->exec("CREATE DATABASE " + db("again") + " TEMPLATE template0");
         EXPECT_NE(oid(db("again")), first);
         return entry(staged_a(), db("again"), first);
       },
       false, "Left database " + db("again") + " on server A: it is not the one the interrupted run made."},
      {"the server's host edited since", db("moved"), [&] { return entry(moved, db("moved"), create(db("moved"))); },
       false,
       "Left database " + db("moved") + ": server A is no longer at the address the interrupted run made it on."},
      {"killed before the OID was read", db("unread"),
       [&] {
         create(db("unread"));
         return entry(staged_a(), db("unread"), "");
       },
       false,
       "Left database " + db("unread") + " on server A: the interrupted run did not record which database it made."},
      {"a scratch copy killed before its OID was read", "qv_restore_" + tag + "_2",
       [&] {
         const std::string n = "qv_restore_" + tag + "_2";
         create(n);
         return entry(staged_a(), n, "", "scratch", "shop");
       },
       false,
       "Database shop is unchanged. Left database qv_restore_" + tag +
           "_2 on server A: the interrupted run did not record which database it made."},
      {"a target to be replaced, as it was", db("kept"),
       [&] { return entry(staged_a(), db("kept"), create(db("kept")), "kept", db("kept")); }, false,
       "Database " + db("kept") + " is unchanged."},
      {"a target to be replaced, made again since", db("keptagain"),
       [&] {
         const std::string first = create(db("keptagain"));
         maint->exec("DROP DATABASE " + db("keptagain"));
         maint->exec("CREATE DATABASE " + db("keptagain") + " TEMPLATE template0");
         return entry(staged_a(), db("keptagain"), first, "kept", db("keptagain"));
       },
       false, ""},
      // Killed before the run read the target's OID (its first step): the
      // run has not reached anything that could change it.
      {"a target to be replaced, killed before its OID was read", db("keptunread"),
       [&] {
         create(db("keptunread"));
         return entry(staged_a(), db("keptunread"), "", "kept", db("keptunread"));
       },
       false, "Database " + db("keptunread") + " is unchanged."},
      {"a target to be replaced that is not there", db("keptnone"),
       [&] { return entry(staged_a(), db("keptnone"), "", "kept", db("keptnone")); }, false, ""},
      {"a target to be replaced, on a server moved since", db("keptmoved"),
       [&] {
         create(db("keptmoved"));
         return entry(moved, db("keptmoved"), "", "kept", db("keptmoved"));
       },
       false, ""},
      {"an entry of an earlier version", db("older"),
       [&] {
         create(db("older"));
         return core::json{{"remote", "database"}, {"server_id", nullptr}, {"database", db("older")}, {"role", "new"}};
       },
       false, "Left database " + db("older") + ": the interrupted run did not record on which server it made it."},
      {"a killed run that had not made it yet", db("never"), [&] { return entry(staged_a(), db("never"), ""); },
       false, ""},
      {"a protected name", "postgres", [&] { return entry(staged_a(), "postgres", oid("postgres")); }, false, ""},
      {"a server that is not there", db("noserver"),
       [&] {
         StagedServer gone = staged_a();
         gone.id = 424242;
         return entry(gone, db("noserver"), create(db("noserver")));
       },
       false, "", false},
      {"a name no engine accepts", db("bad"),
       [&] {
         return core::json{{"remote", "database"}, {"server_id", server_a}, {"database", db("bad") + "; DROP"},
                           {"role", "new"}};
       },
       false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "killed-" + std::to_string(++n);
    const core::json item = c.staging();
    const std::string before = oid(c.db);
    EXPECT_EQ(recover(id, core::json::array({item})), c.sentence.empty() ? lead : lead + " " + c.sentence);
    EXPECT_EQ(oid(c.db), c.dropped ? "" : before);
    // Settled either way: the entry is off the row.
    EXPECT_EQ(count("id = '" + id + "' AND staging_json IS NULL"), c.settled ? 1 : 0);
  }
}

// A run killed in its swap or right after it: the copies its row names are
// gone (the previous copy's DROP may finish on the server after the kill),
// and the target is told replaced where it shows the swap went through,
// once; a swap that never committed leaves the target told unchanged.
TEST_F(RecoveryServersTest, AKillInTheSwapTellsTheTargetReplacedWhereTheSwapWentThrough) {
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string lead = "Restoring shop — interrupted (application restarted before the job finished)";
  struct Case {
    const char* name;
    std::function<core::json(const std::string& target)> staging;  // makes the databases, gives the row's list
    std::string sentence;  // after the lead; {t} stands for the target
  };
  const auto named = [&](const std::string& what, int n) { return "qv_restore_" + tag + "_" + std::to_string(n) + what; };
  const auto gone = [&](const std::string& name) {
    const std::string identity = create(name);
    maint->exec("DROP DATABASE " + name);
    return identity;
  };
  const Case cases[] = {
      {"the previous copy dropped after the kill",
       [&](const std::string& t) {
         create(t);
         return core::json::array({entry(staged_a(), named("_old", 1), gone(named("_old", 1)), "old", t)});
       },
       "Database {t} replaced."},
      {"the scratch copy under the target's name",
       [&](const std::string& t) {
         const std::string copy = create(named("", 2));
         maint->exec("ALTER DATABASE " + named("", 2) + " RENAME TO " + t);
         made.push_back(t);
         return core::json::array({entry(staged_a(), named("", 2), copy, "scratch", t),
                                   entry(staged_a(), named("_old", 2), gone(named("_old", 2)), "old", t)});
       },
       "Database {t} replaced."},
      {"the previous copy still there",
       [&](const std::string& t) {
         const std::string copy = create(named("", 3));
         maint->exec("ALTER DATABASE " + named("", 3) + " RENAME TO " + t);
         made.push_back(t);
         return core::json::array({entry(staged_a(), named("", 3), copy, "scratch", t),
                                   entry(staged_a(), named("_old", 3), create(named("_old", 3)), "old", t)});
       },
       "Database {t} replaced; its previous copy " + named("_old", 3) + " removed."},
      {"a swap that never committed",
       [&](const std::string& t) {
         const std::string was = create(t);
         return core::json::array({entry(staged_a(), named("", 4), create(named("", 4)), "scratch", t),
                                   entry(staged_a(), named("_old", 4), was, "old", t)});
       },
       "Database {t} unchanged; its restore copy " + named("", 4) + " removed."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "qv_swapped_" + tag + "_" + std::to_string(++n);
    const core::json staging = c.staging(target);
    const std::string target_oid = oid(target);
    std::string sentence = c.sentence;
    sentence.replace(sentence.find("{t}"), 3, target);
    EXPECT_EQ(recover("killed-swap-" + std::to_string(n), staging), lead + " " + sentence);
    EXPECT_EQ(oid(target), target_oid);
  }
}

// A restore without a server id made its database on the active server A,
// which was then switched to B (its own cluster, holding a database of the
// same name with data): recovery drops the partial one on A, and B's keeps
// its rows.
TEST_F(RecoveryServersTest, AnActiveServerSwitchedSinceLeavesTheOtherServersDatabase) {
  test_support::PrivatePgCluster other;
  const long long server_b = add_server("B", "postgres", other.host(), other.port(), "postgres", "");
  const std::string name = "victim_" + core::hex_encode(core::random_bytes(4));
  ASSERT_EQ(other.psql("postgres", "CREATE DATABASE " + name).exit_code, 0);
  ASSERT_EQ(other.psql(name, "CREATE TABLE t(a int); INSERT INTO t VALUES (1), (2)").exit_code, 0);
  const std::string partial = create(name);
  appdb::detail::set_runtime_settings({{"db_host", other.host()},
                                       {"db_port", other.port()},
                                       {"db_user", "postgres"},
                                       {"db_password", ""},
                                       {"db_server_active", "1"},
                                       {"db_server_id", std::to_string(server_b)}});
  EXPECT_EQ(recover("killed-victim", core::json::array({entry(staged_a(), name, partial)})),
            "Restoring shop — interrupted (application restarted before the job finished) Removed database " + name +
                " left by the interrupted run.");
  EXPECT_EQ(oid(name), "");
  EXPECT_EQ(core::trim(other.psql(name, "SELECT string_agg(a::text, ',' ORDER BY a) FROM t").out), "1,2");
}

// The server of a run is what it resolved: the record it names, or the active
// server's record for none; never "the active server" in the entry.
TEST_F(RecoveryServersTest, AnEntryNamesTheServerTheRunResolved) {
  db_engines::ServerCredentials connected;
  connected.host = testing::env_or("QUORV_TEST_PG_HOST");
  connected.port = testing::env_or("QUORV_TEST_PG_PORT");
  connected.username = testing::env_or("QUORV_TEST_PG_USER", "postgres");
  connected.password = testing::env_or("QUORV_TEST_PG_PASSWORD");
  EXPECT_EQ(staged_server(std::nullopt, connected), std::optional(staged_a()));
  StagedServer seven = staged_a();
  seven.id = 7;
  EXPECT_EQ(staged_server(7, connected), std::optional(seven));
  appdb::detail::set_runtime_settings({{"db_server_active", "0"}});
  EXPECT_FALSE(staged_server(std::nullopt, connected));
  EXPECT_FALSE(database_staging_entry(std::nullopt, "shop", "new"));

  // The OID read right after the CREATE replaces the entry on the job's list.
  const std::string name = "qv_noted_" + core::hex_encode(core::random_bytes(4));
  ASSERT_TRUE(acquire_job("noting", "Restore"));
  std::optional<core::json> staged = database_staging_entry(staged_a(), name, "new");
  stage_database("noting", staged);
  const std::string identity = create(name);
  note_database_identity("noting", staged, connected);
  const auto leftover = parse_database_leftover(*staged);
  ASSERT_TRUE(leftover);
  EXPECT_EQ(leftover->identity, identity);
  EXPECT_EQ(leftover->server_id, std::optional<long long>(server_a));
  EXPECT_EQ(active_job("noting")->value("staging", core::json()), core::json::array({*staged}));
  release_job("noting", "ok");
}

// MariaDB has no OID: a database there is the run's only while it still
// holds the proof the run wrote into it right after its CREATE (its comment,
// or a marker table on a server without database comments) and its
// server's record is at the address the run used. One made again since (by
// hand, or by a later run that wrote its own proof, whatever its row names)
// and one without a proof is kept and told; which rows name a database
// never counts. A target a restore dropped and was filling again is told.
TEST_F(RecoveryServersTest, AMariaDbDatabaseIsDroppedOnlyWhileItHoldsTheRunsProof) {
  if (testing::env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  db_engines::ServerCredentials c;
  c.engine = "mysql";
  c.host = testing::env_or("QUORV_TEST_MYSQL_HOST");
  c.port = testing::env_or("QUORV_TEST_MYSQL_PORT");
  c.username = testing::env_or("QUORV_TEST_MYSQL_USER");
  c.password = testing::env_or("QUORV_TEST_MYSQL_PASSWORD");
  const long long id = add_server("M", "mysql", c.host, c.port, c.username, c.password);
  const std::string tag = core::hex_encode(core::random_bytes(4));
  db_engines::MysqlAdapter mysql(c);
  const auto sql = [&](const std::string& statement) {
    db_engines::MysqlOpenOptions o;
    o.autocommit = true;
    return db_engines::MysqlSession::open(c, o).query(statement);
  };
  const auto there = [&](const std::string& name) {
    const auto names = mysql.list_databases();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto staged = *staged_server(id, c);
  StagedServer moved = staged;
  moved.port = "1";
  // What a run does: the entry on its job's list, the CREATE, the proof.
  const auto made_by_run = [&](const std::string& job, const std::string& name, const StagedServer& server) {
    EXPECT_TRUE(acquire_job(job, "Restore"));
    std::optional<core::json> e = database_staging_entry(server, name, "new");
    stage_database(job, e);
    mysql.create_database(name);
    note_database_identity(job, e, c);
    release_job(job, "ok");
    exec("DELETE FROM operation_jobs WHERE id = $1", {job});
    return *e;
  };
  const auto remade_by_hand = [&](const std::string& name, const std::string& comment) {
    mysql.drop_database(name);
    sql("CREATE DATABASE `" + name + "`" + (comment.empty() ? "" : " COMMENT '" + comment + "'"));
    sql("CREATE TABLE `" + name + "`.precious (a INT)");
  };
  // A later run of the whole server: its row names no database.
  const auto later_row = [&] {
    exec("INSERT INTO operation_jobs (id, status, started_at, finished_at, scope_json) VALUES ('other', 'ok', $1, $1, "
         "$2)",
         {fmt::format("{:.6f}", now_epoch()),
          core::json::array({{{"server_id", id}, {"databases", core::json::array()}}}).dump()});
  };
  struct Case {
    const char* name;
    bool marker;  // the proof as a marker table (a server without database comments)
    // Makes the database as the killed run (and whoever came after) left it;
    // gives the entry of the killed run's row.
    std::function<core::json(const std::string& db)> left;
    bool dropped;
    std::string sentence;  // what the message says after the database's name
    std::string comment_after = "";  // the comment of a database kept
    bool gone = false;               // no database of that name is there, dropped or not
  };
  const std::string removed = " left by the interrupted run.";
  const std::string file = "shop_2026-12-01.sql";
  const std::string other = " on server M: it is not the one the interrupted run made.";
  const Case cases[] = {
      {"the proof matches", false, [&](const std::string& db) { return made_by_run("killed", db, staged); }, true,
       removed},
      {"the marker matches", true, [&](const std::string& db) { return made_by_run("killed", db, staged); }, true,
       removed},
      {"the proof matches, a later row names it", false,
       [&](const std::string& db) {
         const auto e = made_by_run("killed", db, staged);
         exec("INSERT INTO operation_jobs (id, status, started_at, finished_at, scope_json) VALUES ('other', 'ok', $1, "
              "$1, $2)",
              {fmt::format("{:.6f}", now_epoch()),
               core::json::array({{{"server_id", id}, {"databases", core::json::array({db})}}}).dump()});
         return e;
       },
       true, removed},
      {"made again by hand", false,
       [&](const std::string& db) {
         const auto e = made_by_run("killed", db, staged);
         remade_by_hand(db, "");
         return e;
       },
       false, other},
      {"made again by hand with a comment of its own", false,
       [&](const std::string& db) {
         const auto e = made_by_run("killed", db, staged);
         remade_by_hand(db, "payroll");
         return e;
       },
       false, other, "payroll"},
      {"marker: made again by hand", true,
       [&](const std::string& db) {
         const auto e = made_by_run("killed", db, staged);
         remade_by_hand(db, "");
         return e;
       },
       false, other},
      {"made again by a later run of the whole server", false,
       [&](const std::string& db) {
         const auto e = made_by_run("killed", db, staged);
         mysql.drop_database(db);
         made_by_run("later", db, staged);
         later_row();
         return e;
       },
       false, other},
      {"killed before its proof was written", false,
       [&](const std::string& db) {
         mysql.create_database(db);
         return entry(staged, db, "");
       },
       false, " on server M: the interrupted run did not record which database it made."},
      {"the server's port edited since", false, [&](const std::string& db) { return made_by_run("killed", db, moved); },
       false, ": server M is no longer at the address the interrupted run made it on."},
      {"a target dropped for a restore and filled again", false,
       [&](const std::string& db) {
         mysql.create_database(db);
         return *with_target_dropped(refill_staging_entry(staged, db, "restore", file));
       },
       false, " was dropped for the restore and is incomplete; the restored backup is " + file + "."},
      {"a restore killed before its drop returned", false,
       [&](const std::string& db) {
         mysql.create_database(db);
         return *refill_staging_entry(staged, db, "restore", file);
       },
       false, " is still there: its drop for the restore was not done."},
      {"a restore killed as its drop returned", false,
       [&](const std::string& db) { return *refill_staging_entry(staged, db, "restore", file); }, false,
       " was dropped for the restore; the restored backup is " + file + ".", "", true},
      {"a migration's target dropped and filled again", false,
       [&](const std::string& db) {
         mysql.create_database(db);
         return *with_target_dropped(refill_staging_entry(staged, db, "migration"));
       },
       false, " was dropped for the migration and is incomplete."},
      {"a refill that did not record its drop", false,
       [&](const std::string& db) {
         mysql.create_database(db);
         return *database_staging_entry(staged, db, "refill", "", file);
       },
       false, " may have been dropped for the restore and be incomplete; the restored backup is " + file + "."},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "qv_m_" + tag + "_" + std::to_string(++n);
    db_engines::detail::set_mysql_proof_in_comment(k.marker ? std::optional(false) : std::nullopt);
    const core::json item = k.left(name);
    db_engines::detail::set_mysql_proof_in_comment(std::nullopt);
    const std::string message = recover("killed-" + name, core::json::array({item}));
    exec("DELETE FROM operation_jobs WHERE id = 'other'");
    EXPECT_EQ(there(name), !k.dropped && !k.gone) << message;
    const bool told = k.sentence.rfind(" was", 0) == 0 || k.sentence.rfind(" is", 0) == 0 ||
                      k.sentence.rfind(" may", 0) == 0;
    const std::string lead = k.dropped ? "Removed database " + name
                             : told    ? "Database " + name
                                       : "Left database " + name;
    EXPECT_NE(message.find(lead + k.sentence), std::string::npos) << message;
    if (!k.dropped) {
      // A database made by hand keeps its own comment.
      if (!k.comment_after.empty()) {
        EXPECT_EQ(sql("SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'")[0][0],
                  std::optional(k.comment_after));
      }
      mysql.drop_database(name);
    }
  }
  // A MariaDB target is dropped and filled again: an entry naming it as
  // kept never tells it unchanged.
  const std::string target = "qv_m_" + tag + "_kept";
  mysql.create_database(target);
  EXPECT_EQ(recover("killed-kept", core::json::array({entry(staged, target, "", "kept", target)})),
            "Restoring shop — interrupted (application restarted before the job finished)");
  EXPECT_TRUE(there(target));
  mysql.drop_database(target);
}

// A database a run made and keeps sheds the run's proof when its entry comes
// off the job's list; a comment written since is never touched.
TEST_F(RecoveryServersTest, AKeptMariaDbDatabaseShedsTheRunsProof) {
  if (testing::env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  db_engines::ServerCredentials c;
  c.engine = "mysql";
  c.host = testing::env_or("QUORV_TEST_MYSQL_HOST");
  c.port = testing::env_or("QUORV_TEST_MYSQL_PORT");
  c.username = testing::env_or("QUORV_TEST_MYSQL_USER");
  c.password = testing::env_or("QUORV_TEST_MYSQL_PASSWORD");
  const long long id = add_server("M", "mysql", c.host, c.port, c.username, c.password);
  db_engines::MysqlAdapter mysql(c);
  const auto sql = [&](const std::string& statement) {
    db_engines::MysqlOpenOptions o;
    o.autocommit = true;
    return db_engines::MysqlSession::open(c, o).query(statement);
  };
  struct Case {
    const char* name;
    bool marker;
    std::string written_since;  // a comment someone wrote before the entry came off
    std::string comment_after;
    std::string tables_after;
  };
  const Case cases[] = {
      {"comment", false, "", "", "0"},
      {"marker", true, "", "", "0"},
      {"a comment written since", false, "payroll", "payroll", "0"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "qv_kept_" + core::hex_encode(core::random_bytes(4)) + std::to_string(++n);
    db_engines::detail::set_mysql_proof_in_comment(k.marker ? std::optional(false) : std::nullopt);
    ASSERT_TRUE(acquire_job("keeps", "Restore"));
    std::optional<core::json> e = database_staging_entry(*staged_server(id, c), name, "new");
    stage_database("keeps", e);
    mysql.create_database_with_charset(name, "latin1", "latin1_swedish_ci");
    note_database_identity("keeps", e, c);
    db_engines::detail::set_mysql_proof_in_comment(std::nullopt);
    const auto proof = parse_database_leftover(*e)->identity;
    EXPECT_EQ(proof.rfind(k.marker ? "marker:" : "comment:", 0), 0u) << proof;
    EXPECT_EQ(read_database_identity(c, name), std::optional(proof));
    // The proof changes nothing the database was made with.
    EXPECT_EQ(mysql.database_charset(name), std::optional(std::pair<std::string, std::string>("latin1", "latin1_swedish_ci")));
    if (!k.written_since.empty()) sql("ALTER DATABASE `" + name + "` COMMENT '" + k.written_since + "'");
    unstage_database("keeps", e);
    release_job("keeps", "ok");
    exec("DELETE FROM operation_jobs WHERE id = 'keeps'");
    EXPECT_EQ(sql("SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'")[0][0],
              std::optional(k.comment_after));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + name + "'")[0][0],
              std::optional(k.tables_after));
    EXPECT_EQ(read_database_identity(c, name), std::optional<std::string>(""));
    mysql.drop_database(name);
  }
}

// A database handed on to be dropped later stays on its job's row once the
// job has ended: the thread that drops it takes it off, and the sweep drops
// those that rows of ended processes still name.
TEST_F(RecoveryServersTest, AFinishedRowKeepsTheDatabasesLeftToDropUntilTheyAreDropped) {
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string gone = "qv_gone_" + tag, here = "qv_here_" + tag;
  create(here);
  const auto exists = [&](const std::string& name) { return !oid(name).empty(); };

  // A job that ends with a database and a file on its list keeps the
  // database only, until the database is taken off.
  const auto staged = database_staging_entry(staged_a(), here, "test");
  ASSERT_TRUE(acquire_job("ends", "Test database"));
  add_job_staging_file("ends", "/nonexistent/qv_file_" + tag);
  stage_database("ends", staged);
  release_job("ends", "ok");
  EXPECT_EQ(count("id = 'ends' AND staging_json = '" + core::json::array({*staged}).dump() + "'"), 1);
  // This process's own row is its thread's: the sweep leaves it.
  finalize_stale_running_operation_jobs();
  EXPECT_TRUE(exists(here));
  EXPECT_EQ(count("id = 'ends' AND staging_json IS NOT NULL"), 1);
  unstage_database("ends", staged);
  EXPECT_EQ(count("id = 'ends' AND staging_json IS NULL"), 1);

  // The row of another host that ended a moment ago may still have its
  // thread waiting: it stays. One that ended long ago, or one of an
  // earlier process here, is dropped and cleared.
  const auto listed = [&] { return core::json::array({entry(staged_a(), gone, oid(gone), "test")}).dump(); };
  create(gone);
  const double now = now_epoch();
  exec("INSERT INTO operation_jobs (id, status, message, started_at, finished_at, owner_host, owner_process, "
       "staging_json) VALUES ('recent', 'cancelled', 'Stopped', $1, $2, 'other-host', '999999999-1', $3)",
       {fmt::format("{:.6f}", now - 60), fmt::format("{:.6f}", now - 30), listed()});
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
  EXPECT_TRUE(exists(gone));
  EXPECT_EQ(count("id = 'recent' AND staging_json IS NOT NULL"), 1);
  for (const auto& [id, host, finished] :
       {std::tuple{"ended-here", process_host(), now - 30}, std::tuple{"ended-long-ago", std::string("other-host"), 2.0}}) {
    SCOPED_TRACE(id);
    if (!exists(gone)) maint->exec("CREATE DATABASE " + maint->quote_identifier(gone));
    exec("INSERT INTO operation_jobs (id, status, message, started_at, finished_at, owner_host, owner_process, "
         "staging_json) VALUES ($1, 'cancelled', 'Stopped', 1, $2, $3, '999999999-1', $4)",
         {std::string(id), fmt::format("{:.6f}", finished), host, listed()});
    EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
    EXPECT_FALSE(exists(gone));
    EXPECT_EQ(count("id = '" + std::string(id) + "' AND staging_json IS NULL AND status = 'cancelled'"), 1);
  }
  exec("DELETE FROM operation_jobs WHERE id = 'recent'");
}

// The sweep drops a database only while no run claims its name (a restore
// into that name may be filling it): a claimed one stays, its entry on the
// row, closed or finished, and the first sweep after the claim ends drops it.
TEST_F(RecoveryServersTest, AClaimedNameIsLeftOnTheListUntilTheClaimEnds) {
  const std::string name = "qv_claimed_" + core::hex_encode(core::random_bytes(4));
  const core::json listed = core::json::array({entry(staged_a(), name, create(name))});
  const std::string lead = "Restoring shop — interrupted (application restarted before the job finished)";
  const std::string on_row = "id = 'claimed' AND staging_json = '" + listed.dump() + "'";
  {
    TargetClaim claim(server_claim_key(server_a), name, "A", "a-later-run");
    EXPECT_EQ(recover("claimed", listed), lead);
    EXPECT_FALSE(oid(name).empty());
    EXPECT_EQ(count(on_row), 1);
    // Once closed, the row is read as a finished one, whose list is cleared
    // before its entries are tried: the claimed entry goes back on it.
    exec("UPDATE operation_jobs SET heartbeat_at = 1 WHERE id = 'claimed'");
    EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
    EXPECT_FALSE(oid(name).empty());
    EXPECT_EQ(count(on_row), 1);
  }
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
  EXPECT_TRUE(oid(name).empty());
  EXPECT_EQ(count("id = 'claimed' AND staging_json IS NULL"), 1);
  EXPECT_EQ(row("claimed")["message"], lead + " Removed database " + name + " left by the interrupted run.");
}

// Two consoles of this host sweep at once: what a closed row left is settled
// by one, and its sentence is in the row's message once. A row another
// sweep closed a moment ago is still that sweep's, and so is a finished row
// of a live console of this host; a row whose message tells the sentence
// already does not get it again.
TEST_F(RecoveryServersTest, WhatARowLeftIsSettledByOneSweepAndToldOnce) {
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string token = process_token();
  const std::string pid_space = token.substr(token.find('-', token.find('-') + 1) + 1);
  const double now = now_epoch();
  // The parent process, its token taken after it started.
  const std::string live_console =
      std::to_string(::getppid()) + "-" + std::to_string(static_cast<long long>(now * 1e6)) + "-" + pid_space;
  struct Case {
    const char* name;
    std::string owner;       // the row's writer
    double stamped;          // its heartbeat: when the sweep that closed it did
    bool told_already;       // its message tells the sentence
    bool settled;
  };
  const Case cases[] = {
      {"closed by another sweep a moment ago", "999999999-1", now - 5, false, false},
      {"closed by another sweep a while ago", "999999999-1", now - 120, false, true},
      {"told by another sweep already", "999999999-1", now - 120, true, true},
      {"ended on a live console of this host", live_console, now - 120, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "closed-" + std::to_string(++n);
    const std::string name = "qv_twice_" + tag + "_" + std::to_string(n);
    const core::json listed = core::json::array({entry(staged_a(), name, create(name))});
    const std::string sentence = "Removed database " + name + " left by the interrupted run.";
    const std::string message = "Restoring shop — interrupted (application restarted before the job finished)";
    exec("INSERT INTO operation_jobs (id, status, phase, message, started_at, finished_at, heartbeat_at, owner_host, "
         "owner_process, staging_json) VALUES ($1, 'error', 'interrupted', $2, $3, $4, $5, $6, $7, $8)",
         {id, c.told_already ? message + " " + sentence : message, fmt::format("{:.6f}", now - 600),
          fmt::format("{:.6f}", now - 300), fmt::format("{:.6f}", c.stamped), process_host(), c.owner,
          listed.dump()});
    EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
    EXPECT_EQ(oid(name).empty(), c.settled);
    EXPECT_EQ(count("id = '" + id + "' AND staging_json IS NULL"), c.settled ? 1 : 0);
    // A second sweep, and a second telling, leave the message as it is.
    EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
    if (c.settled) add_to_ended_job_message(id, sentence);
    EXPECT_EQ(row(id)["message"], c.settled || c.told_already ? message + " " + sentence : message);
  }
}

TEST_F(RecoveryTest, AClosedRowTakesItsRunFoldersWithTheirContent) {
  namespace fs = std::filesystem;
  const fs::path staging = config::app_temp_root();
  const std::string tag = std::to_string(::getpid());
  // A killed restore's folder with its plain SQL, a migration's folder, and
  // what a row must never reach: a folder one level deeper, a link to a
  // folder outside and the restore folder itself.
  const fs::path run = staging / "restore" / ("run_" + tag);
  const fs::path migrate = staging / "migration" / ("migrate_" + tag);
  const fs::path work = staging / ("qv_testrestore_" + tag);
  const fs::path other = staging / ("other_" + tag);
  const fs::path deeper = staging / "restore" / ("keep_" + tag) / "inner";
  const fs::path outside = fs::temp_directory_path() / ("qv_recovery_outside_dir_" + tag);
  const fs::path link = staging / ("link_" + tag);
  for (const auto& d : {run, migrate, work, other, deeper, outside}) fs::create_directories(d);
  for (const auto& d : {run, migrate, work, other, deeper, outside}) std::ofstream(d / "restore_extract.sql") << "secret rows";
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_directory_symlink(outside, link);
  const core::json named = core::json::array(
      {run.string(), migrate.string(), work.string(), other.string(), deeper.string(), link.string(),
       (staging / "restore").string()});
  const double now = now_epoch();
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process, staging_json) "
       "VALUES ('crashed-restore', 'running', $1, $2, $3, '999999999-1', $4)",
       {fmt::format("{:.6f}", now - 60), fmt::format("{:.6f}", now - 5), process_host(), named.dump()});
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(row("crashed-restore")["phase"], "interrupted");
  EXPECT_FALSE(fs::exists(run));
  EXPECT_FALSE(fs::exists(migrate));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(other / "restore_extract.sql"));  // not a run folder
  EXPECT_TRUE(fs::exists(deeper / "restore_extract.sql"));
  EXPECT_TRUE(fs::exists(outside / "restore_extract.sql"));  // the link went, never what it points at
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::is_directory(staging / "restore"));
  fs::remove_all(staging / "restore" / ("keep_" + tag));
  fs::remove_all(other);
  fs::remove_all(outside);
}

// Two consoles of this host, each with its own staging folder: the second's
// sweep closes the rows the killed first one left, which it cannot reach
// the files of. The first removes them when it starts again, whoever closed
// the rows, and keeps what a live job holds and what is new.
TEST_F(RecoveryTest, AConsoleRemovesItsOwnStagedWorkAfterAnotherConsoleClosedItsRows) {
  namespace fs = std::filesystem;
  const fs::path scratch = test_support::new_scratch_dir("qv-own-staging-");
  const fs::path first_folder = scratch / "first", second = scratch / "second";
  // The first console's own folder in its staging folder, made and marked
  // as the console makes it when it starts.
  const fs::path first = first_folder / config::kOwnStagingFolder;
  const char* earlier_root = std::getenv("QUORV_TEMP_DIR");
  const std::optional<std::string> saved = earlier_root ? std::optional<std::string>(earlier_root) : std::nullopt;
  const auto use_staging = [](const fs::path& root) { ::setenv("QUORV_TEMP_DIR", root.c_str(), 1); };
  struct Case {
    const char* entry;  // under the first console's staging folder
    const char* holder;  // "row": the killed run's row names it; "live": a job of this process;
                         // "elsewhere": a live console's running row; "": nothing
    bool old;            // from before this process started
    bool removed;
  };
  const Case cases[] = {
      {"restore/run_killed", "row", true, true},
      {"qv_testrestore_killed", "row", true, true},
      {"migration/migrate_killed", "", true, true},
      {"quorvane-report-999999999-4.pdf", "", true, true},
      {"ozk_upload_killed", "", true, true},
      {"restore/run_live", "live", true, false},
      {"qv_testdb_elsewhere", "elsewhere", true, false},
      {"restore/run_new", "", false, false},
  };
  core::json killed_list = core::json::array(), elsewhere_list = core::json::array();
  ASSERT_TRUE(acquire_job("live-here", "Restore here"));
  use_staging(first_folder);
  ASSERT_EQ(config::ensure_own_staging_folder(), first);
  for (const Case& c : cases) {
    const fs::path entry = first / c.entry;
    if (fs::path(c.entry).extension() == ".pdf") {
      fs::create_directories(entry.parent_path());
      std::ofstream touch(entry);  // empty: the kill came as it was made
    } else {
      fs::create_directories(entry);
      std::ofstream(entry / "payload.bin") << "rows";
    }
    if (c.old) {
      const auto then = fs::file_time_type::clock::now() - std::chrono::hours(2);
      if (fs::is_directory(entry)) fs::last_write_time(entry / "payload.bin", then);
      fs::last_write_time(entry, then);
    }
    const std::string holder = c.holder;
    if (holder == "row") killed_list.push_back(entry.string());
    if (holder == "elsewhere") elsewhere_list.push_back(entry.string());
    if (holder == "live") add_job_staging_file("live-here", entry.string());
  }
  const double now = now_epoch();
  exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process, staging_json) "
       "VALUES ('killed-first', 'running', $1, $2, $3, '999999999-1', $4), "
       "('live-elsewhere', 'running', $1, $5, 'other-host', '1-1', $6)",
       {fmt::format("{:.6f}", now - 7200), fmt::format("{:.6f}", now - 7000), process_host(), killed_list.dump(),
        fmt::format("{:.6f}", now), elsewhere_list.dump()});

  // The second console's sweep closes the row; the first's files stay.
  use_staging(second);
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(row("killed-first")["phase"], "interrupted");
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(first / c.entry)) << c.entry;

  // The first console starts again.
  use_staging(first_folder);
  hydrate_recent_jobs_from_db();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(first / c.entry), !c.removed) << c.entry;
  EXPECT_TRUE(fs::is_directory(first / "restore"));

  if (saved) use_staging(*saved);
  else ::unsetenv("QUORV_TEMP_DIR");
  release_job("live-here", "ok");
  fs::remove_all(scratch);
}

TEST_F(RecoveryTest, PartialReportsOnlyForTestRestoreDetails) {
  const std::string one_row = R"([{"db": "shop", "target_db": "shop_test", "status": "OK"}, "text"])";
  insert_stale("tr", "Testing", one_row, "", 7);
  insert_stale("null-details", "x", std::nullopt);
  insert_stale("empty-list", "x", "[]");
  insert_stale("object", "x", R"({"db": "a"})");
  insert_stale("invalid", "x", "{nope");
  insert_stale("text-first", "x", R"(["a", {"db": "b", "status": "OK"}])");
  insert_stale("all-cancelled", "x", R"([{"db": "a", "status": "CANCELLED"}])");
  // Stopped databases as earlier versions stored them.
  insert_stale("all-cancelled-before", "x", R"([{"db": "a", "target_db": "a_t", "status": "ERROR", "detail": "CANCELLED"}])");
  insert_stale("empty-status", "x", R"([{"db": "a", "status": ""}, {"db": "b", "status": "OK"}])", "Weekly", 3);

  EXPECT_EQ(finalize_stale_running_operation_jobs(), 9);
  ASSERT_EQ(calls.size(), 2u);
  const ReportCall* tr = nullptr;
  const ReportCall* weekly = nullptr;
  for (const auto& c : calls) (c.options.plan_id == 7 ? tr : weekly) = &c;
  ASSERT_TRUE(tr && weekly);
  const core::json expected = {{{"db", "shop"}, {"target_db", "shop_test"}, {"file", "-"}, {"status", "OK"},
                                {"detail", ""}, {"cleaned_up", false}}};
  EXPECT_EQ(tr->rows, expected);
  EXPECT_EQ(tr->user, "system");
  EXPECT_EQ(tr->options.plan_name, "plan-7 (interrupted)");
  EXPECT_FALSE(tr->options.send_email_report);
  EXPECT_FALSE(tr->options.send_gotify_report);
  EXPECT_EQ(tr->options.lang, "en");
  // Its time, as the job's, ends at its last heartbeat.
  EXPECT_NEAR(tr->options.elapsed, 600.0, 1.0);
  EXPECT_EQ(weekly->options.plan_name, "Weekly (interrupted)");
  EXPECT_EQ(weekly->rows[0]["status"], "ERROR");
}

TEST_F(RecoveryTest, AFailedReportIsLoggedAndTheNextRowIsStillReported) {
  const std::string details = R"([{"db": "a", "target_db": "a_t", "status": "OK"}])";
  insert_stale("r1", "x", details, "First");
  insert_stale("r2", "x", details, "Second");
  insert_stale("r3", "x", details, "Third");
  fail_for = "Second";
  core::LogCapture log;
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 3);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(log.contains("partial test-restore report for interrupted job r2: report store is full"));
}

TEST_F(RecoveryTest, WithoutAReportFunctionTheFailureIsLoggedClearly) {
  set_test_restore_report_function(nullptr);
  insert_stale("tr", "x", R"([{"db": "a", "status": "OK"}])");
  core::LogCapture log;
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_TRUE(log.contains("partial test-restore report for interrupted job tr: test-restore reports are not available"));
}

TEST_F(RecoveryTest, ReloadKeepsTheFortyNewestAndMergesJobsThatEndedMeanwhile) {
  exec("INSERT INTO operation_jobs (id, status, started_at, finished_at) "
       "SELECT 'j-' || g, 'ok', g, 1000 + g FROM generate_series(1, 45) AS g");
  ASSERT_TRUE(acquire_job("ended-meanwhile"));
  release_job("ended-meanwhile", "ok");
  exec("DELETE FROM operation_jobs WHERE id = 'ended-meanwhile'");  // its row is not read back
  hydrate_recent_jobs_from_db();
  const auto recent = recent_jobs();
  ASSERT_EQ(recent.size(), 40u);
  EXPECT_EQ(recent[0]["id"], "ended-meanwhile");
  EXPECT_EQ(recent[1]["id"], "j-45");
  EXPECT_EQ(recent[39]["id"], "j-7");
}

TEST_F(RecoveryTest, ADeadDatabaseLeavesTheRecentListAlone) {
  ASSERT_TRUE(acquire_job("kept"));
  release_job("kept");
  config::set("SERVER", "/nonexistent/quorvane");
  core::LogCapture log;
  hydrate_recent_jobs_from_db();
  EXPECT_TRUE(log.contains("finalize stale operation_jobs: "));
  ASSERT_EQ(recent_jobs().size(), 1u);
  EXPECT_EQ(recent_jobs()[0]["id"], "kept");
}

}  // namespace
}  // namespace quorvane::jobs
