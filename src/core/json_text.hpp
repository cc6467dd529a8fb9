// Stored JSON documents.
//
// Lists and documents that the application keeps in text columns (plan
// servers and repositories, retention documents, permissions, audit details)
// are written in one form that older rows already hold: ", " between items,
// ": " between a key and its value, and, when asked, every character outside
// ASCII as a \u escape (pairs of escapes above U+FFFF). Readers parse the
// text as JSON; the form only matters to keep stored rows alike.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvane::core {

// ---- Functions ----

// The document in the stored form. Objects keep their members in the order
// the value holds them (sorted for core::json, insertion order for
// ordered_json); floats are written as Python writes them.
std::string python_json_dump(const json& value, bool ensure_ascii = true);
std::string python_json_dump(const nlohmann::ordered_json& value, bool ensure_ascii = true);

// Valid JSON text (e.g. a jsonb value as PostgreSQL writes it) written
// compactly, without the blanks between tokens, and with every character
// outside ASCII as a \u escape (pairs above U+FFFF), as an ASCII-only
// compact writer would put it; everything else is kept as it is (members in
// their order, numbers as written). Bytes that are no UTF-8 become U+FFFD.
std::string compact_ascii_json_text(std::string_view text);

}  // namespace quorvane::core
