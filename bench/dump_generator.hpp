// A seeded generator of plain SQL dumps in the shape pg_dump writes them:
// SET lines, CREATE TABLE statements and COPY blocks of tab-separated rows
// with names, e-mail addresses, amounts, timestamps, free text and JSON.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quorvane::bench {

// Writes a dump of exactly `bytes` bytes (the last row is cut) to `path`.
void generate_dump(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed);

}  // namespace quorvane::bench
