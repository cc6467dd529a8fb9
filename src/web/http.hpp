// HTTP layer: requests, responses and the router every view plugs into.
//
// The server (web/http_server.hpp) speaks HTTP through Boost.Beast; this
// header hides it behind a small vocabulary that reads like the route table. A feature folder exports
// `void register_routes(Router&)` and adds its rules with `Router::add`; a
// view is a function `Response(Request&)` that reads the request (path
// values, query, form, files, JSON body, session) and returns a Response
// built by one of the helpers below (json_response, redirect, render,
// send_file, text_response) or throws HttpError through abort().
//
// Dispatch of one request (Router::dispatch): match the path and method;
// run the before-request hooks (also for unmatched paths, with an empty
// endpoint); answer a routing failure (404, or 405 with Allow); answer
// OPTIONS with Allow; refuse a state-changing request from another origin
// (403); call the view. HEAD runs the GET view and drops the body. An
// exception that is not an HttpError is logged and answered by the status-500
// handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"

namespace quorvane::web {

class Session;
class Router;

// ---------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------

// One uploaded file of a multipart form.
struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // file name as the browser sent it (untrusted)
  std::string content_type;
  std::string content;       // the bytes (the body is read whole, within its limit)
  // Set when the server wrote the part to disk as it arrived: the staged file
  // and the private folder that holds it (`content` stays empty). The view
  // owns the folder from then on.
  std::string staged_path;
  std::string staged_dir;
};

// A request as the server read it off the connection: method, target
// ("/path?query" as sent), headers in arrival order, the whole body and the
// peer address.
struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;
  // A body the server streamed to disk (BodyIntake::staged_upload): its
  // staged files and form fields stand in for `body`.
  bool streamed = false;
  std::vector<UploadedFile> files;
  std::vector<std::pair<std::string, std::string>> form;
};

// Deepest nesting of arrays and objects a JSON body may have (the core reader's).
using core::json_nesting_exceeds;
using core::kMaxJsonDepth;

class Request {
 public:
  // Built by the server from what it read. `secure` tells whether the
  // connection came over TLS (or a trusted proxy says it did).
  Request(RawRequest raw, std::string secret_key, bool secure);
  // A request made by hand (tests): method, path, query string without "?".
  Request(std::string method, std::string path, std::string query = {});
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  // Endpoint name of the matched rule; empty when no rule matched.
  const std::string& endpoint() const { return endpoint_; }

  // Path values of the matched rule, as text ("<int:x>" values are digits).
  const std::map<std::string, std::string>& view_args() const { return view_args_; }
  // Path value `name` as text; throws InvalidValueError when absent.
  const std::string& view_arg(const std::string& name) const;
  // Path value `name` of an "<int:...>" rule as a number.
  std::int64_t view_arg_int(const std::string& name) const;

  // Query string parameter (first occurrence), nullopt when absent.
  std::optional<std::string> arg(const std::string& name) const;
  // Query parameter or `fallback` when absent.
  std::string arg_or(const std::string& name, std::string fallback = {}) const;
  // All values of a repeated query parameter, in order.
  std::vector<std::string> args(const std::string& name) const;

  // Form field of an urlencoded or multipart body (first occurrence).
  std::optional<std::string> form(const std::string& name) const;
  std::string form_or(const std::string& name, std::string fallback = {}) const;
  std::vector<std::string> form_list(const std::string& name) const;
  // Uploaded file of a multipart body; nullptr when absent.
  const UploadedFile* file(const std::string& name) const;

  // The body parsed as JSON when the content type is application/json (or
  // `force`); nullopt when absent or not valid JSON.
  std::optional<core::json> json(bool force = false) const;
  // The body as JSON the way a JSON view reads it: a content type that is
  // not JSON aborts with 415, malformed JSON with 400.
  core::json get_json() const;
  const std::string& body() const { return body_; }
  bool is_json() const;

  // Header by case-insensitive name; empty text when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // Cookie value; nullopt when absent.
  std::optional<std::string> cookie(const std::string& name) const;

  // Peer address of the connection ("" when unknown).
  const std::string& remote_addr() const { return remote_addr_; }
  // "http" or "https".
  std::string scheme() const { return secure_ ? "https" : "http"; }
  bool is_secure() const { return secure_; }
  // Host header in lower case, with the default port of the scheme removed.
  std::string host() const;
  // Scheme, host and path: "http://host/path".
  std::string base_url() const;
  // Full URL with the query string.
  std::string url() const;
  // True for callers that expect JSON answers: an "/api/" path, a JSON body,
  // an Accept header preferring application/json, or X-Requested-With.
  bool wants_json() const;

  // The signed-cookie session of this request (read lazily).
  Session& session();
  const Session& session() const;

  // Per-request values that hooks hand to views (for example the user record).
  core::json& context() { return context_; }

  // --- used by the router and by tests ---
  void set_endpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }
  void set_view_args(std::map<std::string, std::string> v) { view_args_ = std::move(v); }
  void set_header(const std::string& name, std::string value);
  void set_body(std::string body, std::string content_type);
  void set_form(std::multimap<std::string, std::string> fields);
  // The uploaded files of the body (the streamed upload; tests). Keeps the
  // form fields already set.
  void set_files(std::vector<UploadedFile> files);
  void set_remote_addr(std::string a) { remote_addr_ = std::move(a); }
  void set_secure(bool s) { secure_ = s; }
  void set_secret_key(std::string k);
  // Whether this console has a secret to sign sessions with (none: it could
  // not read or store the one its consoles share, and signs nobody in).
  bool signs_sessions() const { return !secret_key_.empty(); }
  bool session_loaded() const { return session_ != nullptr; }

 private:
  std::string method_, path_, query_, body_, remote_addr_, endpoint_;
  std::map<std::string, std::string> view_args_;
  std::multimap<std::string, std::string> query_params_;
  std::multimap<std::string, std::string> headers_;  // keys lower case
  mutable std::optional<std::multimap<std::string, std::string>> form_;
  mutable std::optional<std::vector<UploadedFile>> files_;
  bool secure_ = false;
  std::string secret_key_;
  mutable std::unique_ptr<Session> session_;
  core::json context_ = core::json::object();
  void parse_form() const;
};

// ---------------------------------------------------------------------------
// Response
// ---------------------------------------------------------------------------

inline constexpr const char* kHtmlType = "text/html; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kJsonType = "application/json";

// An open file descriptor that a response body is read from (closed when the
// last holder lets go). Its name may already be gone from the file system.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A response body read in order from a slow source (a file on a share, an
// object store). The server reads it on a transfer thread of the download's
// own, a few megabytes ahead of what the client has taken.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `size` bytes; 0 at the end. Throws on failure (the connection is
  // then closed short of the announced length).
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = kHtmlType;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed from this file (send_file) instead of `body`.
  std::optional<std::filesystem::path> file;
  std::uint64_t file_size = 0;
  // When set, the body is the whole file behind this descriptor (send_open_file).
  std::shared_ptr<OpenFile> open_file;
  // When set, the body is `source_size` bytes of this source (send_source).
  std::shared_ptr<BodySource> source;
  std::uint64_t source_size = 0;

  // Adds or replaces a header (case-insensitive name).
  Response& set_header(const std::string& name, std::string value);
  // Header value, empty when absent.
  std::string header(const std::string& name) const;
};

// The JSON writer of every JSON answer: object members in ascending order of
// their names, characters outside ASCII as \u escapes, compact, a line feed
// at the end.
std::string dump_json(const core::json& value);

// JSON answer (application/json).
Response json_response(const core::json& value, int status = 200);
// {"error": message} with `status`.
Response json_error(std::string_view message, int status);
// The standard text of an HTTP status (its description, else its reason
// phrase), as the error pages name it.
std::string status_text(int status);
// `text` with every absolute path of the host ("/a/b/c" after a space, a
// quote, "(", "=" or at the start) replaced by its last name ("c"); shares
// ("//server/share") and addresses stay. Server-error answers go out so.
std::string without_host_paths(std::string_view text);
// Text body with the given content type (default text/html; charset=utf-8).
Response text_response(std::string body, int status = 200, std::string content_type = kHtmlType);
// Redirect (302 unless told) to `location` exactly as given.
Response redirect(std::string location, int status = 302);

// An HTTP error answered by the router with the web layer's default page
// (400, 401, 403, 404, 405 ...). Views throw it through abort().
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, std::string description = {});
  int status() const noexcept { return status_; }
  const std::string& description() const noexcept { return description_; }

 private:
  int status_;
  std::string description_;
};
[[noreturn]] void abort(int status, std::string description = {});

// The web layer's default page for an HTTP error status (404, 405, 410 ...),
// in the shared layout (web/error_pages.hpp).
Response error_page(int status, std::string_view description = {});

struct SendFileOptions {
  std::string mimetype;       // empty: derived from the file extension
  bool as_attachment = false;
  // Without as_attachment: Content-Disposition "inline" with the file name.
  bool inline_disposition = false;
  std::string download_name;  // empty: the file's own name
  bool conditional = true;    // honour If-None-Match / If-Modified-Since
};
// Streams a file from disk: Content-Type, Last-Modified, ETag, 304 answers to
// conditional requests, X-Content-Type-Options "nosniff". The disposition's
// file name loses control characters, '"' and '\\', and gets filename* when
// it is not ASCII. Throws core::OsError when the file cannot be read
// (which ends in the status-500 handler).
Response send_file(const Request& request, const std::filesystem::path& file,
                   const SendFileOptions& options = {});
// Opens `file` for reading; throws core::OsError.
std::shared_ptr<OpenFile> open_for_response(const std::filesystem::path& file);
// An attachment answered from an open file, never 304: Content-Type from
// the download name (unless given), Content-Disposition, Content-Length from
// the descriptor, Cache-Control "no-store", nosniff. The caller may unlink
// the file's name at once. Throws core::OsError when it is not a regular file.
Response send_open_file(std::shared_ptr<OpenFile> file, const std::string& download_name,
                        const std::string& mimetype = {});
// An attachment of `size` bytes read from `source`, never 304: the headers
// of send_open_file.
Response send_source(std::shared_ptr<BodySource> source, std::uint64_t size, const std::string& download_name,
                     const std::string& mimetype = {});
// A Content-Disposition value of `kind` ("attachment", "inline") for
// `file_name` under the rules of send_file; `quoted` always writes the name
// in double quotes.
std::string content_disposition(std::string_view kind, const std::string& file_name, bool quoted = false);
// MIME type from the file extension ("application/octet-stream" when unknown).
std::string guess_mimetype(const std::filesystem::path& file);

// ---------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------

// Renders templates/<name> (mustache, HTML-escaped by default) with the
// view's variables and the page context of every page (web/context.hpp).
// Variables given by the view win over the page context of the same name.
// A template that cannot be read or rendered throws (status 500).
Response render(Request& request, std::string_view template_name,
                const core::json& variables = core::json::object(), int status = 200);
// Same, returning the HTML text.
std::string render_to_string(Request& request, std::string_view template_name,
                             const core::json& variables = core::json::object());

// ---------------------------------------------------------------------------
// Router
// ---------------------------------------------------------------------------

using View = std::function<Response(Request&)>;
// A before-request hook: an answer stops the request; nullopt lets it go on.
using BeforeRequestHook = std::function<std::optional<Response>(Request&)>;
// The status-500 handler: gets the request, the web layer's error text and
// the description of the failure that escaped.
using ErrorHandler = std::function<Response(Request&, const std::string& error, const std::string& trace)>;

// How the server takes the body of a request for a rule. The server reads a
// request's header block first, matches its rule, and only then decides what
// to do with the body (web/http_server.hpp):
//   - `access` signed_in: a body is read only once the session is found
//     valid; otherwise the answer is 401 {"error": "Brak autoryzacji"} (JSON
//     callers) or a redirect to the sign-in page, and the connection is
//     closed with the body unread;
//   - `intake` memory: the whole body is read into Request::body(), within
//     max_body_bytes and the shared in-memory body budget.
// A rule that is to take its body as a stream (an upload written to disk as
// it arrives) gets a new BodyIntake value here; the server's body step
// (Connection::begin_body in http_server.cpp) is the one place that branches
// on it.
enum class BodyAccess { anyone, signed_in };
//   - `intake` staged_upload: a multipart form whose file part is written,
//     as it arrives, into a new private "ozk_upload_" folder of the staging
//     root (no memory budget, no max_body_bytes; Content-Length required and
//     bounded by the staging root's free space less 1 GiB). The view gets an
//     UploadedFile naming the staged file. Before any body byte is read (and
//     before "100 Continue"), the router's hooks, the Origin check and
//     `before_body` run on a worker on the header alone.
enum class BodyIntake { memory, staged_upload };
struct BodyRule {
  BodyAccess access = BodyAccess::anyone;
  BodyIntake intake = BodyIntake::memory;
  // The view's own refusals that need no body (section rights ...).
  std::function<std::optional<Response>(Request&)> before_body;
  // A bound of this rule's in-memory body below the server's max_body_bytes
  // (0: that limit alone); a longer body is 413.
  std::uint64_t max_bytes = 0;
};

// Where the server runs a rule's whole request:
//   - general: on one of the `threads` workers;
//   - credentials: on the small pool of its own kept for the password and
//     key checks of the public sign-in and unlock forms (at most half as many
//     threads as workers, with a bounded queue), so that a flood of them
//     never holds the workers the signed-in requests need;
//   - io: a request without a body is answered on the I/O thread that read
//     it, without waiting for a worker; for views that touch no database and
//     never block (the health check, static files). A view that fails there
//     is run again on a worker, which gives the usual answer.
enum class RequestLane { general, credentials, io };

struct Rule {
  std::string rule;                  // "/api/plans/<int:plan_id>"
  std::vector<std::string> methods;  // as registered, upper case (GET, POST ...)
  std::string endpoint;
  View view;
  BodyRule body;
  RequestLane lane = RequestLane::general;
};

struct Match {
  const Rule* rule = nullptr;                  // matched rule (nullptr: failure)
  std::map<std::string, std::string> values;   // path values as text
  bool path_known = false;                     // some rule has this path
  std::vector<std::string> allowed;            // methods of all rules of the path (Allow)
};

class Router {
 public:
  // Adds a rule. Rule texts begin with "/"; variables are "<name>" (one or
  // more characters but "/"), "<int:name>" (decimal digits) and
  // "<path:name>" (also "/"). An endpoint may be reached by several rules;
  // the first one registered is the one url_for builds. Throws
  // InvalidValueError for a malformed rule or an endpoint given a second,
  // different view.
  void add(std::string rule, std::vector<std::string> methods, std::string endpoint, View view);
  // Replaces the view of an endpoint that is already registered (a later
  // feature swapping its real view in for the placeholder).
  void set_view(const std::string& endpoint, View view);
  // Sets the body rule of every rule of an endpoint (InvalidValueError when
  // the endpoint is unknown). Rules start as BodyRule{}.
  void set_body_rule(const std::string& endpoint, BodyRule body);
  // Sets `body` on every rule registered so far except those of `exempt`
  // endpoints.
  void set_body_rule_except(const std::vector<std::string>& exempt, BodyRule body);
  // Sets the lane of every rule of an endpoint (InvalidValueError when the
  // endpoint is unknown). Rules start in RequestLane::general.
  void set_lane(const std::string& endpoint, RequestLane lane);

  // What dispatch answers before the view for this request, if anything:
  // the before-request hooks, a routing failure, OPTIONS, a refused origin
  // (the header alone is enough for them).
  std::optional<Response> precheck(Request& request) const;

  void before_request(BeforeRequestHook hook);
  void set_error_handler(ErrorHandler handler);

  // Matching only (no hooks): the rule for (method, path), or a failure with
  // the methods allowed on that path.
  Match match(const std::string& method, const std::string& path) const;
  // The whole dispatch of one request (see the header comment).
  Response dispatch(Request& request) const;
  // Dispatch for the I/O side (RequestLane::io): the answer, or nullopt
  // when a hook or the view failed (the request then goes to a worker,
  // whose dispatch gives the failure's usual answer).
  std::optional<Response> dispatch_quick(Request& request) const;

  // URL of an endpoint: its first rule with the variables filled in;
  // values not used by the rule go into the query string. Throws
  // InvalidValueError for an unknown endpoint or a missing variable.
  std::string url_for(std::string_view endpoint,
                      const std::map<std::string, std::string>& values = {}) const;
  bool has_endpoint(std::string_view endpoint) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  struct Compiled;
  std::vector<Rule> rules_;
  std::vector<std::shared_ptr<const Compiled>> compiled_;
  std::vector<BeforeRequestHook> before_;
  ErrorHandler error_handler_;
};

// The application's router (set by web::install / the application object),
// so that helpers can build URLs without being handed the router.
void set_current_router(const Router* router);
const Router& current_router();
// url_for on the application's router.
std::string url_for(std::string_view endpoint, const std::map<std::string, std::string>& values = {});


}  // namespace quorvane::web
