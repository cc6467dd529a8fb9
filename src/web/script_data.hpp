// Data placed inside an HTML <script> element.
//
// A template writes data for its page's script only through this encoder
// (as a raw, triple-brace variable inside <script type="application/json">):
// the JSON text has "<", ">" and "&" written as \u escapes, so that no
// value can close the element ("</script>") or open a comment, and every
// character outside ASCII (U+2028 and U+2029 included) as a \u escape, so
// that the text is also a valid JavaScript literal. JSON.parse of the
// element's text gives the value back unchanged.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvane::web {

// ---- Functions ----

// The compact JSON of `value`, safe inside a <script> element.
std::string script_block_json(const core::json& value);
// The same for JSON text that is ASCII only (as core::compact_ascii_json_text or
// an ASCII-only writer gives it).
std::string script_block_json_text(std::string_view json_text);

}  // namespace quorvane::web
