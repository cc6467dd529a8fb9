// Recovery score: a 0-100 rating of how well the installation could recover.
//
// Pure: built only from the signals handed in and today's UTC date from the
// clock. Six components (freshness 40, last error-free test restore 25,
// encryption 15, recent job errors 10, off-site S3 copy 10, and the open
// alerts' penalty of up to 60) give the score and the level "ok",
// "warning" or "critical".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "dashboard/backup_alerts.hpp"

namespace quorvane::dashboard {

struct RecoveryInputs {
  core::json alerts = core::json::array();  // open alerts; only `level` is read
  std::vector<AlertSource> alerts_source;    // only the entries' dates are read
  std::optional<std::string> last_verify_ok_at;  // text beginning with a day
  bool encryption_enabled = false;
  bool has_s3_repo = false;
  std::int64_t recent_job_errors = 0;
};

// {score, level, components[6], critical_alerts, warning_alerts,
//  backup_age_days (null without a dated backup), alert_penalty}.
core::json compute_recovery_score(const RecoveryInputs& in, const core::Clock& clock = detail::dashboard_clock());

// The smallest age in days (future days count 0) over every dated entry.
std::optional<std::int64_t> latest_backup_age_days(const std::vector<AlertSource>& sources, const core::Clock& clock);

}  // namespace quorvane::dashboard
