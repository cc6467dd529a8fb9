// Report production for backups, as the backup runs call it.
//
// The backup of one database writes one operation report; a batch writes
// one summary report; both go to the report finalisation (CSV, PDF, mail,
// Gotify, the operation_reports row).
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "reports/operation_reports.hpp"

namespace quorvane::reports {

struct OperationReportRequest {
  std::string operation_type;  // "backup", "restore", "migration" ...
  std::string title;
  std::string user;
  core::json rows = core::json::array();  // result records, one per row
  std::string lang = "en";
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string email_subject;
  std::string email_body;
  core::json metadata = core::json::object();
  std::string filename_stem = "raport";
};

struct BackupBatchReportRequest {
  core::json results = core::json::array();
  std::string user;
  bool send_email_report = true;
  bool send_gotify_report = false;
  double elapsed_sec = 0;
  std::string lang = "pl";
  std::string filename_stem;
  std::string title;
  std::string email_subject_key;
  std::string email_body_key;
  std::string server_id;
  std::optional<std::string> repository_id;
  std::string server_name;
};

// ---- Functions ----

// {id, csv_path, pdf_path, email_sent, email_error, gotify_error} of the
// stored report, or nothing; email_error is why the e-mail asked for was
// not sent (empty when it was, or none was asked), gotify_error the same of
// the Gotify message. Never throws.
std::optional<core::json> finalize_operation_report(const OperationReportRequest& request);
// Why the e-mail and the Gotify message asked for were not sent; empty
// texts when they were, or none was asked, or no report was written.
struct ReportDelivery {
  std::string email_error;
  std::string gotify_error;
};
// Never throws.
ReportDelivery finalize_backup_batch_report(const BackupBatchReportRequest& request);

}  // namespace quorvane::reports
