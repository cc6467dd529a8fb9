// Text helpers: trimming, case, splitting, Python-compatible integer parsing
// and `repr` quoting, and the "true words" rule.
//
// All text is UTF-8 in std::string. Functions named after Python behaviour
// reproduce it exactly, because stored values and messages rely on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// Trims white space as Python's str.strip() does: ASCII white space
// (space, \t, \n, \v, \f, \r, \x1c-\x1f) and Unicode white space (U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);
// Trims only the given ASCII characters from both ends.
std::string trim_chars(std::string_view text, std::string_view chars);

// ASCII-only case mapping (bytes >= 0x80 unchanged).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Full Unicode case mapping (ICU, root locale), as Python's lower()/upper().
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool iequals_ascii(std::string_view a, std::string_view b);

// Splits on every occurrence of `sep` (Python's str.split(sep)).
std::vector<std::string> split(std::string_view text, std::string_view sep);
// Splits on runs of white space, dropping empty pieces (Python's str.split()).
std::vector<std::string> split_whitespace(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// True words: "1", "true", "yes", "on" after lower-casing (and trimming when
// `trim_first`).
bool is_true_word(std::string_view text, bool trim_first = true);

// True when the text is non-empty and consists only of the ASCII digits 0-9.
bool is_ascii_digits(std::string_view text);

// An id from outside (a query value, form field or path part): ASCII decimal
// digits only, blanks around them trimmed, within 0..INT64_MAX. Any other
// text, a number past 64 bits included, is not an id: nothing.
std::optional<std::int64_t> parse_id(std::string_view text);

// Python int(text) in base 10: surrounding white space, one sign, digits with
// single underscores between them (Unicode decimal digits are accepted as
// Python does). Returns nothing when Python would raise ValueError or the
// value does not fit 64 bits.
std::optional<std::int64_t> parse_python_int(std::string_view text);
// As parse_python_int, but throws InvalidValueError with Python's message
// "invalid literal for int() with base 10: '<text>'".
std::int64_t python_int(std::string_view text);

// Python float(text) for plain decimal and exponent forms, "inf", "nan".
std::optional<double> parse_python_float(std::string_view text);

// Python's repr() of a str: quoted with ' (or " when the text holds ' and
// no "), backslash escapes for \\, the quote, \t \n \r, \xhh / \uhhhh /
// \Uhhhhhhhh for characters that are not printable.
std::string python_repr(std::string_view text);

// Python's repr() of bytes: b'...' with the same quote choice, \\, the
// quote, \t \n \r escaped and every other byte outside 0x20-0x7e as \xhh.
std::string python_bytes_repr(std::string_view bytes);

// Python's str() of a float (shortest round-trip form, "1.0", "1e+16").
std::string python_float_str(double value);

// Decodes UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Why `text` cannot be stored whole in a text column of at most `max_chars`
// characters: a NUL (the database client would end the value there, cutting
// it silently), bytes that are no UTF-8 (the database refuses them), or more
// characters (code points) than the column holds. Nothing when it can.
enum class StoredTextFault { nul, not_utf8, too_long };
std::optional<StoredTextFault> stored_text_fault(std::string_view text, std::size_t max_chars);

// `text` with every character that sets the direction of the text around it
// replaced by a space: the embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) and the marks U+200E, U+200F and U+061C. A name
// drawn in a PDF, a mail or a spreadsheet then reads in the order of its
// characters ("\u202Egnp.exe" is not shown as "exe.png"). Other bytes,
// invalid UTF-8 included, stay as they are.
std::string neutral_direction_text(std::string_view text);

// "<H>h <M>min <S>s" of a finite number of seconds: hours and minutes
// floored, seconds the floored remainder rounded half to even (59.5 gives
// 60s; no carry).
std::string format_seconds(double sec);
// A byte count in steps of 1024: "0 B" for 0 or less, "<n> B" below 1 KiB,
// whole KiB (fraction cut) " KB" below 1 MiB, then MiB and GiB with two
// decimals (" MB", " GB").
std::string format_byte_size(long long size_bytes);

}  // namespace quorvane::core
