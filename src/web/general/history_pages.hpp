// History pages: /history (history.csv as a download) and /history_html
// (the operations of the last 365 days as a table with per-column values).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "web/http.hpp"

namespace quorvane::web::general {

inline constexpr const char* kHistoryHeading = "Data,Typ,Baza,Plik,Status,Użytkownik";

void register_history_routes(Router& router);

namespace detail {
// A date and time without zone, as seconds on a naive (zone-less) scale.
using NaiveTime = std::chrono::sys_seconds;

// The date of a record's first field, or nothing.
std::optional<NaiveTime> parse_history_date(std::string_view text);
// CSV records of a text (comma separator, double-quote quoting); a blank
// line gives an empty record.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

struct HistoryTable {
  core::json headers = core::json::array();
  core::json rows = core::json::array();
  core::json column_options = core::json::array();
};
// The table of a history file's text for `lang`, with records older than
// `now` minus 365 days left out.
HistoryTable build_history_table(std::string_view text, std::string_view lang, NaiveTime now);
// The server's current local time on the naive scale.
NaiveTime local_now();
}  // namespace detail

}  // namespace quorvane::web::general
