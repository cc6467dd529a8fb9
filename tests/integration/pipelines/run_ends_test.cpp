// How runs end on the real test servers: every record ends on its message,
// a test database whose server freezes is removed once it answers or named
// as left, a server backup killed after an archive still lists it, and a
// roles dump leaves no partial file, failed or killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "backup_fixture.hpp"
#include "private_pg_cluster.hpp"
#include "core/text.hpp"
#include "integration/final_line_kill.hpp"
#include "integration/kill_child.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup.hpp"
#include "pipelines/backup_seams.hpp"
#include "pipelines/backup_workers.hpp"
#include "pipelines/roles.hpp"
#include "pipelines/test_database.hpp"
#include "reports/operation_reports.hpp"

namespace quorvane::pipelines {
namespace {

using namespace std::chrono_literals;
using qv_test::env_or;
namespace fs = std::filesystem;

// The record of an ended job, from the recent list.
core::json ended(const std::string& job_id) {
  for (const auto& j : jobs::recent_jobs())
    if (j.value("id", "") == job_id) return j;
  return core::json::object();
}

// The log of a stored row.
core::json stored_log(const std::string& job_id) {
  const auto row = jobs::get_operation_job_from_db(job_id);
  if (!row || !(*row)["log_json"].is_string()) return core::json();
  return core::json::parse((*row)["log_json"].get<std::string>());
}

// The partial files under `dir`.
std::vector<fs::path> parts_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (core::ends_with(it->path().string(), ".part")) out.push_back(it->path());
  return out;
}

class RunEndsTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    if (IsSkipped()) return;
    jobs::task_status().reset();
    jobs::task_status().set("lang", "en");
    set("report_language", "en");
    appdb::load_runtime_settings();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      detail::set_roles_client_runner({});
      jobs::task_status().reset();
    }
    BackupFixture::TearDown();
  }
  long long server() const { return std::stoll(server_id_); }
};

// A refusal at the start, a failure before the run's first step and a
// message longer than a log line: each record's last line is its message,
// whole.
TEST_F(RunEndsTest, RecordsEndOnTheirMessage) {
  const std::string test_db = source_db_ + "_tdb";
  extra_dbs_.push_back(test_db);
  struct Case {
    const char* name;
    std::string test_db, file;
    bool busy;
    std::string contains;  // a part of the final message
  };
  const Case cases[] = {
      {"refused busy", test_db, "x.ozk", true, "jest już celem innej trwającej operacji"},
      {"failed before its first step", "bad name;", "x.ozk", false, "❌ "},
      {"a message longer than a log line", test_db, std::string(300, 'f') + ".ozk", false, std::string(300, 'f')},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job_id = "ends-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    std::optional<jobs::TargetClaim> other;
    if (c.busy) other.emplace(jobs::server_claim_key(server()), c.test_db, "Main PG", "another-run");
    ASSERT_TRUE(jobs::acquire_job(job_id, "test_database", {{"kind", "test_database"}}));
    TestDbArgs args{source_db_, c.test_db, c.file, "alice", server()};
    args.job_id = job_id;
    run_create_test_db(args);
    const core::json record = ended(job_id);
    EXPECT_EQ(record.value("status", ""), "error") << record.dump();
    const std::string message = record.value("message", "");
    EXPECT_NE(message.find(c.contains), std::string::npos) << message;
    ASSERT_TRUE(record["log"].is_array() && !record["log"].empty()) << record.dump();
    EXPECT_EQ(record["log"].back(), message);
    EXPECT_EQ(stored_log(job_id).back(), message);
  }
}

// A test database made on a server that freezes during its CREATE or its
// import: the run ends within the watch's bound naming the server; the
// database the run made (its identity read) goes once the server answers
// again, and one whose CREATE got no answer is named as left.
TEST_F(RunEndsTest, ATestDatabaseWhoseServerFreezesIsRemovedOrNamedAsLeft) {
  test_support::PrivatePgCluster cluster;
  ASSERT_EQ(cluster.psql("postgres", "CREATE DATABASE src").exit_code, 0);
  // Each row of t takes a second to import anywhere but in src.
  ASSERT_EQ(cluster
                .psql("src",
                      "CREATE FUNCTION slow_ok(int) RETURNS boolean LANGUAGE sql AS $$SELECT true FROM "
                      "pg_sleep(CASE WHEN current_database() = 'src' THEN 0 ELSE 1 END)$$; "
                      "CREATE TABLE t (id int CHECK (public.slow_ok(id))); "
                      "INSERT INTO t SELECT g FROM generate_series(1, 300) g")
                .exit_code,
            0);
  const std::string pg2 = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"pg2", cluster.host(), cluster.port(), "postgres", appdb::PgParam::bytes(token("")), "postgres"});
  BackupArgs backup;
  backup.db = "src";
  backup.user = "alice";
  backup.server_id = pg2;
  backup.send_email_report = false;
  const core::json done = run_backup(backup).value_or(core::json::object());
  ASSERT_EQ(done.value("status", ""), "OK") << done.dump();
  const auto count_of = [&](const std::string& db) {
    return core::trim(cluster.psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'").out);
  };
  struct Case {
    const char* name;
    bool during_create;
    std::string sentence;  // the end of the run's message
    std::string later;     // what the message tells once the server answers ("" for nothing)
  };
  const Case cases[] = {
      {"frozen during its CREATE", true, "Left database src_test: it is not known to be the one the run made.", ""},
      {"frozen during its import", false, "Database src_test stays on the list to be removed once its server answers.",
       "Database src_test was removed once its server answered again."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job_id = "frozen-testdb-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    ASSERT_TRUE(jobs::acquire_job(job_id, "test_database", {{"kind", "test_database"}}));
    // The CREATE waits for the template's lock, held by a session of the
    // test, until the server is frozen under it.
    std::optional<appdb::PgConnection> holder;
    if (c.during_create) {
      holder.emplace(appdb::PgConnection::open(
          {{"host", cluster.host()}, {"port", cluster.port()}, {"user", "postgres"}, {"dbname", "postgres"}}));
      holder->exec("BEGIN");
      holder->exec("COMMENT ON DATABASE template0 IS 'held'");
      holder->exec("COMMENT ON DATABASE template1 IS 'held'");
    }
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point frozen_at{};
    std::thread freezer([&] {
      const auto started = std::chrono::steady_clock::now();
      while (!finished && std::chrono::steady_clock::now() - started < 120s) {
        if (c.during_create) {
          if (core::trim(cluster
                             .psql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                               "AND query LIKE 'CREATE DATABASE%'")
                             .out) == "1")
            break;
        } else if (jobs::task_status().get_string("message").rfind("📥 Importing into test database", 0) == 0) {
          std::this_thread::sleep_for(1500ms);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (finished) return;
      cluster.freeze();
      frozen_at = std::chrono::steady_clock::now();
    });
    TestDbArgs args{"src", "src_test", done.at("file").get<std::string>(), "alice", std::stoll(pg2)};
    args.job_id = job_id;
    run_create_test_db(args);
    const auto ended_at = std::chrono::steady_clock::now();
    finished = true;
    freezer.join();
    cluster.resume();
    if (holder) holder->exec("ROLLBACK");
    ASSERT_NE(frozen_at, std::chrono::steady_clock::time_point{}) << jobs::task_status().get_string("message");
    EXPECT_LT(ended_at - frozen_at, 120s);
    const core::json record = ended(job_id);
    EXPECT_EQ(record.value("status", ""), "error") << record.dump();
    const std::string message = record.value("message", "");
    EXPECT_EQ(message.rfind("❌ Error creating test database src_test: Serwer ", 0), 0u) << message;
    EXPECT_NE(message.find("127.0.0.1:" + cluster.port() + " nie odpowiada od 45 s"), std::string::npos) << message;
    EXPECT_TRUE(core::ends_with(message, c.sentence)) << message;
    EXPECT_EQ(record["log"].back(), message);
    if (!c.later.empty()) {
      // Once the server answers, the database the run made goes, and the
      // job's message and last line say so.
      std::string told;
      for (int i = 0; i < 900; ++i) {
        told = ended(job_id).value("message", "");
        if (count_of("src_test") == "0" && told.find(c.later) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(count_of("src_test"), "0");
      EXPECT_TRUE(core::ends_with(told, c.later)) << told;
      EXPECT_EQ(ended(job_id)["log"].back(), told);
    }
    cluster.psql("postgres", "DROP DATABASE IF EXISTS src_test WITH (FORCE)");
  }
}

// The child half: a server backup of QV_KILL_DBS as job QV_KILL_JOB, whose
// pg_dump of the second database hangs (QV_KILL_PG_DUMP), or that is
// watched for its final line (final_line_watch_env), until it is killed.
TEST(RunEndsKillChild, ServerBackupUntilKilled) {
  const std::string job = env_or("QV_KILL_JOB");
  if (job.empty() || env_or("QV_KILL_DBS").empty()) GTEST_SKIP() << "helper of AServerBackupKilledAfterItsFirstArchive";
  test_support::use_parents_application_database();
  appdb::detail::set_installation_key_for_tests(env_or("QV_KILL_KEY"));
  fs::create_directories(env_or("QV_KILL_TMP"));
  jobs::set_history_path(fs::path(env_or("QV_KILL_TMP")) / "history.csv");
  jobs::ensure_history_file();
  appdb::load_runtime_settings();
  if (!env_or("QV_KILL_PG_DUMP").empty()) set_pg_dump_override(env_or("QV_KILL_PG_DUMP"));
  jobs::task_status().set("lang", "en");
  const bool watched = test_support::watch_for_final_line_as_asked();
  ASSERT_TRUE(jobs::acquire_job(job, "Main PG", {{"kind", "server_backup"}}));
  ServerBackupJob j;
  j.databases = core::split(env_or("QV_KILL_DBS"), ",");
  j.server_id = std::stoll(env_or("QV_KILL_SERVER"));
  j.server_id_text = env_or("QV_KILL_SERVER");
  j.server_name = "Main PG";
  j.user = "alice";
  j.job_id = job;
  j.send_email_report = false;
  run_all(j);
  if (watched) std::this_thread::sleep_for(300s);
}

// A server backup whose report e-mail or Gotify message is not sent says
// so in its final message and its log, each with its own sentence, past
// its published archive, and ends as done; the server's name with a line
// break reaches the mail as it stands, for the mail text to clean.
TEST_F(RunEndsTest, AServerBackupTellsAReportEmailOrGotifyMessageNotSent) {
  set("smtp_server", "smtp.example.test");
  set("email_from", "backup@example.test");
  set("email_to", "admin@example.test");
  set("gotify_enabled", "true");
  set("gotify_url", "http://127.0.0.1:9");
  set("gotify_token", "token");
  appdb::load_runtime_settings();
  struct Case {
    std::string name;
    bool mail_lost, gotify_lost;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"e-mail", true, false, "The report e-mail was not sent: Błąd SMTP: 554 refused"},
      {"gotify", false, true, "The Gotify report was not sent: the Gotify server did not take the message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> subjects;
    int gotify_messages = 0;
    reports::set_report_senders({[&](const std::string& subject, const std::string&,
                                     const std::vector<notify::MailAttachment>&, std::string* failure) {
                                   subjects.push_back(subject);
                                   if (c.mail_lost && failure) *failure = "Błąd SMTP: 554 refused";
                                   return !c.mail_lost;
                                 },
                                 [&](const std::string&, const std::string&, const nlohmann::json&) {
                                   ++gotify_messages;
                                   return !c.gotify_lost;
                                 }});
    const std::string job = "server-mail-" + core::hex_encode(core::random_bytes(4));
    ASSERT_TRUE(jobs::acquire_job(job, "Main PG", {{"kind", "server_backup"}}));
    ServerBackupJob j;
    j.databases = {source_db_};
    j.server_id = server();
    j.server_id_text = server_id_;
    j.server_name = "pg\nBcc: srvname@evil.test";
    j.user = "alice";
    j.job_id = job;
    j.send_email_report = true;
    j.send_gotify_report = true;
    run_all(j);
    reports::set_report_senders({});
    const core::json record = ended(job);
    const std::string message = record.value("message", "");
    EXPECT_EQ(record.value("status", ""), "ok") << record.dump();
    EXPECT_EQ(message.rfind("✅ ", 0), 0u) << message;
    EXPECT_NE(message.find(c.told), std::string::npos) << message;
    EXPECT_EQ(message.find("e-mail was not sent") != std::string::npos, c.mail_lost) << message;
    EXPECT_EQ(message.find("Gotify report was not sent") != std::string::npos, c.gotify_lost) << message;
    ASSERT_TRUE(record["log"].is_array() && !record["log"].empty());
    EXPECT_EQ(record["log"].back(), message);
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(gotify_messages, 1);
  }
}

// A server backup killed while it dumps its second database: its row lists
// the first, whose archive is complete, before and after the recovery that
// closes it, and its last line is the interruption.
TEST_F(RunEndsTest, AServerBackupKilledAfterItsFirstArchiveListsIt) {
  const std::string second = source_db_ + "_second";
  extra_dbs_.push_back(second);
  {
    auto conn = admin();
    conn.exec("CREATE DATABASE " + conn.quote_identifier(second));
  }
  const fs::path pid_file = data_dir_ / "hanging_pg_dump.pid";
  const fs::path fake = script("kill_pg_dump", "case \"$*\" in *_second*) echo $$ > '" + pid_file.string() +
                                                   "'; exec sleep 300;; esac\nexec " +
                                                   std::string(test_support::PrivatePgCluster::kBin) +
                                                   "/pg_dump \"$@\"");
  const std::string job = "server-kill-" + core::hex_encode(core::random_bytes(4));
  const pid_t child = test_support::spawn_child_test(
      "RunEndsKillChild.ServerBackupUntilKilled",
      {{"QV_KILL_JOB", job},
       {"QV_KILL_DB", dbname_},
       {"QV_KILL_TMP", staging_.string()},
       {"QV_KILL_KEY", key_},
       {"QV_KILL_PG_DUMP", fake.string()},
       {"QV_KILL_DBS", source_db_ + "," + second},
       {"QV_KILL_SERVER", server_id_}});
  ASSERT_GT(child, 0);
  int status = 0;
  const bool second_started = test_support::kill_once_noted(child, pid_file, std::chrono::seconds(120), &status);
  if (second_started) {
    long pid = 0;
    std::ifstream(pid_file) >> pid;
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_TRUE(second_started) << "the second dump never began";
  const auto details_of = [&] {
    const auto row = jobs::get_operation_job_from_db(job);
    return row && (*row)["details_json"].is_string() ? core::json::parse((*row)["details_json"].get<std::string>())
                                                     : core::json();
  };
  const auto expect_first_listed = [&](const core::json& details) {
    ASSERT_TRUE(details.is_array() && details.size() == 1u) << details.dump();
    EXPECT_EQ(details[0].value("db", ""), source_db_);
    EXPECT_EQ(details[0].value("status", ""), "OK");
    EXPECT_TRUE(fs::exists(server_folder() / source_db_ / details[0].value("file", "-"))) << details.dump();
  };
  expect_first_listed(details_of());
  EXPECT_GE(jobs::finalize_stale_running_operation_jobs(), 1);
  const auto row = jobs::get_operation_job_from_db(job);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["phase"], "interrupted");
  expect_first_listed(details_of());
  const core::json log = stored_log(job);
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log.back(), (*row)["message"]);
  EXPECT_TRUE(core::ends_with((*row)["message"].get<std::string>(),
                              " — interrupted (application restarted before the job finished)"));
}

// The child half (QV_KILL_ROLES set): a roles dump of server QV_KILL_SERVER
// whose pg_dumpall has begun its file and hangs, or, watched for its final
// line (final_line_watch_env), one whose pg_dumpall completes, until it is
// killed.
TEST(RunEndsKillChild, RolesDumpUntilKilled) {
  if (env_or("QV_KILL_ROLES").empty()) GTEST_SKIP() << "helper of ARolesDumpLeavesNoPartialFile";
  test_support::use_parents_application_database();
  appdb::detail::set_installation_key_for_tests(env_or("QV_KILL_KEY"));
  appdb::load_runtime_settings();
  jobs::task_status().set("lang", "en");
  const bool watched = test_support::watch_for_final_line_as_asked();
  detail::set_roles_client_runner([watched](const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>&, std::chrono::milliseconds) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-f") std::ofstream(argv[i + 1]) << "-- roles\n";
    if (!watched) std::this_thread::sleep_for(300s);
    core::RunResult done;
    done.exit_code = 0;
    return done;
  });
  dump_roles(repo::RecordId(std::stoll(env_or("QV_KILL_SERVER"))));
  if (watched) std::this_thread::sleep_for(300s);
}

// A roles dump that fails removes its partial file, in a job and as a job
// of its own, whose record ends on the failure; one whose console is killed
// leaves its partial file to the console's next start, which removes it.
TEST_F(RunEndsTest, ARolesDumpLeavesNoPartialFile) {
  // The dumps go to the roles folder of the backup folder.
  const fs::path roles_root = repo_root_ / "roles";
  detail::set_roles_client_runner([](const std::vector<std::string>& argv, const std::map<std::string, std::string>&,
                                     std::chrono::milliseconds) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-f") std::ofstream(argv[i + 1]) << "-- half\n";
    core::RunResult r;
    r.exit_code = 1;
    r.err = "pg_dumpall: error: connection lost";
    return r;
  });
  // Failed, outside a job: a job of its own ends on the failure.
  EXPECT_THROW(dump_roles(repo::RecordId(server())), std::exception);
  EXPECT_TRUE(parts_under(roles_root).empty());
  const core::json own = jobs::recent_jobs().front();
  EXPECT_EQ(own.value("kind", ""), "roles_dump");
  EXPECT_EQ(own.value("status", ""), "error");
  EXPECT_EQ(own.value("message", "").rfind("❌ Roles backup failed: ", 0), 0u) << own.dump();
  EXPECT_EQ(own["log"].back(), own["message"]);
  EXPECT_FALSE(own.contains("staging") && !own["staging"].empty()) << own.dump();
  // Failed, in a job: its entry leaves the job's list with the file.
  ASSERT_TRUE(jobs::acquire_job("roles-in-job", "server backup", {{"kind", "server_backup"}}));
  {
    jobs::JobThreadScope scope("roles-in-job");
    EXPECT_THROW(dump_roles(repo::RecordId(server())), std::exception);
  }
  EXPECT_TRUE(parts_under(roles_root).empty());
  EXPECT_EQ(jobs::active_job("roles-in-job")->value("staging", core::json::array()), core::json::array());
  jobs::release_job("roles-in-job", "error");
  detail::set_roles_client_runner({});

  // Killed: the next start removes the partial file.
  const pid_t child = test_support::spawn_child_test(
      "RunEndsKillChild.RolesDumpUntilKilled", {{"QV_KILL_ROLES", "1"},
                                               {"QV_KILL_DB", dbname_},
                                               {"QV_KILL_TMP", staging_.string()},
                                               {"QV_KILL_KEY", key_},
                                               {"QV_KILL_SERVER", server_id_}});
  ASSERT_GT(child, 0);
  std::vector<fs::path> parts;
  for (int i = 0; i < 300 && parts.empty(); ++i) {
    parts = parts_under(roles_root);
    if (parts.empty()) std::this_thread::sleep_for(100ms);
  }
  // The entry is on the row before the file gets its first byte.
  std::this_thread::sleep_for(500ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(parts.size(), 1u) << "the dump never began";
  EXPECT_GE(jobs::finalize_stale_running_operation_jobs(), 1);
  EXPECT_TRUE(parts_under(roles_root).empty());
  const auto closed = db().exec("SELECT phase FROM operation_jobs WHERE kind = 'roles_dump' AND phase = 'interrupted'");
  EXPECT_EQ(closed.rows(), 1u);
}


// Where a killed child is after its final line showed: killed by itself at
// once, or by the parent as it sees the note (0-50 ms later).
struct FinalLineMoment {
  const char* name;
  bool at_once;
};
constexpr FinalLineMoment kFinalLineMoments[] = {{"killed at once", true}, {"killed as seen", false}};

// A server backup killed right after its final line showed in its record,
// completed or failed on a database, is closed as that line tells.
TEST_F(RunEndsTest, AServerBackupKilledAfterItsFinalLineIsClosedAsItTells) {
  struct Case {
    const char* name;
    std::vector<std::string> databases;
    std::string line_start, status;
  };
  const std::string missing = source_db_ + "_missing";
  const Case cases[] = {
      {"completed", {source_db_}, "✅ " + jobs::task_msg("Backup of {n} database completed", {{"n", "1"}}), "ok"},
      {"failed on a database", {source_db_, missing},
       "❌ " + jobs::task_msg("Backup of {n} databases finished with errors ({errors}): {details}",
                              {{"n", "2"}, {"errors", "1"}, {"details", ""}}),
       "error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const FinalLineMoment& m : kFinalLineMoments) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      const std::string job = "server-final-" + core::hex_encode(core::random_bytes(4));
      const fs::path note = data_dir_ / ("server_final_" + std::to_string(n++));
      auto env = test_support::final_line_watch_env(note, c.line_start, m.at_once);
      env.insert(env.end(), {{"QV_KILL_JOB", job},
                             {"QV_KILL_DB", dbname_},
                             {"QV_KILL_TMP", staging_.string()},
                             {"QV_KILL_KEY", key_},
                             {"QV_KILL_DBS", core::join(c.databases, ",")},
                             {"QV_KILL_SERVER", server_id_}});
      const pid_t child = test_support::spawn_child_test("RunEndsKillChild.ServerBackupUntilKilled", env);
      ASSERT_GT(child, 0);
      const auto noted = test_support::kill_after_final_line(child, note, std::chrono::seconds(120));
      ASSERT_EQ(noted.job, job) << "the final line never showed";
      // A child killed once its row was closed leaves none to close.
      jobs::finalize_stale_running_operation_jobs();
      test_support::expect_closed_as_told(job, noted.line, c.status);
    }
  }
}

// A roles dump of its own killed right after its final line showed is
// closed as done, its dump kept whole and no partial file left.
TEST_F(RunEndsTest, ARolesDumpKilledAfterItsFinalLineIsClosedAsDone) {
  const fs::path roles_root = repo_root_ / "roles";
  const std::string line_start = "✅ " + jobs::task_msg("Roles backup created: {path}", {{"path", ""}});
  int n = 0;
  for (const FinalLineMoment& m : kFinalLineMoments) {
    SCOPED_TRACE(m.name);
    const fs::path note = data_dir_ / ("roles_final_" + std::to_string(n++));
    auto env = test_support::final_line_watch_env(note, line_start, m.at_once);
    env.insert(env.end(), {{"QV_KILL_ROLES", "1"},
                           {"QV_KILL_DB", dbname_},
                           {"QV_KILL_TMP", staging_.string()},
                           {"QV_KILL_KEY", key_},
                           {"QV_KILL_SERVER", server_id_}});
    const pid_t child = test_support::spawn_child_test("RunEndsKillChild.RolesDumpUntilKilled", env);
    ASSERT_GT(child, 0);
    const auto noted = test_support::kill_after_final_line(child, note, std::chrono::seconds(120));
    ASSERT_FALSE(noted.job.empty()) << "the final line never showed";
    // A child killed once its row was closed leaves none to close.
    jobs::finalize_stale_running_operation_jobs();
    test_support::expect_closed_as_told(noted.job, noted.line, "ok");
    const std::string dump = noted.line.substr(line_start.size());
    EXPECT_EQ(core::read_file(dump), "-- roles\n") << dump;
    EXPECT_TRUE(parts_under(roles_root).empty());
  }
}

}  // namespace
}  // namespace quorvane::pipelines
