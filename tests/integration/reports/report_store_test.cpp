// The report store, finalisation and retention on a database of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "config/translations.hpp"
#include "jobs/task_status.hpp"
#include "reports/backup_report_seam.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_metrics.hpp"
#include "reports/report_registry.hpp"
#include "reports/report_retention.hpp"
#include "reports/report_schema.hpp"

namespace fs = std::filesystem;
namespace qr = quorvane::reports;
using quorvane::config::get;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The fallback stands in for an unset variable only; one set to an empty text comes back empty.
// SetUpTestSuite asks for the host without a fallback, so unset and empty both mean that no test
// server is there.
std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The batch options of the plan "Nightly", its report e-mailed.
qr::BackupBatchOptions nightly_plan_options(const std::string& stem) {
  qr::BackupBatchOptions o;
  o.send_email_report = true;
  // The stem becomes part of the file names: "plan_7" gives a CSV whose name starts with
  // "raport_backup_plan_7_".
  o.filename_stem = stem;
  o.title = "Raport planu: Nightly";
  o.email_subject_key = "Report subject backup plan";
  o.email_body_key = "Report body backup plan";
  o.extra = {{"plan_name", "Nightly"}};
  return o;
}

// Runs the report code against a real PostgreSQL. The suite makes one database with the report
// schema and drops it at the end. Before a test, SetUp empties the two report tables, makes a
// fresh temporary backup folder and puts known runtime settings in place; TearDown takes settings,
// senders and folder away again. Tests share the database but no rows, so they can expect exact
// counts in any order.
class ReportStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving here keeps `ready` false, and SetUp then skips the tests instead of failing them on
    // a machine without a server.
    if (env_or("QUORV_TEST_PG_HOST").empty()) return;
    quorvane::config::set("SERVER", env_or("QUORV_TEST_PG_HOST"));
    quorvane::config::set("PG_PORT", env_or("QUORV_TEST_PG_PORT"));
    quorvane::config::set("PG_ADMIN_USER", env_or("QUORV_TEST_PG_USER", "postgres"));
    quorvane::config::set("PGPASSWORD", env_or("QUORV_TEST_PG_PASSWORD"));
    // Five random bytes give ten hex digits, so two runs against the same server do not take each
    // other's database.
    db_name = "qv_reports_" + quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    auto maint = quorvane::appdb::app_server_maintenance_connect(5);
    // A database name cannot be bound as a parameter, so it goes into the statement as a quoted
    // identifier. The connection is the maintenance one because the application's own database
    // does not exist yet.
    maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name));
    // The schema call below takes no database name, so the setting has to point at the new
    // database first.
    quorvane::config::set("DB_NAME", db_name);
    qr::ensure_reports_schema();
    // Set last, once the database and its schema exist. SetUp and TearDownTestSuite both rely on
    // it: true means there is a database to use and to drop.
    ready = true;
  }
  static void TearDownTestSuite() {
    if (!ready) return;
    try {
      auto maint = quorvane::appdb::app_server_maintenance_connect(5);
      // PostgreSQL refuses to drop a database that still has sessions; FORCE ends them first. A
      // failing drop is swallowed, since clean-up should not turn passed tests into a failure.
      maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name) + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // The configuration is shared by the whole process, so the name is set again before the DELETE
    // statements below; they must not reach a database some other suite has configured.
    quorvane::config::set("DB_NAME", db_name);
    exec("DELETE FROM operation_reports");
    exec("DELETE FROM backup_metrics");
    tmp = fs::temp_directory_path() / ("qv_reports_" + quorvane::core::hex_encode(quorvane::core::random_bytes(5)));
    fs::create_directories(tmp);
    // The server and sender given here make e-mail count as configured, which the tests that
    // expect a mail need. BatchReportOfPlanSevenTwiceInOneMinute swaps these two values to show
    // the opposite.
    quorvane::appdb::detail::set_runtime_settings({{"backup_dir", tmp.string()},
                                                   {"smtp_server", "smtp.test"},
                                                   {"email_from", "quorvane@x.test"},
                                                   {"email_to", "ops@x.test"},
                                                   {"report_retention_days", "0"}});
    qr::set_report_senders({});
  }
  void TearDown() override {
    // The senders a test installs capture its local variables by reference. Those are gone when
    // the test body returns, so the senders must not outlive the test.
    qr::set_report_senders({});
    quorvane::appdb::detail::reset_runtime_settings();
    std::error_code ec;
    // With an error code the removal does not throw, so a file that cannot be deleted does not
    // fail the test.
    fs::remove_all(tmp, ec);
  }
  // Opens a new connection for each call, so a check reads what the tested code has committed and
  // not the state of a session it shares. Values go in as $1, $2 and so on, in the order of `p`.
  static quorvane::appdb::PgResult exec(const std::string& sql, const std::vector<quorvane::appdb::PgParam>& p = {}) {
    auto conn = quorvane::appdb::app_db_connect(5);
    return conn.exec(sql, p);
  }
  // Writes the row by plain SQL because the tests need a creation time of their own choosing.
  // Returns the id the database gave, by which the tests recognise the rows.
  long long insert_at(const std::string& created_at, const std::string& user = "alice") {
    return std::stoll(exec("INSERT INTO operation_reports (created_at, operation_type, user_name, title) "
                           "VALUES ($1::timestamp, 'backup', $2, 't') RETURNING id",
                           {created_at, user})
                          .at(0, 0)
                          .value());
  }
  static std::string host() { return get("SERVER"); }
  static std::string pw() { return get("PGPASSWORD"); }

  static inline std::string db_name;
  static inline bool ready = false;
  fs::path tmp;
};

// Three rows around one midnight: half a second before it, exactly on it, and noon of the day
// before. An end date of 7 March must take 23:59:59.5 of that day but not 00:00:00 of the 8th, and
// a start date of 8 March must take that midnight itself.
TEST_F(ReportStore, DateToTakesTheWholeDayAndDateFromItsMidnight) {
  const long long late = insert_at("2026-03-07 23:59:59.5");
  const long long next = insert_at("2026-03-08 00:00:00");
  const long long earlier = insert_at("2026-03-06 12:00:00");
  qr::ReportFilter to;
  to.date_to = "2026-03-07";
  auto list = qr::list_operation_reports(host(), pw(), to);
  ASSERT_EQ(list.size(), 2u);
  // Newest first by creation time, not by id: `late` was inserted before `earlier` and has the
  // lower id, yet it comes first.
  EXPECT_EQ(list[0]["id"], late);
  // A fraction is written with six digits, so .5 becomes .500000. The row on the full second,
  // checked further down, has no fraction at all.
  EXPECT_EQ(list[0]["created_at"], "2026-03-07T23:59:59.500000");
  EXPECT_EQ(list[1]["id"], earlier);
  qr::ReportFilter from;
  from.date_from = "2026-03-08";
  list = qr::list_operation_reports(host(), pw(), from);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], next);
  EXPECT_EQ(list[0]["created_at"], "2026-03-08T00:00:00");

  quorvane::core::LogCapture log;
  qr::ReportFilter bad;
  bad.date_from = "not a date";
  // A date that cannot be read is answered with an empty list and a log line, not with an
  // exception and not with the unfiltered list.
  EXPECT_TRUE(qr::list_operation_reports(host(), pw(), bad).empty());
  EXPECT_TRUE(log.contains("list_operation_reports: "));
}

TEST_F(ReportStore, InsertGetAndDelete) {
  quorvane::core::LogCapture log;
  qr::ReportInsert ins;
  ins.operation_type = "backup";
  ins.user_name = "alice";
  // A title of 513 characters makes the insert fail. The caller gets an empty id, the reason goes
  // to the log, and the table must still be empty afterwards.
  ins.title = std::string(513, 'x');
  EXPECT_FALSE(qr::insert_operation_report(host(), pw(), ins));
  EXPECT_TRUE(log.contains("insert_operation_report: "));
  EXPECT_EQ(exec("SELECT COUNT(*) FROM operation_reports").at(0, 0), "0");

  ins.title = "Raport zażółć";
  // Polish letters in the title and inside the metadata show that both the text column and the
  // JSON keep UTF-8 on the way in and out.
  ins.metadata = ordered_json{{"opis", "gęślą jaźń"}, {"errors", 0}};
  ins.server_id = 4;
  const auto id = qr::insert_operation_report(host(), pw(), ins);
  ASSERT_TRUE(id);
  const auto rec = qr::get_operation_report(host(), pw(), *id);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["title"], "Raport zażółć");
  EXPECT_EQ((*rec)["metadata"]["opis"], "gęślą jaźń");
  EXPECT_EQ((*rec)["server_id"], 4);
  // The repository was not set in `ins`. The record still has the key, with a JSON null, so a
  // reader can look it up without testing for its presence.
  EXPECT_TRUE((*rec)["repository_id"].is_null());
  EXPECT_EQ((*rec)["email_sent"], false);

  log.clear();
  // An id that does not exist is an ordinary answer: the result is empty and nothing is logged
  // under this function's name. A caller cannot take the empty result alone as a sign of a
  // database error.
  EXPECT_FALSE(qr::get_operation_report(host(), pw(), *id + 1000));
  EXPECT_FALSE(log.contains("get_operation_report"));
  EXPECT_TRUE(qr::delete_operation_report_row(host(), pw(), *id));
  // The second delete finds no row and still answers true. The value tells that the statement ran,
  // not that a report was there.
  EXPECT_TRUE(qr::delete_operation_report_row(host(), pw(), *id));
  EXPECT_FALSE(qr::get_operation_report(host(), pw(), *id));
}

TEST_F(ReportStore, MetricsUpsertAndSeries) {
  qr::BackupMetric m{"shop", "shop_2026-01-02.ozk", 10, 12.5, "OK", 3, 1, "2026-01-02"};
  qr::upsert_backup_metric(host(), pw(), m);
  m.size_kb = 20;
  // The same metric with a new size has to replace the first one: the series then holds one point,
  // with size 20 and not 10.
  qr::upsert_backup_metric(host(), pw(), m);
  auto series = qr::fetch_backup_metrics_series(host(), pw(), "shop", 3, 1);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0]["size_kb"], 20);
  EXPECT_EQ(series[0]["duration_sec"], 12.5);
  EXPECT_EQ(series[0]["date"], "2026-01-02");

  // No date is given, so it has to come from the start of the file name: "2025-12-31_x.ozk" is
  // dated 2025-12-31. The missing repository matters as well: SQL normally treats NULLs in a
  // unique key as different, yet storing this metric twice must leave one row.
  qr::BackupMetric undated{"shop", "2025-12-31_x.ozk", 0, std::nullopt, "OK", 3, std::nullopt, std::nullopt};
  qr::upsert_backup_metric(host(), pw(), undated);
  qr::upsert_backup_metric(host(), pw(), undated);
  // Without a repository the series spans them: it holds the point of repository 1 and the one
  // that has none. The older date comes first.
  series = qr::fetch_backup_metrics_series(host(), pw(), "shop", 3, std::nullopt);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0]["date"], "2025-12-31");
  EXPECT_TRUE(series[0]["duration_sec"].is_null());
  // Leaving out the server does not work like leaving out the repository. The stored points belong
  // to server 3, and asking without a server finds none of them.
  EXPECT_TRUE(qr::fetch_backup_metrics_series(host(), pw(), "shop", std::nullopt, 1).empty());
}

TEST_F(ReportStore, BatchReportOfPlanSevenTwiceInOneMinute) {
  std::vector<std::vector<std::string>> mails;
  std::vector<std::pair<std::string, json>> gotify;
  // The first function stands in for the mail sender and the second for Gotify. Both answer true,
  // as if the message had gone out, and note what they were given for the checks below.
  qr::set_report_senders({[&](const std::string&, const std::string&, const std::vector<quorvane::notify::MailAttachment>& a,
                              std::string*) {
                            std::vector<std::string> names;
                            for (const auto& x : a) names.push_back(x.filename + "|" + x.main_type + "/" + x.sub_type);
                            mails.push_back(names);
                            return true;
                          },
                          [&](const std::string& title, const std::string&, const json& priority) {
                            gotify.emplace_back(title, priority);
                            return true;
                          }});
  // Two good databases around a failed one. Sizes come in two forms: bytes for a and c (2 << 20 is
  // 2 MiB), kilobytes for b, whose 0 is to read "0 B" in the CSV.
  const json results = json::array({{{"db", "a"}, {"file", "a.ozk"}, {"size_bytes", 4096}, {"status", "OK"}},
                                    {{"db", "b"}, {"file", "-"}, {"size_kb", 0}, {"status", "ERROR"}},
                                    {{"db", "c"}, {"file", "c.ozk"}, {"size_bytes", 2 << 20}, {"status", "OK"}}});
  qr::BackupBatchOptions o = nightly_plan_options("plan_7");
  o.send_gotify_report = true;
  o.elapsed = 61;
  // The two calls follow each other with the same stem, so a time stamp in the name alone may not
  // tell them apart. Both paths must differ, or the second report would overwrite the files the
  // first record points to.
  const auto first = qr::finalize_backup_batch_report(results, "alice", o);
  const auto second = qr::finalize_backup_batch_report(results, "alice", o);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->id && second->id);
  EXPECT_NE(first->csv_path, second->csv_path);
  EXPECT_NE(first->pdf_path, second->pdf_path);
  const std::string name = fs::path(first->csv_path).filename().string();
  EXPECT_TRUE(name.rfind("raport_backup_plan_7_", 0) == 0) << name;
  EXPECT_EQ(fs::path(first->csv_path).parent_path(), tmp / "_raporty");
  const std::string csv = quorvane::core::read_file(first->csv_path);
  // Compression, duration and SQL size are "-" in every row, so the layout
  // filter leaves them out of the CSV.
  const auto headers = qr::backup_report_headers("pl");
  // Taking the text up to and including the first line break compares the whole header line, so a
  // fifth column would fail the test too.
  EXPECT_EQ(csv.substr(0, csv.find("\r\n") + 2),
            headers[0] + "," + headers[1] + "," + headers[2] + "," + headers[3] + "\r\n")
      << csv;
  // The file column stays although b has "-" there, since a and c have file names; a column is
  // left out when no row has a value for it.
  EXPECT_NE(csv.find("b,-,0 B,ERROR\r\n"), std::string::npos) << csv;
  EXPECT_EQ(quorvane::core::read_file(first->pdf_path).substr(0, 5), "%PDF-");
  EXPECT_TRUE(first->email_sent);

  const auto rec = qr::get_operation_report(host(), pw(), *first->id);
  ASSERT_TRUE(rec);
  // Writing the metadata out and parsing it as plain json drops the stored key order, so the
  // content alone is compared. a and c make success 2, b makes errors 1. The comparison is exact:
  // when no database was stopped, there is no "stopped" key.
  EXPECT_EQ(json::parse((*rec)["metadata"].dump()), (json{{"databases", {"a", "b", "c"}}, {"success", 2}, {"errors", 1}}));
  EXPECT_EQ((*rec)["csv_path"], first->csv_path);
  EXPECT_EQ((*qr::get_operation_report(host(), pw(), *second->id))["csv_path"], second->csv_path);

  ASSERT_EQ(mails.size(), 2u);
  ASSERT_EQ(mails[0].size(), 2u);
  // The CSV is attached first and the PDF second, each under its own MIME type.
  EXPECT_NE(mails[0][0].find("|text/csv"), std::string::npos);
  EXPECT_NE(mails[0][1].find("|application/pdf"), std::string::npos);
  ASSERT_EQ(gotify.size(), 2u);
  // One failed database among three is enough for the ERROR title and priority 8.
  EXPECT_EQ(gotify[0].first, "Quorvane \xE2\x80\x93 Backup ERROR");
  EXPECT_EQ(gotify[0].second, 8);
  // The last report files are those of the later call, kept together with the user who ran it.
  const auto last = qr::last_report_files();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->csv, second->csv_path);
  EXPECT_EQ(last->user, "alice");

  // Where e-mail was never configured (the shipped server, or no sender),
  // nothing is sent and one INFO line says so.
  for (const auto& [server, sender] : std::vector<std::pair<std::string, std::string>>{
           {"smtp.quorvane.local", "quorvane@x.test"}, {"smtp.test", ""}}) {
    SCOPED_TRACE(server + " / " + sender);
    quorvane::appdb::detail::set_runtime_settings({{"backup_dir", tmp.string()},
                                                   {"smtp_server", server},
                                                   {"email_from", sender},
                                                   {"email_to", "ops@x.test"},
                                                   {"report_retention_days", "0"}});
    EXPECT_FALSE(qr::smtp_configured());
    mails.clear();
    quorvane::core::LogCapture log;
    const auto level = quorvane::core::log_level();
    // The expected line has INFO level and would be lost under a stricter threshold. The old level
    // is put back before the next ASSERT, because a failing ASSERT leaves the test at once and
    // would carry the changed level into later tests.
    quorvane::core::set_log_level(quorvane::core::LogLevel::info);
    const auto quiet = qr::finalize_backup_batch_report(results, "alice", o);
    quorvane::core::set_log_level(level);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->email_sent);
    // The recording sender is still installed, so an empty list shows that it was not called, and
    // not merely that it failed.
    EXPECT_TRUE(mails.empty());
    EXPECT_TRUE(log.contains("Report e-mail skipped: e-mail is not configured"));
  }
}

// Databases a stop ended are counted apart from errors in the report's
// record, its e-mail and its Gotify note; a stopped database is no failure.
// A single backup's report PDF is the backup report's own, as a batch's is:
// its title, its retention note under the table and its closing line, not
// the generic table under the request's title.
TEST_F(ReportStore, SingleBackupReportIsDrawnAsTheBackupReport) {
  if (!quorvane::core::find_program("pdftotext")) GTEST_SKIP() << "poppler-utils missing";
  qr::OperationReportRequest req;
  req.operation_type = "backup";
  req.title = "Backup report: shop";
  req.user = "alice";
  // The second row has no file, size or status, just a sentence in "db". That is how the retention
  // note arrives, and the report has to print it below the table.
  req.rows = json::array({{{"db", "shop"}, {"file", "shop_2026.ozk"}, {"size_bytes", 3 << 20}, {"status", "OK"}},
                          {{"db", "Retention: removed 2 old backups"}}});
  req.filename_stem = "backup_shop";
  const auto written = qr::finalize_operation_report(req);
  ASSERT_TRUE(written);
  // The last "-" makes pdftotext write to standard output, and UTF-8 is asked for so that
  // translated labels can be compared byte by byte. The call is limited to 60 seconds.
  const auto text = quorvane::core::run_capture(
      {"pdftotext", "-enc", "UTF-8", written->at("pdf_path").get<std::string>(), "-"}, {}, std::chrono::seconds(60));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The request names no language, so the expected texts are looked up in the configured report
  // language instead of being written here in one language.
  const std::string lang = qr::get_report_language();
  EXPECT_NE(text.out.find(quorvane::config::get_text(lang, "Database backup report")), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Backup report: shop"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("shop_2026.ozk"), std::string::npos);
  const auto footer = text.out.find(quorvane::config::get_text(lang, "Backup retention:"));
  ASSERT_NE(footer, std::string::npos) << text.out;
  // The search starts at the retention heading, so the sentence has to follow it; a copy drawn as
  // a table row above would not count.
  EXPECT_NE(text.out.find("Retention: removed 2 old backups", footer), std::string::npos);
  EXPECT_NE(text.out.rfind(quorvane::config::get_text(lang, "Quorvane \xE2\x80\x93 Database backup console")),
            std::string::npos);
}

TEST_F(ReportStore, StoppedDatabasesAreCountedApartFromErrors) {
  std::vector<std::pair<std::string, std::string>> mails;
  std::vector<std::pair<std::string, json>> gotify;
  qr::set_report_senders({[&](const std::string& subject, const std::string& body,
                              const std::vector<quorvane::notify::MailAttachment>&, std::string*) {
                            mails.emplace_back(subject, body);
                            return true;
                          },
                          [&](const std::string& title, const std::string&, const json& priority) {
                            gotify.emplace_back(title, priority);
                            return true;
                          }});
  const json ok = {{"db", "a"}, {"file", "a.ozk"}, {"size_bytes", 4096}, {"status", "OK"}};
  const json failed = {{"db", "b"}, {"file", "-"}, {"size_kb", 0}, {"status", "ERROR"}, {"compression_info", "ERROR: disk full"}};
  const json stopped = quorvane::jobs::cancelled_backup_result("c");
  // The status here is ERROR, the same as for the failed b. The text CANCELLED in compression_info
  // is what makes it a stopped database, so the status alone cannot decide the count.
  const json stopped_old = {{"db", "d"}, {"file", "-"}, {"size_kb", 0}, {"status", "ERROR"}, {"compression_info", "CANCELLED"}};
  struct Case {
    json results;
    json metadata;
    bool failure;  // the subject, the body's list and Gotify tell of an error
  };
  // In the first case a succeeded and c and d were stopped: success 1, errors 0, stopped 2, and no
  // sign of failure. In the second case b really failed, so the report tells of an error although
  // c was merely stopped.
  const std::vector<Case> cases = {
      {json::array({ok, stopped, stopped_old}),
       {{"databases", {"a", "c", "d"}}, {"success", 1}, {"errors", 0}, {"stopped", 2}}, false},
      {json::array({ok, failed, stopped}),
       {{"databases", {"a", "b", "c"}}, {"success", 1}, {"errors", 1}, {"stopped", 1}}, true},
  };
  qr::BackupBatchOptions o = nightly_plan_options("plan_8");
  o.send_gotify_report = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    mails.clear();
    gotify.clear();
    const auto r = qr::finalize_backup_batch_report(c.results, "alice", o);
    ASSERT_TRUE(r && r->id);
    const auto rec = qr::get_operation_report(host(), pw(), *r->id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(json::parse((*rec)["metadata"].dump()), c.metadata);
    ASSERT_EQ(mails.size(), 1u);
    const auto& [subject, body] = mails[0];
    // The mark at the start of the subject is checked both ways: it must be there when a database
    // failed and must be missing when none did.
    EXPECT_EQ(subject.rfind("\xE2\x9D\x8C", 0) == 0, c.failure) << subject;
    const std::string count_line = "Zatrzymane przez użytkownika: " + c.metadata["stopped"].dump();
    // The two counts stand on neighbouring lines with an empty line after them. For the first case
    // that is "Błędy: 0", then "Zatrzymane przez użytkownika: 2".
    EXPECT_NE(body.find("Błędy: " + c.metadata["errors"].dump() + "\n" + count_line + "\n\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("- c:"), std::string::npos) << body;
    EXPECT_EQ(body.find("- d:"), std::string::npos) << body;
    // The list of failures names b without the "ERROR: " that its compression_info starts with:
    // "ERROR: disk full" becomes "- b: disk full".
    EXPECT_EQ(body.find("- b: disk full") != std::string::npos, c.failure) << body;
    ASSERT_EQ(gotify.size(), 1u);
    EXPECT_EQ(gotify[0].first, c.failure ? "Quorvane \xE2\x80\x93 Backup ERROR" : "Quorvane \xE2\x80\x93 Backup");
  }
}

// The body's count of databases agrees with its number (Polish: 1 baza,
// 2 bazy, 5 baz).
TEST_F(ReportStore, ABatchReportCountsItsDatabasesInAgreeingWords) {
  std::vector<std::string> bodies;
  qr::set_report_senders({[&](const std::string&, const std::string& body,
                              const std::vector<quorvane::notify::MailAttachment>&, std::string*) {
                            bodies.push_back(body);
                            return true;
                          },
                          [](const std::string&, const std::string&, const json&) { return true; }});
  qr::BackupBatchOptions o = nightly_plan_options("plan_9");
  for (const auto& [n, words] : std::vector<std::pair<int, std::string>>{{1, "1 baza"}, {2, "2 bazy"}, {5, "5 baz"}}) {
    json results = json::array();
    for (int i = 0; i < n; ++i)
      results.push_back({{"db", "db" + std::to_string(i)}, {"file", "f.ozk"}, {"size_bytes", 4096}, {"status", "OK"}});
    bodies.clear();
    ASSERT_TRUE(qr::finalize_backup_batch_report(results, "alice", o));
    ASSERT_EQ(bodies.size(), 1u);
    // The line break after the words belongs to the check. Without it "5 baz" would also be found
    // in a wrong "5 bazy".
    EXPECT_NE(bodies[0].find("Wykonano backup: " + words + "\n"), std::string::npos) << bodies[0];
  }
}

// A report whose e-mail is not sent says why, for the run to tell it; the
// report itself is kept. The subject handed to the sender is the plan's
// name as it stands: the mail text cleans it for its header.
TEST_F(ReportStore, AnEmailNotSentIsAnsweredWithItsReason) {
  bool accept = false;
  std::vector<std::string> subjects;
  // The sender reads `accept` by reference, so changing the variable later turns the installed
  // sender from refusing to accepting. The reason goes out through a pointer that may be null,
  // hence the test before writing.
  qr::set_report_senders({[&](const std::string& subject, const std::string&,
                              const std::vector<quorvane::notify::MailAttachment>&, std::string* failure) {
                            subjects.push_back(subject);
                            if (!accept && failure) *failure = "Błąd SMTP: 554 no";
                            return accept;
                          },
                          [](const std::string&, const std::string&, const json&) { return true; }});
  const json results = json::array({{{"db", "a"}, {"file", "a.ozk"}, {"size_bytes", 4096}, {"status", "OK"}}});
  qr::BackupBatchOptions o = nightly_plan_options("plan_11");
  const auto refused = qr::finalize_backup_batch_report(results, "alice", o);
  // The refused mail does not undo the report: it still has its record id, with the sender's own
  // words as the error.
  ASSERT_TRUE(refused && refused->id);
  EXPECT_FALSE(refused->email_sent);
  EXPECT_EQ(refused->email_error, "Błąd SMTP: 554 no");
  qr::BackupBatchReportRequest req;
  req.results = results;
  req.user = "alice";
  req.send_email_report = true;
  req.lang = "pl";
  req.filename_stem = "backup_server_1";
  req.title = "Raport serwera";
  req.email_subject_key = "Report subject backup server";
  req.email_body_key = "Report body backup server";
  req.server_name = "pg\nBcc: srvname@evil.test";
  // The overload that takes a request object hands back the reason in the same way. Once the
  // sender accepts, the same request has an empty one.
  EXPECT_EQ(qr::finalize_backup_batch_report(req).email_error, "Błąd SMTP: 554 no");
  accept = true;
  EXPECT_EQ(qr::finalize_backup_batch_report(req).email_error, "");
  const auto sent = qr::finalize_backup_batch_report(results, "alice", o);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->email_sent);
  EXPECT_EQ(sent->email_error, "");
  // A sender that says no reason still gives one.
  accept = false;
  qr::set_report_senders({[](const std::string&, const std::string&, const std::vector<quorvane::notify::MailAttachment>&,
                             std::string*) { return false; },
                          [](const std::string&, const std::string&, const json&) { return true; }});
  // The sender refuses without touching its reason argument, so the text has to come from the
  // report code. A caller may thus rely on a refused mail having something to show.
  const auto silent = qr::finalize_backup_batch_report(results, "alice", o);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->email_error.empty());
}

TEST_F(ReportStore, TestRestoreReportWithoutResultsHasThePlaceholderRow) {
  qr::TestRestoreOptions o;
  o.plan_name = "Nightly";
  o.plan_id = 7;
  // A null result list counts as a plan with nothing to test. The report is still written, with
  // one SKIPPED row that does not count as an error in the metadata.
  const auto r = qr::finalize_test_restore_report(nullptr, "alice", o);
  ASSERT_TRUE(r);
  const std::string csv = quorvane::core::read_file(r->csv_path);
  // The whole file is compared: two columns, CRLF line ends, and nothing before the header or
  // after the row.
  EXPECT_EQ(csv, "Baza danych,Status\r\nBrak baz w zakresie planu,SKIPPED\r\n");
  // The plan id gives the end of the name: plan 7 makes "test_restore_7", set behind "raport_" and
  // the operation type.
  EXPECT_TRUE(fs::path(r->csv_path).filename().string().rfind("raport_test_restore_test_restore_7_", 0) == 0);
  const auto rec = qr::get_operation_report(host(), pw(), *r->id);
  EXPECT_EQ((*rec)["metadata"]["errors"], 0);
  EXPECT_EQ((*rec)["operation_type"], "test_restore");
}

TEST_F(ReportStore, RetentionRemovesOldRowsAndOnlyReportFolderFiles) {
  const fs::path reports = tmp / "_raporty";
  fs::create_directories(reports);
  const fs::path elsewhere = tmp / "keep.csv";
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  touch(reports / "a.csv");
  touch(reports / "a.pdf");
  touch(elsewhere);
  // Ages are relative to the database's clock, so the test does not depend on the day it runs.
  // With a limit of 30 days, the rows of 40 and 31 days go and the one of 2 days stays. The second
  // row points to a file outside the report folder.
  exec("INSERT INTO operation_reports (created_at, operation_type, title, csv_path, pdf_path) VALUES "
       "(LOCALTIMESTAMP - interval '40 days', 'backup', 'old', $1, $2), "
       "(LOCALTIMESTAMP - interval '31 days', 'backup', 'old2', $3, NULL), "
       "(LOCALTIMESTAMP - interval '2 days', 'backup', 'new', NULL, NULL)",
       {(reports / "a.csv").string(), (reports / "a.pdf").string(), elsewhere.string()});
  std::vector<std::string> audit;
  // The function writes to a local list. TearDown does not remove it, so the test has to do so
  // itself before it ends, and no check in between may leave early.
  qr::set_report_audit_function(
      [&](const std::string& user, const std::string& action, const std::string& details, bool success) {
        audit.push_back(user + "|" + action + "|" + details + "|" + (success ? "1" : "0"));
      });
  // A fraction, a word, a negative number and an empty text are not usable limits. Each has to
  // switch the removal off instead of being rounded or read as zero days, which would delete
  // reports.
  for (const char* value : {"1.5", "abc", "-3", ""}) {
    quorvane::appdb::detail::set_runtime_settings({{"report_retention_days", value}});
    EXPECT_EQ(qr::run_report_retention_job(), 0) << value;
  }
  EXPECT_EQ(exec("SELECT COUNT(*) FROM operation_reports").at(0, 0), "3");
  // Spaces around a valid number are accepted, so this is a limit of 30 days.
  quorvane::appdb::detail::set_runtime_settings({{"report_retention_days", " 30 "}});
  EXPECT_EQ(qr::run_report_retention_job(), 2);
  qr::set_report_audit_function(nullptr);
  EXPECT_EQ(exec("SELECT COUNT(*) FROM operation_reports").at(0, 0), "1");
  EXPECT_FALSE(fs::exists(reports / "a.csv"));
  EXPECT_FALSE(fs::exists(reports / "a.pdf"));
  // Its row was removed, but the file lies outside "_raporty" and must stay: a path stored in a
  // record is not enough to have a file deleted.
  EXPECT_TRUE(fs::exists(elsewhere));
  // One entry covers the whole run with its count. The four runs with unusable limits left no
  // entry.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0], "system|report_retention|Removed 2 report(s) older than 30 days|1");
}

TEST_F(ReportStore, InventoryOfPostgresAndUnsupportedAndUnreachable) {
  auto conn = quorvane::appdb::app_db_connect(5);
  conn.exec("CREATE TABLE IF NOT EXISTS inv_a (id int)");
  conn.exec("CREATE TABLE IF NOT EXISTS inv_b (id int)");
  conn.exec("CREATE TABLE IF NOT EXISTS inv_c (id int)");
  quorvane::db_engines::ServerCredentials creds;
  creds.host = env_or("QUORV_TEST_PG_HOST");
  creds.port = env_or("QUORV_TEST_PG_PORT", "5432");
  creds.username = env_or("QUORV_TEST_PG_USER", "postgres");
  creds.password = env_or("QUORV_TEST_PG_PASSWORD");
  // The engine name is taken without regard to case or outer spaces, and "pg" is accepted for
  // PostgreSQL.
  const auto inv = qr::collect_database_inventory(" PG ", creds, db_name);
  EXPECT_EQ(inv.detail, "");
  // The report tables of this database count as well.
  EXPECT_EQ(inv.tables, 5);
  EXPECT_EQ(inv.rows, 0);
  conn.exec("DROP TABLE inv_a, inv_b, inv_c");

  const auto other = qr::collect_database_inventory("sqlserver", creds, db_name);
  EXPECT_EQ(other.detail, "unsupported engine: sqlserver");
  // The table count is left unset, not 0, so an engine that cannot be counted is not mistaken for
  // an empty database.
  EXPECT_FALSE(other.tables);

  // Nothing normally listens on port 1 of the local machine, so the connection fails. The report
  // cells must then show "-" for tables and rows instead of passing on an exception.
  quorvane::db_engines::ServerCredentials dead;
  dead.host = "127.0.0.1";
  dead.port = "1";
  EXPECT_EQ(qr::inventory_report_cells("postgres", dead, "x"), std::make_pair(std::string("-"), std::string("-")));
  EXPECT_EQ(qr::inventory_report_cells("mysql", dead, "x"), std::make_pair(std::string("-"), std::string("-")));
}

}  // namespace
