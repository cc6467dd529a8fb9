#include "web/script_data.hpp"

#include "web/http.hpp"

namespace quorvane::web {

std::string script_block_json(const core::json& value) {
  // dump_json escapes every character outside ASCII, U+2028/U+2029 included.
  const std::string raw = dump_json(value);
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\n': break;  // the writer's closing line feed
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorvane::web
