// Reading JSON text from outside the program.
//
// Every JSON text the program reads (request bodies, form fields and query
// values, database columns, files, child programs' output) goes through this
// reader, so that no text can nest deeper than the code that walks the value
// can follow (the walk is recursive: copying, comparing and writing a value)
// or be larger than a bound chosen for it. A text past either limit reads
// as no value, exactly like malformed JSON; the caller answers it the way it
// answers malformed input (a 400 at the door, a row listed with its error
// when it was stored already).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace quorvane::core {

// Deepest nesting of arrays and objects a JSON text may have.
inline constexpr int kMaxJsonDepth = 64;
// Largest JSON text read by default.
inline constexpr std::size_t kMaxJsonBytes = 16 * 1024 * 1024;

struct JsonLimits {
  int max_depth = kMaxJsonDepth;
  std::size_t max_bytes = kMaxJsonBytes;
};

// ---- Functions ----

// The value of `text`; nullopt when it is not JSON, nests deeper than
// `limits.max_depth` or is longer than `limits.max_bytes`.
std::optional<json> read_json(std::string_view text, const JsonLimits& limits = {});
// The same, keeping object members in the order of the text.
std::optional<nlohmann::ordered_json> read_ordered_json(std::string_view text, const JsonLimits& limits = {});
// read_json, throwing core::InvalidValueError with `what` named when the
// text is refused.
json read_json_or_throw(std::string_view text, std::string_view what, const JsonLimits& limits = {});

// read_ordered_json, throwing like read_json_or_throw.
nlohmann::ordered_json read_ordered_json_or_throw(std::string_view text, std::string_view what,
                                                  const JsonLimits& limits = {});

// True when `text` nests arrays/objects deeper than `limit` (strings are
// skipped; the text need not be valid JSON).
bool json_nesting_exceeds(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace quorvane::core
