// Text forms shared by the report layout and the PDF toolkit.
//
// Report cells arrive as JSON values of any kind; these helpers give their
// text form as the report files show it ("None" for null, "True"/"False",
// "12.0" for a real twelve), trim and split on every Unicode white space
// character, and count code points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::reports {

// ---- Functions ----

// Python's str() of a JSON value: text unchanged, integers in decimal,
// reals in the shortest round-trip form with a fraction, "True"/"False",
// "None"; arrays and objects as compact JSON.
std::string cell_text(const nlohmann::ordered_json& value);
std::string cell_text(const nlohmann::json& value);

// True for the code points Python's str.isspace() accepts: general category
// Zs, or bidirectional class WS, B or S.
bool is_unicode_space(char32_t cp);
// Trims such white space at both ends.
std::string unicode_strip(std::string_view text);
// Splits at runs of such white space (no empty pieces).
std::vector<std::string> unicode_split(std::string_view text);

}  // namespace quorvane::reports
