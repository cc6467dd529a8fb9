// Progress relays of a migration run.
//
// The copy and import routines a migration hands its work to report through
// a progress callback; these relays turn those reports into the status
// record the monitor polls. The table-copy relays move the progress bar
// (never to 100: only the run writes that) and show the message; the import
// relays only add log lines. Every call is one step on the status record,
// so a reader never sees half of it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::pipelines {

// Longest log line a migration keeps, in code points.
inline constexpr std::size_t kMigrationLogLineMax = 300;

// The first `max` code points of `text`.
std::string cut_code_points(const std::string& text, std::size_t max = kMigrationLogLineMax);

// The progress of a table-copy report: the whole part of `percent` (0 when
// absent), raised to `floor`, capped at 99.
int relay_progress(std::optional<double> percent, int floor);

// Table copies: progress clamped to floor..99, then (when `message` is not
// empty) the message and its log line.
void relay_table_progress(std::optional<double> percent, const std::string& message, int floor);
// The cross-engine copy's relay (floor 30) and the direct copy's (floor 0).
void cross_progress(std::optional<double> percent, const std::string& message);
void copy_progress(std::optional<double> percent, const std::string& message);
// Imports: a non-empty message becomes a log line; nothing else changes.
void import_progress(std::optional<double> percent, const std::string& message);

// Sums of the source and of the target counts of a cross-engine copy.
template <typename Map>
std::pair<long long, long long> row_sums(const Map& row_counts) {
  long long src = 0, tgt = 0;
  for (const auto& [key, pair] : row_counts) {
    src += static_cast<long long>(pair.first);
    tgt += static_cast<long long>(pair.second);
  }
  return {src, tgt};
}

// Digits grouped by threes with "," (1234567 gives "1,234,567").
std::string comma_grouped(long long n);

}  // namespace quorvane::pipelines
