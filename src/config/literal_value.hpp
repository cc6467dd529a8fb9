// Literal values of the configuration.
//
// A configuration value is text or an integer when it comes from the
// environment or a default; a value read from the literal configuration file
// keeps the type of its literal (text, bytes, integer, floating-point,
// complex, true/false, None, ellipsis, list, tuple, set, mapping).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::config {

struct LiteralValue {
  enum class Kind { text, bytes, integer, real, complex, boolean, none, ellipsis, list, tuple, set, mapping };

  Kind kind = Kind::none;
  std::string text;                 // text (UTF-8) or bytes (raw)
  std::int64_t integer = 0;         // integer; boolean as 0/1
  double real = 0.0;                // real, or the real part of a complex
  double imag = 0.0;                // imaginary part of a complex
  std::vector<LiteralValue> items;  // list, tuple, set; mapping as key, value, key, value...

  // ---- Constructors ----
  static LiteralValue of_text(std::string value);
  static LiteralValue of_bytes(std::string value);
  static LiteralValue of_int(std::int64_t value);
  static LiteralValue of_real(double value);
  static LiteralValue of_complex(double real_part, double imag_part);
  static LiteralValue of_bool(bool value);
  static LiteralValue none_value();
  static LiteralValue ellipsis_value();
  static LiteralValue of_items(Kind kind, std::vector<LiteralValue> values);

  // ---- Getters ----
  bool is_text() const { return kind == Kind::text; }
  bool is_integer() const { return kind == Kind::integer; }
  // The value as the program shows it: text unchanged; everything else as
  // Python's str() writes it ("5432", "True", "None", "[1, 'a']", "b'x'").
  std::string to_text() const;
  // Python's repr(): text in quotes, everything else as to_text().
  std::string repr() const;

  bool operator==(const LiteralValue& other) const;
};

}  // namespace quorvane::config
