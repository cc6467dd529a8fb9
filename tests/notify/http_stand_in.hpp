// An HTTP receiver in the test process: records every request (method, path,
// headers, body) and answers with a chosen status and body, a redirect, or
// a hold that outlasts the client's time limit. With `tls` it speaks HTTPS
// with a self-signed certificate made on the spot (which no client trusts).
#pragma once

// The library's build flags (pkg-config cpp-httplib) switch on its TLS
// support, which the HTTPS listener needs.
#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

class HttpStandIn {
 public:
  struct Recorded {
    std::string method, path, body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  explicit HttpStandIn(bool tls = false) {
    if (tls) {
      make_self_signed();
      server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    scheme_ = tls ? "https" : "http";
  }
  ~HttpStandIn() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    server_->stop();
    thread_.join();
    if (cert_) X509_free(cert_);
    if (key_) EVP_PKEY_free(key_);
  }
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Every later request gets this answer.
  void answer(int status, std::string body = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    location_.clear();
  }
  // Requests to `path` are redirected to `location` with `status`.
  void redirect(std::string path, int status, std::string location) {
    std::lock_guard<std::mutex> lock(mutex_);
    redirect_path_ = std::move(path);
    redirect_status_ = status;
    location_ = std::move(location);
  }
  // Requests are held this long before they are answered (released at
  // once when the stand-in goes away).
  void hold(std::chrono::milliseconds how_long) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = how_long;
  }
  std::vector<Recorded> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(Recorded{req.method, req.path, req.body, req.headers});
    if (hold_.count() > 0) release_.wait_for(lock, hold_, [this] { return released_; });
    if (!location_.empty() && req.path == redirect_path_) {
      res.status = redirect_status_;
      res.set_header("Location", location_);
      return;
    }
    res.status = status_;
    if (!body_.empty()) res.set_content(body_, "text/plain");
  }

  void make_self_signed() {
    key_ = EVP_RSA_gen(2048);
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  std::vector<Recorded> requests_;
  int status_ = 200;
  std::string body_;
  std::string redirect_path_, location_;
  int redirect_status_ = 302;
  std::chrono::milliseconds hold_{0};
};

}  // namespace qv_test
