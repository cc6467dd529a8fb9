/*
 * Serves the reports pages and their JSON API: listing, previewing and downloading reports,
 * sending the last one again by mail, and exporting the backup list as CSV or PDF. Each view
 * checks the "can_reports" section before it does anything else, then narrows what it answers to
 * the session's user, unless that user is an administrator or holds a right not limited to some
 * databases. Paths stored in a record pass checked_report_file before they are opened, and stored
 * CSV text goes out through guarded_csv_file. register_routes binds the views to their endpoint
 * names, wrapped so that they run in the session's language.
 */
#include "web/reports/report_views.hpp"

#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "notify/error_email.hpp"
#include "reports/backup_exports.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_csv.hpp"
#include "reports/report_registry.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/access_guard.hpp"
#include "web/display.hpp"
#include "web/auth/permissions.hpp"
#include "web/host_paths.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web::report_pages {

namespace rp = quorvane::reports;
namespace fs = std::filesystem;

namespace {

// Data rows shown in a preview; the header record is counted apart, so the reader is asked for 501
// records.
constexpr std::size_t kPreviewRows = 500;
// Bytes one CSV field may hold in a preview. A field of exactly 131072 bytes passes and one byte
// more makes the reader throw, which bounds the memory an unclosed quote can take.
constexpr std::size_t kFieldLimit = 131072;

// Wraps a view: the session's language (when it has one) is the thread's
// report language while the view runs.
View with_language(Response (*view)(Request&)) {
  // Captures just the function pointer, so the returned View can be stored and called for many
  // requests.
  return [view](Request& request) {
    const auto lang = request.session().get_string("lang");
    if (!lang || lang->empty()) return view(request);
    // The scope must outlive the call below: views read the language while they run, for example
    // export_pdf through get_report_language.
    rp::RequestLanguageScope scope(*lang);
    return view(request);
  };
}

// An absent user gives an empty string, so callers that compare owners have to keep an empty owner
// from matching it.
std::string session_user(Request& request) { return request.session().get_string("user").value_or(""); }

// A blank argument counts as absent: "user=%20" sets no filter rather than one that matches a
// space.
std::optional<std::string> trimmed_arg(Request& request, const std::string& name) {
  auto raw = request.arg(name);
  if (!raw) return std::nullopt;
  std::string t = core::trim(*raw);
  if (t.empty()) return std::nullopt;
  return t;
}

// Reads a whole decimal number with an optional sign, or gives nothing: " +1_000 " is 1000, while
// "", "-", "12a" and "1__0" are refused. Large input does not overflow, because digits stop being
// added once the value reaches 10^12; the result is then a big number of the right sign, not the
// exact one.
std::optional<long long> parse_int_text(const std::string& raw) {
  const std::string t = core::trim(raw);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  long long value = 0;
  for (; i < t.size(); ++i) {
    // An underscore is skipped only between two digits; at either end or doubled it falls to the
    // digit test below and fails the whole text.
    if (t[i] == '_' && i > 0 && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(t[i + 1])))
      continue;
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    // Saturate: any number this large is clamped by the callers anyway.
    if (value < 1'000'000'000'000LL) value = value * 10 + (t[i] - '0');
  }
  return negative ? -value : value;
}

Response text_answer(std::string body, int status) { return text_response(std::move(body), status, kTextType); }

// A browser's own navigation (it accepts HTML and is no script): such a
// request is answered in the reports page, not with a bare text.
bool browser_navigation(const Request& request) {
  return request.header("Accept").find("text/html") != std::string::npos &&
         request.header("X-Requested-With") != "XMLHttpRequest";
}

// The text answer for scripts and other callers; a browser goes back to the
// reports page (303) with the same text as its alert.
Response answer_or_back(Request& request, std::string text, int status) {
  if (!browser_navigation(request)) return text_answer(std::move(text), status);
  // The browser never sees the status itself, so it picks the alert's colour: 404 gives a warning,
  // 500 and 502 give danger.
  flash(request, std::move(text), status >= 500 ? "danger" : "warning");
  // 303 makes the browser fetch the reports page with GET even when the refused request was a
  // POST.
  return redirect(url_for("reports_page"), 303);
}

// The backup files a user limited to some servers or databases may see in
// the exports: those of their servers and databases (unset: every file).
rp::ScanFilter visible_backups(const Request& request) {
  // The identity is read once here and moved into the filter, which therefore does not depend on
  // the request while files are scanned.
  auth::SessionIdentity identity = auth::session_identity(request.session());
  if (!auth::is_limited_to_some_databases(identity)) return {};
  // A file at a repository's top names no server: a narrowed right does not
  // reach it.
  return [identity = std::move(identity)](const rp::ScanRecord& rec) {
    return rec.server_id && auth::can_see_database_item(identity, rec.database, rec.server_id);
  };
}

// May this user see the report or last report recorded under `owner`?
bool owns(Request& request, const std::optional<std::string>& owner) {
  // A report with no recorded owner is visible to administrators alone, since the comparison below
  // needs an owner.
  if (auth::session_is_admin(request)) return true;
  return owner && *owner == session_user(request);
}

// A missing key, a JSON null and a value of another type all give nothing, so callers need no type
// checks of their own.
std::optional<std::string> json_text(const rp::ReportRecord& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Zero is treated like a missing id, so the listing looks up no server or repository name for it.
std::optional<long long> json_id(const rp::ReportRecord& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  const long long v = it->get<long long>();
  if (v == 0) return std::nullopt;
  return v;
}

// The report row of the request's id after the access checks, or the
// refusal to answer.
struct ReportLookup {
  // Exactly one of the two is set when lookup_report returns; callers test `refused` first and may
  // then dereference `record`.
  std::optional<rp::ReportRecord> record;
  std::optional<Response> refused;
};
// The order of the checks decides the answer: no right to the section is refused first, an unknown
// id is 404, and another user's report is 403. The owner can be checked only after the row is
// loaded, because the row names it.
ReportLookup lookup_report(Request& request) {
  ReportLookup out;
  if (auto refused = auth::require_json_section(request, "can_reports")) {
    out.refused = std::move(refused);
    return out;
  }
  std::optional<rp::ReportRecord> record;
  try {
    record = rp::get_operation_report(config::get("SERVER"), config::get("PGPASSWORD"),
                                      request.view_arg_int("report_id"));
  } catch (const std::exception&) {
    record.reset();  // an id beyond the integer range names no report
  }
  if (!record) {
    out.refused = json_error("Nie znaleziono raportu", 404);
    return out;
  }
  if (!owns(request, json_text(*record, "user_name"))) {
    out.refused = json_error("Brak uprawnień", 403);
    return out;
  }
  out.record = std::move(record);
  return out;
}

// Checks strict UTF-8 by decoding each sequence. The lead byte gives the number of continuation
// bytes n and the first bits of the code point; E2 82 AC has n = 2 and decodes to 0x20AC, which is
// valid. An empty string is valid too.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The bounds test comes first, so a sequence cut off at the end of the text is refused
      // without reading past it.
      if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Well-formed bytes can still be invalid: C0 80 decodes to 0, which fits one byte and is
    // overlong for two. Surrogates (D800 to DFFF) and values above 10FFFF are refused as well.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A path without a slash is returned whole. Used for names shown to the user, so that no folder of
// the host appears in them.
std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last report's file of one kind, when the record is the user's and the
// file passes the reports-folder check.
std::optional<fs::path> last_report_file(Request& request, const std::shared_ptr<const rp::LastReportFiles>& last,
                                         bool pdf) {
  if (!last) return std::nullopt;
  // An empty user is turned into no owner first; passed as "", it would equal the empty name of a
  // session that has no user.
  if (!owns(request, last->user.empty() ? std::nullopt : std::optional<std::string>(last->user))) return std::nullopt;
  return rp::checked_report_file(pdf ? last->pdf : last->csv, pdf ? ".pdf" : ".csv");
}

// Throws when the file cannot be opened instead of returning an empty text, so a vanished file is
// not served or mailed as an empty one. Both callers catch it. Binary mode keeps the bytes as
// stored.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + path.string() + "'");
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A report's CSV as served: written again through the formula guard, so
// that a file written before the guard, or changed since, holds no formula
// either. A file past the bound is refused rather than read.
constexpr std::uintmax_t kMaxServedCsvBytes = 64u * 1024 * 1024;

Response guarded_csv_file(const fs::path& file, const std::string& name, bool inline_disposition) {
  std::error_code ec;
  // The size is taken before the read, so a file over 64 MiB is turned away without being loaded.
  // The error_code form keeps a file that has just disappeared from throwing; it ends as 404.
  const auto size = fs::file_size(file, ec);
  if (ec) return json_error("Plik raportu nie istnieje", 404);
  if (size > kMaxServedCsvBytes) return json_error("Plik raportu jest zbyt duży", 413);
  std::string text;
  try {
    text = read_whole(file);
  } catch (const std::exception& e) {
    // The exception text contains the host path, so it goes to the log and the caller gets a
    // general message.
    core::log_warning("report csv: {}", e.what());
    return json_error("Plik raportu nie istnieje", 404);
  }
  Response r = text_response(rp::guarded_csv_text(text), 200, "text/csv; charset=utf-8");
  r.set_header("Content-Disposition", content_disposition(inline_disposition ? "inline" : "attachment", name));
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

Response last_report_download(Request& request, bool pdf) {
  if (auto refused = auth::require_page_section(request, "can_reports")) return *refused;
  // Taken once and held as a shared pointer, so the check and the download name below refer to the
  // same report even if a newer one is recorded meanwhile.
  const auto last = rp::last_report_files();
  const auto file = last_report_file(request, last, pdf);
  if (!file) return answer_or_back(request, pdf ? "Brak raportu PDF" : "Brak raportu CSV", 404);
  // The CSV leaves here to be rewritten by the formula guard; the PDF goes on to send_file as it
  // lies on disk.
  if (!pdf) return guarded_csv_file(*file, base_name(last->csv), false);
  SendFileOptions options;
  options.mimetype = pdf ? "application/pdf" : "text/csv";
  options.as_attachment = true;
  options.download_name = base_name(pdf ? last->pdf : last->csv);
  return send_file(request, *file, options);
}

}  // namespace

// ---- Helpers ----

long long reports_limit(const std::optional<std::string>& raw) {
  // Absent, empty or unreadable input gives 100, and numbers are clamped to 1..500: "0" and "-5"
  // become 1, "900" becomes 500.
  const auto n = parse_int_text(raw.value_or("100"));
  if (!n) return 100;
  return std::min<long long>(std::max<long long>(*n, 1), 500);
}

long long reports_offset(const std::optional<std::string>& raw) {
  // Negative offsets become 0, and so does unreadable text; there is no upper bound besides the
  // parser's own saturation.
  const auto n = parse_int_text(raw.value_or("0"));
  if (!n) return 0;
  return std::max<long long>(*n, 0);
}

// Copies the text into a stream and shares the stream reader, so both overloads follow the same
// CSV rules.
std::vector<std::vector<std::string>> read_preview_records(std::string_view text, std::size_t max_records) {
  std::istringstream in{std::string(text)};
  return read_preview_records(in, max_records);
}

// Parses CSV one character at a time and stops as soon as max_records are complete, so a huge file
// costs no more than its preview. Throws on an oversized field or on bytes that are not UTF-8;
// problems beyond the last record read go unnoticed.
std::vector<std::vector<std::string>> read_preview_records(std::istream& in, std::size_t max_records) {
  // Works on the buffer directly: bytes come unformatted, with no whitespace skipped, and the
  // stream's state flags are not updated.
  std::streambuf& sb = *in.rdbuf();
  // A byte-order mark at the start is skipped; anything else is read.
  static constexpr int kBom[3] = {0xEF, 0xBB, 0xBF};
  std::string start;
  for (int k = 0; k < 3; ++k) {
    const int ch = sb.sgetc();
    if (ch == std::char_traits<char>::eof() || ch != kBom[k]) break;
    start += static_cast<char>(sb.sbumpc());
  }
  // A partial mark is data. With EF BB 41 the first two bytes are already consumed when the third
  // fails to match, so they are kept here and `next` hands them out before reading on.
  std::string pending = start.size() == 3 ? std::string() : start;
  std::size_t pending_at = 0;
  auto next = [&](char& c) {
    if (pending_at < pending.size()) {
      c = pending[pending_at++];
      return true;
    }
    const int ch = sb.sbumpc();
    if (ch == std::char_traits<char>::eof()) return false;
    c = static_cast<char>(ch);
    return true;
  };
  enum class St { start_record, start_field, in_field, in_quoted, quote_in_quoted, eat_crnl };
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  St st = St::start_record;
  // Validates the whole field rather than single characters, as a multi-byte sequence arrives over
  // several calls. The clear after the move puts the string into a known empty state for the next
  // field.
  auto save_field = [&] {
    if (!valid_utf8(field)) throw std::runtime_error("'utf-8' codec can't decode the report's bytes");
    record.push_back(std::move(field));
    field.clear();
  };
  auto add_char = [&](char c) {
    if (field.size() >= kFieldLimit) throw std::runtime_error("field larger than field limit (131072)");
    field += c;
  };
  auto end_record = [&] {
    records.push_back(std::move(record));
    record.clear();
  };
  char c = 0;
  // The count is tested before `next`, so no character is consumed once enough records are held.
  while (records.size() < max_records && next(c)) {
    switch (st) {
      // A carriage return has already ended its record. A following newline belongs to the same
      // line end and is swallowed; any other character begins the next record and falls through.
      case St::eat_crnl:
        if (c == '\n') {
          st = St::start_record;
          break;
        }
        [[fallthrough]];
      case St::start_record:
        // A line end right at the start of a record yields a record with no fields, not one with a
        // single empty field.
        if (c == '\n' || c == '\r') {
          end_record();
          st = c == '\r' ? St::eat_crnl : St::start_record;
          break;
        }
        [[fallthrough]];
      case St::start_field:
        if (c == '"') {
          st = St::in_quoted;
        } else if (c == ',') {
          save_field();
          st = St::start_field;
        } else if (c == '\n' || c == '\r') {
          save_field();
          end_record();
          st = c == '\r' ? St::eat_crnl : St::start_record;
        } else {
          add_char(c);
          st = St::in_field;
        }
        break;
      case St::in_field:
        if (c == ',') {
          save_field();
          st = St::start_field;
        } else if (c == '\n' || c == '\r') {
          save_field();
          end_record();
          st = c == '\r' ? St::eat_crnl : St::start_record;
        } else {
          add_char(c);
        }
        break;
      case St::in_quoted:
        // A quote may close the field or be the first of a doubled pair; the next character
        // decides. Commas and line ends inside quotes are plain data: "a,b" in quotes stays one
        // field.
        if (c == '"') st = St::quote_in_quoted;
        else add_char(c);
        break;
      case St::quote_in_quoted:
        if (c == '"') {
          add_char('"');
          st = St::in_quoted;
        } else if (c == ',') {
          save_field();
          st = St::start_field;
        } else if (c == '\n' || c == '\r') {
          save_field();
          end_record();
          st = c == '\r' ? St::eat_crnl : St::start_record;
        } else {
          // Text after a closing quote is tolerated and joined to the field unquoted: "ab"c reads
          // as abc.
          add_char(c);
          st = St::in_field;
        }
        break;
    }
  }
  // Keeps a last record that has no line end. Input ending in "a," gives the fields "a" and "",
  // while input that ends with a newline adds nothing.
  if (records.size() < max_records && st != St::start_record && st != St::eat_crnl) {
    save_field();
    end_record();
  }
  return records;
}

// ---- Views ----

Response reports_page(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_reports")) return *refused;
  // take_flashes brings the alerts that answer_or_back left before redirecting here.
  return render(request, "reports.html", core::json{{"page_title_key", "Reports"}, {"messages", take_flashes(request)}});
}

Response api_reports_list(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_reports")) return *refused;
  rp::ReportFilter filter;
  filter.operation_type = trimmed_arg(request, "operation_type");
  filter.date_from = trimmed_arg(request, "date_from");
  filter.date_to = trimmed_arg(request, "date_to");
  filter.user_name = trimmed_arg(request, "user");
  // Must stay after the "user" argument is read: it overwrites that argument, so a user who is no
  // administrator gets their own reports whatever name they ask for.
  if (!auth::session_is_admin(request)) filter.user_name = session_user(request);
  filter.limit = reports_limit(request.arg("limit"));
  filter.offset = reports_offset(request.arg("offset"));
  std::vector<rp::ReportRecord> items =
      rp::list_operation_reports(config::get("SERVER"), config::get("PGPASSWORD"), filter);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& item : items) {
    if (auto id = json_id(item, "server_id")) {
      const auto name = repo::get_server_name(repo::RecordId(*id));
      // When no name is found the id stands in as text, so the row still tells which server it
      // means.
      item["server_name"] = name && !name->empty() ? *name : std::to_string(*id);
    }
    if (auto id = json_id(item, "repository_id")) {
      const auto name = repo::get_repository_name(repo::RecordId(*id));
      item["repository_name"] = name && !name->empty() ? *name : std::to_string(*id);
    }
    item["created_at_text"] = display_stored_time(json_text(item, "created_at").value_or(""));
    list.push_back(std::move(item));
  }
  core::json answer = core::json::object();
  // A report's files (csv_path, pdf_path) lie in the backup or data folder:
  // only an administrator sees where on the host.
  answer["reports"] = shown_paths(request, core::json(list));
  answer["limit"] = filter.limit;
  answer["offset"] = filter.offset;
  return json_response(answer);
}

Response api_reports_download(Request& request) {
  ReportLookup found = lookup_report(request);
  if (found.refused) return std::move(*found.refused);
  const rp::ReportRecord& record = *found.record;
  std::string format = request.arg("format").value_or("");
  // An absent or empty format means PDF. Any value other than "pdf" after trimming and lowering
  // selects the CSV.
  if (format.empty()) format = "pdf";
  format = core::ascii_lower(core::trim(format));
  const bool pdf = format == "pdf";
  const std::string inline_flag = core::ascii_lower(core::trim(request.arg("inline").value_or("")));
  const bool as_inline = inline_flag == "1" || inline_flag == "true" || inline_flag == "yes";
  const auto file = rp::checked_report_file(json_text(record, pdf ? "pdf_path" : "csv_path"), pdf ? ".pdf" : ".csv");
  if (!file) return json_error("Plik raportu nie istnieje", 404);
  SendFileOptions options;
  options.mimetype = pdf ? "application/pdf" : "text/csv";
  // The name the row stored, not the resolved target of a link.
  const std::string name = base_name(*json_text(record, pdf ? "pdf_path" : "csv_path"));
  options.download_name = name;
  if (as_inline && pdf) {
    Response r = send_file(request, *file, options);
    // Set after send_file has built the response, so that this disposition, with the stored name,
    // is the one sent. "private" keeps shared caches from storing a report that belongs to one
    // user.
    r.set_header("Content-Disposition", content_disposition("inline", name, true));
    r.set_header("X-Content-Type-Options", "nosniff");
    r.set_header("Cache-Control", "private, max-age=60");
    return r;
  }
  if (!pdf) return guarded_csv_file(*file, name, as_inline);
  options.as_attachment = !as_inline;
  options.inline_disposition = as_inline;
  return send_file(request, *file, options);
}

Response api_reports_preview(Request& request) {
  ReportLookup found = lookup_report(request);
  if (found.refused) return std::move(*found.refused);
  const rp::ReportRecord& record = *found.record;
  const std::string id = request.view_arg("report_id");
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // A report without a usable CSV is no error: headers and rows stay empty and the answer still
  // tells whether a PDF exists.
  if (const auto csv = rp::checked_report_file(json_text(record, "csv_path"), ".csv")) {
    try {
      std::ifstream in(*csv, std::ios::binary);
      if (!in) throw std::runtime_error("[Errno 13] Permission denied: '" + csv->string() + "'");
      auto records = read_preview_records(in, kPreviewRows + 1);
      for (std::size_t i = 0; i < records.size(); ++i) {
        nlohmann::ordered_json fields = nlohmann::ordered_json::array();
        for (auto& f : records[i]) fields.push_back(std::move(f));
        // The first record is the header, so 501 records give at most 500 rows.
        if (i == 0) headers = std::move(fields);
        else rows.push_back(std::move(fields));
      }
    } catch (const std::exception& e) {
      core::log_warning("api_reports_preview read csv: {}", e.what());
      return json_error("Nie udało się odczytać CSV raportu", 500);
    }
  }
  const bool has_pdf = rp::checked_report_file(json_text(record, "pdf_path"), ".pdf").has_value();
  core::json answer = core::json::object();
  // The type is checked through value(), which tolerates a missing key; operator[] on the const
  // record needs the key to exist. Otherwise the id from the URL is used.
  answer["id"] = record.value("id", nlohmann::ordered_json(nullptr)).is_number_integer()
                     ? record["id"].get<long long>()
                     : std::stoll(id);
  answer["title"] = json_text(record, "title").value_or("");
  answer["operation_type"] = json_text(record, "operation_type").value_or("");
  answer["created_at"] = json_text(record, "created_at").value_or("");
  answer["created_at_text"] = display_stored_time(answer["created_at"].get<std::string>());
  answer["user_name"] = json_text(record, "user_name").value_or("");
  answer["headers"] = core::json(headers);
  answer["rows"] = core::json(rows);
  answer["row_count"] = rows.size();
  // True once the rows reach the preview's limit of 500, where reading stopped.
  answer["truncated"] = rows.size() >= kPreviewRows;
  answer["has_pdf"] = has_pdf;
  // Both links are filled in whatever files exist; has_pdf tells the page whether the PDF one
  // leads anywhere.
  answer["pdf_url"] = "/api/reports/" + id + "/download?format=pdf&inline=1";
  answer["csv_url"] = "/api/reports/" + id + "/download?format=csv";
  return json_response(answer);
}

Response last_report_csv(Request& request) { return last_report_download(request, false); }
Response last_report_pdf(Request& request) { return last_report_download(request, true); }

Response resend_report(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_reports")) return *refused;
  const auto last = rp::last_report_files();
  if (!last || !owns(request, last->user.empty() ? std::nullopt : std::optional<std::string>(last->user)))
    return answer_or_back(request, "Brak raportu do wysłania", 404);
  try {
    // Both files are checked and read before anything is sent, so a missing one ends in the catch
    // below with 500 and no half-complete mail goes out.
    const auto csv = rp::checked_report_file(last->csv, ".csv");
    if (!csv) throw std::runtime_error("[Errno 2] No such file or directory: '" + last->csv + "'");
    const auto pdf = rp::checked_report_file(last->pdf, ".pdf");
    if (!pdf) throw std::runtime_error("[Errno 2] No such file or directory: '" + last->pdf + "'");
    std::vector<notify::MailAttachment> attachments;
    attachments.push_back(notify::MailAttachment{base_name(last->csv), read_whole(*csv), "text", "csv"});
    attachments.push_back(notify::MailAttachment{base_name(last->pdf), read_whole(*pdf), "application", "pdf"});
    const std::string subject = "[Backup] Raport ponowny – " + last->timestamp;
    const std::string body = "Raport backupu został wysłany ponownie na żądanie użytkownika.";
    // A send that did not happen says why, where the user asked for it.
    std::string failure;
    if (!rp::smtp_configured()) {
      failure = "Poczta e-mail nie jest skonfigurowana (serwer SMTP, nadawca i odbiorca)";
    } else if (!rp::report_senders().send_email(subject, body, attachments, &failure)) {
      // The sender may fail without giving a reason; this keeps the message from ending after its
      // colon.
      if (failure.empty()) failure = "serwer SMTP nie przyjął wiadomości";
    } else {
      core::log_info("✅ Raport backupu został wysłany ponownie.");
      return redirect("/dashboard");
    }
    core::log_warning("resend_report: {}", failure);
    return answer_or_back(request, "Nie wysłano raportu: " + failure, 502);
  } catch (const std::exception& e) {
    core::log_error("Błąd wysyłania raportu ponownie: {}", e.what());
    return answer_or_back(request, std::string("Błąd: ") + e.what(), 500);
  }
}

Response export_csv(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_reports")) return *refused;
  // The listings of shares are the answer's: bounded as a request's.
  const repo::SmbRequestBound bound;
  // The roots are built according to whether the user may see host paths, and the filter then
  // drops files outside the user's servers and databases.
  const std::string csv = rp::backup_list_csv(rp::export_roots("export_csv", sees_host_paths(request)), visible_backups(request));
  Response r = text_response(csv, 200, "text/csv; charset=utf-8");
  r.set_header("Content-Disposition", content_disposition("attachment", "backup_list.csv"));
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

Response export_pdf(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_reports")) return *refused;
  // Declared outside the try so that it covers the listing of roots as well as the building of the
  // PDF.
  const repo::SmbRequestBound bound;
  try {
    const auto roots = rp::export_roots("export_pdf", sees_host_paths(request));
    const std::string lang = rp::get_report_language();
    const std::string pdf =
        rp::backup_list_pdf_with_copy(roots, lang, config::log_dir() / "reports", visible_backups(request));
    Response r = text_response(pdf, 200, "application/pdf");
    r.set_header("Content-Disposition", content_disposition("attachment", "backup_list.pdf"));
    r.set_header("X-Content-Type-Options", "nosniff");
    return r;
  } catch (const std::exception& e) {
    core::log_error("Błąd w /export_backups/pdf: {}", e.what());
    return text_answer("Błąd generowania PDF", 500);
  }
}

// The names must match those in the route table; "reports_page" is also the name answer_or_back
// resolves for its redirect. A view added without with_language would ignore the session's
// language.
void register_routes(Router& router) {
  router.set_view("reports_page", with_language(&reports_page));
  router.set_view("api_reports_list", with_language(&api_reports_list));
  router.set_view("api_reports_download", with_language(&api_reports_download));
  router.set_view("api_reports_preview", with_language(&api_reports_preview));
  router.set_view("last_report_csv", with_language(&last_report_csv));
  router.set_view("last_report_pdf", with_language(&last_report_pdf));
  router.set_view("resend_report", with_language(&resend_report));
  router.set_view("export_csv", with_language(&export_csv));
  router.set_view("export_pdf", with_language(&export_pdf));
}

}  // namespace quorvane::web::report_pages
