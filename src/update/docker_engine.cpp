/*
 * Talks to the Docker Engine over its Unix socket by writing HTTP/1.1 requests and parsing the
 * replies. Each request opens its own Connection, sends a head and an optional body, reads one
 * answer and closes, so a DockerEngine keeps only the socket path and a default timeout. The
 * container and image calls build on that: they encode names into the path, turn unwanted statuses
 * into DockerEngineError and parse JSON where a result is needed. The remaining functions find the
 * container this process runs in, derive the settings of its replacement, and mask secrets in
 * error texts.
 */
#include "update/docker_engine.hpp"

#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <regex>

#include "core/json_read.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::update {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local_stream = beast::basic_stream<asio::local::stream_protocol>;

namespace {

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.001, seconds) * 1000));
}

// Runs one asynchronous socket operation to its end under its own deadline.
class Connection {
 public:
  // Serves one exchange: connect, then one or more writes, then read_answer. `timeout` applies to
  // each socket operation afresh, so a long upload may take far longer in total as long as every
  // step makes progress.
  Connection(const std::string& path, double timeout) : path_(path), stream_(ioc_), deadline_(to_ms(timeout)) {}
  ~Connection() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  void connect() {
    // lstat looks at the path itself, so a missing socket gets its own message before a connection
    // is tried. A link whose target is gone passes here and is caught by the not-found test after
    // the connect.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) throw DockerEngineError("docker.sock missing: " + path_);
    beast::error_code ec;
    stream_.expires_after(deadline_);
    stream_.async_connect(asio::local::stream_protocol::endpoint(path_), [&](beast::error_code e) { ec = e; });
    run();
    if (ec == asio::error::not_found || ec == beast::errc::no_such_file_or_directory)
      throw DockerEngineError("docker.sock missing: " + path_);
    if (ec) system_failure(ec);
  }

  void write(std::string_view bytes) {
    beast::error_code ec;
    stream_.expires_after(deadline_);
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                      [&](beast::error_code e, std::size_t) { ec = e; });
    run();
    if (ec) system_failure(ec);
  }

  // Reads until the parser has a whole message, which may take many reads. An answer beyond the
  // body or header limit fails in the parser and is not collected further.
  EngineAnswer read_answer() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxEngineAnswer);
    parser.header_limit(64 * 1024);
    // Records whether bytes of an answer arrived, which separates an Engine that closed without
    // answering from one whose reply broke off.
    bool any = false;
    while (!parser.is_done()) {
      beast::error_code ec;
      std::size_t got = 0;
      stream_.expires_after(deadline_);
      http::async_read_some(stream_, buffer_, parser, [&](beast::error_code e, std::size_t n) {
        ec = e;
        got = n;
      });
      run();
      if (got > 0) any = true;
      if (!ec) continue;
      if (ec == http::error::end_of_stream && !any && buffer_.size() == 0)
        throw DockerEngineError("docker.sock: the Engine closed the connection without an answer");
      // Compares the category, not single codes, so every HTTP error of the parser, an exceeded
      // limit included, is reported as a protocol error. The case of no answer at all has the same
      // category and must be tested before this.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() || ec == http::error::partial_message)
        throw DockerProtocolError("Engine reply is not valid HTTP: " + ec.message());
      if (ec == asio::error::eof) {
        if (!any) throw DockerEngineError("docker.sock: the Engine closed the connection without an answer");
        throw DockerProtocolError("Engine reply cut short");
      }
      // What is left are socket errors and the expired deadline.
      system_failure(ec);
    }
    auto message = parser.release();
    EngineAnswer answer;
    answer.status = static_cast<int>(message.result_int());
    for (const auto& field : message) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    answer.body = std::move(message.body());
    return answer;
  }

 private:
  void run() {
    // An io_context stays stopped once it has run out of work; without restart the second
    // operation on this connection would never be carried out.
    ioc_.restart();
    ioc_.run();
  }
  [[noreturn]] void system_failure(const beast::error_code& ec) {
    if (ec == beast::error::timeout) throw DockerEngineError("docker.sock: timed out");
    throw DockerEngineError("docker.sock: " + ec.message());
  }

  std::string path_;
  // Must be declared before stream_, which is built on it: members are constructed in order of
  // declaration and destroyed in reverse.
  asio::io_context ioc_;
  local_stream stream_;
  std::chrono::milliseconds deadline_;
  // Keeps bytes read from the socket but not yet used by the parser, so it has to outlive the
  // single reads.
  beast::flat_buffer buffer_;
};

// Leaves the head open: the callers add their own headers and the blank line that ends it.
// HTTP/1.1 demands a Host header, although a Unix socket has no host name.
std::string head_of(const std::string& method, const std::string& path) {
  return method + " " + std::string(API_PREFIX) + path + " HTTP/1.1\r\nHost: localhost\r\n";
}

// A line break within the method, path or content type would end the header line early and let the
// rest be read as further headers.
void check_request_text(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos)
    throw DockerEngineError("invalid Engine request");
}

}  // namespace

// A variable that is unset, empty or made of blanks gives the default path.
std::string docker_socket_path() {
  const char* v = std::getenv("QUORV_DOCKER_SOCK");
  const std::string t = core::trim(v != nullptr ? v : "");
  return t.empty() ? std::string(DEFAULT_SOCK) : t;
}

bool docker_socket_usable(const std::string& path) {
  const std::string p = path.empty() ? docker_socket_path() : path;
  struct stat st {};
  // A link to nothing counts as nothing there: no connection is tried.
  if (::stat(p.c_str(), &st) != 0) return false;
  try {
    return DockerEngine(p, 5).ping();
  } catch (const std::exception& e) {
    core::log_debug("docker socket ping failed: {}", e.what());
    return false;
  }
}

DockerEngine::DockerEngine(std::string socket_path, double timeout)
    : socket_path_(std::move(socket_path)), timeout_(timeout) {}

// Never throws: a failed connection, a timeout or an odd answer all count as "not there". The
// short limit keeps a hanging Engine from holding up the caller for the usual timeout.
bool DockerEngine::ping() const {
  try {
    const EngineAnswer a = request("GET", "/_ping", std::nullopt, {}, 8);
    return a.status == 200 && core::trim(a.body) == "OK";
  } catch (...) {
    return false;
  }
}

// Returns whatever status the Engine gave; judging it is left to the caller. It throws only when
// the request text is invalid or the exchange itself fails.
EngineAnswer DockerEngine::request(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& body, const std::string& content_type,
                                   double timeout) const {
  check_request_text(method);
  check_request_text(path);
  check_request_text(content_type);
  std::string head = head_of(method, path);
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  if (body) head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  else if (method == "POST" || method == "PUT") head += "Content-Length: 0\r\n";
  // Each call uses a fresh socket, so the Engine is asked to close it after answering.
  head += "Connection: close\r\n\r\n";
  // A timeout of zero or less means the one given to the constructor.
  Connection conn(socket_path_, timeout > 0 ? timeout : timeout_);
  conn.connect();
  conn.write(head);
  if (body && !body->empty()) conn.write(*body);
  return conn.read_answer();
}

// Sends a body of known length piece by piece, so a large file need not be held in memory.
// `next_piece` receives the number of bytes already sent, `after_piece` the new total once the
// piece has been written.
EngineAnswer DockerEngine::request_streamed(const std::string& method, const std::string& path,
                                            const std::string& content_type, std::uint64_t length,
                                            const std::function<std::string(std::uint64_t)>& next_piece,
                                            const std::function<void(std::uint64_t)>& after_piece,
                                            double timeout) const {
  check_request_text(method);
  check_request_text(path);
  check_request_text(content_type);
  std::string head = head_of(method, path);
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  Connection conn(socket_path_, timeout > 0 ? timeout : timeout_);
  conn.connect();
  conn.write(head);
  std::uint64_t sent = 0;
  while (sent < length) {
    const std::string piece = next_piece(sent);
    // The announced length cannot be changed any more. An empty piece would loop forever and one
    // that is too long would overrun the body: with length 10 and 8 bytes sent, a piece of 3 is
    // refused.
    if (piece.empty() || piece.size() > length - sent) throw DockerEngineError("upload source changed while sending");
    conn.write(piece);
    sent += piece.size();
    if (after_piece) after_piece(sent);
  }
  return conn.read_answer();
}

namespace {

nlohmann::ordered_json parse_strict(const std::string& body) {
  if (!core::is_valid_utf8(body)) throw std::runtime_error("Engine answer is not UTF-8");
  // Engine answers are bounded in size already; their nesting is bounded here.
  auto v = core::read_ordered_json(body, core::JsonLimits{core::kMaxJsonDepth, std::numeric_limits<std::size_t>::max()});
  if (!v) throw std::runtime_error("Engine answer is not JSON");
  return std::move(*v);
}

// The replacement is unambiguous because a real "+" has been encoded before: "a b+c" becomes
// "a%20b%2Bc" and then "a+b%2Bc". The key is not encoded, so it must be plain text.
std::string form_pair(const std::string& key, std::string_view value) {
  std::string out = key + "=";
  for (char c : percent_encode(value)) out += c;
  // Form encoding writes the blank as "+".
  return core::replace_all(out, "%20", "+");
}

std::string container_path(const std::string& name_or_id) { return "/containers/" + percent_encode(name_or_id); }

// Strings come back without quotes and null as "", while other values give their JSON text.
std::string json_text(const nlohmann::ordered_json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a character outside ASCII becomes several groups: "é" in UTF-8 gives
  // "%C3%A9". The unsigned type matters, as a negative char would be invalid for isalnum and as an
  // index into `hex`.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

nlohmann::ordered_json DockerEngine::list_containers(bool all_containers) const {
  const EngineAnswer a = request("GET", std::string("/containers/json?") + form_pair("all", all_containers ? "1" : "0"));
  raise_http(a.status, a.body, "list containers");
  nlohmann::ordered_json v = parse_strict(a.body);
  // An answer that is valid JSON but no array counts as no containers, so callers can loop over
  // the result directly.
  return v.is_array() ? v : nlohmann::ordered_json::array();
}

nlohmann::ordered_json DockerEngine::inspect_container(const std::string& name_or_id) const {
  const EngineAnswer a = request("GET", container_path(name_or_id) + "/json");
  // Tested before raise_http so that an absent container gets a plain message of its own.
  if (a.status == 404) throw DockerEngineError("container not found: " + name_or_id);
  raise_http(a.status, a.body, "inspect container");
  return parse_strict(a.body);
}

void DockerEngine::stop_container(const std::string& name_or_id, double timeout_s) const {
  const long long t = static_cast<long long>(timeout_s);
  // The Engine answers only after the container has stopped, which may take the full grace period.
  // The socket therefore waits at least 15 seconds longer: a grace of 30 gives 45, or timeout_ if
  // that is larger.
  const EngineAnswer a = request("POST", container_path(name_or_id) + "/stop?t=" + std::to_string(t), std::nullopt,
                                 {}, std::max(timeout_, timeout_s + 15));
  // 304 means already stopped and 404 means gone; either way nothing is left running, so both
  // count as success.
  if (a.status == 304 || a.status == 404) return;
  raise_http(a.status, a.body, "stop container");
}

void DockerEngine::rename_container(const std::string& name_or_id, const std::string& new_name) const {
  const EngineAnswer a = request("POST", container_path(name_or_id) + "/rename?" + form_pair("name", new_name));
  raise_http(a.status, a.body, "rename container");
}

void DockerEngine::remove_container(const std::string& name_or_id, bool force) const {
  const EngineAnswer a = request("DELETE", container_path(name_or_id) + "?" + form_pair("force", force ? "1" : "0"));
  // A container that is already gone is the wanted result, so removing twice does no harm.
  if (a.status == 404) return;
  raise_http(a.status, a.body, "remove container");
}

void DockerEngine::start_container(const std::string& name_or_id) const {
  const EngineAnswer a = request("POST", container_path(name_or_id) + "/start");
  // 304 means the container is running already.
  if (a.status == 304) return;
  raise_http(a.status, a.body, "start container");
}

std::string DockerEngine::create_container(const std::string& name, const nlohmann::ordered_json& spec) const {
  // The JSON text as the Engine API examples write it: ", " and ": ".
  const std::string body = core::python_json_dump(spec, true);
  const EngineAnswer a = request("POST", "/containers/create?" + form_pair("name", name), body, "application/json");
  raise_http(a.status, a.body, "create container");
  const nlohmann::ordered_json v = parse_strict(a.body);
  std::string id = v.is_object() && v.contains("Id") ? core::trim(json_text(v["Id"])) : std::string();
  // A success status without an Id is still a failure, so callers never receive an empty Id.
  if (id.empty()) throw DockerEngineError("create container: missing Id");
  return id;
}

nlohmann::ordered_json DockerEngine::inspect_image(const std::string& name) const {
  // "/", ":" and "@" stay as they are because they separate the parts of an image reference within
  // the path.
  const EngineAnswer a = request("GET", "/images/" + percent_encode(name, "/:@") + "/json");
  if (a.status == 404) throw DockerEngineError("image not found: " + name);
  raise_http(a.status, a.body, "inspect image");
  return parse_strict(a.body);
}

// The reference travels in the query and the request has no body. The answer is read to its end
// before anything is reported, so `progress` is called once, with 100.
void DockerEngine::pull_image(const std::string& image, const std::function<void(int, const std::string&)>& progress,
                              double timeout) const {
  // A reference pinned by digest comes back whole with an empty tag, so the request then carries
  // "tag=" without a value.
  const auto [repo, tag] = split_image(image);
  const EngineAnswer a =
      request("POST", "/images/create?" + form_pair("fromImage", repo) + "&" + form_pair("tag", tag), std::nullopt, {}, timeout);
  if (a.status != 200 && a.status != 204)
    throw DockerEngineError(mask_engine_text("docker pull HTTP " + std::to_string(a.status) + ": " +
                                             core::python_bytes_repr(std::string_view(a.body).substr(0, 400))));
  if (progress) progress(100, "docker pull " + image);
}

std::string DockerEngine::load_image(const std::string& tar_path,
                                     const std::function<void(int, const std::string&)>& progress,
                                     double timeout) const {
  // Taken before the upload because the head announces it. A file that shrinks meanwhile yields an
  // empty piece and one that grows a piece that is too long; request_streamed stops on both.
  const std::uint64_t size = std::filesystem::file_size(tar_path);
  std::ifstream in;
  std::string buffer(1048576, '\0');
  const EngineAnswer a = request_streamed(
      "POST", "/images/load", "application/x-tar", size,
      [&](std::uint64_t) {
        // Opened at the first piece, so after the connection stands; a missing Engine is thus
        // reported without the file being opened.
        if (!in.is_open()) {
          in.open(tar_path, std::ios::binary);
          if (!in) throw std::system_error(errno, std::generic_category(), "open " + tar_path);
        }
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short, so gcount gives the real length and not the size of the
        // buffer.
        return std::string(buffer.data(), static_cast<std::size_t>(in.gcount()));
      },
      [&](std::uint64_t sent) {
        if (!progress || size == 0) return;
        // Held at 99 because the Engine has yet to answer after the last byte; 100 follows once
        // the answer has been read. For a file of 3 MiB the first piece gives 33.
        const int pct = std::min(99, static_cast<int>(static_cast<double>(sent) * 100.0 / static_cast<double>(size)));
        progress(pct, "docker load " + std::to_string(pct) + "%");
      },
      timeout);
  if (a.status != 200 && a.status != 204)
    throw DockerEngineError(mask_engine_text("docker load HTTP " + std::to_string(a.status) + ": " +
                                             core::python_bytes_repr(std::string_view(a.body).substr(0, 400))));
  // A success status can still come with an error in the body; parse_loaded_image throws for that.
  // The name is empty when the answer gives none.
  const std::string name = parse_loaded_image(core::u32_to_utf8(core::utf8_to_u32(a.body)));
  if (progress) progress(100, core::trim("docker load ok " + name));
  return name;
}

namespace {

// false and 0 do not count as empty, so spec_from_inspect carries such settings over instead of
// dropping them.
bool empty_value(const nlohmann::ordered_json* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

// The pointer leads into `obj`, so it is valid only while that object lives unchanged; do not pass
// a temporary.
const nlohmann::ordered_json* member_of(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Returns a copy that is an object in every case, which lets calls be nested without tests in
// between.
nlohmann::ordered_json object_member(const nlohmann::ordered_json& obj, const char* key) {
  const nlohmann::ordered_json* v = member_of(obj, key);
  return empty_value(v) || !v->is_object() ? nlohmann::ordered_json::object() : *v;
}

// Holds an empty function until detail::set_host_name_source sets one; host_name asks the system
// while it is empty.
std::function<std::string()>& host_name_source() {
  static std::function<std::string()> source;
  return source;
}

std::string host_name() {
  if (host_name_source()) return core::trim(host_name_source()());
  char buf[256] = {0};
  // The last byte of the zeroed buffer is withheld from the call, so the text ends in a zero even
  // if a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return core::trim(buf);
}

// Only the host settings listed here reach the new container; a setting left out falls back to the
// Engine's default. NetworkMode is missing on purpose, as spec_from_inspect treats it by cases.
const char* const kHostConfigKeep[] = {
    "AutoRemove", "Binds",       "CapAdd",     "CapDrop",      "CgroupnsMode",   "CpuShares",     "CpusetCpus",
    "DeviceRequests", "Devices", "Dns",        "DnsOptions",   "DnsSearch",      "ExtraHosts",    "GroupAdd",
    "IpcMode",    "LogConfig",   "Memory",     "MemorySwap",   "Mounts",         "NanoCpus",      "PidMode",
    "PortBindings", "Privileged", "PublishAllPorts", "ReadonlyRootfs", "RestartPolicy", "Runtime", "SecurityOpt",
    "ShmSize",    "Sysctls",     "Tmpfs",      "UTSMode",      "Ulimits"};

}  // namespace

namespace detail {
void set_host_name_source(std::function<std::string()> source) { host_name_source() = std::move(source); }
}  // namespace detail

// Tries the configured container name first and then looks for the container that fits this
// machine's host name. A failed inspection only moves the search on, but an error from
// list_containers reaches the caller.
std::optional<nlohmann::ordered_json> find_self_container(const DockerEngine& engine) {
  const std::string host = host_name();
  const char* configured = std::getenv("QUORV_CONTAINER_NAME");
  const std::string name = core::trim(configured != nullptr && *configured != '\0' ? configured : "quorvane");
  try {
    return engine.inspect_container(name);
  } catch (const DockerEngineError&) {
  }
  if (host.empty()) return std::nullopt;
  for (const auto& entry : engine.list_containers(true)) {
    const nlohmann::ordered_json* id_v = member_of(entry, "Id");
    const std::string id = empty_value(id_v) ? std::string() : json_text(*id_v);
    const nlohmann::ordered_json* names_v = member_of(entry, "Names");
    const nlohmann::ordered_json names = empty_value(names_v) || !names_v->is_array() ? nlohmann::ordered_json::array() : *names_v;
    // Docker uses the first 12 characters of the Id as host name unless told otherwise. The test
    // works both ways: the Id may begin with the host name, or a longer host name with those 12
    // characters.
    if (!id.empty() && (id.rfind(host, 0) == 0 || host.rfind(id.substr(0, 12), 0) == 0)) {
      try {
        return engine.inspect_container(id);
      } catch (const DockerEngineError&) {
        continue;
      }
    }
    for (const auto& n : names) {
      std::string text = json_text(n);
      // Names are listed with a leading slash, so "/quorvane" has to lose it before it can equal a
      // host name.
      const auto first = text.find_first_not_of('/');
      text = first == std::string::npos ? std::string() : text.substr(first);
      if (text != host) continue;
      try {
        return engine.inspect_container(id);
      } catch (const DockerEngineError&) {
      }
    }
  }
  return std::nullopt;
}

// Builds the create request for a container that replaces the inspected one: the same settings
// with another image. Missing or empty members get a fallback, so an incomplete `info` still gives
// a complete request.
nlohmann::ordered_json spec_from_inspect(const nlohmann::ordered_json& info, const std::string& new_image) {
  const nlohmann::ordered_json cfg = object_member(info, "Config");
  const nlohmann::ordered_json old_host = object_member(info, "HostConfig");
  const nlohmann::ordered_json networks = object_member(object_member(info, "NetworkSettings"), "Networks");
  nlohmann::ordered_json host = nlohmann::ordered_json::object();
  for (const char* key : kHostConfigKeep) {
    const nlohmann::ordered_json* v = member_of(old_host, key);
    if (!empty_value(v)) host[key] = *v;
  }
  if (host.contains("Binds") && host.contains("Mounts")) host.erase("Mounts");
  const nlohmann::ordered_json* mode_v = member_of(old_host, "NetworkMode");
  const std::string mode = empty_value(mode_v) ? std::string() : json_text(*mode_v);
  // These modes use the host's network, none, or that of another container, so they are passed on
  // as they are and no endpoints are sent. For other modes the list of networks below takes over.
  const bool special = mode == "host" || mode == "none" || mode.rfind("container:", 0) == 0;
  if (special) host["NetworkMode"] = mode;
  bool socket_bound = false;
  if (host.contains("Binds") && host["Binds"].is_array())
    for (const auto& b : host["Binds"])
      if (json_text(nlohmann::ordered_json(b)).find("docker.sock") != std::string::npos) socket_bound = true;
  auto cfg_or = [&](const char* key, nlohmann::ordered_json fallback) {
    const nlohmann::ordered_json* v = member_of(cfg, key);
    return empty_value(v) ? fallback : *v;
  };
  // Strictly a JSON true; a missing member or one of another type counts as false.
  auto cfg_true = [&](const char* key) {
    const nlohmann::ordered_json* v = member_of(cfg, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  nlohmann::ordered_json spec = nlohmann::ordered_json::object();
  spec["Image"] = new_image;
  spec["Env"] = cfg_or("Env", nlohmann::ordered_json::array());
  spec["Cmd"] = cfg_or("Cmd", nullptr);
  spec["Entrypoint"] = cfg_or("Entrypoint", nullptr);
  spec["Labels"] = cfg_or("Labels", nlohmann::ordered_json::object());
  spec["WorkingDir"] = cfg_or("WorkingDir", "");
  spec["ExposedPorts"] = cfg_or("ExposedPorts", nlohmann::ordered_json::object());
  spec["Hostname"] = cfg_or("Hostname", "");
  // A container that has the Docker socket bound runs as root, whatever user was set before, so
  // that it can open the socket.
  spec["User"] = socket_bound ? nlohmann::ordered_json("0:0") : cfg_or("User", "");
  spec["Tty"] = cfg_true("Tty");
  spec["OpenStdin"] = cfg_true("OpenStdin");
  spec["StopSignal"] = cfg_or("StopSignal", "SIGTERM");
  spec["HostConfig"] = std::move(host);
  if (!special && !networks.empty()) {
    nlohmann::ordered_json endpoints = nlohmann::ordered_json::object();
    // Only the names of the networks are kept; the empty endpoints leave the rest for the Engine
    // to assign.
    for (auto it = networks.begin(); it != networks.end(); ++it) endpoints[it.key()] = nlohmann::ordered_json::object();
    spec["NetworkingConfig"] = {{"EndpointsConfig", std::move(endpoints)}};
  }
  return spec;
}

// Splits a reference into repository and tag. A colon marks a tag only after the last slash, since
// one before it belongs to a port: "localhost:5000/app" gives tag "latest",
// "localhost:5000/app:1.2" gives "1.2".
std::pair<std::string, std::string> split_image(std::string_view image) {
  const std::string t = core::trim(image);
  if (t.empty()) return {"", "latest"};
  if (t.find("@sha256:") != std::string::npos) return {t, ""};
  const auto slash = t.rfind('/');
  const auto colon = t.rfind(':');
  // A missing character counts as position -1, so "app:2" has its colon at 3 > -1 and is split,
  // while "app" compares -1 with -1 and gets "latest".
  const long long s = slash == std::string::npos ? -1 : static_cast<long long>(slash);
  const long long c = colon == std::string::npos ? -1 : static_cast<long long>(colon);
  if (c > s) return {t.substr(0, colon), t.substr(colon + 1)};
  return {t, "latest"};
}

// Accepts both answer forms, one JSON object per line or plain text. If several images are
// reported the last one wins, and with none the result is empty. "Loaded image ID:" does not
// contain the marker, so an image without a name yields no result.
std::string parse_loaded_image(std::string_view text) {
  std::string name;
  static const std::string marker = "Loaded image:";
  // Lines end at LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS.
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    std::size_t skip = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      skip = 1;
    } else if (c == '\r') {
      skip = k + 1 < text.size() && text[k + 1] == '\n' ? 2 : 1;
    } else if (c == 0xc2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) == 0x85) {
      skip = 2;
    } else if (c == 0xe2 && k + 2 < text.size() && static_cast<unsigned char>(text[k + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[k + 2]) == 0xa8 || static_cast<unsigned char>(text[k + 2]) == 0xa9)) {
      skip = 3;
    }
    if (skip == 0) {
      current += static_cast<char>(c);
      continue;
    }
    lines.push_back(std::move(current));
    // A string that was moved from has no defined content, so it is emptied before the next line
    // is collected.
    current.clear();
    // The loop adds the last step itself: for CR LF at 5, skip is 2, k becomes 6 and the next
    // round starts at 7.
    k += skip - 1;
  }
  lines.push_back(std::move(current));
  for (const std::string& raw : lines) {
    const std::string line = core::trim(raw);
    if (line.empty()) continue;
    nlohmann::ordered_json v;
    if (auto read = core::read_ordered_json(line)) {
      v = std::move(*read);
    } else {
      // A line that is not JSON is searched for the marker directly: "Loaded image: app:1.2" gives
      // "app:1.2".
      const auto at = line.find(marker);
      if (at != std::string::npos) name = core::trim(line.substr(at + marker.size()));
      continue;
    }
    if (!v.is_object()) continue;
    auto present = [&](const char* key) {
      return v.contains(key) && !v[key].is_null() && !(v[key].is_string() && v[key].get<std::string>().empty()) &&
             !(v[key].is_object() && v[key].empty());
    };
    const std::string said = present("stream") ? json_text(v["stream"]) : present("status") ? json_text(v["status"]) : "";
    const auto at = said.find(marker);
    if (at != std::string::npos) name = core::trim(said.substr(at + marker.size()));
    // An error ends the parse even when an earlier line already named an image, so a load that
    // failed halfway is not taken for a success.
    if (present("error")) throw DockerEngineError(mask_engine_text(json_text(v["error"])));
    if (present("errorDetail")) throw DockerEngineError(mask_engine_text(json_text(v["errorDetail"])));
  }
  return core::trim(name);
}

void DockerEngine::raise_http(int status, std::string_view body, std::string_view what) {
  if (status >= 200 && status < 300) return;
  // At most 400 bytes of the answer enter the message, which keeps a long error page out of the
  // job record and the log.
  const std::string cut(body.substr(0, std::min<std::size_t>(400, body.size())));
  const std::string text = core::u32_to_utf8(core::utf8_to_u32(cut));
  throw DockerEngineError(mask_engine_text(std::string(what) + " HTTP " + std::to_string(status) + ": " + text));
}

// Masks in two steps: first the values of the given "NAME=value" entries wherever they occur, then
// whatever follows a secret-looking QUORV_ name, which also works with an empty `env`.
std::string mask_engine_text(std::string_view text, const std::vector<std::string>& env) {
  std::string out(text);
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = entry.substr(eq + 1);
    // Values of one or two characters are left alone, since replacing a value such as "1" would
    // garble the whole text.
    if (value.size() >= 3) out = core::replace_all(out, value, "***");
  }
  // The value ends at white space, a quote, a comma or a closing bracket, so the text around it
  // survives: "QUORV_API_TOKEN=x1, next" becomes "QUORV_API_TOKEN=***, next".
  static const std::regex secret(R"((QUORV_[A-Z0-9_]*(?:PASSWORD|PASS|KEY|SECRET|TOKEN)[A-Z0-9_]*=)[^\s"',\]}]*)");
  return std::regex_replace(out, secret, "$1***");
}

}  // namespace quorvane::update
