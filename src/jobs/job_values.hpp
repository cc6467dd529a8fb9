// Value rules shared by the job record, its views and its table rows:
// what counts as empty, a value taken as a whole number, as a number and in
// text form.
#pragma once

#include <string>

#include "core/json.hpp"

namespace quorvane::jobs::values {

// Null, false, zero, an empty text, list or object.
bool is_empty(const core::json& v);
// An integer stays, a fraction is truncated toward zero, a text holding an
// integer gives its value, true/false give 1/0. Throws InvalidValueError.
long long whole(const core::json& v);
// whole(v), or `fallback` when v is empty.
long long whole_or(const core::json& v, long long fallback);
// A number as floating point (a text holding a number is parsed). Throws
// InvalidValueError.
double number(const core::json& v);
// The value in text form (a text unchanged, null as "None", numbers in
// decimal, other values as JSON).
std::string text(const core::json& v);
// The member `key` of an object, or null.
core::json member(const core::json& object, const std::string& key);
// The first `n` code points of a UTF-8 text.
std::string cut_code_points(const std::string& s, std::size_t n);

}  // namespace quorvane::jobs::values
