// The dashboard's page data: backup series, alerts, score inputs, labels.
//
// The series, alerts and charts come from the chart cache of the active
// repository, filtered by what the signed-in user may see (the caller hands
// in its access test) and by what each server still lists; the views in
// web/dashboard put them on the pages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "dashboard/backup_alerts.hpp"
#include "dashboard/chart_cache.hpp"
#include "dashboard/recovery_score.hpp"

namespace quorvane::dashboard {

// May the user see database `name` on server `server_id` (none: old layout)?
using AccessCheck = std::function<bool(const std::string&, const std::optional<std::int64_t>&)>;

struct BackupSeries {
  // (database name, series) in the page's order: at most 12, largest newest size first.
  std::vector<std::pair<std::string, core::json>> charts_data;
  core::json backup_alerts = core::json::array();
  std::vector<AlertSource> alerts_source_merged;
  bool rebuild_requested = false;
};

// ---- Functions ----

// The visible cached rows: rows whose server still lists the database (a
// server whose listing failed does not filter) and that `can_access` allows,
// with their decoded, non-empty series, in row order.
struct VisibleRow {
  std::string db;
  std::optional<std::int64_t> server_id;
  core::json series;
};
std::vector<VisibleRow> visible_cache_rows(const std::vector<ChartCacheRow>& rows, const AccessCheck& can_access);

// The same rows with their series as compact JSON text, every character
// outside ASCII escaped: a jsonb row's text as the server wrote it, only
// compacted (not decoded), any other row decoded and written.
struct VisibleText {
  std::string db;
  std::optional<std::int64_t> server_id;
  std::string json;
};
std::vector<VisibleText> visible_cache_texts(const std::vector<ChartCacheRow>& rows, const AccessCheck& can_access);

// The JSON object of the rows' series by database name (a later row of a
// name wins; names in byte order, as core::json keeps them), compact.
std::string series_object_text(const std::vector<VisibleText>& rows);

// The dashboard's backup series step: reads the cache, filters, merges the
// newest entry per database name, computes the alerts, keeps the 12 largest
// charts, and asks for a full rebuild when nothing useful is visible or the
// cache cannot be read. Never throws.
BackupSeries dashboard_backup_series(const AccessCheck& can_access);

// The newest entry per database name over `rows` (date text descending,
// stable), as alert sources with the server id of the row it came from.
std::vector<AlertSource> merge_newest_by_database(const std::vector<VisibleRow>& rows);
// The 12 (by default) largest by newest size, stable.
std::vector<std::pair<std::string, core::json>> top_charts(std::vector<std::pair<std::string, core::json>> items,
                                                           std::size_t keep = 12);

// Sets `server_name` on each alert: the server's name, "—" for an unknown
// id, `no_server_label` without an id.
void set_alert_server_names(core::json& alerts, const std::map<std::int64_t, std::string>& names,
                            const std::string& no_server_label);
// Groups {server_id, server_name, alerts} in order of first appearance,
// sorted stably by (name or "—", id or 0).
core::json group_alerts_by_server(const core::json& alerts);

// The label of a backup file name ("2024-03-05 14:07:09", "2024-03-05 (bez godz.)" ...).
std::string backup_display_label(const std::string& file_name);

// ---- Recovery score inputs ----

// created_at of the newest test restore report whose metadata `errors` is
// missing, null or an integer text equal to 0, and that names no `stopped`
// databases; nothing otherwise or on failure.
std::optional<std::string> last_verified_test_restore_at();
// Failed jobs among recent job views: status error/failed/fail (any case)
// or an `errors` count above 0; a cancelled (stopped) job is never one.
std::int64_t count_recent_job_errors(const core::json& views);
// The six inputs gathered (verify time, recent job errors, an "s3" among
// the repositories' stored storage types, archive key set) and the score
// computed.
core::json build_dashboard_recovery_score(const core::json& backup_alerts, const std::vector<AlertSource>& alerts_source,
                                          const std::vector<std::string>& repository_storage_types);
// A stored storage type as the records read it: trimmed, lower-cased,
// "filesystem" when empty or NULL.
std::string normalized_storage_type(const std::optional<std::string>& stored);

}  // namespace quorvane::dashboard
