// History pages.
#include "web/general/history_pages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "appdb/database_rights.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/history_log.hpp"
#include "reports/report_csv.hpp"
#include "web/auth/permissions.hpp"
#include "web/display.hpp"
#include "web/session.hpp"

namespace quorvane::web::general {

namespace fs = std::filesystem;

namespace detail {

namespace {

// Reads 1..max_digits digits at `pos` (as strptime does for %m, %d, %H ...).
bool read_number(std::string_view s, std::size_t& pos, int min_digits, int max_digits, int& out) {
  int digits = 0;
  out = 0;
  while (pos < s.size() && digits < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits >= min_digits;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool valid_date(int y, int m, int d) {
  using namespace std::chrono;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

std::optional<NaiveTime> make_time(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  // A leap second (60 or 61) names no date and time.
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} +
         minutes{mi} + seconds{s};
}

// "%Y-%m-%d": four-digit year, month and day of one or two digits.
bool read_date(std::string_view s, std::size_t& pos, int& y, int& m, int& d) {
  return read_number(s, pos, 4, 4, y) && literal(s, pos, '-') && read_number(s, pos, 1, 2, m) &&
         literal(s, pos, '-') && read_number(s, pos, 1, 2, d);
}

}  // namespace

std::optional<NaiveTime> parse_history_date(std::string_view text) {
  const std::string trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string piece = trimmed.substr(0, 19);
  {
    std::size_t pos = 0;
    int y, mo, d, h, mi, s;
    if (read_date(piece, pos, y, mo, d)) {
      std::size_t spaces = pos;
      while (pos < piece.size() && std::isspace(static_cast<unsigned char>(piece[pos]))) ++pos;
      if (pos > spaces && read_number(piece, pos, 1, 2, h) && literal(piece, pos, ':') &&
          read_number(piece, pos, 1, 2, mi) && literal(piece, pos, ':') && read_number(piece, pos, 1, 2, s) &&
          pos == piece.size()) {
        if (auto t = make_time(y, mo, d, h, mi, s)) return t;
      }
    }
  }
  {
    const std::string first = piece.substr(0, 10);
    std::size_t pos = 0;
    int y, mo, d;
    if (read_date(first, pos, y, mo, d) && pos == first.size()) {
      if (auto t = make_time(y, mo, d, 0, 0, 0)) return t;
    }
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool in_quotes = false, field_started = false, any = false;
  auto end_record = [&]() {
    if (field_started || !record.empty()) {
      record.push_back(field);
      records.push_back(std::move(record));
    } else {
      records.emplace_back();  // blank line
    }
    record.clear();
    field.clear();
    field_started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    any = true;
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"' && field.empty()) {
      in_quotes = true;
      field_started = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      field_started = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
      any = false;
    } else {
      field += c;
      field_started = true;
    }
  }
  if (any) end_record();
  return records;
}

NaiveTime local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return NaiveTime{std::chrono::seconds{timegm(&tm)}};
}

HistoryTable build_history_table(std::string_view text, std::string_view lang, NaiveTime now) {
  static const std::map<std::string, std::string> heading_keys = {
      {"Data", "Date"}, {"Typ", "Type"}, {"Baza", "Database"}, {"Plik", "File"}, {"Status", "Status"},
      {"Użytkownik", "User"}};
  HistoryTable table;
  auto records = parse_csv(text);
  if (records.empty()) return table;
  const auto& raw_headers = records.front();
  for (const auto& h : raw_headers) {
    auto it = heading_keys.find(core::trim(h));
    table.headers.push_back(config::get_text(lang, it == heading_keys.end() ? h : it->second));
  }
  const NaiveTime cutoff = now - std::chrono::days{365};
  std::vector<const std::vector<std::string>*> shown;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& rec = records[i];
    if (rec.empty()) continue;
    auto date = parse_history_date(rec.front());
    if (!date || *date >= cutoff) shown.push_back(&rec);
  }
  for (const auto* rec : shown) table.rows.push_back(*rec);
  for (std::size_t col = 0; col < raw_headers.size(); ++col) {
    std::set<std::string> values;  // byte order of UTF-8 is code-point order
    for (const auto* rec : shown) values.insert(col < rec->size() ? core::trim((*rec)[col]) : std::string());
    values.erase(std::string());
    table.column_options.push_back(core::json(std::vector<std::string>(values.begin(), values.end())));
  }
  return table;
}

}  // namespace detail

namespace {

std::optional<Response> check_history_access(Request& request) {
  if (!request.session().contains("user")) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_history")) return redirect(url_for("dashboard"));
  return std::nullopt;
}

// One history record as served: each cell through the report CSVs' formula
// guard (a database named "=1+2" is no formula in a spreadsheet), then
// quoted as the history file quotes.
std::string guarded_history_record(const std::vector<std::string>& rec) {
  std::string out;
  for (std::size_t i = 0; i < rec.size(); ++i) {
    if (i) out += ',';
    out += jobs::history_field(reports::guard_csv_formula(rec[i]));
  }
  out += '\n';
  return out;
}

// The whole history as served, every cell guarded; the stored file stays as
// it is.
std::string guarded_history_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const auto& rec : detail::parse_csv(text))
    if (!rec.empty()) out += guarded_history_record(rec);
  return out;
}

// The history lines a user limited to some servers or databases may read:
// their own, and, when their servers are not narrowed (the lines name no
// server), those of the databases they may use. Others read the whole file.
std::optional<std::string> limited_history_text(const Request& request, const std::string& text) {
  const auth::SessionIdentity identity = auth::session_identity(request.session());
  if (!auth::is_limited_to_some_databases(identity)) return std::nullopt;
  const core::json servers = identity.permissions.is_object() && identity.permissions.contains("allowed_servers")
                                 ? identity.permissions["allowed_servers"]
                                 : core::json();
  const bool servers_narrowed = !servers.is_null() && !(servers.is_array() && servers.empty());
  // A line names no server, so only a right to the database on every server
  // (its plain name, not "<server>:<name>") covers it.
  const std::optional<core::json> databases = auth::get_user_allowed_databases(identity);
  const auto on_every_server = [&](const std::string& db) {
    if (!auth::can_access_database(identity, db, std::nullopt)) return false;
    if (!databases || !databases->is_array()) return !databases.has_value();
    return std::any_of(databases->begin(), databases->end(), [&](const core::json& e) {
      return e.is_string() && !appdb::read_database_right(e.get_ref<const std::string&>()).server_qualified &&
             e.get_ref<const std::string&>() == db;
    });
  };
  const auto records = detail::parse_csv(text);
  std::string out;
  const auto write = [&](const std::vector<std::string>& rec) { out += guarded_history_record(rec); };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& rec = records[i];
    if (i == 0) {
      write(rec);
      continue;
    }
    if (rec.empty()) continue;
    const std::string db = rec.size() > 2 ? core::trim(rec[2]) : std::string();
    const std::string user = rec.size() > 5 ? core::trim(rec[5]) : std::string();
    const bool own = identity.user && !identity.user->empty() && user == *identity.user;
    if (own || (!servers_narrowed && !db.empty() && on_every_server(db))) write(rec);
  }
  return out;
}

std::string page_lang(const Request& request) {
  auto lang = request.session().get_string("lang");
  return lang && !lang->empty() ? *lang : std::string(config::DEFAULT_LANGUAGE);
}

// Throws core::OsError, naming the file and the system's reason, when the
// history file is no regular file or cannot be opened for reading.
std::ifstream open_history(const fs::path& path) {
  const std::string name = path.filename().string();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) throw core::OsError(name + ": " + ec.message(), ec.value());
  if (fs::is_directory(status)) throw core::OsError(name + ": " + std::strerror(EISDIR), EISDIR);
  if (!fs::is_regular_file(status)) throw core::OsError(name + ": not a regular file", EINVAL);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::os_error_from_errno(name);
  return in;
}

// The history file's text (bytes that are not UTF-8 shown as replacement
// characters). Throws core::OsError when the file cannot be read.
std::string read_history_text(const fs::path& path) {
  std::ifstream in = open_history(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw core::os_error_from_errno(path.filename().string());
  if (!core::is_valid_utf8(text)) text = core::u32_to_utf8(core::utf8_to_u32(text));
  return text;
}

// The answer when the history file is there but cannot be read: the page
// says so, with the system's reason, instead of failing bare.
Response unreadable_history(const Request& request, const std::exception& e) {
  core::log_warning("history: {}", e.what());
  return text_response(
      config::get_text(page_lang(request), "The history file cannot be read: {details}", {{"details", e.what()}}),
      500);
}

Response history(Request& request) {
  if (auto r = check_history_access(request)) return std::move(*r);
  const fs::path path = config::log_dir() / "history.csv";
  std::error_code ec;
  if (!fs::exists(path, ec)) return text_response("Brak historii", 404);
  std::string text;
  try {
    text = read_history_text(path);
  } catch (const core::OsError& e) {
    return unreadable_history(request, e);
  }
  // A limited user's lines, else every line; either way every cell guarded.
  std::optional<std::string> served = limited_history_text(request, text);
  if (!served) served = guarded_history_text(text);
  Response r = text_response(*served, 200, "text/csv; charset=utf-8");
  r.set_header("Content-Disposition", content_disposition("attachment", "history.csv"));
  return r;
}

Response history_html(Request& request) {
  if (auto r = check_history_access(request)) return std::move(*r);
  const fs::path path = config::log_dir() / "history.csv";
  detail::HistoryTable table;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::string text;
    try {
      text = read_history_text(path);
    } catch (const core::OsError& e) {
      return unreadable_history(request, e);
    }
    if (auto limited = limited_history_text(request, text)) text = std::move(*limited);
    table = detail::build_history_table(text, page_lang(request), detail::local_now());
  }
  // The date column as every page shows times (the file keeps its own form).
  for (auto& r : table.rows) {
    if (!r.empty() && r[0].is_string()) r[0] = display_machine_local_time(r[0].get<std::string>());
  }
  if (!table.column_options.empty() && table.column_options[0].is_array()) {
    std::set<std::string> dates;
    for (const auto& r : table.rows) {
      if (!r.empty() && r[0].is_string() && !core::trim(r[0].get<std::string>()).empty()) {
        dates.insert(core::trim(r[0].get<std::string>()));
      }
    }
    table.column_options[0] = core::json(std::vector<std::string>(dates.begin(), dates.end()));
  }
  // For the template: each row as a list of cells, each column with its values.
  core::json columns = core::json::array();
  for (std::size_t i = 0; i < table.headers.size(); ++i) {
    columns.push_back({{"index", i}, {"header", table.headers[i]}, {"options", table.column_options[i]}});
  }
  core::json rows = core::json::array();
  for (const auto& r : table.rows) {
    core::json cells = core::json::array();
    for (const auto& c : r) cells.push_back({{"value", c}});
    rows.push_back({{"cells", cells}});
  }
  return render(request, "history.html",
                core::json{{"page_title_key", "History"},
                           {"headers", table.headers},
                           {"rows", table.rows},
                           {"column_options", table.column_options},
                           {"columns", columns},
                           {"table_rows", rows},
                           {"has_rows", !table.rows.empty()},
                           {"row_count", table.rows.size()}});
}

}  // namespace

void register_history_routes(Router& router) {
  router.set_view("history", &history);
  router.set_view("history_html", &history_html);
}

}  // namespace quorvane::web::general
