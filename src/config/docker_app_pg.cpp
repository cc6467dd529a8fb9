// Container application-database file: location, byte-exact writer, reader.
#include "config/docker_app_pg.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "config/config.hpp"
#include "config/private_file.hpp"
#include "core/json_read.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using detail::trim_ws;
using json = nlohmann::json;

// A JSON string with every character outside printable ASCII escaped.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) c = 0xFFFD;  // not UTF-8: written as the replacement character
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      UChar32 v = c - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", c);
    }
  }
  out += '"';
  return out;
}

// Python's int() on text: white space at both ends, optional sign, digits.
std::optional<std::int64_t> int_from_text(std::string_view text) { return core::parse_python_int(text); }

std::int64_t writer_port(const PortArg& port) {
  if (std::holds_alternative<std::monostate>(port)) return 5432;
  if (auto* i = std::get_if<std::int64_t>(&port)) return *i == 0 ? 5432 : *i;
  if (auto* d = std::get_if<double>(&port)) {
    if (*d == 0.0) return 5432;
    if (!std::isfinite(*d)) throw core::InvalidValueError("cannot convert float infinity or NaN to integer");
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  const std::string& s = std::get<std::string>(port);
  if (s.empty()) return 5432;
  auto v = int_from_text(s);
  if (!v) throw core::InvalidValueError("invalid literal for int() with base 10: " + core::python_repr(s));
  return *v;
}

// "No value": missing, null, false, 0, "", [] or {}.
bool no_value(const json& obj, const char* member) {
  auto it = obj.find(member);
  if (it == obj.end()) return true;
  const json& v = *it;
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long double>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

// Text of a host/user/password member: a string unchanged, an integer as its
// digits; other kinds (the writer never writes them) are not used.
std::optional<std::string> member_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::nullopt;
}

// The file may hold the non-standard number words NaN, Infinity and
// -Infinity (other JSON writers emit them). They stand for numbers that are
// not finite, as does a number literal beyond the range of a double: each
// becomes a one-element array holding a marker string, so
// that the document still parses, a member holding one is not used, and a
// document that is only such a word is not an object.
std::string replace_non_finite_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    // A number too large for a double (a hand-edited "1e400") is not finite
    // either; it must not make the whole document unreadable.
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                   text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-'))
        ++end;
      const std::string token(text.substr(i, end - i));
      if (token != "-") {
        const double value = std::strtod(token.c_str(), nullptr);
        if (std::isinf(value)) {
          out += "[\"\\u0000\"]";
          i = end - 1;
          continue;
        }
        out += token;
        i = end - 1;
        continue;
      }
    }
    bool replaced = false;
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
      if (text.substr(i, word.size()) == word) {
        out += "[\"\\u0000\"]";
        i += word.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

bool environment_safe(const std::string& s) { return s.find('\0') == std::string::npos; }

void apply_text(const std::string& name, const char* var, const std::string& value) {
  set(name, value);
  ::setenv(var, value.c_str(), 1);
}

}  // namespace

std::string docker_app_pg_path() {
  const char* dir = std::getenv("QUORV_DATA_DIR");
  const std::string d = trim_ws(dir ? dir : "");
  if (d.empty()) return "";
  return (fs::path(std::string(d)) / "app_pg.json").string();
}

std::string docker_app_pg_json(const std::optional<std::string>& host, const PortArg& port,
                               const std::optional<std::string>& password, const std::optional<std::string>& user) {
  std::string h(trim_ws(host.value_or("")));
  std::int64_t p = writer_port(port);
  std::string u = user && !user->empty() ? std::string(trim_ws(*user)) : std::string("postgres");
  if (u.empty()) u = "postgres";
  std::string pw = password.value_or("");
  return fmt::format("{{\"host\": {}, \"port\": {}, \"user\": {}, \"password\": {}}}", json_string(h), p,
                     json_string(u), json_string(pw));
}

void persist_docker_app_pg(const std::optional<std::string>& host, const PortArg& port,
                           const std::optional<std::string>& password, const std::optional<std::string>& user) {
  const std::string path = docker_app_pg_path();
  if (path.empty()) return;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw core::OsError("Cannot create " + parent.string() + ": " + ec.message(), ec.value());
  }
  std::string text = docker_app_pg_json(host, port, password, user);  // a bad port fails before the file
  detail::write_private_file(path, text);
}

void apply_docker_app_pg_file() {
  const std::string path = docker_app_pg_path();
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return;
  json doc;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // A byte-order mark is not JSON: such a file is not used.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) return;
    doc = core::read_json_or_throw(replace_non_finite_words(text), "config file");
  } catch (const std::exception&) {
    return;
  }
  if (!doc.is_object()) return;

  auto apply_trimmed = [&](const char* member, const char* name, const char* var) {
    if (no_value(doc, member)) return;
    auto text = member_text(doc[member]);
    if (!text) return;
    std::string v(trim_ws(*text));
    if (!v.empty() && environment_safe(v)) apply_text(name, var, v);
  };
  apply_trimmed("host", "SERVER", "QUORV_SERVER");

  std::optional<std::int64_t> port;
  if (no_value(doc, "port")) {
    port = 5432;
  } else {
    const json& v = doc["port"];
    if (v.is_boolean()) port = 1;  // true (false counts as no value)
    else if (v.is_number_integer()) port = v.get<std::int64_t>();
    else if (v.is_number_unsigned()) port = static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
    else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 9.2e18)
      port = static_cast<std::int64_t>(std::trunc(v.get<double>()));
    else if (v.is_string()) port = int_from_text(v.get_ref<const std::string&>());
  }
  if (port && *port > 0) {
    set_value("PG_PORT", LiteralValue::of_int(*port));
    ::setenv("QUORV_PG_PORT", std::to_string(*port).c_str(), 1);
  }

  apply_trimmed("user", "PG_ADMIN_USER", "QUORV_PG_ADMIN_USER");

  auto pw = doc.find("password");
  if (pw != doc.end() && !pw->is_null()) {
    auto text = member_text(*pw);
    if (text && environment_safe(*text)) apply_text("PGPASSWORD", "QUORV_PGPASSWORD", *text);
  }
}

}  // namespace quorvane::config
