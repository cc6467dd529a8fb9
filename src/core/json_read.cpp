/*
 * Puts two gates, size and nesting depth, in front of the JSON parser. The depth gate is a flat
 * scan of the raw text, so its cost is one pass and no recursion, whatever the nesting. The public
 * readers share two templates: read_as turns a refusal into nullopt, while read_or_throw names the
 * cause in its exception.
 */
#include "core/json_read.hpp"

#include <string>

#include "core/errors.hpp"

namespace quorvane::core {

bool json_nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string and brackets after
      // it stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // With limit 1, "[[1]]" returns true at its second bracket; with limit 2 it returns false.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // Stray closers cannot drive the depth negative and so hide later openers: "]][[" still
      // reaches 2.
      if (depth > 0) --depth;
    }
  }
  return false;
}

namespace {

template <class Json>
std::optional<Json> read_as(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes || json_nesting_exceeds(text, limits.max_depth)) return std::nullopt;
  // The false argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  auto parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<json> read_json(std::string_view text, const JsonLimits& limits) {
  return read_as<json>(text, limits);
}

std::optional<nlohmann::ordered_json> read_ordered_json(std::string_view text, const JsonLimits& limits) {
  return read_as<nlohmann::ordered_json>(text, limits);
}

template <class Json>
static Json read_or_throw(std::string_view text, std::string_view what, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) throw InvalidValueError(std::string(what) + ": JSON text too large");
  if (json_nesting_exceeds(text, limits.max_depth)) throw InvalidValueError(std::string(what) + ": JSON nested too deep");
  auto parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) throw InvalidValueError(std::string(what) + ": not valid JSON");
  return parsed;
}

json read_json_or_throw(std::string_view text, std::string_view what, const JsonLimits& limits) {
  return read_or_throw<json>(text, what, limits);
}

nlohmann::ordered_json read_ordered_json_or_throw(std::string_view text, std::string_view what,
                                                  const JsonLimits& limits) {
  return read_or_throw<nlohmann::ordered_json>(text, what, limits);
}

}  // namespace quorvane::core
