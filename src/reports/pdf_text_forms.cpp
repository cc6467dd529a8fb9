// Text forms of report cells.
#include "reports/pdf_text_forms.hpp"

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace quorvane::reports {

namespace {
template <typename J>
std::string text_of(const J& v) {
  // Tested ahead of the final dump(), which would put quotes and escapes around a text.
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.template get<bool>() ? "True" : "False";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return core::python_float_str(v.template get<double>());
  return v.dump();
}
}  // namespace

std::string cell_text(const nlohmann::ordered_json& value) { return text_of(value); }
std::string cell_text(const nlohmann::json& value) { return text_of(value); }

bool is_unicode_space(char32_t cp) {
  // The category test catches the no-break space U+00A0, whose bidirectional class is a separator
  // class and not white space. Tab and line feed are control characters by category and pass only
  // through the direction test below.
  if (u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR) return true;
  const auto dir = u_charDirection(static_cast<UChar32>(cp));
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

std::string unicode_strip(std::string_view text) {
  const std::u32string s = core::utf8_to_u32(text);
  // The kept part is the half-open range from b to e. For an all-space text the first loop stops
  // at b == e, the second does not run, and the result is empty.
  std::size_t b = 0, e = s.size();
  while (b < e && is_unicode_space(s[b])) ++b;
  while (e > b && is_unicode_space(s[e - 1])) --e;
  return core::u32_to_utf8(std::u32string_view(s).substr(b, e - b));
}

std::vector<std::string> unicode_split(std::string_view text) {
  const std::u32string s = core::utf8_to_u32(text);
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if (is_unicode_space(c)) {
      // Only a non-empty piece is emitted, so leading spaces and runs add nothing: " a  b" gives
      // "a" and "b".
      if (!cur.empty()) out.push_back(core::u32_to_utf8(cur)), cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(core::u32_to_utf8(cur));
  return out;
}

}  // namespace quorvane::reports
