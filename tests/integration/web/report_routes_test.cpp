// The report views through the in-process server with real sign-ins: the
// list API's paging and scope, download and preview with their rights and
// path checks, the last report's downloads and resend, and the backup list
// exports over a real folder tree.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "reports/backup_exports.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_registry.hpp"
#include "reports/report_schema.hpp"
#include "repo/repo_s3.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/reports/report_views.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::report_pages {
namespace {

namespace fs = std::filesystem;
namespace rp = quorvane::reports;

using test_support::Browser;
using test_support::body_of;
using test_support::env;

// Drives the report pages and their API over HTTP for an administrator, two users with the reports
// right and one without it. Database, base folder, router and server are static and live for the
// whole suite, while SetUp empties the report and repository tables and resets the process-wide
// last report, senders and settings, so tests do not see each other's rows. A typical test stores
// rows and files through report(), signs in browsers and compares status, headers and body. The
// last report and the mail senders do not come from the database: tests put them directly into the
// state that the in-process server reads.
class ReportRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a test PostgreSQL nothing is started, and SetUp skips each test because the server
    // is not running.
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    base = fs::temp_directory_path() / ("qv_repweb_" + core::hex_encode(core::random_bytes(4)));
    test_support::make_base_dir(base, {fs::path("logs") / "reports", fs::path("backups") / "_raporty"});
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    config::set("BACKUP_DIR", (base / "backups").string());
    db_name = "qv_repweb_" + core::hex_encode(core::random_bytes(5));
    test_support::create_database(db_name);
    config::set("DB_NAME", db_name);
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    rp::ensure_reports_schema();
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM users");
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("ann", "Ann#Pass1", "user", nlohmann::ordered_json{{"can_reports", true}});
    auth::add_user("bob", "Bob#Pass1", "user", nlohmann::ordered_json{{"can_reports", true}});
    // Holds a right, but not the reports one: this account must get as far as signing in and still
    // be refused.
    auth::add_user("nobody", "Nobody#Pass1", "user", nlohmann::ordered_json{{"can_logs", true}});

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    ensure_sessions_schema();
    port = server.start(*router);
  }

  static void TearDownTestSuite() {
    // The server never started when the suite was skipped. Otherwise it stops before the database
    // and folder it uses are removed.
    if (!server.running()) return;
    server.stop();
    test_support::drop_databases({db_name});
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    exec("DELETE FROM operation_reports");
    exec("DELETE FROM repositories");
    appdb::detail::set_runtime_settings({{"report_retention_days", "0"}});
    rp::detail::set_last_report_files(nullptr);
    rp::set_report_senders({});
  }
  void TearDown() override {
    // Senders may hold references to locals of the finished test, so they are replaced before
    // anything else can send.
    rp::set_report_senders({});
    rp::detail::set_last_report_files(nullptr);
    appdb::detail::reset_runtime_settings();
  }

  static appdb::PgResult exec(const std::string& sql, const std::vector<appdb::PgParam>& p = {}) {
    auto conn = appdb::app_db_connect(5);
    return conn.exec(sql, p);
  }

  Browser signed_in(const std::string& user, const std::string& password) {
    return test_support::signed_in(port, user, password);
  }

  static fs::path write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A stored report of `user` whose files are `csv` and `pdf` (written when
  // content is given).
  static long long report(const std::optional<std::string>& user, const std::string& stem,
                          const std::optional<std::string>& csv_content = std::string("A,B\r\n1,2\r\n"),
                          std::optional<long long> server_id = std::nullopt, const fs::path& folder = {}) {
    // By default the files go into the reports folder under BACKUP_DIR; another `folder` gives a
    // row whose files exist but lie outside it.
    const fs::path dir = folder.empty() ? base / "backups" / "_raporty" : folder;
    const fs::path csv = dir / (stem + ".csv");
    const fs::path pdf = dir / (stem + ".pdf");
    // The row keeps the CSV path even when no file is written, so std::nullopt gives a report
    // whose CSV is not on disk. The PDF is written in every case.
    if (csv_content) write(csv, *csv_content);
    write(pdf, "%PDF-1.4\n%%EOF\n");
    rp::ReportInsert row;
    row.operation_type = "backup";
    row.user_name = user;
    row.title = "Report " + stem;
    row.csv_path = csv.string();
    row.pdf_path = pdf.string();
    row.server_id = server_id;
    auto id = rp::insert_operation_report(config::get("SERVER"), config::get("PGPASSWORD"), row);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  static inline fs::path base;
  static inline std::string db_name;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server;
  static inline int port = 0;
};

TEST_F(ReportRoutesTest, AccessOfEveryRoute) {
  const long long id = report("ann", "access");
  Browser anonymous(port);
  Browser nobody = signed_in("nobody", "Nobody#Pass1");
  // These answer a refusal with a JSON error: 401 without a session, 403 with a session that lacks
  // the right.
  const std::vector<std::string> json_routes = {"/api/reports", "/api/reports/" + std::to_string(id) + "/download",
                                                "/api/reports/" + std::to_string(id) + "/preview",
                                                "/export_backups/csv", "/export_backups/pdf"};
  for (const auto& route : json_routes) {
    auto a = anonymous.get(route);
    EXPECT_EQ(a->status, 401) << route;
    EXPECT_EQ(body_of(a)["error"], "Brak autoryzacji") << route;
    auto n = nobody.get(route);
    EXPECT_EQ(n->status, 403) << route;
    EXPECT_EQ(body_of(n)["error"], "Brak uprawnień") << route;
  }
  // Pages and plain links redirect instead: to the sign-in page without a session, to the
  // dashboard without the right.
  for (const auto& route : {"/reports", "/last_report/csv", "/last_report/pdf"}) {
    auto a = anonymous.get(route);
    EXPECT_EQ(a->status, 302) << route;
    EXPECT_EQ(a->get_header_value("Location"), "/") << route;
    auto n = nobody.get(route);
    EXPECT_EQ(n->status, 302) << route;
    EXPECT_EQ(n->get_header_value("Location"), "/dashboard") << route;
  }
  auto resend = nobody.post("/resend_report", {});
  EXPECT_EQ(resend->status, 302);
  EXPECT_EQ(resend->get_header_value("Location"), "/dashboard");
  Browser ann = signed_in("ann", "Ann#Pass1");
  auto page = ann.get("/reports");
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"repTable\""), std::string::npos);
}

TEST_F(ReportRoutesTest, LimitAndOffsetAreBoundedAndDefaulted) {
  for (int i = 0; i < 3; ++i) report("ann", "page" + std::to_string(i));
  Browser ann = signed_in("ann", "Ann#Pass1");
  struct Case {
    std::string query;
    long long limit, offset;
    std::size_t listed;
  };
  // The limit is kept within 1 and 500 and defaults to 100, so 1000 becomes 500, -7 and 0 become
  // 1, and an empty value or x gives 100. `%2020%20` decodes to 20 with a blank on either side and
  // is trimmed. An offset that is negative or no number becomes 0; offset 2 of three reports
  // leaves one.
  const Case cases[] = {
      {"", 100, 0, 3},          {"limit=1000", 500, 0, 3},     {"limit=-7", 1, 0, 1},
      {"limit=0", 1, 0, 1},     {"limit=x", 100, 0, 3},        {"limit=", 100, 0, 3},
      {"limit=%2020%20", 20, 0, 3}, {"limit=2&offset=-3", 2, 0, 2}, {"limit=2&offset=x", 2, 0, 2},
      {"offset=2", 100, 2, 1},
  };
  for (const auto& c : cases) {
    auto r = ann.get("/api/reports?" + c.query);
    ASSERT_EQ(r->status, 200) << c.query;
    const auto j = body_of(r);
    EXPECT_EQ(j["limit"], c.limit) << c.query;
    EXPECT_EQ(j["offset"], c.offset) << c.query;
    EXPECT_EQ(j["reports"].size(), c.listed) << c.query;
  }
}

TEST_F(ReportRoutesTest, NonAdministratorsListOnlyTheirOwnReports) {
  report("ann", "a1");
  report("bob", "b1", std::string("x\r\n"), 7);
  report(std::nullopt, "anon");
  Browser ann = signed_in("ann", "Ann#Pass1");
  Browser root = signed_in("root", "Root#Pass1");
  // The user filter has no effect for ann: even `?user=bob` returns her own report, neither bob's
  // nor an empty list.
  for (const std::string q : {"", "?user=bob", "?user=%20bob%20", "?user=ann"}) {
    const auto j = body_of(ann.get("/api/reports" + q));
    ASSERT_EQ(j["reports"].size(), 1u) << q;
    EXPECT_EQ(j["reports"][0]["user_name"], "ann") << q;
    // Her report was stored without a server id, and then the field is left out altogether.
    EXPECT_FALSE(j["reports"][0].contains("server_name"));
  }
  EXPECT_EQ(body_of(root.get("/api/reports"))["reports"].size(), 3u);
  const auto bobs = body_of(root.get("/api/reports?user=bob"));
  ASSERT_EQ(bobs["reports"].size(), 1u);
  EXPECT_EQ(bobs["reports"][0]["server_name"], "7");  // no such server: the id
  // The filter is trimmed but compared with its case: `backup` between blanks matches all three,
  // `Backup` none.
  EXPECT_EQ(body_of(root.get("/api/reports?operation_type=%20backup%20"))["reports"].size(), 3u);
  EXPECT_EQ(body_of(root.get("/api/reports?operation_type=Backup"))["reports"].size(), 0u);
  // Month 13 is no date; the route answers 200 with an empty list rather than an error or an
  // unfiltered one.
  const auto bad_date = root.get("/api/reports?date_from=2026-13-45");
  EXPECT_EQ(bad_date->status, 200);
  EXPECT_EQ(body_of(bad_date)["reports"].size(), 0u);
}

TEST_F(ReportRoutesTest, DownloadAndPreviewRights) {
  const long long ann_id = report("ann", "own");
  const long long bob_id = report("bob", "other");
  const long long anon_id = report(std::nullopt, "nouser");
  Browser ann = signed_in("ann", "Ann#Pass1");
  Browser root = signed_in("root", "Root#Pass1");
  struct Case {
    Browser* who;
    long long id;
    int status;
    std::string error;
  };
  // A report without a user is refused to ann just like bob's, so a missing owner does not make it
  // public. An unknown id gives 404 to her as well as to the administrator, which shows that the
  // lookup comes before the rights check.
  const Case cases[] = {
      {&ann, ann_id, 200, ""},
      {&ann, bob_id, 403, "Brak uprawnień"},
      {&ann, anon_id, 403, "Brak uprawnień"},
      {&ann, 999999, 404, "Nie znaleziono raportu"},
      {&root, bob_id, 200, ""},
      {&root, 999999, 404, "Nie znaleziono raportu"},
  };
  for (const auto& c : cases) {
    for (const std::string kind : {"/download", "/preview"}) {
      auto r = c.who->get("/api/reports/" + std::to_string(c.id) + kind);
      EXPECT_EQ(r->status, c.status) << c.id << kind;
      if (!c.error.empty()) {
        EXPECT_EQ(body_of(r)["error"], c.error) << c.id << kind;
      }
    }
  }
  // An id that is not a number is 404 like an unknown one, not a bad request.
  EXPECT_EQ(ann.get("/api/reports/abc/preview")->status, 404);
}

TEST_F(ReportRoutesTest, DownloadFormatsAndHeaders) {
  // The quotes are part of the file names on disk. They must vanish from the header, where they
  // would end the quoted file name early.
  const long long id = report("ann", "raport_\"q\"");
  Browser ann = signed_in("ann", "Ann#Pass1");
  const std::string path = "/api/reports/" + std::to_string(id) + "/download";
  struct Case {
    std::string query;
    std::string type;
    std::string disposition;
    std::string cache;
  };
  // No format means PDF, but a format that is given and is not pdf means CSV, be it xml or blanks.
  // For `inline`, 1, TRUE and yes count and `on` does not. The inline PDF gets a quoted file name
  // and a private cache lifetime of 60 seconds.
  const Case cases[] = {
      {"", "application/pdf", "attachment; filename=raport_q.pdf", ""},
      {"?format=CSV", "text/csv", "attachment; filename=raport_q.csv", ""},
      {"?format=xml", "text/csv", "attachment; filename=raport_q.csv", ""},
      {"?format=%20%20", "text/csv", "attachment; filename=raport_q.csv", ""},
      {"?format=pdf&inline=1", "application/pdf", "inline; filename=\"raport_q.pdf\"", "private, max-age=60"},
      {"?format=pdf&inline=TRUE", "application/pdf", "inline; filename=\"raport_q.pdf\"", "private, max-age=60"},
      {"?format=pdf&inline=on", "application/pdf", "attachment; filename=raport_q.pdf", ""},
      {"?format=csv&inline=yes", "text/csv", "inline; filename=raport_q.csv", ""},
  };
  for (const auto& c : cases) {
    auto r = ann.get(path + c.query);
    ASSERT_EQ(r->status, 200) << c.query;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.query;
    EXPECT_EQ(r->get_header_value("Content-Disposition"), c.disposition) << c.query;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.query;
    // An empty expectation means that the case does not look at Cache-Control, not that the header
    // must be absent.
    if (!c.cache.empty()) {
      EXPECT_EQ(r->get_header_value("Cache-Control"), c.cache) << c.query;
    }
  }
  const long long plain = report("ann", "raport_backup_2026-01-01_10-00");
  auto inline_pdf = ann.get("/api/reports/" + std::to_string(plain) + "/download?format=pdf&inline=1");
  EXPECT_EQ(inline_pdf->get_header_value("Content-Disposition"), "inline; filename=\"raport_backup_2026-01-01_10-00.pdf\"");
  EXPECT_EQ(inline_pdf->body.substr(0, 5), "%PDF-");
}

// A report CSV on disk holding formula cells (written before the guard, or
// changed since) is served with every such cell guarded, by id and as the
// last report; numbers, a lone "-" and plain texts stay as they are.
TEST_F(ReportRoutesTest, ServedReportCsvsGuardFormulaCells) {
  // Covers the first characters that a spreadsheet may take as the start of a formula: =, +, @,
  // tab, carriage return and -. For the minus the rest of the cell decides, so -5 and a lone -
  // stay while -x becomes '-x.
  const std::string raw =
      "Baza,Plik\r\n=1+2,\"=HYPERLINK(\"\"http://evil.test\"\",\"\"c\"\")\"\r\n"
      "+cmd|' /C calc'!A0,@SUM(1+1)\r\n-5,-\r\n\tx,\"\rcr\"\r\n-x,plain\r\n";
  // In a quoted cell the apostrophe goes inside the quotes, so the cell remains one cell; quoting
  // and line ends are otherwise kept as they were.
  const std::string guarded =
      "Baza,Plik\r\n'=1+2,\"'=HYPERLINK(\"\"http://evil.test\"\",\"\"c\"\")\"\r\n"
      "'+cmd|' /C calc'!A0,'@SUM(1+1)\r\n-5,-\r\n'\tx,\"'\rcr\"\r\n'-x,plain\r\n";
  // report() puts the raw text on disk unchanged, so the guarding seen below happens while
  // serving.
  const long long id = report("ann", "formulas", raw);
  Browser ann = signed_in("ann", "Ann#Pass1");
  for (const std::string q : {"?format=csv", "?format=csv&inline=1"}) {
    auto r = ann.get("/api/reports/" + std::to_string(id) + "/download" + q);
    ASSERT_EQ(r->status, 200) << q;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
    EXPECT_EQ(r->body, guarded) << q;
  }
  const fs::path dir = base / "backups" / "_raporty";
  write(dir / "last_formulas.csv", raw);
  write(dir / "last_formulas.pdf", "%PDF-1.4\n");
  // The last-report route reads its paths from this in-process record and not from a table row, so
  // the same content is checked over a second way out.
  rp::detail::set_last_report_files(std::make_shared<const rp::LastReportFiles>(rp::LastReportFiles{
      (dir / "last_formulas.csv").string(), (dir / "last_formulas.pdf").string(), "2026-12-26_10-00", "ann"}));
  auto last = ann.get("/last_report/csv");
  ASSERT_EQ(last->status, 200);
  EXPECT_EQ(last->body, guarded);
  EXPECT_EQ(last->get_header_value("Content-Disposition"), "attachment; filename=last_formulas.csv");
  rp::detail::set_last_report_files(nullptr);
}

TEST_F(ReportRoutesTest, StoredPathsOutsideTheReportsFolderCountAsMissing) {
  // Under the same base folder but outside the reports folder. Both files do exist there, so the
  // 404 comes from the place and not from absence.
  const fs::path elsewhere = base / "elsewhere";
  const long long outside = report("ann", "secret", std::string("A\r\n1\r\n"), std::nullopt, elsewhere);
  const long long no_csv = report("ann", "nocsv", std::nullopt);
  // Covers both ways to lack a file in one row: the CSV path names no file on disk, the PDF path
  // is NULL.
  exec("UPDATE operation_reports SET pdf_path = NULL WHERE id = $1", {std::to_string(no_csv)});
  Browser ann = signed_in("ann", "Ann#Pass1");
  for (const std::string q : {"?format=pdf", "?format=csv"}) {
    auto r = ann.get("/api/reports/" + std::to_string(outside) + "/download" + q);
    EXPECT_EQ(r->status, 404) << q;
    EXPECT_EQ(body_of(r)["error"], "Plik raportu nie istnieje") << q;
  }
  // Unlike the download, the preview does not fail without files: it answers 200 with empty lists
  // and has_pdf false, and still fills in both links.
  for (long long id : {outside, no_csv}) {
    auto p = ann.get("/api/reports/" + std::to_string(id) + "/preview");
    ASSERT_EQ(p->status, 200);
    const auto j = body_of(p);
    EXPECT_TRUE(j["headers"].empty());
    EXPECT_TRUE(j["rows"].empty());
    EXPECT_EQ(j["row_count"], 0);
    EXPECT_EQ(j["truncated"], false);
    EXPECT_EQ(j["has_pdf"], false);
    EXPECT_EQ(j["pdf_url"], "/api/reports/" + std::to_string(id) + "/download?format=pdf&inline=1");
    EXPECT_EQ(j["csv_url"], "/api/reports/" + std::to_string(id) + "/download?format=csv");
  }
}

TEST_F(ReportRoutesTest, PreviewRowsTruncationAndUnreadableCsv) {
  // Builds a CSV with a byte order mark, whose second column holds a comma and a line break inside
  // quotes. A record thus spans two lines: 499 records and the header make 999 lines, so counting
  // lines in place of records would cut too early.
  auto csv_of = [](int records) {
    std::string s = "\xEF\xBB\xBFName,Note\r\n";
    for (int i = 0; i < records; ++i) s += "db" + std::to_string(i) + ",\"a,\r\nb\"\r\n";
    return s;
  };
  struct Case {
    int records;
    std::size_t rows;
    bool truncated;
  };
  Browser ann = signed_in("ann", "Ann#Pass1");
  // 500 rows are the most a preview returns, and `truncated` is already true when the file has
  // exactly 500 records. row_count gives the rows returned, so 501 records also report 500.
  for (const Case c : {Case{499, 499, false}, Case{500, 500, true}, Case{501, 500, true}}) {
    const long long id = report("ann", "rows" + std::to_string(c.records), csv_of(c.records));
    auto r = ann.get("/api/reports/" + std::to_string(id) + "/preview");
    ASSERT_EQ(r->status, 200);
    const auto j = body_of(r);
    EXPECT_EQ(j["headers"], core::json::parse(R"(["Name","Note"])"));
    EXPECT_EQ(j["rows"].size(), c.rows);
    EXPECT_EQ(j["row_count"], c.rows);
    EXPECT_EQ(j["truncated"], c.truncated);
    EXPECT_EQ(j["rows"][0][1], "a,\r\nb");
    EXPECT_EQ(j["has_pdf"], true);
    EXPECT_EQ(j["user_name"], "ann");
    EXPECT_EQ(j["operation_type"], "backup");
    EXPECT_EQ(j["id"], id);
  }
  // These bytes are not UTF-8: 0xBF directly after `a` is a continuation byte without a lead byte.
  // The preview gives an error rather than damaged text.
  const long long bad = report("ann", "latin1", std::string("Nazwa\r\nZa\xBF\xF3\xB3\xE6\r\n"));
  core::LogCapture log;
  auto r = ann.get("/api/reports/" + std::to_string(bad) + "/preview");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(body_of(r)["error"], "Nie udało się odczytać CSV raportu");
  EXPECT_TRUE(log.contains("api_reports_preview read csv: "));
}

TEST_F(ReportRoutesTest, LastReportBelongsToItsUser) {
  Browser ann = signed_in("ann", "Ann#Pass1");
  Browser bob = signed_in("bob", "Bob#Pass1");
  Browser root = signed_in("root", "Root#Pass1");
  auto none = ann.get("/last_report/csv");
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "Brak raportu CSV");
  EXPECT_EQ(none->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(ann.post("/resend_report", {})->body, "Brak raportu do wysłania");

  const fs::path dir = base / "backups" / "_raporty";
  write(dir / "last.csv", "A\r\n1\r\n");
  write(dir / "last.pdf", "%PDF-1.4\n");
  rp::detail::set_last_report_files(std::make_shared<const rp::LastReportFiles>(
      rp::LastReportFiles{(dir / "last.csv").string(), (dir / "last.pdf").string(), "2026-12-26_10-00", "ann"}));
  // Collects the subject, the body and then one entry per attachment, so a single comparison later
  // checks content and order.
  std::vector<std::string> sent;
  std::optional<std::string> refusal;  // the SMTP failure the sender plays, if any
  rp::ReportSenders senders;
  senders.send_email = [&](const std::string& subject, const std::string& body,
                           const std::vector<notify::MailAttachment>& attachments, std::string* failure) {
    sent.push_back(subject);
    sent.push_back(body);
    for (const auto& a : attachments) sent.push_back(a.filename + " " + a.main_type + "/" + a.sub_type);
    if (refusal && failure) *failure = *refusal;
    return !refusal;
  };
  rp::set_report_senders(senders);
  // Signing in reloaded the runtime settings: e-mail is configured after it.
  const auto mail_settings = [](bool configured) {
    appdb::detail::set_runtime_settings({{"smtp_server", configured ? "mail.example.test" : "smtp.quorvane.local"},
                                         {"email_from", "quorvane@example.test"},
                                         {"email_to", "admin@example.test"},
                                         {"report_retention_days", "0"}});
  };
  mail_settings(true);

  for (Browser* who : {&ann, &root}) {
    auto csv = who->get("/last_report/csv");
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=last.csv");
    EXPECT_EQ(csv->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(who->get("/last_report/pdf")->status, 200);
  }
  // bob has the reports right, yet gets the same 404 and text as if there were no report, not a
  // 403 that would reveal one.
  auto other = bob.get("/last_report/pdf");
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "Brak raportu PDF");
  EXPECT_EQ(bob.post("/resend_report", {})->status, 404);
  EXPECT_TRUE(sent.empty());

  auto resent = ann.post("/resend_report", {});
  EXPECT_EQ(resent->status, 302);
  EXPECT_EQ(resent->get_header_value("Location"), "/dashboard");
  // The third field of the last-report record ends up in the subject; the CSV is attached before
  // the PDF.
  EXPECT_EQ(sent, (std::vector<std::string>{"[Backup] Raport ponowny – 2026-12-26_10-00",
                                            "Raport backupu został wysłany ponownie na żądanie użytkownika.",
                                            "last.csv text/csv", "last.pdf application/pdf"}));

  // A send that fails, or e-mail that was never configured, says why: in
  // the reports page's alert for a browser, as text for a script.
  const httplib::Headers page_nav = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  struct Refusal {
    bool configured;
    std::optional<std::string> smtp_failure;
    std::string text;
  };
  // The first case is refused by the sender, whose reason is passed on; in the second the mail
  // settings already rule out a send.
  for (const Refusal& c : std::vector<Refusal>{
           {true, "Brak loginu lub hasła SMTP w ustawieniach e-mail",
            "Nie wysłano raportu: Brak loginu lub hasła SMTP w ustawieniach e-mail"},
           {false, std::nullopt,
            "Nie wysłano raportu: Poczta e-mail nie jest skonfigurowana (serwer SMTP, nadawca i odbiorca)"}}) {
    SCOPED_TRACE(c.text);
    refusal = c.smtp_failure;
    sent.clear();
    mail_settings(c.configured);
    auto by_script = ann.post("/resend_report", {});
    EXPECT_EQ(by_script->status, 502);
    EXPECT_EQ(by_script->body, c.text);
    // The same request with a browser's Accept header: it is sent back to /reports, and the reason
    // is kept for the next page view.
    auto back = ann.post("/resend_report", "", "application/x-www-form-urlencoded", page_nav);
    EXPECT_EQ(back->status, 303);
    EXPECT_EQ(back->get_header_value("Location"), "/reports");
    auto page = ann.get("/reports", page_nav);
    EXPECT_NE(page->body.find("alert-danger"), std::string::npos);
    EXPECT_NE(page->body.find(c.text), std::string::npos);
    // Unconfigured mail is refused before the sender is called, so nothing is recorded in that
    // case only.
    EXPECT_EQ(sent.empty(), !c.configured);
  }
  // Mail works again from here, so the failure further down can come only from the missing file.
  refusal.reset();
  mail_settings(true);

  // The two files are checked separately: with the CSV gone its download is 404, the PDF is still
  // served, and a resend, which needs both, fails with 500.
  fs::remove(dir / "last.csv");
  EXPECT_EQ(ann.get("/last_report/csv")->status, 404);
  EXPECT_EQ(ann.get("/last_report/pdf")->status, 200);
  auto failed = ann.post("/resend_report", {});
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body.rfind("Błąd: ", 0), 0u);
  EXPECT_EQ(failed->get_header_value("Content-Type").rfind("text/plain", 0), 0u);

  // A browser's own navigation is answered in the reports page: 303 back,
  // the same text as the page's alert, once. Scripts keep the text answers.
  const httplib::Headers html = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  // X-Requested-With outweighs an Accept header that asks for HTML, so this still counts as a
  // script.
  const httplib::Headers script = {{"Accept", "text/html"}, {"X-Requested-With", "XMLHttpRequest"}};
  struct Case {
    Browser* who;
    std::string method, path, text;
  };
  // ann's CSV was deleted above and bob owns no last report, so three cases are 404; her resend
  // fails on the missing file and is the one 500.
  const std::vector<Case> cases = {
      {&ann, "GET", "/last_report/csv", "Brak raportu CSV"},
      {&bob, "GET", "/last_report/pdf", "Brak raportu PDF"},
      {&bob, "POST", "/resend_report", "Brak raportu do wysłania"},
      {&ann, "POST", "/resend_report", "Błąd: "},
  };
  for (const auto& c : cases) {
    auto send = [&](const httplib::Headers& h) {
      return c.method == "GET" ? c.who->get(c.path, h) : c.who->post(c.path, "", "application/x-www-form-urlencoded", h);
    };
    auto by_script = send(script);
    EXPECT_EQ(by_script->status, c.text == "Błąd: " ? 500 : 404) << c.path;
    EXPECT_EQ(by_script->body.rfind(c.text, 0), 0u) << c.path;
    auto back = send(html);
    EXPECT_EQ(back->status, 303) << c.path;
    EXPECT_EQ(back->get_header_value("Location"), "/reports") << c.path;
    auto page = c.who->get("/reports", html);
    EXPECT_EQ(page->status, 200);
    // A failure shows as `danger`, a missing report as `warning`.
    EXPECT_NE(page->body.find("alert-" + std::string(c.text == "Błąd: " ? "danger" : "warning")), std::string::npos);
    EXPECT_NE(page->body.find(c.text), std::string::npos) << c.path;
    // The first view has used up the alert. This also leaves the session without old messages for
    // the next case.
    EXPECT_EQ(c.who->get("/reports", html)->body.find(c.text), std::string::npos) << "shown twice: " << c.path;
  }
}

TEST_F(ReportRoutesTest, ResendReachesTheSmtpServer) {
  if (env("QUORV_TEST_SMTP_HOST").empty() || env("QUORV_TEST_SMTP_MAILDIR").empty())
    GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
  // The mail folder may hold messages of other runs, so a random recipient marks the one sent
  // here.
  const std::string to = "r" + core::hex_encode(core::random_bytes(6)) + "@x.test";
  config::set("EMAIL_PASS", "");
  // Signing in reloads the runtime settings: sign in first.
  Browser root = signed_in("root", "Root#Pass1");
  appdb::detail::set_runtime_settings({{"smtp_server", env("QUORV_TEST_SMTP_HOST")},
                                       {"smtp_port", env("QUORV_TEST_SMTP_STARTTLS_PORT")},
                                       {"email_from", "Quorvane <quorvane@x.test>"},
                                       {"email_to", to},
                                       {"email_user", env("QUORV_TEST_SMTP_USER")},
                                       {"email_pass", env("QUORV_TEST_SMTP_PASSWORD")},
                                       {"smtp_ca_file", env("QUORV_TEST_SMTP_CA_FILE")},
                                       {"report_retention_days", "0"}});
  const fs::path dir = base / "backups" / "_raporty";
  write(dir / "raport_restore_2026-12-26_11-00.csv", "Baza\r\nshop\r\n");
  write(dir / "raport_restore_2026-12-26_11-00.pdf", "%PDF-1.4\n");
  rp::detail::set_last_report_files(std::make_shared<const rp::LastReportFiles>(rp::LastReportFiles{
      (dir / "raport_restore_2026-12-26_11-00.csv").string(), (dir / "raport_restore_2026-12-26_11-00.pdf").string(),
      "2026-12-26_11-00", "root"}));
  core::LogCapture log;
  const auto level = core::log_level();
  // Info level is switched on for this one request so that the success message reaches the
  // capture, and the old level is back before the checks run.
  core::set_log_level(core::LogLevel::info);
  auto r = root.post("/resend_report", {});
  core::set_log_level(level);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard");
  EXPECT_TRUE(log.contains("✅ Raport backupu został wysłany ponownie."));
  std::string raw;
  // Each message is a .json envelope beside an .eml file with the same stem. The envelope is
  // searched for the recipient, and the .eml then gives the raw mail.
  for (const auto& entry : fs::directory_iterator(env("QUORV_TEST_SMTP_MAILDIR"))) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    // With exceptions turned off, a file that is not valid JSON gives a discarded value and is
    // passed over instead of ending the test.
    const core::json envelope = core::json::parse(in, nullptr, false);
    if (envelope.is_discarded() || !envelope.contains("to") || envelope["to"] != core::json::array({to})) continue;
    fs::path eml = entry.path();
    eml.replace_extension(".eml");
    std::ifstream body(eml, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(raw.empty()) << "no message for " << to;
  // The position of each name is needed, not just its presence: the CSV must come before the PDF
  // in the mail.
  const auto csv_at = raw.find("raport_restore_2026-12-26_11-00.csv");
  const auto pdf_at = raw.find("raport_restore_2026-12-26_11-00.pdf");
  ASSERT_NE(csv_at, std::string::npos);
  ASSERT_NE(pdf_at, std::string::npos);
  EXPECT_LT(csv_at, pdf_at);
}

TEST_F(ReportRoutesTest, BackupListExports) {
  Browser ann = signed_in("ann", "Ann#Pass1");
  // No repositories: the backup directory of the settings.
  write(base / "backups" / "db" / "db_2026-01-02_0300.ozk", std::string(2048, 'x'));
  // The table is empty here, so the list comes from BACKUP_DIR under the name `Default
  // (settings)`, and 2048 bytes show as 2 KB.
  auto fallback = ann.get("/export_backups/csv");
  ASSERT_EQ(fallback->status, 200);
  EXPECT_EQ(fallback->body, "Repozytorium,Baza,Plik,Rozmiar\r\nDefault (settings),db,db_2026-01-02_0300.ozk,2 KB\r\n");

  const fs::path repo = base / "repo";
  // Of these four files two are listed. `server_1` is taken as a server folder and the database
  // name is `shop` below it, while `Server_1` with a capital is a database folder itself; `roles`
  // and `_raporty` are skipped.
  write(repo / "server_1" / "shop" / "shop_2026-01-01_1200.ozk", std::string(3072, 'x'));
  write(repo / "roles" / "roles.ozk", "x");
  write(repo / "_raporty" / "raport.ozk", "x");
  write(repo / "Server_1" / "legacy.sql.gz", std::string(1024, 'x'));
  // `Other` is the path of `Main` with slashes added and is not listed a second time. `Zzz` points
  // to a missing folder and gets one row with no copies instead of an error.
  exec("INSERT INTO repositories (name, path) VALUES ('Main', $1), ('Other', $2), ('Zzz', $3)",
       {repo.string(), repo.string() + "//", (base / "missing").string()});
  auto csv = ann.get("/export_backups/csv");
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=backup_list.csv");
  EXPECT_EQ(csv->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(csv->body,
            "Repozytorium,Baza,Plik,Rozmiar\r\n"
            "Main,Server_1,legacy.sql.gz,1 KB\r\n"
            "Main,shop,shop_2026-01-01_1200.ozk,3 KB\r\n"
            "Zzz,-,(brak kopii),0 KB\r\n");

  // Building the PDF also leaves a copy in logs/reports. Earlier tests may have left files there,
  // so the count is compared before and after.
  const auto copies_before = std::distance(fs::directory_iterator(base / "logs" / "reports"), fs::directory_iterator{});
  auto pdf = ann.get("/export_backups/pdf");
  ASSERT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf->get_header_value("Content-Disposition"), "attachment; filename=backup_list.pdf");
  EXPECT_EQ(pdf->body.substr(0, 5), "%PDF-");
  std::vector<fs::path> copies(fs::directory_iterator(base / "logs" / "reports"), fs::directory_iterator{});
  EXPECT_EQ(static_cast<long>(copies.size()), copies_before + 1);
  // The new copy is found by its prefix and content: one file must match the response byte for
  // byte.
  bool same = false;
  for (const auto& c : copies) {
    std::ifstream in(c, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    same = same || (c.filename().string().rfind("backup_list_", 0) == 0 && bytes == pdf->body);
  }
  EXPECT_TRUE(same);
}

// A share and a bucket holding backups are listed through their own
// clients with the repository's login, never as local paths.
TEST_F(ReportRoutesTest, BackupListExportsReadSharesAndBucketsThroughTheirClients) {
  const bool smb = !env("QUORV_TEST_SMB_HOST").empty() && !env("QUORV_TEST_SMB_SHARE_DIR").empty();
  const bool s3 = !env("QUORV_TEST_S3_ENDPOINT").empty();
  if (!smb && !s3) GTEST_SKIP() << "QUORV_TEST_SMB_* and QUORV_TEST_S3_* not set";
  // Needed before the first encrypt_value, and kept until the last read of the repositories, which
  // has to decrypt the same passwords.
  appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
  exec("ALTER TABLE repositories ADD COLUMN IF NOT EXISTS username VARCHAR(100), ADD COLUMN IF NOT EXISTS password BYTEA, "
       "ADD COLUMN IF NOT EXISTS storage_type VARCHAR(20) DEFAULT 'filesystem', ADD COLUMN IF NOT EXISTS config_json TEXT");
  const std::string tag = core::hex_encode(core::random_bytes(4));
  write(base / "local" / "server_2_A" / "crm" / "crm_2026-02-02_0100.ozk", std::string(1024, 'l'));
  exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
       {(base / "local").string()});
  std::string expected = "Repozytorium,Baza,Plik,Rozmiar\r\n";
  std::string bucket_rows, share_rows;
  const fs::path share_dir = fs::path(env("QUORV_TEST_SMB_SHARE_DIR")) / ("qv-exp-" + tag);
  if (smb) {
    repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
    // One database lies below a server folder, the other directly in the share; both come out
    // under the bare database name.
    write(share_dir / "server_3_B" / "shop" / "shop_2026-03-03_0300.ozk", std::string(2048, 's'));
    write(share_dir / "legacy" / "legacy_2026-01-01_0000.sql.gz", std::string(3072, 's'));
    for (const fs::path& p : {share_dir, share_dir / "server_3_B", share_dir / "server_3_B" / "shop", share_dir / "legacy"})
      fs::permissions(p, fs::perms::all);
    const std::string path = "//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/qv-exp-" + tag;
    exec("INSERT INTO repositories (id, name, path, username, password, storage_type) VALUES "
         "(2, 'share', $1, $2, $3, 'filesystem')",
         {path, env("QUORV_TEST_SMB_USER"), appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
    // Sorted by database, so `legacy` comes before `shop` although it was written second.
    share_rows = "share,legacy,legacy_2026-01-01_0000.sql.gz,3 KB\r\nshare,shop,shop_2026-03-03_0300.ozk,2 KB\r\n";
  }
  std::optional<repo::S3Config> cfg;
  if (s3) {
    const core::json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                               {"bucket", env("QUORV_TEST_S3_BUCKET")},
                               {"prefix", "qv-exp-" + tag},
                               {"region", env("QUORV_TEST_S3_REGION")}};
    cfg = repo::parse_s3_config(config);
    exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES "
         "(3, 'bucket', $1, $2, $3, 's3', $4)",
         {"s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-exp-" + tag, env("QUORV_TEST_S3_ACCESS_KEY"),
          appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_S3_SECRET_KEY"))), config.dump()});
    // The object is 4096 bytes, listed as 4 KB. Its key is built by object_key from the same parts
    // again for the deletion at the end.
    const fs::path local = write(base / "s3_upload.ozk", std::string(4096, 'b'));
    repo::put_file(cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"), local.string(),
                   repo::object_key(*cfg, "server_4_C", "pay", "pay_2026-04-04_0400.ozk"));
    bucket_rows = "bucket,pay,pay_2026-04-04_0400.ozk,4 KB\r\n";
  }
  // Repositories come in order of name and not of id: bucket is 3, local 1 and share 2.
  expected += bucket_rows + "local,crm,crm_2026-02-02_0100.ozk,1 KB\r\n" + share_rows;
  Browser ann = signed_in("ann", "Ann#Pass1");
  auto csv = ann.get("/export_backups/csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->body, expected);
  auto pdf = ann.get("/export_backups/pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200);
  const rp::BackupSummary summary = rp::backup_list_summary(rp::export_roots("test"));
  if (smb) {
    EXPECT_EQ(summary.at("share").at("shop").count, 1);
  }
  if (s3) {
    EXPECT_EQ(summary.at("bucket").at("pay").total_kb, 4);
  }
  // Share and bucket lie outside the suite's base folder and are not cleared with it, so each is
  // cleaned up here.
  if (smb) {
    std::error_code ec;
    fs::remove_all(share_dir, ec);
    repo::set_smb_connector(nullptr);
  }
  if (s3)
    repo::delete_key(cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                     repo::object_key(*cfg, "server_4_C", "pay", "pay_2026-04-04_0400.ozk"));
  appdb::detail::set_installation_key_for_tests(std::nullopt);
}

}  // namespace
}  // namespace quorvane::web::report_pages
