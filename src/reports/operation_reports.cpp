/*
 * Turns the results of an operation into a stored report: a CSV and a PDF file, an e-mail and a
 * Gotify message if asked for, and a database row. The front ends build headings, rows, a PDF
 * generator and the message texts, and hand them to finalize_operation_report, which does the work
 * in a fixed order and catches its failures. Headings and cells match by position only, so both
 * have to be changed together. Shared between threads are the senders, behind a mutex, and the
 * record of the last report, an atomic pointer; the request language belongs to one thread.
 */
#include "reports/operation_reports.hpp"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/task_status.hpp"
#include "notify/error_email.hpp"
#include "notify/gotify.hpp"
#include "repo/repo_access.hpp"
#include "reports/backup_report_pdf.hpp"
#include "reports/generic_report_pdf.hpp"
#include "reports/report_csv.hpp"
#include "reports/report_metrics.hpp"
#include "reports/report_registry.hpp"

namespace quorvane::reports {

namespace fs = std::filesystem;

// ---- Senders ----

namespace {

// Guards g_senders. It is held only while the functions are copied in or out, so a slow mail
// server does not block other threads here.
std::mutex g_senders_mutex;
ReportSenders g_senders;

// Null until the first report is stored. A reader holds its own shared pointer, so a newer report
// replacing this one does not change the record under it.
std::atomic<std::shared_ptr<const LastReportFiles>> g_last_report;

// Set by RequestLanguageScope. Work handed to another thread does not see it and needs a scope of
// its own there.
thread_local std::optional<std::string> t_request_language;

// Truth as Python has it: null, false, 0, 0.0, an empty text, an empty list and an empty object
// are false. A text such as "0" or "false" is true, because only its length counts.
bool json_truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

}  // namespace

// Replaces both senders at once. An empty function stands for the default, so passing a
// default-built ReportSenders with empty functions brings the real ones back.
void set_report_senders(ReportSenders senders) {
  std::lock_guard lock(g_senders_mutex);
  g_senders = std::move(senders);
}

ReportSenders report_senders() {
  ReportSenders s;
  {
    std::lock_guard lock(g_senders_mutex);
    s = g_senders;
  }
  // The defaults go into the copy, not into g_senders, so the caller gets two functions it can
  // call without a check while the shared state still shows what was set.
  if (!s.send_email) {
    s.send_email = [](const std::string& subject, const std::string& body,
                      const std::vector<notify::MailAttachment>& attachments, std::string* failure) {
      return notify::send_error_email(subject, body, attachments, failure);
    };
  }
  if (!s.send_gotify) {
    s.send_gotify = [](const std::string& title, const std::string& message, const nlohmann::json& priority) {
      return notify::send_gotify_notification(title, message, priority);
    };
  }
  return s;
}

// ---- Last report ----

std::shared_ptr<const LastReportFiles> last_report_files() { return g_last_report.load(); }

void detail::set_last_report_files(std::shared_ptr<const LastReportFiles> record) {
  g_last_report.store(std::move(record));
}

// ---- Lookups ----

std::string reports_directory_for(const std::string& backup_dir) {
  const std::string base = core::trim(backup_dir);
  // Lower-cased for the prefix test alone, so "S3:" is recognised too; the path itself keeps its
  // case.
  const std::string lower = core::ascii_lower(base);
  // A share or an object store is no folder this process can write into:
  // its reports stay in the data folder, where every console finds them.
  const bool remote = base.empty() || repo::is_smb_path(base) || core::starts_with(lower, "s3:") ||
                      base.find("://") != std::string::npos;
  // A blank directory ends here as well, since there is no folder to put the reports next to.
  if (remote) return (config::data_dir() / "reports" / kReportsFolderName).lexically_normal().string();
  std::error_code ec;
  // A relative directory is taken from the current working directory. The error code overload
  // keeps a failure from throwing; the path is then used as it was given.
  fs::path absolute = fs::absolute(fs::path(base), ec);
  if (ec) absolute = fs::path(base);
  // Works on the text alone, so the folder need not exist yet: "/srv/a/../b" becomes "/srv/b" with
  // the reports folder below it.
  return (absolute / kReportsFolderName).lexically_normal().string();
}

std::string reports_directory() {
  std::string base = appdb::opt("backup_dir").value_or("");
  // A setting of blanks counts as not set and falls back to the configuration value.
  if (core::trim(base).empty()) base = config::get("BACKUP_DIR");
  return reports_directory_for(base);
}

// Needs a server, a sender and a recipient. The default server name counts as not configured, so
// an installation that never changed it sends no report mail.
bool smtp_configured() {
  const std::string server = core::ascii_lower(core::trim(appdb::opt("smtp_server").value_or("")));
  return !server.empty() && server != config::DEFAULT_SMTP_SERVER &&
         !core::trim(appdb::opt("email_from").value_or("")).empty() &&
         !core::trim(appdb::opt("email_to").value_or("")).empty();
}

// Needs the switch, which is off by default, and both the address and the token. The finalisation
// asks this only after a failed send, to tell a refused message from a Gotify that was not set up.
bool gotify_configured() {
  return appdb::opt_bool("gotify_enabled", false) && !core::trim(appdb::opt("gotify_url").value_or("")).empty() &&
         !core::trim(appdb::opt("gotify_token").value_or("")).empty();
}

// The type is trimmed and compared in lower case: " Test_Restore " with is_error set gives a title
// ending in "Test Restore ERROR". An unknown or absent type reads "Operation".
std::string gotify_title_for_operation(std::optional<std::string_view> operation_type, bool is_error) {
  const std::string key = core::ascii_lower(core::trim(operation_type.value_or("")));
  std::string label = "Operation";
  if (key == "backup") label = "Backup";
  else if (key == "restore") label = "Restore";
  else if (key == "migration") label = "Migration";
  else if (key == "upload") label = "Upload";
  else if (key == "decrypt") label = "Decrypt";
  else if (key == "test_restore") label = "Test Restore";
  std::string title = "Quorvane \xE2\x80\x93 " + label;
  if (is_error) title += " ERROR";
  return title;
}

Layout get_report_layout() {
  std::string raw;
  try {
    raw = appdb::get_setting("app", "report_content_json").value_or("");
  } catch (const std::exception&) {
    // A settings store that fails is treated like an empty setting, so the layout alone does not
    // stop a report.
    raw.clear();
  }
  return normalize_report_layout(std::optional<std::string_view>(raw));
}

// The old value is saved before the new one is set, so scopes can be nested. They must end in
// reverse order and on the thread that began them, as the value is thread-local.
RequestLanguageScope::RequestLanguageScope(std::string lang) : previous_(t_request_language) {
  t_request_language = std::move(lang);
}
RequestLanguageScope::~RequestLanguageScope() { t_request_language = previous_; }
std::optional<std::string> current_request_language() { return t_request_language; }

// The stored setting comes first, then the language of the request, then "pl". A stored " EN "
// gives "en"; a stored "de" is passed over, so a request in "en" decides. Callers can rely on
// getting "pl" or "en".
std::string get_report_language() {
  std::string stored;
  try {
    stored = appdb::get_setting("app", "report_language").value_or("");
  } catch (const std::exception&) {
    stored.clear();
  }
  stored = core::ascii_lower(core::trim(stored));
  if (stored == "pl" || stored == "en") return stored;
  if (const auto lang = current_request_language()) {
    const std::string l = core::ascii_lower(core::trim(*lang));
    if (l == "pl" || l == "en") return l;
  }
  return "pl";
}

// Takes a whole number or a text of digits: 12 and " 12 " both give 12. Null, the number 0, a
// negative number, a fraction and any other text give no id instead of an error, so a report is
// not lost over its id.
std::optional<long long> report_id_of(const nlohmann::json& value) {
  if (!json_truthy(value)) return std::nullopt;
  std::string text;
  if (value.is_number_integer()) text = std::to_string(value.get<long long>());
  else if (value.is_string()) text = value.get<std::string>();
  else return std::nullopt;
  text = core::trim(text);
  // Eighteen digits fit into a long long whatever they are, while some numbers of nineteen do not,
  // so std::stoll cannot overflow here.
  if (!core::is_ascii_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(text);
}

// ---- Finalisation ----

namespace {

// The metadata of different operations hold "errors" in different forms: a list counts its
// entries, a number stands for itself, the text "3" gives 3 and the text "disk full" gives 1.
// Absent, null and empty give 0.
long long error_count(const nlohmann::ordered_json& meta) {
  const auto it = meta.find("errors");
  if (it == meta.end() || it->is_null()) return 0;
  if (it->is_array()) return static_cast<long long>(it->size());
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (s.empty()) return 0;
    if (const auto n = core::parse_python_int(s)) return *n;
    return 1;
  }
  return json_truthy(nlohmann::json(*it)) ? 1 : 0;
}

}  // namespace

// Steps run from drawing to storing, and an exception in one ends the rest with a log line and an
// empty result. Files already written and messages already sent before that point stay.
std::optional<FinalizeResult> finalize_operation_report(const std::string& operation_type, const std::string& title,
                                                        const std::string& user, FinalizeOptions o) {
  const std::string lang = get_report_language();
  // A title alone is enough for a report without rows; only a call with neither is turned away.
  if (o.csv_rows.empty() && title.empty()) return std::nullopt;
  try {
    const std::string report_dir = reports_directory();
    if (!o.pdf_generator) throw core::RuntimeFailure("no PDF generator");
    // Drawn before anything is written, so a failing generator leaves no files, message or row
    // behind. It gets the unfiltered rows; choosing columns for the PDF is the generator's own
    // work.
    const std::string pdf_bytes = o.pdf_generator(o.csv_rows, lang);

    std::vector<std::string> headers = o.csv_headers;
    Rows rows = o.csv_rows;
    // The filter has its own try, so a layout it cannot apply costs only the column choice and the
    // CSV is written with all columns.
    try {
      const Layout layout = get_report_layout();
      std::vector<Layout> h;
      for (const auto& t : o.csv_headers) h.emplace_back(t);
      std::vector<Layout> r;
      for (const auto& row : o.csv_rows) r.emplace_back(Layout(row));
      const ReportTable filtered = filter_table_by_layout(operation_type, h, r, layout);
      headers = filtered.headers;
      rows = filtered.rows;
    } catch (const std::exception& e) {
      core::log_warning("report layout CSV filter: {}", e.what());
      // Both are set back, because the failure may come after the headers were replaced, and
      // headers of one table over rows of the other would not match.
      headers = o.csv_headers;
      rows = o.csv_rows;
    }

    // For a test restore of plan 7 the parts give "raport_test_restore_test_restore_7", as that
    // front end puts the operation name into its own stem too.
    const std::string stem = "raport_" + operation_type + "_" + o.filename_stem;
    const auto [csv_path, pdf_path] = write_report_files(report_dir, stem, headers, rows, pdf_bytes);

    // Filled completely before it is published, as readers in other threads may take it at once.
    // It is published before the messages, so a failure in sending does not hide the new files.
    auto record = std::make_shared<LastReportFiles>();
    record->csv = csv_path;
    record->pdf = pdf_path;
    record->timestamp = report_timestamp_now();
    record->user = user;
    detail::set_last_report_files(std::move(record));

    // One copy serves the whole report, so senders replaced meanwhile take effect from the next
    // report on.
    const ReportSenders senders = report_senders();
    bool email_sent = false;
    std::string email_error;
    if (o.send_email_report && !o.email_subject.empty()) {
      if (smtp_configured()) {
        std::vector<notify::MailAttachment> attachments;
        // The filtered CSV was put together while writing, so its bytes are read back from the
        // file; the PDF's bytes are still in memory.
        attachments.push_back({fs::path(csv_path).filename().string(), core::read_file(csv_path), "text", "csv"});
        attachments.push_back({fs::path(pdf_path).filename().string(), pdf_bytes, "application", "pdf"});
        email_sent = senders.send_email(o.email_subject, o.email_body, attachments, &email_error);
        // The run tells it: a mail asked for and not sent is no log line alone.
        if (!email_sent && email_error.empty()) email_error = "the e-mail was not accepted";
        // The sender may have left a text here and still have sent the mail; the returned result
        // decides.
        if (email_sent) email_error.clear();
      } else {
        core::log_info("Report e-mail skipped: e-mail is not configured (SMTP server, sender and recipient)");
      }
    }

    std::string gotify_error;
    if (o.send_gotify_report) {
      const nlohmann::ordered_json meta =
          (o.metadata.is_object() && !o.metadata.empty()) ? o.metadata : nlohmann::ordered_json::object();
      // Either sign marks the operation as failed: a count above 0 in "errors" or a non-empty
      // "error". The title then ends in "ERROR" and the message goes out with priority 8;
      // otherwise the priority is null.
      bool failed = error_count(meta) > 0;
      if (const auto it = meta.find("error"); it != meta.end() && json_truthy(nlohmann::json(*it))) {
        failed = true;
      }
      std::string message = !o.email_body.empty() ? o.email_body : title;
      // A body made only of blanks is empty after the trim and gives way to the title, like a
      // missing one.
      message = core::trim(message);
      if (message.empty()) message = title;
      // The run tells it, as a lost e-mail: a message asked for of a Gotify
      // that is set up and not sent is no log line alone (the log has the
      // server's answer). Without Gotify set up the sender only logs.
      if (!senders.send_gotify(gotify_title_for_operation(operation_type, failed), message,
                               failed ? nlohmann::json(8) : nlohmann::json(nullptr)) &&
          gotify_configured())
        gotify_error = "the Gotify server did not take the message (the log tells why)";
    }

    // The row comes last because it records whether the mail was sent.
    ReportInsert ins;
    ins.operation_type = operation_type;
    ins.user_name = user;
    ins.title = title;
    ins.csv_path = csv_path;
    ins.pdf_path = pdf_path;
    ins.email_sent = email_sent;
    ins.server_id = report_id_of(o.server_id);
    ins.repository_id = report_id_of(o.repository_id);
    ins.metadata = o.metadata;
    // An empty id still leads to a result, so the caller learns the paths and what became of the
    // messages.
    const auto id = insert_operation_report(config::get("SERVER"), config::get("PGPASSWORD"), ins);
    return FinalizeResult{id, csv_path, pdf_path, email_sent, email_error, gotify_error};
  } catch (const std::exception& e) {
    core::log_error("finalize_operation_report({}): {}", operation_type, e.what());
    return std::nullopt;
  }
}

// ---- Generic front end ----

PdfGenerator make_generic_pdf_generator(std::string title, std::string subtitle, std::vector<std::string> headers,
                                        std::string operation_type) {
  // Everything is captured by value, since the generator runs later, when the caller's arguments
  // may be gone. Layout and settings are read when it runs, not when it is made.
  return [title = std::move(title), subtitle = std::move(subtitle), headers = std::move(headers),
          operation_type = std::move(operation_type)](const Rows& rows, const std::string& lang) {
    const Layout layout = get_report_layout();
    std::string op = core::ascii_lower(core::trim(operation_type));
    // Without an operation type the table is filtered by the layout of "backup".
    if (op.empty()) op = "backup";
    std::vector<Layout> h;
    for (const auto& t : headers) h.emplace_back(t);
    std::vector<Layout> r;
    for (const auto& row : rows) r.emplace_back(Layout(row));
    // The headings were captured and the rows come with the call, so both must have the same
    // columns in the same order. With the same operation type the CSV and the PDF go through the
    // same filter.
    const ReportTable filtered = filter_table_by_layout(op, h, r, layout);
    const Layout flags = common_flags(layout);
    // A flag absent from the layout counts as on, so a layout has to switch a part off expressly.
    auto flag = [&](const char* name) { return !flags.contains(name) || as_bool(flags[name], true); };
    GenericPdfOptions opts;
    opts.base_dir = config::base_dir();
    opts.show_logo = flag("show_logo");
    opts.show_generated_at = flag("show_generated_at");
    if (opts.show_logo) opts.report_logo_path = appdb::opt("report_logo_path").value_or("");
    if (flag("show_header_text")) opts.report_header_text = appdb::opt("report_header_text").value_or("");
    // The default is needed twice: value_or covers a setting that is absent, the check after it
    // one that holds only blanks.
    std::string accent = core::trim(appdb::opt("report_accent_color").value_or("#1a4d8c"));
    if (accent.empty()) accent = "#1a4d8c";
    opts.accent_color = accent;
    std::vector<Cell> fh(filtered.headers.begin(), filtered.headers.end());
    std::vector<std::vector<Cell>> fr;
    for (const auto& row : filtered.rows) fr.emplace_back(row.begin(), row.end());
    return generate_generic_operation_pdf(title, subtitle, fh, fr, lang, opts);
  };
}

std::optional<FinalizeResult> finalize_ops_report(const std::string& operation_type, const std::string& title,
                                                  const std::string& user, const std::vector<std::string>& headers,
                                                  const Rows& rows, const std::string& /*lang*/,
                                                  const OpsReportOptions& o) {
  // Stricter than the finalisation itself, which would accept a title without rows.
  if (rows.empty()) return std::nullopt;
  const std::string lang = get_report_language();
  const std::string subtitle = config::get_text(lang, "Operation report subtitle");
  FinalizeOptions f;
  f.csv_headers = headers;
  f.csv_rows = rows;
  // The generator gets the same headings as the CSV, so the layout filter picks the same columns
  // for both.
  f.pdf_generator = make_generic_pdf_generator(title, subtitle, headers, operation_type);
  f.lang = lang;
  f.server_id = o.server_id;
  f.repository_id = o.repository_id;
  f.send_email_report = o.send_email_report;
  f.send_gotify_report = o.send_gotify_report;
  f.email_subject = o.email_subject;
  f.email_body = o.email_body;
  f.metadata = o.metadata;
  f.filename_stem = o.filename_stem;
  return finalize_operation_report(operation_type, title, user, std::move(f));
}

std::vector<std::string> migration_report_headers(const std::string& lang) {
  std::vector<std::string> out;
  // The order is fixed by the rows the callers pass: their cells have to follow these headings one
  // by one.
  for (const char* key : {"Source server", "Source database", "Target server", "Target database", "Time", "Tables",
                          "Rows", "Status"}) {
    out.push_back(config::get_text(lang, key));
  }
  return out;
}

// ---- Backup reports ----

std::vector<std::string> backup_report_headers(const std::string& lang) {
  std::vector<std::string> out;
  // Same order as the cells in backup_report_csv_row; a column added here needs its cell there, at
  // the same place.
  for (const char* key : {"Database", "Backup file", "Size", "Dump", "Compression", "Duration", "SQL size", "Error"}) {
    out.push_back(config::get_text(lang, key));
  }
  return out;
}

namespace {

// Absent, null and "not an object" all look the same to callers: a reference to one shared null. A
// found value is a reference into obj, so obj must outlive it and must not be a temporary.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json null_value = nullptr;
  if (!obj.is_object()) return null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A text comes without the quotes a JSON dump would add; other values are written as a CSV cell
// would show them.
std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return csv_cell_text(nlohmann::ordered_json(v));
}

// A whole number from a number or its text; throws for anything else.
long long int_of(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  // The fraction is cut off, not rounded: 2.9 gives 2.
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return core::python_int(v.get<std::string>());
  throw core::InvalidValueError("not a number: " + v.dump());
}

// Returns nothing where int_of would throw, so a caller can show an unreadable duration as it
// stands.
std::optional<double> float_of(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::parse_python_float(core::trim(v.get<std::string>()));
  return std::nullopt;
}

// The body with the count of stopped databases after its counts: before
// its closing paragraph, or at its end.
std::string with_stopped_line(const std::string& body, const std::string& lang, long long stopped) {
  const std::string line = config::get_text(lang, "Stopped by user: {stopped}", {{"stopped", std::to_string(stopped)}});
  // The last blank line marks the closing paragraph: a body of "Done: 5", a blank line and
  // "Regards" gets the stopped line directly under "Done: 5". Without a blank line, or with one
  // only at the very start, the line goes to the end.
  const auto cut = body.rfind("\n\n");
  if (cut == std::string::npos || cut == 0) return body + "\n" + line;
  return body.substr(0, cut) + "\n" + line + body.substr(cut);
}

}  // namespace

Row backup_report_csv_row(const nlohmann::json& r) {
  if (!r.is_object()) throw core::InvalidValueError("backup result is not a record");
  const nlohmann::json& status_v = member(r, "status");
  // An absent, null or empty status all end as an empty text, which the dump column shows as "OK".
  const std::string status_text = status_v.is_null() ? "" : text_of(status_v);
  // A stopped database reads "CANCELLED" under the status column, whatever
  // form its result has; it has no failure reason.
  const std::string dump = jobs::is_cancelled_result(r) ? "CANCELLED" : status_text.empty() ? "OK" : status_text;

  // Tried in order: the percentage, then the compression text, then the dump status. The last two
  // are split by parse_backup_status_columns, whose second part is the compression.
  Cell compression;
  const nlohmann::json& pct = member(r, "compression_pct");
  if (!pct.is_null()) {
    compression = Cell(pct);
  } else {
    const nlohmann::json& info = member(r, "compression_info");
    std::string source = info.is_null() ? "" : text_of(info);
    if (source.empty()) source = dump;
    compression = parse_backup_status_columns(Cell(source)).second;
  }

  // The size in bytes wins. Otherwise the size in KiB is converted: 2048 gives 2048 * 1024 =
  // 2097152 bytes. An absent or empty KiB value counts as 0.
  long long size_bytes = 0;
  const nlohmann::json& sb = member(r, "size_bytes");
  if (!sb.is_null()) {
    size_bytes = int_of(sb);
  } else {
    const nlohmann::json& kb = member(r, "size_kb");
    const bool empty = kb.is_null() || (kb.is_string() && kb.get<std::string>().empty());
    size_bytes = empty ? 0 : int_of(kb) * 1024;
  }

  std::string duration = "-";
  const nlohmann::json& d = member(r, "duration_sec");
  if (!d.is_null()) {
    const auto f = float_of(d);
    // A duration that does not read as a number is shown as its own text.
    duration = f ? core::format_seconds(*f) : text_of(d);
  }
  std::string sql_size = "-";
  const nlohmann::json& sq = member(r, "sql_size_bytes");
  if (!sq.is_null()) sql_size = core::format_byte_size(int_of(sq));

  const nlohmann::json& db = member(r, "db");
  const nlohmann::json& file = member(r, "file");
  // The last column shows why the backup failed; only without such a reason does it show the
  // warnings of a backup that stands.
  const std::string reason = backup_failure_reason(r);
  return Row{Cell(db.is_null() ? "" : text_of(db)), Cell(file.is_null() ? "" : text_of(file)),
             Cell(core::format_byte_size(size_bytes)), Cell(dump), compression, Cell(duration), Cell(sql_size),
             Cell(reason.empty() ? backup_warnings_text(r) : reason)};
}

// Masks values in two passes: those after a name such as "password" or "token" with "=" or ":",
// and the password between "://user:" and "@". "pwd=abc host=x" becomes "pwd=*** host=x": name and
// separator stay, and an unquoted value ends at a space, comma, semicolon or ampersand.
std::string scrub_secrets(std::string_view text) {
  // Static, so the expressions are compiled at the first call only; the language makes that
  // initialisation happen once even with several threads.
  static const std::regex assignment(
      R"re(((?:password|passwd|pwd|pgpassword|mysql_pwd|token|secret|secret_key|access_key|api_key)\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s,;&]+))re",
      std::regex::icase);
  static const std::regex userinfo(R"re((://[^/\s:@]*:)[^@\s/]*@)re");
  std::string out = std::regex_replace(std::string(text), assignment, "$1***");
  return std::regex_replace(out, userinfo, "$1***@");
}

// Joins the warnings with "; " after masking each one. Entries that are empty or no text are left
// out, and anything but a list gives an empty text, which callers take as "no warnings".
std::string backup_warnings_text(const nlohmann::json& result) {
  const nlohmann::json& w = member(result, "copy_warnings");
  if (!w.is_array()) return "";
  std::vector<std::string> lines;
  for (const auto& line : w)
    if (line.is_string() && !line.get<std::string>().empty()) lines.push_back(scrub_secrets(line.get<std::string>()));
  return core::join(lines, "; ");
}

// Empty for a result that is OK, was stopped or has no status. For a failure it is the first
// non-blank text among error, detail and compression_info, so a blank error does not hide a useful
// detail.
std::string backup_failure_reason(const nlohmann::json& result) {
  const nlohmann::json& status = member(result, "status");
  const std::string status_text = status.is_null() ? "" : core::trim(text_of(status));
  if (status_text.empty() || status_text == "OK" || jobs::is_cancelled_result(result)) return "";
  std::string reason;
  for (const char* key : {"error", "detail", "compression_info"}) {
    const nlohmann::json& v = member(result, key);
    if (v.is_null()) continue;
    reason = core::trim(text_of(v));
    if (!reason.empty()) break;
  }
  // "ERROR: disk full" becomes "disk full", as the column or line already tells of an error. A
  // bare "ERROR" says nothing more and becomes empty, which leaves the wording to the caller.
  if (core::starts_with(reason, "ERROR:")) reason = core::trim(reason.substr(6));
  if (reason == "ERROR") reason.clear();
  // Masking comes before the cut: a text cut before its "@" would no longer match the pattern and
  // would keep the password.
  reason = scrub_secrets(reason);
  // The limit counts code points, not bytes, so the cut cannot fall inside a UTF-8 character.
  const std::u32string u = core::utf8_to_u32(reason);
  if (u.size() > kFailureReasonMax) reason = core::u32_to_utf8(std::u32string_view(u).substr(0, kFailureReasonMax));
  return reason;
}

// An empty list or anything but a list gives no report. Rows are built outside the finalisation's
// try, so a result that is not a record throws to the caller.
std::optional<FinalizeResult> finalize_backup_batch_report(const nlohmann::json& backup_results,
                                                           const std::string& user, const BackupBatchOptions& o) {
  if (!backup_results.is_array() || backup_results.empty()) return std::nullopt;
  const std::string lang = get_report_language();
  Rows rows;
  nlohmann::ordered_json databases = nlohmann::ordered_json::array();
  for (const auto& r : backup_results) {
    rows.push_back(backup_report_csv_row(r));
    databases.push_back(nlohmann::ordered_json(member(r, "db")));
  }
  // A database a stop ended is counted apart: it is no error.
  const jobs::ResultCounts counts = jobs::count_results(backup_results);
  // Counts every result, the stopped ones included, so it can be larger than successes and errors
  // together.
  const long long n = static_cast<long long>(backup_results.size());
  const long long success = counts.ok;
  const long long errors = counts.errors;
  const std::string timestamp = report_timestamp_now();

  // An extra argument replaces a base argument of the same name and is appended otherwise:
  // "server" is added, while an extra "n" would take the place of the count. The base comes by
  // value, so each text gets its own list.
  auto overlay = [&](config::TextArgs base) {
    for (const auto& [k, v] : o.extra) {
      bool replaced = false;
      for (auto& [bk, bv] : base) {
        if (bk == k) {
          bv = v;
          replaced = true;
        }
      }
      if (!replaced) base.emplace_back(k, v);
    }
    return base;
  };
  const config::TextArgs body_args = overlay({{"elapsed", core::format_seconds(o.elapsed)},
                                              {"n", std::to_string(n)},
                                              {"success", std::to_string(success)},
                                              {"errors", std::to_string(errors)}});
  const config::TextArgs subject_args = overlay({{"timestamp", timestamp}});

  FinalizeOptions f;
  f.csv_headers = backup_report_headers(lang);
  f.csv_rows = rows;
  f.pdf_generator = [](const Rows& rows, const std::string& lang) { return generate_pdf_report(rows, lang); };
  f.lang = lang;
  f.server_id = o.server_id;
  f.repository_id = o.repository_id;
  f.send_email_report = o.send_email_report;
  f.send_gotify_report = o.send_gotify_report;
  f.email_subject = config::get_text(lang, o.email_subject_key, subject_args);
  // The key is chosen by language and count, so the wording can follow the number of databases.
  f.email_body = config::get_text(lang, config::counted_key(lang, o.email_body_key, n), body_args);
  // Has to come before the error and warning blocks: they begin with a blank line of their own,
  // and the stopped line would land in front of them instead of by the counts.
  if (counts.cancelled > 0)
    f.email_body = with_stopped_line(f.email_body, lang, counts.cancelled);
  if (errors > 0) {
    // A failure is told in the subject, and each failed database's reason
    // in the body.
    f.email_subject = "\xE2\x9D\x8C " + config::get_text(lang, "Error") + ": " + f.email_subject;
    std::string lines;
    for (const auto& r : backup_results) {
      const nlohmann::json& st = member(r, "status");
      if ((st.is_string() && st.get<std::string>() == "OK") || jobs::is_cancelled_result(r)) continue;
      const nlohmann::json& db = member(r, "db");
      std::string reason = backup_failure_reason(r);
      // A record without a reason shows its status: db "sales" with status "ERROR" and nothing
      // else gives "- sales: ERROR".
      if (reason.empty()) reason = st.is_null() ? "ERROR" : text_of(st);
      lines += "\n- " + (db.is_null() ? std::string() : text_of(db)) + ": " + reason;
    }
    f.email_body += "\n\n" + config::get_text(lang, "Error") + ":" + lines;
  }
  // A database whose backup stands with a warning (a failed copy to a
  // further repository) is named in the body too.
  std::string warning_lines;
  // Goes over all results and stands outside the error branch, as a batch without a single error
  // can still have warnings.
  for (const auto& r : backup_results) {
    const std::string w = backup_warnings_text(r);
    if (w.empty()) continue;
    const nlohmann::json& db = member(r, "db");
    warning_lines += "\n- " + (db.is_null() ? std::string() : text_of(db)) + ": " + w;
  }
  if (!warning_lines.empty()) f.email_body += "\n\n\xE2\x9A\xA0\xEF\xB8\x8F " + config::get_text(lang, "Warning:") + warning_lines;
  // The finalisation reads "errors" from here to mark the Gotify message as failed; "stopped" has
  // no part in that.
  f.metadata = nlohmann::ordered_json{{"databases", databases}, {"success", success}, {"errors", errors}};
  if (counts.cancelled > 0) f.metadata["stopped"] = counts.cancelled;
  f.filename_stem = o.filename_stem;
  return finalize_operation_report("backup", o.title, user, std::move(f));
}

// ---- Test-restore report ----

std::optional<FinalizeResult> finalize_test_restore_report(const nlohmann::json& test_results,
                                                           const std::string& user, const TestRestoreOptions& o) {
  const std::string lang = get_report_language();
  const std::string cleaned = config::get_text(lang, "Cleaned up");
  const std::string kept = config::get_text(lang, "Kept");
  std::vector<std::string> headers;
  for (const char* key : {"Database", "Target database", "File", "Status", "Result", "Verification", "Tables",
                          "Rows", "Duration"}) {
    headers.push_back(config::get_text(lang, key));
  }
  // Null is taken as an empty list and still gives a report; any other value that is not a list is
  // refused.
  const nlohmann::json results = test_results.is_null() ? nlohmann::json::array() : test_results;
  if (!results.is_array()) throw core::InvalidValueError("test results are not a list");

  // Null and an empty text both show as "-"; a count that comes as text is shown unchanged.
  auto count_cell = [](const nlohmann::json& v) -> std::string {
    if (v.is_null()) return "-";
    std::string s = v.is_string() ? v.get<std::string>() : format_int(v);
    return s.empty() ? "-" : s;
  };

  Rows rows;
  for (const auto& r : results) {
    if (!r.is_object()) throw core::InvalidValueError("test result is not a record");
    // The default is for an absent or null value only; a text that is present but empty stays
    // empty.
    auto text_or = [&](const char* key, const char* def) {
      const nlohmann::json& v = member(r, key);
      return v.is_null() ? std::string(def) : text_of(v);
    };
    const nlohmann::json& detail = member(r, "detail");
    // A missing detail and one made of blanks both end as the dash set below, so the column is not
    // left empty.
    std::string result = json_truthy(detail) ? core::trim(text_of(detail)) : "";
    if (result.empty()) result = "\xE2\x80\x94";
    const bool cleaned_up = json_truthy(member(r, "cleaned_up"));
    std::string duration = "-";
    const nlohmann::json& el = member(r, "elapsed");
    if (!el.is_null()) {
      const auto f = float_of(el);
      // Infinity and NaN cannot be written as a length of time, so they are shown as text, like a
      // value that is no number.
      duration = (f && std::isfinite(*f)) ? core::format_seconds(*f) : text_of(el);
    }
    rows.push_back(Row{Cell(text_or("db", "")), Cell(text_or("target_db", "")), Cell(text_or("file", "-")),
                       Cell(text_or("status", "")), Cell(result), Cell(cleaned_up ? cleaned : kept),
                       Cell(count_cell(member(r, "tables"))), Cell(count_cell(member(r, "rows"))), Cell(duration)});
  }
  // Counted from the results and not from the rows, so the placeholder row added below does not
  // appear in the numbers of the mail.
  const jobs::ResultCounts counts = jobs::count_results(results);
  const long long n = static_cast<long long>(results.size());
  const long long success = counts.ok;
  const long long errors = counts.errors;
  // A plan without databases still gets its report, with one SKIPPED row that says why the table
  // is otherwise empty.
  if (rows.empty()) {
    rows.push_back(Row{Cell(config::get_text(lang, "No databases in plan scope")), Cell("-"), Cell("-"),
                       Cell("SKIPPED"), Cell(""), Cell("-"), Cell("-"), Cell("-"), Cell("-")});
  }
  const std::string timestamp = report_timestamp_now();
  const std::string title = config::get_text(lang, "Test restore report title", {{"plan_name", o.plan_name}});
  const std::string subtitle = config::get_text(lang, "Operation report subtitle");

  FinalizeOptions f;
  f.csv_headers = headers;
  f.csv_rows = rows;
  // The same operation type as in the call at the end, so the PDF and the CSV are filtered by the
  // same part of the layout.
  f.pdf_generator = make_generic_pdf_generator(title, subtitle, headers, "test_restore");
  f.lang = lang;
  f.server_id = o.server_id;
  f.repository_id = o.repository_id;
  f.send_email_report = o.send_email_report;
  f.send_gotify_report = o.send_gotify_report;
  f.email_subject = config::get_text(lang, "Report subject test restore plan",
                                     {{"plan_name", o.plan_name}, {"timestamp", timestamp}});
  f.email_body = config::get_text(lang, "Report body test restore plan",
                                  {{"plan_name", o.plan_name},
                                   {"elapsed", core::format_seconds(o.elapsed)},
                                   {"n", std::to_string(n)},
                                   {"success", std::to_string(success)},
                                   {"errors", std::to_string(errors)}});
  if (counts.cancelled > 0)
    f.email_body = with_stopped_line(f.email_body, lang, counts.cancelled);
  // As in the batch report, an "errors" above 0 turns the Gotify message into a failure.
  f.metadata = nlohmann::ordered_json{{"plan_id", o.plan_id},
                                      {"plan_name", o.plan_name},
                                      {"success", success},
                                      {"errors", errors},
                                      {"elapsed_sec", o.elapsed}};
  if (counts.cancelled > 0) f.metadata["stopped"] = counts.cancelled;
  f.filename_stem = "test_restore_" + std::to_string(o.plan_id);
  return finalize_operation_report("test_restore", title, user, std::move(f));
}

}  // namespace quorvane::reports
