// Report production for backups: the backup runs' requests handed to the
// report finalisation.
#include "reports/backup_report_seam.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/text.hpp"
#include "reports/backup_report_pdf.hpp"
#include "reports/operation_reports.hpp"

namespace quorvane::reports {

namespace {

// A null stands for no id; report_id_of later turns it into a report row without that id.
nlohmann::json id_or_null(const std::optional<long long>& id) { return id ? nlohmann::json(*id) : nlohmann::json(); }

}  // namespace

// Maps the request onto FinalizeOptions and calls the overload of the same name that takes the
// operation type first. Whatever throws here, such as a row that is not a record, ends in the log
// and an empty result.
std::optional<core::json> finalize_operation_report(const OperationReportRequest& request) {
  try {
    // The headings follow the report language lookup, the same one the finalisation uses for the
    // PDF.
    const std::string lang = get_report_language();
    FinalizeOptions options;
    options.csv_headers = backup_report_headers(lang);
    for (const auto& row : request.rows) options.csv_rows.push_back(backup_report_csv_row(row));
    // The backup report's own PDF, as a batch of backups gets it.
    options.pdf_generator = [](const Rows& rows, const std::string& pdf_lang) {
      return generate_pdf_report(rows, pdf_lang);
    };
    options.lang = lang;
    options.server_id = id_or_null(request.server_id);
    options.repository_id = id_or_null(request.repository_id);
    options.send_email_report = request.send_email_report;
    options.send_gotify_report = request.send_gotify_report;
    options.email_subject = request.email_subject;
    options.email_body = request.email_body;
    options.metadata = nlohmann::ordered_json(request.metadata);
    options.filename_stem = request.filename_stem;
    // The options are moved, so nothing below may read them.
    auto written = reports::finalize_operation_report(request.operation_type, request.title, request.user,
                                                      std::move(options));
    // Empty when the request has neither rows nor a title, or when a step failed and was logged
    // there.
    if (!written) return std::nullopt;
    // The id is null when the insert gave none; the two paths are filled in either case.
    core::json out = {{"id", written->id ? core::json(*written->id) : core::json()},
                      {"csv_path", written->csv_path},
                      {"pdf_path", written->pdf_path},
                      {"email_sent", written->email_sent},
                      {"email_error", written->email_error},
                      {"gotify_error", written->gotify_error}};
    return out;
  } catch (const std::exception& e) {
    core::log_warning("finalize_operation_report({}): {}", request.operation_type, e.what());
    return std::nullopt;
  }
}

ReportDelivery finalize_backup_batch_report(const BackupBatchReportRequest& request) {
  try {
    BackupBatchOptions options;
    options.send_email_report = request.send_email_report;
    options.elapsed = request.elapsed_sec;
    options.lang = request.lang;
    options.filename_stem = request.filename_stem;
    options.title = request.title;
    options.email_subject_key = request.email_subject_key;
    options.email_body_key = request.email_body_key;
    // The server id is a text here and is passed on as it is. Only digits become an id in the
    // report row, so "srv1" is stored as no id.
    options.server_id = request.server_id.empty() ? nlohmann::json() : nlohmann::json(request.server_id);
    options.repository_id = request.repository_id ? nlohmann::json(*request.repository_id) : nlohmann::json();
    options.send_gotify_report = request.send_gotify_report;
    // Becomes the argument "server" of both the subject and the body text.
    if (!request.server_name.empty()) options.extra.emplace_back("server", request.server_name);
    const auto written = reports::finalize_backup_batch_report(request.results, request.user, options);
    if (written) return {written->email_error, written->gotify_error};
  } catch (const std::exception& e) {
    core::log_warning("finalize_backup_batch_report({}): {}", request.filename_stem, e.what());
  }
  return {};
}

}  // namespace quorvane::reports
