// The bound on the request workers that wait on one outside peer, through
// the in-process server on the test PostgreSQL: for each kind of peer (an S3
// service, an SMB share, a mail server, a Gotify server, a webhook receiver,
// the release server) more requests than the bound go at once to a peer
// that takes them and never answers. The first ones wait; the rest are
// answered at once, with the peer's own "did not answer" message where the
// route has one, without reaching the peer; the sign-in page and /healthz
// answer meanwhile.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/peer_gate.hpp"
#include "notify/http_post.hpp"
#include "notify/smtp_session.hpp"
#include "repo/repo_s3.hpp"
#include "repo/smb_client.hpp"
#include "update/update_checker.hpp"
#include "../../update/stalling_server.hpp"
#include "config/test_env.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/general/general_pages.hpp"
#include "web/http.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/peer_answer.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web/settings_actions/settings_actions.hpp"
#include "web/update/update_views.hpp"
#include "web_test_server.hpp"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Browser;
using test_support::env;

constexpr int kS3Repository = 41;
constexpr int kSmbRepository = 42;

// An SMB share that takes every call and answers none until released.
class HeldShare : public repo::SmbConnector {
 public:
  std::shared_ptr<repo::SmbConnection> connect(const std::string&, const std::string&, const std::string&) override {
    return std::make_shared<Connection>(*this);
  }
  int calls() const { return calls_.load(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  class Connection : public repo::SmbConnection {
   public:
    explicit Connection(HeldShare& share) : share_(share) {}
    std::optional<repo::SmbEntryInfo> stat(const std::string&) override { return hold<std::optional<repo::SmbEntryInfo>>(); }
    std::vector<repo::SmbDirEntry> list(const std::string&) override { return hold<std::vector<repo::SmbDirEntry>>(); }
    void mkdir(const std::string&) override { hold<int>(); }
    void remove(const std::string&) override { hold<int>(); }
    void rename(const std::string&, const std::string&, bool) override { hold<int>(); }
    std::unique_ptr<repo::SmbFile> open(const std::string&, std::string_view) override {
      hold<int>();
      throw core::OsError("[Errno 2] No such file or directory", ENOENT);
    }
    repo::SmbVolumeStats stat_volume(const std::string&) override { return hold<repo::SmbVolumeStats>(); }

   private:
    template <class T>
    T hold() {
      ++share_.calls_;
      std::unique_lock lock(share_.mutex_);
      share_.cv_.wait(lock, [&] { return share_.released_; });
      throw core::OsError("[Errno 110] Connection timed out", ETIMEDOUT);
    }
    HeldShare& share_;
  };

  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

class PeerBoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    run = "qv_peers_" + core::hex_encode(core::random_bytes(4));
    base = fs::temp_directory_path() / run;
    test_support::make_base_dir(base, {fs::path("logs"), fs::path("repo_local")});
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    config::set("BACKUP_DIR", (base / "repo_local").string());
    test_support::create_database(run);
    config::set("DB_NAME", run);
    appdb::detail::set_installation_key_for_tests(appdb::generate_master_encryption_key());
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    appdb::ensure_db_servers_columns();
    appdb::ensure_repositories_columns();
    auto conn = appdb::app_db_connect(5);
    test_support::create_audit_log_table(conn);
    conn.exec("DELETE FROM users");
    auth::add_user("root", "Root#Pass1", "admin");
    conn.close();

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    general::register_routes(*router);
    auth::register_routes(*router);
    operations::register_catalogue_api(*router);
    repository::register_archive_routes(*router);
    settings_actions::register_routes(*router);
    update_views::register_routes(*router);
    set_current_router(router);
    ensure_sessions_schema();
    port = server.start(*router);
  }

  static void TearDownTestSuite() {
    if (!server.running()) return;
    server.stop();
    test_support::drop_databases({run});
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    core::reset_peer_gate();
  }
  void TearDown() override {
    core::reset_peer_gate();
    repo::set_smb_connector(nullptr);
    try {
      appdb::app_db_connect(5).exec("DELETE FROM repositories");
    } catch (const std::exception&) {
    }
  }

  static void add_repository(int id, const std::string& path, const std::string& user, const std::string& type,
                             const std::string& config_json) {
    appdb::app_db_connect(5).exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
        "VALUES ($1, $2, $3, $4, $5, $6, NULLIF($7, ''))",
        {id, "peer_" + std::to_string(id), path, user, appdb::PgParam::bytes(appdb::encrypt_value("secret")), type,
         config_json});
  }

  // The S3 repository of a silent service and the SMB repository of a held
  // share, both registered; the S3 settings name the peer.
  struct SilentRepositories {
    repo::S3Config s3;
    std::shared_ptr<HeldShare> share;
  };
  static SilentRepositories add_silent_repositories(const qv_test::StallingServer& s3) {
    SilentRepositories made;
    made.s3.endpoint = s3.url("");
    made.s3.bucket = "quiet";
    add_repository(kS3Repository, "", "AK", "s3", repo::s3_config_document(made.s3));
    made.share = std::make_shared<HeldShare>();
    repo::set_smb_connector(made.share);
    add_repository(kSmbRepository, "//held.example/share/peers", "smbuser", "filesystem", "");
    return made;
  }

  static inline std::string run;
  static inline fs::path base;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server;
  static inline int port = 0;
};

// One kind of peer: the request that waits on it, the peer's identity in
// the gate, the answer of a request past the bound (status and JSON body;
// a null body: the route's answer is not checked), and how many times the
// peer was reached.
struct PeerCase {
  std::string name;
  std::function<httplib::Result(Browser&)> request;
  std::string peer;
  int refused_status = 0;
  core::json refused_body;
  std::function<int()> reached;
};

// `count` browsers of one signed-in administrator.
std::vector<std::unique_ptr<Browser>> browsers_of(int port, std::size_t count) {
  const Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  std::vector<std::unique_ptr<Browser>> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::make_unique<Browser>(port));
    out.back()->cookie = root.cookie;
  }
  return out;
}

// Sends `bound + extra` requests at once; the first `bound` wait on the
// peer. Every request past the bound is answered while they still wait, and
// the sign-in page and /healthz answer meanwhile. The waiting ones are then
// let go by `let_go`.
void check_bound(int port, const PeerCase& c, int extra, const std::function<void()>& let_go) {
  SCOPED_TRACE(c.name);
  const std::size_t bound = core::peer_limit();
  const std::vector<std::unique_ptr<Browser>> browsers = browsers_of(port, bound + static_cast<std::size_t>(extra));
  std::vector<std::thread> waiting;
  std::atomic<int> waiting_answered{0};
  for (std::size_t i = 0; i < bound; ++i)
    waiting.emplace_back([&, i] {
      (void)c.request(*browsers[i]);
      ++waiting_answered;
    });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (core::peer_waiters(c.peer) < bound && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(core::peer_waiters(c.peer), bound);

  // (status, body) of each request past the bound; status 0: no answer.
  std::vector<std::pair<int, std::string>> refused(static_cast<std::size_t>(extra));
  std::vector<std::thread> beyond;
  for (int i = 0; i < extra; ++i)
    beyond.emplace_back([&, i] {
      const auto index = static_cast<std::size_t>(i);
      if (auto r = c.request(*browsers[bound + index])) refused[index] = {r->status, r->body};
    });
  for (auto& t : beyond) t.join();
  Browser visitor(port);
  auto login_page = visitor.get("/");
  auto health = visitor.get("/healthz");
  // Everything above was answered while the first requests still waited.
  EXPECT_EQ(core::peer_waiters(c.peer), bound);
  EXPECT_EQ(waiting_answered.load(), 0);
  ASSERT_TRUE(login_page);
  EXPECT_EQ(login_page->status, 200);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (const auto& [status, body] : refused) {
    EXPECT_NE(status, 0);
    if (c.refused_status != 0) {
      EXPECT_EQ(status, c.refused_status) << body;
    }
    if (!c.refused_body.is_null()) {
      EXPECT_EQ(core::json::parse(body, nullptr, false), c.refused_body);
    }
  }
  // The refused requests never reached the peer.
  EXPECT_EQ(c.reached(), static_cast<int>(bound));
  let_go();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(core::peer_waiters(c.peer), 0u);
}

TEST_F(PeerBoundTest, RequestsPastTheBoundOfASilentPeerAreAnsweredAtOnce) {
  const std::string en = std::string(config::DEFAULT_LANGUAGE);
  auto test_answer = [&](std::string_view key) {
    return core::json({{"status", "ERROR"}, {"message", config::get_text(en, key)}});
  };
  // The HTTP and SMTP peers: one silent stand-in each.
  auto s3 = std::make_unique<qv_test::StallingServer>(qv_test::StallingServer::Mode::silent);
  auto smtp = std::make_unique<qv_test::StallingServer>(qv_test::StallingServer::Mode::silent);
  auto gotify = std::make_unique<qv_test::StallingServer>(qv_test::StallingServer::Mode::silent);
  auto hook = std::make_unique<qv_test::StallingServer>(qv_test::StallingServer::Mode::silent);
  const auto [cfg, share] = add_silent_repositories(*s3);
  const std::string smtp_port = smtp->url("").substr(std::string("http://127.0.0.1:").size());

  // A listing past the bound names its repository as not answering.
  const auto unanswered_listing = [&](int repository_id) {
    return core::json(
        {{"error", config::get_text(en, "The repository did not answer. Check its service and try again.")},
         {"fault", "did not answer"},
         {"repository", "peer_" + std::to_string(repository_id)}});
  };
  const std::vector<PeerCase> cases = {
      {"s3",
       [](Browser& b) { return b.get("/api/available_dates?repository_id=" + std::to_string(kS3Repository)); },
       "s3:" + cfg.endpoint + "/" + cfg.bucket, 504, unanswered_listing(kS3Repository),
       [&] { return s3->connections(); }},
      {"smb",
       [](Browser& b) { return b.get("/api/available_dates?repository_id=" + std::to_string(kSmbRepository)); },
       "smb:held.example", 504, unanswered_listing(kSmbRepository), [&] { return share->calls(); }},
      {"smtp",
       [&](Browser& b) {
         return b.post_json("/test_email", {{"smtp_server", "127.0.0.1"},
                                            {"smtp_port", smtp_port},
                                            {"email_from", "console@example.test"},
                                            {"email_to", "admin@example.test"},
                                            {"email_user", "console"},
                                            {"email_pass", "Mail#Pass1"}});
       },
       notify::smtp_peer("127.0.0.1", std::stoi(smtp_port)), kPeerUnansweredStatus, test_answer(kMailServerUnanswered),
       [&] { return smtp->connections(); }},
      {"gotify",
       [&](Browser& b) {
         return b.post_json("/api/test_gotify",
                            {{"gotify_enabled", "true"}, {"gotify_url", gotify->url("")}, {"gotify_token", "Tok"}});
       },
       notify::web_peer(gotify->url("")), kPeerUnansweredStatus, test_answer(kGotifyUnanswered),
       [&] { return gotify->connections(); }},
      {"webhook",
       [&](Browser& b) { return b.post_json("/api/test_webhook", {{"alert_webhook_url", hook->url("/hook")}}); },
       notify::web_peer(hook->url("/hook")), kPeerUnansweredStatus, test_answer(kWebhookUnanswered),
       [&] { return hook->connections(); }},
  };
  // A silent stand-in lets its waiting requests go by closing their
  // connections; the held share by answering at last.
  const std::vector<std::function<void()>> let_go = {
      [&] { s3.reset(); }, [&] { share->release(); }, [&] { smtp.reset(); }, [&] { gotify.reset(); },
      [&] { hook.reset(); }};
  for (std::size_t i = 0; i < cases.size(); ++i) check_bound(port, cases[i], 6, let_go[i]);
}

// A download past the bound of a silent repository is told at once as the
// repository not answering (504), as a listing is, never as a failure of
// the console.
TEST_F(PeerBoundTest, DownloadsPastTheBoundOfASilentRepositoryAreTold504) {
  auto s3 = std::make_unique<qv_test::StallingServer>(qv_test::StallingServer::Mode::silent);
  const auto [cfg, share] = add_silent_repositories(*s3);
  // The archive's server, whose folder the download looks in.
  appdb::app_db_connect(5).exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username) VALUES (1, 'PG', 'postgres', '127.0.0.1', 1, 'u')");
  struct DropServer {
    ~DropServer() { appdb::app_db_connect(5).exec("DELETE FROM db_servers"); }
  } drop_server;
  const auto download = [](const char* route, int repository_id) {
    return [route, repository_id](Browser& b) {
      return b.get(std::string(route) + "?database=shop&file=shop_2024-01-01_10-00-00.ozk&server_id=1&repository_id=" +
                   std::to_string(repository_id));
    };
  };
  const std::string s3_peer = "s3:" + cfg.endpoint + "/" + cfg.bucket;
  const std::vector<PeerCase> cases = {
      {"s3 archive", download("/download_ozk_file", kS3Repository), s3_peer, 504, nullptr,
       [&] { return s3->connections(); }},
      {"smb archive", download("/download_ozk_file", kSmbRepository), "smb:held.example", 504, nullptr,
       [&] { return share->calls(); }},
  };
  const std::vector<std::function<void()>> let_go = {[&] { s3.reset(); }, [&] { share->release(); }};
  for (std::size_t i = 0; i < cases.size(); ++i) check_bound(port, cases[i], 3, let_go[i]);
}

// The bound is a setting of the gate: a larger one lets as many wait, and
// the next request is still answered at once.
TEST_F(PeerBoundTest, TheBoundFollowsItsSetting) {
  core::set_peer_limit(3);
  auto hook = std::make_unique<qv_test::StallingServer>(qv_test::StallingServer::Mode::silent);
  const std::string url = hook->url("/x");
  const PeerCase c{"webhook, bound 3",
                   [&](Browser& b) { return b.post_json("/api/test_webhook", {{"alert_webhook_url", url}}); },
                   notify::web_peer(url), kPeerUnansweredStatus, core::json(), [&] { return hook->connections(); }};
  check_bound(port, c, 2, [&] { hook.reset(); });
}

// The release server is never waited on by a request: thirty checks at once
// that ask for a fresh read answer from the record in force while one
// background read waits on the silent server.
TEST_F(PeerBoundTest, ReleaseChecksNeverWaitOnTheReleaseServer) {
  auto release = std::make_unique<qv_test::StallingServer>(qv_test::StallingServer::Mode::silent);
  config::testing::ScopedEnv vars;
  vars.set("QUORV_UPDATE_ALLOW_HTTP", std::string("1"));
  vars.set("QUORV_UPDATE_MANIFEST_URL", release->url("/release_manifest.json"));
  config::detail::reset_version_facts();
  update::detail::reset_status_cache();
  std::vector<int> answers(30, 0);
  {
    std::vector<std::thread> threads;
    const auto browsers = browsers_of(port, answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i)
      threads.emplace_back([&, i] {
        if (auto r = browsers[i]->get("/api/app/update_check?refresh=1")) answers[i] = r->status;
      });
    for (auto& t : threads) t.join();
  }
  Browser visitor(port);
  auto login_page = visitor.get("/");
  ASSERT_TRUE(login_page);
  EXPECT_EQ(login_page->status, 200);
  for (const int status : answers) EXPECT_EQ(status, 200);
  // Every answer came while the one background read still waited.
  EXPECT_TRUE(update::status_refresh_running());
  EXPECT_LE(release->connections(), 1);
  release.reset();
  update::join_status_refresh();
  vars.set("QUORV_UPDATE_MANIFEST_URL", std::nullopt);
  config::detail::reset_version_facts();
  update::detail::reset_status_cache();
}

}  // namespace
}  // namespace quorvane::web
