/*
 * Folds text by decoding UTF-8 to UTF-32, folding each code point and encoding the result again,
 * so names compare equal when their folded bytes do.
 */
#include "core/case_fold.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace quorvane::core {

namespace {

constexpr char32_t kCapitalDottedI = 0x0130;
constexpr char32_t kSmallDotlessI = 0x0131;

}  // namespace

void fold_case_append(char32_t c, std::u32string& out) {
  // Taken before ICU, whose default folding turns U+0130 into "i" plus a combining dot and leaves
  // U+0131 alone.
  if (c == kCapitalDottedI || c == kSmallDotlessI) {
    out += U'i';
    return;
  }
  if (c < 0x80) {
    out += (c >= U'A' && c <= U'Z') ? static_cast<char32_t>(c - U'A' + U'a') : c;
    return;
  }
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  for (int32_t i = 0; i < u.length();) {
    const UChar32 cp = u.char32At(i);
    out += static_cast<char32_t>(cp);
    // Code points above U+FFFF take two UTF-16 units, hence the variable step.
    i += U16_LENGTH(cp);
  }
}

std::string fold_case(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (const char32_t c : utf8_to_u32(text)) fold_case_append(c, out);
  return u32_to_utf8(out);
}

bool same_folded(std::string_view a, std::string_view b) { return a == b || fold_case(a) == fold_case(b); }

}  // namespace quorvane::core
