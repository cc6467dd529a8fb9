// Names that read alike.
//
// A name shown in a list or a log is read by eye, so two names that a reader
// cannot tell apart are one name to that reader, whatever their bytes. The
// visual skeleton of a name is what is left of it for the eye: invisible
// characters dropped (default-ignorable code points and format characters:
// the zero-width space and joiners, the soft hyphen, bidirectional marks),
// compatibility forms folded (NFKC: fullwidth letters, ligatures, the
// no-break space), blank-looking characters read as one space (white space,
// the blank braille pattern U+2800, the Hangul fillers) and trimmed at its
// ends, every character replaced by the prototype of its class in Unicode's
// confusables table (UTS #39, through ICU's spoof checker: Cyrillic "а" and
// Latin "a", the dotless "ı" and "i", "rn" and "m"), and a combining dot
// above over an i or a j dropped (it merges into the letter's dot). Letter
// case is kept: "Admin" and "admin" are told apart.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::core {

// The visual skeleton of `name` (UTF-8; invalid bytes read as U+FFFD), as
// UTF-8. Throws core::RuntimeFailure only when ICU's data cannot be loaded.
std::string visual_skeleton(std::string_view name);

// Whether `a` and `b` have one visual skeleton.
bool reads_alike(std::string_view a, std::string_view b);

// `name` as a page or a message shows it, so that names that differ only in
// blanks at their ends are told apart: each white-space character at its
// start or end drawn as "␣" (U+2423). A name without such blanks, or bytes
// that are no UTF-8, come back unchanged. For display only: the value sent
// or stored stays the name itself.
std::string shown_with_blanks(std::string_view name);

// Whether `name` cannot be shown as the text it is: bytes that are no UTF-8,
// a control character (C0, DEL, C1; a NUL cuts a name short where it is
// stored), or an explicit bidirectional embedding, override or isolate
// (U+202A..U+202E, U+2066..U+2069), which reorders what follows it, so that
// "\u202Enimda" is shown as "admin" while its skeleton is not admin's.
bool has_display_controls(std::string_view name);

}  // namespace quorvane::core
