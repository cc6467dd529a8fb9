// GET /api/repo_usage through the real HTTP layer with a real sign-in,
// against the test PostgreSQL server (and the test Samba share when it is
// there).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_usage.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/http_server.hpp"
#include "web/repository/repo_usage_routes.hpp"
#include "web/route_table.hpp"
#include "web_test_server.hpp"


namespace quorvane::web::repository {
namespace {

namespace fs = std::filesystem;

using test_support::env;

// Serves the full route table in process and asks /api/repo_usage as a signed-in administrator,
// with folders of known size behind the repositories. Sizes are not ready in the first answer: a
// request starts a background refresh that fills a process-wide cache, and later requests read it.
// The size test therefore waits for that refresh between two requests, and TearDown resets the
// cache, the connector and the key, which all outlive a single test.
class RepoUsageRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // The process's own scratch base: the page's logs stay out of the source tree.
    test_support::configure_for_test_pg(config::base_dir(), test_support::test_pg_user());
    db_name_ = "qv_repo_usage_" + core::hex_encode(core::random_bytes(5));
    test_support::create_database(db_name_);
    config::set("DB_NAME", db_name_);
    // Must be in place before add_repository encrypts a password, and each test gets a new one.
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    auth::add_user("root", "Root#Pass1", "admin");
    repo::detail::reset_repo_usage_cache();

    add_route_table(router_, 0, route_table().size());
    auth::register_routes(router_);
    register_routes(router_);
    set_current_router(&router_);
    ensure_sessions_schema();
    port_ = server_.start(router_);
    tree_ = fs::temp_directory_path() / ("qv-repo-usage-" + db_name_);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp; an empty name then means that nothing was created.
    if (db_name_.empty()) return;
    // With the server stopped no request can start another refresh. One still running must finish
    // before its database and folders are removed under it.
    server_.stop();
    set_current_router(nullptr);
    repo::detail::wait_for_repo_usage_refresh(std::chrono::minutes(2));
    repo::detail::reset_repo_usage_cache();
    repo::clear_repo_context();
    repo::detail::reset_repo_access_state();
    repo::set_smb_connector(nullptr);
    std::error_code ec;
    fs::remove_all(tree_, ec);
    if (!share_folder_.empty()) fs::remove_all(share_folder_, ec);
    test_support::drop_databases({db_name_});
    appdb::detail::set_installation_key_for_tests(std::nullopt);
  }

  static void write_bytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  }
  // An empty user or password is stored as SQL NULL, not as an empty text, and a password is
  // encrypted before it is stored.
  void add_repository(int id, const std::string& name, const std::string& path, const std::string& user = {},
                      const std::string& password = {}) {
    auto conn = appdb::app_db_connect();
    conn.exec("INSERT INTO repositories (id, name, path, username, password) VALUES ($1, $2, $3, $4, $5)",
              {id, name, path, user.empty() ? appdb::PgParam() : appdb::PgParam(user),
               password.empty() ? appdb::PgParam() : appdb::PgParam::bytes(appdb::encrypt_value(password))});
  }
  // A signed-in client: the session cookie of a real sign-in.
  httplib::Headers sign_in() {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Post("/", httplib::Params{{"username", "root"}, {"password", "Root#Pass1"}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    const std::string set = r->get_header_value("Set-Cookie");
    return {{"Cookie", set.substr(0, set.find(';'))}};
  }
  core::json usage(const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Get("/api/repo_usage", headers);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return core::json::parse(r->body);
  }
  // A missing id fails the test and yields -1, which cannot be mistaken for a repository with zero
  // bytes of backups.
  static std::int64_t used_by_backups(const core::json& list, int id) {
    for (const auto& e : list)
      if (e.at("id") == id) return e.at("used_by_backups").get<std::int64_t>();
    ADD_FAILURE() << "no entry " << id;
    return -1;
  }

  std::string db_name_;
  Router router_;
  test_support::TestServer server_;
  int port_ = 0;
  fs::path tree_;
  fs::path share_folder_;
};

TEST_F(RepoUsageRouteTest, NeedsASignedInUser) {
  httplib::Client client("127.0.0.1", port_);
  auto r = client.Get("/api/repo_usage");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(core::json::parse(r->body), (core::json{{"error", "Brak autoryzacji"}}));
  // The refusal comes before any usage work: the cache has not been filled.
  EXPECT_EQ(repo::detail::cached_repo_usage(), nullptr);
}

TEST_F(RepoUsageRouteTest, EmptyTableGivesAnEmptyArray) {
  EXPECT_EQ(usage(sign_in()), core::json::array());
}

TEST_F(RepoUsageRouteTest, QuickListFirstThenTheBackupSizes) {
  // The extension decides what counts, whatever its case: 100 for a.SQL, 2000 for b.tar.gz and
  // 400000 for d.ozk make the 402100 expected at the end, while the 30000 bytes of c.txt are left
  // out.
  write_bytes(tree_ / "a.SQL", 100);
  write_bytes(tree_ / "sub" / "b.tar.gz", 2000);
  write_bytes(tree_ / "sub" / "c.txt", 30000);
  write_bytes(tree_ / "d.ozk", 400000);
  add_repository(1, "local", tree_.string());

  // Stays -1 when no Samba share is set up; from then on a value of 0 or more means that
  // repository 2 takes part.
  std::int64_t share_bytes = -1;
  const std::string smb_host = env("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (!smb_host.empty() && !share_dir.empty()) {
    repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
    const std::string folder = "qv-usage-route-" + db_name_;
    share_folder_ = fs::path(share_dir) / folder;
    write_bytes(share_folder_ / "server_1" / "shop" / "shop.ozk", 4321);
    // Not a backup file: its 50 bytes must not be added to the 4321.
    write_bytes(share_folder_ / "readme.txt", 50);
    std::error_code ec;
    // The test's own account owns these files, while the share may be read under another one.
    for (const auto& p : fs::recursive_directory_iterator(share_folder_)) fs::permissions(p.path(), fs::perms::all, ec);
    fs::permissions(share_folder_, fs::perms::all, ec);
    add_repository(2, "nas", "//" + smb_host + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder,
                   env("QUORV_TEST_SMB_USER"), env("QUORV_TEST_SMB_PASSWORD"));
    share_bytes = 4321;
  }

  const httplib::Headers session = sign_in();
  const core::json first = usage(session);
  ASSERT_EQ(first.size(), share_bytes >= 0 ? 2u : 1u);
  // The first answer does not wait for the folders to be walked, so it lists the repositories with
  // 0 in place of sizes.
  for (const auto& entry : first) EXPECT_EQ(entry.at("used_by_backups"), 0);
  EXPECT_EQ(first[0].size(), 7u);
  EXPECT_EQ(first[0].at("path"), tree_.string());

  ASSERT_TRUE(repo::detail::wait_for_repo_usage_refresh(std::chrono::minutes(2)));
  const core::json after = usage(session);
  EXPECT_EQ(used_by_backups(after, 1), 402100);
  if (share_bytes >= 0) {
    EXPECT_EQ(used_by_backups(after, 2), share_bytes);
  }
}

}  // namespace
}  // namespace quorvane::web::repository
