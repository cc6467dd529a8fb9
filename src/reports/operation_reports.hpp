// Operation reports: finalisation of every operation's report (PDF, CSV
// filtered by the report layout, the file pair, the last-report record,
// e-mail and Gotify, the stored row) and its shared lookups.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notify/mail_message.hpp"
#include "reports/report_layout.hpp"

namespace quorvane::reports {

using Cell = nlohmann::ordered_json;
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;
// (rows, report language) -> the whole PDF as bytes.
using PdfGenerator = std::function<std::string(const Rows& rows, const std::string& lang)>;

// ---- Senders ----

// The senders finalisation and the resend use; tests replace them.
struct ReportSenders {
  // True when sent; otherwise `failure` (may be null) receives the reason.
  std::function<bool(const std::string& subject, const std::string& body,
                     const std::vector<notify::MailAttachment>& attachments, std::string* failure)>
      send_email;
  std::function<bool(const std::string& title, const std::string& message, const nlohmann::json& priority)>
      send_gotify;
};
// Replaces the senders (a missing member: the notification module's own).
void set_report_senders(ReportSenders senders);
ReportSenders report_senders();

// ---- Last report ----

struct LastReportFiles {
  std::string csv;
  std::string pdf;
  std::string timestamp;  // "%Y-%m-%d_%H-%M"
  std::string user;       // who ran the operation
};
// The record of the last finalisation that wrote its files (null before).
// Replaced whole by every finalisation, never changed in place.
std::shared_ptr<const LastReportFiles> last_report_files();
namespace detail {
void set_last_report_files(std::shared_ptr<const LastReportFiles> record);
}

// ---- Lookups ----

// The reports folder of a backup directory, always absolute: a local
// folder joined with "_raporty"; for an SMB share, an S3 location or no
// folder at all, "_raporty" under the data folder's "reports".
std::string reports_directory_for(const std::string& backup_dir);
// reports_directory_for(backup_dir, else BACKUP_DIR).
std::string reports_directory();
// E-mail is configured: an SMTP server other than the shipped placeholder,
// a sender and a recipient.
bool smtp_configured();
// Gotify is set up: enabled, with a server URL and a token.
bool gotify_configured();
// "Quorvane – <label>", " ERROR" appended when `is_error`.
std::string gotify_title_for_operation(std::optional<std::string_view> operation_type, bool is_error);
// The stored layout (report_content_json), normalised.
Layout get_report_layout();
// report_language ("pl"/"en"), else the language of the web request this
// thread serves, else "pl".
std::string get_report_language();

// The language of the web request the current thread serves; the web layer
// sets it per request through RequestLanguageScope.
class RequestLanguageScope {
 public:
  explicit RequestLanguageScope(std::string lang);
  ~RequestLanguageScope();
  RequestLanguageScope(const RequestLanguageScope&) = delete;
  RequestLanguageScope& operator=(const RequestLanguageScope&) = delete;

 private:
  std::optional<std::string> previous_;
};
std::optional<std::string> current_request_language();

// The id of a report row: a truthy value whose trimmed text is all digits.
std::optional<long long> report_id_of(const nlohmann::json& value);

// ---- Finalisation ----

struct FinalizeOptions {
  std::vector<std::string> csv_headers;
  Rows csv_rows;
  PdfGenerator pdf_generator;
  std::string lang = "en";  // replaced by the report language
  nlohmann::json server_id = nullptr;
  nlohmann::json repository_id = nullptr;
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string email_subject;
  std::string email_body;
  nlohmann::ordered_json metadata = nullptr;
  std::string filename_stem = "raport";
};
struct FinalizeResult {
  std::optional<long long> id;
  std::string csv_path;
  std::string pdf_path;
  bool email_sent = false;
  // Why the e-mail asked for was not sent (empty when sent or not asked).
  std::string email_error;
  // Why the Gotify message asked for was not sent (empty when sent, not
  // asked, or Gotify is not set up).
  std::string gotify_error = std::string();
};
// Writes the report; nothing when rows and title are both empty, and on a
// failure from the reports folder on (logged as
// "finalize_operation_report(<type>): <error>"). Never throws.
std::optional<FinalizeResult> finalize_operation_report(const std::string& operation_type, const std::string& title,
                                                        const std::string& user, FinalizeOptions options);

// ---- Front ends ----

// The generic table PDF generator of a report (layout and branding read at
// each run).
PdfGenerator make_generic_pdf_generator(std::string title, std::string subtitle, std::vector<std::string> headers,
                                        std::string operation_type = "");

struct OpsReportOptions {
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string email_subject;
  std::string email_body;
  std::string filename_stem = "ops";
  nlohmann::ordered_json metadata = nullptr;
  nlohmann::json server_id = nullptr;
  nlohmann::json repository_id = nullptr;
};
// Migration, upload and decrypt reports: nothing for no rows.
std::optional<FinalizeResult> finalize_ops_report(const std::string& operation_type, const std::string& title,
                                                  const std::string& user, const std::vector<std::string>& headers,
                                                  const Rows& rows, const std::string& lang,
                                                  const OpsReportOptions& options = {});
std::vector<std::string> migration_report_headers(const std::string& lang);

// The eight backup report headers and one backup result as its eight
// cells; the last ("Error") holds a failed database's reason, and for a
// success its warnings (backup_warnings_text), else nothing.
std::vector<std::string> backup_report_headers(const std::string& lang);
Row backup_report_csv_row(const nlohmann::json& backup_result);

// Longest failure reason a report row carries, in characters.
inline constexpr std::size_t kFailureReasonMax = 500;
// Why a backup result failed ("" for a success and for a stopped one): its
// error, detail or compression text without the "ERROR:" mark, secrets
// masked, cut to kFailureReasonMax characters.
std::string backup_failure_reason(const nlohmann::json& backup_result);
// The warnings of a result whose backup stands ("copy_warnings": the copies
// to further repositories that failed), joined by "; ", secrets masked;
// "" without any.
std::string backup_warnings_text(const nlohmann::json& backup_result);
// `text` with the values of password, token and key assignments and of
// URL passwords replaced by "***".
std::string scrub_secrets(std::string_view text);

struct BackupBatchOptions {
  bool send_email_report = false;
  double elapsed = 0;
  std::string lang;
  std::string filename_stem;
  std::string title;
  std::string email_subject_key;
  std::string email_body_key;
  nlohmann::json server_id = nullptr;
  nlohmann::json repository_id = nullptr;
  bool send_gotify_report = false;
  // Extra named values of the subject and body ("server", "plan_name").
  std::vector<std::pair<std::string, std::string>> extra;
};
// The backup report of a batch; nothing for no results. Errors building the
// rows reach the caller.
// The batch report of a run with a failed database names the failure in
// its subject and lists each failed database with its reason in the body.
std::optional<FinalizeResult> finalize_backup_batch_report(const nlohmann::json& backup_results,
                                                           const std::string& user, const BackupBatchOptions& options);

struct TestRestoreOptions {
  bool send_email_report = false;
  double elapsed = 0;
  std::string lang;  // not used: the report language decides
  std::string plan_name;
  long long plan_id = 0;
  nlohmann::json server_id = nullptr;
  nlohmann::json repository_id = nullptr;
  bool send_gotify_report = false;
};
// The test-restore report (a placeholder row when there are no results).
// A result that is not an object throws before anything is written.
std::optional<FinalizeResult> finalize_test_restore_report(const nlohmann::json& test_results,
                                                           const std::string& user,
                                                           const TestRestoreOptions& options);

}  // namespace quorvane::reports
