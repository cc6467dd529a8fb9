// HTTP layer: request parsing, responses, the router and its dispatch.
#include "web/http.hpp"

#include <httplib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <cxxabi.h>
#include <typeinfo>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_context.hpp"
#include "web/session.hpp"

namespace quorvane::web {

namespace {

// Folds ASCII letters only, which is enough for header names, hosts, schemes and media types
// compared in this file.
std::string lower(std::string_view s) { return core::ascii_lower(s); }

// "a=1&b=x=y": pairs split at '&', each at its first '=' ("b" is "x=y", as
// HTML forms mean it); '+' and %XX decoded; pairs without a name are left
// out, and a pair repeated exactly counts once.
std::multimap<std::string, std::string> parse_query(const std::string& query) {
  std::multimap<std::string, std::string> params;
  // Holds views into query and compares the raw pairs before decoding: "a=1&a=1" gives one entry,
  // while "a=1&a=%31" gives two entries that both read "1".
  std::set<std::string_view> seen;
  std::size_t start = 0;
  // After the last pair start becomes query.size() + 1, which ends the loop. An empty query makes
  // one pass over an empty pair and yields nothing.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair(query.data() + start, end - start);
    start = end + 1;
    if (pair.empty() || !seen.insert(pair).second) continue;
    // Without '=' the position is npos, so the whole pair becomes the key and the value is empty:
    // "debug" reads as "debug" with "".
    const std::size_t eq = pair.find('=');
    const std::string key(pair.substr(0, eq));
    if (key.empty()) continue;
    const std::string value = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    // Decoding comes after the splitting, so an encoded separator stays inside its value:
    // "a=1%262" gives "1&2", not two pairs. The flag true also turns '+' into a space.
    params.emplace(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
  }
  return params;
}

std::optional<std::string> first_of(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Values of one key come out in the order they were inserted, so "a=1&a=2" gives "1", "2". An
// unknown key gives an empty list.
std::vector<std::string> all_of(const std::multimap<std::string, std::string>& m, const std::string& key) {
  std::vector<std::string> out;
  auto [b, e] = m.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// Removes the default port of the scheme from "host[:port]".
std::string strip_default_port(std::string host, std::string_view scheme) {
  // The port has to match the scheme: "host:443" becomes "host" under https but stays as it is
  // under any other scheme, where ":80" is the one removed. A bare ":80" is kept, since nothing
  // would be left of the host.
  const std::string suffix = scheme == "https" ? ":443" : ":80";
  if (host.size() > suffix.size() && core::ends_with(host, suffix) && host.back() != ']') {
    host.resize(host.size() - suffix.size());
  }
  return host;
}

// Also used for the text of HttpError and as the fallback of status_text; a status that is not
// listed reads "Error".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

// An empty result means there is no sentence for this status; status_text then falls back to the
// reason phrase.
const char* default_description(int status) {
  switch (status) {
    case 400: return "The browser (or proxy) sent a request that this server could not understand.";
    case 401: return "The server could not verify that you are authorized to access the URL requested.";
    case 403: return "You don't have the permission to access the requested resource.";
    case 404:
      return "The requested URL was not found on the server. If you entered the URL manually please check "
             "your spelling and try again.";
    case 405: return "The method is not allowed for the requested URL.";
    case 410: return "The requested URL is no longer available on this server and there is no forwarding address.";
    case 500:
      return "The server encountered an internal error and was unable to complete your request. Either the "
             "server is overloaded or there is an error in the application.";
    case 413: return "The data value transmitted exceeds the capacity limit.";
    case 431: return "One or more header fields exceeds the maximum size.";
    case 501: return "The server does not support the action requested by the browser.";
    default: return "";
  }
}

// Both kinds of quote are escaped too, because redirect puts the result inside an href attribute
// as well as into plain text.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the local tm, so requests on several threads do not share a buffer.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // A date in another format gives nullopt, and send_file then simply sends the file in full.
  if (!end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the host's time zone and spoil the
  // comparison with the file's mtime.
  return timegm(&tm);
}

// Quoting of a Content-Disposition file name: control characters, '"' and
// '\\' are dropped; then a plain token when possible, else a quoted ASCII
// form, plus the RFC 5987 UTF-8 form when the name is not plain ASCII.
std::string disposition(const std::string& raw_name, const char* kind, bool always_quote = false) {
  std::string name;
  for (unsigned char c : raw_name) {
    // CR and LF fall under the control characters: left in, they would end the header line in the
    // middle of the name. Dropping '"' and '\\' means the quoted form below needs no escaping.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') continue;
    name += static_cast<char>(c);
  }
  // An empty name is not a token, so it takes the quoted form and gives filename="".
  bool plain = !name.empty();
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) ascii = false;
    if (!(std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c))) plain = false;
  }
  // "report.csv" gives attachment; filename=report.csv, while "my report.csv" holds a space and
  // gives filename="my report.csv".
  if (plain && !always_quote) return std::string(kind) + "; filename=" + name;
  std::string quoted;
  for (unsigned char c : name) {
    // Bytes of non-ASCII characters are left out of the quoted form and survive in filename*
    // below: "żab.txt" gives filename="ab.txt"; filename*=UTF-8''%C5%BCab.txt.
    if (c >= 0x80) continue;
    quoted += static_cast<char>(c);
  }
  std::string out = std::string(kind) + "; filename=\"" + quoted + "\"";
  if (!ascii) {
    out += "; filename*=UTF-8''";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
      if (std::isalnum(c) || std::strchr("-._~", c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

// Not owned: the router set here must outlive each use through current_router. It is atomic
// because request threads may read it while it is being set.
std::atomic<const Router*> g_router{nullptr};

// The value of parameter `name` in a header value such as
// `form-data; name="a"; filename="b.txt"` (quotes removed).
std::string header_parameter(std::string_view value, std::string_view name) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    // Jumping to the next ';' first skips the leading value ("form-data") and, on later rounds,
    // whatever follows a closing quote.
    auto semi = value.find(';', pos);
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    auto eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    const std::string key = lower(core::trim(std::string(value.substr(pos, eq - pos))));
    std::size_t start = eq + 1;
    std::string out;
    if (start < value.size() && value[start] == '"') {
      // Inside quotes a ';' belongs to the value and a backslash takes the next character
      // literally, so filename="a;b.txt" gives a;b.txt.
      std::size_t i = start + 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      // Steps over the closing quote. When the quote is never closed, pos passes the end and the
      // outer loop stops after this parameter.
      pos = i + 1;
    } else {
      auto end = value.find(';', start);
      out = core::trim(std::string(value.substr(start, end == std::string_view::npos ? end : end - start)));
      pos = end == std::string_view::npos ? value.size() : end;
    }
    if (key == name) return out;
  }
  return {};
}

// The parts of a multipart/form-data body; a malformed body gives the parts
// read before the fault.
std::vector<UploadedFile> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<UploadedFile> parts;
  const std::string boundary = header_parameter(content_type, "boundary");
  // Without a boundary the delimiter would be a bare "--" that could match anywhere in the data;
  // an overlong one is refused as well. Both give no parts.
  if (boundary.empty() || boundary.size() > 200) return parts;
  const std::string delimiter = "--" + boundary;
  // Whatever stands before the first delimiter is skipped.
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    // The blank line ends the part's headers; without it the part cannot be read, and the parts
    // collected so far are returned.
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    UploadedFile part;
    for (const auto& line : core::split(body.substr(pos, head_end - pos), "\r\n")) {
      const auto colon = line.find(':');
      // A line without a colon is ignored rather than failing the whole part.
      if (colon == std::string::npos) continue;
      const std::string name = lower(core::trim(line.substr(0, colon)));
      const std::string value = core::trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        part.field = header_parameter(value, "name");
        part.filename = header_parameter(value, "filename");
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    const std::size_t data = head_end + 4;
    // The CRLF in front of a delimiter belongs to the delimiter, so it is searched for together
    // with it and does not end up in the content. Line breaks within the data are kept.
    const auto next = body.find("\r\n" + delimiter, data);
    // A part that no delimiter closes is dropped, so a body cut off in transit does not yield a
    // shortened file.
    if (next == std::string::npos) break;
    part.content = body.substr(data, next - data);
    parts.push_back(std::move(part));
    // Skips only the CRLF, which leaves pos on "--boundary", where the top of the loop expects it.
    pos = next + 2;
  }
  return parts;
}

// Percent-encoding of a URL piece; `keep` lists the characters left as
// they are besides the unreserved ones.
std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a UTF-8 character becomes several escapes. With keep "/" the text "a b/c"
  // gives "a%20b/c"; with an empty keep it gives "a%20b%2Fc".
  for (unsigned char c : s) {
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

}  // namespace

// ---------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------

Request::Request(RawRequest raw, std::string secret_key, bool secure)
    : method_(std::move(raw.method)), body_(std::move(raw.body)), remote_addr_(std::move(raw.remote_addr)),
      secure_(secure), secret_key_(std::move(secret_key)) {
  // The target is split before it is decoded, so an encoded question mark (%3F) stays part of the
  // path.
  const auto q = raw.target.find('?');
  // The flag false leaves '+' alone: in a path it is an ordinary character, unlike in a query.
  path_ = httplib::detail::decode_url(raw.target.substr(0, q), false);
  if (q != std::string::npos) query_ = raw.target.substr(q + 1);
  query_params_ = parse_query(query_);
  // Names are stored in lower case and header(), has_header() and set_header() lower theirs too,
  // which makes the lookup independent of case.
  for (auto& [k, v] : raw.headers) headers_.emplace(lower(k), std::move(v));
  // The fields and files of a streamed request arrive already taken apart. Setting form_ here
  // keeps parse_form from running over body_ and replacing them.
  if (raw.streamed) {
    form_.emplace();
    for (auto& [k, v] : raw.form) form_->emplace(std::move(k), std::move(v));
    files_ = std::move(raw.files);
  }
}

Request::Request(std::string method, std::string path, std::string query)
    : method_(std::move(method)), path_(std::move(path)), query_(std::move(query)) {
  // This constructor takes the path as already decoded; only the query is parsed.
  query_params_ = parse_query(query_);
}

// Defined here, where session.hpp is included, because deleting the Session held by session_ needs
// the complete type.
Request::~Request() = default;

// The router fills the values from the variables of the matched rule. Asking for a name the rule
// does not have throws instead of giving an empty text.
const std::string& Request::view_arg(const std::string& name) const {
  auto it = view_args_.find(name);
  if (it == view_args_.end()) throw core::InvalidValueError("no path value '" + name + "'");
  return it->second;
}

std::int64_t Request::view_arg_int(const std::string& name) const {
  const std::string& v = view_arg(name);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text has to be a number within 64 bits: "12a", an empty text and an overflowing
  // value all throw.
  if (ec != std::errc() || p != v.data() + v.size()) throw core::InvalidValueError("path value '" + name + "' is not a number");
  return out;
}

std::optional<std::string> Request::arg(const std::string& name) const { return first_of(query_params_, name); }
// The fallback stands in for a missing parameter only: "?q=" gives an empty text for q, not the
// fallback.
std::string Request::arg_or(const std::string& name, std::string fallback) const {
  auto v = arg(name);
  return v ? *v : fallback;
}
std::vector<std::string> Request::args(const std::string& name) const { return all_of(query_params_, name); }

// Parses the body on first use and keeps the result. Afterwards both form_ and files_ are set,
// which form(), form_list() and file() rely on when they dereference them. A body of another
// content type leaves both empty.
void Request::parse_form() const {
  if (form_) return;
  form_.emplace();
  files_.emplace();
  const std::string ct = lower(header("content-type"));
  if (core::starts_with(ct, "application/x-www-form-urlencoded")) {
    *form_ = parse_query(body());
  } else if (core::starts_with(ct, "multipart/form-data")) {
    // The header is passed in its original case, not as ct: the boundary is case-sensitive, and a
    // lowered one would not be found in the body.
    for (auto& part : parse_multipart(header("content-type"), body())) {
      // A part counts as a form field only when it has neither a file name nor a content type. A
      // file input left empty in a browser form sends a content type with an empty name, so it
      // lands among the files.
      if (part.filename.empty() && part.content_type.empty()) {
        form_->emplace(part.field, std::move(part.content));
      } else {
        files_->push_back(std::move(part));
      }
    }
  }
}

std::optional<std::string> Request::form(const std::string& name) const {
  parse_form();
  return first_of(*form_, name);
}
std::string Request::form_or(const std::string& name, std::string fallback) const {
  auto v = form(name);
  return v ? *v : fallback;
}
std::vector<std::string> Request::form_list(const std::string& name) const {
  parse_form();
  return all_of(*form_, name);
}
// The pointer leads into files_, so it holds only until set_body, set_form or set_files replaces
// the list. With several files under one field name the first is returned.
const UploadedFile* Request::file(const std::string& name) const {
  parse_form();
  for (const auto& f : *files_)
    if (f.field == name) return &f;
  return nullptr;
}

bool Request::is_json() const {
  const std::string ct = lower(header("content-type"));
  auto semi = ct.find(';');
  // Parameters are cut off first, so "application/json; charset=utf-8" counts as JSON, and so does
  // "application/problem+json".
  const std::string mt = core::trim(ct.substr(0, semi));
  return mt == "application/json" || (core::starts_with(mt, "application/") && core::ends_with(mt, "+json"));
}

// With force the content type is not looked at. Otherwise an empty result can mean either another
// content type or a body that could not be read; get_json tells the two apart.
std::optional<core::json> Request::json(bool force) const {
  if (!force && !is_json()) return std::nullopt;
  return core::read_json(body());
}

// For views that cannot go on without JSON: it either returns a value or leaves through abort,
// with 415 for the content type and 400 for an unreadable body.
core::json Request::get_json() const {
  if (!is_json()) abort(415, "Did not attempt to load JSON data because the request Content-Type was not 'application/json'.");
  auto parsed = core::read_json(body());
  if (!parsed) abort(400, "Failed to decode JSON object.");
  return std::move(*parsed);
}

// An absent header and an empty one both give ""; use has_header where the difference matters, as
// foreign_origin does.
std::string Request::header(const std::string& name) const {
  auto it = headers_.find(lower(name));
  return it == headers_.end() ? std::string() : it->second;
}
bool Request::has_header(const std::string& name) const { return headers_.count(lower(name)) > 0; }

// The first cookie of the name wins when it occurs more than once.
std::optional<std::string> Request::cookie(const std::string& name) const {
  auto [b, e] = headers_.equal_range("cookie");
  for (auto it = b; it != e; ++it) {
    for (const auto& piece : core::split(it->second, ";")) {
      auto eq = piece.find('=');
      if (eq == std::string::npos) continue;
      if (core::trim(piece.substr(0, eq)) != name) continue;
      // Only the first '=' divides name and value, so a value that itself contains '=' is kept
      // whole.
      std::string v = core::trim(piece.substr(eq + 1));
      // One pair of enclosing quotes is removed; the size check keeps a lone '"' from being taken
      // for both of them.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

// Lower case and without the default port, the form that foreign_origin also gives the Origin host
// before comparing the two.
std::string Request::host() const { return strip_default_port(lower(header("host")), scheme()); }
std::string Request::base_url() const { return scheme() + "://" + host() + path_; }
std::string Request::url() const { return base_url() + (query_.empty() ? "" : "?" + query_); }

// Decides whether the client is a script or a page view: first by path and content type, then by
// the X-Requested-With header, last by Accept.
bool Request::wants_json() const {
  if (core::starts_with(path_, "/api/") || is_json()) return true;
  if (lower(header("x-requested-with")) == "xmlhttprequest") return true;
  const std::string accept = lower(header("accept"));
  auto j = accept.find("application/json");
  if (j == std::string::npos) return false;
  auto h = accept.find("text/html");
  // When both types are accepted, the one named first decides: "application/json, text/html" wants
  // JSON, "text/html, application/json" does not.
  return h == std::string::npos || j < h;
}

// Loads the session on first use and keeps it for the rest of the request.
Session& Request::session() {
  if (!session_) {
    // An empty session is put in place first, so the return below has an object even when there is
    // no cookie, no key or no valid signature.
    session_ = std::make_unique<Session>();
    if (auto c = cookie(kSessionCookie); c && !secret_key_.empty()) {
      // The cookie's data; authority (who, which role) is the server's.
      if (auto data = verify_session(*c, secret_key_))
        session_ = std::make_unique<Session>(session_store().authorize(std::move(*data)));
    }
  }
  return *session_;
}
// Shares the lazy loading above, so even a read through a const reference may create session_.
const Session& Request::session() const { return const_cast<Request*>(this)->session(); }

void Request::set_header(const std::string& name, std::string value) {
  // The old entries are erased first because emplace would not replace them.
  headers_.erase(lower(name));
  headers_.emplace(lower(name), std::move(value));
}
void Request::set_body(std::string body, std::string content_type) {
  body_ = std::move(body);
  set_header("content-type", std::move(content_type));
  // Drops what was parsed from the old body, so that the next form() or file() call parses the new
  // one.
  form_.reset();
  files_.reset();
}
void Request::set_form(std::multimap<std::string, std::string> fields) {
  form_ = std::move(fields);
  // Replaces any files with an empty list. To give a request both, call set_form first and
  // set_files after it, since set_files keeps the fields.
  files_.emplace();
}
void Request::set_files(std::vector<UploadedFile> files) {
  // form_ has to be set too: while it is empty, the next parse_form would run and replace the
  // files given here.
  if (!form_) form_.emplace();
  files_ = std::move(files);
}
void Request::set_secret_key(std::string k) {
  secret_key_ = std::move(k);
  // The loaded session was checked with the old key; dropping it makes the next session() call
  // verify the cookie again.
  session_.reset();
}

// ---------------------------------------------------------------------------
// Response helpers
// ---------------------------------------------------------------------------

Response& Response::set_header(const std::string& name, std::string value) {
  // Replaces a header of the same name in any case, else appends. Returning the response allows
  // chained calls.
  for (auto& [k, v] : headers) {
    if (core::iequals_ascii(k, name)) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(name, std::move(value));
  return *this;
}

std::string Response::header(const std::string& name) const {
  // The content type is kept in its own field and not in the list, so it is answered separately.
  if (core::iequals_ascii(name, "content-type")) return content_type;
  for (const auto& [k, v] : headers)
    if (core::iequals_ascii(k, name)) return v;
  return {};
}

std::string dump_json(const core::json& value) {
  return value.dump(-1, ' ', true, core::json::error_handler_t::replace) + "\n";
}

Response json_response(const core::json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = kJsonType;
  r.body = dump_json(value);
  return r;
}

// For instance 404 gives its full sentence, while 409 has none and gives "Conflict".
std::string status_text(int status) {
  const std::string_view description = default_description(status);
  return std::string(description.empty() ? std::string_view(reason_phrase(status)) : description);
}

Response json_error(std::string_view message, int status) {
  return json_response(core::json{{"error", std::string(message)}}, status);
}

// Shortens each absolute path in a text to its last component: "open /data/x/shop.ozk: denied"
// becomes "open shop.ozk: denied". It needs no list of folders, unlike paths_relative_to_roots.
std::string without_host_paths(std::string_view text) {
  const auto boundary = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '(' || c == '=' || c == '['; };
  const auto in_path = [&](char c) {
    // The backslash ends a path because in JSON text it begins an escape such as \n or \", which
    // has to stay whole.
    return !boundary(c) && c != ')' && c != ']' && c != ',' && c != ';' && c != '\\' && c != '\r';
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A lone "/" and a double "//" are not taken for the start of a path and are copied as they
    // are.
    const bool starts = text[i] == '/' && (i == 0 || boundary(text[i - 1])) && i + 1 < text.size() &&
                        text[i + 1] != '/' && in_path(text[i + 1]);
    if (!starts) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_path(text[end])) ++end;
    std::string_view path = text.substr(i, end - i);
    // A sentence's full stop or colon after the path is not part of it.
    while (!path.empty() && (path.back() == '.' || path.back() == ':')) path.remove_suffix(1);
    // Trailing slashes are dropped before the last one is looked for, so "/data/logs/" gives
    // "logs" rather than an empty name.
    std::string_view name = path;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    // Nothing remains when the path was a slash followed by dots or colons only, as in "/."; the
    // ellipsis then marks the place.
    out += name.empty() ? std::string_view("…") : name;
    // Advances by the trimmed length, so the full stop or colon taken off above is still copied by
    // the next rounds. The path keeps at least its leading slash, so the loop always moves on.
    i += path.size();
  }
  return out;
}

Response text_response(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.body = "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
           "<p>You should be redirected automatically to the target URL: <a href=\"" +
           html_escape(location) + "\">" + html_escape(location) + "</a>. If not, click the link.\n";
  // The move has to come last, since the body above still reads location.
  r.set_header("Location", std::move(location));
  return r;
}

// what() carries only the status line, such as "404 Not Found"; the description is kept apart and
// may be empty.
HttpError::HttpError(int status, std::string description)
    : std::runtime_error(std::to_string(status) + " " + reason_phrase(status)),
      status_(status), description_(std::move(description)) {}

// Never returns. Router::dispatch catches the exception and turns it into the error page, so a
// view may end with this call. Within this namespace the name hides the C library's abort.
void abort(int status, std::string description) { throw HttpError(status, std::move(description)); }

std::string guess_mimetype(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},  {".webp", "image/webp"},
      {".pdf", "application/pdf"},           {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".sql", "application/sql"},           {".zip", "application/zip"},
      {".gz", "application/gzip"},           {".xml", "application/xml"}};
  // Only the last extension counts, in any case: "dump.sql.gz" is application/gzip and "LOGO.PNG"
  // is image/png.
  auto it = types.find(lower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string content_disposition(std::string_view kind, const std::string& file_name, bool quoted) {
  return disposition(file_name, std::string(kind).c_str(), quoted);
}

// The object owns its descriptor. Since it is held by shared_ptr, the file stays open until the
// last response that refers to it is gone.
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<OpenFile> open_for_response(const std::filesystem::path& file) {
  // An open descriptor keeps the content readable even if the file is renamed or deleted before
  // the answer is sent. O_CLOEXEC keeps it from being inherited by programs the process starts.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::os_error_from_errno("open " + file.string());
  return std::make_shared<OpenFile>(fd);
}

Response send_open_file(std::shared_ptr<OpenFile> file, const std::string& download_name, const std::string& mimetype) {
  struct stat st{};
  // The size and kind are read from the descriptor, not from a path, so they describe the very
  // file that will be sent.
  if (!file || ::fstat(file->fd(), &st) != 0) throw core::os_error_from_errno("send_open_file " + download_name);
  // Needed because a directory can also be opened read-only without an error.
  if (!S_ISREG(st.st_mode)) throw core::OsError("send_open_file " + download_name + ": not a regular file", EISDIR);
  Response r;
  // Only the descriptor is known here, so the type is guessed from the name shown to the user.
  r.content_type = mimetype.empty() ? guess_mimetype(download_name) : mimetype;
  r.set_header("Content-Disposition", disposition(download_name, "attachment"));
  r.set_header("Cache-Control", "no-store");
  r.set_header("X-Content-Type-Options", "nosniff");
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  r.open_file = std::move(file);
  return r;
}

// Here the size comes from the caller, as the source is not measured; it has to agree with what
// the source delivers.
Response send_source(std::shared_ptr<BodySource> source, std::uint64_t size, const std::string& download_name,
                     const std::string& mimetype) {
  Response r;
  r.content_type = mimetype.empty() ? guess_mimetype(download_name) : mimetype;
  r.set_header("Content-Disposition", disposition(download_name, "attachment"));
  r.set_header("Cache-Control", "no-store");
  r.set_header("X-Content-Type-Options", "nosniff");
  r.source = std::move(source);
  r.source_size = size;
  return r;
}

Response send_file(const Request& request, const std::filesystem::path& file, const SendFileOptions& options) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) throw core::os_error_from_errno("send_file " + file.string());
  if (!S_ISREG(st.st_mode)) throw core::OsError("send_file " + file.string() + ": not a regular file", EISDIR);
  {
    // stat succeeds even on a file the process may not read. Opening it once raises that error
    // now, while an error page can still be sent.
    std::ifstream probe(file, std::ios::binary);
    if (!probe) throw core::os_error_from_errno("send_file " + file.string());
  }
  Response r;
  r.content_type = options.mimetype.empty() ? guess_mimetype(file) : options.mimetype;
  const std::time_t mtime = st.st_mtime;
  char etag[96];
  // Built from mtime, size and inode in hex, so a change in one of them gives a new tag: mtime 16,
  // size 255 and inode 10 give "10-ff-a", quotes included.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(mtime),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_ino));
  r.set_header("Last-Modified", http_date(mtime));
  r.set_header("ETag", etag);
  // Lets the browser keep a copy but makes it ask before each use; the tag and date above then
  // allow a short 304 answer.
  r.set_header("Cache-Control", "no-cache");
  // When both options are set, the attachment form wins.
  if (options.as_attachment || options.inline_disposition) {
    r.set_header("Content-Disposition",
                 disposition(options.download_name.empty() ? file.filename().string() : options.download_name,
                             options.as_attachment ? "attachment" : "inline"));
  }
  r.set_header("X-Content-Type-Options", "nosniff");
  if (options.conditional) {
    const std::string inm = request.header("if-none-match");
    bool not_modified = false;
    // If-None-Match takes precedence: the date is looked at only when no tag was sent, because it
    // has a resolution of one second and can miss a quick change.
    if (!inm.empty()) {
      for (auto tag : core::split(inm, ",")) {
        tag = core::trim(tag);
        // The weak marker is ignored, so W/"10-ff-a" matches "10-ff-a".
        if (core::starts_with(tag, "W/")) tag = tag.substr(2);
        if (tag == "*" || tag == etag) not_modified = true;
      }
    } else if (auto ims = request.header("if-modified-since"); !ims.empty()) {
      if (auto t = parse_http_date(ims); t && mtime <= *t) not_modified = true;
    }
    if (not_modified) {
      r.status = 304;
      r.body.clear();
      // Returned before file is set, so the answer has the validating headers and no content.
      return r;
    }
  }
  // Only the path is stored here; unlike send_open_file, no descriptor is held.
  r.file = file;
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  return r;
}

// ---------------------------------------------------------------------------
// Router
// ---------------------------------------------------------------------------

struct Router::Compiled {
  struct Part {
    enum Kind { literal, text, integer, path } kind;
    std::string value;  // literal text or variable name
  };
  // In the order of the rule: "/jobs/<int:id>/log" becomes literal "/jobs/", integer id, literal
  // "/log".
  std::vector<Part> parts;
  std::set<std::string> methods;  // with HEAD and OPTIONS added

  // Tries the whole rule from position i. On failure out is left as it was.
  bool match(std::string_view s, std::size_t i, std::map<std::string, std::string>& out) const {
    return match_from(s, 0, i, out);
  }

  // Matches the parts from index part against the text from pos, calling itself for the rest,
  // which is what allows a variable to give characters back.
  bool match_from(std::string_view s, std::size_t part, std::size_t pos, std::map<std::string, std::string>& out) const {
    // The path must be used up together with the parts, so "/logs" does not match "/logs/".
    if (part == parts.size()) return pos == s.size();
    const Part& p = parts[part];
    if (p.kind == Part::literal) {
      if (s.substr(pos, p.value.size()) != p.value) return false;
      return match_from(s, part + 1, pos + p.value.size(), out);
    }
    // Longest run the converter accepts, then back off.
    std::size_t end = pos;
    while (end < s.size()) {
      char c = s[end];
      if (p.kind == Part::text && c == '/') break;
      if (p.kind == Part::integer && !(c >= '0' && c <= '9')) break;
      ++end;
    }
    // A variable takes at least one character. For "/<path:dir>/edit" and "/a/b/edit" it first
    // takes "a/b/edit", then gives back characters until "a/b" leaves "/edit" for the literal.
    for (std::size_t stop = end; stop > pos; --stop) {
      std::string value(s.substr(pos, stop - pos));
      if (p.kind == Part::integer) {
        std::int64_t n = 0;
        auto [q, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // A number beyond 64 bits does not fit; shorter runs then leave digits over, so a rule
        // ending in this variable does not match and the path counts as unknown.
        if (ec != std::errc() || q != value.data() + value.size()) continue;
        // Normalizes the digits, so "007" reaches the view as "7".
        value = std::to_string(n);
      }
      if (match_from(s, part + 1, stop, out)) {
        // Stored only once the rest has matched, so abandoned attempts leave no values behind.
        out[p.value] = value;
        return true;
      }
    }
    return false;
  }
};

// Checks and compiles a rule at registration, so a malformed one throws here and not while a
// request is served.
void Router::add(std::string rule, std::vector<std::string> methods, std::string endpoint, View view) {
  if (rule.empty() || rule.front() != '/') throw core::InvalidValueError("rule must begin with '/': " + rule);
  if (endpoint.empty()) throw core::InvalidValueError("rule without endpoint: " + rule);
  if (!view) throw core::InvalidValueError("rule without view: " + rule);
  auto compiled = std::make_shared<Compiled>();
  std::size_t i = 0;
  // A name may occur once per rule, because the values are kept in a map by name and a second one
  // would overwrite the first.
  std::set<std::string> names;
  while (i < rule.size()) {
    auto open = rule.find('<', i);
    if (open == std::string::npos) {
      compiled->parts.push_back({Compiled::Part::literal, rule.substr(i)});
      break;
    }
    if (open > i) compiled->parts.push_back({Compiled::Part::literal, rule.substr(i, open - i)});
    auto close = rule.find('>', open);
    if (close == std::string::npos) throw core::InvalidValueError("malformed rule: " + rule);
    std::string spec = rule.substr(open + 1, close - open - 1);
    // A variable without a converter is text, which stops at '/'; "path" may contain slashes and
    // "int" takes digits only.
    Compiled::Part::Kind kind = Compiled::Part::text;
    std::string name = spec;
    if (auto colon = spec.find(':'); colon != std::string::npos) {
      const std::string conv = spec.substr(0, colon);
      name = spec.substr(colon + 1);
      if (conv == "int") kind = Compiled::Part::integer;
      else if (conv == "path") kind = Compiled::Part::path;
      else if (conv == "string" || conv == "default") kind = Compiled::Part::text;
      else throw core::InvalidValueError("unknown converter '" + conv + "' in " + rule);
    }
    if (name.empty() || !names.insert(name).second) throw core::InvalidValueError("bad variable in rule: " + rule);
    compiled->parts.push_back({kind, name});
    i = close + 1;
  }
  if (methods.empty()) methods = {"GET"};
  for (auto& m : methods) {
    // Changed in place, so the Rule stored below also holds upper-case names. The implied HEAD and
    // OPTIONS go only into the compiled set.
    m = core::ascii_upper(m);
    compiled->methods.insert(m);
  }
  if (compiled->methods.count("GET")) compiled->methods.insert("HEAD");
  compiled->methods.insert("OPTIONS");
  for (const auto& r : rules_) {
    if (r.endpoint == endpoint && r.view.target_type() != view.target_type()) {
      // Two rules of one endpoint must share the view; a different function
      // type is a programming error.
      throw core::InvalidValueError("endpoint '" + endpoint + "' registered with another view");
    }
  }
  // rules_ and compiled_ grow together, and match and url_for rely on equal indexes. The rule
  // starts with the default body rule and lane; the setters below reach only rules already added,
  // so call them after add.
  rules_.push_back(Rule{std::move(rule), std::move(methods), std::move(endpoint), std::move(view), BodyRule{},
                        RequestLane::general});
  compiled_.push_back(std::move(compiled));
}

// Replaces the view on every rule of the endpoint. An unknown endpoint throws, so a misspelled
// name does not pass unnoticed; set_body_rule and set_lane work the same way.
void Router::set_view(const std::string& endpoint, View view) {
  bool found = false;
  for (auto& r : rules_) {
    if (r.endpoint == endpoint) {
      r.view = view;
      found = true;
    }
  }
  if (!found) throw core::InvalidValueError("unknown endpoint '" + endpoint + "'");
}

void Router::set_body_rule(const std::string& endpoint, BodyRule body) {
  bool found = false;
  for (auto& r : rules_) {
    if (r.endpoint == endpoint) {
      r.body = body;
      found = true;
    }
  }
  if (!found) throw core::InvalidValueError("unknown endpoint '" + endpoint + "'");
}

// Overwrites the body rule of all other endpoints, including one set earlier by set_body_rule, so
// the general rule comes first and the individual ones after it. Names in exempt that match no
// endpoint are ignored.
void Router::set_body_rule_except(const std::vector<std::string>& exempt, BodyRule body) {
  for (auto& r : rules_)
    if (std::find(exempt.begin(), exempt.end(), r.endpoint) == exempt.end()) r.body = body;
}

void Router::set_lane(const std::string& endpoint, RequestLane lane) {
  bool found = false;
  for (auto& r : rules_) {
    if (r.endpoint == endpoint) {
      r.lane = lane;
      found = true;
    }
  }
  if (!found) throw core::InvalidValueError("unknown endpoint '" + endpoint + "'");
}

// Hooks run in the order they were added, and the first one to return a response ends the request.
void Router::before_request(BeforeRequestHook hook) { before_.push_back(std::move(hook)); }
void Router::set_error_handler(ErrorHandler handler) { error_handler_ = std::move(handler); }

// The first registered rule that fits both path and method wins. The walk goes on after it to
// gather the methods of all rules for the path: with a GET rule and a POST rule, DELETE finds no
// rule but gives GET, HEAD, OPTIONS, POST.
Match Router::match(const std::string& method, const std::string& path) const {
  Match m;
  std::set<std::string> allowed;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    std::map<std::string, std::string> values;
    if (!compiled_[i]->match(path, 0, values)) continue;
    // Separates the two failures: a known path without a fitting method is answered 405, an
    // unknown path 404.
    m.path_known = true;
    allowed.insert(compiled_[i]->methods.begin(), compiled_[i]->methods.end());
    if (!m.rule && compiled_[i]->methods.count(method)) {
      // Points into rules_, so a Match must not be used after the router is gone.
      m.rule = &rules_[i];
      m.values = std::move(values);
    }
  }
  m.allowed.assign(allowed.begin(), allowed.end());
  return m;
}

namespace {

std::string describe_exception(const std::exception& e) {
  // Through the reference typeid gives the type actually thrown, not std::exception. The name is
  // mangled; if it cannot be made readable, it is used as it is.
  std::string type = typeid(e).name();
  int status = 0;
  if (char* readable = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status)) {
    if (status == 0) type = readable;
    // __cxa_demangle returns memory from malloc, which the caller has to free.
    std::free(readable);
  }
  return "Traceback (most recent call last):\n  " + type + ": " + e.what();
}

bool is_state_changing(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// True when the request carries an Origin header that names another host
// than the one the request was sent to ("null" counts as another).
bool foreign_origin(const Request& request) {
  // A request without the header is not treated as foreign.
  if (!request.has_header("origin")) return false;
  const std::string origin = lower(core::trim(request.header("origin")));
  auto sep = origin.find("://");
  if (sep == std::string::npos) return true;
  const std::string scheme = origin.substr(0, sep);
  std::string host = origin.substr(sep + 3);
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  // Each side drops the default port of its own scheme, so an https origin "a:443" equals a
  // request sent to "a". Without this, a port written out on one side would look like another
  // host.
  host = strip_default_port(host, scheme);
  return host.empty() || host != request.host();
}

}  // namespace

// Runs the checks without the view: a response means the request is already answered, nullopt that
// it may go on. dispatch repeats the hooks, so a hook must bear running twice for one request.
// Exceptions are not caught here and reach the caller.
std::optional<Response> Router::precheck(Request& request) const {
  Match m = match(request.method(), request.path());
  // Set before the hooks run, so they can decide by endpoint; it is empty when no rule fits.
  request.set_endpoint(m.rule ? m.rule->endpoint : std::string());
  request.set_view_args(m.values);
  for (const auto& hook : before_) {
    if (auto answer = hook(request)) return answer;
  }
  if (!m.rule) return error_page(m.path_known ? 405 : 404);
  if (request.method() == "OPTIONS") return text_response("", 200);
  if (is_state_changing(request.method()) && foreign_origin(request))
    return error_page(403, "Cross-site request refused.");
  return std::nullopt;
}

// Order matters: the hooks come first and also see unknown paths, then 404 and 405, OPTIONS and
// the origin check, and only then the view.
Response Router::dispatch(Request& request) const {
  Match m = match(request.method(), request.path());
  request.set_endpoint(m.rule ? m.rule->endpoint : std::string());
  request.set_view_args(m.values);
  try {
    for (const auto& hook : before_) {
      if (auto answer = hook(request)) return std::move(*answer);
    }
    if (!m.rule) {
      if (m.path_known) {
        Response r = error_page(405);
        r.set_header("Allow", core::join(m.allowed, ", "));
        return r;
      }
      return error_page(404);
    }
    if (request.method() == "OPTIONS") {
      Response r = text_response("", 200);
      r.set_header("Allow", core::join(m.allowed, ", "));
      return r;
    }
    if (is_state_changing(request.method()) && foreign_origin(request)) {
      core::log_warning("Odrzucono żądanie {} {} z obcego źródła (Origin: {})", request.method(), request.path(),
                        request.header("origin"));
      return error_page(403, "Cross-site request refused.");
    }
    repo::RepoThreadScope repo_scope;  // no login outlives the request on a pooled thread
    Response r = m.rule->view(request);
    // A server error's text names no folder of the host.
    if (r.status >= 500 && (r.content_type.rfind("text/plain", 0) == 0 || r.content_type.rfind(kJsonType, 0) == 0))
      r.body = without_host_paths(r.body);
    return r;
  } catch (const HttpError& e) {
    // HttpError must be caught before std::exception, its base, or each abort would end as a 500.
    // Only an explicit 500 goes to the error handler; other statuses get their error page.
    if (e.status() != 500 || !error_handler_) return error_page(e.status(), e.description());
    const std::string err = "500 Internal Server Error: " + std::string(default_description(500));
    return error_handler_(request, err, describe_exception(e));
  } catch (const std::exception& e) {
    // The details of an unexpected exception go to the log; without a handler the client receives
    // a fixed text.
    core::log_error("Exception on {} [{}]\n{}", request.path(), request.method(), describe_exception(e));
    if (!error_handler_) return text_response("Internal Server Error", 500);
    const std::string err = "500 Internal Server Error: " + std::string(default_description(500));
    // The handler may fail as well, for instance for the same reason as the view. The fixed text
    // needs nothing that could fail in that way.
    try {
      return error_handler_(request, err, describe_exception(e));
    } catch (...) {
      return text_response("Internal Server Error", 500);
    }
  }
}

// Answers only rules in the io lane. nullopt means the request was not answered here and should
// take the ordinary way through dispatch.
std::optional<Response> Router::dispatch_quick(Request& request) const {
  Match m = match(request.method(), request.path());
  if (!m.rule || m.rule->lane != RequestLane::io) return std::nullopt;
  request.set_endpoint(m.rule->endpoint);
  request.set_view_args(m.values);
  try {
    for (const auto& hook : before_) {
      if (auto answer = hook(request)) return std::move(*answer);
    }
    repo::RepoThreadScope repo_scope;
    return m.rule->view(request);
  } catch (...) {
    // This includes an abort, such as the 404 of static_file. Since dispatch then runs the same
    // view again to build the error page, an io view must be repeatable.
    return std::nullopt;
  }
}

// Variables of the rule go into the path and the remaining values into the query: for
// "/static/<path:filename>", filename "css/a b.css" and v "2" give "/static/css/a%20b.css?v=2".
std::string Router::url_for(std::string_view endpoint, const std::map<std::string, std::string>& values) const {
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    // With several rules for one endpoint the first registered one is used, whichever values are
    // given.
    if (rules_[i].endpoint != endpoint) continue;
    std::string url;
    std::set<std::string> used;
    for (const auto& p : compiled_[i]->parts) {
      if (p.kind == Compiled::Part::literal) {
        url += p.value;
        continue;
      }
      auto it = values.find(p.value);
      if (it == values.end())
        throw core::InvalidValueError("url_for " + std::string(endpoint) + ": missing value '" + p.value + "'");
      used.insert(p.value);
      // A path variable keeps its slashes; in other variables they are encoded.
      url += percent_encode(it->second, p.kind == Compiled::Part::path ? "/" : "");
    }
    std::string query;
    // The query follows the sorted order of the map, so equal values give equal addresses.
    for (const auto& [k, v] : values) {
      if (used.count(k)) continue;
      query += query.empty() ? "?" : "&";
      query += percent_encode(k, "") + "=" + percent_encode(v, "");
    }
    return url + query;
  }
  throw core::InvalidValueError("url_for: unknown endpoint '" + std::string(endpoint) + "'");
}

bool Router::has_endpoint(std::string_view endpoint) const {
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.endpoint == endpoint; });
}

// Stores the address only. Until a router is set, or after nullptr is passed, current_router
// throws.
void set_current_router(const Router* router) { g_router.store(router); }

const Router& current_router() {
  const Router* r = g_router.load();
  if (!r) throw core::RuntimeFailure("no application router");
  return *r;
}

// For code without a router at hand; needs set_current_router to have been called.
std::string url_for(std::string_view endpoint, const std::map<std::string, std::string>& values) {
  return current_router().url_for(endpoint, values);
}

}  // namespace quorvane::web
