#include "web/script_data.hpp"

#include <algorithm>

#include "web/http.hpp"

namespace quorvane::web {

std::string script_block_json(const core::json& value) {
  // dump_json escapes every character outside ASCII, U+2028/U+2029 included.
  return script_block_json_text(dump_json(value));
}

std::string script_block_json_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t stop = std::min(raw.size(), raw.find_first_of("<>&\n", at));
    out.append(raw.data() + at, stop - at);
    if (stop == raw.size()) break;
    switch (raw[stop]) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: break;  // '\n': the writer's closing line feed (never inside a string)
    }
    at = stop + 1;
  }
  return out;
}

}  // namespace quorvane::web
