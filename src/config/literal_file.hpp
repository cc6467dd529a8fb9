// Literal configuration file reader.
//
// `config_local` is a small file of assignments of literal values
// (`SERVER = "db.local"`, `PG_PORT = 5433`). The reader is a parser of that
// grammar: it accepts assignments of literals (and of names assigned earlier
// in the same file) and nothing else; nothing in the file is ever run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/literal_value.hpp"

namespace quorvane::config {

using Assignments = std::vector<std::pair<std::string, LiteralValue>>;

// Parses `text` (the content of the file at `path`; `path` only names it in
// errors) and returns the collected assignments, each name once, in order of
// first assignment, with its last value. Throws core::InvalidValueError:
//   "Unknown name 'X' in <path>: line N"
//   "Unsupported config statement in <path>: line N"
//   "Syntax error in <path>: line N: <what>"
//   "Not a literal value in <path>: line N"
Assignments parse_config_local(std::string_view text, const std::string& path);

// Reads the file at `path` (UTF-8) and parses it. Throws core::OsError when
// it cannot be read, core::InvalidValueError for invalid UTF-8 or grammar.
Assignments read_config_local(const std::string& path);

}  // namespace quorvane::config
