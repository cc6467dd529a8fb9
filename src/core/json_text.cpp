// Stored JSON documents in the default form of the documents already on disk.
#include "core/json_text.hpp"

#include <cmath>

#include "core/text.hpp"

namespace quorvane::core {

namespace {

void dump_string(std::string& out, std::string_view text, bool ensure_ascii) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u_escape = [&](unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
  };
  out += '"';
  if (!ensure_ascii) {
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // The byte is unsigned, so UTF-8 bytes from 0x80 up do not compare as below 0x20 and are
          // copied through unchanged.
          if (c < 0x20) u_escape(c);
          else out += static_cast<char>(c);
      }
    }
  } else {
    for (char32_t cp : core::utf8_to_u32(text)) {
      switch (cp) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        default:
          // DEL (0x7f) is escaped here too, whereas the branch without ensure_ascii writes it raw.
          if (cp < 0x20 || cp > 0x7e) {
            if (cp > 0xFFFF) {
              const unsigned v = static_cast<unsigned>(cp) - 0x10000;
              u_escape(0xD800 + (v >> 10));
              u_escape(0xDC00 + (v & 0x3FF));
            } else {
              u_escape(static_cast<unsigned>(cp));
            }
          } else {
            out += static_cast<char>(cp);
          }
      }
    }
  }
  out += '"';
}

// Recurses once per nesting level, so the stack used grows with the depth of the value. Members
// come out in the iteration order of the Json type: sorted by key for json, insertion order for
// ordered_json.
template <typename Json>
void dump_value(std::string& out, const Json& value, bool ensure_ascii) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      dump_string(out, it.key(), ensure_ascii);
      out += ": ";
      dump_value(out, it.value(), ensure_ascii);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      dump_value(out, item, ensure_ascii);
    }
    out += ']';
  } else if (value.is_string()) {
    dump_string(out, value.template get_ref<const std::string&>(), ensure_ascii);
  } else if (value.is_number_float()) {
    const double d = value.template get<double>();
    // NaN and the infinities are not valid JSON, so read_json refuses a document that contains
    // them.
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else out += core::python_float_str(d);
  } else if (value.is_boolean()) {
    out += value.template get<bool>() ? "true" : "false";
  } else if (value.is_null() || value.is_discarded()) {
    out += "null";
  } else {
    out += value.dump();  // integers
  }
}

}  // namespace

std::string compact_ascii_json_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // A starting size only: a two-byte character grows to a six-byte escape, so the output can
  // outgrow it.
  out.reserve(text.size());
  auto u_escape = [&](unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
  };
  bool in_string = false, escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Outside strings JSON text is ASCII: a run of other bytes lies inside
      // a string, where escapes stand for the same characters.
      std::size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      // The whole run is decoded at once, so no multi-byte character is split between two calls.
      for (char32_t cp : utf8_to_u32(text.substr(i, end - i))) {
        if (cp > 0xFFFF) {
          const unsigned v = static_cast<unsigned>(cp) - 0x10000;
          u_escape(0xD800 + (v >> 10));
          u_escape(0xDC00 + (v & 0x3FF));
        } else {
          u_escape(static_cast<unsigned>(cp));
        }
      }
      escaped = false;
      i = end;
      continue;
    }
    ++i;
    if (in_string) {
      // The character after a backslash is used up here before the other tests. In "a\\" the
      // second backslash clears the flag, so the quote that follows does end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Skips the append below, which is how whitespace between tokens is dropped.
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string python_json_dump(const core::json& value, bool ensure_ascii) {
  std::string out;
  dump_value(out, value, ensure_ascii);
  return out;
}

std::string python_json_dump(const nlohmann::ordered_json& value, bool ensure_ascii) {
  std::string out;
  dump_value(out, value, ensure_ascii);
  return out;
}

}  // namespace quorvane::core
