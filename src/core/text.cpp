/*
 * Trims, splits, changes case of, parses and prints text held as UTF-8 byte strings, with results
 * laid out the way Python shows or reads them where a function's name says so. White-space
 * handling, integer parsing, repr output and UTF-8 validation share one hand-written decoder that
 * turns a bad byte into U+FFFD and moves on by one byte, so a scan always reaches the end of its
 * input. The parsers trim first and answer with an empty optional when they refuse the text;
 * python_int turns that refusal into an exception. No function keeps state between calls, so the
 * order of calls does not matter.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace quorvane::core {
namespace {

// Covers the separators 0x1c to 0x1f and Unicode spaces, which a plain ASCII test would miss.
// U+200B lies just past the last range and does not count as a space. U+FFFD does not either, so
// an undecodable byte ends trimming and is kept in the result.
bool is_py_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
  switch (c) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes one code point at `i`; advances i. Invalid bytes give U+FFFD.
char32_t decode_at(std::string_view s, std::size_t& i) {
  // The caller must make sure that i < s.size(), since this read is not checked.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
  else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
  else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
  else { ++i; return 0xfffd; }
  // A sequence cut short by the end of the text takes one byte per call: a final E2 80 gives two
  // U+FFFD, not one. The other failure paths also step by a single byte, so a valid character
  // right after a broken lead byte is still found.
  if (i + len > s.size()) { ++i; return 0xfffd; }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) { ++i; return 0xfffd; }
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Smallest code point that needs each length, indexed by len. It rejects overlong forms: C0 80
  // decodes to 0, below the 0x80 that two bytes must reach.
  static const char32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < mins[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) { ++i; return 0xfffd; }
  i += len;
  return cp;
}

// Byte offset after leading white space / before trailing white space.
std::size_t left_ws_end(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c = decode_at(s, j);
    // Decoding moves j, not i, so the first character that is not a space stays outside the
    // skipped prefix.
    if (!is_py_space(c)) break;
    i = j;
  }
  return i;
}

// When only white space follows `from`, the result is `from` itself. That keeps the end at or
// after the start in trim, which passes the offset found by left_ws_end.
std::size_t right_ws_start(std::string_view s, std::size_t from) {
  // Walk forward remembering the end of the last non-space character.
  std::size_t i = from, last = from;
  while (i < s.size()) {
    char32_t c = decode_at(s, i);
    if (!is_py_space(c)) last = i;
  }
  return last;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t b = left_ws_end(text);
  std::size_t e = right_ws_start(text, b);
  return std::string(text.substr(b, e - b));
}

std::string trim_left(std::string_view text) { return std::string(text.substr(left_ws_end(text))); }

std::string trim_right(std::string_view text) { return std::string(text.substr(0, right_ws_start(text, 0))); }

// `chars` is a set of bytes, not of characters: a multi-byte character in it would be matched one
// byte at a time, so pass ASCII only.
std::string trim_chars(std::string_view text, std::string_view chars) {
  std::size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(chars);
  return std::string(text.substr(b, e - b + 1));
}

// Bytes of 0x80 and above are left alone, so multi-byte UTF-8 passes through unchanged and the
// length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The result can be longer than the input, since full case mapping turns a sharp s into SS. Do not
// carry byte offsets over from the original text.
std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Only A to Z are folded; other bytes must match exactly, so an accented letter in another case
// counts as different.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty fields are kept: "a,,b" on "," gives "a", "" and "b", and an empty text gives one empty
// string.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at `start` every time without moving it, and the loop below
  // would never end.
  if (sep.empty()) throw InvalidValueError("empty separator");
  std::size_t start = 0;
  while (true) {
    std::size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}

// Runs of white space count as one break and no empty words come out, so an empty or blank text
// gives an empty vector, unlike split.
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t j = i;
    char32_t c = decode_at(text, j);
    if (is_py_space(c)) {
      if (word_start != std::string_view::npos) {
        out.emplace_back(text.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i = j;
  }
  if (word_start != std::string_view::npos) out.emplace_back(text.substr(word_start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Scans once from left to right and does not look again at what it inserted: replacing "aa" by "a"
// in "aaa" gives "aa".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match without advancing, so the text is returned as it is.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = text.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(text.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Words outside this short list are false, the empty text included. Without trim_first,
// surrounding white space also makes the answer false.
bool is_true_word(std::string_view text, bool trim_first) {
  std::string v = trim_first ? trim(text) : std::string(text);
  v = unicode_lower(v);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool is_ascii_digits(std::string_view text) {
  // all_of is true for an empty range, so the empty text has to be refused here.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts plain ASCII digits only, with no sign or underscore, and leading zeros count toward the
// 19-digit limit. The largest accepted value is 9223372036854775807.
std::optional<std::int64_t> parse_id(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty() || t.size() > 19 || !is_ascii_digits(t)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit 64 bits unsigned
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> parse_python_int(std::string_view text) {
  std::string t = trim(text);
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  if (i >= t.size()) return std::nullopt;
  // Digits (any Unicode decimal digit), single underscores between digits.
  unsigned long long value = 0;
  // `any` and `last_underscore` together allow an underscore only between two digits: "1_000"
  // passes, while "_1", "1__0" and "1_" are refused.
  bool any = false, last_underscore = false, overflow = false;
  while (i < t.size()) {
    if (t[i] == '_') {
      if (!any || last_underscore) return std::nullopt;
      last_underscore = true;
      ++i;
      continue;
    }
    std::size_t j = i;
    char32_t c = decode_at(t, j);
    int d = u_charDigitValue(static_cast<UChar32>(c));
    // The category test goes with the digit value so that only true decimal digits count, not
    // other characters that may carry a numeric value.
    if (d < 0 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits, while a digit 6 lowers the limit to
    // 1844674407370955160 and sets the flag. The flag stays set, so a wrapped value is never
    // returned.
    if (value > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) / 10) overflow = true;
    value = value * 10 + static_cast<unsigned>(d);
    any = true;
    last_underscore = false;
    i = j;
  }
  if (!any || last_underscore || overflow) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive side, so a magnitude of 2^63 is
    // allowed here.
    if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) return std::nullopt;
    // Negating while still unsigned avoids signed overflow for 2^63, whose negative is the
    // smallest int64 value.
    return static_cast<std::int64_t>(0 - value);
  }
  if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Bad syntax and a number outside the int64 range give the same error, which quotes the text as
// passed in, before trimming.
std::int64_t python_int(std::string_view text) {
  auto v = parse_python_int(text);
  if (!v) throw InvalidValueError("invalid literal for int() with base 10: " + python_repr(text));
  return *v;
}

std::optional<double> parse_python_float(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string low = ascii_lower(t);
  std::string body = low;
  double sign = 1.0;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1.0;
    body = body.substr(1);
  }
  // The special words are handled before the character filter below, which refuses their letters;
  // from_chars therefore never sees them.
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Python accepts underscores between digits; strip them when well placed.
  std::string cleaned;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // Neighbours are looked up in `t`, not in `cleaned`, so a doubled underscore or one beside a
      // point or exponent is refused.
      if (i == 0 || i + 1 >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(t[i + 1])))
        return std::nullopt;
      continue;
    }
    cleaned += t[i];
  }
  for (char c : cleaned)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return std::nullopt;
  const char* b = cleaned.data();
  const char* e = b + cleaned.size();
  // from_chars accepts a leading minus but no leading plus.
  if (*b == '+') ++b;
  double v = 0;
  // from_chars stops at the first character it cannot use, so comparing p with e catches
  // leftovers: "1e" parses as 1 and leaves p on the "e".
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) {
    if (ec == std::errc::result_out_of_range && p == e) return v;
    return std::nullopt;
  }
  return v;
}

std::string python_repr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double quote. With both
  // present, single quotes enclose it and the inner ones get a backslash.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode_at(text, i);
    // U+FFFD can be a decoding failure or a character really present in the text. The real one is
    // EF BF BD and moves i by three bytes, while a failure moves it by one.
    bool invalid = (c == 0xfffd && !(i - start == 3 && static_cast<unsigned char>(text[start]) == 0xef));
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (invalid) {
      // Not valid UTF-8: show the byte as Python shows a surrogate escape.
      out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(text[start]));
      i = start + 1;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      int8_t type = u_charType(static_cast<UChar32>(c));
      // Space separators count as not printable, so U+00A0 comes out as \xa0; the ordinary space
      // was already copied by the ASCII branch above.
      bool printable = !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                         type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                         type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR);
      if (printable) {
        out.append(text.substr(start, i - start));
      } else if (c <= 0xff) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      } else if (c <= 0xffff) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
      }
    }
  }
  out += quote;
  return out;
}

// Works byte by byte without decoding, so a two-byte character such as C3 A9 appears as \xc3\xa9.
std::string python_bytes_repr(std::string_view bytes) {
  const bool has_single = bytes.find('\'') != std::string_view::npos;
  const bool has_double = bytes.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (unsigned char c : bytes) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string python_float_str(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then Python's repr layout.
  char buf[64];
  // The scientific form always has one digit before the point, so the digits and the exponent can
  // be taken apart and laid out again below. 1234.5 arrives as 1.2345e+03, which gives digits
  // 12345 and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci = d[.ddd]e[+-]XX
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  // The sign is taken off the text rather than tested on the value, so negative zero keeps it and
  // prints as -0.0.
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant = mant.substr(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  // Exponents from -4 to 15 are written out in full: 1e15 prints as 1000000000000000.0 and 1e16 as
  // 1e+16.
  if (exp >= 16 || exp < -4) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp >= 0) {
    // The whole part needs exp + 1 digits. For 100.0 the digits are "1" and exp is 2, so two zeros
    // are added; for 1234.5 the other branch puts the point after four digits.
    if (static_cast<int>(digits.size()) <= exp + 1) {
      out = digits + std::string(static_cast<std::size_t>(exp + 1) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
    }
  } else {
    // With exp -4 and digits 12, three zeros follow the point, giving 0.00012.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return neg ? "-" + out : out;
}

// Each undecodable byte becomes its own U+FFFD, so converting back with u32_to_utf8 does not
// restore such input.
std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) out.push_back(decode_at(text, i));
  return out;
}

// The caller must pass a valid code point, as there is no range test. U+20AC, for example, takes
// the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode_at(text, i);
    // Same distinction as in python_repr: a U+FFFD properly encoded in the text does not make it
    // invalid.
    if (c == 0xfffd && !(i - start == 3 && static_cast<unsigned char>(text[start]) == 0xef)) return false;
  }
  return true;
}

std::string format_seconds(double sec) {
  const double hours = std::floor(sec / 3600.0);
  double rem_hour = std::fmod(sec, 3600.0);
  // fmod keeps the sign of its first argument, so a negative remainder is moved up into the range
  // that floor expects. For -1 the hours are -1 and the remainder 3599, which prints as -1h 59min
  // 59s.
  if (rem_hour < 0) rem_hour += 3600.0;
  const double minutes = std::floor(rem_hour / 60.0);
  double rem_min = std::fmod(sec, 60.0);
  if (rem_min < 0) rem_min += 60.0;
  const double seconds = std::nearbyint(rem_min);  // default rounding: half to even
  return fmt::format("{}h {}min {}s", static_cast<long long>(hours), static_cast<long long>(minutes),
                     static_cast<long long>(seconds));
}

// Reports the first fault found, or nothing when the text can be stored. A NUL needs its own test
// because it is valid UTF-8; a text of exactly max_chars passes.
std::optional<StoredTextFault> stored_text_fault(std::string_view text, std::size_t max_chars) {
  if (text.find('\0') != std::string_view::npos) return StoredTextFault::nul;
  if (!is_valid_utf8(text)) return StoredTextFault::not_utf8;
  std::size_t chars = 0;
  // Counts the bytes that are not continuation bytes, one per character. This equals the number of
  // code points only for valid UTF-8, so it has to come after the validity test.
  for (const unsigned char b : text) chars += (b & 0xC0) != 0x80;
  if (chars > max_chars) return StoredTextFault::too_long;
  return std::nullopt;
}

// Replaces each invisible direction mark by one space and copies the rest byte for byte, invalid
// bytes included. The lead bytes E2 and D8 cannot be continuation bytes, so in valid text a match
// starts only at a character boundary.
std::string neutral_direction_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions past the end read as 0, which matches none of the patterns, so a sequence cut
    // short is copied as it stands.
    const auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0xAA && b(2) <= 0xAE) || b(2) == 0x8E || b(2) == 0x8F)) {
      out += ' ';  // U+202A..U+202E, U+200E, U+200F
      // The loop's own ++i takes the third byte.
      i += 2;
    } else if (b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) {
      out += ' ';  // U+2066..U+2069
      i += 2;
    } else if (b(0) == 0xD8 && b(1) == 0x9C) {
      out += ' ';  // U+061C
      i += 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string format_byte_size(long long size_bytes) {
  if (size_bytes <= 0) return "0 B";
  if (size_bytes < 1024) return fmt::format("{} B", size_bytes);
  const double kb = static_cast<double>(size_bytes) / 1024.0;
  // Kilobytes use integer division and drop the fraction, while larger units keep two decimals:
  // 1536 gives "1 KB" and 1572864 gives "1.50 MB".
  if (kb < 1024.0) return fmt::format("{} KB", size_bytes / 1024);
  const double mb = kb / 1024.0;
  if (mb < 1024.0) return fmt::format("{:.2f} MB", mb);
  return fmt::format("{:.2f} GB", mb / 1024.0);
}

}  // namespace quorvane::core
