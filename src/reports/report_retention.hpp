// The system's report retention run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "reports/report_registry.hpp"

namespace quorvane::reports {

// The audit writer of retention runs (the web layer hands over its audit
// log writer at start-up; until then runs write no audit entry).
void set_report_audit_function(AuditFn fn);

// The number of days of the setting text: trimmed, an optional sign and
// digits; anything else (empty, "abc", "1.5") gives 0.
long long parse_retention_days(const std::optional<std::string>& value);

// Removes the local file when `path` names an existing regular file;
// anything else is left alone. A failing removal throws
// std::filesystem::filesystem_error.
void remove_report_file(const std::string& path);

// Reads report_retention_days and runs run_report_retention with the
// configured application database; the number of reports removed (0 when
// retention is off).
int run_report_retention_job();

}  // namespace quorvane::reports
