// Values of the cross-engine copy and their normalisers.
#include "db_engines/cross_values.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"

namespace quorvane::db_engines {

// Two lists are equal when they have the same length and equal items in the same order. Items
// compare through CrossValue, so nested lists recurse back here. A double NaN is unequal to
// itself, so a list holding one is unequal even to its own copy.
bool CrossList::operator==(const CrossList& other) const { return items == other.items; }

namespace {

constexpr std::int64_t kDayMicros = 86400LL * 1000000LL;

// Joins several lambdas into one visitor with an overload per variant kind. Overload resolution
// picks the handler: an exact match beats a conversion, so a bool reaches the bool lambda rather
// than the integer one, and a lambda naming a type beats a `const auto&` catch-all.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

// Writes `v` with at least `width` digits (zeros first), as "%0*d" does;
// returns the end. Millions of table cells go through here, so no printf.
char* put_padded(char* at, long long v, int width) {
  // Negative numbers and those above nine digits take the slow path. The limit keeps the loop
  // below inside `digits`. The longest long long is 20 characters, so it fits the 24 bytes with
  // the terminating NUL, which lies past the returned end; callers need room for it.
  if (v < 0 || v > 999999999) return at + std::snprintf(at, 24, "%0*lld", width, v);
  char digits[12];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The body runs before the test so
  // that 0 still yields one digit: 0 with width 2 gives "00". The width is only a minimum, so
  // 12345 with width 4 keeps all five digits.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) *at++ = '0';
  while (n > 0) *at++ = digits[--n];
  return at;
}

std::string two(int v) {
  char buf[24];
  return std::string(buf, put_padded(buf, v, 2));
}

// "HH:MM:SS[.ffffff][+HH:MM]" of a time of day; `at` has room for 192.
char* put_time(char* at, const CrossTime& t) {
  at = put_padded(at, t.hour, 2);
  *at++ = ':';
  at = put_padded(at, t.minute, 2);
  *at++ = ':';
  at = put_padded(at, t.second, 2);
  // A zero fraction is left out altogether; any other is written with six digits, so 5
  // microseconds become ".000005" and a quarter of a second ".250000".
  if (t.microsecond != 0) {
    *at++ = '.';
    at = put_padded(at, t.microsecond, 6);
  }
  // An offset of zero still prints "+00:00"; only an absent one prints nothing. The sign is
  // written apart from the digits because division would leave it on both parts: -90 gives m = 90
  // and "-01:30", and -30 gives "-00:30", whose hour part alone could not show the sign.
  if (t.offset_minutes) {
    const int m = std::abs(*t.offset_minutes);
    *at++ = *t.offset_minutes < 0 ? '-' : '+';
    at = put_padded(at, m / 60, 2);
    *at++ = ':';
    at = put_padded(at, m % 60, 2);
  }
  return at;
}

// "YYYY-MM-DD" of a date; `at` has room for 96.
char* put_date(char* at, const CrossDate& d) {
  at = put_padded(at, d.year, 4);
  *at++ = '-';
  at = put_padded(at, d.month, 2);
  *at++ = '-';
  return put_padded(at, d.day, 2);
}

// A double as Python writes it in JSON.
std::string json_float(double v) {
  // NaN and the infinities are written as bare words, which Python's JSON reader accepts but the
  // JSON standard does not.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return core::python_float_str(v);
}

void append_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

// A string as Python's JSON writer puts it with non-ASCII characters kept.
void append_json_string(std::string& out, std::string_view utf8) {
  out += '"';
  // Works on code points rather than bytes, so that characters beyond ASCII pass through whole.
  // Only the quote, the backslash and control characters below 0x20 are escaped; a slash is not,
  // so an input "\/" comes out as "/".
  for (const char32_t cp : core::utf8_to_u32(utf8)) {
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      default:
        if (cp < 0x20) {
          append_hex4(out, static_cast<unsigned>(cp));
        } else {
          core::append_utf8(out, cp);
        }
    }
  }
  out += '"';
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  // 16 lies outside the digit range and marks a character that is not hexadecimal; callers test
  // for a result above 15.
  return 16;
}

// Reads the JSON string starting at text[pos] (the opening quote) and
// appends it re-written; returns the position after the closing quote.
std::size_t rewrite_string(std::string_view text, std::size_t pos, std::string& out) {
  std::string decoded;
  ++pos;
  auto read_hex4 = [&](std::size_t at) -> long {
    if (at + 4 > text.size()) return -1;
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const unsigned h = hex_value(text[at + i]);
      if (h > 15) return -1;
      v = v * 16 + h;
    }
    return static_cast<long>(v);
  };
  while (pos < text.size() && text[pos] != '"') {
    const char c = text[pos];
    if (c != '\\') {
      decoded += c;
      ++pos;
      continue;
    }
    // A lone backslash at the end of the text has nothing to escape and is dropped. This check
    // also keeps the read of the next character in bounds.
    if (pos + 1 >= text.size()) break;
    const char e = text[pos + 1];
    pos += 2;
    switch (e) {
      case 'n': decoded += '\n'; break;
      case 'r': decoded += '\r'; break;
      case 't': decoded += '\t'; break;
      case 'b': decoded += '\b'; break;
      case 'f': decoded += '\f'; break;
      case 'u': {
        long cp = read_hex4(pos);
        if (cp < 0) break;
        pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 6 <= text.size() && text[pos] == '\\' && text[pos + 1] == 'u') {
          const long low = read_hex4(pos + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
        core::append_utf8(decoded, static_cast<char32_t>(cp));
        break;
      }
      default: decoded += e;  // \" \\ \/
    }
  }
  append_json_string(out, decoded);
  // An unterminated string returns at most the end of the text, so the caller's loop still stops.
  return pos < text.size() ? pos + 1 : pos;
}

// Reads the JSON number starting at text[pos]; appends it as Python writes
// the value it decodes to (an integer exactly, a fraction as a float).
std::size_t rewrite_number(std::string_view text, std::size_t pos, std::string& out) {
  const std::size_t start = pos;
  bool is_float = false;
  // Takes the longest run of number characters without checking their order. A point or exponent
  // anywhere makes it a float, so "1e2" is one although its value is whole.
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '.' || c == 'e' || c == 'E') {
      is_float = true;
    } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
      break;
    }
    ++pos;
  }
  // An integer is copied as text and never goes through a numeric type, so one beyond 64 bits
  // keeps all its digits. The copy also gives strtod the terminating NUL that a string_view lacks.
  const std::string number(text.substr(start, pos - start));
  if (!is_float) {
    // "-0" decodes to the integer 0.
    out += number.find_first_not_of("-0") == std::string::npos ? "0" : number;
  } else {
    out += json_float(std::strtod(number.c_str(), nullptr));
  }
  return pos;
}

// Declared ahead because lists and elements call each other: a list inside a list comes back
// through append_list.
void append_element(std::string& out, const CrossValue& v);

void append_list(std::string& out, const CrossList& list) {
  out += '[';
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ", ";
    append_element(out, list.items[i]);
  }
  out += ']';
}

void append_element(std::string& out, const CrossValue& v) {
  // Numbers, truth values and null are written bare, JSON documents are re-spaced and embedded as
  // JSON, and lists recurse. The other kinds become quoted strings, decimals included, so their
  // digits are not rounded by a reader that uses doubles. A new struct kind needs its own lambda
  // here, or the visit does not compile.
  std::visit(Overload{
                 [&](const CrossNull&) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t i) { out += std::to_string(i); },
                 [&](double d) { out += json_float(d); },
                 [&](const CrossDecimal& d) { append_json_string(out, decimal_sci_text(d.text)); },
                 [&](const CrossUuid& u) { append_json_string(out, uuid_text(u)); },
                 [&](const CrossTimestamp& t) { append_json_string(out, timestamp_text(t)); },
                 [&](const CrossDate& d) { append_json_string(out, date_text(d)); },
                 [&](const CrossTime& t) { append_json_string(out, time_text(t)); },
                 [&](const CrossDuration& d) { append_json_string(out, duration_text(d)); },
                 [&](const CrossJson& j) { out += json_text_of(j.text); },
                 [&](const CrossList& l) { append_list(out, l); },
                 [&](const CrossRange& r) { append_json_string(out, r.text); },
                 [&](const std::string& s) { append_json_string(out, s); },
                 [&](const CrossBytes& b) { append_json_string(out, core::python_bytes_repr(b.bytes)); },
                 [&](const CrossOther& o) { append_json_string(out, o.text); },
             },
             v.kind);
}

}  // namespace

// ---- Text forms -----------------------------------------------------------

std::string duration_text(const CrossDuration& d) {
  // Relies on the form make_duration gives, where only `days` may be negative. 7384 seconds split
  // into 2 hours, 3 minutes and 4 seconds, "2:03:04"; the hours are not padded.
  const std::int64_t hh = d.seconds / 3600;
  const std::int64_t mm = d.seconds / 60 % 60;
  const std::int64_t ss = d.seconds % 60;
  std::string s = std::to_string(hh) + ":" + two(static_cast<int>(mm)) + ":" + two(static_cast<int>(ss));
  if (d.days != 0) {
    s = std::to_string(d.days) + (d.days == 1 || d.days == -1 ? " day, " : " days, ") + s;
  }
  if (d.microseconds != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(d.microseconds));
    s += buf;
  }
  return s;
}

std::string uuid_text(const CrossUuid& u) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    // The index counts bytes, each two digits long, so dashes before bytes 4, 6, 8 and 10 give the
    // 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[u.bytes[i] >> 4];
    s += hex[u.bytes[i] & 15];
  }
  return s;
}

std::string date_text(const CrossDate& d) {
  char buf[96];
  return std::string(buf, put_date(buf, d));
}

std::string time_text(const CrossTime& t) {
  char buf[192];
  return std::string(buf, put_time(buf, t));
}

std::string timestamp_text(const CrossTimestamp& t) {
  std::string s;
  append_timestamp_text(s, t);
  return s;
}

void append_timestamp_text(std::string& out, const CrossTimestamp& t) {
  // Holds the 96 bytes put_date may need, the space, and the 192 of put_time.
  char buf[320];
  char* at = put_date(buf, t.date);
  *at++ = ' ';
  out.append(buf, put_time(at, t.time));
}

void append_date_text(std::string& out, const CrossDate& d) {
  char buf[96];
  out.append(buf, put_date(buf, d));
}

void append_time_text(std::string& out, const CrossTime& t) {
  char buf[192];
  out.append(buf, put_time(buf, t));
}

std::string decimal_sci_text(std::string_view plain) {
  std::string_view t = plain;
  std::string sign;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    if (t.front() == '-') sign = "-";
    t.remove_prefix(1);
  }
  const std::string lower = core::ascii_lower(t);
  if (lower == "nan") return "NaN";
  if (lower == "infinity" || lower == "inf") return sign + "Infinity";
  // Coefficient digits and exponent.
  std::string digits;
  long long exponent = 0;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      // Each digit after the point lowers the exponent by one, so the value stays digits ×
      // 10^exponent: "1.50" becomes 150 and -2. Trailing zeros are kept because they carry the
      // scale.
      if (after_point) --exponent;
    } else if (c == '.' && !after_point) {
      after_point = true;
    } else {
      break;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) exponent += std::strtoll(std::string(t.substr(i + 1)).c_str(), nullptr, 10);
  const std::size_t first = digits.find_first_not_of('0');
  // Leading zeros go, but one digit must remain, since the code below takes the first one. "0.00"
  // becomes "0" with exponent -2 and still prints as "0.00".
  digits = first == std::string::npos ? "0" : digits.substr(first);
  const long long n = static_cast<long long>(digits.size());
  // The exponent the number would have with one digit before the point. Plain notation is used
  // down to -6: "0.000001" has -6 and stays, while "0.0000001" has -7 and becomes "1E-7". A
  // positive `exponent` also forces scientific form, so "12E3" becomes "1.2E+4".
  const long long adjusted = exponent + n - 1;
  if (exponent <= 0 && adjusted >= -6) {
    if (exponent == 0) return sign + digits;
    const long long point = n + exponent;  // digits before the point
    if (point > 0) return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    // No digit falls before the point, so zeros fill the gap: "0.05" has digits "5", exponent -2
    // and point -1, which puts one zero between "0." and the 5.
    return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  std::string s = sign + digits.substr(0, 1);
  if (n > 1) s += "." + digits.substr(1);
  s += adjusted >= 0 ? "E+" : "E-";
  s += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return s;
}

std::string json_text_of(std::string_view doc) {
  std::string out;
  out.reserve(doc.size() + doc.size() / 8);
  // A single pass without a parse tree, so key order and repeated keys stay as they are.
  // Whitespace between tokens is dropped and the separators add their own. Strings are consumed
  // whole by rewrite_string, so commas, colons and spaces inside them are not touched.
  std::size_t pos = 0;
  while (pos < doc.size()) {
    const char c = doc[pos];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': ++pos; break;
      case ',': out += ", "; ++pos; break;
      case ':': out += ": "; ++pos; break;
      case '"': pos = rewrite_string(doc, pos, out); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          pos = rewrite_number(doc, pos, out);
        } else {
          out += c;  // brackets, braces, true, false, null
          ++pos;
        }
    }
  }
  return out;
}

std::string json_text_of(const CrossList& list) {
  std::string out;
  append_list(out, list);
  return out;
}

// ---- Readers' helpers ------------------------------------------------------

CrossDuration make_duration(std::int64_t days, std::int64_t microseconds) {
  // 128 bits, because the product overflows 64 bits from about 107 million days on.
  const __int128 total = static_cast<__int128>(days) * kDayMicros + microseconds;
  __int128 d = total / kDayMicros;
  __int128 rem = total % kDayMicros;
  // C++ division truncates toward zero, so a negative total leaves a negative remainder; borrowing
  // one day makes it positive. Minus one second gives d = 0 and rem = -1000000, then -1 day and
  // 86399 seconds, shown as "-1 day, 23:59:59".
  if (rem < 0) {
    rem += kDayMicros;
    --d;
  }
  CrossDuration out;
  out.days = static_cast<std::int64_t>(d);
  out.seconds = static_cast<std::int64_t>(rem / 1000000);
  out.microseconds = static_cast<std::int64_t>(rem % 1000000);
  return out;
}

std::optional<CrossUuid> parse_uuid(std::string_view text) {
  std::string hex;
  for (char c : text) {
    // Dashes and braces are skipped wherever they stand, so their placement is not checked; what
    // counts is exactly 32 hex digits in either case. Empty text therefore gives nullopt.
    if (c == '-' || c == '{' || c == '}') continue;
    if (hex_value(c) > 15) return std::nullopt;
    hex += c;
  }
  if (hex.size() != 32) return std::nullopt;
  CrossUuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return u;
}

// ---- Normalisers ----------------------------------------------------------

CrossValue normalize_for_mssql(const CrossValue& value) {
  // Each lambda names CrossValue as its return type because std::visit needs one common type. The
  // date's midnight has no offset, and the catch-all returns a copy of the input, kind unchanged.
  return std::visit(Overload{
                        [&](const CrossDate& d) -> CrossValue { return CrossTimestamp{d, CrossTime{}}; },
                        [&](const CrossDuration& d) -> CrossValue { return duration_text(d); },
                        [&](const CrossJson& j) -> CrossValue { return json_text_of(j.text); },
                        [&](const CrossList& l) -> CrossValue { return json_text_of(l); },
                        [&](const CrossRange& r) -> CrossValue { return r.text; },
                        [&](const CrossOther& o) -> CrossValue { return o.text; },
                        [&](const auto&) -> CrossValue { return value; },
                    },
                    value.kind);
}

CrossValue normalize_for_pg(const CrossValue& value) {
  // Only UUIDs change kind here; lists, JSON, ranges and durations keep theirs, unlike for the
  // other two targets.
  if (const auto* u = std::get_if<CrossUuid>(&value.kind)) return uuid_text(*u);
  return value;
}

CrossValue normalize_for_mysql(const CrossValue& value) {
  return std::visit(Overload{
                        [&](bool b) -> CrossValue { return std::int64_t{b ? 1 : 0}; },
                        [&](const CrossUuid& u) -> CrossValue { return uuid_text(u); },
                        [&](const CrossTimestamp& t) -> CrossValue {
                          // Works on a copy because the input is const. The clock time is not
                          // shifted to UTC: 10:00:00+02:00 becomes 10:00:00. A CrossTime on its
                          // own falls to the catch-all and keeps its offset.
                          CrossTimestamp wall = t;
                          wall.time.offset_minutes.reset();
                          return wall;
                        },
                        [&](const CrossDuration& d) -> CrossValue { return duration_text(d); },
                        [&](const CrossJson& j) -> CrossValue { return json_text_of(j.text); },
                        [&](const CrossList& l) -> CrossValue { return json_text_of(l); },
                        [&](const CrossRange& r) -> CrossValue { return r.text; },
                        [&](const auto&) -> CrossValue { return value; },
                    },
                    value.kind);
}

}  // namespace quorvane::db_engines
