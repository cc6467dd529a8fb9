// PostgreSQL text forms of the cross-engine copy's values.
#include "db_engines/cross_pg_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>
#include "core/json_read.hpp"

namespace quorvane::db_engines {

namespace {

// ---- Type OIDs ----------------------------------------------------------------

enum : unsigned {
  // PostgreSQL fixes the OIDs of its built-in types, so these numbers are the same on every
  // server. A type made by a user or an extension has an OID outside this list and takes the
  // default branch of pg_text_value.
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kJson = 114, kFloat4 = 700,
  kFloat8 = 701, kMoney = 790, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184,
  kInterval = 1186, kTimetz = 1266, kNumeric = 1700, kUuid = 2950, kJsonb = 3802,
  kInet = 869, kCidr = 650, kMacaddr = 829, kMacaddr8 = 774,
  kInt4range = 3904, kNumrange = 3906, kTsrange = 3908, kTstzrange = 3910, kDaterange = 3912, kInt8range = 3926,
};

// Element type of a one-dimensional array type; 0 when `oid` is none.
unsigned element_of(unsigned oid) {
  // Text-like arrays all answer 25, an OID pg_text_value has no case for, so their elements come
  // back as plain strings. An array type not listed here answers 0, and its cell stays the text
  // the server sent.
  switch (oid) {
    case 1000: return kBool;
    case 1001: return kBytea;
    case 1005: return kInt2;
    case 1007: return kInt4;
    case 1016: return kInt8;
    case 1021: return kFloat4;
    case 1022: return kFloat8;
    case 1231: return kNumeric;
    case 1009: case 1015: case 1014: case 1003: return 25;  // text, varchar, bpchar, name
    case 1182: return kDate;
    case 1183: return kTime;
    case 1115: return kTimestamp;
    case 1185: return kTimestamptz;
    case 1187: return kInterval;
    case 2951: return kUuid;
    case 199: return kJson;
    case 3807: return kJsonb;
    case 791: return kMoney;
    default: return 0;
  }
}

// Reads exactly n decimal digits at pos. It writes `out` only when all of them are digits and lie
// inside s, so a failed call leaves the caller's field as it was.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::optional<CrossDate> parse_date(std::string_view s) {
  CrossDate d;
  // The fixed width of ten turns away a five-digit year, a "BC" suffix and "infinity";
  // pg_text_value then keeps such a date as text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, d.year) || !digits(s, 5, 2, d.month) || !digits(s, 8, 2, d.day)) return std::nullopt;
  return d;
}

// "HH:MM:SS[.ffffff][+HH[:MM[:SS]]]"; the offset only when `zoned`.
std::optional<CrossTime> parse_time(std::string_view s, bool zoned) {
  CrossTime t;
  // The size test comes first, so s[2] and s[5] exist when they are read.
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  if (!digits(s, 0, 2, t.hour) || !digits(s, 3, 2, t.minute) || !digits(s, 6, 2, t.second)) return std::nullopt;
  std::size_t pos = 8;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int micro = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are read over but not added, so a longer fraction is cut, not
      // rounded.
      if (n < 6) micro = micro * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to microseconds: ".5" leaves micro at 5 and n at 1, and five rounds
    // make it 500000.
    for (int i = n; i < 6; ++i) micro *= 10;
    t.microsecond = micro;
  }
  // A zoned text must carry an offset and an unzoned one must end here; either mismatch is
  // refused.
  if (pos == s.size()) return zoned ? std::nullopt : std::optional(t);
  if (!zoned || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  int oh = 0;
  int om = 0;
  if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
  pos += 3;
  if (pos < s.size()) {
    if (s[pos] != ':' || !digits(s, pos + 1, 2, om)) return std::nullopt;
    pos += 3;
  }
  if (pos != s.size()) return std::nullopt;  // offsets with seconds stay text
  // The sign covers hours and minutes together: "-03:30" becomes -1 * (3 * 60 + 30) = -210.
  t.offset_minutes = sign * (oh * 60 + om);
  return t;
}

std::optional<CrossTimestamp> parse_timestamp(std::string_view s, bool zoned) {
  // Nineteen characters are the least a date, a space and a time to the second take up. A
  // five-digit year shifts the space away from s[10] and is refused here.
  if (s.size() < 19 || s[10] != ' ') return std::nullopt;
  const auto d = parse_date(s.substr(0, 10));
  const auto t = parse_time(s.substr(11), zoned);
  if (!d || !t) return std::nullopt;
  return CrossTimestamp{*d, *t};
}

// The "postgres" interval style: "1 year 2 mons -3 days 04:05:06.5".
std::optional<CrossDuration> parse_interval(std::string_view s) {
  // Days and microseconds are summed apart, since each word of the interval has its own sign. "1
  // year 2 mons -3 days 04:05:06.5" gives 365 + 60 - 3 = 422 days and 14706500000 microseconds.
  std::int64_t days = 0;
  std::int64_t micros = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos >= s.size()) break;
    const std::size_t end = s.find(' ', pos);
    const std::string_view word = s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (word.find(':') != std::string_view::npos) {
      bool neg = false;
      std::string_view w = word;
      // The sign of a time word holds for all of it, so it is taken off here and applied to the
      // finished sum: "-01:30:00" counts as minus 5400 seconds.
      if (!w.empty() && (w[0] == '-' || w[0] == '+')) {
        neg = w[0] == '-';
        w.remove_prefix(1);
      }
      const std::size_t c1 = w.find(':');
      const std::size_t c2 = w.find(':', c1 + 1);
      if (c2 == std::string_view::npos) return std::nullopt;
      std::int64_t h = 0;
      std::int64_t m = 0;
      // Hours are read as a free number, not by parse_time, because an interval can hold more than
      // two digits of them, as in "100:00:00".
      if (std::from_chars(w.data(), w.data() + c1, h).ec != std::errc{}) return std::nullopt;
      if (std::from_chars(w.data() + c1 + 1, w.data() + c2, m).ec != std::errc{}) return std::nullopt;
      // Putting a zero hour and minute in front lets parse_time read the seconds, so a fraction is
      // scaled and cut just as in a time of day.
      const auto t = parse_time("00:00:" + std::string(w.substr(c2 + 1)), false);
      if (!t) return std::nullopt;
      const std::int64_t v = ((h * 60 + m) * 60 + t->second) * 1000000 + t->microsecond;
      micros += neg ? -v : v;
      pos = end == std::string_view::npos ? s.size() : end;
      continue;
    }
    std::int64_t n = 0;
    // std::from_chars accepts a minus but no plus, so a leading plus is stepped over.
    const char* first = word.data() + (word[0] == '+' ? 1 : 0);
    if (std::from_chars(first, word.data() + word.size(), n).ec != std::errc{}) return std::nullopt;
    // A number that ends the text has no unit; the whole interval is then refused and stays text.
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + 1;
    const std::size_t uend = s.find(' ', pos);
    const std::string_view unit = s.substr(pos, uend == std::string_view::npos ? std::string_view::npos : uend - pos);
    if (unit == "year" || unit == "years") {
      days += n * 365;
    } else if (unit == "mon" || unit == "mons") {
      days += n * 30;
    } else if (unit == "day" || unit == "days") {
      days += n;
    } else {
      return std::nullopt;
    }
    pos = uend == std::string_view::npos ? s.size() : uend;
  }
  return make_duration(days, micros);
}

std::optional<std::string> parse_bytea(std::string_view s) {
  // The even length also guarantees that s[i + 1] exists in the loop below. A bare "\x" passes and
  // gives an empty byte string, while the older escape form of bytea has no "\x" in front and
  // stays text.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((s.size() - 2) / 2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 2; i < s.size(); i += 2) {
    const int hi = hex(s[i]);
    const int lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Objects and arrays keep the source's own text, so key order and number spelling survive. Scalars
// become native values: a JSON null turns into the same CrossNull as an SQL NULL, and a JSON
// string loses its quotes and escapes.
CrossValue json_value(const nlohmann::json& j, std::string_view text) {
  if (j.is_object() || j.is_array()) return CrossJson{std::string(text)};
  if (j.is_null()) return CrossNull{};
  if (j.is_boolean()) return j.get<bool>();
  // The parser of nlohmann::json stores a non-negative integer as unsigned, so the negative ones
  // are taken here and the others in the next branch.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    // Up to 9223372036854775807 the number fits the signed kind. A larger one, such as
    // 18446744073709551615, goes on as a decimal so that it does not wrap to a negative value.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return CrossDecimal{std::to_string(u)};
  }
  if (j.is_number_float()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  return std::string(text);
}

// ---- Arrays ---------------------------------------------------------------------

// Parses one array level at `pos` (on its "{"); elements by `element`.
std::optional<CrossList> parse_array(std::string_view s, std::size_t& pos, unsigned element, int depth) {
  // The outermost call has depth 0, and the bound keeps a text full of opening braces from
  // recursing without end. On success pos stands just behind the closing brace, which lets the
  // outer level go on from there.
  if (depth > 6 || pos >= s.size() || s[pos] != '{') return std::nullopt;
  ++pos;
  CrossList list;
  if (pos < s.size() && s[pos] == '}') {
    ++pos;
    return list;
  }
  while (pos < s.size()) {
    if (s[pos] == '{') {
      auto inner = parse_array(s, pos, element, depth + 1);
      if (!inner) return std::nullopt;
      list.items.emplace_back(std::move(*inner));
    } else if (s[pos] == '"') {
      ++pos;
      std::string item;
      while (pos < s.size() && s[pos] != '"') {
        // Inside quotes a backslash makes the next character literal, so an escaped quote does not
        // end the element.
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        item.push_back(s[pos++]);
      }
      if (pos >= s.size()) return std::nullopt;
      ++pos;
      list.items.push_back(pg_text_value(element, item));
    } else {
      std::size_t end = pos;
      while (end < s.size() && s[end] != ',' && s[end] != '}') ++end;
      const std::string_view item = s.substr(pos, end - pos);
      // Only the unquoted word is a null; a quoted "NULL" took the branch above and is a string.
      // With int4 elements, "{1,NULL,3}" gives 1, CrossNull and 3.
      if (item == "NULL") {
        list.items.emplace_back(CrossNull{});
      } else {
        list.items.push_back(pg_text_value(element, item));
      }
      pos = end;
    }
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == ',') {
      ++pos;
      continue;
    }
    if (s[pos] == '}') {
      ++pos;
      return list;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string double_text(double v) {
  // std::to_chars would write "nan" and "inf", so PostgreSQL's own spellings are given before it
  // is reached.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision argument std::to_chars writes the shortest text that reads back as the
  // same double, which fits the buffer with room to spare.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Doubling the backslash also keeps a string that happens to be \N apart from the NULL marker.
// Working byte by byte is sound for UTF-8, where no byte of a multi-byte character equals one of
// these four.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

// Each case returns on a match and otherwise breaks to the last line, which hands back the text
// itself. A cell that cannot be parsed therefore never raises an error here. Array elements come
// through this function too, with the element's OID.
CrossValue pg_text_value(unsigned oid, std::string_view text) {
  switch (oid) {
    case kBool:
      if (text == "t") return true;
      if (text == "f") return false;
      break;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t v = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // The end pointer must be checked as well, because std::from_chars succeeds on a numeric
      // prefix and would take "12abc" as 12.
      if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) return v;
      break;
    }
    case kFloat4:
    case kFloat8: {
      double v = 0;
      if (text == "NaN") return std::nan("");
      if (text == "Infinity") return HUGE_VAL;
      if (text == "-Infinity") return -HUGE_VAL;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc{} && r.ptr == text.data() + text.size()) return v;
      break;
    }
    case kNumeric:
    case kMoney:
      // The digits stay text, since a double would round a long numeric.
      return CrossDecimal{std::string(text)};
    case kBytea:
      if (auto b = parse_bytea(text)) return CrossBytes{std::move(*b)};
      break;
    case kDate:
      if (auto d = parse_date(text)) return *d;
      break;
    case kTime:
      if (auto t = parse_time(text, false)) return *t;
      break;
    case kTimetz:
      if (auto t = parse_time(text, true)) return *t;
      break;
    case kTimestamp:
      if (auto t = parse_timestamp(text, false)) return *t;
      break;
    case kTimestamptz:
      if (auto t = parse_timestamp(text, true)) return *t;
      break;
    case kInterval:
      if (auto d = parse_interval(text)) return *d;
      break;
    case kUuid:
      if (auto u = parse_uuid(text)) return *u;
      break;
    case kJson:
    case kJsonb: {
      // Source values nest as deep as the source server allows; past the
      // walk's bound the value travels as the text it is.
      if (auto j = core::read_json(text, core::JsonLimits{512, std::numeric_limits<std::size_t>::max()}))
        return json_value(*j, text);
      break;
    }
    case kInt4range:
    case kInt8range:
    case kNumrange:
    case kTsrange:
    case kTstzrange:
    case kDaterange:
      return CrossRange{std::string(text)};
    case kInet:
    case kCidr:
    case kMacaddr:
    case kMacaddr8:
      return CrossOther{std::string(text)};
    default:
      if (const unsigned element = element_of(oid)) {
        std::size_t pos = 0;
        // The list counts only if it used up the whole text. An array with explicit bounds, such
        // as "[0:1]={5,6}", does not begin with a brace and stays text.
        if (auto list = parse_array(text, pos, element, 0); list && pos == text.size()) return std::move(*list);
      }
      break;
  }
  return std::string(text);
}

// Appends the field alone, with no tab or line end, so the caller has to set the separators. An
// empty string adds nothing, which COPY reads as an empty text and not as NULL.
void append_pg_copy_field(std::string& out, const CrossValue& value) {
  const CrossKind& k = value.kind;
  if (std::holds_alternative<CrossNull>(k)) {
    out += "\\N";
  } else if (const auto* b = std::get_if<bool>(&k)) {
    out += *b ? "t" : "f";
  } else if (const auto* i = std::get_if<std::int64_t>(&k)) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *i).ptr);
  } else if (const auto* d = std::get_if<double>(&k)) {
    out += double_text(*d);
  } else if (const auto* dec = std::get_if<CrossDecimal>(&k)) {
    append_escaped(out, dec->text);
  } else if (const auto* bytes = std::get_if<CrossBytes>(&k)) {
    static const char* hex = "0123456789abcdef";
    // Two backslashes reach the output; COPY reduces them to one, and bytea input then sees its
    // hexadecimal form. The single byte 0x0A is written as \\x0a.
    out += "\\\\x";
    for (const char c : bytes->bytes) {
      // Where char is signed, a byte from 0x80 up would shift to a negative index into the digit
      // table without this cast.
      const auto u = static_cast<unsigned char>(c);
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  } else if (const auto* u = std::get_if<CrossUuid>(&k)) {
    out += uuid_text(*u);
  } else if (const auto* ts = std::get_if<CrossTimestamp>(&k)) {
    append_timestamp_text(out, *ts);
  } else if (const auto* date = std::get_if<CrossDate>(&k)) {
    append_date_text(out, *date);
  } else if (const auto* t = std::get_if<CrossTime>(&k)) {
    append_time_text(out, *t);
  } else if (const auto* dur = std::get_if<CrossDuration>(&k)) {
    if (dur->days == 0) {
      out += duration_text(*dur);  // "H:MM:SS[.ffffff]": a time of day and an interval alike
    } else {
      // Each part is written with its own unit and sign, which interval input adds up: 2 days,
      // 3600 seconds and 5 microseconds become "2 days 3600 seconds 5 microseconds".
      out += std::to_string(dur->days) + " days " + std::to_string(dur->seconds) + " seconds " +
             std::to_string(dur->microseconds) + " microseconds";
    }
  } else if (const auto* j = std::get_if<CrossJson>(&k)) {
    append_escaped(out, j->text);
  } else if (const auto* l = std::get_if<CrossList>(&k)) {
    // A list goes out as JSON text, not in PostgreSQL's brace form, so the target column has to be
    // one that takes JSON or text.
    append_escaped(out, json_text_of(*l));
  } else if (const auto* r = std::get_if<CrossRange>(&k)) {
    append_escaped(out, r->text);
  } else if (const auto* s = std::get_if<std::string>(&k)) {
    append_escaped(out, *s);
  } else if (const auto* o = std::get_if<CrossOther>(&k)) {
    append_escaped(out, o->text);
  }
}

}  // namespace quorvane::db_engines
