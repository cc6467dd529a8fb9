// Backup alerts, their order and the dismissed-alert store.
#include "dashboard/backup_alerts.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <date/date.h>

#include "appdb/settings.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dashboard/calendar_day.hpp"
#include "dashboard/chart_entries.hpp"

namespace quorvane::dashboard {

namespace {

// Turns the newest dated entry of a database's series into alerts, sorts them and drops those a
// user has dismissed. compute_backup_alerts gathers and sorts the alerts, then hands them with
// their sources to the filter, which reads the stored keys and may forget some. Alerts and
// dismissals meet through the text that backup_alert_key builds, so both sides must go through it.
// The public functions that touch the stored set take this mutex and then call the _unlocked
// helpers; std::mutex is not recursive, so the helpers must not lock it again.
std::mutex g_dismissed_mutex;  // one read-change-write of alerts/dismissed_json at a time
std::atomic<const core::Clock*> g_clock{nullptr};

// A string comes back without quotes, another value as compact JSON, so the number 5 gives "5".
// The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw.
std::string json_text_form(const core::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, core::json::error_handler_t::replace);
}

// The caller must hold g_dismissed_mutex. The set folds duplicate keys of the stored array into
// one.
std::set<std::string> read_dismissed_unlocked() {
  try {
    std::string text = appdb::get_setting("alerts", "dismissed_json").value_or("");
    if (text.empty()) text = "[]";
    const core::json parsed = core::read_json_or_throw(text, "dismissed_json");
    if (!parsed.is_array()) return {};
    std::set<std::string> out;
    for (const auto& item : parsed) {
      std::string t = json_text_form(item);
      // The trim is just a test for blank items; a kept key goes in as it was stored.
      if (!core::trim(t).empty()) out.insert(std::move(t));
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

void save_dismissed_unlocked(const std::set<std::string>& keys) {
  try {
    std::string text = "[";
    bool first = true;
    for (const auto& k : keys) {
      if (!first) text += ", ";
      first = false;
      // The JSON library quotes and escapes the key, so a database name holding a quote or
      // backslash can be read back.
      text += core::json(k).dump(-1, ' ', false, core::json::error_handler_t::replace);
    }
    text += "]";
    appdb::set_setting("alerts", "dismissed_json", std::string_view(text));
  } catch (const std::exception& e) {
    core::log_warning("save dismissed backup alerts: {}", e.what());
  }
}

// Nothing for a missing, null or non-integer id; the key then starts with an empty part, as in
// "|shop|stale".
std::optional<std::int64_t> alert_server_id(const core::json& alert) {
  auto it = alert.find("server_id");
  if (it == alert.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string alert_text(const core::json& alert, const char* key) {
  auto it = alert.find(key);
  if (it == alert.end() || it->is_null()) return "";
  return json_text_form(*it);
}

}  // namespace

namespace detail {
// The pointer is not owned: the clock must live until another one, or null, is set.
void set_dashboard_clock(const core::Clock* clock) { g_clock.store(clock); }
const core::Clock& dashboard_clock() {
  const core::Clock* c = g_clock.load();
  return c ? *c : core::system_clock();
}
}  // namespace detail

std::string backup_alert_key(const std::optional<std::int64_t>& server_id, const std::string& db,
                             const std::string& kind) {
  return (server_id ? std::to_string(*server_id) : std::string()) + "|" + core::trim(db) + "|" + core::trim(kind);
}

std::set<std::string> get_dismissed_backup_alerts() {
  std::lock_guard lock(g_dismissed_mutex);
  return read_dismissed_unlocked();
}

void save_dismissed_backup_alerts(const std::set<std::string>& keys) {
  std::lock_guard lock(g_dismissed_mutex);
  save_dismissed_unlocked(keys);
}

std::string dismiss_backup_alert(const std::optional<std::int64_t>& server_id, const std::string& db,
                                 const std::string& kind) {
  const std::string key = backup_alert_key(server_id, db, kind);
  std::lock_guard lock(g_dismissed_mutex);
  std::set<std::string> keys = read_dismissed_unlocked();
  keys.insert(key);
  save_dismissed_unlocked(keys);
  return key;
}

core::json filter_dismissed_backup_alerts(const core::json& alerts, const std::optional<std::vector<AlertSource>>& sources) {
  std::set<std::string> keys;
  {
    std::lock_guard lock(g_dismissed_mutex);
    keys = read_dismissed_unlocked();
    // Without sources, or with nothing dismissed, the stored set is not written.
    if (sources && !sources->empty() && !keys.empty()) {
      bool changed = false;
      for (const auto& src : *sources) {
        try {
          if (!src.entries.is_array() || src.entries.empty()) continue;
          // Picks by position, not by date: the last entry, or the first when the last is not an
          // object.
          const core::json& latest = src.entries.back().is_object() ? src.entries.back() : src.entries.front();
          const auto n = normalize_chart_entry(latest);
          if (!n) continue;
          if ((*n)["size_kb"].get<std::int64_t>() > 0) {
            // With size_kb 120 for "shop" on server 5, the key "5|shop|zero_size" goes. erase
            // returns 0 for a key that was not there, so an unchanged set causes no write.
            if (keys.erase(backup_alert_key(src.server_id, src.db, "zero_size")) > 0) changed = true;
          }
        } catch (const std::exception&) {
          // an unreadable latest entry skips this source
        }
      }
      if (changed) save_dismissed_unlocked(keys);
    }
  }
  if (keys.empty()) return alerts;
  core::json out = core::json::array();
  for (const auto& a : alerts) {
    if (!keys.count(backup_alert_key(alert_server_id(a), alert_text(a, "db"), alert_text(a, "kind")))) out.push_back(a);
  }
  return out;
}

void sort_backup_alerts(core::json& alerts) {
  if (!alerts.is_array()) return;
  // Pairs compare by level first, then by negated days: critical with 9 days gives (0, -9),
  // critical with 7 gives (0, -7), a warning with 5 gives (1, -5). An alert without days counts as
  // 0, so zero_size follows the critical stale alerts that have days above 0.
  auto rank = [](const core::json& a) {
    const bool critical = a.value("level", core::json()) == core::json("critical");
    std::int64_t days = 0;
    if (auto it = a.find("days"); it != a.end() && it->is_number()) days = it->get<std::int64_t>();
    return std::make_pair(critical ? 0 : 1, -days);
  };
  std::vector<core::json> items(alerts.begin(), alerts.end());
  std::stable_sort(items.begin(), items.end(), [&](const core::json& x, const core::json& y) { return rank(x) < rank(y); });
  alerts = core::json(std::move(items));
}

core::json compute_backup_alerts(const std::vector<AlertSource>& sources, int warn_days, int crit_days) {
  const date::sys_days today = utc_today(detail::dashboard_clock());
  core::json alerts = core::json::array();
  for (const auto& src : sources) {
    if (!src.entries.is_array() || src.entries.empty()) continue;
    std::optional<date::sys_days> newest_day;
    std::string newest_text;
    core::json newest_entry;
    core::json newest_drop;
    for (const auto& entry : src.entries) {
      try {
        const std::string text = chart_entry_date(entry);
        if (text.empty()) continue;
        const auto day = parse_strptime_day(text);
        if (!day) continue;
        // The strict comparison keeps the first of several entries for the same day. Normalising
        // comes before the assignments, so an entry it refuses leaves the earlier choice in place.
        if (!newest_day || *day > *newest_day) {
          auto n = normalize_chart_entry(entry);
          if (!n) continue;
          newest_day = day;
          newest_text = (*n)["date"].get<std::string>();
          newest_entry = std::move(*n);
          newest_drop = entry.is_object() ? entry.value("drop_percent", core::json()) : core::json();
        }
      } catch (const std::exception&) {
        // one unreadable entry is skipped
      }
    }
    if (!newest_day) continue;
    const auto days = static_cast<std::int64_t>((today - *newest_day).count());
    const core::json sid = src.server_id ? core::json(*src.server_id) : core::json(nullptr);
    // With the default limits 3 and 7, a newest backup 5 days old gives a warning and one 7 days
    // old a critical alert. A date in the future gives negative days, below a positive limit.
    if (days >= warn_days) {
      alerts.push_back({{"db", src.db}, {"server_id", sid}, {"days", days},
                        {"level", days >= crit_days ? "critical" : "warning"}, {"last_date", newest_text},
                        {"kind", "stale"}});
    }
    const std::int64_t size = newest_entry["size_kb"].get<std::int64_t>();
    // Independent of the stale check, so one database can raise a stale and a size alert together;
    // zero_size and size_drop exclude each other.
    if (size <= 0) {
      alerts.push_back({{"db", src.db}, {"server_id", sid}, {"level", "critical"}, {"last_date", newest_text},
                        {"kind", "zero_size"}});
    } else if (newest_entry.value("anomaly", core::json()) == core::json(true) &&
               newest_entry.value("anomaly_reason", core::json()) == core::json("drop")) {
      core::json a = {{"db", src.db}, {"server_id", sid}, {"level", "warning"}, {"last_date", newest_text},
                      {"kind", "size_drop"}};
      if (!newest_drop.is_null()) a["drop_percent"] = newest_drop;
      alerts.push_back(std::move(a));
    }
  }
  sort_backup_alerts(alerts);
  return filter_dismissed_backup_alerts(alerts, sources);
}

}  // namespace quorvane::dashboard
