// A stand-in S3 service for tests: an HTTP server on a free loopback port
// that records every request and answers as the test's function says.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "repo/repo_s3.hpp"

namespace quorvane::repo::s3_stand_in {

struct Seen {
  std::string method;
  std::string path;
  httplib::Params params;
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class StandIn {
 public:
  using Answer = std::function<void(const Seen&, httplib::Response&)>;
  explicit StandIn(Answer answer) : answer_(std::move(answer)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.path, req.params, req.headers, req.body};
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      answer_(seen, res);
    };
    server_.Get(".*", handler);
    server_.Put(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  S3Config cfg(std::int64_t lock_days = 0, const std::string& mode = "GOVERNANCE") const {
    S3Config c;
    c.endpoint = "http://127.0.0.1:" + std::to_string(port_);
    c.bucket = "locked";
    c.object_lock_days = lock_days;
    c.object_lock_mode = mode;
    return c;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline void xml(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/xml");
}

inline std::string error_xml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

}  // namespace quorvane::repo::s3_stand_in
