// Code-point cuts: the leading characters of a UTF-8 text.
//
// Titles, summaries and log excerpts sent to outside services are cut to a
// number of characters (Unicode code points), never of bytes, so that a cut
// never splits a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::notify {

// The first `count` code points of `text` (the whole text when it is
// shorter). A byte that is not part of a well-formed sequence counts as one
// character of its own and is kept as it is.
std::string first_code_points(std::string_view text, std::size_t count);

// The number of code points of `text`, counted the same way.
std::size_t code_point_count(std::string_view text);

}  // namespace quorvane::notify
