// Letter case as a storage that ignores it may compare names.
//
// Storages that ignore case (an SMB share, exFAT, FAT, NTFS) compare names
// through tables of their own, which differ in detail from one another and
// from Unicode's. A name is compared here under full Unicode case folding,
// where "ß" and "ẞ" are "ss", every sigma is "σ" and a fullwidth capital is
// its fullwidth small letter, with the Turkish dotted capital I and dotless
// small i taken as "i" as well: two names a storage may take for one give
// one folded form (some of them a storage keeps apart after all).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::core {

// `text` (UTF-8) in its folded form.
std::string fold_case(std::string_view text);
// The folded form of one code point, appended to `out` (one to three code
// points).
void fold_case_append(char32_t c, std::u32string& out);
// True when `a` and `b` have one folded form.
bool same_folded(std::string_view a, std::string_view b);

}  // namespace quorvane::core
