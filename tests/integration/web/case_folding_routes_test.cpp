// Letter case beyond ASCII on the four kinds of repository, through the
// routes with real sign-ins: an administrator backs up a database whose
// name is written in capitals (Cyrillic, Greek, German, Turkish, fullwidth),
// and a user limited to the same name in small letters lists, downloads,
// deletes and backs up. A local ext4 folder and S3 keep the two spellings
// apart (both back up, each sees only its own); exFAT and the SMB share
// would put both into one folder, so the second spelling gets no backup
// there, and neither ever reaches the other's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appdb/settings.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "exfat_mount.hpp"
#include "integration/pipelines/backup_fixture.hpp"
#include "jobs/job_registry.hpp"
#include "pipelines/backup.hpp"
#include "pipelines/catalogue.hpp"
#include "repo/repo_s3.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/operations/backup_routes.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "operations_router.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::operations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Browser;
using test_support::body_of;
using test_support::env;

// One kind of repository of the table.
struct Storage {
  std::string kind;
  std::string id;
  bool folds;                            // the storage ignores letter case
  std::optional<fs::path> server_folder;  // where the files lie, when it is a folder of this machine
};

// Two spellings of one name: the administrator's database and the user's.
struct Spellings {
  std::string why, first, second;
};

class CaseFoldingRoutesTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    if (IsSkipped()) return;
    tag_ = core::hex_encode(core::random_bytes(3));
    router_ = test_support::operations_router();
    test_support::add_backup_reading_views(*router_);
    port_ = test_support::serve_as_current(server_, *router_);
  }
  void TearDown() override {
    if (server_.running()) {
      wait_idle();
      server_.stop();
    }
    repo::set_smb_connector(nullptr);
    BackupFixture::TearDown();
  }

  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + 5min;
    while (jobs::active_jobs_count() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  // The job whose id begins with `prefix`, once no job runs.
  core::json finished_job(const std::string& prefix) {
    wait_idle();
    for (const auto& j : jobs::recent_jobs())
      if (j.value("id", "").starts_with(prefix)) return j;
    return nullptr;
  }

  // The repositories of the table that this machine can give.
  std::vector<Storage> storages() {
    std::vector<Storage> out;
    out.push_back({"local ext4", repo_id_, false, server_folder()});
    const std::string server_dir = "server_" + server_id_ + "_Main_PG";
    exfat_ = std::make_unique<quorvane::test_support::ExfatMount>(data_dir_ / "exfat");
    if (const std::string why = exfat_->mount(); why.empty()) {
      const fs::path root = exfat_->path() / "repo";
      out.push_back({"exFAT through FUSE",
                     insert_id("INSERT INTO repositories (name, path) VALUES ('exfat', $1)", {root.string()}), true,
                     root / server_dir});
    } else {
      std::cerr << "exFAT left out: " << why << "\n";
    }
    if (!env("QUORV_TEST_SMB_SHARE_DIR").empty()) {
      repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
      const std::string folder = "qvfold_" + tag_;
      const fs::path dir = fs::path(env("QUORV_TEST_SMB_SHARE_DIR")) / folder;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::all);
      out.push_back({"SMB",
                     insert_id("INSERT INTO repositories (name, path, username, password) VALUES ('nas', $1, $2, $3)",
                               {"//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder,
                                env("QUORV_TEST_SMB_USER"),
                                appdb::PgParam::bytes(token(env("QUORV_TEST_SMB_PASSWORD")))}),
                     true, dir / server_dir});
    }
    if (!env("QUORV_TEST_S3_ENDPOINT").empty()) {
      const repo::S3Config cfg = *repo::parse_s3_config(core::json{{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                                                                  {"bucket", env("QUORV_TEST_S3_BUCKET")},
                                                                  {"prefix", "qvfold_" + tag_},
                                                                  {"region", env("QUORV_TEST_S3_REGION")}});
      out.push_back({"S3",
                     insert_id("INSERT INTO repositories (name, path, username, password, storage_type, config_json) "
                               "VALUES ('s3', '', $1, $2, 's3', $3)",
                               {env("QUORV_TEST_S3_ACCESS_KEY"),
                                appdb::PgParam::bytes(token(env("QUORV_TEST_S3_SECRET_KEY"))),
                                repo::s3_config_document(cfg)}),
                     false, std::nullopt});
    }
    return out;
  }

  // A database of the test server holding one row that tells its name.
  void make_database(const std::string& name) {
    extra_dbs_.push_back(name);
    {
      auto conn = admin();
      conn.exec("CREATE DATABASE " + conn.quote_identifier(name));
    }
    auto db = source(name);
    db.exec("CREATE TABLE marker (name text)");
    db.exec("INSERT INTO marker VALUES ($1)", {"of " + name});
  }

  // A user whose right, from the rights form, is `db` on the test server.
  void add_limited_user(const std::string& user, const std::string& db) {
    auth::add_user(user, "Case#Pass12", "user",
                   nlohmann::ordered_json{{"can_backup_restore", true},
                                          {"allowed_databases", {server_id_ + ":" + db}}});
  }

  std::string query(std::initializer_list<std::pair<std::string, std::string>> values) {
    std::string out;
    for (const auto& [k, v] : values)
      out += (out.empty() ? "?" : "&") + k + "=" + httplib::detail::encode_query_param(v);
    return out;
  }

  // The backups the route lists to `b` for `db` in the repository.
  core::json listed(Browser& b, const std::string& db, const std::string& repository) {
    auto r = b.get("/api/backup_files" + query({{"db", db}, {"server_id", server_id_}, {"repository_id", repository}}));
    EXPECT_EQ(r->status, 200) << r->body;
    return r->status == 200 ? body_of(r).value("files", core::json::array()) : core::json();
  }

  std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Router> router_;
  test_support::TestServer server_;
  int port_ = 0;
  std::string tag_;
  std::unique_ptr<quorvane::test_support::ExfatMount> exfat_;
};

TEST_F(CaseFoldingRoutesTest, ASpellingReachesOnlyItsOwnDatabasesBackupsOnEveryStorage) {
  const std::vector<Spellings> names = {
      {"Cyrillic", "\u041C\u0418\u0420", "\u043C\u0438\u0440"},                              // МИР, мир
      {"Greek with final sigma", "\u0398\u0395\u039F\u03A3", "\u03B8\u03B5\u03BF\u03C2"},    // ΘΕΟΣ, θεος
      {"German sharp s", "STRASSE", "stra\u00DFe"},                                          // STRASSE, straße
      {"Turkish dotted and dotless i", "\u0130ZM\u0130R", "izm\u0131r"},                     // İZMİR, izmır
      {"fullwidth", "\uFF33\uFF28\uFF2F\uFF30", "\uFF53\uFF48\uFF4F\uFF50"},                 // ＳＨＯＰ, ｓｈｏｐ
  };
  const std::vector<Storage> kinds = storages();
  int n = 0;
  for (const Storage& s : kinds) {
    for (const Spellings& p : names) {
      SCOPED_TRACE(s.kind + ", " + p.why);
      // Databases of their own for each storage, so that each run starts
      // with no backups of either spelling.
      const std::string first = p.first + "_" + tag_ + std::to_string(n);
      const std::string second = p.second + "_" + tag_ + std::to_string(n);
      const std::string user = "u" + tag_ + std::to_string(n++);
      make_database(first);
      make_database(second);
      add_limited_user(user, second);

      // The administrator's backup of the first spelling.
      pipelines::BackupArgs args;
      args.db = first;
      args.user = "root";
      args.server_id = server_id_;
      args.repository_id = s.id;
      args.send_email_report = false;
      const auto made = pipelines::run_backup(args);
      ASSERT_TRUE(made);
      ASSERT_EQ(made->at("status"), "OK") << made->dump();
      const std::string file = made->at("file");
      // The same name spelt as the second database's would be.
      const std::string respelt = file.starts_with(first) ? second + file.substr(first.size()) : file;
      Browser root = test_support::signed_in(port_, "root", "Root#Pass1");
      EXPECT_EQ(listed(root, first, s.id), core::json({file}));
      EXPECT_EQ(listed(root, second, s.id), core::json::array());
      auto own_sql = root.get("/download_ozk_sql" + query({{"file", file}, {"database", first}, {"server_id", server_id_},
                                                           {"repository_id", s.id}}));
      ASSERT_EQ(own_sql->status, 200);
      EXPECT_NE(own_sql->body.find("of " + first), std::string::npos);

      // The user limited to the second spelling reaches none of it.
      Browser b = test_support::signed_in(port_, user, "Case#Pass12");
      EXPECT_EQ(listed(b, second, s.id), core::json::array());
      EXPECT_EQ(b.get("/api/backup_files" + query({{"db", first}, {"server_id", server_id_}, {"repository_id", s.id}}))
                    ->status,
                403);
      for (const std::string& spelled : {file, respelt}) {
        SCOPED_TRACE(spelled);
        const std::string q =
            query({{"file", spelled}, {"database", second}, {"server_id", server_id_}, {"repository_id", s.id}});
        auto r = b.get("/download_ozk_file" + q);
        EXPECT_NE(r->status, 200);
        EXPECT_EQ(r->body.find("of " + first), std::string::npos);
        r = b.get("/download_ozk_sql" + q);
        EXPECT_NE(r->status, 200);
        EXPECT_EQ(r->body.find("of " + first), std::string::npos);
        b.post_form("/delete",
                    {{"database", second}, {"backup_file", spelled}, {"server_id", server_id_}, {"repository_id", s.id}});
        EXPECT_EQ(listed(root, first, s.id), core::json({file}));
      }

      // The user's own backup of the second spelling, through the route,
      // into the repository stored as the active one.
      set("active_repository_id", s.id);
      const std::vector<std::string> before = s.server_folder ? entries_of(*s.server_folder) : std::vector<std::string>();
      auto started = b.post_form("/backup", {{"database", second}, {"server_id", server_id_}});
      ASSERT_EQ(started->status, 302);
      const core::json job = finished_job("backup-" + second + "-");
      ASSERT_TRUE(job.is_object());
      if (s.folds) {
        EXPECT_EQ(job.value("status", ""), "error") << job.dump();
        EXPECT_NE(job.dump().find("gets no backup folder in this repository: its storage ignores letter case"),
                  std::string::npos)
            << job.dump();
        EXPECT_EQ(listed(b, second, s.id), core::json::array());
        EXPECT_EQ(listed(root, second, s.id), core::json::array());
        EXPECT_EQ(listed(root, first, s.id), core::json({file}));
        // Nothing was written: the server folder is as it was, the first
        // spelling's folder with its one backup.
        EXPECT_EQ(entries_of(*s.server_folder), before);
        EXPECT_EQ(entries_of(*s.server_folder / first), std::vector<std::string>({file}));
      } else {
        ASSERT_EQ(job.value("status", ""), "ok") << job.dump();
        const core::json mine = listed(b, second, s.id);
        ASSERT_EQ(mine.size(), 1u) << mine.dump();
        EXPECT_NE(mine.at(0).get<std::string>(), file);
        EXPECT_EQ(listed(root, first, s.id), core::json({file}));
        EXPECT_EQ(listed(root, second, s.id), mine);
        auto sql = b.get("/download_ozk_sql" + query({{"file", mine.at(0).get<std::string>()}, {"database", second},
                                                      {"server_id", server_id_}, {"repository_id", s.id}}));
        ASSERT_EQ(sql->status, 200);
        EXPECT_NE(sql->body.find("of " + second), std::string::npos);
        EXPECT_EQ(sql->body.find("of " + first), std::string::npos);
        // Its own backup is the user's to delete; the other stays.
        b.post_form("/delete", {{"database", second}, {"backup_file", mine.at(0).get<std::string>()},
                                {"server_id", server_id_}, {"repository_id", s.id}});
        EXPECT_EQ(listed(b, second, s.id), core::json::array());
        EXPECT_EQ(listed(root, first, s.id), core::json({file}));
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::web::operations
