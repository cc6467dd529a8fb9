// Recovery score computation.
#include "dashboard/recovery_score.hpp"

#include <algorithm>

#include "dashboard/calendar_day.hpp"

namespace quorvane::dashboard {

namespace {

// `date` wins over `day`; a missing key, a null or an empty string makes the lookup move on. A
// `date` that is present but does not parse is final: `day` is not tried after it, and the entry
// counts as undated.
std::optional<date::sys_days> entry_day(const core::json& entry) {
  if (entry.is_object()) {
    auto pick = [&](const char* key) -> std::optional<core::json> {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        return std::nullopt;
      return *it;
    };
    auto v = pick("date");
    if (!v) v = pick("day");
    if (!v) return std::nullopt;
    // A value that is not a string is handed to the parser as its JSON text, so a number does not
    // raise a type error here.
    return parse_day_prefix(v->is_string() ? v->get<std::string>() : v->dump());
  }
  if (entry.is_string()) return parse_day_prefix(entry.get<std::string>());
  return std::nullopt;
}

core::json component(const char* id, const char* label, std::int64_t points, std::int64_t max, std::string detail) {
  return {{"id", id}, {"label_key", label}, {"points", points}, {"max", max}, {"detail", std::move(detail)}};
}

}  // namespace

// Takes the minimum over all sources, so one fresh database hides the stale ones; per-database
// staleness has to come from the alerts. Entries without a readable day are skipped, and nothing
// is returned when none has one.
std::optional<std::int64_t> latest_backup_age_days(const std::vector<AlertSource>& sources, const core::Clock& clock) {
  const date::sys_days today = utc_today(clock);
  std::optional<std::int64_t> best;
  for (const auto& src : sources) {
    if (!src.entries.is_array()) continue;
    for (const auto& entry : src.entries) {
      const auto day = entry_day(entry);
      if (!day) continue;
      const std::int64_t age = std::max<std::int64_t>(0, (today - *day).count());
      if (!best || age < *best) best = age;
    }
  }
  return best;
}

core::json compute_recovery_score(const RecoveryInputs& in, const core::Clock& clock) {
  const date::sys_days today = utc_today(clock);
  core::json components = core::json::array();

  const auto age = latest_backup_age_days(in.alerts_source, clock);
  std::int64_t fresh = 0;
  // The steps include their upper bound: age 1 gives 40, 3 gives 28, 7 gives 12 and 8 gives 0.
  // Without a dated backup the points stay 0 and the detail says so.
  if (age) fresh = *age <= 1 ? 40 : *age <= 3 ? 28 : *age <= 7 ? 12 : 0;
  components.push_back(component("freshness", "Recovery factor: backup freshness", fresh, 40,
                                 age ? "age_days=" + std::to_string(*age) : "no_backup_data"));

  std::optional<date::sys_days> verify_day;
  if (in.last_verify_ok_at) verify_day = parse_day_prefix(*in.last_verify_ok_at);
  std::int64_t verify = 0;
  std::string verify_detail = "never";
  // Text that does not parse is treated like no test restore at all: 0 points and "never". Once a
  // day is known, at least 5 points remain however old it is.
  if (verify_day) {
    const std::int64_t days = std::max<std::int64_t>(0, (today - *verify_day).count());
    verify = days <= 7 ? 25 : days <= 30 ? 15 : 5;
    verify_detail = "age_days=" + std::to_string(days);
  }
  components.push_back(component("verify", "Recovery factor: last test restore", verify, 25, verify_detail));

  const std::int64_t enc = in.encryption_enabled ? 15 : 0;
  components.push_back(component("encryption", "Recovery factor: encryption", enc, 15, in.encryption_enabled ? "on" : "off"));

  const std::int64_t errors = std::max<std::int64_t>(0, in.recent_job_errors);
  const std::int64_t jobs = errors == 0 ? 10 : errors == 1 ? 5 : 0;
  components.push_back(component("jobs", "Recovery factor: recent job errors", jobs, 10, "errors=" + std::to_string(errors)));

  const std::int64_t offsite = in.has_s3_repo ? 10 : 0;
  components.push_back(component("offsite", "Recovery factor: off-site (S3)", offsite, 10, in.has_s3_repo ? "s3" : "local_only"));

  const std::int64_t base = fresh + verify + enc + jobs + offsite;
  std::int64_t critical = 0, warning = 0;
  if (in.alerts.is_array()) {
    for (const auto& a : in.alerts) {
      // Levels are compared as JSON values, so an alert that is no object, or whose level is
      // missing or not a string, counts as neither kind instead of throwing.
      const core::json level = a.is_object() ? a.value("level", core::json()) : core::json();
      if (level == core::json("critical")) ++critical;
      else if (level == core::json("warning")) ++warning;
    }
  }
  // Two critical alerts and three warnings cost 45; five critical ones would cost 75 and are
  // capped at 60.
  const std::int64_t penalty = std::min<std::int64_t>(60, 15 * critical + 5 * warning);
  const std::int64_t score = std::clamp<std::int64_t>(base - penalty, 0, 100);
  // The penalty is listed as negative points with a maximum of 0, so the components add up to the
  // score before it is clamped.
  components.push_back(component("alerts", "Recovery factor: open backup alerts", -penalty, 0,
                                 "critical=" + std::to_string(critical) + ",warning=" + std::to_string(warning) +
                                     ",penalty=" + std::to_string(penalty)));
  std::string level = "ok";
  // Alert counts can worsen the level beyond what the score says: a base of 100 with one warning
  // scores 95 but is still "warning", and two critical alerts give "critical" at a score of 70.
  if (score < 40 || critical >= 2) level = "critical";
  else if (score < 70 || critical >= 1 || warning >= 1) level = "warning";

  return {{"score", score},
          {"level", level},
          {"components", components},
          {"critical_alerts", critical},
          {"warning_alerts", warning},
          {"backup_age_days", age ? core::json(*age) : core::json(nullptr)},
          {"alert_penalty", penalty}};
}

}  // namespace quorvane::dashboard
