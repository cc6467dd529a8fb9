// The HTTP server: Boost.Beast connections on asynchronous I/O, whole
// requests run on a pool of worker threads.
//
// A few I/O threads accept connections and read requests; only a request
// that has arrived whole (line, headers and body, within their limits and
// deadlines) goes to one of the `threads` workers, which runs the router and
// builds the answer; the I/O threads write it. A slow or idle client
// therefore never holds a worker. Requests of one connection are answered
// in the order they came (pipelining); a file answer (send_file) is streamed
// from disk.
//
// A request is read in two steps. First the request line and header block
// alone; then the rule is matched (Router::match) and its BodyRule decides
// the body step (Connection::begin_body):
//   - a rule whose body needs a signed-in session (BodyAccess::signed_in)
//     has the session checked first, on a worker, through SessionStore as
//     every request is; without a valid session the answer is 401
//     {"error": "Brak autoryzacji"} for JSON callers and a redirect to the
//     sign-in page otherwise, sent before any body byte is read (no
//     "100 Continue"), and the connection is closed with the body unread;
//   - BodyIntake::memory reads the whole body into the request. All bodies
//     held in memory at once share `body_budget_bytes`, charged by what has
//     arrived, not by what was announced: nothing is reserved until the
//     body's first bytes come, then each read is preceded by room for what
//     one read can add, growing with the bytes received (at most twice
//     them, never past the Content-Length); a body that would pass the
//     budget waits up to `budget_wait` for other bodies to finish, then gets
//     503 with Retry-After. The reservation is given back when the answer is
//     built, and the allocator is told to return freed memory to the system.
//     A rule's BodyRule::max_bytes bounds its body below max_body_bytes (the
//     public forms take 64 KiB).
//   - BodyIntake::staged_upload (the backup upload) takes a multipart form
//     whose file part goes to disk as it arrives. It needs a Content-Length
//     (411 without one) that fits, with the declared lengths of the uploads
//     being received and 1 GiB to spare, in the staging root's free space
//     (413, unread), and is not held to `max_body_bytes`. On a worker,
//     on the header alone, the router's hooks, the Origin check and the
//     rule's `before_body` refusals run first ("100 Continue" only after
//     them). Then the I/O side reads the socket in fixed pieces into the
//     streamed reader (web/multipart_stream.hpp), which writes the file
//     into a new private "ozk_upload_" folder of the staging root and keeps
//     the other fields within their bound; the view runs on a worker with an
//     UploadedFile naming the staged file. A malformed or oversized form, a
//     failed write (500 "Błąd wgrywania: ..."), a lost connection, a form
//     without a file part or a request that never reaches its view removes
//     the folder; an upload slower than `upload_min_rate` over a window is
//     cut with 408.
//
// Limits, answered before the bytes cost memory:
//   - request line and headers within `header_timeout` (the connection is
//     closed at the deadline); idle keep-alive connections closed after
//     `idle_timeout`;
//   - a header block over `max_header_bytes` or `max_header_fields` fields: 431;
//   - a Content-Length over `max_body_bytes`: 413 without reading the body;
//     a chunked body growing past it: 413;
//   - Content-Length together with Transfer-Encoding, or a malformed
//     Content-Length: 400;
//   - the whole body within `body_timeout`, a staged upload at its minimum
//     rate: 408, then close.
// Lanes (RequestLane): the health check and static files are answered on
// the I/O side; the sign-in and unlock forms run on a pool of their own of
// `credential_threads` with a queue of `credential_queue` (503 past it), so
// that a flood of password checks holds none of the other workers.
// Connections: at most `max_connections` open (less when the process's file
// limit is lower). Once the open count comes within `eviction_margin` of the
// cap, each new connection closes the connection that has waited longest
// without completing a request header (a slow header or an idle keep-alive
// connection), so that a flood of idle connections never locks new clients
// out; only when none is waiting is the new one closed.
// Every answer carries nosniff, frame denial and the referrer policy;
// answers to signed-in requests and JSON answers are not stored by caches.
// A Host that is not one this installation is reached at gets 421.
//
// stop() (SIGTERM in the launcher) closes the listener and idle connections,
// lets running requests finish for up to `drain_timeout`, and returns from
// run().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::web {

class Router;
class Request;
struct Response;
struct RawRequest;

struct ServerLimits {
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_header_fields = 200;
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds header_timeout{10'000};
  // The whole of an in-memory body, from its first read (408 past it).
  std::chrono::milliseconds body_timeout{60'000};
  // A staged upload brings at least `upload_min_rate` bytes a second on
  // average over each `upload_rate_window` (or the rest of its body); 408
  // otherwise.
  std::uint64_t upload_min_rate = 64 * 1024;
  std::chrono::milliseconds upload_rate_window{30'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};  // per piece written
  std::chrono::milliseconds drain_timeout{10'000};
  std::size_t max_connections = 10'000;
  // Open connections below the cap at which the longest-waiting ones start
  // being closed for new clients.
  std::size_t eviction_margin = 64;
  // Bytes of request bodies held in memory at once, by all connections.
  std::uint64_t body_budget_bytes = 256ull * 1024 * 1024;
  // How long a body waits for room in the budget before 503.
  std::chrono::milliseconds budget_wait{5'000};
  // Requests of the credentials lane that may wait beside the ones running
  // on its pool; more get 503 with Retry-After.
  std::size_t credential_queue = 64;
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // listen address
  unsigned short port = 0;          // 0: any free port
  std::size_t threads = 8;          // request workers
  // Threads of the credentials lane (RequestLane::credentials); 0: half of
  // `threads`, at least one.
  std::size_t credential_threads = 0;
  std::size_t io_threads = 2;
  bool tls = false;                 // the connection itself is TLS
  // Called with the listening socket before it binds (address reuse and the
  // like, as the launcher's port check tested them); SO_REUSEADDR when empty.
  std::function<void(int fd)> socket_options;
  ServerLimits limits;
  // Host names the console is reached at besides the listen host and the
  // loopback names; empty function: configured_host_names().
  std::function<std::vector<std::string>()> extra_hosts;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Every request goes through `router`; `secret_key` signs session cookies.
  void mount(const Router& router, std::string secret_key);
  // Binds and listens; returns the bound port. Throws core::RuntimeFailure.
  unsigned short listen();
  // Serves until stop(), then drains; needs listen() first.
  void run();
  // Thread-safe; run() returns once running requests ended (or the drain
  // deadline passed).
  void stop();

  unsigned short port() const;
  // Open connections (tests and the load bench).
  std::size_t open_connections() const;
  // Bytes of the body budget reserved right now (tests and the load bench).
  std::uint64_t body_bytes_reserved() const;
  // Bytes of the staging root the uploads being received still claim.
  std::uint64_t upload_bytes_claimed() const;

  // The answer to one whole request, as a worker builds it (also for tests
  // without sockets).
  Response handle(RawRequest raw) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The configured names: tls_server_name, the host of app_base_url and the
// comma-separated QUORV_ALLOWED_HOSTS.
std::vector<std::string> configured_host_names();

// The host part of a Host header value: "[::1]:8444" -> "[::1]",
// "Example.COM.:80" -> "example.com".
std::string host_name_of(std::string_view value);

// Whether a Host header value names one of `allowed` (names compared without
// port, case and a trailing dot). A missing Host is accepted (HTTP/1.0); with
// `any_ip_literal` (a wildcard listen address) any IP address is accepted too.
bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed, bool any_ip_literal);

// The headers every answer carries (see the unit comment).
void add_security_headers(const Request& request, Response& response);

}  // namespace quorvane::web
