#include "core/look_alike.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <memory>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::core {

namespace {

struct SpoofCheckerClose {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// One checker for the process: the skeleton is computed through a const
// checker, which ICU allows from several threads at once.
const USpoofChecker& spoof_checker() {
  static const std::unique_ptr<USpoofChecker, SpoofCheckerClose> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, SpoofCheckerClose> made(uspoof_open(&status));
    if (U_FAILURE(status) || !made) throw RuntimeFailure(std::string("ICU spoof checker: ") + u_errorName(status));
    return made;
  }();
  return *checker;
}

bool invisible(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_charType(c) == U_FORMAT_CHAR;
}

icu::UnicodeString without_invisibles(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (!invisible(c)) out.append(c);
    i = text.moveIndex32(i, 1);
  }
  return out;
}

// Characters that show as an empty space: white space and space separators,
// the blank braille pattern, and the Hangul fillers (default-ignorable, yet
// drawn as a blank by many fonts).
bool blank_looking(UChar32 c) {
  return u_isUWhiteSpace(c) || u_charType(c) == U_SPACE_SEPARATOR || c == 0x2800 || c == 0x115F || c == 0x1160 ||
         c == 0x3164 || c == 0xFFA0 || c == 0x180E;
}

// Every blank-looking character as a plain space; the other characters as
// they are.
icu::UnicodeString blanks_as_spaces(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.append(blank_looking(c) ? UChar32{0x20} : c);
    i = text.moveIndex32(i, 1);
  }
  return out;
}

// Runs of spaces as one space (the eye counts no blanks).
icu::UnicodeString single_spaces(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length(); ++i) {
    const UChar u = text.charAt(i);
    if (u == 0x20 && !out.isEmpty() && out.charAt(out.length() - 1) == 0x20) continue;
    out.append(u);
  }
  return out;
}

// A dot above over an i or a j (after the skeleton, where the dotless i is
// an i already) merges into the letter's own dot: "ı" or "i" with U+0307
// reads as "i".
icu::UnicodeString without_dots_over_i(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  UChar32 base = 0;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i = text.moveIndex32(i, 1);
    if (c == 0x0307 && (base == u'i' || base == u'j')) continue;
    if (u_getCombiningClass(c) == 0) base = c;
    out.append(c);
  }
  return out;
}

icu::UnicodeString trimmed_white_space(const icu::UnicodeString& text) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const int32_t before = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(before))) break;
    end = before;
  }
  return icu::UnicodeString(text, start, end - start);
}

}  // namespace

std::string visual_skeleton(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw RuntimeFailure(std::string("ICU NFKC: ") + u_errorName(status));
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // Invisible characters go before and after the fold: a compatibility form
  // may stand for one (a halfwidth filler).
  // Blank-looking characters become spaces before either, so that a filler
  // reads as the blank it shows rather than as nothing.
  icu::UnicodeString folded = nfkc->normalize(without_invisibles(blanks_as_spaces(text)), status);
  if (U_FAILURE(status)) throw RuntimeFailure(std::string("ICU NFKC: ") + u_errorName(status));
  folded = single_spaces(trimmed_white_space(without_invisibles(blanks_as_spaces(folded))));
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(&spoof_checker(), 0, folded, skeleton, &status);
  if (U_FAILURE(status)) throw RuntimeFailure(std::string("ICU skeleton: ") + u_errorName(status));
  std::string out;
  without_dots_over_i(skeleton).toUTF8String(out);
  return out;
}

bool reads_alike(std::string_view a, std::string_view b) { return visual_skeleton(a) == visual_skeleton(b); }

std::string shown_with_blanks(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return std::string(name);
  const std::u32string text = utf8_to_u32(name);
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && u_isUWhiteSpace(static_cast<UChar32>(text[start]))) ++start;
  while (end > start && u_isUWhiteSpace(static_cast<UChar32>(text[end - 1]))) --end;
  if (start == 0 && end == text.size()) return std::string(name);
  std::u32string shown;
  for (std::size_t i = 0; i < text.size(); ++i) shown += i < start || i >= end ? U'\u2423' : text[i];
  return u32_to_utf8(shown);
}

bool has_display_controls(std::string_view name) {
  if (!is_valid_utf8(name)) return true;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (u_charType(c) == U_CONTROL_CHAR) return true;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    i = text.moveIndex32(i, 1);
  }
  return false;
}

}  // namespace quorvane::core
