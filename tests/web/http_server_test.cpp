// The HTTP server over real loopback sockets: limits, deadlines that free
// the workers, pipelining, host check, answer headers, streamed files and
// the orderly stop.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/session.hpp"

namespace quorvane::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// A blocking client socket whose reads give up after a few seconds, so that
// a fault shows as a failure instead of a hanging test.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // False means the connection no longer takes bytes. Loops that keep writing to a server that may
  // already have refused them use this to stop.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // The next whole answer; nullopt when the server closed (or nothing came).
  std::optional<http::response<http::string_body>> answer() {
    http::response_parser<http::string_body> parser;
    // Beast limits a response body to 8 MiB by default, which the download of about 20 MB in a
    // later test would exceed.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    // The read may take in bytes of the next answer as well. They stay in buffer_, which is why it
    // is a member: with a local buffer, pipelined answers would be lost between calls. An answer
    // cut short of its Content-Length is an error here and gives nullopt.
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }
  // The answer to a HEAD request (no body follows its Content-Length).
  std::optional<http::response<http::empty_body>> head_answer() {
    http::response_parser<http::empty_body> parser;
    // Without this the parser would wait for as many body bytes as the Content-Length names, and a
    // HEAD answer sends none.
    parser.skip(true);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }
  // True when the server closed the connection (a read ends with EOF).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    // This reads from the socket and not from buffer_, so call it after the expected answers have
    // been taken; a byte that still arrives counts as not closed. A reset is accepted beside EOF
    // because closing a socket with unread input makes the kernel send one, which is usual after a
    // refused body.
    const auto n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  // The socket is built on this context, so the context must be declared first and is destroyed
  // last.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Here `extra` is whole header lines, each with its own CRLF, because the blank line that ends the
// header is added right after it.
std::string get(std::string_view target, std::string_view extra = {}) {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// Byte i of the pattern.
char pattern_at(std::uint64_t i) { return static_cast<char>((i * 7 + i / 4099) & 0xff); }

// A body source of the pattern in reads of odd sizes; it fails once
// `fail_at` bytes are given (0: never).
class PatternSource : public BodySource {
 public:
  // The counter belongs to the caller and must outlive the source. It lets a test prove that a
  // source was not read at all.
  PatternSource(std::uint64_t fail_at, std::atomic<int>* reads) : fail_at_(fail_at), reads_(reads) {}
  std::size_t read(char* buffer, std::size_t size) override {
    ++*reads_;
    // The check comes before any bytes are given, so a read is either whole or fails. With fail_at
    // at 3,000,000 and full reads of 100,003 bytes, the thirtieth read brings the total to
    // 3,000,090 and the next one throws.
    if (fail_at_ && given_ >= fail_at_) throw std::runtime_error("share went away");
    // An odd size keeps the reads from lining up with round buffer sizes, so a mistake in joining
    // them shows up as a wrong byte of the pattern.
    const std::size_t n = std::min<std::size_t>(size, 100'003);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = pattern_at(given_ + i);
    given_ += n;
    return n;
  }

 private:
  std::uint64_t fail_at_;
  std::atomic<int>* reads_;
  std::uint64_t given_ = 0;
};

// Fixture that runs a real server on its own thread. SetUp only fills the router and writes a
// sample file; a test sets its options and then calls start(), after which port_ is valid. The
// promises and counters let a test hold a view at a known point and release it later. Each promise
// can be set once, so /slow and /hold take one request per test.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.add("/healthz", {"GET"}, "healthz", [](Request&) { return text_response("ok", 200, kTextType); });
    router_.add("/night", {"GET", "POST"}, "night", [](Request& r) {
      // The unusual status 410 marks an answer that came from this view. Tests use it to tell a
      // request that reached the view from one the server answered itself.
      return json_response({{"method", r.method()}, {"body", r.body()}}, 410);
    });
    router_.add("/echo", {"POST", "PUT"}, "echo", [](Request& r) {
      const core::json body = r.get_json();
      return json_response({{"type", body.type_name()}});
    });
    router_.add("/file", {"GET"}, "file", [this](Request& r) { return send_file(r, file_); });
    router_.add("/slow", {"GET"}, "slow", [this](Request&) {
      // The promise is set before the wait, so a test knows the worker is occupied before it goes
      // on.
      slow_started_.set_value();
      release_slow_.get_future().wait();
      return text_response("done", 200, kTextType);
    });
    // Two routes with the same rule but different paths: without a session the one below /api/ is
    // answered with JSON, the other with a redirect.
    for (const char* rule : {"/api/secret", "/secret_page"}) {
      const std::string endpoint = std::string(rule).substr(1);
      router_.add(rule, {"POST"}, endpoint, [this](Request&) {
        ++signed_in_views_;
        return text_response("in", 200, kTextType);
      });
      router_.set_body_rule(endpoint, BodyRule{BodyAccess::signed_in, BodyIntake::memory, {}});
    }
    router_.add("/upload", {"POST"}, "upload", [](Request& r) {
      // The upload must be on disk by the time the view runs: it reads the bytes from staged_path
      // and also reports the size of `content`, which a test expects to be 0.
      const UploadedFile* f = r.file("file");
      if (!f) return json_error("Brak pliku", 400);
      return json_response({{"name", f->filename},
                            {"bytes", core::read_file(f->staged_path)},
                            {"in_memory", f->content.size()},
                            {"mode", r.form_or("mode")},
                            {"database", r.form_or("database")}});
    });
    // The callback sees the request before its body is read. An empty optional lets the upload go
    // on, a response refuses it.
    router_.set_body_rule("upload", BodyRule{BodyAccess::anyone, BodyIntake::staged_upload, [](Request& r) {
                                               std::optional<Response> refusal;
                                               if (!r.header("X-Refuse").empty())
                                                 refusal = json_error("Brak uprawnień", 403);
                                               return refusal;
                                             }});
    router_.add("/source", {"GET"}, "source", [this](Request& r) {
      const std::uint64_t size = std::stoull(r.arg_or("size", "0"));
      auto source = std::make_shared<PatternSource>(std::stoull(r.arg_or("fail_at", "0")), &source_reads_);
      return send_source(source, size, "db.ozk");
    });
    router_.add("/hold", {"POST"}, "hold", [this](Request& r) {
      // The size is handed over before the view blocks, so the test knows that the whole body has
      // arrived and is still being held.
      held_started_.set_value(r.body().size());
      release_held_.get_future().wait();
      return text_response("held", 200, kTextType);
    });
    // A public form: its body is bounded below the server's limit.
    router_.add("/form", {"POST"}, "form", [](Request& r) { return text_response(std::to_string(r.body().size()), 200); });
    router_.set_body_rule("form", BodyRule{BodyAccess::anyone, BodyIntake::memory, {}, 64 * 1024});
    // A password check on the credentials lane, held until released.
    router_.add("/check", {"POST"}, "check", [this](Request&) {
      // Counted before the wait, so the number includes checks that are blocked at the gate.
      checks_running_.fetch_add(1);
      gate_.wait();
      return text_response("checked", 200, kTextType);
    });
    router_.set_lane("check", RequestLane::credentials);
    // Answered on the I/O side.
    router_.add("/quick", {"GET"}, "quick", [](Request&) { return text_response("quick", 200, kTextType); });
    router_.set_lane("quick", RequestLane::io);
    // The process id keeps test processes running side by side from writing the same file.
    file_ = fs::temp_directory_path() / ("qv-http-file-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(file_, std::ios::binary);
    // 327,680 rounds of 16 bytes make exactly 5 MiB.
    for (int i = 0; i < 5 * 1024 * 1024 / 16; ++i) out << "0123456789abcdef";
  }

  // The server is stopped first because views capture this fixture and may still be using the
  // file.
  void TearDown() override {
    stop();
    fs::remove(file_);
  }

  void start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    // Adds one name that the Host check must accept beside the loopback ones.
    options.extra_hosts = [] { return std::vector<std::string>{"console.example.test"}; };
    server_ = std::make_unique<HttpServer>(std::move(options));
    server_->mount(router_, "k");
    // The listening happens here and not in run(), so a client can connect as soon as start()
    // returns, even if the thread has not begun yet.
    port_ = server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }

  void stop() {
    // Makes a second call harmless. One test stops the server by hand and resets the pointer, and
    // TearDown still calls this.
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  Router router_;
  fs::path file_;
  std::promise<void> slow_started_;
  std::promise<void> release_slow_;
  std::promise<std::size_t> held_started_;
  std::promise<void> release_held_;
  std::atomic<int> signed_in_views_{0};
  std::atomic<int> checks_running_{0};
  std::promise<void> gate_open_;
  // A shared future lets several checks wait on the same gate. Its initializer uses gate_open_, so
  // that member has to stay declared above it.
  std::shared_future<void> gate_ = gate_open_.get_future().share();
  std::atomic<int> source_reads_{0};
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST_F(HttpServerTest, RefusalsBeforeTheBytesCostMemory) {
  ServerOptions options;
  // Kept small so that a chunk of 0x20000 bytes, which is 131,072, is already twice the limit.
  options.limits.max_body_bytes = 64 * 1024;
  start(options);
  const std::string many_fields = [] {
    std::string h;
    // These fields take only about 2 KB, so the refusal must come from their number and not from
    // the 64 KiB size limit.
    for (int i = 0; i < 201; ++i) h += "X-F" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The Content-Length rows over the limit send no body at all, so the 413 can only come from the
  // announced number. The rows with a doubtful length expect 400, because the end of such a
  // message cannot be told for certain.
  const std::vector<Case> cases = {
      {"header block over 64 KiB", get("/healthz", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431},
      {"201 header fields", get("/healthz", many_fields), 431},
      {"Content-Length over the body limit",
       "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715200\r\n\r\n", 413},
      {"Content-Length with Transfer-Encoding",
       "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"Content-Length not a number", "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12a\r\n\r\n", 400},
      {"two Content-Length values",
       "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"chunked body growing past the limit",
       "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" +
           std::string(0x20000, 'x') + "\r\n0\r\n\r\n",
       413},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    auto res = client.answer();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name;
    // A refused request may leave body bytes unread, and those could be mistaken for the next
    // request, so the connection has to end.
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }

  // A JSON client gets the refusal of a body too large as JSON, announced or
  // growing past the limit; a browser gets the page.
  struct Client {
    const char* name;
    std::string headers;
    bool json;
  };
  // Naming application/json is not enough when text/html is accepted too: the browser row lists
  // both and still gets the page.
  for (const Client& c : {Client{"Accept", "Accept: application/json\r\n", true},
                          Client{"JSON body", "Content-Type: application/json\r\n", true},
                          Client{"browser", "Accept: text/html,application/json\r\n", false}}) {
    const std::string head = "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers;
    // The first request only announces 60 MiB; the second has no announced length and crosses the
    // limit while it is being read. Both paths must choose the same format of answer.
    for (const std::string& request :
         {head + "Content-Length: 62914560\r\n\r\n",
          head + "Transfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'x') + "\r\n0\r\n\r\n"}) {
      RawClient client(port_);
      client.send(request);
      auto res = client.answer();
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->result_int(), 413) << c.name;
      const std::string type((*res)[http::field::content_type]);
      if (c.json) {
        // Comparing only the start lets a charset follow the media type.
        EXPECT_EQ(type.rfind("application/json", 0), 0u) << c.name << ": " << type;
        EXPECT_EQ(core::json::parse(res->body()),
                  core::json({{"error", "The data value transmitted exceeds the capacity limit."}}))
            << c.name;
      } else {
        EXPECT_EQ(type.rfind("text/html", 0), 0u) << c.name << ": " << type;
      }
    }
  }

  // A million header lines: refused at the header limit, long before the end.
  RawClient flood(port_);
  // The header is left open on purpose: no blank line is ever sent. Each block is 1000 lines of 12
  // bytes, so the first one already passes the limit on fields and six of them pass 64 KiB.
  flood.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const std::string line = "X-Flood: 1\r\n";
  std::string block;
  for (int i = 0; i < 1000; ++i) block += line;
  for (int i = 0; i < 1000 && flood.send(block); ++i) {
  }
  auto res = flood.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 431);

  // The server still answers.
  RawClient after(port_);
  after.send(get("/healthz"));
  auto ok = after.answer();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body(), "ok");
}

TEST_F(HttpServerTest, MethodsBodiesAndDeepJson) {
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string allow;
  };
  // A parser that recurses once per bracket could run out of stack on this body, so the depth must
  // be checked before parsing. The two strings after it sit on either side of the limit: 64 levels
  // pass, 65 do not.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string nested64 = std::string(64, '[') + std::string(64, ']');
  const std::string nested65 = std::string(65, '[') + std::string(65, ']');
  auto post_json = [](const std::string& body) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The routes name only GET and POST; HEAD and OPTIONS in the Allow list are added by the router.
  // An empty `allow` means that the answer must not carry the header, since Beast gives an empty
  // value for a missing field.
  const std::vector<Case> cases = {
      {"POST without body or Content-Length reaches the view", "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 410, ""},
      {"PUT without body reaches the router", "PUT /night HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405,
       "GET, HEAD, OPTIONS, POST"},
      {"TRACE on a route", "TRACE /night HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "GET, HEAD, OPTIONS, POST"},
      {"PROPFIND on a route", "PROPFIND /night HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "GET, HEAD, OPTIONS, POST"},
      {"OPTIONS", "OPTIONS /night HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "GET, HEAD, OPTIONS, POST"},
      {"JSON nested 200,000 deep", post_json(deep), 400, ""},
      {"JSON nested 64 deep", post_json(nested64), 200, ""},
      {"JSON nested 65 deep", post_json(nested65), 400, ""},
      {"chunked JSON", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    auto res = client.answer();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name;
    EXPECT_EQ(std::string((*res)[http::field::allow]), c.allow) << c.name;
  }
  RawClient after(port_);
  after.send(get("/healthz"));
  ASSERT_TRUE(after.answer());

  // Expect: 100-continue gets the interim answer, then the body is read.
  RawClient expecting(port_);
  expecting.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  auto continue_res = expecting.answer();  // the interim answer reads as a message of its own
  ASSERT_TRUE(continue_res);
  EXPECT_EQ(continue_res->result_int(), 100);
  expecting.send("{}");
  auto final_res = expecting.answer();
  ASSERT_TRUE(final_res);
  EXPECT_EQ(final_res->result_int(), 200);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  RawClient client(port_);
  // All three requests go out in one write, before any answer is read. Each answer is recognised
  // by its content, so a swapped order or a body running into the next request would be noticed.
  client.send(get("/night") + "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc" + get("/healthz"));
  auto first = client.answer();
  auto second = client.answer();
  auto third = client.answer();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(core::json::parse(first->body())["method"], "GET");
  EXPECT_EQ(core::json::parse(second->body())["body"], "abc");
  EXPECT_EQ(third->body(), "ok");
  EXPECT_TRUE(first->keep_alive());
}

TEST_F(HttpServerTest, HostCheckAndAnswerHeaders) {
  start();
  struct Case {
    const char* host;
    int status;
  };
  // The port, the case of letters and one trailing dot do not matter, but the name has to match as
  // a whole: 127.0.0.1.evil.example begins with an allowed host and is still refused with 421. The
  // protective headers are expected on refusals as well.
  const std::vector<Case> cases = {
      {"127.0.0.1", 200},          {"127.0.0.1:8444", 200}, {"localhost", 200},  {"LOCALHOST:1", 200},
      {"[::1]:8444", 200},         {"console.example.test", 200}, {"console.example.test.:443", 200},
      {"evil.example", 421},       {"evil.example:8444", 421},    {"127.0.0.1.evil.example", 421},
      {"10.1.2.3", 421},           {"localhost.evil.example", 421},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(std::string("GET /healthz HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
    auto res = client.answer();
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->result_int(), c.status) << c.host;
    EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff") << c.host;
    EXPECT_EQ((*res)["X-Frame-Options"], "DENY") << c.host;
    EXPECT_EQ((*res)["Content-Security-Policy"], "frame-ancestors 'none'") << c.host;
    EXPECT_EQ((*res)["Referrer-Policy"], "same-origin") << c.host;
  }
  RawClient json(port_);
  json.send(get("/night"));
  auto res = json.answer();
  ASSERT_TRUE(res);
  // JSON answers are kept out of caches, and so are answers to a request with a session cookie;
  // the plain text answer between them has no Cache-Control at all.
  EXPECT_EQ((*res)["Cache-Control"], "no-store");
  RawClient plain(port_);
  plain.send(get("/healthz"));
  res = plain.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["Cache-Control"], "");
  RawClient with_cookie(port_);
  // Signed with the key given to mount() in start(), so the server accepts the cookie. With
  // another key this would test a rejected cookie instead.
  with_cookie.send(get("/healthz", "Cookie: session=" + sign_session({{"lang", "en"}}, "k") + "\r\n"));
  res = with_cookie.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["Cache-Control"], "no-store");
}

TEST_F(HttpServerTest, FilesAreStreamedAndHeadKeepsTheLength) {
  start();
  RawClient client(port_);
  client.send(get("/file"));
  auto res = client.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body().size(), 5u * 1024 * 1024);
  std::string expected;
  for (int i = 0; i < 5 * 1024 * 1024 / 16; ++i) expected += "0123456789abcdef";
  // Compared as a bool because EXPECT_EQ would print both 5 MiB strings on a mismatch.
  EXPECT_TRUE(res->body() == expected) << "the body differs from the file";
  const std::string etag((*res)[http::field::etag]);
  // Sent on the same connection as the GET: if the server wrote a body after this header, the next
  // answer would not parse.
  client.send("HEAD /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = client.head_answer();
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[http::field::content_length], std::to_string(5 * 1024 * 1024));
  client.send(get("/file", "If-None-Match: " + etag + "\r\n"));
  auto again = client.answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 304);
  EXPECT_TRUE(again->body().empty());
  // The connection is still usable after all three.
  client.send(get("/healthz"));
  auto ok = client.answer();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body(), "ok");
}

TEST_F(HttpServerTest, SlowAndIdleClientsHoldNoWorkerAndAreClosedAtTheirDeadline) {
  ServerOptions options;
  options.threads = 1;  // one worker: a held worker would stop everyone
  // Short deadlines let the test see the connections being closed without a long wait. The header
  // deadline is meant for the clients that stop in the middle of their Host line, the idle one for
  // those that already got an answer.
  options.limits.header_timeout = std::chrono::milliseconds(400);
  options.limits.idle_timeout = std::chrono::milliseconds(400);
  start(options);
  std::vector<std::unique_ptr<RawClient>> tricklers;
  for (int i = 0; i < 20; ++i) {
    tricklers.push_back(std::make_unique<RawClient>(port_));
    tricklers.back()->send("GET /healthz HTTP/1.1\r\nHost: 12");
  }
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    // Each client completes one request first, so it waits between requests and not inside a
    // header.
    idle.push_back(std::make_unique<RawClient>(port_));
    idle.back()->send(get("/healthz"));
    ASSERT_TRUE(idle.back()->answer());
  }
  // With all of them held, a new client is answered by the single worker.
  RawClient fresh(port_);
  fresh.send(get("/healthz"));
  auto res = fresh.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ok");
  // Their deadlines close them (the reads would give up after 10 s).
  for (auto& t : tricklers) EXPECT_TRUE(t->closed_by_server());
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_server());
}

TEST_F(HttpServerTest, StopLetsTheRunningRequestFinish) {
  start();
  RawClient busy(port_);
  busy.send(get("/slow"));
  // Stopping before the view runs would test a queued request instead of a running one.
  slow_started_.get_future().wait();
  RawClient idle(port_);
  idle.send(get("/healthz"));
  ASSERT_TRUE(idle.answer());
  // Called from a second thread because stop() may wait for the running request, and that request
  // is released only further down in this one.
  std::thread stopper([this] { server_->stop(); });
  // The idle connection is closed; the running request still gets its answer.
  EXPECT_TRUE(idle.closed_by_server());
  release_slow_.set_value();
  auto res = busy.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
  // The answer must tell the client that the connection ends with it, as the server is going away.
  EXPECT_FALSE(res->keep_alive());
  stopper.join();
  thread_.join();
  // Leaves nothing for TearDown to do. If the pointer stayed set, stop() would join a thread that
  // has already been joined, which throws.
  server_.reset();
  // Nothing listens any more.
  EXPECT_THROW(RawClient{port_}, boost::system::system_error);
}

// Only the header is built. The caller appends the body or leaves it out, which is how the tests
// announce bytes that they do not send.
std::string post(std::string_view target, std::uint64_t length, std::string_view extra = {}) {
  return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

TEST_F(HttpServerTest, BodiesOfSignedInRulesAreNotReadWithoutASession) {
  start();
  // The signature is valid and the cookie names an admin, but no session exists on the server for
  // it. The table expects 401: the cookie's own words do not sign anyone in.
  const std::string forged = "Cookie: session=" + sign_session({{"user", "admin"}, {"role", "admin"}}, "k") + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // the body (a megabyte) is never sent
    int status;
    std::string location;
  };
  // No row sends a body byte, so a server that waited for the body could not answer in time. In
  // the row with Expect the 401 takes the place of the 100, and the client learns of the refusal
  // before it uploads anything.
  const std::vector<Case> cases = {
      {"JSON rule without a cookie", post("/api/secret", 1'000'000), 401, ""},
      {"page rule without a cookie", post("/secret_page", 1'000'000), 302, "/"},
      {"page rule asking JSON", post("/secret_page", 1'000'000, "Accept: application/json\r\n"), 401, ""},
      {"cookie without a server session", post("/api/secret", 1'000'000, forged), 401, ""},
      {"waiting for 100 Continue", post("/api/secret", 1'000'000, "Expect: 100-continue\r\n"), 401, ""},
      {"chunked body", "POST /secret_page HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 302,
       "/"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.head);
    auto res = client.answer();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name;
    EXPECT_EQ(std::string((*res)[http::field::location]), c.location) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(core::json::parse(res->body())["error"], "Brak autoryzacji") << c.name;
    }
    // The announced body may still be on its way, so the connection cannot be used for another
    // request.
    EXPECT_FALSE(res->keep_alive()) << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  EXPECT_EQ(signed_in_views_.load(), 0);
  EXPECT_EQ(server_->body_bytes_reserved(), 0u);
  // Without a body the view decides (as it does for every GET).
  RawClient bodiless(port_);
  // With a length of 0 there is nothing to protect from being read, so the request goes straight
  // to the view even though its rule asks for a session.
  bodiless.send(post("/api/secret", 0));
  auto res = bodiless.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(signed_in_views_.load(), 1);
}

// A multipart body around one file part and two fields.
std::string upload_body(const std::string& file_bytes, const std::string& field = "import") {
  // The `database` field comes after the file on purpose: the parser has to go on past the file
  // data to find it.
  return "--qvB\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\n" + field +
         "\r\n--qvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"db.sql\"\r\n\r\n" + file_bytes +
         "\r\n--qvB\r\nContent-Disposition: form-data; name=\"database\"\r\n\r\nshop\r\n--qvB--\r\n";
}

std::string upload_head(std::uint64_t length, std::string_view extra = {}) {
  return post("/upload", length, "Content-Type: multipart/form-data; boundary=qvB\r\n" + std::string(extra));
}

TEST_F(HttpServerTest, UploadsAreStagedOnDiskAndTheirFolderNeverOutlivesTheRequest) {
  const fs::path staging = fs::temp_directory_path() / ("qv-http-staging-" + std::to_string(::getpid()));
  fs::create_directories(staging);
  const char* before = std::getenv("TMPDIR");
  // Puts TMPDIR back and removes the folder when the test ends, also when an ASSERT returns early.
  // The old value is copied into it before the setenv below, which may invalidate the pointer held
  // in `before`.
  struct Restore {
    fs::path dir;
    std::optional<std::string> tmpdir;
    ~Restore() {
      if (tmpdir) {
        setenv("TMPDIR", tmpdir->c_str(), 1);
      } else {
        unsetenv("TMPDIR");
      }
      fs::remove_all(dir);
    }
  } restore{staging, before ? std::optional<std::string>(before) : std::nullopt};
  setenv("TMPDIR", staging.c_str(), 1);
  const auto staged = [&] { return std::distance(fs::directory_iterator(staging), fs::directory_iterator{}); };
  ServerOptions options;
  options.limits.max_body_bytes = 64 * 1024;  // the upload is not held to it
  start(options);

  // Larger than the in-memory limit, sent after "100 Continue".
  const std::string bytes = std::string(300'000, 'q') + "\r\n--qv" + std::string(1000, '\n');
  // The file data holds a line break followed by "--qv", one letter short of the real delimiter.
  // It must come back as data, so the parser may not give up bytes or end the part on a partial
  // match.
  const std::string body = upload_body(bytes);
  {
    RawClient client(port_);
    client.send(upload_head(body.size(), "Expect: 100-continue\r\n"));
    auto cont = client.answer();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->result_int(), 100);
    client.send(body);
    auto res = client.answer();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->result_int(), 200) << res->body();
    const core::json got = core::json::parse(res->body());
    EXPECT_EQ(got["name"], "db.sql");
    // Compared as a bool to keep a failure from printing 300 KB of text.
    EXPECT_EQ(got["bytes"].get<std::string>() == bytes, true);
    EXPECT_EQ(got["in_memory"], 0);
    EXPECT_EQ(got["mode"], "import");
    EXPECT_EQ(got["database"], "shop");
  }
  // Checked without waiting: the folder has to be gone by the time the client has its answer.
  EXPECT_EQ(staged(), 0);

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string big_field = upload_body("x", std::string(1 << 20, 'f'));
  // The last nine bytes are the closing delimiter "--qvB--" and its CRLF. The length in the header
  // is that of the shortened body, so the body arrives complete and is refused for its form, not
  // for missing bytes.
  const std::string cut = upload_body("abc").substr(0, upload_body("abc").size() - 9);
  // An upload needs a declared length so that room on the disk can be checked before it is read:
  // without one the answer is 411, and 1 << 62 bytes fit no disk and give 507. The small in-memory
  // limit does not apply to the file, but the fields kept in memory have a bound of their own,
  // which a field of 1 MiB exceeds.
  const std::vector<Case> cases = {
      {"chunked", "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"longer than the staging room", upload_head(1ull << 62), 507},
      {"not a multipart form", post("/upload", 10, "Content-Type: text/plain\r\n") + "0123456789", 400},
      {"refused on the header, before 100 Continue", upload_head(1'000'000, "Expect: 100-continue\r\nX-Refuse: 1\r\n"),
       403},
      {"fields over their bound", upload_head(big_field.size()) + big_field, 413},
      {"no closing delimiter", upload_head(cut.size()) + cut, 400},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    auto res = client.answer();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
    EXPECT_EQ(staged(), 0) << c.name;
  }

  // A client that goes away halfway: its staged folder goes with it.
  {
    RawClient client(port_);
    // Half of the body already reaches into the file data, so the staged folder exists when the
    // client leaves.
    client.send(upload_head(body.size()) + body.substr(0, body.size() / 2));
    for (int i = 0; i < 200 && staged() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(staged(), 1);
  }
  for (int i = 0; i < 500 && staged() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(staged(), 0);
}

TEST_F(HttpServerTest, DownloadsFromASourceStreamInOrderAndAreNeverAnswered304) {
  start();
  const std::uint64_t size = 20'000'017;
  {
    RawClient client(port_);
    // Twice on one connection: the answer keeps the connection open.
    for (int round = 0; round < 2; ++round) {
      // A source has no tag to compare, so If-None-Match must be ignored and the body sent in full
      // both times.
      client.send(get("/source?size=" + std::to_string(size), "If-None-Match: \"x\"\r\n"));
      auto res = client.answer();
      ASSERT_TRUE(res) << round;
      EXPECT_EQ(res->result_int(), 200);
      EXPECT_EQ(std::string((*res)[http::field::cache_control]), "no-store");
      ASSERT_EQ(res->body().size(), size);
      // Wrong bytes are counted and checked once, because an assertion for each of 20 million
      // bytes would be slow and noisy.
      std::uint64_t wrong = 0;
      for (std::uint64_t i = 0; i < size; ++i) wrong += res->body()[i] != pattern_at(i);
      EXPECT_EQ(wrong, 0u);
    }
  }
  // HEAD: the length alone, the source is never read.
  source_reads_ = 0;
  {
    RawClient client(port_);
    client.send("HEAD /source?size=5000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto res = client.head_answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(std::string((*res)[http::field::content_length]), "5000");
  }
  EXPECT_EQ(source_reads_.load(), 0);
  // A source failing halfway: the connection closes short of the length.
  {
    RawClient client(port_);
    client.send(get("/source?size=" + std::to_string(size) + "&fail_at=3000000"));
    // The status and length have already been sent when the source throws, so ending the
    // connection early is the only way left to tell the client. The parser sees the missing bytes
    // and gives nullopt.
    EXPECT_FALSE(client.answer());
  }
}

TEST_F(HttpServerTest, BodiesInMemoryShareOneBudget) {
  ServerOptions options;
  // Sized so that one body of 200 KiB fits and two do not: 400 KiB is over the 300 allowed.
  options.limits.body_budget_bytes = 300 * 1024;
  options.limits.budget_wait = std::chrono::milliseconds(300);
  start(options);
  const std::string body(200 * 1024, 'b');
  // One body held by its view takes 200 KiB of the 300.
  RawClient holder(port_);
  holder.send(post("/hold", body.size()) + body);
  // Waiting for the view proves that the body has been read whole, so the reserved bytes can be
  // compared exactly.
  auto held = held_started_.get_future();
  ASSERT_EQ(held.get(), body.size());
  EXPECT_EQ(server_->body_bytes_reserved(), body.size());

  // Another 200 KiB body, sent whole or chunked, waits and then gets 503.
  const std::string chunked = "POST /night HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n32000\r\n" +
                              body + "\r\n0\r\n\r\n";
  // The chunked body announces no total, so it runs into the budget only while it is being read
  // (0x32000 is 204,800 bytes, the same 200 KiB). It must end like the one with a length.
  for (const std::string& request : {post("/night", body.size()) + body, chunked}) {
    RawClient late(port_);
    late.send(request);
    auto busy = late.answer();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->result_int(), 503);
    EXPECT_EQ(std::string((*busy)[http::field::retry_after]), "1");
  }
  // Small bodies still fit beside it.
  RawClient small(port_);
  small.send(post("/night", 3) + "abc");
  auto fits = small.answer();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->result_int(), 410);

  // A waiting body is read once the held one is answered.
  RawClient waiter(port_);
  waiter.send(post("/night", body.size()) + body);
  // Long enough for the body to start waiting, and well below the 300 ms after which it would be
  // refused with 503.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release_held_.set_value();
  ASSERT_TRUE(holder.answer());
  auto after = waiter.answer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_int(), 410);
  EXPECT_EQ(core::json::parse(after->body())["body"].get<std::string>().size(), body.size());
  // The reservation may be given back a moment after the client has read its answer, so the count
  // is polled.
  for (int i = 0; i < 100 && server_->body_bytes_reserved() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->body_bytes_reserved(), 0u);
}

// Polls `done` until it holds, for up to a minute: a loaded machine only
// makes the wait longer.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline counts a condition that came true during the final sleep.
  return done();
}

TEST_F(HttpServerTest, BodiesAreChargedByWhatArrivesNotByWhatTheyAnnounce) {
  ServerOptions options;
  options.limits.body_budget_bytes = 1024 * 1024;  // less than one announced body
  start(options);
  // Seventeen posts announcing 16 MB each and sending nothing hold nothing.
  std::vector<std::unique_ptr<RawClient>> unsent;
  // Together they announce 272 MiB against a budget of 1 MiB. If the announced length were
  // charged, not even the first would fit.
  for (int i = 0; i < 17; ++i) {
    unsent.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(unsent.back()->send(post("/night", 16 * 1024 * 1024)));
  }
  // Without this wait the next check could pass merely because the server had not accepted the
  // posts yet.
  ASSERT_TRUE(eventually([&] { return server_->open_connections() >= 17; }));
  EXPECT_EQ(server_->body_bytes_reserved(), 0u);
  // Beside them, a post is read and answered at once.
  RawClient fresh(port_);
  fresh.send(post("/night", 3) + "abc");
  auto res = fresh.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 410);
  EXPECT_EQ(core::json::parse(res->body())["body"], "abc");
  // One of them sending a part of its body holds about that much.
  const std::string part(200 * 1024, 'p');
  ASSERT_TRUE(unsent.front()->send(part));
  ASSERT_TRUE(eventually([&] { return server_->body_bytes_reserved() >= part.size(); }));
  // The reservation may run ahead of the bytes received, but only within bounds: at most 656 KiB
  // here, far from the 16 MiB announced.
  EXPECT_LE(server_->body_bytes_reserved(), 2 * part.size() + 256 * 1024);
  // Destroying the clients closes their sockets, and the partly received body must then give its
  // bytes back.
  unsent.clear();
  EXPECT_TRUE(eventually([&] { return server_->body_bytes_reserved() == 0; }));
}

TEST_F(HttpServerTest, PublicFormsTakeSmallBodiesOnly) {
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string at_limit(64 * 1024, 'f');
  // The limit itself is still allowed: 65,536 bytes pass and 65,537 do not, whether announced or
  // sent as a chunk of 0x10001. The last row sends the refused size to a route without a bound,
  // which shows that the limit belongs to the form's rule.
  const std::vector<Case> cases = {
      {"64 KiB", post("/form", at_limit.size()) + at_limit, 200},
      {"one byte more, refused unread", post("/form", at_limit.size() + 1), 413},
      {"16 MB announced", post("/form", 16 * 1024 * 1024), 413},
      {"chunked past 64 KiB",
       "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" + at_limit + "x\r\n0\r\n\r\n",
       413},
      {"the server's own limit elsewhere", post("/night", at_limit.size() + 1) + at_limit + "x", 410},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    auto res = client.answer();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name;
  }
}

TEST_F(HttpServerTest, ABodyNotInByItsDeadlineIsCutWith408) {
  ServerOptions options;
  options.limits.body_timeout = std::chrono::milliseconds(300);
  options.limits.body_budget_bytes = 300 * 1024;
  // Much longer than the body deadline, so a body waiting for room can only end with 408 here and
  // not with the 503 of a budget that stays full.
  options.limits.budget_wait = std::chrono::milliseconds(20'000);
  start(options);
  // Half a body, then nothing.
  {
    RawClient client(port_);
    client.send(post("/night", 1000) + std::string(500, 'h'));
    auto res = client.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 408);
    EXPECT_TRUE(client.closed_by_server());
  }
  // A byte now and then restarts nothing: the deadline is for the whole body.
  {
    RawClient client(port_);
    client.send(post("/night", 1000));
    // Bytes arrive every 50 ms for about two seconds. A deadline of 300 ms that restarted with
    // each byte would not pass during the loop. The result of send is ignored, as the server may
    // close in the middle of it.
    for (int i = 0; i < 40; ++i) {
      client.send("t");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto res = client.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 408);
  }
  // Waiting for room in the budget counts too.
  const std::string body(200 * 1024, 'b');
  RawClient holder(port_);
  holder.send(post("/hold", body.size()) + body);
  ASSERT_EQ(held_started_.get_future().get(), body.size());
  {
    RawClient late(port_);
    // The whole body has been sent, so the client is not slow; the time runs out because the held
    // body leaves only 100 KiB of the budget.
    late.send(post("/night", body.size()) + body);
    auto res = late.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 408);
  }
  release_held_.set_value();
  ASSERT_TRUE(holder.answer());
  EXPECT_TRUE(eventually([&] { return server_->body_bytes_reserved() == 0; }));
}

// TMPDIR pointed at a staging folder of the test's own while it lives.
struct StagingRoot {
  // temp_directory_path() reads TMPDIR itself. As a member initializer this runs before the
  // constructor changes the variable, so the folder lies in the real temporary directory.
  fs::path dir = fs::temp_directory_path() / ("qv-http-staging-" + std::to_string(::getpid()));
  std::optional<std::string> before;
  StagingRoot() {
    fs::create_directories(dir);
    if (const char* t = std::getenv("TMPDIR")) before = t;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~StagingRoot() {
    if (before) {
      setenv("TMPDIR", before->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
  }
  // One entry stands for one staged upload, so 0 means that nothing was left behind.
  long entries() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator{}); }
};

TEST_F(HttpServerTest, UploadsWithoutAFileOrBelowTheirRateLeaveNoFolder) {
  StagingRoot staging;
  ServerOptions options;
  options.limits.upload_rate_window = std::chrono::milliseconds(200);
  options.limits.upload_min_rate = 64 * 1024;  // 13 KB a window
  start(options);
  // A form of fields alone: the view refuses it, nothing stays staged.
  {
    const std::string fields =
        "--qvB\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nimport\r\n--qvB--\r\n";
    RawClient client(port_);
    client.send(upload_head(fields.size()) + fields);
    auto res = client.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_EQ(core::json::parse(res->body())["error"], "Brak pliku");
    EXPECT_EQ(staging.entries(), 0);
  }
  // A byte every 20 ms is far below the rate: cut with 408, folder gone.
  {
    const std::string body = upload_body(std::string(100'000, 'u'));
    RawClient client(port_);
    // The first 300 bytes cover the `mode` field, the header of the file part and the start of its
    // data, so the folder is there before the slow part begins.
    client.send(upload_head(body.size()) + body.substr(0, 300));
    ASSERT_TRUE(eventually([&] { return staging.entries() == 1; }));
    // One byte every 20 ms makes about ten in a window of 200 ms, against the roughly 13,000
    // required. The loop ends early once the server has closed the connection.
    for (int i = 0; i < 60; ++i) {
      if (!client.send(body.substr(300 + i, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto res = client.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 408);
    EXPECT_NE(core::json::parse(res->body())["error"].get<std::string>().find("Błąd wgrywania"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return staging.entries() == 0; }));
  }
  // At the rate it is received whole.
  {
    const std::string body = upload_body(std::string(100'000, 'r'));
    RawClient client(port_);
    client.send(upload_head(body.size()) + body);
    auto res = client.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200) << res->body();
  }
  EXPECT_EQ(staging.entries(), 0);
  // The claims on disk space must be returned on every way out: the refused form, the cut upload
  // and the complete one.
  EXPECT_EQ(server_->upload_bytes_claimed(), 0u);
}

TEST_F(HttpServerTest, ConcurrentUploadsClaimTheirDeclaredLengthsTogether) {
  StagingRoot staging;
  start();
  // What uploads may use is the free space less 1 GiB that stays in reserve. This has to follow
  // the same rule as the server, or the sizes below would miss the limit they aim at.
  const auto room = [&]() -> std::uint64_t {
    const std::uint64_t available = fs::space(staging.dir).available;
    return available > (1ull << 30) ? available - (1ull << 30) : 0;
  };
  if (room() < (256ull << 20)) GTEST_SKIP() << "the staging disk has less than 1.25 GiB free";
  // One upload announces nearly all the room and sends nothing yet.
  auto first = std::make_unique<RawClient>(port_);
  // The 8 MiB left over allow for small changes of the free space between this call and the
  // server's own check.
  const std::uint64_t declared = room() - (8ull << 20);
  first->send(upload_head(declared));
  ASSERT_TRUE(eventually([&] { return server_->upload_bytes_claimed() == declared; }));
  // A second one that would fit alone does not fit beside it: refused unread.
  {
    RawClient second(port_);
    // Half of the room would fit on an empty disk, but only about 8 MiB are unclaimed. The first
    // upload has not written a byte, so the refusal must come from its claim and not from the free
    // space.
    second.send(upload_head(room() / 2));
    auto res = second.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 507);
  }
  // A refused upload must leave the total as it was, neither adding its own length nor taking
  // another's away.
  EXPECT_EQ(server_->upload_bytes_claimed(), declared);
  // Once the first is gone its claim is given back.
  first->send("x");
  first.reset();
  ASSERT_TRUE(eventually([&] { return server_->upload_bytes_claimed() == 0; }));
  const std::string body = upload_body("after");
  RawClient third(port_);
  third.send(upload_head(body.size()) + body);
  auto res = third.answer();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200) << res->body();
  EXPECT_EQ(staging.entries(), 0);
}

TEST_F(HttpServerTest, PasswordChecksRunOnTheirOwnBoundedPoolAndQuickRulesNeedNoWorker) {
  ServerOptions options;
  options.threads = 2;  // the credentials lane gets one thread
  options.limits.credential_queue = 2;
  start(options);
  {
    RawClient warm(port_);  // a worker's answer comes first
    warm.send(get("/healthz"));
    ASSERT_TRUE(warm.answer());
  }
  // The lane's thread held by one check, two more waiting beside it: a
  // fifth is asked to come again at once.
  std::vector<std::unique_ptr<RawClient>> checks;
  checks.push_back(std::make_unique<RawClient>(port_));
  checks.back()->send(post("/check", 0));
  // Wait until the first check occupies the lane's thread; otherwise it could still count as one
  // of the two in the queue.
  ASSERT_TRUE(eventually([&] { return checks_running_.load() == 1; }));
  std::vector<std::future<std::optional<http::response<http::string_body>>>> answers;
  for (int i = 0; i < 3; ++i) {
    checks.push_back(std::make_unique<RawClient>(port_));
    checks.back()->send(post("/check", 0));
    // Each answer is awaited on its own thread, since the refused one comes at once and the others
    // only after the gate opens. The clients live on the heap, so the captured pointer stays valid
    // when the vector grows.
    answers.push_back(std::async(std::launch::async, [c = checks.back().get()] { return c->answer(); }));
  }
  int refused = 0;
  // With one check running and two places in the queue, exactly one of the three posts must be
  // refused. Which one is not fixed, because they arrive on separate connections, so the futures
  // are only counted.
  ASSERT_TRUE(eventually([&] {
    refused = 0;
    for (auto& a : answers)
      if (a.wait_for(std::chrono::seconds(0)) == std::future_status::ready) ++refused;
    return refused == 1;
  }));
  // Both workers are free for everything else.
  {
    RawClient other(port_);
    other.send(post("/night", 3) + "abc");
    auto res = other.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 410);
  }
  // With both workers held as well, a quick rule is still answered.
  RawClient slow(port_);
  // The two requests from here on take both workers, and each is confirmed to be running before
  // the next step. An answer from /quick then cannot have come from a worker.
  slow.send(get("/slow"));
  slow_started_.get_future().wait();
  RawClient holder(port_);
  holder.send(post("/hold", 1) + "h");
  held_started_.get_future().wait();
  {
    RawClient quick(port_);
    quick.send(get("/quick"));
    auto res = quick.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "quick");
    EXPECT_EQ(std::string((*res)["X-Content-Type-Options"]), "nosniff");
  }
  // Still one: the waiting checks did not spread to other threads.
  EXPECT_EQ(checks_running_.load(), 1);
  // All three holds are opened before any answer is collected, so the answers below can arrive in
  // any order.
  gate_open_.set_value();
  release_slow_.set_value();
  release_held_.set_value();
  int checked = 0, busy = 0;
  for (auto& a : answers) {
    auto res = a.get();
    ASSERT_TRUE(res);
    if (res->result_int() == 503) ++busy;
    if (res->body() == "checked") ++checked;
  }
  auto first = checks.front()->answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "checked");
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(checked, 2);
  ASSERT_TRUE(slow.answer());
  ASSERT_TRUE(holder.answer());
}

TEST_F(HttpServerTest, NearTheCapTheLongestWaitingHeaderMakesRoom) {
  ServerOptions options;
  options.limits.max_connections = 24;
  // Room is made once fewer than four places are left, so from about 20 connections on. The cap
  // itself then stays out of reach for new clients.
  options.limits.eviction_margin = 4;
  start(options);
  // The cap filled with connections that never finish a header, oldest first.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    idle.back()->send("GET /healthz HTTP/1.1\r\n");
    // Waiting for each connection to be accepted keeps their ages in the order of the loop. The
    // count is awaited only up to 20, because beyond that an older connection may be closed for
    // each new one.
    for (int k = 0; k < 100 && server_->open_connections() < std::min<std::size_t>(i + 1, 20); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // New clients are answered, again and again.
  for (int round = 0; round < 10; ++round) {
    RawClient fresh(port_);
    fresh.send(get("/healthz"));
    auto res = fresh.answer();
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(res->body(), "ok");
  }
  // The ones closed for room were the oldest.
  EXPECT_TRUE(idle.front()->closed_by_server());
  EXPECT_LE(server_->open_connections(), 24u);
}

// The answer as a worker builds it, without sockets.
TEST(HttpServerHandle, SessionCookieIsSecureOverTlsOrBehindALoopbackProxy) {
  Router router;
  router.add("/lang", {"GET"}, "lang", [](Request& r) {
    // Changing the session is what makes the server send a Set-Cookie header, whose attributes the
    // test looks at.
    r.session().set("lang", "pl");
    Response out = text_response("ok");
    out.set_header("Content-Security-Policy", "default-src 'self'");
    return out;
  });
  struct Case {
    const char* peer;
    const char* proto;
    bool tls;
    bool secure;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "https", false, true},  {"::1", "https", false, true},
      {"127.0.0.1", "", false, false},      {"127.0.0.1", "http", false, false},
      {"10.0.0.5", "https", false, false},  // only a proxy on this machine is believed
      {"10.0.0.5", "", true, true},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.tls = c.tls;
    options.extra_hosts = [] { return std::vector<std::string>{}; };
    HttpServer server(options);
    server.mount(router, "k");
    RawRequest raw;
    raw.method = "GET";
    raw.target = "/lang";
    raw.headers = {{"Host", "127.0.0.1"}};
    // An empty text in the table stands for a request without the header, not for an empty header.
    if (*c.proto) raw.headers.emplace_back("X-Forwarded-Proto", c.proto);
    raw.remote_addr = c.peer;
    const Response r = server.handle(std::move(raw));
    const std::string cookie = r.header("Set-Cookie");
    ASSERT_FALSE(cookie.empty()) << c.peer;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << c.peer << " " << c.proto;
    // The policy set by the view is kept and the framing rule is added to it, not put in its
    // place.
    EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.header("Cache-Control"), "") << "no signed-in user, not JSON";
  }
}

TEST(JsonNesting, DepthCountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    bool exceeds;
  };
  // The depth is counted on the raw text, so strings have to be recognised, including an escaped
  // quote that does not end them. In the last row the 70 closers bring the depth to 0 and no
  // lower, and the 64 openers after them reach exactly the allowed 64.
  const std::vector<Case> cases = {
      {"{}", false},
      {std::string(64, '[') + std::string(64, ']'), false},
      {std::string(65, '[') + std::string(65, ']'), true},
      {"\"" + std::string(1000, '[') + "\"", false},           // inside a string
      {"[\"\\\"" + std::string(100, '{') + "\"]", false},       // escaped quote keeps the string open
      {std::string(65, '{'), true},                             // unclosed still counts
      {"[" + std::string(70, ']') + std::string(64, '[') + "]", false},  // stray closers do not go negative
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_exceeds(c.text), c.exceeds) << c.text.substr(0, 80);
}

TEST(HostCheck, NamesAndAddresses) {
  const std::vector<std::string> allowed = {"127.0.0.1", "localhost", "[::1]", "Console.Example.Test", "::1"};
  struct Case {
    const char* host;
    bool wildcard;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false, true},                     {"localhost:8444", false, true},
      {"console.example.test", false, true}, {"console.example.test.", false, true},
      {"evil.example", false, false},        {"192.168.1.5:8444", false, false},
      {"192.168.1.5:8444", true, true},      {"[fe80::1]", true, true},
      {"evil.example", true, false},         {"[::1]", false, true},
      {"[::1", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, allowed, c.wildcard), c.ok) << c.host << " " << c.wildcard;
}

}  // namespace
}  // namespace quorvane::web
