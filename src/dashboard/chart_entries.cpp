// Chart entries: readers, anomaly marking and the per-database builder.
#include "dashboard/chart_entries.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "pipelines/catalogue.hpp"
#include "reports/report_registry.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repository_records.hpp"

namespace quorvane::dashboard {

namespace {

// A size as a whole number: integers stay, fractions are cut toward zero,
// text must spell a whole number; null, "" and 0 give 0.
std::int64_t whole_size(const core::json& v) {
  // Each type gets its own branch because get would convert unasked: true counts as 1, and an
  // array or object reaches the throw at the end.
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under the 64-bit limit of about 9.22e18, so the cast below stays
    // defined. NaN and the infinities fail the first test.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw core::InvalidValueError("size out of range");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0;
    if (auto n = core::parse_python_int(core::trim(s))) return *n;
    throw core::InvalidValueError("invalid literal for int() with base 10: '" + s + "'");
  }
  throw core::InvalidValueError("size is not a number");
}

// Strings come back without quotes and null as "". Any other value gives its JSON text, so a date
// stored as the number 20240105 reads "20240105".
std::string text_of(const core::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Returns a copy, and makes a missing key look the same as a stored null, so callers test for null
// alone.
core::json member_or_null(const core::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? core::json(nullptr) : *it;
}

// Rounds by way of the printed decimal, which yields the double nearest to the one-decimal text:
// 66.666 gives 66.7.
double round_one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return std::strtod(buf, nullptr);
}

}  // namespace

// An object yields five keys, with null for absent ones; an array yields three and its items past
// the third are ignored. Both are built anew, so any other key, such as a stored drop_percent, is
// left behind.
std::optional<core::json> normalize_chart_entry(const core::json& entry) {
  if (entry.is_object()) {
    core::json out = core::json::object();
    const core::json date = member_or_null(entry, "date");
    // A null or empty date does not reject the entry here; annotate_chart_anomalies drops it
    // later.
    out["date"] = (date.is_null() || (date.is_string() && date.get_ref<const std::string&>().empty())) ? ""
                                                                                                       : text_of(date);
    out["size_kb"] = whole_size(member_or_null(entry, "size_kb"));
    out["duration_sec"] = member_or_null(entry, "duration_sec");
    out["anomaly"] = member_or_null(entry, "anomaly");
    out["anomaly_reason"] = member_or_null(entry, "anomaly_reason");
    return out;
  }
  if (entry.is_array() && entry.size() >= 2) {
    core::json out = core::json::object();
    out["date"] = text_of(entry[0]);
    out["size_kb"] = whole_size(entry[1]);
    out["duration_sec"] = entry.size() > 2 ? entry[2] : core::json(nullptr);
    return out;
  }
  return std::nullopt;
}

// Both readers answer as the normalised entry would, without building it:
// the dashboard reads every cached entry on each view.
std::string chart_entry_date(const core::json& entry) {
  // A size that is no number fails here too, as it fails the normalising.
  if (entry.is_object()) {
    // The result is thrown away and the call made for its exception. An absent size passes, since
    // normalising reads it as null and so as 0.
    if (auto size = entry.find("size_kb"); size != entry.end()) (void)whole_size(*size);
    auto it = entry.find("date");
    return it == entry.end() ? std::string() : text_of(*it);
  }
  if (entry.is_array() && entry.size() >= 2) {
    (void)whole_size(entry[1]);
    return text_of(entry[0]);
  }
  return "";
}

std::int64_t chart_entry_size(const core::json& entry) {
  if (entry.is_object()) {
    auto it = entry.find("size_kb");
    return it == entry.end() ? 0 : whole_size(*it);
  }
  if (entry.is_array() && entry.size() >= 2) return whole_size(entry[1]);
  return 0;
}

// Swallowing each failure lets top_charts use this as a sort key: one unreadable series ranks as 0
// instead of breaking the sort.
std::int64_t last_size(const core::json& entries) {
  try {
    if (!entries.is_array() || entries.empty()) return 0;
    return chart_entry_size(entries.back());
  } catch (const std::exception&) {
    return 0;
  }
}

bool parse_highlight_setting(const std::optional<std::string>& value) {
  // Since nothing is trimmed, " true" with a leading space turns marking off.
  const std::string text = core::ascii_lower(value && !value->empty() ? *value : std::string("true"));
  return text == "true" || text == "1" || text == "yes" || text == "on";
}

int parse_drop_percent_setting(const std::optional<std::string>& value) {
  std::string text = core::trim(value && !value->empty() ? *value : std::string("50"));
  if (text.empty()) text = "50";
  const auto n = core::parse_python_int(text);
  // The range is tested before the cast to int. Text beyond it falls back to 50 and is not
  // clamped: "2000000000" gives 50, while "500" passes here and becomes 99 in
  // anomaly_settings_from.
  if (!n || *n > 1'000'000'000 || *n < -1'000'000'000) return 50;
  return static_cast<int>(*n);
}

AnomalySettings anomaly_settings_from(const std::optional<std::string>& highlight,
                                      const std::optional<std::string>& drop_percent) {
  AnomalySettings s;
  s.highlight = parse_highlight_setting(highlight);
  int threshold = parse_drop_percent_setting(drop_percent);
  if (threshold < 1) threshold = 1;
  if (threshold > 99) threshold = 99;
  s.drop_percent = threshold;
  return s;
}

AnomalySettings read_anomaly_settings() {
  return anomaly_settings_from(appdb::opt("chart_anomaly_highlight"), appdb::opt("chart_anomaly_drop_percent"));
}

// Walks the entries in the order given and compares each with the last size above 0. Sizes 1000,
// 0, 400 at a threshold of 50 mark the 0 as "zero" and the 400 as "drop" with drop_percent 60.0,
// because the zero did not replace 1000 as the reference.
core::json annotate_chart_anomalies(const core::json& entries, const std::function<AnomalySettings()>& settings) {
  core::json kept = core::json::array();
  if (entries.is_array()) {
    for (const auto& item : entries) {
      auto n = normalize_chart_entry(item);
      // The date is checked after normalising, so an undated entry with an unreadable size still
      // throws.
      if (n && !(*n)["date"].get_ref<const std::string&>().empty()) kept.push_back(std::move(*n));
    }
  }
  if (kept.empty()) return kept;
  const AnomalySettings s = settings ? settings() : AnomalySettings{};
  std::optional<std::int64_t> reference;
  for (auto& entry : kept) {
    // Normalised objects carry their stored marks, or nulls in their place. Both keys go, so that
    // an entry has them only when this run marks it.
    entry.erase("anomaly");
    entry.erase("anomaly_reason");
    const std::int64_t size = entry["size_kb"].get<std::int64_t>();
    if (s.highlight) {
      if (size <= 0) {
        entry["anomaly"] = true;
        entry["anomaly_reason"] = "zero";
      } else if (reference) {
        const double ref = static_cast<double>(*reference);
        const double drop = (ref - static_cast<double>(size)) / ref * 100.0;
        // The comparison is strict: 1000 to 500 is a drop of exactly 50 and stays unmarked at a
        // threshold of 50.
        if (drop > static_cast<double>(s.drop_percent)) {
          entry["anomaly"] = true;
          entry["anomaly_reason"] = "drop";
          entry["drop_percent"] = round_one_decimal(drop);
        }
      }
    }
    // A marked drop becomes the new reference too, so 1000, 400, 390 marks just the 400. Skipping
    // sizes of 0 or less also keeps the divisor above positive.
    if (size > 0) reference = size;
  }
  return kept;
}

// The map does two jobs: assigning to a day already present lets the later row win, and walking it
// gives the dates in ascending text order, which for year-month-day dates is calendar order.
core::json entries_from_metric_rows(const std::vector<core::json>& rows) {
  std::map<std::string, core::json> by_date;
  for (const auto& row : rows) {
    const core::json date = member_or_null(row, "date");
    if (date.is_null() || (date.is_string() && date.get_ref<const std::string&>().empty())) continue;
    const std::string day = text_of(date);
    core::json e = core::json::object();
    e["date"] = day;
    e["size_kb"] = whole_size(member_or_null(row, "size_kb"));
    e["duration_sec"] = member_or_null(row, "duration_sec");
    by_date[day] = std::move(e);
  }
  core::json out = core::json::array();
  for (auto& [day, e] : by_date) out.push_back(std::move(e));
  return out;
}

namespace {

// The metrics lookup's server id: digits only, else none.
std::optional<long long> metrics_server_id(const RecordId& server_id) {
  if (!server_id.present() || !server_id.is_digits()) return std::nullopt;
  return server_id.to_int();
}

// Builds the fallback series from file names and sizes. A file whose name holds no date is
// skipped, and of several files on one day a single entry remains.
core::json entries_from_files(const std::string& db, const RecordId& server_id, std::optional<std::int64_t> rid) {
  const RecordId repo_id = rid ? RecordId(*rid) : RecordId();
  const auto ctx = repo::repo_access_context(repo_id);
  if (!ctx) return core::json::array();
  std::map<std::string, core::json> by_date;
  bool any = false;
  // Every file of the listing lies in one folder: its path is resolved once
  // (a resolution reads the repository's record) and reused for the others.
  std::optional<std::string> folder_prefix;
  for (const std::string& file : pipelines::list_backups(db, server_id, repo_id)) {
    const auto day = pipelines::backup_date_from_filename(file);
    if (!day) continue;
    std::int64_t size_kb = 0;
    try {
      std::string path;
      if (folder_prefix) {
        path = *folder_prefix + file;
      } else {
        path = pipelines::resolve_backup_file_path(db, file, server_id, repo_id, false);
        // The prefix is kept only when the resolved path ends in the file name: "/b/x/a.dump" for
        // "a.dump" leaves "/b/x/". Otherwise the next file is resolved in full again.
        if (path.size() > file.size() && path.compare(path.size() - file.size(), file.size(), file) == 0)
          folder_prefix = path.substr(0, path.size() - file.size());
      }
      // Whole division cuts downward, so a file under 1024 bytes counts as 0 KB and can be marked
      // "zero".
      size_kb = static_cast<std::int64_t>(repo::r_getsize(path, ctx->username, ctx->password) / 1024);
    } catch (const std::exception& e) {
      appdb::log_debug("_chart_entries_for_database " + db + "/" + file + ": " + e.what());
      // One unreadable file does not end the listing. Its day keeps an entry of size 0, which
      // shows up as a "zero" mark when marking is on.
      size_kb = 0;
    }
    core::json entry = {{"date", *day}, {"size_kb", size_kb}, {"duration_sec", nullptr}};
    by_date[*day] = std::move(entry);  // the listing is newest name first: the lowest name wins
    any = true;
  }
  core::json out = core::json::array();
  if (!any) return out;
  for (auto& [day, e] : by_date) out.push_back(std::move(e));
  return out;
}

}  // namespace

core::json chart_entries_for_database(const std::string& db, const RecordId& server_id,
                                      std::optional<std::int64_t> repository_id,
                                      const std::vector<core::json>& metric_rows) {
  core::json from_metrics = entries_from_metric_rows(metric_rows);
  // Rows that are all undated leave this list empty and lead to the files as well. The two sources
  // are not mixed within one series.
  if (!from_metrics.empty()) return annotate_chart_anomalies(from_metrics);
  return annotate_chart_anomalies(entries_from_files(db, server_id, repository_id));
}

core::json chart_entries_for_database(const std::string& db, const RecordId& server_id,
                                      const RecordId& repository_id) {
  // The repository is settled once, so the metrics and the file fallback speak of the same one.
  const std::optional<std::int64_t> rid = repo::effective_repository_id(repository_id);
  std::vector<core::json> rows;
  for (auto& r : reports::fetch_backup_metrics_series(config::get("SERVER"), config::get("PGPASSWORD"), db,
                                                      metrics_server_id(server_id),
                                                      rid ? std::optional<long long>(*rid) : std::nullopt)) {
    // Each row passes through its JSON text to become the core::json that the shared builder
    // takes.
    rows.push_back(core::json::parse(r.dump()));
  }
  return chart_entries_for_database(db, server_id, rid, rows);
}

}  // namespace quorvane::dashboard
