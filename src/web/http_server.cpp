// The HTTP server on Boost.Beast (see http_server.hpp).
#include "web/http_server.hpp"

#include <utility>  // boost 1.74 asio needs std::exchange declared first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "appdb/runtime_settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/peer_gate.hpp"
#include "core/text.hpp"
#include "config/expansion_limit.hpp"
#include "config/translations.hpp"
#include "web/http.hpp"
#include "web/multipart_stream.hpp"
#include "web/session.hpp"

namespace quorvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) { return core::ascii_lower(s); }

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

// A file body read in large pieces. Beast's file_body reads and writes
// 4 KiB at a time, which holds a download far below what the disk and the
// socket can carry; this one moves up to 1 MiB per write.
struct LargeFileBody {
  static constexpr std::size_t kPiece = 1024 * 1024;

  class value_type {
   public:
    // Takes an open file, read from its current position to its end.
    void reset(beast::file_posix&& file, beast::error_code& ec) {
      file_ = std::move(file);
      size_ = file_.size(ec);
      if (ec) return;
      const std::uint64_t at = file_.pos(ec);
      if (ec) return;
      start_ = at;
      size_ = at <= size_ ? size_ - at : 0;
    }
    void open(const char* path, beast::file_mode mode, beast::error_code& ec) {
      beast::file_posix file;
      file.open(path, mode, ec);
      if (!ec) reset(std::move(file), ec);
    }
    std::uint64_t size() const { return size_; }
    int native_handle() const { return file_.native_handle(); }
    std::uint64_t start() const { return start_; }

   private:
    friend struct LargeFileBody;
    std::uint64_t start_ = 0;
    beast::file_posix file_;
    std::uint64_t size_ = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(beast::error_code& ec) {
      ec = {};
      remain_ = body_.size_;
    }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      // Allocated at the first piece: the server sends files with sendfile
      // and writes only the header through this writer.
      if (buf_.empty()) buf_.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(remain_, 1, kPiece)));
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, buf_.size()));
      const std::size_t n = body_.file_.read(buf_.data(), want, ec);
      if (ec) return boost::none;
      if (n == 0) {
        // The file became shorter than the length already announced.
        ec = http::error::short_read;
        return boost::none;
      }
      remain_ -= n;
      return {{const_buffers_type(buf_.data(), n), remain_ > 0}};
    }

   private:
    value_type& body_;
    std::uint64_t remain_ = 0;
    std::vector<char> buf_;
  };
};

// A request body held in memory that grows with the bytes that arrive.
// Beast's string_body reserves the whole announced Content-Length before the
// first byte; this one never reserves: the connection grows it ahead of each
// read (Connection::read_body_some), charging the body budget for what it
// holds.
struct ArrivingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      if (n > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (const auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Gives `text` room for `capacity` bytes in one exact allocation (reserve
// would round a growing string up to twice its capacity).
void grow_exactly(std::string& text, std::size_t capacity) {
  if (text.capacity() >= capacity) return;
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(text);
  text.swap(bigger);
}

// An answer whose body comes from a BodySource: the header is written
// first, then the body as its transfer thread reads it.
struct SourceMessage {
  http::response<http::empty_body> head;
  std::shared_ptr<BodySource> source;
  std::uint64_t size = 0;
  bool keep_alive() const { return head.keep_alive(); }
};

// The worker's answer in the form the I/O side writes.
using Message = std::variant<http::response<http::string_body>, http::response<LargeFileBody>,
                             http::response<http::empty_body>, SourceMessage>;

template <class Body>
void copy_headers(const Response& r, http::response<Body>& out) {
  for (const auto& [k, v] : r.headers) out.insert(k, v);
  if (r.status != 304 && out.find(http::field::content_type) == out.end()) out.set(http::field::content_type, r.content_type);
}

// A file's answer: its headers alone for HEAD, else the file as the body.
Message file_message(const Response& r, LargeFileBody::value_type&& body, bool head, unsigned version,
                     bool keep_alive) {
  if (head) {
    http::response<http::empty_body> out{static_cast<http::status>(r.status), version};
    copy_headers(r, out);
    out.set(http::field::content_length, std::to_string(body.size()));
    out.keep_alive(keep_alive);
    return out;
  }
  http::response<LargeFileBody> out{static_cast<http::status>(r.status), version};
  copy_headers(r, out);
  out.body() = std::move(body);
  out.prepare_payload();
  out.keep_alive(keep_alive);
  return out;
}

Message to_message(Response&& r, bool head, unsigned version, bool keep_alive) {
  if (r.source) {
    http::response<http::empty_body> out{static_cast<http::status>(r.status), version};
    copy_headers(r, out);
    out.set(http::field::content_length, std::to_string(r.source_size));
    out.keep_alive(keep_alive);
    if (head) return out;
    return SourceMessage{std::move(out), std::move(r.source), r.source_size};
  }
  if (r.open_file) {
    // The body reads its own copy of the descriptor from the file's start,
    // whatever became of the file's name.
    beast::error_code ec;
    LargeFileBody::value_type body;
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
    return file_message(r, std::move(body), head, version, keep_alive);
  }
  if (r.file && r.status != 304) {
    beast::error_code ec;
    LargeFileBody::value_type body;
    body.open(r.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      core::log_error("send_file {}: {}", r.file->string(), ec.message());
      Response failed = text_response("Internal Server Error", 500, kTextType);
      return to_message(std::move(failed), head, version, keep_alive);
    }
    return file_message(r, std::move(body), head, version, keep_alive);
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

// The host part of a Host header value: "[::1]:8444" -> "[::1]",
// "Example.COM.:80" -> "example.com".
std::string host_name_of(std::string_view value) {
  std::string host = core::ascii_lower(core::trim(std::string(value)));
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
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

namespace {

// The bytes all in-memory bodies may hold at once. A reservation that does
// not fit waits in arrival order; a release grants the waiting ones that fit
// now, front first.
class BodyBudget {
 public:
  struct Waiter {
    std::uint64_t bytes = 0;
    bool done = false;  // granted or given up; under the budget's mutex
    std::function<void()> granted;
  };

  void set_capacity(std::uint64_t capacity) { capacity_ = capacity; }
  std::uint64_t capacity() const { return capacity_; }

  // Reserves `bytes` and answers nullptr, or queues the reservation and
  // answers its ticket; `granted` runs (on the releasing thread) once it is
  // reserved.
  std::shared_ptr<Waiter> acquire(std::uint64_t bytes, std::function<void()> granted) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && used_ + bytes <= capacity_) {
      add(bytes);
      return nullptr;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->bytes = bytes;
    waiter->granted = std::move(granted);
    queue_.push_back(waiter);
    return waiter;
  }

  // Takes `bytes` past the capacity (an allocator rounding up a few bytes).
  void force(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    add(bytes);
  }

  // Gives up a queued reservation; false when it was granted already.
  bool cancel(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter->done) return false;
    waiter->done = true;
    std::erase(queue_, waiter);
    return true;
  }

  void release(std::uint64_t bytes) {
    if (bytes == 0) return;
    std::vector<std::function<void()>> grants;
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      used_ -= std::min(used_, bytes);
      while (!queue_.empty() && used_ + queue_.front()->bytes <= capacity_) {
        auto w = queue_.front();
        queue_.pop_front();
        w->done = true;
        add(w->bytes);
        grants.push_back(std::move(w->granted));
      }
      if (used_ == 0 && peak_ >= kTrimAfter) {
        peak_ = 0;
        trim = true;
      }
    }
    for (auto& g : grants) g();
    // Freed bodies go back to the system, not into the allocator's arenas.
    if (trim) ::malloc_trim(0);
  }

  std::uint64_t used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  static constexpr std::uint64_t kTrimAfter = 32ull * 1024 * 1024;
  void add(std::uint64_t bytes) {
    used_ += bytes;
    peak_ = std::max(peak_, used_);
  }
  mutable std::mutex mutex_;
  std::uint64_t capacity_ = 0;
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Bytes of the budget one request holds; given back when destroyed.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(BodyBudget* budget) : budget_(budget) {}
  BudgetHold(BudgetHold&& o) noexcept : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = o.budget_;
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BudgetHold() { reset(); }
  void add(std::uint64_t bytes) { bytes_ += bytes; }
  std::uint64_t bytes() const { return bytes_; }
  void reset() {
    if (budget_ && bytes_) budget_->release(bytes_);
    bytes_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Free space the staging root keeps beyond the uploads being received.
constexpr std::uint64_t kStagingReserve = 1ull << 30;

// Why an upload found no room in the staging root: the space left to it
// (free less what the uploads being received still announce), the reserve
// and its length, or the error that kept the free space from being read.
struct UploadShortfall {
  std::uint64_t available = 0;
  std::uint64_t reserve = 0;
  std::uint64_t length = 0;
  std::string error;
};

// The refusal of an upload without room, in the caller's language: a full
// staging folder is the server's lack of storage, not a request too large.
Response upload_shortfall_refusal(const UploadShortfall& s, const std::string& lang) {
  if (!s.error.empty())
    return json_error(config::get_text(lang, "The free space of the staging folder cannot be read: {error}",
                                       {{"error", s.error}}),
                      507);
  return json_error(config::get_text(lang,
                                     "Not enough space in the staging folder for this upload ({size}): {free} free, "
                                     "{reserve} kept in reserve.",
                                     {{"size", config::byte_size_text(s.length)},
                                      {"free", config::byte_size_text(s.available)},
                                      {"reserve", config::byte_size_text(s.reserve)}}),
                    507);
}

}  // namespace

class Connection;

// Bytes one read of a download's source asks for, and how far the reading
// may run ahead of the client (the piece being written included).
constexpr std::size_t kTransferPiece = 1 << 20;
constexpr std::size_t kTransferAhead = 8 << 20;

// The transfer thread of one download: it reads the source in pieces while
// the buffered bytes stay within kTransferAhead, so the client's pace sets
// the source's. The I/O side takes pieces with next(); a piece that comes
// while the I/O side waits calls `wake` (from the transfer thread).
class Transfer {
 public:
  enum class Next { piece, wait, end, failed };

  Transfer(std::shared_ptr<BodySource> source, std::uint64_t size) : source_(std::move(source)), size_(size) {}
  ~Transfer() {
    cancel();
    join();
  }

  // Throws std::system_error when the thread cannot start.
  void start(std::function<void()> wake) {
    wake_ = std::move(wake);
    thread_ = std::thread([this] { run(); });
  }

  Next next(std::vector<char>& out) {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
      out = std::move(ready_.front());
      ready_.pop_front();
      buffered_ -= out.size();
      room_.notify_all();
      return Next::piece;
    }
    if (failed_) return Next::failed;
    if (ended_) return Next::end;
    waiting_ = true;
    return Next::wait;
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    room_.notify_all();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const { return finished_.load(); }

 private:
  void run() {
    try {
      std::uint64_t left = size_;
      while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kTransferPiece, left));
        {
          std::unique_lock lock(mutex_);
          // One piece is with the I/O side while it is written.
          room_.wait(lock, [&] { return cancelled_ || buffered_ + want <= kTransferAhead - kTransferPiece; });
          if (cancelled_) break;
        }
        std::vector<char> piece(want);
        std::size_t got = 0;
        while (got < want) {
          const std::size_t n = source_->read(piece.data() + got, want - got);
          if (n == 0) break;
          got += n;
        }
        if (got < want) throw core::RuntimeFailure("the file ended before its announced length");
        left -= got;
        publish([&] {
          ready_.push_back(std::move(piece));
          buffered_ += got;
        });
      }
      publish([&] { ended_ = true; });
    } catch (const std::exception& e) {
      core::log_error("download: {}", e.what());
      publish([&] { failed_ = true; });
    } catch (...) {
      core::log_error("download: unknown failure");
      publish([&] { failed_ = true; });
    }
    try {
      source_.reset();  // a remote file is closed here, not on the I/O side
    } catch (...) {
    }
    finished_ = true;
  }

  template <class F>
  void publish(F&& change) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      change();
      wake = std::exchange(waiting_, false);
    }
    if (wake && wake_) wake_();
  }

  std::shared_ptr<BodySource> source_;
  const std::uint64_t size_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::vector<char>> ready_;
  std::size_t buffered_ = 0;
  bool waiting_ = false, ended_ = false, failed_ = false, cancelled_ = false;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Bytes of one socket read of a streamed upload.
constexpr std::size_t kUploadChunk = 256 * 1024;
constexpr const char* kUploadTooSlow = "Błąd wgrywania: plik nie nadszedł w wymaganym czasie.";

struct HttpServer::Impl {
  // Declared first: connections still queued in the I/O context unregister
  // themselves while the context is destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Connections waiting for a request header, longest waiting first.
  std::list<Connection*> waiting;
  std::size_t evicting = 0;  // closed for room, not gone yet
  BodyBudget budget;

  ServerOptions options;
  std::size_t connection_cap = 0;
  const Router* router = nullptr;
  std::string secret;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::steady_timer> accept_retry;
  std::optional<asio::thread_pool> workers;
  // The pool of RequestLane::credentials and the requests queued or running
  // on it.
  std::optional<asio::thread_pool> credential_workers;
  std::size_t credential_threads = 1;
  std::atomic<std::size_t> credential_queued{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> busy{0};
  unsigned short bound_port = 0;

  // The host names the last worker answer was checked against, for the
  // answers of the I/O side (empty until a worker has answered once).
  mutable std::mutex hosts_mutex;
  mutable std::optional<std::vector<std::string>> hosts_seen;

  // Bytes the staged uploads being received still announce (their declared
  // lengths less what they wrote); a new upload must fit beside them.
  std::mutex uploads_mutex;
  std::uint64_t upload_outstanding = 0;

  // Claims `length` bytes of the staging root for an upload: nothing when the
  // root's free space holds it beside the uploads being received and 1 GiB
  // to spare, else what stood in the way.
  std::optional<UploadShortfall> claim_upload(std::uint64_t length) {
    UploadShortfall short_of;
    short_of.length = length;
    short_of.reserve = kStagingReserve;
    config::SpaceInfo space;
    try {
      space = config::staging_space(std::filesystem::temp_directory_path());
    } catch (const std::exception& e) {
      short_of.error = e.what();
      return short_of;
    }
    std::lock_guard lock(uploads_mutex);
    const std::uint64_t available = space.available;
    short_of.available = available - std::min(available, upload_outstanding);
    if (length > available || available - length < kStagingReserve ||
        available - length - kStagingReserve < upload_outstanding)
      return short_of;
    upload_outstanding += length;
    return std::nullopt;
  }
  void release_upload(std::uint64_t bytes) {
    std::lock_guard lock(uploads_mutex);
    upload_outstanding -= std::min(upload_outstanding, bytes);
  }

  // Transfer threads of downloads; finished ones are joined as new ones
  // start, the rest when the server stops.
  std::mutex transfers_mutex;
  std::list<std::shared_ptr<Transfer>> transfers;

  // Starts `t`; false when its thread cannot start.
  bool add_transfer(const std::shared_ptr<Transfer>& t, std::function<void()> wake) {
    std::lock_guard lock(transfers_mutex);
    for (auto it = transfers.begin(); it != transfers.end();) {
      if ((*it)->finished()) {
        (*it)->join();
        it = transfers.erase(it);
      } else {
        ++it;
      }
    }
    try {
      t->start(std::move(wake));
    } catch (const std::exception& e) {
      core::log_error("download: {}", e.what());
      return false;
    }
    transfers.push_back(t);
    return true;
  }
  void join_transfers() {
    std::list<std::shared_ptr<Transfer>> left;
    {
      std::lock_guard lock(transfers_mutex);
      left.swap(transfers);
    }
    for (auto& t : left) t->cancel();
    for (auto& t : left) t->join();
  }

  Response handle(RawRequest raw) const;
  // The answer of the I/O side to a request of RequestLane::io, or nullopt
  // when a worker has to give it (see RequestLane).
  std::optional<Response> handle_quick(const RawRequest& raw) const;
  std::vector<std::string> allowed_hosts() const;
  void accept();
  void close_idle();
  // Closes the connection that has waited longest for its header; false
  // when none is waiting. Called with `mutex` held.
  bool evict_one_locked();
  void finished_one() {
    busy.fetch_sub(1);
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl* server)
      : stream_(std::move(socket)),
        buffer_(server->options.limits.max_header_bytes + 16 * 1024),
        server_(server),
        hold_(&server->budget),
        budget_timer_(stream_.get_executor()),
        write_wait_timer_(stream_.get_executor()),
        body_timer_(stream_.get_executor()) {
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
    if (transfer_) transfer_->cancel();
    release_upload_claim();
    std::lock_guard lock(server_->mutex);
    if (waiting_pos_) server_->waiting.erase(*waiting_pos_);
    if (evicted_ && server_->evicting > 0) --server_->evicting;
    server_->connections.erase(this);
    server_->changed.notify_all();
  }

  // From stop(): close unless a worker runs this connection's request.
  void close_if_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->in_worker_) self->close_now();
    });
  }

  // Chosen to make room (with the server's mutex held): leaves the waiting
  // list and is closed on its own strand.
  void evict_locked() {
    if (waiting_pos_) server_->waiting.erase(*waiting_pos_);
    waiting_pos_.reset();
    evicted_ = true;
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  const ServerLimits& limits() const { return server_->options.limits; }

  void enter_waiting() {
    std::lock_guard lock(server_->mutex);
    if (waiting_pos_ || evicted_) return;
    waiting_pos_ = server_->waiting.insert(server_->waiting.end(), this);
  }
  void leave_waiting() {
    std::lock_guard lock(server_->mutex);
    if (waiting_pos_) server_->waiting.erase(*waiting_pos_);
    waiting_pos_.reset();
  }

  // Keep-alive: wait for the next request's first bytes without a header
  // deadline, then read it under the header deadline.
  void wait_for_next() {
    if (server_->stopping) return close_now();
    if (buffer_.size() > 0) return read_header();  // pipelined request already here
    enter_waiting();
    stream_.expires_after(limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close_now();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  void read_header() {
    enter_waiting();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
    // The body's limit depends on its rule, known once the header is read.
    // (No limit is the largest one: this Beast compares a length with an
    // empty optional as larger.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(limits().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void on_header(beast::error_code ec) {
    leave_waiting();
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
    const auto length = parser_->content_length();
    if (parser_->is_done()) return dispatch();
    stream_.expires_never();
    const Rule* rule = nullptr;
    RawRequest head = header_only();
    if (server_->router) {
      Request probe(head, {}, false);
      rule = server_->router->match(probe.method() == "HEAD" ? "GET" : probe.method(), probe.path()).rule;
    }
    const BodyRule body = rule ? rule->body : BodyRule{};
    if (body.intake == BodyIntake::staged_upload) {
      if (!length) return refuse(411);
      // The staging root holds this upload beside the ones being received,
      // with 1 GiB to spare; the claim lasts until the body is in.
      // Without room the refusal comes after the sign-in check, so that only
      // a signed-in caller learns the staging folder's space.
      upload_short_ = server_->claim_upload(*length);
      if (!upload_short_) upload_claim_ = *length;
      return check_sign_in(std::move(head), body);
    }
    const std::uint64_t limit = body.max_bytes ? std::min(body.max_bytes, limits().max_body_bytes) : limits().max_body_bytes;
    if (length && *length > limit) return refuse(413);
    parser_->body_limit(limit);
    body_limit_ = limit;
    if (body.access == BodyAccess::signed_in) return check_sign_in(std::move(head), body);
    begin_body(body);
  }

  // Upload bytes received: they no longer need room of the claim.
  void upload_received(std::uint64_t bytes) {
    const std::uint64_t n = std::min(bytes, upload_claim_);
    upload_claim_ -= n;
    server_->release_upload(n);
  }
  void release_upload_claim() { upload_received(upload_claim_); }

  // The request line and headers of the request being read.
  RawRequest header_only() const {
    const auto& req = parser_->get();
    RawRequest raw;
    raw.method = std::string(req.method_string());
    raw.target = std::string(req.target());
    for (const auto& f : req) raw.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    raw.remote_addr = remote_;
    return raw;
  }

  // The session of a request whose body is still unread, checked on a
  // worker (the check may ask the application database).
  void check_sign_in(RawRequest head, BodyRule body) {
    in_worker_ = true;
    server_->busy.fetch_add(1);
    asio::post(*server_->workers, [self = shared_from_this(), head = std::move(head), body]() mutable {
      std::shared_ptr<Message> refusal;
      try {
        Request request(std::move(head), self->server_->secret, self->server_->options.tls);
        if (body.access == BodyAccess::signed_in && !request.session().contains("user")) {
          Response r;
          if (request.wants_json()) {
            r = json_error("Brak autoryzacji", 401);
          } else {
            std::string login = "/";
            try {
              login = url_for("login");
            } catch (const std::exception&) {
              // No application router (tests): the sign-in page is "/".
            }
            r = redirect(login);
          }
          add_security_headers(request, r);
          refusal = std::make_shared<Message>(to_message(std::move(r), false, 11, false));
        } else if (body.intake == BodyIntake::staged_upload) {
          // Everything the view would refuse on the header alone is refused
          // before the client sends its bytes.
          std::optional<Response> r;
          if (self->server_->router) r = self->server_->router->precheck(request);
          if (!r && body.before_body) r = body.before_body(request);
          if (!r && self->upload_short_) {
            const std::string lang = request.session().get_string("lang").value_or("");
            r = upload_shortfall_refusal(*self->upload_short_, lang.empty() ? config::DEFAULT_LANGUAGE : lang);
          }
          if (r) {
            add_security_headers(request, *r);
            refusal = std::make_shared<Message>(to_message(std::move(*r), false, 11, false));
          }
        }
      } catch (const std::exception& e) {
        core::log_error("HTTP sign-in check: {}", e.what());
        refusal = std::make_shared<Message>(
            to_message(text_response("Internal Server Error", 500, kTextType), false, 11, false));
      }
      asio::post(self->stream_.get_executor(), [self, refusal, body] {
        self->in_worker_ = false;
        self->server_->finished_one();
        if (refusal) {
          self->parser_.reset();
          self->release_upload_claim();
          return std::visit([&](auto& m) { self->write(refusal, m, true); }, *refusal);
        }
        self->begin_body(body);
      });
    });
  }

  // The body step, chosen by the rule's intake.
  void begin_body(BodyRule body) {
    switch (body.intake) {
      case BodyIntake::memory:
        break;
      case BodyIntake::staged_upload:
        return start_upload();
    }
    const auto& req = parser_->get();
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

  // The whole body within body_timeout; the deadline cancels what waits.
  void read_body() {
    stream_.expires_never();
    body_late_ = false;
    body_timer_.expires_after(limits().body_timeout);
    body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // the body was in, or the connection closed
      self->body_deadline();
    });
    read_body_some();
  }

  // The deadline of an in-memory body: a reservation waiting for room is
  // given up and answered here; a pending read or wait is cancelled, and its
  // handler answers.
  void body_deadline() {
    body_late_ = true;
    if (budget_ticket_ && server_->budget.cancel(budget_ticket_)) {
      budget_ticket_.reset();
      budget_timer_.cancel();
      return refuse(408);
    }
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  // ---- Streamed upload: the multipart body straight into a staged file ----

  struct Upload {
    std::string dir;
    std::string path;
    std::optional<StagedMultipartReader> reader;
    std::uint64_t remaining = 0;
    std::vector<char> chunk;
    ~Upload() {
      reader.reset();
      if (!dir.empty()) remove_staged_folder(dir);
    }
  };

  static void remove_staged_folder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void start_upload() {
    const auto& req = parser_->get();
    const std::optional<std::string> boundary = multipart_boundary(std::string(req[http::field::content_type]));
    if (!boundary) return refuse(400);
    auto up = std::make_unique<Upload>();
    try {
      std::error_code ec;
      std::string templ = (std::filesystem::temp_directory_path(ec) / "ozk_upload_XXXXXX").string();
      std::vector<char> name(templ.begin(), templ.end());
      name.push_back('\0');
      if (!::mkdtemp(name.data())) throw core::os_error_from_errno("mkdtemp " + templ);
      up->dir = name.data();
      up->path = up->dir + "/upload.part";
      up->reader.emplace(*boundary, up->path);
    } catch (const std::exception& e) {
      core::log_error("api_repository_upload_backup: {}", e.what());
      return refuse_upload(500, std::string("Błąd wgrywania: ") + e.what());
    }
    up->remaining = *parser_->content_length();
    up->chunk.resize(kUploadChunk);
    upload_ = std::move(up);
    stream_.expires_never();
    body_late_ = false;
    start_upload_window();
    if (core::iequals_ascii(std::string(req[http::field::expect]), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits().write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->abandon_upload();
        self->upload_read();
      });
      return;
    }
    upload_read();
  }

  // Feeds what the read buffer already holds, then reads the socket in
  // fixed pieces until the body's length is reached.
  void upload_read() {
    if (buffer_.size() > 0 && upload_->remaining > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), upload_->remaining));
      const auto data = buffer_.data();
      if (!upload_feed(std::string_view(static_cast<const char*>(data.data()), n))) return;
      buffer_.consume(n);
    }
    if (upload_->remaining == 0) return upload_done();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(upload_->chunk.size(), upload_->remaining));
    stream_.async_read_some(asio::buffer(upload_->chunk.data(), want),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec && self->body_late_)
                                return self->refuse_upload(408, kUploadTooSlow);
                              if (ec) return self->abandon_upload();
                              if (!self->upload_feed(std::string_view(self->upload_->chunk.data(), n))) return;
                              self->upload_read();
                            });
  }

  // Each window of an upload brings at least upload_min_rate bytes a second
  // on average (or the rest of the body); a slower one is cut with 408,
  // however it spaces its bytes.
  void start_upload_window() {
    window_bytes_ = 0;
    window_remaining_ = upload_ ? upload_->remaining : 0;
    body_timer_.expires_after(limits().upload_rate_window);
    body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->upload_) return;
      const double seconds = std::chrono::duration<double>(self->limits().upload_rate_window).count();
      const auto least = static_cast<std::uint64_t>(static_cast<double>(self->limits().upload_min_rate) * seconds);
      if (self->window_bytes_ >= std::min(least, self->window_remaining_)) return self->start_upload_window();
      self->body_late_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  // False when the upload was refused (the answer is on its way).
  bool upload_feed(std::string_view bytes) {
    upload_->remaining -= bytes.size();
    window_bytes_ += bytes.size();
    upload_received(bytes.size());
    try {
      upload_->reader->feed(bytes);
      return true;
    } catch (const MultipartError& e) {
      refuse_upload(e.status(), e.what());
    } catch (const std::exception& e) {
      core::log_error("api_repository_upload_backup: {}", e.what());
      refuse_upload(500, std::string("Błąd wgrywania: ") + e.what());
    }
    return false;
  }

  void upload_done() {
    body_timer_.cancel();
    release_upload_claim();
    std::unique_ptr<Upload> up = std::move(upload_);
    try {
      up->reader->finish();
    } catch (const MultipartError& e) {
      upload_ = std::move(up);
      return refuse_upload(e.status(), e.what());
    } catch (const std::exception& e) {
      upload_ = std::move(up);
      return refuse_upload(500, std::string("Błąd wgrywania: ") + e.what());
    }
    RawRequest raw = header_only();
    raw.streamed = true;
    raw.form = up->reader->fields();
    if (!up->reader->has_file()) {
      // Without a file part nothing is staged: the folder goes now.
      up->reader.reset();
      remove_staged_folder(up->dir);
      up->dir.clear();
    } else {
      UploadedFile f;
      f.field = "file";
      f.filename = up->reader->filename();
      f.content_type = up->reader->content_type();
      f.staged_path = up->path;
      f.staged_dir = up->dir;
      raw.files.push_back(std::move(f));
    }
    const std::string staged_path = up->path, staged_dir = up->dir;
    up->reader.reset();
    up->dir.clear();  // the view owns the folder now
    parser_.reset();
    dispatch_raw(std::move(raw), false, 11, false, [staged_path, staged_dir] {
      // A request that never reached the view leaves its staged file in
      // place: the folder goes with it.
      std::error_code ec;
      if (!staged_dir.empty() && std::filesystem::exists(staged_path, ec)) remove_staged_folder(staged_dir);
    });
  }

  // A lost connection: the staged folder goes with the upload.
  void abandon_upload() {
    upload_.reset();
    close_now();
  }

  void refuse_upload(int status, const std::string& message) {
    body_timer_.cancel();
    release_upload_claim();
    upload_.reset();
    parser_.reset();
    Response r = json_error(message, status);
    auto out = std::make_shared<Message>(to_message(std::move(r), false, 11, false));
    std::visit([&](auto& m) { write(out, m, true); }, *out);
  }

  // The room the body needs before its next read: what it holds, with room
  // for what one read can add, growing with what has arrived (twice it at
  // most), never past what its length or limit lets it reach. A body that
  // announces 16 MB and sends nothing holds nothing.
  std::uint64_t needed_reservation() {
    const auto& text = parser_->get().body();
    const std::uint64_t capacity = text.capacity();
    const std::uint64_t one_read = buffer_.max_size();
    const std::uint64_t size = text.size();
    const auto length = parser_->content_length();
    // The body's bytes can reach its Content-Length or, chunked, its limit.
    const std::uint64_t most = length ? *length : body_limit_;
    if (capacity >= std::min(most, size + one_read)) return std::max<std::uint64_t>(capacity, hold_.bytes());
    return std::min(most, std::max(size + one_read, 2 * size));
  }

  void read_body_some() {
    if (parser_->is_done()) return finish_body();
    // The deadline may have passed while no read was pending to cancel.
    if (body_late_) return refuse(408);
    // Nothing is charged for a body until its bytes come. A wait may wake
    // on a readiness that an earlier read already took (the reactor tells
    // it late on a loaded machine): it waits again, holding nothing.
    if (buffer_.size() == 0) {
      stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->body_read_failed(ec);
        if (!self->input_waiting()) return self->read_body_some();
        self->reserve_and_read();
      });
      return;
    }
    reserve_and_read();
  }

  // True when a read of the socket would not wait: bytes are there, the
  // peer has closed, or the socket holds an error (the read tells which).
  bool input_waiting() {
    beast::error_code ec;
    if (stream_.socket().available(ec) > 0 || ec) return true;
    char c;
    const ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void reserve_and_read() {
    const std::uint64_t need = needed_reservation();
    if (need <= hold_.bytes()) return read_body_now();
    reserve(need - hold_.bytes(), [self = shared_from_this(), need] {
      auto& text = self->parser_->get().body();
      grow_exactly(text, static_cast<std::size_t>(need));
      if (text.capacity() > self->hold_.bytes()) {
        const std::uint64_t extra = text.capacity() - self->hold_.bytes();
        self->server_->budget.force(extra);
        self->hold_.add(extra);
      }
      self->read_body_now();
    });
  }

  void finish_body() {
    body_timer_.cancel();
    dispatch();
  }

  void body_read_failed(beast::error_code ec) {
    if (body_late_) return refuse(408);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::operation_aborted) {
      return close_now();
    }
    refuse(400);
  }

  void read_body_now() {
    if (body_late_) return refuse(408);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->body_read_failed(ec);
      self->read_body_some();
    });
  }

  // Reserves `bytes` of the body budget, then runs `then` on this strand;
  // 503 when no room comes within the wait.
  void reserve(std::uint64_t bytes, std::function<void()> then) {
    auto& budget = server_->budget;
    if (hold_.bytes() + bytes > budget.capacity()) return refuse_busy();
    auto self = shared_from_this();
    auto ticket = budget.acquire(bytes, [self, bytes, then] {
      asio::post(self->stream_.get_executor(), [self, bytes, then] {
        self->budget_timer_.cancel();
        self->budget_ticket_.reset();
        self->hold_.add(bytes);
        // The body's deadline passed while the grant was on its way.
        if (self->body_late_) return self->refuse(408);
        then();
      });
    });
    if (!ticket) {
      hold_.add(bytes);
      return then();
    }
    budget_ticket_ = ticket;
    budget_timer_.expires_after(limits().budget_wait);
    budget_timer_.async_wait([self, ticket](beast::error_code ec) {
      if (ec) return;  // granted meanwhile
      if (self->server_->budget.cancel(ticket)) {
        self->budget_ticket_.reset();
        self->refuse_busy();
      }
    });
  }

  void refuse_busy() {
    body_timer_.cancel();
    parser_.reset();
    hold_.reset();
    Response r = error_page(503);
    r.set_header("Retry-After", std::to_string(std::max<long long>(
                                    1, std::chrono::duration_cast<std::chrono::seconds>(limits().budget_wait).count())));
    auto message = std::make_shared<Message>(to_message(std::move(r), false, 11, false));
    std::visit([&](auto& m) { write(message, m, true); }, *message);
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
    dispatch_raw(std::move(raw), head, req.version(), req.keep_alive());
  }

  // The lane of the request's rule (RequestLane).
  RequestLane lane_of(const RawRequest& raw) const {
    if (!server_->router) return RequestLane::general;
    RawRequest head;
    head.method = raw.method;
    head.target = raw.target;
    head.headers = raw.headers;
    Request probe(std::move(head), {}, false);
    const std::string method = probe.method() == "HEAD" ? "GET" : probe.method();
    const Rule* rule = server_->router->match(method, probe.path()).rule;
    if (!rule) return RequestLane::general;
    // The credentials pool takes the forms' posts; their pages are ordinary.
    if (rule->lane == RequestLane::credentials && method != "POST") return RequestLane::general;
    return rule->lane;
  }

  // An answer given on this strand, without a worker.
  void answer_here(Response&& r, bool head, unsigned version, bool keep_alive) {
    auto message =
        std::make_shared<Message>(to_message(std::move(r), head, version, keep_alive && !server_->stopping));
    std::visit([&](auto& m) { write(message, m, !m.keep_alive()); }, *message);
  }

  // Runs one whole request on a worker (or, by its rule's lane, on the
  // credentials pool or right here); `after` runs once it is answered.
  void dispatch_raw(RawRequest raw, bool head, unsigned version, bool keep_alive, std::function<void()> after = {}) {
    stream_.expires_never();
    const RequestLane lane = lane_of(raw);
    if (lane == RequestLane::io && raw.body.empty() && raw.files.empty() && !after) {
      if (std::optional<Response> r = server_->handle_quick(raw)) {
        hold_.reset();
        return answer_here(std::move(*r), head, version, keep_alive);
      }
    }
    asio::thread_pool* pool = &*server_->workers;
    std::shared_ptr<void> queued;
    if (lane == RequestLane::credentials) {
      // A bounded queue: past it the form is asked to come again.
      const std::size_t cap = server_->credential_threads + limits().credential_queue;
      if (server_->credential_queued.fetch_add(1) >= cap) {
        server_->credential_queued.fetch_sub(1);
        hold_.reset();
        Response busy = error_page(503);
        busy.set_header("Retry-After", "1");
        return answer_here(std::move(busy), head, version, false);
      }
      HttpServer::Impl* impl = server_;
      queued = std::shared_ptr<void>(nullptr, [impl](void*) { impl->credential_queued.fetch_sub(1); });
      pool = &*server_->credential_workers;
    }
    in_worker_ = true;
    server_->busy.fetch_add(1);
    asio::post(*pool, [self = shared_from_this(), raw = std::move(raw), hold = std::move(hold_), head, version,
                       keep_alive, after = std::move(after), queued = std::move(queued)]() mutable {
      std::shared_ptr<Message> message;
      try {
        Response r = self->server_->handle(std::move(raw));
        // The body is gone with the request: its bytes go back to the budget.
        hold.reset();
        // A stopping server closes the connection after this answer.
        message = std::make_shared<Message>(
            to_message(std::move(r), head, version, keep_alive && !self->server_->stopping));
      } catch (const std::exception& e) {
        core::log_error("HTTP worker: {}", e.what());
      } catch (...) {
        core::log_error("HTTP worker: unknown failure");
      }
      hold.reset();
      queued.reset();
      if (after) {
        try {
          after();
        } catch (...) {
        }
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
    hold_ = BudgetHold(&server_->budget);
  }

  // An answer from the I/O side itself (a limit), then close: a JSON client
  // (as far as the header read so far tells) gets it as JSON.
  void refuse(int status) {
    body_timer_.cancel();
    release_upload_claim();
    bool json = false;
    if (parser_ && parser_->is_header_done()) {
      try {
        json = Request(header_only(), {}, false).wants_json();
      } catch (const std::exception&) {
        // A header the request cannot be read from gets the page.
      }
    }
    parser_.reset();
    hold_.reset();
    Response r = json ? json_error(status_text(status), status) : error_page(status);
    auto message = std::make_shared<Message>(to_message(std::move(r), false, 11, false));
    std::visit([&](auto& m) { write(message, m, true); }, *message);
  }

  template <class Body>
  void write(std::shared_ptr<Message> holder, http::response<Body>& message, bool close) {
    auto serializer = std::make_shared<http::response_serializer<Body>>(message);
    write_some(std::move(holder), std::move(serializer), close);
  }

  // A file: the header, then the file's bytes handed to the kernel
  // (sendfile), so they are never copied through the process.
  void write(std::shared_ptr<Message> holder, http::response<LargeFileBody>& message, bool close) {
    auto serializer = std::make_shared<http::response_serializer<LargeFileBody>>(message);
    const int fd = message.body().native_handle();
    const auto offset = static_cast<off_t>(message.body().start());
    const std::uint64_t remain = message.body().size();
    stream_.expires_after(limits().write_timeout);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), holder, serializer, fd, offset, remain, close](
                                 beast::error_code ec, std::size_t) {
                               if (ec) return self->close_now();
                               self->send_file_pieces(holder, fd, offset, remain, close);
                             });
  }

  void send_file_pieces(std::shared_ptr<Message> holder, int fd, off_t offset, std::uint64_t remain, bool close) {
    beast::error_code ec;
    stream_.socket().native_non_blocking(true, ec);
    if (ec) return close_now();
    const int sock = stream_.socket().native_handle();
    std::uint64_t sent_now = 0;
    while (remain > 0) {
      if (sent_now >= (16u << 20)) {
        // A fast client does not keep this I/O thread from its other
        // connections: the rest follows as a new turn.
        asio::post(stream_.get_executor(), [self = shared_from_this(), holder, fd, offset, remain, close] {
          self->send_file_pieces(holder, fd, offset, remain, close);
        });
        return;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remain, 4u << 20));
      const ssize_t n = ::sendfile(sock, fd, &offset, want);
      if (n > 0) {
        remain -= static_cast<std::uint64_t>(n);
        sent_now += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket is full: wait until the client takes more, for as long
        // as one write may take.
        write_wait_timer_.expires_after(limits().write_timeout);
        write_wait_timer_.async_wait([self = shared_from_this()](beast::error_code e) {
          if (!e) self->close_now();
        });
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this(), holder, fd, offset, remain, close](beast::error_code e) {
                                      self->write_wait_timer_.cancel();
                                      if (e) return self->close_now();
                                      self->send_file_pieces(holder, fd, offset, remain, close);
                                    });
        return;
      }
      // An error, or a file shorter than the length already announced: the
      // answer cannot be completed.
      if (n < 0) core::log_error("send_file: {}", std::strerror(errno));
      return close_now();
    }
    if (close || server_->stopping) return close_gracefully();
    wait_for_next();
  }

  // A body from a source: the header, then the pieces of its transfer.
  void write(std::shared_ptr<Message> holder, SourceMessage& m, bool close) {
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(m.head);
    stream_.expires_after(limits().write_timeout);
    http::async_write(stream_, *serializer,
                      [self = shared_from_this(), holder, serializer, close, &m](beast::error_code ec, std::size_t) {
                        if (ec) return self->close_now();
                        self->start_transfer(std::move(m.source), m.size, close);
                      });
  }

  void start_transfer(std::shared_ptr<BodySource> source, std::uint64_t size, bool close) {
    transfer_close_ = close;
    auto transfer = std::make_shared<Transfer>(std::move(source), size);
    std::weak_ptr<Connection> weak = weak_from_this();
    auto executor = stream_.get_executor();
    transfer_ = transfer;
    const bool started = server_->add_transfer(transfer, [weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->pump();
      });
    });
    if (!started) return close_now();
    pump();
  }

  // Writes the next piece of the transfer, waits for one, or ends the answer.
  void pump() {
    // While it waits for a piece, the connection is held by itself alone.
    const std::shared_ptr<Connection> keep = std::move(waiting_self_);
    if (!transfer_) return;
    switch (transfer_->next(piece_)) {
      case Transfer::Next::wait:
        waiting_self_ = shared_from_this();
        return;
      case Transfer::Next::failed:
        return close_now();  // the client sees a body short of its length
      case Transfer::Next::end:
        transfer_.reset();
        piece_ = {};
        if (transfer_close_ || server_->stopping) return close_gracefully();
        return wait_for_next();
      case Transfer::Next::piece:
        break;
    }
    stream_.expires_after(limits().write_timeout);
    asio::async_write(stream_, asio::buffer(piece_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->pump();
    });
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
    // Let the peer read the answer: drain (and drop) what it still sends
    // for a moment.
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
    if (transfer_) {
      transfer_->cancel();
      transfer_.reset();
    }
    beast::error_code ec;
    budget_timer_.cancel();
    write_wait_timer_.cancel();
    body_timer_.cancel();
    release_upload_claim();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bytes read but not parsed yet; limited to a header block and a little
  HttpServer::Impl* server_;   // owns the I/O context this connection lives in
  // Declared before the parser: the body is freed before its bytes are
  // given back.
  BudgetHold hold_;
  std::optional<http::request_parser<ArrivingBody>> parser_;
  std::unique_ptr<Upload> upload_;
  // The download being written from a source, its piece on the wire.
  std::shared_ptr<Transfer> transfer_;
  std::vector<char> piece_;
  std::shared_ptr<Connection> waiting_self_;
  bool transfer_close_ = false;
  asio::steady_timer budget_timer_;
  std::shared_ptr<BodyBudget::Waiter> budget_ticket_;  // a reservation waiting for room
  asio::steady_timer write_wait_timer_;  // bounds a sendfile wait for a full socket
  // The body's deadline: the whole in-memory body, or an upload's rate
  // over each window. Past it the pending read is cancelled and answered 408.
  asio::steady_timer body_timer_;
  bool body_late_ = false;
  std::uint64_t window_bytes_ = 0;      // upload bytes received in the current window
  std::uint64_t window_remaining_ = 0;  // upload bytes left when it began
  // Bytes of the staging root claimed for the upload being received.
  std::uint64_t upload_claim_ = 0;
  std::optional<UploadShortfall> upload_short_;  // an upload the staging root has no room for
  std::uint64_t body_limit_ = 0;  // of the in-memory body being read
  std::string remote_;
  bool in_worker_ = false;  // touched only on the connection's strand
  bool evicted_ = false;    // under the server's mutex
  std::optional<std::list<Connection*>::iterator> waiting_pos_;  // under the server's mutex
};

bool HttpServer::Impl::evict_one_locked() {
  while (!waiting.empty()) {
    Connection* oldest = waiting.front();
    auto it = connections.find(oldest);
    auto alive = it == connections.end() ? nullptr : it->second.lock();
    if (!alive) {
      waiting.pop_front();
      continue;
    }
    alive->evict_locked();
    ++evicting;
    return true;
  }
  return false;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (!ec) {
      bool room = true;
      {
        std::lock_guard lock(self->mutex);
        const std::size_t open = self->connections.size() - std::min(self->evicting, self->connections.size());
        const std::size_t cap = self->connection_cap;
        const std::size_t margin = std::min(self->options.limits.eviction_margin, cap / 2);
        if (open + margin >= cap) {
          // Near the cap: the longest-waiting header makes room for this one.
          if (!self->evict_one_locked() && open >= cap) room = false;
        }
      }
      if (!room) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), self)->start();
      }
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else {
      // Out of descriptors (or another passing failure): free one and try
      // again shortly instead of spinning.
      {
        std::lock_guard lock(self->mutex);
        self->evict_one_locked();
      }
      self->accept_retry->expires_after(std::chrono::milliseconds(20));
      self->accept_retry->async_wait([self](beast::error_code e) {
        if (!e && !self->stopping) self->accept();
      });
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
  const std::vector<std::string> allowed = allowed_hosts();
  {
    std::lock_guard lock(hosts_mutex);
    hosts_seen = allowed;
  }
  if (!host_allowed(request.header("host"), allowed, is_wildcard(options.host))) {
    core::log_warning("Odrzucono żądanie {} {} z nieznanym nagłówkiem Host: {}", request.method(), request.path(),
                      request.header("host").substr(0, 200));
    r = error_page(421, "The request was sent to a host name this console does not serve.");
  } else {
    // Peers this request waits on bound its worker (core/peer_gate.hpp).
    const core::RequestPathScope on_request_path;
    r = router->dispatch(request);
    if (request.session_loaded() && request.session().modified() && request.signs_sessions()) {
      r.headers.emplace_back("Set-Cookie", session_cookie_header(request.session(), secret, secure));
      r.headers.emplace_back("Vary", "Cookie");
    }
  }
  add_security_headers(request, r);
  return r;
}

std::vector<std::string> HttpServer::Impl::allowed_hosts() const {
  std::vector<std::string> allowed = {options.host, "localhost", "127.0.0.1", "[::1]"};
  for (auto& name : options.extra_hosts ? options.extra_hosts() : configured_host_names()) allowed.push_back(std::move(name));
  return allowed;
}

std::optional<Response> HttpServer::Impl::handle_quick(const RawRequest& raw) const {
  if (!router) return std::nullopt;
  std::vector<std::string> allowed;
  {
    std::lock_guard lock(hosts_mutex);
    if (!hosts_seen) return std::nullopt;
    allowed = *hosts_seen;
  }
  bool secure = options.tls;
  const std::string peer = raw.remote_addr;
  Request request(RawRequest(raw), secret, false);
  if (!secure && is_loopback_peer(peer) && lower(core::trim(request.header("x-forwarded-proto"))) == "https")
    secure = true;
  request.set_secure(secure);
  // A refused Host is logged and answered by a worker.
  if (!host_allowed(request.header("host"), allowed, is_wildcard(options.host))) return std::nullopt;
  std::optional<Response> r = router->dispatch_quick(request);
  if (!r) return std::nullopt;
  add_security_headers(request, *r);
  return r;
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.threads == 0) impl_->options.threads = 1;
  if (impl_->options.io_threads == 0) impl_->options.io_threads = 1;
  impl_->budget.set_capacity(impl_->options.limits.body_budget_bytes);
  impl_->credential_threads = impl_->options.credential_threads
                                  ? std::min(impl_->options.credential_threads, impl_->options.threads)
                                  : std::max<std::size_t>(1, impl_->options.threads / 2);
  impl_->connection_cap = std::max<std::size_t>(1, impl_->options.limits.max_connections);
  impl_->accept_retry.emplace(impl_->ioc);
}

HttpServer::~HttpServer() {
  stop();
  if (impl_->workers) impl_->workers->join();
  if (impl_->credential_workers) impl_->credential_workers->join();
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
  // The cap stays below the descriptors this process may open (raised to
  // its hard limit), with room for files, database connections and pipes.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = std::min<rlim_t>(files.rlim_max, 1'048'576);
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 512)
      impl_->connection_cap = std::min<std::size_t>(impl_->connection_cap, files.rlim_cur - 256);
  }
  // Large blocks (request bodies) are mapped and unmapped on their own, so
  // that the memory of a burst of bodies returns to the system once freed
  // (a fixed threshold also stops the allocator from raising it after the
  // first large free).
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  return impl_->bound_port;
}

void HttpServer::run() {
  auto& impl = *impl_;
  if (!impl.acceptor.is_open()) throw core::RuntimeFailure("HttpServer::run before listen");
  impl.workers.emplace(impl.options.threads);
  impl.credential_workers.emplace(impl.credential_threads);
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
  impl.join_transfers();
  impl.workers->join();
  impl.credential_workers->join();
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

std::uint64_t HttpServer::body_bytes_reserved() const { return impl_->budget.used(); }

std::uint64_t HttpServer::upload_bytes_claimed() const {
  std::lock_guard lock(impl_->uploads_mutex);
  return impl_->upload_outstanding;
}

Response HttpServer::handle(RawRequest raw) const { return impl_->handle(std::move(raw)); }

}  // namespace quorvane::web
