// Record ids as callers hand them over.
//
// Server and repository ids reach the records from many places: integers
// from the database, text from forms, query strings and JSON, or nothing at
// all. RecordId keeps the value as it was given (so log lines can name it
// the way the caller passed it) and converts it on demand.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::repo {

class RecordId {
 public:
  // ---- Constructors ----

  // No value.
  RecordId() = default;
  RecordId(std::nullopt_t) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  RecordId(T value) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}  // NOLINT
  RecordId(std::string_view text) : kind_(Kind::text), text_(text) {}                          // NOLINT
  RecordId(const std::string& text) : kind_(Kind::text), text_(text) {}                        // NOLINT
  RecordId(const char* text) : kind_(text ? Kind::text : Kind::none), text_(text ? text : "") {}  // NOLINT
  template <typename T>
    requires(std::constructible_from<RecordId, const T&>)
  RecordId(const std::optional<T>& value) {  // NOLINT
    if (value) *this = RecordId(*value);
  }

  // ---- Getters ----

  bool is_none() const { return kind_ == Kind::none; }
  bool is_integer() const { return kind_ == Kind::integer; }
  // The value as the caller passed it: the decimal integer, the text
  // unchanged, or "None".
  std::string display() const;
  // Present and not empty: not no value, not the integer 0, not empty text.
  bool present() const;
  // Present, and its text form trimmed is one or more ASCII digits.
  bool is_digits() const;
  // The integer value: an integer as it is; text converted the way a
  // decimal integer literal reads (blanks around it allowed). Nothing for no
  // value and for text that does not convert.
  std::optional<std::int64_t> to_int() const;
  // As to_int, but throws core::InvalidValueError naming the value when it
  // does not convert.
  std::int64_t to_int_checked() const;

 private:
  enum class Kind { none, integer, text };
  Kind kind_ = Kind::none;
  std::int64_t integer_ = 0;
  std::string text_;
};

}  // namespace quorvane::repo
