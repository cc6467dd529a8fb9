// SQL Server text helpers: quoting, value literals, column types, INSERT
// sizing, GO batches and statements, date and time literal repair, error
// previews, the import mode and the sqlcmd location. Every function here is
// pure or reads only the environment and the file system; the scans are
// hand-written single passes (scripts reach gigabytes, batches megabytes).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "db_engines/mssql.hpp"

namespace quorvane::db_engines {

namespace {

using odbc::Value;

// White space as the batch splitter and the previews know it.
bool is_ws(char32_t c) {
  // The set reaches past ASCII, so a no-break space (U+00A0) or an ideographic space (U+3000) is
  // trimmed like a blank. U+200B lies just past the 0x2000-0x200A range and counts as text.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Narrower than is_ws: only the blank and the five controls from tab to carriage return. The
// literal repair code uses this one, so a no-break space inside a date literal is not blank there.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 code point at `i` (invalid bytes read as themselves).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Precondition: i < s.size(). The callers guard this with their loop conditions, since nothing
  // here checks it.
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  // n is the number of continuation bytes the lead byte announces. A stray continuation byte
  // (0x80-0xBF) gives 0 and is returned as itself by the next test.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // A sequence cut off by the end of the text also falls back to the single lead byte, so the loop
  // below never reads past the end.
  if (n == 0 || i + static_cast<std::size_t>(n) >= s.size()) return c;
  // The mask keeps the payload bits of the lead byte: 0x1F for two-byte, 0x0F for three-byte and
  // 0x07 for four-byte sequences.
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xC0) != 0x80) return c;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // len is raised only once every continuation byte has passed, so each early return leaves it at
  // 1 and the caller advances by one byte.
  len = static_cast<std::size_t>(n) + 1;
  return cp;
}

// Trims from both ends by whole code points, so a multi-byte space is removed entirely and no
// character is cut in half. Text that is all white space gives an empty string.
std::string trim_ws(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    char32_t c = decode_at(s, b, len);
    if (!is_ws(c)) break;
    b += len;
  }
  while (e > b) {
    // step back to the start of the last code point
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    std::size_t len;
    char32_t c = decode_at(s, st, len);
    // The second test guards malformed endings. For a space followed by a stray 0x80, the step
    // back lands on the space, but its length of 1 does not reach e, so trimming stops and the
    // bytes stay.
    if (!is_ws(c) || st + len != e) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}
std::string six(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}
std::string ymd(int y, int m, int d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}
std::string hms(int h, int m, int s) { return two(h) + ":" + two(m) + ":" + two(s); }
// The sign is taken off before dividing, because / and % on a negative number would put a minus in
// both halves: -330 becomes a = 330 and then "-05:30".
std::string offset_text(int minutes) {
  std::string sign = minutes < 0 ? "-" : "+";
  int a = minutes < 0 ? -minutes : minutes;
  return sign + two(a / 60) + ":" + two(a % 60);
}

std::string iso_timestamp(const odbc::Timestamp& t) {
  std::string s = ymd(t.year, t.month, t.day) + "T" + hms(t.hour, t.minute, t.second);
  // The fraction is left out when it is zero and otherwise padded to six digits: 1500 microseconds
  // give ".001500".
  if (t.microsecond) s += "." + six(t.microsecond);
  return s;
}

// Python str() of a value (the text of T8 and U8).
std::string value_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, odbc::Null>) {
          return "None";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          return core::python_float_str(x);
        } else if constexpr (std::is_same_v<X, odbc::Decimal>) {
          return x.text;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, odbc::Bytes>) {
          return core::python_bytes_repr(std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
        } else {
          return odbc::describe(x);
        }
      },
      v);
}

// A row that is too short and a null cell give the same nullopt, so callers choose one default for
// both.
std::optional<std::string> field_text(const ColumnRow& row, std::size_t i) {
  if (i >= row.size() || odbc::is_null(row[i])) return std::nullopt;
  return value_text(row[i]);
}

// Accepts whichever numeric form the driver used for a catalogue column: integer, bit, float,
// decimal or text. Nullopt means absent, null or not readable as a number.
std::optional<std::int64_t> field_int(const ColumnRow& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  const Value& v = row[i];
  if (auto p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  // The cast drops the fraction toward zero, here and for decimals below, so a decimal "50.0"
  // reads as 50.
  if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
  if (auto p = std::get_if<odbc::Decimal>(&v)) {
    auto f = core::parse_python_float(p->text);
    if (f) return static_cast<std::int64_t>(*f);
  }
  if (auto p = std::get_if<std::string>(&v)) return core::python_int(*p);
  return std::nullopt;
}

bool in_list(const std::string& v, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (v == x) return true;
  return false;
}

// --- date and time literal repair

// At `i`: an optional fraction (point and 1-7 digits) and the closing
// quote. Returns the index after the quote, or npos; `frac` gets the
// fraction as written.
std::size_t frac_then_quote(std::string_view s, std::size_t i, std::string& frac) {
  frac.clear();
  if (i < s.size() && s[i] == '.') {
    // k stops at the first non-digit, so n counts the digits without the point. For ".123'" n is
    // 3.
    std::size_t k = i + 1;
    while (k < s.size() && digit(s[k])) ++k;
    std::size_t n = k - i - 1;
    // Eight or more digits, a bare point or anything but a quote after the digits rejects the
    // whole literal, which the caller then copies unchanged.
    if (n < 1 || n > 7 || k >= s.size() || s[k] != '\'') return std::string_view::npos;
    frac = std::string(s.substr(i, k - i));
    return k + 1;
  }
  if (i < s.size() && s[i] == '\'') return i + 1;
  return std::string_view::npos;
}

// The length test comes first, so callers may pass an index near or past the end. A true result
// also proves that those n characters exist.
bool digits_at(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (!digit(s[i + k])) return false;
  return true;
}

// Four characters are the point and three digits: ".1234567" becomes ".123". The server's datetime
// type refuses text with more than three fractional digits, so longer fractions are cut, not
// rounded.
std::string cut3(const std::string& frac) { return frac.size() > 4 ? frac.substr(0, 4) : frac; }

// A matcher tries the pattern body at the opening quote `q`; on success it
// returns the index after the literal and sets the replacement.
using Matcher = std::function<std::size_t(std::string_view, std::size_t, std::string&)>;

// Replaces every non-overlapping match of N?'<body>' from left to right
// (case-sensitive N; the N is part of the match).
std::string substitute(std::string_view s, const Matcher& body) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t q = std::string_view::npos;
    // With an N prefix the body still starts at the quote, while the copy position stays on the N.
    // A match therefore swallows the prefix, and the replacement is written without it.
    if (s[i] == 'N' && i + 1 < s.size() && s[i + 1] == '\'') q = i + 1;
    else if (s[i] == '\'') q = i;
    if (q != std::string_view::npos) {
      std::string rep;
      std::size_t end = body(s, q, rep);
      if (end != std::string_view::npos) {
        out += rep;
        // Scanning resumes after the literal, so a replacement is never scanned again within the
        // same pass.
        i = end;
        continue;
      }
    }
    // Without a match just one character is copied, so the text is kept byte for byte and the next
    // position gets its own try.
    out += s[i];
    ++i;
  }
  return out;
}

// YYYY-MM-DD<space>HH:MM[:SS] with or without seconds.
std::size_t match_ymd_space(std::string_view s, std::size_t q, std::string& rep, bool with_seconds) {
  std::size_t i = q + 1;
  // The first test proves only four characters, so the size test has to stand before s[i + 4] and
  // s[i + 7] are read.
  if (!digits_at(s, i, 4) || s.size() < i + 10 || s[i + 4] != '-' || !digits_at(s, i + 5, 2) || s[i + 7] != '-' ||
      !digits_at(s, i + 8, 2))
    return std::string_view::npos;
  std::string date(s.substr(i, 10));
  i += 10;
  if (i >= s.size() || s[i] != ' ') return std::string_view::npos;
  ++i;
  if (!digits_at(s, i, 2) || i + 5 > s.size() || s[i + 2] != ':' || !digits_at(s, i + 3, 2))
    return std::string_view::npos;
  std::string time(s.substr(i, 5));
  i += 5;
  // The two forms exclude each other. With seconds a colon must follow HH:MM; without them
  // frac_then_quote meets that colon and fails. The order of the two passes therefore does not
  // change the result.
  if (with_seconds) {
    if (i + 3 > s.size() || s[i] != ':' || !digits_at(s, i + 1, 2)) return std::string_view::npos;
    time += std::string(s.substr(i, 3));
    i += 3;
  } else {
    time += ":00";
  }
  std::string frac;
  std::size_t end = frac_then_quote(s, i, frac);
  if (end == std::string_view::npos) return end;
  // N'2024-03-05 14:07:09.1234567' becomes '2024-03-05T14:07:09.123'. The T form is read the same
  // way under any language or DATEFORMAT setting of the session.
  rep = "'" + date + "T" + time + cut3(frac) + "'";
  return end;
}

// DD<sep>MM<sep>YYYY with an optional [ T]HH:MM[:SS][.f] part.
std::size_t match_dmy(std::string_view s, std::size_t q, std::string& rep, char sep, bool dash_form) {
  std::size_t i = q + 1;
  // As in match_ymd_space, the size test must precede the separator reads. Only the digit pattern
  // is checked, not the ranges, so 31.02.2024 is rewritten too.
  if (!digits_at(s, i, 2) || i + 10 > s.size() || s[i + 2] != sep || !digits_at(s, i + 3, 2) || s[i + 5] != sep ||
      !digits_at(s, i + 6, 4))
    return std::string_view::npos;
  std::string day(s.substr(i, 2)), month(s.substr(i + 3, 2)), year(s.substr(i + 6, 4));
  i += 10;
  std::string date = year + "-" + month + "-" + day;
  // With a time part.
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T') && digits_at(s, i + 1, 2) && i + 6 <= s.size() &&
      s[i + 3] == ':' && digits_at(s, i + 4, 2)) {
    std::string hh(s.substr(i + 1, 2)), mm(s.substr(i + 4, 2));
    std::size_t j = i + 6;
    std::string frac;
    // Seconds are tried first. If no closing quote follows them, control falls through to the form
    // without seconds, which fails on the colon, and the literal is left alone.
    if (j + 3 <= s.size() && s[j] == ':' && digits_at(s, j + 1, 2)) {
      std::size_t end = frac_then_quote(s, j + 3, frac);
      if (end != std::string_view::npos) {
        rep = "'" + date + "T" + hh + ":" + mm + ":" + std::string(s.substr(j + 1, 2)) + cut3(frac) + "'";
        return end;
      }
    }
    std::size_t end = frac_then_quote(s, j, frac);
    if (end != std::string_view::npos) {
      rep = "'" + date + "T" + hh + ":" + mm + ":00" + cut3(frac) + "'";
      return end;
    }
  }
  if (i < s.size() && s[i] == '\'') {
    // Dates without a time differ by separator: '05.03.2024' and '05/03/2024' become
    // '2024-03-05T00:00:00', while '05-03-2024' becomes '2024-03-05'.
    rep = dash_form ? "'" + date + "'" : "'" + date + "T00:00:00'";
    return i + 1;
  }
  return std::string_view::npos;
}

// Only s is lowered, so word must be given in lower case or it can never match.
bool ieq_at(std::string_view s, std::size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  return true;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && ascii_space(s[i])) ++i;
  return i;
}

// 0000-00-00, optionally [ Tt]00:00[:00][.digits], exactly the content.
bool zero_date_content(std::string_view c) {
  // A text shorter than ten characters simply compares unequal, so i = 10 below is at most
  // c.size().
  if (c.substr(0, 10) != "0000-00-00") return false;
  std::size_t i = 10;
  if (i == c.size()) return true;
  if (c[i] != ' ' && c[i] != 'T' && c[i] != 't') return false;
  if (c.substr(i + 1, 5) != "00:00") return false;
  i += 6;
  // The end is tested after each optional part, which keeps the later c[i] in range. "0000-00-00
  // 00:00", with ":00" and with ":00.000" all pass.
  if (i == c.size()) return true;
  if (c.substr(i, 3) == ":00") i += 3;
  if (i == c.size()) return true;
  if (c[i] != '.') return false;
  std::size_t k = i + 1;
  while (k < c.size() && digit(c[k])) ++k;
  // At least one digit must follow the point and nothing may follow the digits, so "0000-00-00
  // 00:00:00." is not a zero date.
  return k > i + 1 && k == c.size();
}

// Empty content is blank as well, since the loop then finds nothing to object to.
bool blank_content(std::string_view c) {
  for (char ch : c)
    if (!ascii_space(ch)) return false;
  return true;
}

// CONVERT(<date type>, N?'<content>', <digits>) at `i`, case ignored; the
// content must satisfy `pred` and hold no quote.
std::size_t match_convert(std::string_view s, std::size_t i, bool (*pred)(std::string_view)) {
  // There is no room for a space between the word and the parenthesis: "CONVERT (" is not
  // recognised.
  if (!ieq_at(s, i, "convert(")) return std::string_view::npos;
  std::size_t j = skip_space(s, i + 8);
  static const std::array<std::string_view, 6> types = {"datetimeoffset", "smalldatetime", "datetime2",
                                                          "datetime",       "date",          "time"};
  bool found = false;
  for (auto t : types) {
    if (ieq_at(s, j, t)) {
      std::size_t k = skip_space(s, j + t.size());
      // The comma makes the order of the list harmless. For "datetime2," the entry "datetime"
      // would also fit as a prefix, but the next character is then 2 and not a comma.
      if (k < s.size() && s[k] == ',') {
        j = k + 1;
        found = true;
        break;
      }
    }
  }
  if (!found) return std::string_view::npos;
  j = skip_space(s, j);
  if (j < s.size() && (s[j] == 'N' || s[j] == 'n')) ++j;
  if (j >= s.size() || s[j] != '\'') return std::string_view::npos;
  // The first quote after the opening one ends the content. With a doubled quote inside, the comma
  // test further down meets the second quote and rejects the call.
  std::size_t close = s.find('\'', j + 1);
  if (close == std::string_view::npos) return close;
  if (!pred(s.substr(j + 1, close - j - 1))) return std::string_view::npos;
  j = skip_space(s, close + 1);
  if (j >= s.size() || s[j] != ',') return std::string_view::npos;
  j = skip_space(s, j + 1);
  std::size_t d = j;
  while (j < s.size() && digit(s[j])) ++j;
  // j == d means that no style digits were found; a CONVERT without a style number is left as it
  // is.
  if (j == d) return std::string_view::npos;
  j = skip_space(s, j);
  if (j >= s.size() || s[j] != ')') return std::string_view::npos;
  return j + 1;
}

// Copies s and puts NULL in place of each whole CONVERT call accepted by match_convert. The test
// for c or C is only a cheap filter before the full match.
std::string replace_converts(std::string_view s, bool (*pred)(std::string_view)) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == 'c' || s[i] == 'C') {
      std::size_t end = match_convert(s, i, pred);
      if (end != std::string_view::npos) {
        out += "NULL";
        i = end;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

// --- quoting and literals

std::string MssqlAdapter::q_ident(std::string_view name) { return "[" + core::replace_all(name, "]", "]]") + "]"; }

// Doubles single quotes and adds neither the outer quotes nor the N prefix; the caller supplies
// them.
std::string MssqlAdapter::sql_escape(std::string_view text) { return core::replace_all(text, "'", "''"); }

namespace detail {

// Counts what the server counts: "a" is one unit and an emoji such as U+1F600 is two, whatever
// their length in UTF-8 bytes.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (char32_t cp : core::utf8_to_u32(text)) units += cp >= 0x10000 ? 2 : 1;
  return units;
}

std::string mssql_text_literal(std::string_view text) {
  // Text without line breaks, the empty text included, becomes one plain literal. Only text with a
  // CR or LF is built from pieces, which keeps the generated literal on one line.
  if (text.find_first_of("\r\n") == std::string_view::npos) return "N'" + MssqlAdapter::sql_escape(text) + "'";
  std::vector<std::string> parts;
  std::string seg;
  auto flush = [&] {
    // Empty segments are skipped, so neighbouring breaks add no N'' pieces: "a\r\nb" becomes
    // N'a'+NCHAR(13)+NCHAR(10)+N'b'.
    if (!seg.empty()) parts.push_back("N'" + MssqlAdapter::sql_escape(seg) + "'");
    seg.clear();
  };
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      flush();
      parts.push_back(c == '\r' ? "NCHAR(13)" : "NCHAR(10)");
    } else {
      seg += c;
    }
  }
  // Writes the text after the last break. Text that got this far holds at least one CR or LF, so
  // parts is not empty and parts[0] below exists.
  flush();
  // The server cuts a concatenation of plain nvarchar pieces at 4,000 of its
  // own characters, UTF-16 code units (one outside the Basic Multilingual
  // Plane takes two): a longer text starts from an nvarchar(max) piece.
  if (utf16_units(text) > kNvarcharUnits) parts[0] = "CAST(" + parts[0] + " AS nvarchar(max))";
  return core::join(parts, "+");
}

}  // namespace detail

std::string MssqlAdapter::sql_literal(const Value& value) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, odbc::Null>) {
          return "NULL";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "1" : "0";
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          return core::python_float_str(x);
        } else if constexpr (std::is_same_v<X, odbc::Timestamp>) {
          std::string s = "'" + iso_timestamp(x);
          // The offset is written only when the value carries one, directly after the time:
          // '2024-03-05T14:07:09+02:00'.
          if (x.offset_minutes) s += offset_text(*x.offset_minutes);
          return s + "'";
        } else if constexpr (std::is_same_v<X, odbc::Date>) {
          return "'" + ymd(x.year, x.month, x.day) + "'";
        } else if constexpr (std::is_same_v<X, odbc::TimeOfDay>) {
          std::string s = "'" + hms(x.hour, x.minute, x.second);
          if (x.microsecond) s += "." + six(x.microsecond);
          return s + "'";
        } else if constexpr (std::is_same_v<X, odbc::Bytes>) {
          static const char* hex = "0123456789abcdef";
          std::string s = "0x";
          // Two digits per byte, high half first: the bytes 1 and 255 give 0x01ff, and an empty
          // value gives a bare 0x.
          for (auto b : x) {
            s += hex[b >> 4];
            s += hex[b & 15];
          }
          return s;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return detail::mssql_text_literal(x);
        } else {
          // A decimal ends up here and is written as quoted text, N'12.50', so its digits reach
          // the server unchanged and never pass through a float.
          return "N'" + sql_escape(value_text(value)) + "'";
        }
      },
      value);
}

std::string MssqlAdapter::sql_literal_typed(const Value& value, std::string_view data_type) {
  const std::string dt = core::ascii_lower(data_type);
  if (odbc::is_null(value)) return "NULL";
  // Null is settled before this test, so every type gives NULL for it. Types outside the list take
  // the untyped literal, which makes this method usable for any column.
  if (!in_list(dt, {"date", "datetime", "datetime2", "smalldatetime", "datetimeoffset", "time"}))
    return sql_literal(value);
  if (auto t = std::get_if<odbc::Timestamp>(&value)) {
    // An explicit CONVERT with a style number fixes how the server reads the text: 23 is
    // yyyy-mm-dd, 126 is ISO 8601 with a T, and 127 is the same with a time zone.
    if (dt == "date") return "CONVERT(date, '" + ymd(t->year, t->month, t->day) + "', 23)";
    if (dt == "datetimeoffset")
      return "CONVERT(datetimeoffset, '" + iso_timestamp(*t) + offset_text(t->offset_minutes.value_or(0)) + "', 127)";
    std::string s = ymd(t->year, t->month, t->day) + "T" + hms(t->hour, t->minute, t->second);
    if (t->microsecond) {
      // datetime2 and time hold microseconds; datetime and smalldatetime
      // keep milliseconds.
      if (dt == "datetime2" || dt == "time") {
        s += "." + six(t->microsecond);
      } else {
        char buf[16];
        // Integer division cuts instead of rounding: 123999 microseconds give ".123", so a value
        // can never spill over into the next second.
        std::snprintf(buf, sizeof buf, ".%03d", (t->microsecond / 1000) % 1000);
        s += buf;
      }
    }
    return "CONVERT(" + dt + ", '" + s + "', 126)";
  }
  if (auto d = std::get_if<odbc::Date>(&value)) return "CONVERT(date, '" + ymd(d->year, d->month, d->day) + "', 23)";
  if (auto t = std::get_if<odbc::TimeOfDay>(&value)) {
    std::string s = hms(t->hour, t->minute, t->second);
    if (t->microsecond) s += "." + six(t->microsecond);
    return "CONVERT(time, '" + s + "', 126)";
  }
  std::string text = trim_ws(value_text(value));
  std::string lower = core::unicode_lower(text);
  // Placeholder texts stand for a missing date. Trimming and lower-casing come first, so " N/D "
  // is caught as well. Without this the server would reject the conversion and with it the
  // statement.
  if (text.empty() || in_list(lower, {"null", "none", "na", "n/d", "-", "0", "0000-00-00", "0000-00-00 00:00:00"}))
    return "NULL";
  text = sql_escape(text);
  // Style 126 expects a T between date and time, so "2024-03-05 14:07:09" gets one. Only the first
  // space changes; a later one, such as before an offset, stays. Text that already holds a T is
  // not touched.
  if (dt != "date" && text.find(' ') != std::string::npos && text.find_first_of("Tt") == std::string::npos)
    text[text.find(' ')] = 'T';
  const char* style = dt == "date" ? "23" : dt == "datetimeoffset" ? "127" : "126";
  return "CONVERT(" + dt + ", '" + text + "', " + style + ")";
}

// --- column types and INSERT sizing

std::string MssqlAdapter::column_type_sql(const ColumnRow& row) {
  // Positions in a row as read here: 1 type name, 2 nullable, 3 length, 4 precision, 5 scale, 6
  // identity flag. A query that feeds this method must keep that order.
  std::string dt = core::ascii_lower(field_text(row, 1).value_or(""));
  bool identity = field_int(row, 6).value_or(0) == 1;
  std::string nullable_text = field_text(row, 2).value_or("");
  // A missing or empty nullable flag counts as YES, so in doubt the column accepts nulls.
  if (nullable_text.empty()) nullable_text = "YES";
  bool nullable = core::ascii_upper(nullable_text) == "YES";
  std::string base = dt;
  if (in_list(dt, {"nvarchar", "nchar", "varchar", "char", "varbinary", "binary"})) {
    auto len = field_int(row, 3);
    // The catalogue reports -1 for a (max) column, and a missing length is treated alike: varchar
    // with -1 gives "varchar(max)", with 50 "varchar(50)".
    base = (!len || *len == -1) ? dt + "(max)" : dt + "(" + std::to_string(*len) + ")";
  } else if (dt == "decimal" || dt == "numeric") {
    auto p = field_int(row, 4);
    auto sc = field_int(row, 5);
    // 18 is the server's own default precision. Without precision and scale the result is
    // "decimal(18,0)".
    std::int64_t precision = (!p || *p == 0) ? 18 : *p;
    base = dt + "(" + std::to_string(precision) + "," + std::to_string(sc.value_or(0)) + ")";
  } else if (in_list(dt, {"datetime2", "datetimeoffset", "time"})) {
    auto sc = field_int(row, 5);
    // An absent scale leaves the bare type name, for which the server uses its default. A scale of
    // 0 is a real value and is written out as "datetime2(0)".
    if (sc) base = dt + "(" + std::to_string(*sc) + ")";
  }
  if (identity) base += " IDENTITY(1,1)";
  return base + (nullable ? " NULL" : " NOT NULL");
}

// Picks how many rows go into one INSERT: the wider the table, the fewer rows. One column whose
// values may be very large brings it down to a single row, whatever the other columns are.
int mssql_rows_per_insert(const std::vector<ColumnRow>& cols) {
  std::size_t count = std::max<std::size_t>(1, cols.size());
  for (const auto& c : cols) {
    std::string dt = core::ascii_lower(field_text(c, 1).value_or(""));
    if (in_list(dt, {"hierarchyid", "sql_variant", "text", "xml", "geography", "ntext", "geometry", "image"}))
      return 1;
    if (in_list(dt, {"nvarchar", "varchar", "varbinary", "nchar", "char", "binary"})) {
      // A missing length counts as (max), the cautious choice, because the size of the values is
      // then unknown.
      auto len = c.size() > 3 ? field_int(c, 3) : std::nullopt;
      if (!len || *len == -1) return 1;
    }
  }
  // 45 columns give 10 rows (450 values), 25 columns give 25 rows (625 values) and 5 columns give
  // 50 rows (250 values).
  if (count >= 40) return 10;
  if (count >= 20) return 25;
  return 50;
}

// --- batches and statements

namespace detail {

// Carries quote, bracket and comment state from one line to the next, so every line must be fed
// once and in order. The result tells where the line began, not where it ended: true means outside
// any quoted text or block comment.
bool SqlLineScanner::feed(std::string_view line) {
  const bool outside = state_ == State::normal;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    char n = i + 1 < line.size() ? line[i + 1] : '\0';
    switch (state_) {
      case State::normal:
        if (c == '\'') state_ = State::quote;
        else if (c == '[') state_ = State::bracket;
        else if (c == '"') state_ = State::dquote;
        else if (c == '-' && n == '-') return outside;  // the rest of the line is a comment
        else if (c == '/' && n == '*') {
          state_ = State::block;
          depth_ = 1;
          ++i;
        }
        break;
      case State::quote:
        if (c == '\'') {
          // A doubled quote is an escaped one and leaves the state alone. The bracket and
          // double-quote states below treat their own closing sign the same way.
          if (n == '\'') ++i;
          else state_ = State::normal;
        }
        break;
      case State::bracket:
        if (c == ']') {
          if (n == ']') ++i;
          else state_ = State::normal;
        }
        break;
      case State::dquote:
        if (c == '"') {
          if (n == '"') ++i;
          else state_ = State::normal;
        }
        break;
      case State::block:
        if (c == '/' && n == '*') {
          // T-SQL block comments nest, so depth_ counts the open ones, and only the matching
          // number of closings returns to normal text.
          ++depth_;
          ++i;
        } else if (c == '*' && n == '/') {
          ++i;
          if (--depth_ == 0) state_ = State::normal;
        }
        break;
    }
  }
  return outside;
}

bool is_use_line(std::string_view line) {
  std::string t = trim_ws(line);
  // The trailing blank is part of the test, so names such as USERS do not match. A lone USE is
  // three characters after trimming and does not match either.
  return t.size() >= 4 && core::ascii_upper(t.substr(0, 4)) == "USE ";
}

std::string drop_invalid_utf8(std::string_view s) {
  if (core::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length. C0, C1 and everything above F4 can never start
    // valid UTF-8 and count as 0; is_valid_utf8 below judges the rest of the sequence.
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size() || !core::is_valid_utf8(s.substr(i, n))) {
      // Only one byte is dropped, not the whole announced sequence, so good text after a broken
      // lead byte survives: E2 28 loses the E2 and keeps the parenthesis.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool GoBatchReader::next_line(std::string& line) {
  // One physical line may yield several logical lines. They wait in pending_, and the stream is
  // read again only when it is empty.
  if (pending_.empty()) {
    std::string raw;
    if (!std::getline(in_, raw)) {
      // getline fails both at the end of the stream and on a read error. Without this test a
      // script cut short by a disk error would pass for complete.
      if (in_.bad()) throw script_read_error(errno);
      return false;
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    raw = drop_invalid_utf8(raw);
    // Further line boundaries inside the physical line.
    std::vector<std::string> pieces;
    std::string cur;
    for (std::size_t i = 0; i < raw.size();) {
      unsigned char c = static_cast<unsigned char>(raw[i]);
      std::size_t len = 1;
      bool boundary = false;
      // These controls, together with U+0085, U+2028 and U+2029 below, end a line just as Python's
      // splitlines has it.
      if (c == '\r' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
        boundary = true;
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') len = 2;
      } else if (c == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x85) {
        boundary = true;
        len = 2;
      } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
        boundary = true;
        len = 3;
      }
      if (boundary) {
        pieces.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.append(raw, i, len);
      }
      i += len;
    }
    // The last piece is added even when it is empty, so a blank physical line still yields one
    // empty line and pending_ has something to pop.
    pieces.push_back(std::move(cur));
    // Stored in reverse, so that pop_back hands the pieces out in their original order without
    // shifting the vector.
    pending_.assign(pieces.rbegin(), pieces.rend());
  }
  line = std::move(pending_.back());
  pending_.pop_back();
  return true;
}

// Gathers lines up to the next GO and returns them trimmed. Empty batches are skipped, so nullopt
// always means the end of the script. Only one batch is held in memory at a time.
std::optional<std::string> GoBatchReader::next() {
  std::string gathered;
  bool any = false;
  std::string line;
  auto finish = [&]() -> std::optional<std::string> {
    std::string b = trim_ws(gathered);
    gathered.clear();
    any = false;
    if (b.empty()) return std::nullopt;
    return b;
  };
  while (next_line(line)) {
    // Runs before any line is skipped, because the scanner must see every line to know whether a
    // later one starts inside a literal.
    const bool outside = scanner_.feed(line);
    // The outside test protects data: a line starting with USE in the middle of a multi-line
    // string stays in the batch.
    if (skip_use_ && outside && is_use_line(line)) continue;
    std::string t = trim_ws(line);
    if (t.size() == 2 && core::ascii_upper(t) == "GO") {
      if (auto b = finish()) return b;
      continue;
    }
    // The separator goes between lines, not after them. any, rather than gathered.empty(),
    // decides, so a leading blank line still counts as a line.
    if (any) gathered += '\n';
    gathered += line;
    any = true;
  }
  return finish();
}

std::string collapsed_excerpt(std::string_view text, std::size_t limit) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : core::utf8_to_u32(text)) {
    if (is_ws(c)) {
      // A run of white space is only remembered and written once more text follows. Leading and
      // trailing runs therefore vanish.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
    if (out.size() >= limit) break;
  }
  // The last round may add a space and a character together and so pass the limit by one; this
  // cuts it back. The limit counts code points, not bytes.
  if (out.size() > limit) out.resize(limit);
  return core::u32_to_utf8(out);
}

core::OsError script_open_error(const std::string& path) {
  // errno is read first, since any later call may overwrite it.
  int e = errno;
  if (e == 0) {
    std::error_code ec;
    // When the stream left no errno, the cause is inferred: a file that exists is reported as not
    // permitted, otherwise as not found.
    e = std::filesystem::exists(path, ec) ? EACCES : ENOENT;
  }
  return core::OsError("[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + path + "'", e);
}

MssqlImportError script_read_error(int err) {
  // An unset errno becomes a general I/O error, so the message never reads "[Errno 0] Success".
  if (err == 0) err = EIO;
  return MssqlImportError("MS SQL import failed: [Errno " + std::to_string(err) + "] " + std::strerror(err));
}

std::string read_script_text(const std::string& path) {
  // Cleared so that a stale value from an earlier call is not reported as the reason for a failed
  // open.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw script_open_error(path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    in.read(buffer, sizeof buffer);
    // The last read is usually short and sets the fail bit, yet gcount still tells how many bytes
    // arrived. They are appended before the state is examined.
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw script_read_error(errno);
    if (!in) break;
  }
  std::string raw = drop_invalid_utf8(bytes);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A lone CR and a CR LF pair both become one LF: "a\r\nb\rc" gives three lines.
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace detail

std::vector<std::string> split_go_batches(std::string_view content, bool skip_use) {
  // The stream owns a copy of the content and must outlive the reader, which pulls its lines from
  // it.
  std::istringstream in{std::string(content)};
  detail::GoBatchReader reader(in, skip_use);
  std::vector<std::string> out;
  while (auto b = reader.next()) out.push_back(std::move(*b));
  return out;
}

// Splits at semicolons outside single-quoted literals, drops the semicolons and skips empty
// statements: "a; ;b" gives two entries.
std::vector<std::string> MssqlAdapter::split_sql_statements_safe(std::string_view s) {
  std::vector<std::string> out;
  std::string buf;
  bool in_literal = false;
  auto push = [&] {
    std::string t = trim_ws(buf);
    if (!t.empty()) out.push_back(std::move(t));
    buf.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') {
      buf += c;
      // Inside a literal a doubled quote is data, so both are copied and the state stays. In
      // 'it''s; ok' the semicolon therefore does not split.
      if (in_literal && i + 1 < s.size() && s[i + 1] == '\'') {
        buf += '\'';
        ++i;
      } else {
        in_literal = !in_literal;
      }
    } else if (c == ';' && !in_literal) {
      push();
    } else {
      buf += c;
    }
  }
  // The last statement needs no closing semicolon.
  push();
  return out;
}

// --- date and time literal repair

std::string MssqlAdapter::normalize_datetime_literals_in_sql(std::string_view sql_text) {
  // Each pass rewrites the output of the one before. No literal is changed twice, because every
  // result starts with a four-digit year and has a T or no time at all, which none of the later
  // patterns accept.
  std::string s = substitute(sql_text, [](std::string_view t, std::size_t q, std::string& r) {
    return match_ymd_space(t, q, r, true);
  });
  s = substitute(s, [](std::string_view t, std::size_t q, std::string& r) { return match_ymd_space(t, q, r, false); });
  s = substitute(s, [](std::string_view t, std::size_t q, std::string& r) { return match_dmy(t, q, r, '.', false); });
  s = substitute(s, [](std::string_view t, std::size_t q, std::string& r) { return match_dmy(t, q, r, '/', false); });
  s = substitute(s, [](std::string_view t, std::size_t q, std::string& r) { return match_dmy(t, q, r, '-', true); });
  return s;
}

std::string MssqlAdapter::nullify_bad_date_literals_in_sql(std::string_view sql_text) {
  // Whole CONVERT calls go first. Once the loop below had turned the inner literal into NULL, the
  // call would stay around it as CONVERT(date, NULL, 23) and no longer match.
  std::string s = replace_converts(sql_text, &blank_content);
  s = replace_converts(s, &zero_date_content);
  // Whole quoted literals, read by the quote rule.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\'') {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    bool closed = false;
    while (j < s.size()) {
      if (s[j] == '\'') {
        // A doubled quote belongs to the content, so the literal runs on past it and is judged as
        // a whole.
        if (j + 1 < s.size() && s[j + 1] == '\'') {
          j += 2;
          continue;
        }
        closed = true;
        break;
      }
      ++j;
    }
    // An unclosed literal has no known end, so the rest of the text is copied as it stands.
    if (!closed) {
      out.append(s, i, std::string::npos);
      break;
    }
    std::string_view content(s.data() + i + 1, j - i - 1);
    if (blank_content(content) || zero_date_content(content)) {
      // The N prefix was already copied as ordinary text before the quote was reached. It is taken
      // back here, otherwise N'0000-00-00' would become NNULL.
      if (!out.empty() && (out.back() == 'N' || out.back() == 'n')) out.pop_back();
      out += "NULL";
    } else {
      out.append(s, i, j - i + 1);
    }
    i = j + 1;
  }
  return out;
}

// --- errors

std::string safe_err_preview(std::string_view text, int limit) {
  std::u32string joined;
  bool pending = false;
  for (char32_t c : core::utf8_to_u32(text)) {
    if (c == U'\r' || is_ws(c)) {
      pending = !joined.empty();
      continue;
    }
    if (pending) joined.push_back(U' ');
    pending = false;
    joined.push_back(c);
  }
  if (limit < 0) limit = 0;
  // The length is measured after white space has been collapsed, and in code points, so a
  // multi-byte character is never cut.
  if (joined.size() <= static_cast<std::size_t>(limit)) return core::u32_to_utf8(joined);
  // One place is reserved for the ellipsis: with a limit of 10, a longer text keeps nine
  // characters and the sign.
  std::u32string cut = joined.substr(0, static_cast<std::size_t>(std::max(0, limit - 1)));
  cut.push_back(U'\u2026');
  return core::u32_to_utf8(cut);
}

bool is_transient_odbc_error(std::string_view text) {
  static const std::array<const char*, 11> markers = {
      "08S01", "HYT00", "HYT01", "CONNECTIONREAD", "CONNECTIONWRITE", "COMMUNICATION LINK",
      "BŁĄD ŁĄCZA", "BLAD LACZA", "TCP PROVIDER", "SEM_TIMEOUT", "TIMEOUT EXPIRED"};
  // The markers are in capitals, so the text is raised first. It has to be the Unicode version,
  // since an ASCII one would leave the Polish letters in lower case and the localised message
  // would not match.
  std::string up = core::unicode_upper(text);
  for (const char* m : markers)
    if (up.find(m) != std::string::npos) return true;
  return false;
}

Value mssql_datetimeoffset_converter(const Value& raw_value) {
  const auto* b = std::get_if<odbc::Bytes>(&raw_value);
  // Anything but raw bytes passes through unchanged, null included.
  if (!b) return raw_value;
  // The exact size is required up front; every fixed index below, up to byte 19, relies on it.
  if (b->size() != 20) throw core::InvalidValueError("unpack requires a buffer of 20 bytes");
  auto i16 = [&](std::size_t o) {
    // Joins two bytes, low byte first. The cast to 16 bits restores the sign, which negative
    // offsets need: FB FF reads as -5.
    return static_cast<int>(static_cast<std::int16_t>((*b)[o] | ((*b)[o + 1] << 8)));
  };
  std::uint32_t frac = static_cast<std::uint32_t>((*b)[12]) | (static_cast<std::uint32_t>((*b)[13]) << 8) |
                       (static_cast<std::uint32_t>((*b)[14]) << 16) | (static_cast<std::uint32_t>((*b)[15]) << 24);
  // The fraction arrives in nanoseconds, so dividing by 1000 gives microseconds: 123456700 becomes
  // 123456.
  odbc::Timestamp t{i16(0), i16(2), i16(4), i16(6), i16(8), i16(10), static_cast<int>(frac / 1000), std::nullopt};
  // Hours and minutes of the zone carry the same sign, so a plain sum works: -5 and -30 give -330
  // minutes.
  int offset = i16(16) * 60 + i16(18);
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  if (t.year < 1 || t.year > 9999) throw core::InvalidValueError("year " + std::to_string(t.year) + " is out of range");
  // Has to come before the days table is read, as the month serves as its index.
  if (t.month < 1 || t.month > 12) throw core::InvalidValueError("month must be in 1..12");
  int dim = days[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  if (t.day < 1 || t.day > dim) throw core::InvalidValueError("day is out of range for month");
  if (t.hour < 0 || t.hour > 23) throw core::InvalidValueError("hour must be in 0..23");
  if (t.minute < 0 || t.minute > 59) throw core::InvalidValueError("minute must be in 0..59");
  if (t.second < 0 || t.second > 59) throw core::InvalidValueError("second must be in 0..59");
  if (t.microsecond > 999999) throw core::InvalidValueError("microsecond must be in 0..999999");
  // Both bounds are exclusive: 1439 minutes pass, 1440 do not.
  if (offset <= -24 * 60 || offset >= 24 * 60)
    throw core::InvalidValueError("offset must be a timedelta strictly between -timedelta(hours=24) and "
                                  "timedelta(hours=24)");
  t.offset_minutes = offset;
  return t;
}

void register_mssql_odbc_converters(odbc::Connection& conn) {
  try {
    conn.add_output_converter(odbc::kSqlSsTimestampOffset, &mssql_datetimeoffset_converter);
  } catch (const std::exception&) {
    // the connection is used without the converter
  }
}

// --- import mode and client location

std::string mssql_import_mode() {
  const char* raw = std::getenv("QUORV_MSSQL_IMPORT");
  // Unset and empty both mean auto. A value of blanks only is trimmed to nothing, fails the list
  // test and gives auto as well.
  std::string v = raw && *raw ? core::ascii_lower(trim_ws(raw)) : "auto";
  // Lets both spellings through: "AUTO_FALLBACK" ends up as "auto-fallback".
  std::replace(v.begin(), v.end(), '_', '-');
  if (in_list(v, {"sqlcmd", "pyodbc", "auto", "auto-fallback"})) return v;
  return "auto";
}

std::optional<std::string> resolve_sqlcmd() {
  namespace fs = std::filesystem;
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : core::split(path, ":")) {
      // In a shell an empty PATH entry means the current directory. It is skipped, so an sqlcmd
      // lying in the working directory is not picked up that way.
      if (dir.empty()) continue;
      fs::path p = fs::path(dir) / "sqlcmd";
      std::error_code ec;
      // The error_code form keeps an unreadable directory from throwing; such an entry just counts
      // as no match. Directories named sqlcmd are ruled out by the file test.
      if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  // The usual install folders of the Microsoft tools, tried only after PATH, with the newer
  // package first.
  for (const char* p : {"/opt/mssql-tools18/bin/sqlcmd", "/opt/mssql-tools/bin/sqlcmd"}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return std::string(p);
  }
  return std::nullopt;
}

// Uses the same line handling and the same test as write_sql_without_use, and the two must stay in
// step: a true here promises that the other has something to drop. It stops at the first hit.
bool MssqlAdapter::sql_file_needs_use_strip(const std::string& sql_path) {
  std::ifstream in(sql_path, std::ios::binary);
  if (!in) throw core::os_error_from_errno("cannot open " + sql_path);
  detail::SqlLineScanner scanner;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = detail::drop_invalid_utf8(line);
    // feed has to be the left operand. Were is_use_line tested first, the short circuit would keep
    // most lines from the scanner and its state would go wrong.
    if (scanner.feed(line) && detail::is_use_line(line)) return true;
  }
  if (in.bad()) throw detail::script_read_error(errno);
  return false;
}

void MssqlAdapter::write_sql_without_use(const std::string& src_path, const std::string& dest_path) {
  std::ifstream in(src_path, std::ios::binary);
  if (!in) throw core::os_error_from_errno("cannot open " + src_path);
  // Opened only after the source, so a missing source leaves an existing target intact. The two
  // paths must differ, because trunc empties the target before the first line is read.
  std::ofstream out(dest_path, std::ios::binary | std::ios::trunc);
  if (!out) throw core::os_error_from_errno("cannot write " + dest_path);
  detail::SqlLineScanner scanner;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = detail::drop_invalid_utf8(line);
    if (scanner.feed(line) && detail::is_use_line(line)) continue;
    // Each kept line ends in a single LF, so CR LF files come out with LF, and a last line without
    // a line break gains one.
    out << line << '\n';
  }
  if (in.bad()) throw detail::script_read_error(errno);
  // Output is buffered, so a full disk may show only now. Without the flush and the test after it,
  // a truncated script would count as written.
  out.flush();
  if (!out) throw core::os_error_from_errno("cannot write " + dest_path);
}

}  // namespace quorvane::db_engines
