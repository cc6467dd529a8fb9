// Chart entries: one database's backup on one calendar date.
//
// An entry is a JSON object {date, size_kb, duration_sec} with, on marked
// entries, anomaly (true), anomaly_reason ("zero" or "drop") and, for a
// drop, drop_percent. Older series hold arrays [date, size, duration?];
// every reader here accepts both shapes. The builder makes the ordered,
// one-per-date list of a database, server and repository from the backup
// metrics, else from the repository's backup files, and marks zero sizes
// and sharp drops against the previous non-zero size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "repo/record_id.hpp"

namespace quorvane::dashboard {

using repo::RecordId;

// The anomaly marking switch and threshold as the settings hold them.
struct AnomalySettings {
  bool highlight = true;
  int drop_percent = 50;  // 1..99
};

// ---- Readers ----

// A new normalised entry, or nothing for a value that is no entry. Throws
// core::InvalidValueError when the size is not a whole number.
std::optional<core::json> normalize_chart_entry(const core::json& entry);
// The entry's date text ("" for no entry). Throws as normalize_chart_entry.
std::string chart_entry_date(const core::json& entry);
// The entry's size in KB (0 for no entry). Throws as normalize_chart_entry.
std::int64_t chart_entry_size(const core::json& entry);
// The size of the last entry of a list; 0 for an empty list or any failure.
std::int64_t last_size(const core::json& entries);

// ---- Settings ----

// "true" when unset or empty; lower-cased, not trimmed; on for true/1/yes/on.
bool parse_highlight_setting(const std::optional<std::string>& value);
// Trimmed whole number, 50 when unset, empty or unreadable; no bound.
int parse_drop_percent_setting(const std::optional<std::string>& value);
// Both settings from the runtime settings, the threshold held in 1..99.
AnomalySettings anomaly_settings_from(const std::optional<std::string>& highlight,
                                      const std::optional<std::string>& drop_percent);
AnomalySettings read_anomaly_settings();

// ---- Marking and building ----

// The normalised, dated entries of `entries` (in the given order) with
// their marks set afresh. `settings` is asked only when an entry remains.
core::json annotate_chart_anomalies(const core::json& entries,
                                    const std::function<AnomalySettings()>& settings = read_anomaly_settings);

// Entries from backup-metric rows ({date, size_kb, duration_sec}, by date,
// undated last, then in recording order): one per date, the last recorded
// winning; empty when no row has a date. Unmarked.
core::json entries_from_metric_rows(const std::vector<core::json>& rows);

// The marked entries of database `db` on `server_id` in `repository_id`
// (the active repository when absent): from the backup metrics when they
// hold dated rows, else from the backup files. Empty for an unreachable
// repository.
core::json chart_entries_for_database(const std::string& db, const RecordId& server_id = {},
                                      const RecordId& repository_id = {});

// The same with the metric rows already fetched (the rebuild reads them for
// a whole repository at once).
core::json chart_entries_for_database(const std::string& db, const RecordId& server_id,
                                      std::optional<std::int64_t> repository_id,
                                      const std::vector<core::json>& metric_rows);

}  // namespace quorvane::dashboard
