// Backup alerts and their dismissals.
//
// From the newest chart entry of each database the dashboard raises "stale"
// (no backup for warn_days / crit_days), "zero_size" and "size_drop"
// alerts. A user may dismiss an alert: its key "server|database|kind" joins
// the installation-wide set stored as a JSON array in the setting
// alerts/dismissed_json, and every alert of that key is left out from then
// on. A dismissed zero-size alert is forgotten by itself once the newest
// backup of that database on that server has a size above zero again.
// Every read-change-write of the stored set runs under one process-wide
// lock, so concurrent dismissals and forgetting steps keep each other's keys.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorvane::dashboard {

// One database's series: (database name, server id or none, entries).
struct AlertSource {
  std::string db;
  std::optional<std::int64_t> server_id;
  core::json entries = core::json::array();
};

// ---- Keys and the stored set ----

// "5|shop|stale": server id (empty when none), trimmed name, trimmed kind.
std::string backup_alert_key(const std::optional<std::int64_t>& server_id, const std::string& db,
                             const std::string& kind);
// The stored set; empty for a missing or unreadable value. Never throws.
std::set<std::string> get_dismissed_backup_alerts();
// Stores the whole set (sorted JSON array); a failure is logged. Never throws.
void save_dismissed_backup_alerts(const std::set<std::string>& keys);
// Adds the key of the three values to the stored set and returns it.
std::string dismiss_backup_alert(const std::optional<std::int64_t>& server_id, const std::string& db,
                                 const std::string& kind);
// The alerts not dismissed, in order; forgets zero-size keys whose source
// shows a size above zero (one write for all of them).
core::json filter_dismissed_backup_alerts(const core::json& alerts,
                                          const std::optional<std::vector<AlertSource>>& sources = std::nullopt);

// ---- Alerts ----

// Sorts alerts stably: critical first, then more days first.
void sort_backup_alerts(core::json& alerts);
// The alerts of `sources` (today in UTC from `clock`), sorted and filtered.
core::json compute_backup_alerts(const std::vector<AlertSource>& sources, int warn_days = 3, int crit_days = 7);

// ---- Seams (tests) ----
namespace detail {
// The clock that gives today's date (null = the system clock).
void set_dashboard_clock(const core::Clock* clock);
const core::Clock& dashboard_clock();
}  // namespace detail

}  // namespace quorvane::dashboard
