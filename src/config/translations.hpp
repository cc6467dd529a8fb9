// Translation lookup.
//
// Every user-facing text is looked up by key in the English/Polish table and
// filled with named values. The table is compiled into the program from
// resources/translations.json and never changes while it runs; lookups take
// no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::config {

inline constexpr const char* DEFAULT_LANGUAGE = "en";

// Named values for the placeholders "{name}" of a text.
using TextArgs = std::vector<std::pair<std::string, std::string>>;

// The text of `key` in `lang`:
// - `lang` exactly "en" or "pl", else English (no trimming or case folding);
// - the language's entry for `key`, else the key itself (no second lookup
//   in English);
// - no args: the text exactly as stored, braces untouched;
// - args: every "{name}" replaced ("{{"/"}}" are single braces); when a
//   placeholder has no value, the text comes back unfilled.
// Throws core::InvalidValueError when args are given and the text holds an
// unpaired brace, an empty "{}" or a numbered placeholder.
std::string get_text(std::string_view lang, std::string_view key, const TextArgs& args = {});

// The key of a text that counts `n` things, so that the words agree with
// the number: `key` + " [one]" for 1 and, in Polish, `key` + " [few]" for
// 2-4, 22-24 ... (never 12-14), where the language's table holds that key;
// `key` itself otherwise. `lang` is read as get_text reads it.
std::string counted_key(std::string_view lang, std::string_view key, long long n);

// The whole table: language code -> key -> text.
const std::map<std::string, std::map<std::string, std::string>>& translations();

// Fills `text` with `args` (the filling step of get_text). Throws
// core::InvalidValueError on a formatting failure; `missing_ok` false also
// throws for a placeholder without a value.
std::string format_text(std::string_view text, const TextArgs& args, bool missing_ok = true);

namespace detail {
// The table's source text as compiled in (JSON).
std::string_view embedded_translations_json();
}  // namespace detail

}  // namespace quorvane::config
