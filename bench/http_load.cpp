// http_load: a load client for a running console on this machine (loopback
// only). Never a test: it prints figures.
//
//   http_load URL-PORT MODE [options]
//
// Modes:
//   poll     --clients 200 --seconds 30 --user U --password P
//            keep-alive clients, each asking /logs (signed in) and /healthz
//            once a second, like open browser tabs; latency percentiles.
//   flood    --clients 32 --seconds 10   /healthz as fast as possible; requests/s.
//   slow     --tricklers 50 --idle 1000 --seconds 15
//            a new client's /healthz latency without and then with clients
//            trickling a byte a second and idle connections held; how many
//            tricklers the server closed.
//   limits   --pid PID   8 x 200 MB posts (413 each) with the server's RSS
//            before and after; 1,000,000 headers; JSON nested 200,000 deep
//            (signed in with --user/--password); the process still answers.
//   bodies   --clients 40 --pid PID   clients that never signed in each send
//            POST /api/repository/upload_backup with a 16 MB body (once with
//            Content-Length, once chunked); the server's RSS before, at its
//            peak while they send, and after they closed.
//   idleflood --idle 10000 --seconds 10   two waves of idle connections held
//            open; a new client's /healthz latency (and failures) during
//            each wave.
//   signin   --tries 50  median sign-in time of an unknown user and of a
//            stored user (--user) with a wrong password; each try from its
//            own loopback address, so that the throttle does not step in.
//   unsent   --clients 17 --user U --password P   posts announcing 16 MB
//            bodies that never come, held open: to the sign-in form (public)
//            and, signed in, to a JSON route; then a signed-in POST and a
//            sign-in, each timed while they are held.
//   signinflood --clients 1000   that many sign-ins at once, each from its
//            own loopback address, then as many unlock attempts on
//            /setup/api/unlock_reconfig; a new client's /healthz latency
//            during each flood and how the flood was answered.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  unsigned short port = 8444;
  std::string mode;
  int clients = 200;
  int seconds = 30;
  int tricklers = 50;
  int idle = 1000;
  int tries = 50;
  int pid = 0;
  std::string user, password;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
  std::mutex mutex;
  std::vector<double> latencies;
  long failures = 0;
  void add(double ms) {
    std::lock_guard lock(mutex);
    latencies.push_back(ms);
  }
  void fail() {
    std::lock_guard lock(mutex);
    ++failures;
  }
  double percentile(double p) {
    std::lock_guard lock(mutex);
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * (latencies.size() - 1));
    return latencies[i];
  }
  void print(const char* name) {
    const double p50 = percentile(50), p99 = percentile(99), max = percentile(100);
    std::lock_guard lock(mutex);
    std::printf("%-10s requests %7zu  failed %5ld  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name, latencies.size(),
                failures, p50, p99, max);
  }
};

// One keep-alive connection.
class Client {
 public:
  explicit Client(unsigned short port, const std::string& bind_address = {}) : socket_(ioc_) {
    endpoint_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    bind_ = bind_address;
  }
  bool connect() {
    boost::system::error_code ec;
    socket_.close(ec);
    socket_.open(tcp::v4(), ec);
    if (!bind_.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address(bind_), 0), ec);
    socket_.connect(endpoint_, ec);
    if (ec) return false;
    socket_.set_option(tcp::no_delay(true), ec);
    buffer_.clear();
    return true;
  }
  std::optional<http::response<http::string_body>> request(http::request<http::string_body>& req) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!socket_.is_open() && !connect()) return std::nullopt;
      boost::system::error_code ec;
      req.prepare_payload();
      http::write(socket_, req, ec);
      http::response<http::string_body> res;
      if (!ec) http::read(socket_, buffer_, res, ec);
      if (!ec) {
        if (!res.keep_alive()) socket_.close(ec);
        return res;
      }
      socket_.close(ec);  // a keep-alive connection the server closed: once more on a new one
    }
    return std::nullopt;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  tcp::endpoint endpoint_;
  std::string bind_;
  beast::flat_buffer buffer_;
};

http::request<http::string_body> make_get(const std::string& target, const std::string& cookie = {}) {
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  return req;
}

std::string url_encode(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

http::request<http::string_body> make_login(const std::string& user, const std::string& password) {
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = "username=" + url_encode(user) + "&password=" + url_encode(password);
  return req;
}

std::string sign_in(const Options& o) {
  Client c(o.port);
  auto req = make_login(o.user, o.password);
  auto res = c.request(req);
  if (!res || res->result_int() != 302) {
    std::fprintf(stderr, "sign-in failed (%d)\n", res ? res->result_int() : 0);
    std::exit(2);
  }
  const std::string set(res->base()[http::field::set_cookie]);
  return set.substr(0, set.find(';'));
}

void poll(const Options& o) {
  const std::string cookie = sign_in(o);
  Stats logs, health;
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] {
      Client c(o.port);
      // Spread the clients over the second, as independent tabs are.
      auto next = Clock::now() + std::chrono::milliseconds(1000 * i / std::max(1, o.clients));
      while (next < end) {
        std::this_thread::sleep_until(next);
        next += std::chrono::seconds(1);
        for (auto* target : {"/logs", "/healthz"}) {
          auto req = make_get(target, target == std::string("/logs") ? cookie : "");
          const auto t = Clock::now();
          auto res = c.request(req);
          Stats& s = target == std::string("/logs") ? logs : health;
          if (!res || res->result_int() != 200) s.fail();
          else s.add(ms_since(t));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("poll: %d keep-alive clients, %d s\n", o.clients, o.seconds);
  logs.print("/logs");
  health.print("/healthz");
}

void flood(const Options& o) {
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&] {
      Client c(o.port);
      while (Clock::now() < end) {
        auto req = make_get("/healthz");
        auto res = c.request(req);
        if (res && res->result_int() == 200) ++done;
        else ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = ms_since(start) / 1000.0;
  std::printf("flood: %d clients, %.1f s: %ld requests, %ld failed, %.0f requests/s\n", o.clients, secs, done.load(),
              failed.load(), done.load() / secs);
}

// A new connection's /healthz, sequentially, for `seconds`.
void probe(const Options& o, Stats& s, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    Client c(o.port);
    const auto t = Clock::now();
    auto req = make_get("/healthz");
    auto res = c.request(req);
    if (!res || res->result_int() != 200) s.fail();
    else s.add(ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void slow(const Options& o) {
  Stats quiet, loaded;
  probe(o, quiet, 5);
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < o.idle; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port), ec);
    if (!ec) idle.push_back(std::move(s));
  }
  std::vector<std::thread> tricklers;
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  for (int i = 0; i < o.tricklers; ++i) {
    tricklers.emplace_back([&] {
      asio::io_context own;
      tcp::socket s(own);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port), ec);
      if (ec) return;
      for (std::size_t k = 0; k < request.size() && !stop; ++k) {
        asio::write(s, asio::buffer(&request[k], 1), ec);
        if (ec) {
          ++closed;
          return;
        }
        for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  probe(o, loaded, o.seconds);
  stop = true;
  for (auto& t : tricklers) t.join();
  // Idle connections the server closed (a read sees the end at once).
  int idle_closed = 0;
  for (auto& s : idle) {
    s->non_blocking(true);
    char c;
    boost::system::error_code ec;
    s->read_some(asio::buffer(&c, 1), ec);
    if (ec && ec != asio::error::would_block) ++idle_closed;
  }
  std::printf("slow: %d tricklers (1 byte/s), %zu idle connections held, probing %d s\n", o.tricklers, idle.size(),
              o.seconds);
  quiet.print("quiet");
  loaded.print("loaded");
  std::printf("tricklers closed by the server: %d of %d; idle connections closed: %d\n", closed.load(), o.tricklers,
              idle_closed);
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void limits(const Options& o) {
  const long before = o.pid ? rss_kib(o.pid) : -1;
  std::vector<std::thread> posts;
  std::mutex mutex;
  std::vector<int> statuses;
  for (int i = 0; i < 8; ++i) {
    posts.emplace_back([&] {
      asio::io_context ioc;
      tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port), ec);
      const std::string head = "POST /api/change_password HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 209715200\r\n\r\n";
      asio::write(s, asio::buffer(head), ec);
      // Send the body in pieces until the server stops reading it.
      std::thread reader([&] {
        beast::flat_buffer b;
        http::response<http::string_body> res;
        boost::system::error_code rec;
        http::read(s, b, res, rec);
        std::lock_guard lock(mutex);
        statuses.push_back(rec ? -1 : res.result_int());
      });
      const std::string chunk(1 << 20, 'x');
      for (int k = 0; k < 200 && !ec; ++k) asio::write(s, asio::buffer(chunk), ec);
      reader.join();
    });
  }
  for (auto& t : posts) t.join();
  const long after = o.pid ? rss_kib(o.pid) : -1;
  std::printf("8 x 200 MB posts:");
  for (int st : statuses) std::printf(" %d", st);
  std::printf("\nserver RSS before %ld KiB, after %ld KiB, growth %ld KiB\n", before, after, after - before);

  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port), ec);
    asio::write(s, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")), ec);
    std::string block;
    for (int i = 0; i < 1000; ++i) block += "X-Flood: 1\r\n";
    int sent = 0;
    for (; sent < 1000 && !ec; ++sent) asio::write(s, asio::buffer(block), ec);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res, ec);
    std::printf("1,000,000 headers: %d (after %d,000 header lines were sent)\n", ec ? -1 : res.result_int(), sent);
  }
  if (!o.user.empty()) {
    const std::string cookie = sign_in(o);
    Client c(o.port);
    http::request<http::string_body> req{http::verb::post, "/api/change_password", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::cookie, cookie);
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(200'000, '[') + std::string(200'000, ']');
    auto res = c.request(req);
    std::printf("JSON nested 200,000 deep: %d\n", res ? res->result_int() : -1);
  }
  Client h(o.port);
  auto req = make_get("/healthz");
  auto res = h.request(req);
  std::printf("afterwards /healthz: %d\n", res ? res->result_int() : -1);
}

// One unsigned upload: the header, then the body as long as the server reads.
int unsigned_upload(unsigned short port, bool chunked) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return -1;
  const std::string boundary = "qvbench";
  std::string head = "POST /api/repository/upload_backup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 16000000\r\n\r\n";
  asio::write(s, asio::buffer(head), ec);
  std::atomic<int> status{-1};
  std::thread reader([&] {
    beast::flat_buffer b;
    http::response<http::string_body> res;
    boost::system::error_code rec;
    http::read(s, b, res, rec);
    if (!rec) status = res.result_int();
  });
  const std::string piece(1 << 20, 'x');
  std::string chunk = "100000\r\n" + piece + "\r\n";
  for (int k = 0; k < 15 && !ec; ++k) asio::write(s, asio::buffer(chunked ? chunk : piece), ec);
  if (!ec) asio::write(s, asio::buffer(chunked ? std::string("0\r\n\r\n") : std::string(16000000 - 15 * (1 << 20), 'x')), ec);
  reader.join();
  return status;
}

void bodies(const Options& o) {
  for (bool chunked : {false, true}) {
    const long before = rss_kib(o.pid);
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_kib(o.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::thread> clients;
    std::mutex mutex;
    std::map<int, int> statuses;
    const auto t = Clock::now();
    for (int i = 0; i < o.clients; ++i) {
      clients.emplace_back([&] {
        const int st = unsigned_upload(o.port, chunked);
        std::lock_guard lock(mutex);
        ++statuses[st];
      });
    }
    for (auto& c : clients) c.join();
    const double secs = ms_since(t) / 1000.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = true;
    sampler.join();
    const long after = rss_kib(o.pid);
    std::printf("bodies: %d unsigned 16 MB uploads (%s), %.1f s; answers:", o.clients,
                chunked ? "chunked" : "Content-Length", secs);
    for (auto [st, n] : statuses) std::printf(" %d x %d", n, st);
    std::printf("\n  server RSS before %ld KiB, peak %ld KiB (+%ld), after %ld KiB (+%ld)\n", before, peak.load(),
                peak.load() - before, after, after - before);
  }
}

void idleflood(const Options& o) {
  for (int wave = 1; wave <= 2; ++wave) {
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    std::atomic<bool> opened{false};
    std::thread opener([&] {
      for (int i = 0; i < o.idle; ++i) {
        auto s = std::make_unique<tcp::socket>(ioc);
        boost::system::error_code ec;
        s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port), ec);
        if (!ec) idle.push_back(std::move(s));
      }
      opened = true;
    });
    while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opener.join();
    Stats s;
    probe(o, s, o.seconds);
    std::printf("idleflood wave %d: %zu idle connections opened; a new client's /healthz:\n", wave, idle.size());
    s.print("  healthz");
  }
}

void signin(const Options& o) {
  Stats unknown, wrong;
  int address = 0;
  auto attempt = [&](const std::string& user, Stats& s) {
    ++address;
    const std::string from = "127.0." + std::to_string(10 + address / 250) + "." + std::to_string(1 + address % 250);
    Client c(o.port, from);
    auto req = make_login(user, "Wrong#Pass1");
    const auto t = Clock::now();
    auto res = c.request(req);
    if (!res || res->result_int() != 200) s.fail();
    else s.add(ms_since(t));
  };
  for (int i = 0; i < o.tries; ++i) {
    attempt("nobody-" + std::to_string(i), unknown);
    attempt(o.user, wrong);
  }
  std::printf("sign-in, %d tries each, every try from its own loopback address\n", o.tries);
  unknown.print("unknown");
  wrong.print("wrong pw");
  const double a = unknown.percentile(50), b = wrong.percentile(50);
  std::printf("medians differ by %.1f %%\n", 100.0 * std::abs(a - b) / std::max(a, b));
}

// A connection that sent `head` and holds its body back.
std::unique_ptr<tcp::socket> hold_unsent(asio::io_context& ioc, unsigned short port, const std::string& head) {
  auto s = std::make_unique<tcp::socket>(ioc);
  boost::system::error_code ec;
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) asio::write(*s, asio::buffer(head), ec);
  if (ec) return nullptr;
  return s;
}

void unsent(const Options& o) {
  const std::string cookie = sign_in(o);
  const std::string length = "Content-Length: 16777216\r\n";
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < o.clients; ++i) {
    for (const std::string& head :
         {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + length + "\r\n",
          "POST /api/set_language HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nCookie: " + cookie +
              "\r\n" + length + "\r\n"}) {
      if (auto s = hold_unsent(ioc, o.port, head)) held.push_back(std::move(s));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The public form refuses such a length on the header: count those answered.
  int refused_public = 0;
  for (std::size_t i = 0; i < held.size(); i += 2) {
    held[i]->non_blocking(true);
    char buf[64];
    boost::system::error_code ec;
    const std::size_t n = held[i]->read_some(asio::buffer(buf), ec);
    if (n > 12 && std::string(buf, 12) == "HTTP/1.1 413") ++refused_public;
  }
  Stats posts, signins;
  for (int i = 0; i < 20; ++i) {
    Client c(o.port);
    http::request<http::string_body> req{http::verb::post, "/api/set_language", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::cookie, cookie);
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"language": "pl"})";
    auto t = Clock::now();
    auto res = c.request(req);
    if (!res || res->result_int() != 200) posts.fail();
    else posts.add(ms_since(t));
    Client s(o.port);
    auto login = make_login(o.user, o.password);
    t = Clock::now();
    res = s.request(login);
    if (!res || res->result_int() != 302) signins.fail();
    else signins.add(ms_since(t));
  }
  std::printf("unsent: %d x 2 posts announcing 16 MB held (%d to the sign-in form refused 413 on the header)\n",
              o.clients, refused_public);
  posts.print("signed POST");
  signins.print("sign-in");
}

void signinflood(const Options& o) {
  for (const std::string target : {"/", "/setup/api/unlock_reconfig"}) {
    std::atomic<bool> done{false};
    Stats health;
    std::thread prober([&] {
      while (!done) {
        Client c(o.port);
        const auto t = Clock::now();
        auto req = make_get("/healthz");
        auto res = c.request(req);
        if (!res || res->result_int() != 200) health.fail();
        else health.add(ms_since(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < o.clients; ++i) {
      threads.emplace_back([&, i] {
        const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        Client c(o.port, from);
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        req.body() = target == "/" ? "username=flood-" + std::to_string(i) + "&password=Wrong%23Pass1"
                                   : "master_encryption_key=" + std::string(43, 'A') + "%3D";
        auto res = c.request(req);
        std::lock_guard lock(mutex);
        ++statuses[res ? res->result_int() : 0];
      });
    }
    for (auto& t : threads) t.join();
    const double secs = ms_since(start) / 1000.0;
    done = true;
    prober.join();
    std::printf("signinflood %s: %d at once from their own addresses, all answered in %.1f s:", target.c_str(),
                o.clients, secs);
    for (const auto& [status, count] : statuses) std::printf(" %d x%d", status, count);
    std::printf("\n");
    health.print("  healthz");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_load PORT poll|flood|slow|limits|signin [--clients N] [--seconds N] "
                         "[--tricklers N] [--idle N] [--tries N] [--pid PID] [--user U --password P]\n"
                         "       http_load PORT bodies|idleflood [--clients N] [--idle N] [--seconds N] [--pid PID]\n"
                         "       http_load PORT unsent|signinflood [--clients N] [--user U --password P]\n");
    return 2;
  }
  Options o;
  o.port = static_cast<unsigned short>(std::atoi(argv[1]));
  o.mode = argv[2];
  if (o.mode == "flood") o.clients = 32, o.seconds = 10;
  if (o.mode == "slow") o.seconds = 15;
  if (o.mode == "bodies") o.clients = 40;
  if (o.mode == "idleflood") o.idle = 10'000, o.seconds = 10;
  if (o.mode == "unsent") o.clients = 17;
  if (o.mode == "signinflood") o.clients = 1000;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--clients") o.clients = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::min(120, std::atoi(v.c_str()));
    else if (k == "--tricklers") o.tricklers = std::atoi(v.c_str());
    else if (k == "--idle") o.idle = std::atoi(v.c_str());
    else if (k == "--tries") o.tries = std::atoi(v.c_str());
    else if (k == "--pid") o.pid = std::atoi(v.c_str());
    else if (k == "--user") o.user = v;
    else if (k == "--password") o.password = v;
  }
  if (o.mode == "poll") poll(o);
  else if (o.mode == "flood") flood(o);
  else if (o.mode == "slow") slow(o);
  else if (o.mode == "limits") limits(o);
  else if (o.mode == "signin") signin(o);
  else if (o.mode == "bodies") bodies(o);
  else if (o.mode == "idleflood") idleflood(o);
  else if (o.mode == "unsent") unsent(o);
  else if (o.mode == "signinflood") signinflood(o);
  else {
    std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
    return 2;
  }
  return 0;
}
