// A stand-in Docker Engine for the tests: an HTTP/1.1 server on a temporary
// AF_UNIX socket with containers and images in memory, a log of the
// requests it saw, and answers that a test can inject per route (a status
// and body, chunked framing, an early close, or silence).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/test_env.hpp"

namespace qv_test {

// Runs a small HTTP server on its own thread and answers Docker Engine calls from vectors of
// containers and images. serve() takes one connection at a time, reads one request, logs it and
// picks the answer: the injected table first, then the handler if one is set, else model().
// write_answer() then sends it in the chosen framing and closes the connection. The test's thread
// and the server thread share the tables, log and handler under mutex_; the stop flag and
// connection count are atomics. The destructor must wake the server thread wherever it blocks
// before it can join it.
class FakeEngine {
 public:
  struct Seen {
    std::string method, target, body;
    std::map<std::string, std::string> headers;
  };
  // How write_answer() marks the end of the body: a true length, chunks, the connection's end, a
  // length that is never reached, or no answer at all.
  enum class Framing { length, chunked, close, early_close, silence };
  struct Injected {
    int status = 200;
    std::string body;
    Framing framing = Framing::length;
    // Needed beside the second constructor because serve() starts from an empty answer and
    // injected_[key] creates one before assigning.
    Injected() = default;
    Injected(int s, std::string b, Framing f = Framing::length) : status(s), body(std::move(b)), framing(f) {}
  };
  // A handler answers a request the injected table does not.
  using Handler = std::function<Injected(const Seen&)>;

  // path_ is built from dir_ and acceptor_ from ioc_, so those members must stay declared in that
  // order.
  FakeEngine() : path_((dir_.path() / "docker.sock").string()), acceptor_(ioc_) {
    namespace local = boost::asio::local;
    acceptor_.open(local::stream_protocol());
    acceptor_.bind(local::stream_protocol::endpoint(path_));
    acceptor_.listen();
    // Started last, when the socket already listens, so a client may connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Notifying under mutex_ means a silent answer either is already waiting or will still test
      // stopping_, so the wake-up can't fall between its test and its wait.
      cv_.notify_all();
    }
    // Wake the accept with one last connection.
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket s(io);
    boost::system::error_code ec;
    // accept() blocks without a timeout; this connection makes it return, and serve() then sees
    // stopping_ and leaves without counting it. A failed connect is ignored.
    s.connect(boost::asio::local::stream_protocol::endpoint(path_), ec);
    thread_.join();
  }

  const std::string& path() const { return path_; }

  // Requests whose "METHOD target" (target without query when `exact` is
  // false) matches get this answer.
  void inject(const std::string& method_and_path, Injected answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer stays for every matching request until it is replaced or clear_injected() runs; a
    // second inject for the same key overwrites the first.
    injected_[method_and_path] = std::move(answer);
  }
  void clear_injected() {
    std::lock_guard<std::mutex> lock(mutex_);
    injected_.clear();
  }
  void set_handler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A set handler replaces model() entirely, so the in-memory containers no longer change by
    // themselves. An empty function brings model() back.
    handler_ = std::move(h);
  }
  // ---- The in-memory Engine ----
  struct Container {
    std::string id, name, image, state;  // state: "running", "exited", "created"
    nlohmann::ordered_json spec;         // inspect's Config/HostConfig or the create body
  };
  // Adds a running container and answers its id.
  std::string add_container(const std::string& name, const std::string& image, nlohmann::ordered_json inspect_extra = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = next_id();
    // Names are not checked for duplicates here, unlike in a create request; find() would return
    // the first one added.
    containers_.push_back({id, name, image, "running", std::move(inspect_extra)});
    return id;
  }
  std::vector<Container> containers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the test can read it while the server goes on
    // changing the original.
    return containers_;
  }
  std::vector<std::string> images() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_;
  }
  void add_image(const std::string& ref, nlohmann::ordered_json config = nlohmann::ordered_json::object()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding the same reference twice lists it twice, but only the latest config is kept.
    images_.push_back(ref);
    image_config_[ref] = std::move(config);
  }
  // The reference a load reports (the Engine reads it from the archive).
  void set_loaded_reference(std::string ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ref_ = std::move(ref);
  }

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::local::stream_protocol::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // stopping_ is tested again here because accept() may have returned only for the
      // destructor's wake-up connection.
      if (ec || stopping_) break;
      // Counted before the request is read, so a client that connects and sends nothing usable
      // appears here but not in seen().
      ++connections_;
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // Beast's default limit for a request body is 1 MiB. Above 64 MiB the read fails and the
      // connection is dropped without an answer.
      parser.body_limit(64 * 1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) continue;
      const auto& req = parser.get();
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      // Header names keep the spelling the client sent, and a repeated header leaves only its last
      // value.
      for (const auto& f : req) seen.headers[std::string(f.name_string())] = std::string(f.value());
      Injected answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before the answer goes out, so a client that has its answer can rely on seen()
        // holding the request.
        seen_.push_back(seen);
        std::string key = seen.method + " " + seen.target;
        auto it = injected_.find(key);
        // The full target is tried first, then the part before '?': "DELETE
        // /v1.41/containers/ab?force=1" also matches a key without "?force=1". Without a query,
        // find() gives npos and the whole target is used again.
        if (it == injected_.end()) it = injected_.find(seen.method + " " + seen.target.substr(0, seen.target.find('?')));
        if (it != injected_.end()) answer = it->second;
        else if (handler_) answer = handler_(seen);
        else answer = model(seen);
      }
      write_answer(socket, answer);
    }
  }

  std::string next_id() {
    char buf[80];
    const int n = ++id_counter_;
    // Gives 64 digits, 12 plus 52, both holding the counter: the first id is eleven zeros, a 1,
    // fifty-one zeros and a 1. The first 12 characters alone therefore tell ids apart. The caller
    // holds mutex_.
    std::snprintf(buf, sizeof buf, "%012d%052d", n, n);
    return buf;
  }
  static std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // An escape needs two characters after the '%': "a%2Fb" becomes "a/b", while the cut-off
      // "a%2" is copied as it stands.
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }
  static std::string query_value(const std::string& target, const std::string& key) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string rest = target.substr(q + 1);
    std::size_t i = 0;
    // For "/x?name=a%3A1&force=1" and "name", the first pair matches and gives "a:1". Keys are
    // compared undecoded and the first match wins; a missing key and an empty value both give "".
    while (i <= rest.size()) {
      auto amp = rest.find('&', i);
      if (amp == std::string::npos) amp = rest.size();
      const std::string pair = rest.substr(i, amp - i);
      const auto eq = pair.find('=');
      if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
      i = amp + 1;
    }
    return {};
  }
  // Matches the full name or full id, not a shortened id. The pointer goes into containers_, so it
  // is good only until the next insertion or erase, with mutex_ held throughout.
  Container* find(const std::string& ref) {
    for (auto& c : containers_)
      if (c.name == ref || c.id == ref) return &c;
    return nullptr;
  }
  nlohmann::ordered_json inspect_of(const Container& c) {
    // A container added without extra data has a null spec, which must become an object before
    // keys are set. Id, Name, State and Config.Image overwrite whatever the spec holds.
    nlohmann::ordered_json j = c.spec.is_object() ? c.spec : nlohmann::ordered_json::object();
    j["Id"] = c.id;
    j["Name"] = "/" + c.name;
    j["State"] = {{"Status", c.state}, {"Running", c.state == "running"}};
    if (!j.contains("Config") || !j["Config"].is_object()) j["Config"] = nlohmann::ordered_json::object();
    j["Config"]["Image"] = c.image;
    return j;
  }

  // Caller holds mutex_.
  Injected model(const Seen& seen) {
    using J = nlohmann::ordered_json;
    const std::string path = seen.target.substr(0, seen.target.find('?'));
    const std::string prefix = "/v1.41";
    // Only paths under this API version are modelled; others get 404.
    if (path.rfind(prefix, 0) != 0) return {404, R"({"message":"page not found"})"};
    const std::string p = path.substr(prefix.size());
    auto not_found = [] { return Injected{404, R"({"message":"No such container"})"}; };
    if (p == "/_ping") return {200, "OK"};
    if (seen.method == "GET" && p == "/containers/json") {
      J list = J::array();
      for (const auto& c : containers_) list.push_back({{"Id", c.id}, {"Names", J::array({"/" + c.name})}});
      return {200, list.dump()};
    }
    if (seen.method == "POST" && p == "/containers/create") {
      const std::string name = query_value(seen.target, "name");
      if (find(name)) return {409, R"({"message":"Conflict. The container name is already in use"})"};
      // With exceptions off, a body that isn't JSON parses to a discarded value, which the object
      // test turns into a 400.
      J body = J::parse(seen.body, nullptr, false);
      if (!body.is_object()) return {400, R"({"message":"bad body"})"};
      const std::string id = next_id();
      J kept = J::object();
      J cfg = body;
      // The create body holds the config fields at its top level, while inspect nests them under
      // Config; HostConfig is put back beside it and NetworkingConfig is dropped.
      cfg.erase("HostConfig");
      cfg.erase("NetworkingConfig");
      kept["Config"] = cfg;
      if (body.contains("HostConfig")) kept["HostConfig"] = body["HostConfig"];
      containers_.push_back({id, name, body.value("Image", std::string()), "created", kept});
      return {201, J{{"Id", id}, {"Warnings", J::array()}}.dump()};
    }
    if (seen.method == "POST" && p == "/images/load") {
      // The posted archive is not read; loaded_ref_ decides which image appears.
      images_.push_back(loaded_ref_);
      return {200, J{{"stream", "Loaded image: " + loaded_ref_ + "\n"}}.dump() + "\n"};
    }
    if (seen.method == "POST" && p == "/images/create") {
      const std::string from = query_value(seen.target, "fromImage");
      const std::string tag = query_value(seen.target, "tag");
      images_.push_back(tag.empty() ? from : from + ":" + tag);
      return {200, R"({"status":"Pulling"})" "\n"};
    }
    if (seen.method == "GET" && p.rfind("/images/", 0) == 0 && p.size() > 13 && p.substr(p.size() - 5) == "/json") {
      // The 13 is "/images/" (8) plus "/json" (5): "/images/app:2/json" has 18 characters and
      // leaves 5, "app:2". Cutting from both ends keeps slashes inside a reference.
      const std::string ref = decode(p.substr(8, p.size() - 13));
      for (const auto& i : images_)
        if (i == ref) return {200, J{{"Id", "sha256:" + std::string(64, 'a')}, {"RepoTags", J::array({ref})},
                                     {"Config", image_config_.count(ref) ? image_config_[ref] : J::object()}}.dump()};
      return {404, R"({"message":"No such image"})"};
    }
    if (p.rfind("/containers/", 0) != 0) return {404, R"({"message":"page not found"})"};
    std::string rest = p.substr(12);
    const auto slash = rest.find('/');
    const std::string ref = decode(rest.substr(0, slash));
    // "ab/stop" splits into ref "ab" and action "stop"; without a slash the action is empty, which
    // is the form a DELETE uses.
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    Container* c = find(ref);
    if (seen.method == "GET" && action == "json") return c ? Injected{200, inspect_of(*c).dump()} : not_found();
    if (seen.method == "DELETE" && action.empty()) {
      if (!c) return not_found();
      if (c->state == "running" && query_value(seen.target, "force") != "1") return {409, R"({"message":"running"})"};
      // The pointer's distance from data() is its index. c is dangling after the erase.
      containers_.erase(containers_.begin() + (c - containers_.data()));
      return {204, ""};
    }
    if (!c) return not_found();
    if (seen.method == "POST" && action == "stop") {
      // 304 reports that the container is already in the wanted state; start does the same for a
      // running one.
      if (c->state != "running") return {304, ""};
      c->state = "exited";
      return {204, ""};
    }
    if (seen.method == "POST" && action == "start") {
      if (c->state == "running") return {304, ""};
      c->state = "running";
      return {204, ""};
    }
    if (seen.method == "POST" && action == "rename") {
      const std::string name = query_value(seen.target, "name");
      if (find(name)) return {409, R"({"message":"name in use"})"};
      c->name = name;
      return {204, ""};
    }
    return {404, R"({"message":"page not found"})"};
  }

  void write_answer(boost::asio::local::stream_protocol::socket& socket, const Injected& a) {
    boost::system::error_code ec;
    auto send = [&](const std::string& s) { boost::asio::write(socket, boost::asio::buffer(s), ec); };
    const std::string status_line = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    switch (a.framing) {
      case Framing::length:
        send(status_line + "Content-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
             "\r\n\r\n" + a.body);
        break;
      case Framing::chunked: {
        std::string out = status_line + "Transfer-Encoding: chunked\r\n\r\n";
        // Seven-byte pieces split the body across chunks: 20 bytes go out as 7, 7 and 6. An empty
        // body sends only the final zero chunk.
        for (std::size_t i = 0; i < a.body.size(); i += 7) {
          const std::string piece = a.body.substr(i, 7);
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          out += size + piece + "\r\n";
        }
        send(out + "0\r\n\r\n");
        break;
      }
      case Framing::close:
        // No length is announced, so the client can find the body's end only by the close below.
        send(status_line + "\r\n" + a.body);
        break;
      case Framing::early_close:
        // Announces more than it sends, then hangs up.
        send(status_line + "Content-Length: " + std::to_string(a.body.size() + 100) + "\r\n\r\n" + a.body);
        break;
      case Framing::silence: {
        std::unique_lock<std::mutex> lock(mutex_);
        // Holds the only server thread for up to 30 seconds, or until the destructor notifies. The
        // wait releases mutex_, so the test can still read the log.
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_.load(); });
        break;
      }
    }
    socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
    socket.close(ec);
  }

  quorvane::config::testing::TempDir dir_;
  std::string path_;
  boost::asio::io_context ioc_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Injected> injected_;
  Handler handler_;
  std::vector<Seen> seen_;
  std::vector<Container> containers_;
  std::vector<std::string> images_;
  std::map<std::string, nlohmann::ordered_json> image_config_;
  std::string loaded_ref_ = "app:2";
  int id_counter_ = 0;
};

}  // namespace qv_test
