// Reading plan values the way the plan editor's JSON means them.
//
// The plan JSON carries flags, ids and counts in whatever JSON form the
// browser produced: numbers, texts of numbers, booleans. These helpers give
// the one reading every plan rule uses: the truth of a value, and integers
// from numbers (cut toward zero) or from decimal texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::plans {

using PlanJson = nlohmann::ordered_json;

// ---- Functions ----

// False for null, false, a zero number, an empty text, list or object; true
// for everything else (the text "false" included).
bool json_truthy(const PlanJson& value);

// An integer from a JSON integer, a float cut toward zero (finite only), a
// boolean (1/0), or a text holding a decimal integer with an optional sign
// and blanks around it; nothing otherwise (texts such as "12.5", lists,
// objects, null).
std::optional<std::int64_t> json_to_int(const PlanJson& value);

// The text form of an id for names and messages: a text as it stands, an
// integer in decimal, anything else as its JSON text.
std::string json_id_text(const PlanJson& value);

}  // namespace quorvane::plans
