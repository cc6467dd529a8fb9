// Report production for backups: stand-ins until report production lands.
#include "reports/backup_report_seam.hpp"

#include "appdb/runtime_settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::reports {

std::optional<core::json> finalize_operation_report(const OperationReportRequest& request) {
  core::log_info("finalize_operation_report({}): report production is not available yet", request.operation_type);
  return std::nullopt;
}

void finalize_backup_batch_report(const BackupBatchReportRequest& request) {
  core::log_info("finalize_backup_batch_report({}): report production is not available yet", request.filename_stem);
}

std::string get_report_language() {
  try {
    const std::string lang = core::ascii_lower(core::trim(appdb::opt("report_language").value_or("")));
    if (lang == "pl" || lang == "en") return lang;
  } catch (...) {
  }
  return "pl";
}

}  // namespace quorvane::reports
