// Report views: the reports page and its JSON API (list, download, preview),
// the last report's downloads and resend, and the backup-list exports.
//
// GET /reports, /api/reports, /api/reports/<id>/download and /preview,
// /last_report/csv and /pdf, POST /resend_report, GET /export_backups/csv
// and /pdf. Every view needs a signed-in user with the reports section; a
// user who is not an administrator sees and opens only the own reports (and
// the last report only when it was the own one). Every view serves with the
// session's language as the report language of its thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::web {
class Request;
class Router;
struct Response;
}  // namespace quorvane::web

namespace quorvane::web::report_pages {

// Sets the views of the nine report endpoints.
void register_routes(Router& router);

// ---- Views ----

Response reports_page(Request& request);
Response api_reports_list(Request& request);
Response api_reports_download(Request& request);
Response api_reports_preview(Request& request);
Response last_report_csv(Request& request);
Response last_report_pdf(Request& request);
Response resend_report(Request& request);
Response export_csv(Request& request);
Response export_pdf(Request& request);

// ---- Helpers ----

// The page size and offset of the list API from their query texts (nullopt:
// absent): limit 1..500, default 100; offset at least 0, default 0.
long long reports_limit(const std::optional<std::string>& raw);
long long reports_offset(const std::optional<std::string>& raw);

// The first records of a CSV text the way the preview reads it: a leading
// byte-order mark skipped, comma separators, double-quoted fields (doubled
// quotes, line breaks inside), a blank line a record with no fields. Reads
// at most `max_records` records. Throws std::runtime_error for text that is
// not UTF-8 or a field over 131072 characters.
// The stream is read only as far as those records reach.
std::vector<std::vector<std::string>> read_preview_records(std::string_view text, std::size_t max_records);
std::vector<std::vector<std::string>> read_preview_records(std::istream& in, std::size_t max_records);

}  // namespace quorvane::web::report_pages
