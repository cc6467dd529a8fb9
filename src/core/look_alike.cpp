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
  icu::UnicodeString folded = without_invisibles(nfkc->normalize(without_invisibles(text), status));
  if (U_FAILURE(status)) throw RuntimeFailure(std::string("ICU NFKC: ") + u_errorName(status));
  folded = trimmed_white_space(folded);
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(&spoof_checker(), 0, folded, skeleton, &status);
  if (U_FAILURE(status)) throw RuntimeFailure(std::string("ICU skeleton: ") + u_errorName(status));
  std::string out;
  skeleton.toUTF8String(out);
  return out;
}

bool reads_alike(std::string_view a, std::string_view b) { return visual_skeleton(a) == visual_skeleton(b); }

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
