// Record ids as callers hand them over.
#include "repo/record_id.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::repo {

std::string RecordId::display() const {
  switch (kind_) {
    case Kind::integer:
      return std::to_string(integer_);
    case Kind::text:
      return text_;
    case Kind::none:
      break;
  }
  return "None";
}

// Text is judged by length alone: "0" and blanks count as present, while the integer 0 does not.
bool RecordId::present() const {
  switch (kind_) {
    case Kind::integer:
      return integer_ != 0;
    case Kind::text:
      return !text_.empty();
    case Kind::none:
      break;
  }
  return false;
}

bool RecordId::is_digits() const {
  if (!present()) return false;
  // A negative integer is written with a sign, so it is not digits. The integer 0 was refused
  // above as not present, but the text "0" passes the test below.
  if (kind_ == Kind::integer) return integer_ > 0;
  return core::is_ascii_digits(core::trim(text_));
}

std::optional<std::int64_t> RecordId::to_int() const {
  switch (kind_) {
    case Kind::integer:
      return integer_;
    case Kind::text:
      return core::parse_python_int(text_);
    case Kind::none:
      break;
  }
  return std::nullopt;
}

// Text that does not convert throws from python_int itself; the throw at the end is reached for a
// missing value.
std::int64_t RecordId::to_int_checked() const {
  switch (kind_) {
    case Kind::integer:
      return integer_;
    case Kind::text:
      return core::python_int(text_);
    case Kind::none:
      break;
  }
  throw core::InvalidValueError("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
}

}  // namespace quorvane::repo
