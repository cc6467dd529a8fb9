/*
 * Runs report retention from the current settings: the day count comes from a runtime setting,
 * database access from the configuration, and file removal and audit writing go to
 * run_report_retention as callbacks. The audit callback is state shared behind a mutex.
 */
#include "reports/report_retention.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/text.hpp"

namespace quorvane::reports {

namespace {

std::mutex g_audit_mutex;
AuditFn g_audit;

}  // namespace

void set_report_audit_function(AuditFn fn) {
  std::lock_guard lock(g_audit_mutex);
  g_audit = std::move(fn);
}

long long parse_retention_days(const std::optional<std::string>& value) {
  std::string text = core::trim(value.value_or("0"));
  if (text.empty()) return 0;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') i = 1;
  const std::string digits = text.substr(i);
  // Nine digits at most keep std::stoll in range: "-30" gives "30" and returns -30, a ten-digit
  // text returns 0.
  if (!core::is_ascii_digits(digits) || digits.size() > 9) return 0;
  const long long n = std::stoll(digits);
  return text[0] == '-' ? -n : n;
}

void remove_report_file(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is left in place.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) || ec) return;
  std::filesystem::remove(path);
}

int run_report_retention_job() {
  const long long days = parse_retention_days(appdb::opt("report_retention_days"));
  AuditFn audit;
  {
    // Copied under the lock, so the run itself holds no mutex.
    std::lock_guard lock(g_audit_mutex);
    audit = g_audit;
  }
  return run_report_retention(config::get("SERVER"), config::get("PGPASSWORD"), days, remove_report_file, audit);
}

}  // namespace quorvane::reports
