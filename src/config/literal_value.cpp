// Literal values: constructors, equality and their Python-style text.
#include "config/literal_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quorvane::config {
namespace {

// Python's repr() of a float: the shortest digits that read back the same,
// in positional form unless the decimal exponent is below -4 or above 16.
std::string float_repr(double value, bool force_point) {
  // These return early because their text has no exponent, and the parsing below needs one.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // double. Scientific form always carries an exponent, so the digits and the point position can
  // be separated: 1234.5 arrives as "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // stoi takes the sign and the leading zero, so "-05" becomes -5.
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For 1234.5 the digits are "12345" and exp10 is 3, so decpt is 4 and the result is "1234.5".
  int decpt = exp10 + 1;  // position of the point after the first digit
  std::string out;
  // Zero has no leading significant digit to place, so it is written directly. The sign was
  // removed earlier and returns at the end, which makes negative zero "-0.0".
  if (value == 0.0) {
    out = force_point ? "0.0" : "0";
  } else if (decpt <= -4 || decpt > 16) {
    // Exponent form starts at 1e16 (decpt 17, "1e+16") and at 0.00001 (decpt -4, "1e-05"), while
    // 0.0001 stays positional. The exponent has at least two digits.
    out = digits.substr(0, 1);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', std::abs(exp10));
  } else if (decpt <= 0) {
    // 0.00123 has digits "123" and decpt -2, so two zeros follow the point.
    out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    // Pads whole numbers with the zeros stripped above: 1500.0 has digits "15" and decpt 4, giving
    // "1500". With force_point it becomes "1500.0", so it can't be mistaken for an integer.
    out = digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0');
    if (force_point) out += ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
  }
  return negative ? "-" + out : out;
}

std::string text_repr(const std::string& s) { return core::python_repr(s); }

// A step of 1 joins single items; a step of 2 reads the flat list as key, value pairs and writes
// "key: value". Nested values recurse through repr().
std::string join_items(const std::vector<LiteralValue>& items, std::size_t step) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); i += step) {
    if (i) out += ", ";
    out += items[i].repr();
    if (step == 2 && i + 1 < items.size()) out += ": " + items[i + 1].repr();
  }
  return out;
}

// Booleans count as numbers here, which lets operator== treat True and 1 as equal.
bool is_number(const LiteralValue& v) {
  using K = LiteralValue::Kind;
  return v.kind == K::integer || v.kind == K::boolean || v.kind == K::real || v.kind == K::complex;
}

}  // namespace

LiteralValue LiteralValue::of_text(std::string value) {
  LiteralValue v;
  v.kind = Kind::text;
  v.text = std::move(value);
  return v;
}
LiteralValue LiteralValue::of_bytes(std::string value) {
  LiteralValue v;
  v.kind = Kind::bytes;
  v.text = std::move(value);
  return v;
}
LiteralValue LiteralValue::of_int(std::int64_t value) {
  LiteralValue v;
  v.kind = Kind::integer;
  v.integer = value;
  return v;
}
LiteralValue LiteralValue::of_real(double value) {
  LiteralValue v;
  v.kind = Kind::real;
  v.real = value;
  return v;
}
LiteralValue LiteralValue::of_complex(double real_part, double imag_part) {
  LiteralValue v;
  v.kind = Kind::complex;
  v.real = real_part;
  v.imag = imag_part;
  return v;
}
LiteralValue LiteralValue::of_bool(bool value) {
  LiteralValue v;
  v.kind = Kind::boolean;
  v.integer = value ? 1 : 0;
  return v;
}
LiteralValue LiteralValue::none_value() { return LiteralValue{}; }
LiteralValue LiteralValue::ellipsis_value() {
  LiteralValue v;
  v.kind = Kind::ellipsis;
  return v;
}
// Stores the kind as given, so the caller must pass one that uses items. For a mapping the values
// must alternate key, value.
LiteralValue LiteralValue::of_items(Kind kind, std::vector<LiteralValue> values) {
  LiteralValue v;
  v.kind = kind;
  v.items = std::move(values);
  return v;
}

// Only a top-level text loses its quotes; texts inside a list or mapping keep them, because
// containers are written through repr().
std::string LiteralValue::to_text() const {
  if (kind == Kind::text) return text;
  return repr();
}

namespace {
// open + body + close, built by appending (GCC 12 misreports "lit" + string).
std::string wrap(std::string_view open, std::string_view body, std::string_view close) {
  std::string out;
  out.reserve(open.size() + body.size() + close.size());
  out.append(open);
  out.append(body);
  out.append(close);
  return out;
}
}  // namespace

std::string LiteralValue::repr() const {
  switch (kind) {
    case Kind::text: return text_repr(text);
    case Kind::bytes: return core::python_bytes_repr(text);
    case Kind::integer: return std::to_string(integer);
    case Kind::real: return float_repr(real, true);
    case Kind::complex: {
      // A real part of positive zero is dropped, so 0+2j prints as "2j". Negative zero keeps its
      // place and prints as "(-0+2j)".
      if (real == 0.0 && !std::signbit(real)) return wrap("", float_repr(imag, false), "j");
      std::string im = float_repr(imag, false);
      // The imaginary part needs an explicit sign to join the real part: 1 and 2 give "(1+2j)",
      // while -2 already brings its own.
      if (im[0] != '-' && im[0] != '+') im = wrap("+", im, "");
      return wrap("(", float_repr(real, false) + im, "j)");
    }
    case Kind::boolean: return integer ? "True" : "False";
    case Kind::none: return "None";
    case Kind::ellipsis: return "Ellipsis";
    case Kind::list: return wrap("[", join_items(items, 1), "]");
    // The trailing comma marks a one-item tuple; "(1)" would read as a plain 1 in parentheses.
    case Kind::tuple: return items.size() == 1 ? wrap("(", items[0].repr(), ",)") : wrap("(", join_items(items, 1), ")");
    // An empty set can't be "{}", since that is the text of an empty mapping.
    case Kind::set: return items.empty() ? "set()" : wrap("{", join_items(items, 1), "}");
    case Kind::mapping: return wrap("{", join_items(items, 2), "}");
  }
  return "";
}

// Numbers compare by value across kinds, so True, 1, 1.0 and 1+0j are all equal. Other values must
// share a kind, so a list never equals a tuple. Container items go through this same operator,
// which makes [1] equal to [True].
bool LiteralValue::operator==(const LiteralValue& other) const {
  if (is_number(*this) && is_number(other)) {
    auto re = [](const LiteralValue& v) {
      return (v.kind == Kind::real || v.kind == Kind::complex) ? v.real : static_cast<double>(v.integer);
    };
    auto im = [](const LiteralValue& v) { return v.kind == Kind::complex ? v.imag : 0.0; };
    // Two integers are compared as 64-bit values, because a double can't tell 9007199254740993
    // from 9007199254740992.
    if ((kind == Kind::integer || kind == Kind::boolean) && (other.kind == Kind::integer || other.kind == Kind::boolean))
      return integer == other.integer;
    return re(*this) == re(other) && im(*this) == im(other);
  }
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::text:
    case Kind::bytes: return text == other.text;
    case Kind::none:
    case Kind::ellipsis: return true;
    default: return items == other.items;
  }
}

}  // namespace quorvane::config
