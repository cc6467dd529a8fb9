// Test helpers of the in-app update: a loopback release server (HTTPS with
// a certificate of a test authority the client is told about, or plain
// HTTP), and the environment of one installation channel.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/test_env.hpp"
#include "config/version.hpp"
#include "update/update_checker.hpp"

namespace qv_test {

using quorvane::config::testing::ScopedEnv;
using quorvane::config::testing::TempDir;

class ReleaseServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string location;  // a redirect when set
  };

  explicit ReleaseServer(bool tls = true) : tls_(tls) {
    if (tls) {
      make_certificate();
      server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    server_->stop();
    thread_.join();
    if (cert_) X509_free(cert_);
    if (key_) EVP_PKEY_free(key_);
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The PEM file of the test authority (HTTPS only).
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

  void serve(const std::string& path, Route route) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(route);
  }
  int hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int total_hits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [p, c] : hits_) n += c;
    return n;
  }
  std::string last_user_agent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_agent_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Route route;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++hits_[req.path];
      user_agent_ = req.get_header_value("User-Agent");
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      route = it->second;
    }
    res.status = route.status;
    if (!route.location.empty()) res.set_header("Location", route.location);
    if (!route.body.empty()) res.set_content(route.body, "application/octet-stream");
  }

  void make_certificate() {
    key_ = EVP_RSA_gen(2048);
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    for (const auto& [nid, value] : std::vector<std::pair<int, const char*>>{
             {NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    FILE* f = std::fopen(ca_file().c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
  }

  bool tls_;
  TempDir dir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::string user_agent_;
};

// The installation's channel and manifest address for one test.
class Installation {
 public:
  Installation(const std::string& channel, const std::optional<std::string>& manifest_url)
      : old_dockerenv_(quorvane::config::detail::dockerenv_path()) {
    env_.emplace();
    env_->set("QUORV_DISTRIBUTION", channel == "docker" ? std::optional<std::string>("docker") : std::nullopt);
    env_->set("QUORV_IN_DOCKER", std::nullopt);
    env_->set("QUORV_UPDATE_MANIFEST_URL", manifest_url);
    env_->set("QUORV_RELEASE_PAGE_URL", std::string("https://releases.example.test/"));
    env_->set("QUORV_REGISTRY_IMAGE", std::string("registry.example.test/quorvane/app"));
    quorvane::config::detail::set_dockerenv_path(dir_.path() / "no-dockerenv");
    quorvane::config::detail::reset_version_facts();
    quorvane::update::detail::reset_status_cache();
  }
  ~Installation() {
    quorvane::config::detail::set_dockerenv_path(old_dockerenv_);
    quorvane::update::detail::reset_status_cache();
    quorvane::update::detail::set_clock({});
    env_.reset();
    quorvane::config::detail::reset_version_facts();
  }
  ScopedEnv& env() { return *env_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::filesystem::path old_dockerenv_;
  TempDir dir_;
  std::optional<ScopedEnv> env_;
};

}  // namespace qv_test
