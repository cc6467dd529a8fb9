// The dashboard's page data.
#include "dashboard/dashboard_data.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <regex>
#include <set>

#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dashboard/chart_entries.hpp"
#include "jobs/job_registry.hpp"
#include "pipelines/catalogue.hpp"
#include "repo/repository_records.hpp"

namespace quorvane::dashboard {

namespace {

// The rows whose server still lists the database (a server whose listing
// failed does not hide its rows) and that `can_access` allows, in order.
std::vector<const ChartCacheRow*> listed_rows(const std::vector<ChartCacheRow>& rows, const AccessCheck& can_access) {
  // Gathers each server id once, so a server with many rows is asked for in the batch a single
  // time.
  std::vector<RecordId> ids;
  std::set<std::int64_t> seen;
  for (const auto& r : rows)
    if (r.server_id && seen.insert(*r.server_id).second) ids.emplace_back(*r.server_id);
  // With no server id among the rows the listing call is skipped and an empty result of the same
  // type stands in.
  const auto listed = ids.empty() ? decltype(pipelines::batch_list_databases_on_servers(ids)){}
                                  : pipelines::batch_list_databases_on_servers(ids);
  std::vector<const ChartCacheRow*> out;
  for (const auto& r : rows) {
    if (r.server_id) {
      auto it = listed.find(std::to_string(*r.server_id));
      // A row is dropped only on a positive answer that lacks its name. A server absent from the
      // result, or present without a list, keeps its rows.
      if (it != listed.end() && it->second && !it->second->count(r.database_name)) continue;
    }
    // An empty can_access allows every row.
    if (can_access && !can_access(r.database_name, r.server_id)) continue;
    // These pointers refer into the caller's rows, which must stay alive and unchanged while the
    // result is used.
    out.push_back(&r);
  }
  return out;
}

// Non-ASCII characters become escapes, and invalid UTF-8 is replaced where the default handler
// would throw.
std::string ascii_dump(const core::json& value) { return value.dump(-1, ' ', true, core::json::error_handler_t::replace); }

}  // namespace

std::vector<VisibleRow> visible_cache_rows(const std::vector<ChartCacheRow>& rows, const AccessCheck& can_access) {
  std::vector<VisibleRow> out;
  for (const ChartCacheRow* r : listed_rows(rows, can_access)) {
    auto series = decode_chart_data(r->chart_data);
    if (!series || series->is_null() || series->empty()) continue;
    out.push_back({r->database_name, r->server_id, std::move(*series)});
  }
  return out;
}

// Gives the same selection as visible_cache_rows but as text, so a jsonb row is compacted without
// building a JSON tree. Other rows still go through decoding.
std::vector<VisibleText> visible_cache_texts(const std::vector<ChartCacheRow>& rows, const AccessCheck& can_access) {
  std::vector<VisibleText> out;
  for (const ChartCacheRow* r : listed_rows(rows, can_access)) {
    if (r->jsonb) {
      // The server's own writing of a jsonb value: valid JSON, and empty
      // containers and null in exactly these forms.
      std::string_view text = r->chart_data;
      // For blank text the search returns npos, and min turns that into the full length, leaving
      // an empty view. In the next line npos + 1 wraps to 0, so the cut stays within bounds there
      // too.
      text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
      text.remove_suffix(text.size() - (text.find_last_not_of(" \t\r\n") + 1));
      if (text == "null" || text == "[]" || text == "{}") continue;
      out.push_back({r->database_name, r->server_id, core::compact_ascii_json_text(text)});
      continue;
    }
    auto series = decode_chart_data(r->chart_data);
    if (!series || series->is_null() || series->empty()) continue;
    out.push_back({r->database_name, r->server_id, ascii_dump(*series)});
  }
  return out;
}

// Joins the texts into one JSON object with its keys in name order. When two servers hold the same
// name the later row wins, as in the charts of dashboard_backup_series. The map points into rows,
// so no series text is copied before the final append.
std::string series_object_text(const std::vector<VisibleText>& rows) {
  std::map<std::string, const std::string*> by_name;
  for (const auto& r : rows) by_name[r.db] = &r.json;
  std::size_t size = 2;
  // The 4 covers two quotes, a colon and a comma. A name that needs escapes can exceed the
  // estimate, and the string then simply grows.
  for (const auto& [name, text] : by_name) size += name.size() + text->size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [name, text] : by_name) {
    if (out.size() > 1) out += ',';
    out += ascii_dump(core::json(name));
    out += ':';
    out += *text;
  }
  out += '}';
  return out;
}

// Reduces each database name to its single newest entry across servers. If "a" has 2024-01-04 on
// server 1 and 2024-01-05 on server 2, the result is one source for server 2 holding just the
// later entry. Items point into the rows' series until that entry is copied out.
std::vector<AlertSource> merge_newest_by_database(const std::vector<VisibleRow>& rows) {
  struct Item {
    std::string date;
    std::optional<std::int64_t> server_id;
    const core::json* entry;
  };
  std::vector<std::string> order;
  std::map<std::string, std::vector<Item>> merged;
  for (const auto& r : rows) {
    // The map sorts by name, so first-seen order is recorded separately.
    if (!merged.count(r.db)) order.push_back(r.db);
    auto& list = merged[r.db];
    if (!r.series.is_array()) continue;
    for (const auto& entry : r.series) {
      const std::string date = chart_entry_date(entry);  // a size that is no number ends the step (caller)
      (void)chart_entry_size(entry);
      list.push_back({date, r.server_id, &entry});
    }
  }
  std::vector<AlertSource> out;
  for (const auto& name : order) {
    auto& list = merged[name];
    if (list.empty()) continue;
    // Dates compare as text, newest first. Stability makes the earlier row win when two servers
    // share the newest date.
    std::stable_sort(list.begin(), list.end(), [](const Item& a, const Item& b) { return a.date > b.date; });
    out.push_back({name, list.front().server_id, core::json::array({*list.front().entry})});
  }
  return out;
}

std::vector<std::pair<std::string, core::json>> top_charts(std::vector<std::pair<std::string, core::json>> items,
                                                           std::size_t keep) {
  // Ranks by the size of each series' last entry, largest first; ties keep their incoming order.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return last_size(a.second) > last_size(b.second); });
  if (items.size() > keep) items.resize(keep);
  return items;
}

// Reads the cache, filters it, then derives charts and alerts from the same visible rows. It does
// not throw for a failed read or merge: alerts are emptied, a rebuild is requested and whatever
// charts were already gathered are returned.
BackupSeries dashboard_backup_series(const AccessCheck& can_access) {
  BackupSeries out;
  auto rebuild = [&] {
    out.rebuild_requested = true;
    // This returns at once, so the current page shows what was read and a later view gets the
    // rebuilt rows.
    update_charts_cache_async();
  };
  try {
    const auto [rows, rid] = fetch_chart_cache_rows();
    (void)rid;
    std::vector<VisibleRow> visible = visible_cache_rows(rows, can_access);
    // One chart per name, in first-seen order, from the name's last row.
    std::vector<std::size_t> chart_rows;
    // Holds indices into visible. Rows named a, b, a give 2, 1: "a" keeps its first place but
    // takes the data of its last row.
    for (std::size_t i = 0; i < visible.size(); ++i) {
      auto it = std::find_if(chart_rows.begin(), chart_rows.end(), [&](std::size_t j) { return visible[j].db == visible[i].db; });
      if (it == chart_rows.end()) chart_rows.push_back(i);
      else *it = i;
    }
    // The merge copies what it keeps, so the series can then be moved into
    // the charts (they are kept even when the merge fails).
    std::exception_ptr merge_failed;
    try {
      out.alerts_source_merged = merge_newest_by_database(visible);
    } catch (...) {
      merge_failed = std::current_exception();
    }
    for (std::size_t i : chart_rows) out.charts_data.emplace_back(visible[i].db, std::move(visible[i].series));
    // Rethrown after the charts are filled, so the outer handler clears the alerts while the
    // charts survive.
    if (merge_failed) std::rethrow_exception(merge_failed);
    if (!out.alerts_source_merged.empty()) {
      try {
        out.backup_alerts = compute_backup_alerts(out.alerts_source_merged);
      } catch (const std::exception& e) {
        // A failure in the alert rules costs the alerts alone; charts and merged sources stay, and
        // no rebuild is requested for it.
        core::log_warning("dashboard: błąd liczenia alertów backupu: {}", e.what());
        out.backup_alerts = core::json::array();
      }
    }
    if (!out.charts_data.empty()) out.charts_data = top_charts(std::move(out.charts_data));
    // The size test looks at all fetched rows, not just the visible ones, so zero sizes in one
    // user's databases do not ask for a rebuild while another row has a real size.
    if (out.charts_data.empty() || !chart_cache_rows_have_sizes(rows)) rebuild();
  } catch (const std::exception& e) {
    core::log_warning("Błąd odczytu cache wykresów: {}", e.what());
    out.alerts_source_merged.clear();
    out.backup_alerts = core::json::array();
    rebuild();
  }
  return out;
}

// Edits the alerts in place. An id without a known name gets a dash, while an alert without a
// whole-number id gets the caller's label.
void set_alert_server_names(core::json& alerts, const std::map<std::int64_t, std::string>& names,
                            const std::string& no_server_label) {
  for (auto& a : alerts) {
    const auto sid = a.find("server_id");
    if (sid != a.end() && sid->is_number_integer()) {
      auto it = names.find(sid->get<std::int64_t>());
      a["server_name"] = it == names.end() ? std::string("—") : it->second;
    } else {
      a["server_name"] = no_server_label;
    }
  }
}

// Alerts belong together when both id and name match, so two servers sharing a name stay apart.
// Within a group the alerts keep their incoming order.
core::json group_alerts_by_server(const core::json& alerts) {
  struct Group {
    core::json server_id;
    std::string server_name;
    core::json alerts = core::json::array();
  };
  std::vector<Group> groups;
  for (const auto& a : alerts) {
    const core::json sid = a.value("server_id", core::json());
    std::string name = a.value("server_name", std::string());
    if (name.empty()) name = "—";
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.server_id == sid && g.server_name == name; });
    if (it == groups.end()) {
      groups.push_back({sid, name});
      // The push may have moved the vector's storage, so the iterator is taken afresh.
      it = groups.end() - 1;
    }
    it->alerts.push_back(a);
  }
  // Orders groups by name and then by id, with a missing id counting as 0.
  auto key = [](const Group& g) {
    return std::make_pair(g.server_name.empty() ? std::string("—") : g.server_name,
                          g.server_id.is_number_integer() ? g.server_id.get<std::int64_t>() : 0);
  };
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) { return key(a) < key(b); });
  core::json out = core::json::array();
  for (auto& g : groups) out.push_back({{"server_id", g.server_id}, {"server_name", g.server_name}, {"alerts", g.alerts}});
  return out;
}

// Patterns run from the most to the least detailed, and the order matters: on
// "db_2024-01-05_10-20-30.dump" p3 would also match and lose the seconds, and p5 would take
// "_20240105_102030" as a bare date. A name without a date comes back unchanged.
std::string backup_display_label(const std::string& name) {
  static const std::regex p1(R"(_(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})-(\d{2}))");
  static const std::regex p2(R"(_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2}))");
  // The closing group demands a non-digit or the end, so a longer run of digits is not cut short
  // and read as minutes.
  static const std::regex p3(R"(_(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})(?:\D|$))");
  static const std::regex p4(R"(_(\d{4}-\d{2}-\d{2})(?:\D|$))");
  static const std::regex p5(R"(_(\d{4})(\d{2})(\d{2})(?:\D|$))");
  std::smatch m;
  if (std::regex_search(name, m, p1)) return m.str(1) + " " + m.str(2) + ":" + m.str(3) + ":" + m.str(4);
  if (std::regex_search(name, m, p2))
    return m.str(1) + "-" + m.str(2) + "-" + m.str(3) + " " + m.str(4) + ":" + m.str(5) + ":" + m.str(6);
  if (std::regex_search(name, m, p3)) return m.str(1) + " " + m.str(2) + ":" + m.str(3);
  if (std::regex_search(name, m, p4)) return m.str(1) + " (bez godz.)";
  if (std::regex_search(name, m, p5)) return m.str(1) + "-" + m.str(2) + "-" + m.str(3) + " (bez godz.)";
  return name;
}

std::optional<std::string> last_verified_test_restore_at() {
  try {
    appdb::PgLease lease = appdb::app_db_lease();
    // A run counts as verified when its errors are absent, JSON null, or a number or string
    // spelling zero, such as 0 or "00"; an array or object does not count. COALESCE is needed for
    // rows without metadata: there the test yields NULL, and NOT NULL would exclude the row.
    const appdb::PgResult r = lease.exec(
        "SELECT created_at FROM operation_reports WHERE operation_type = 'test_restore' AND ("
        "metadata IS NULL OR NOT (metadata ? 'errors') OR jsonb_typeof(metadata->'errors') = 'null' OR "
        "(jsonb_typeof(metadata->'errors') IN ('number', 'string') AND "
        "(metadata->>'errors') ~ '^\\s*[+-]?0+\\s*$')) "
        // A run stopped before it verified every database verified nothing whole.
        "AND NOT COALESCE(metadata ? 'stopped', false) "
        "ORDER BY created_at DESC LIMIT 1");
    if (r.empty() || !r.at(0, 0) || r.at(0, 0)->empty()) return std::nullopt;
    return *r.at(0, 0);
  } catch (const std::exception&) {
    // A failed query reads the same as no verified restore, so the page still renders.
    return std::nullopt;
  }
}

// Counts jobs, not errors: a job with status "done" and 3 errors adds 1, and so does a failed one
// with none.
std::int64_t count_recent_job_errors(const core::json& views) {
  std::int64_t n = 0;
  if (!views.is_array()) return 0;
  for (const auto& v : views) {
    if (!v.is_object()) continue;
    const core::json status = v.value("status", core::json());
    // A status that is missing or not text becomes "", leaving the error count to decide.
    const std::string s = core::ascii_lower(status.is_string() ? status.get<std::string>() : std::string());
    std::int64_t errors = 0;
    if (auto it = v.find("errors"); it != v.end() && it->is_number()) errors = it->get<std::int64_t>();
    // A stopped job is no error, whatever its counts said when earlier
    // versions counted its stopped databases among them.
    if (s == "cancelled") continue;
    if (s == "error" || s == "failed" || s == "fail" || errors > 0) ++n;
  }
  return n;
}

// Turns " S3 " into "s3". The recovery score compares with exactly that text, so an unfolded type
// would not be recognised there.
std::string normalized_storage_type(const std::optional<std::string>& stored) {
  std::string type = core::unicode_lower(core::trim(stored.value_or("")));
  return type.empty() ? std::string("filesystem") : type;
}

// Collects the inputs and leaves the scoring to compute_recovery_score. The lookups of jobs and
// key each have their own fallback, so one failing does not disturb the others.
core::json build_dashboard_recovery_score(const core::json& backup_alerts, const std::vector<AlertSource>& alerts_source,
                                          const std::vector<std::string>& repository_storage_types) {
  RecoveryInputs in;
  in.alerts = backup_alerts.is_array() ? backup_alerts : core::json::array();
  in.alerts_source = alerts_source;
  in.last_verify_ok_at = last_verified_test_restore_at();
  try {
    in.recent_job_errors = count_recent_job_errors(jobs::recent_jobs_snapshot(20));
  } catch (const std::exception&) {
    // An unreadable job list counts as no recent errors.
    in.recent_job_errors = 0;
  }
  in.has_s3_repo = std::find(repository_storage_types.begin(), repository_storage_types.end(), "s3") !=
                   repository_storage_types.end();
  // An archive key that cannot be had (no installation key yet, the store
  // unreachable) counts as no encryption rather than failing the page.
  try {
    // Just the fact that a non-blank key exists is kept; the key itself does not enter the inputs.
    in.encryption_enabled = !core::trim(appdb::backup_encryption_key()).empty();
  } catch (const std::exception&) {
    in.encryption_enabled = false;
  }
  return compute_recovery_score(in);
}

}  // namespace quorvane::dashboard
