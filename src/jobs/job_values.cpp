/*
 * Coerces loosely typed JSON values to C++ integers, doubles and strings by rules close to
 * Python's, down to the wording of the errors and the "None" and "True" spellings. The functions
 * keep no state; whole_or combines is_empty with whole, and the others stand alone.
 */
#include "jobs/job_values.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::jobs::values {

// The text "0" is not empty, while the number 0 is; whole_or inherits this difference.
bool is_empty(const core::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Booleans give 1 or 0, 2.9 gives 2 and -2.9 gives -2. Null, lists and objects reach the last
// throw.
long long whole(const core::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined behaviour, so
    // they are refused first.
    if (!std::isfinite(d)) throw core::InvalidValueError("cannot convert float " + v.dump() + " to integer");
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    if (auto n = core::parse_python_int(v.get_ref<const std::string&>())) return *n;
    throw core::InvalidValueError("invalid literal for int() with base 10: " +
                                  core::python_repr(v.get_ref<const std::string&>()));
  }
  throw core::InvalidValueError("int() argument must be a string or a number, not " + std::string(v.type_name()));
}

// An explicit 0 or false also yields the fallback: whole_or(0, 100) is 100, but whole_or("0", 100)
// is 0. A non-empty text that holds no integer still throws.
long long whole_or(const core::json& v, long long fallback) { return is_empty(v) ? fallback : whole(v); }

double number(const core::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = core::parse_python_float(v.get_ref<const std::string&>())) return *d;
    throw core::InvalidValueError("could not convert string to float: " +
                                  core::python_repr(v.get_ref<const std::string&>()));
  }
  throw core::InvalidValueError("float() argument must be a string or a number, not " + std::string(v.type_name()));
}

// The Python spellings apply to the outermost value only: null gives "None", but a list holding
// null gives "[null]".
std::string text(const core::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::python_float_str(v.get<double>());
  return v.dump();
}

// Returns a copy. A missing key, a stored null and a non-object all look the same to the caller.
core::json member(const core::json& object, const std::string& key) {
  if (!object.is_object()) return core::json();
  auto it = object.find(key);
  return it == object.end() ? core::json() : *it;
}

std::string cut_code_points(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted. The cut
    // falls at the lead byte of character n+1 and never splits one: "aż" is three bytes, n=1 keeps
    // one byte and n=2 keeps all three.
    if ((c & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

}  // namespace quorvane::jobs::values
