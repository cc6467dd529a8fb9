// The HTTP server on Boost.Beast (see http_server.hpp).
#include "web/http_server.hpp"

#include <utility>  // boost 1.74 asio needs std::exchange declared first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>

#include "appdb/runtime_settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) { return core::ascii_lower(s); }

// The host part of a Host header value: "[::1]:8444" -> "[::1]",
// "Example.COM.:80" -> "example.com".
std::string host_name_of(std::string_view value) {
  std::string host = lower(core::trim(std::string(value)));
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool is_ip_literal(const std::string& host) {
  std::string text = host;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

bool is_wildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]" || host == "*";
}

bool is_loopback_peer(const std::string& addr) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

// The worker's answer in the form the I/O side writes.
using Message = std::variant<http::response<http::string_body>, http::response<http::file_body>,
                             http::response<http::empty_body>>;

template <class Body>
void copy_headers(const Response& r, http::response<Body>& out) {
  for (const auto& [k, v] : r.headers) out.insert(k, v);
  if (r.status != 304 && out.find(http::field::content_type) == out.end()) out.set(http::field::content_type, r.content_type);
}

Message to_message(Response&& r, bool head, unsigned version, bool keep_alive) {
  if (r.open_file) {
    // The body reads its own copy of the descriptor from the file's start,
    // whatever became of the file's name.
    beast::error_code ec;
    http::file_body::value_type body;
    const int fd = ::dup(r.open_file->fd());
    beast::file_posix file;
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      file.native_handle(fd);
      body.reset(std::move(file), ec);
    } else {
      if (fd >= 0) ::close(fd);
      ec = beast::error_code(errno, boost::system::generic_category());
    }
    r.open_file.reset();
    if (ec) {
      core::log_error("send_open_file: {}", ec.message());
      Response failed = text_response("Internal Server Error", 500, kTextType);
      return to_message(std::move(failed), head, version, keep_alive);
    }
    if (head) {
      http::response<http::empty_body> out{static_cast<http::status>(r.status), version};
      copy_headers(r, out);
      out.set(http::field::content_length, std::to_string(body.size()));
      out.keep_alive(keep_alive);
      return out;
    }
    http::response<http::file_body> out{static_cast<http::status>(r.status), version};
    copy_headers(r, out);
    out.body() = std::move(body);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    return out;
  }
  if (r.file && r.status != 304) {
    beast::error_code ec;
    http::file_body::value_type body;
    body.open(r.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      core::log_error("send_file {}: {}", r.file->string(), ec.message());
      Response failed = text_response("Internal Server Error", 500, kTextType);
      return to_message(std::move(failed), head, version, keep_alive);
    }
    if (head) {
      http::response<http::empty_body> out{static_cast<http::status>(r.status), version};
      copy_headers(r, out);
      out.set(http::field::content_length, std::to_string(body.size()));
      out.keep_alive(keep_alive);
      return out;
    }
    http::response<http::file_body> out{static_cast<http::status>(r.status), version};
    copy_headers(r, out);
    out.body() = std::move(body);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    return out;
  }
  if (head || r.status == 304 || r.status == 204) {
    http::response<http::empty_body> out{static_cast<http::status>(r.status), version};
    copy_headers(r, out);
    if (r.status != 304 && r.status != 204) out.set(http::field::content_length, std::to_string(r.body.size()));
    out.keep_alive(keep_alive);
    return out;
  }
  http::response<http::string_body> out{static_cast<http::status>(r.status), version};
  copy_headers(r, out);
  out.body() = std::move(r.body);
  out.prepare_payload();
  out.keep_alive(keep_alive);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host check and answer headers
// ---------------------------------------------------------------------------

std::vector<std::string> configured_host_names() {
  std::vector<std::string> names;
  try {
    if (auto tls = appdb::opt("tls_server_name"); tls && !core::trim(*tls).empty()) names.push_back(core::trim(*tls));
    if (auto base = appdb::opt("app_base_url"); base && !core::trim(*base).empty()) {
      std::string url = core::trim(*base);
      if (auto sep = url.find("://"); sep != std::string::npos) url = url.substr(sep + 3);
      url = url.substr(0, url.find_first_of("/?#"));
      if (auto at = url.rfind('@'); at != std::string::npos) url = url.substr(at + 1);
      if (!url.empty()) names.push_back(url);
    }
  } catch (const std::exception&) {
    // Settings not readable yet: the fixed names still apply.
  }
  if (const char* env = std::getenv("QUORV_ALLOWED_HOSTS"); env && *env) {
    for (const auto& piece : core::split(env, ",")) {
      const std::string name = core::trim(piece);
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed, bool any_ip_literal) {
  if (core::trim(std::string(host_header)).empty()) return true;
  const std::string host = host_name_of(host_header);
  if (host.empty()) return false;
  for (const auto& name : allowed) {
    std::string want = host_name_of(name);
    // A bare IPv6 address in a setting ("::1") matches its bracketed form.
    if (want.find(':') == std::string::npos && name.find(':') != std::string::npos && name.front() != '[')
      want = "[" + lower(core::trim(name)) + "]";
    if (!want.empty() && want == host) return true;
  }
  return any_ip_literal && is_ip_literal(host);
}

void add_security_headers(const Request& request, Response& response) {
  auto absent = [&](const char* name) { return response.header(name).empty(); };
  if (absent("X-Content-Type-Options")) response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("X-Frame-Options", "DENY");
  const std::string csp = response.header("Content-Security-Policy");
  if (csp.empty()) response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  else if (csp.find("frame-ancestors") == std::string::npos)
    response.set_header("Content-Security-Policy", csp + "; frame-ancestors 'none'");
  if (absent("Referrer-Policy")) response.set_header("Referrer-Policy", "same-origin");
  const bool json = core::starts_with(lower(response.content_type), "application/json");
  const bool signed_in = (request.session_loaded() && request.session().contains("user")) ||
                         request.cookie(kSessionCookie).has_value();
  // A view that chose a private cache lifetime of its own keeps it.
  const bool private_cache = core::starts_with(lower(response.header("Cache-Control")), "private");
  if (!private_cache && (json || (signed_in && !core::starts_with(request.path(), "/static/"))))
    response.set_header("Cache-Control", "no-store");
}

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

class Connection;

struct HttpServer::Impl {
  // Declared first: connections still queued in the I/O context unregister
  // themselves while the context is destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  ServerOptions options;
  const Router* router = nullptr;
  std::string secret;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::thread_pool> workers;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> busy{0};
  unsigned short bound_port = 0;

  Response handle(RawRequest raw) const;
  void accept();
  void close_idle();
  void finished_one() {
    busy.fetch_sub(1);
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl* server)
      : stream_(std::move(socket)), buffer_(server->options.limits.max_header_bytes + 16 * 1024), server_(server) {
    boost::system::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto a = peer.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      remote_ = a.to_string();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void start() {
    {
      std::lock_guard lock(server_->mutex);
      server_->connections[this] = weak_from_this();
    }
    read_header();
  }

  ~Connection() {
    std::lock_guard lock(server_->mutex);
    server_->connections.erase(this);
    server_->changed.notify_all();
  }

  // From stop(): close unless a worker runs this connection's request.
  void close_if_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->in_worker_) self->close_now();
    });
  }

 private:
  const ServerLimits& limits() const { return server_->options.limits; }

  // Keep-alive: wait for the next request's first bytes without a header
  // deadline, then read it under the header deadline.
  void wait_for_next() {
    if (server_->stopping) return close_now();
    if (buffer_.size() > 0) return read_header();  // pipelined request already here
    stream_.expires_after(limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close_now();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
    parser_->body_limit(limits().max_body_bytes);
    stream_.expires_after(limits().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return close_now();
    }
    if (ec) {
      core::log_debug("HTTP: malformed request from {}: {}", remote_, ec.message());
      return refuse(400);
    }
    const auto& req = parser_->get();
    std::size_t fields = 0;
    for (auto it = req.begin(); it != req.end(); ++it) ++fields;
    if (fields > limits().max_header_fields) return refuse(431);
    if (req.count(http::field::content_length) > 0 && req.count(http::field::transfer_encoding) > 0) return refuse(400);
    if (req.count(http::field::content_length) > 1) return refuse(400);
    if (const auto length = parser_->content_length(); length && *length > limits().max_body_bytes) return refuse(413);
    if (parser_->is_done()) return dispatch();
    if (core::iequals_ascii(std::string(req[http::field::expect]), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits().write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->close_now();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(limits().body_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse(413);
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::operation_aborted) {
        return self->close_now();
      }
      if (ec) return self->refuse(400);
      self->dispatch();
    });
  }

  void dispatch() {
    auto req = parser_->release();
    parser_.reset();
    RawRequest raw;
    raw.method = std::string(req.method_string());
    raw.target = std::string(req.target());
    for (const auto& f : req) raw.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    raw.body = std::move(req.body());
    raw.remote_addr = remote_;
    const bool head = raw.method == "HEAD";
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    stream_.expires_never();
    in_worker_ = true;
    server_->busy.fetch_add(1);
    asio::post(*server_->workers, [self = shared_from_this(), raw = std::move(raw), head, version, keep_alive]() mutable {
      std::shared_ptr<Message> message;
      try {
        Response r = self->server_->handle(std::move(raw));
        // A stopping server closes the connection after this answer.
        message = std::make_shared<Message>(
            to_message(std::move(r), head, version, keep_alive && !self->server_->stopping));
      } catch (const std::exception& e) {
        core::log_error("HTTP worker: {}", e.what());
      } catch (...) {
        core::log_error("HTTP worker: unknown failure");
      }
      if (!message) {
        message = std::make_shared<Message>(
            to_message(text_response("Internal Server Error", 500, kTextType), head, version, false));
      }
      asio::post(self->stream_.get_executor(), [self, message] {
        self->in_worker_ = false;
        self->server_->finished_one();
        std::visit([&](auto& m) { self->write(message, m, !m.keep_alive()); }, *message);
      });
    });
  }

  // An answer from the I/O side itself (a limit), then close.
  void refuse(int status) {
    Response r = error_page(status);
    auto message = std::make_shared<Message>(to_message(std::move(r), false, 11, false));
    std::visit([&](auto& m) { write(message, m, true); }, *message);
  }

  template <class Body>
  void write(std::shared_ptr<Message> holder, http::response<Body>& message, bool close) {
    auto serializer = std::make_shared<http::response_serializer<Body>>(message);
    write_some(std::move(holder), std::move(serializer), close);
  }

  template <class Serializer>
  void write_some(std::shared_ptr<Message> holder, std::shared_ptr<Serializer> serializer, bool close) {
    stream_.expires_after(limits().write_timeout);
    http::async_write_some(stream_, *serializer,
                           [self = shared_from_this(), holder, serializer, close](beast::error_code ec, std::size_t) {
                             if (ec) return self->close_now();
                             if (!serializer->is_done()) return self->write_some(holder, serializer, close);
                             if (close || self->server_->stopping) return self->close_gracefully();
                             self->wait_for_next();
                           });
  }

  void close_gracefully() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Let the peer read the answer: drain what it still sends for a moment.
    stream_.expires_after(std::chrono::seconds(2));
    auto sink = std::make_shared<std::array<char, 4096>>();
    drain(sink);
  }

  void drain(std::shared_ptr<std::array<char, 4096>> sink) {
    stream_.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->drain(sink);
    });
  }

  void close_now() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bytes read but not parsed yet; limited to a header block and a little
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl* server_;  // owns the I/O context this connection lives in
  std::string remote_;
  bool in_worker_ = false;  // touched only on the connection's strand
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (!ec) {
      std::size_t open = 0;
      {
        std::lock_guard lock(self->mutex);
        open = self->connections.size();
      }
      if (open >= self->options.limits.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), self)->start();
      }
    } else if (ec == asio::error::operation_aborted) {
      return;
    }
    self->accept();
  });
}

void HttpServer::Impl::close_idle() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (auto& [ptr, weak] : connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->close_if_idle();
}

Response HttpServer::Impl::handle(RawRequest raw) const {
  if (!router) return text_response("Service Unavailable", 503, kTextType);
  bool secure = options.tls;
  const std::string peer = raw.remote_addr;
  Request request(std::move(raw), secret, false);
  if (!secure && is_loopback_peer(peer) && lower(core::trim(request.header("x-forwarded-proto"))) == "https")
    secure = true;
  request.set_secure(secure);

  Response r;
  std::vector<std::string> allowed = {options.host, "localhost", "127.0.0.1", "[::1]"};
  for (auto& name : options.extra_hosts ? options.extra_hosts() : configured_host_names()) allowed.push_back(std::move(name));
  if (!host_allowed(request.header("host"), allowed, is_wildcard(options.host))) {
    core::log_warning("Odrzucono żądanie {} {} z nieznanym nagłówkiem Host: {}", request.method(), request.path(),
                      request.header("host").substr(0, 200));
    r = error_page(421, "The request was sent to a host name this console does not serve.");
  } else {
    r = router->dispatch(request);
    if (request.session_loaded() && request.session().modified()) {
      r.headers.emplace_back("Set-Cookie", session_cookie_header(request.session(), secret, secure));
      r.headers.emplace_back("Vary", "Cookie");
    }
  }
  add_security_headers(request, r);
  return r;
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.threads == 0) impl_->options.threads = 1;
  if (impl_->options.io_threads == 0) impl_->options.io_threads = 1;
}

HttpServer::~HttpServer() {
  stop();
  if (impl_->workers) impl_->workers->join();
}

void HttpServer::mount(const Router& router, std::string secret_key) {
  impl_->router = &router;
  impl_->secret = std::move(secret_key);
}

unsigned short HttpServer::listen() {
  const std::string host = is_wildcard(impl_->options.host) ? "0.0.0.0" : impl_->options.host;
  boost::system::error_code ec;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto address = asio::ip::make_address(bare, ec);
  if (ec) {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(bare, std::to_string(impl_->options.port), ec);
    if (ec || results.empty()) throw core::RuntimeFailure("Cannot resolve listen host " + host + ": " + ec.message());
    address = results.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, impl_->options.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    if (impl_->options.socket_options) impl_->options.socket_options(acceptor.native_handle());
    else acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw core::RuntimeFailure("Cannot serve on " + host + ":" + std::to_string(impl_->options.port) + ": " + ec.message());
  impl_->bound_port = acceptor.local_endpoint().port();
  return impl_->bound_port;
}

void HttpServer::run() {
  auto& impl = *impl_;
  if (!impl.acceptor.is_open()) throw core::RuntimeFailure("HttpServer::run before listen");
  impl.workers.emplace(impl.options.threads);
  auto guard = asio::make_work_guard(impl.ioc);
  impl.accept();
  std::vector<std::thread> io;
  for (std::size_t i = 0; i < impl.options.io_threads; ++i) {
    io.emplace_back([&impl] {
      for (;;) {
        try {
          impl.ioc.run();
          return;
        } catch (const std::exception& e) {
          core::log_error("HTTP I/O: {}", e.what());
        } catch (...) {
          core::log_error("HTTP I/O: unknown failure");
        }
      }
    });
  }
  {
    std::unique_lock lock(impl.mutex);
    impl.changed.wait(lock, [&] { return impl.stopping.load(); });
    // Running requests finish (up to the drain deadline); connections close
    // after their answer.
    impl.changed.wait_for(lock, impl.options.limits.drain_timeout, [&] { return impl.busy.load() == 0; });
  }
  guard.reset();
  impl.ioc.stop();
  for (auto& t : io) t.join();
  impl.workers->join();
}

void HttpServer::stop() {
  Impl* impl = impl_.get();
  if (impl->stopping.exchange(true)) return;
  asio::post(impl->ioc, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->close_idle();
  });
  {
    std::lock_guard lock(impl->mutex);
  }
  impl->changed.notify_all();
}

unsigned short HttpServer::port() const { return impl_->bound_port; }

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

Response HttpServer::handle(RawRequest raw) const { return impl_->handle(std::move(raw)); }

}  // namespace quorvane::web
