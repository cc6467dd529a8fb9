// Shared scaffolding of the web integration tests: a scratch base folder and
// application database on the test PostgreSQL, the in-process HttpServer on a
// free port, and a small browser that keeps its session cookie.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appdb/pg.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"

namespace quorvane::web::test_support {

namespace fs = std::filesystem;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The admin user of the test PostgreSQL: QUORV_TEST_PG_USER, else "postgres".
inline std::string test_pg_user() {
  return env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER");
}

// Creates `base` with the given subfolders and links the source tree's
// templates and static files into it.
inline void make_base_dir(const fs::path& base, std::initializer_list<fs::path> folders) {
  for (const auto& f : folders) fs::create_directories(base / f);
  fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "templates", base / "templates");
  fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "static", base / "static");
}

// Points the configuration at `base` (without config.local) and at the test
// PostgreSQL, signing in as `admin_user`.
inline void configure_for_test_pg(const fs::path& base, const std::string& admin_user) {
  setenv("QUORV_BASE_DIR", base.c_str(), 1);
  setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
  config::load_configuration();
  config::set("SERVER", env("QUORV_TEST_PG_HOST"));
  config::set("PG_PORT", env("QUORV_TEST_PG_PORT"));
  config::set("PG_ADMIN_USER", admin_user);
  config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
}

inline void create_database(const std::string& name) {
  auto maint = appdb::app_server_maintenance_connect(5);
  maint.exec("CREATE DATABASE " + maint.quote_identifier(name));
}

// Drops the databases, ignoring every failure (teardown must not throw).
inline void drop_databases(const std::vector<std::string>& names) {
  try {
    auto maint = appdb::app_server_maintenance_connect(5);
    for (const std::string& db : names)
      maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db) + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

inline void create_audit_log_table(appdb::PgConnection& conn) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS audit_log (id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
      "user_name VARCHAR(255), ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT, success "
      "BOOLEAN DEFAULT true)");
}

// The HttpServer serving `router` on a free port of 127.0.0.1 from its own
// thread until stop().
class TestServer {
 public:
  int start(Router& router, const std::string& secret = "test-secret-key") {
    server_ = std::make_unique<HttpServer>(ServerOptions{});
    server_->mount(router, secret);
    port_ = server_->listen();
    HttpServer* s = server_.get();
    thread_ = std::thread([s] { s->run(); });
    return port_;
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  bool running() const { return server_ != nullptr; }
  int port() const { return port_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A client that keeps the session cookie the server last set.
struct Browser {
  // A page that a loaded machine serves slowly is not a failure: the read
  // waits a minute (the client's own default is 5 s); a page that never
  // comes still fails the test.
  explicit Browser(int port) : client("127.0.0.1", port) { client.set_read_timeout(60, 0); }
  httplib::Result get(const std::string& path, httplib::Headers extra = {}) {
    return finish(client.Get(path, with_cookie(extra)));
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& type,
                       httplib::Headers extra = {}) {
    return finish(client.Post(path, with_cookie(extra), body, type));
  }
  httplib::Result post(const std::string& path, const httplib::Params& form) { return post_form(path, form); }
  httplib::Result post_form(const std::string& path, const httplib::Params& form, httplib::Headers extra = {}) {
    return finish(client.Post(path, with_cookie(extra), form));
  }
  httplib::Result post_json(const std::string& path, const core::json& body, httplib::Headers extra = {}) {
    return finish(client.Post(path, with_cookie(extra), body.dump(), "application/json"));
  }
  httplib::Headers with_cookie(httplib::Headers h) const {
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
  }
  httplib::Result finish(httplib::Result r) {
    if (r && r->has_header("Set-Cookie")) {
      const std::string set = r->get_header_value("Set-Cookie");
      cookie = set.substr(0, set.find(';'));
    }
    return r;
  }
  httplib::Client client;
  std::string cookie;
};

// A browser signed in through the login form.
inline Browser signed_in(int port, const std::string& user, const std::string& password) {
  Browser b(port);
  auto r = b.post_form("/", {{"username", user}, {"password", password}});
  EXPECT_EQ(r->status, 302) << user;
  return b;
}

inline core::json body_of(const httplib::Result& r) { return core::json::parse(r->body); }

// Removes the repository row `id` from the application database when it
// goes out of scope, whatever the test did meanwhile.
struct RepositoryRowRemover {
  int id;
  ~RepositoryRowRemover() {
    try {
      appdb::app_db_connect().exec("DELETE FROM repositories WHERE id=$1", {std::to_string(id)});
    } catch (const std::exception&) {
    }
  }
};

}  // namespace quorvane::web::test_support
