// Log pages.
#include "web/general/log_pages.hpp"

#include <fstream>
#include <system_error>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/auth/permissions.hpp"
#include "web/code_labels.hpp"
#include "web/context.hpp"
#include "web/display.hpp"
#include "web/session.hpp"

namespace quorvane::web::general {

namespace fs = std::filesystem;

namespace detail {

// Turns raw log bytes into valid UTF-8 with LF line ends: CRLF and a lone CR each become one LF,
// and bytes that form no character vanish. The bytes "a", CR, LF, "b", FF, "c" give "a", LF, "bc".
// The counting helpers below rely on this validity. Output is never longer than input, so the one
// reserve is enough.
std::string decode_log_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  // Includes the bounds check, so a character cut off at the end of the input counts as invalid
  // instead of being read past the end.
  auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (c == '\r') {
        out += '\n';
        if (i + 1 < n && in[i + 1] == '\n') ++i;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    bool ok = false;
    // C0 and C1 could only start overlong forms of ASCII, so they are left out. They and stray
    // continuation bytes match no branch, and ok stays false.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      ok = cont(i + 1);
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      const auto c1 = i + 1 < n ? static_cast<unsigned char>(in[i + 1]) : 0;
      // After E0 a second byte below A0 would be an overlong form; after ED one from A0 up would
      // encode a surrogate (U+D800 to U+DFFF). Neither is valid UTF-8.
      ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      const auto c1 = i + 1 < n ? static_cast<unsigned char>(in[i + 1]) : 0;
      // After F0 a second byte below 90 would be overlong; after F4 one from 90 up would lie
      // beyond U+10FFFF.
      ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Skips one byte, not the expected length, so a good character right after a broken lead
      // byte survives: E2 41 gives "A".
      ++i;  // dropped without notice
    }
  }
  return out;
}

namespace {

// Reads the last `bytes` bytes of a file (all of it when smaller); `whole`
// tells whether the read reached the beginning.
std::string read_last_bytes(const fs::path& file, std::uintmax_t bytes, bool& whole) {
  // Binary mode keeps offsets equal to bytes, which the seek and the size arithmetic need.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw core::os_error_from_errno("open " + file.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  // The comparison keeps the unsigned subtraction from wrapping for small files. With 100000 bytes
  // and a window of 65536, reading starts at 34464.
  const std::uintmax_t start = size > bytes ? size - bytes : 0;
  whole = start == 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string data(static_cast<std::size_t>(size - start), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) throw core::os_error_from_errno("read " + file.string());
  // The file may shrink between measuring and reading; only the bytes that really arrived are
  // kept, not the zero padding.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only for
// valid UTF-8: "zł" has three bytes and gives 2.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offset where the last `chars` characters of valid UTF-8 begin.
std::size_t last_chars_offset(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  std::size_t i = s.size();
  // Walks backwards and counts a character on reaching its first byte, so the result never points
  // inside one. For "ałb" (four bytes) and 2 characters it stops at offset 1. A shorter text gives
  // 0.
  while (i > 0 && seen < chars) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++seen;
  }
  return i;
}

// The tail is read in growing windows; a file larger than this is never
// read further back than this many bytes.
constexpr std::uintmax_t kFirstWindow = 64 * 1024;
// Must be kFirstWindow times a power of two for the doubling to land on it exactly; as set, it is
// reached on the ninth read. A larger value also raises the memory one request may take.
constexpr std::uintmax_t kMaxWindow = 16 * 1024 * 1024;

}  // namespace

// Each pass reads the file again with a window twice as large, until enough characters are found,
// the beginning is reached or the window is at its limit. For 100000 characters of a large ASCII
// file the first pass keeps 65535, too few, and the second 131071, of which the last 100000 are
// returned. At the limit the result may be shorter than asked.
std::string read_tail_chars(const fs::path& file, std::size_t max_chars) {
  for (std::uintmax_t window = kFirstWindow;; window *= 2) {
    bool whole = false;
    std::string text = decode_log_text(read_last_bytes(file, window, whole));
    if (!whole) {
      // The window may begin inside a character or between CR and LF: drop
      // its first character so only whole ones remain.
      std::size_t skip = 1;
      while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
      // Must come before the count below, so that the dropped character is not counted towards
      // max_chars.
      text.erase(0, std::min(skip, text.size()));
    }
    if (whole || count_chars(text) >= max_chars || window >= kMaxWindow) {
      return text.substr(last_chars_offset(text, max_chars));
    }
  }
}

std::string read_tail_lines(const fs::path& file, std::size_t max_lines) {
  for (std::uintmax_t window = kFirstWindow;; window *= 2) {
    bool whole = false;
    std::string text = decode_log_text(read_last_bytes(file, window, whole));
    if (!whole) {
      // The first line of the window may be cut: keep only whole lines.
      auto nl = text.find('\n');
      // A window without a line feed holds no line known to be whole, so the text becomes empty
      // and a larger window is tried while the limit allows.
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    // Lines end at LF; a last line without one counts as a line.
    std::size_t lines = 0;
    for (char c : text)
      if (c == '\n') ++lines;
    // Both "a\nb" and "a\nb\n" count as two lines.
    if (!text.empty() && text.back() != '\n') ++lines;
    if (whole || lines > max_lines || window >= kMaxWindow) {
      if (lines <= max_lines) return text;
      std::size_t drop = lines - max_lines;
      std::size_t pos = 0;
      // Moves pos past one line feed for each surplus line: with five lines and max_lines 3 it
      // passes two and returns the last three. With max_lines of at least 1 a line always remains,
      // so each find() succeeds.
      while (drop > 0) {
        pos = text.find('\n', pos) + 1;
        --drop;
      }
      return text.substr(pos);
    }
  }
}

std::string error_log_section(const fs::path& log_dir) {
  const fs::path path = log_dir / "restore_error.log";
  std::string text;
  std::error_code ec;
  // When file_size() fails it returns the largest value, which passes the test for more than zero;
  // ec therefore has to be tested after it.
  if (fs::exists(path, ec) && fs::file_size(path, ec) > 0 && !ec) {
    try {
      text = read_tail_chars(path, kErrorLogTailChars);
    } catch (const std::exception&) {
      // A read failure becomes the section's text, so the rest of the log page still appears.
      return "Błąd odczytu restore_error.log";
    }
  }
  // A missing file, an empty one and one with only white space all end here and show the hint
  // instead of a blank box.
  if (core::trim(text).empty()) {
    text =
        "Brak wpisów. Przy normalnym działaniu zapisywane są tylko błędy i ostrzeżenia.\n"
        "Włącz „Szczegółowe logowanie” w Ustawieniach, aby zobaczyć więcej.";
  }
  return text;
}

std::string app_log_section(const fs::path& log_dir) {
  const fs::path path = log_dir / "app.log";
  std::string text;
  std::error_code ec;
  // No size test is needed: an empty file gives empty text and reaches the hint below.
  if (fs::exists(path, ec)) {
    try {
      text = read_tail_lines(path, kAppLogTailLines);
    } catch (const std::exception&) {
      return "Błąd odczytu app.log";
    }
  }
  if (core::trim(text).empty()) {
    text =
        "Brak wpisów w pliku. Przy normalnym działaniu zapisywane są tylko ostrzeżenia i błędy.\n"
        "Włącz „Szczegółowe logowanie (debug)” w Ustawieniach → Parametry aplikacji, aby zobaczyć więcej.\n\n"
        "Po starcie aplikacji w pliku powinna być co najmniej linia startu (START - Aplikacja Quorvane uruchomiona).";
  }
  return text;
}

// Builds the listing query with one numbered placeholder per active filter; filter values travel
// only in the parameter list, never in the SQL text. User "admin" with success "1" gives WHERE
// user_name = $1 AND success = $2 and the values "admin" and "true". Without filters there is no
// WHERE.
std::pair<std::string, std::vector<std::string>> audit_listing_sql(const AuditFilters& f) {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  auto add = [&](const std::string& cond, std::string value) {
    // The value is stored first because the placeholder number is the list's new size: the first
    // value gets $1, matching its position.
    params.push_back(std::move(value));
    std::string placeholder(1, '$');
    placeholder += std::to_string(params.size());
    conditions.push_back(core::replace_all(cond, "%s", placeholder));
  };
  if (!f.user.empty()) add("user_name = %s", f.user);
  if (!f.action.empty()) add("action_type = %s", f.action);
  // Any other value, including an empty one, means no restriction on the outcome.
  if (f.success == "1" || f.success == "0") add("success = %s", f.success == "1" ? "true" : "false");
  // The bounds take in both named days: a from of 2024-05-01 starts at that day's midnight, and a
  // to runs to 23:59:59. Text that is no date fails at the cast in the database.
  if (!f.from.empty()) add("timestamp >= %s::timestamp", f.from + " 00:00:00");
  if (!f.to.empty()) add("timestamp <= %s::timestamp", f.to + " 23:59:59");
  // logs() reads these columns by position, 0 to 5, so a change of their order must be made there
  // too.
  std::string sql = "SELECT timestamp, user_name, ip_address, action_type, details, success FROM audit_log";
  if (!conditions.empty()) sql += " WHERE " + core::join(conditions, " AND ");
  // Filters apply before the limit, so narrowing them brings up entries older than the newest 200.
  sql += " ORDER BY timestamp DESC LIMIT 200";
  return {sql, params};
}

}  // namespace detail

namespace {

// The sign-in test comes first because the other two judge the rights of a signed-in user. An
// empty optional lets the view go on.
std::optional<Response> check_logs_access(Request& request) {
  if (!request.session().contains("user")) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_logs")) return redirect(url_for("dashboard"));
  // The log lines and the audit trail name every server's work and host
  // paths: they are for users whose rights are not narrowed.
  if (auth::is_limited_to_some_databases(request)) return redirect(url_for("dashboard"));
  return std::nullopt;
}

// Keeps SQL NULL apart from an empty string by passing it on as JSON null.
core::json text_or_null(const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(); }

Response logs(Request& request) {
  if (auto r = check_logs_access(request)) return std::move(*r);
  const fs::path log_dir = config::log_dir();
  // Both sections turn read failures into text themselves, so they stay outside the try block, and
  // a database failure cannot hide them.
  const std::string error_content = detail::error_log_section(log_dir);
  const std::string app_content = detail::app_log_section(log_dir);

  detail::AuditFilters f;
  // The trimmed values serve both the query and the form shown again, and a filter of blanks alone
  // counts as none.
  f.user = core::trim(request.arg_or("user"));
  f.action = core::trim(request.arg_or("action"));
  f.success = core::trim(request.arg_or("success"));
  f.from = core::trim(request.arg_or("from"));
  f.to = core::trim(request.arg_or("to"));

  core::json audit_rows = core::json::array();
  core::json audit_users = core::json::array();
  core::json audit_actions = core::json::array();
  try {
    // The lease lives only as long as the try block, so it ends before the page is rendered.
    auto conn = appdb::app_db_lease();
    // The two option lists ignore the active filters, so another user or action can be picked
    // directly.
    auto users = conn.exec("SELECT DISTINCT user_name FROM audit_log WHERE user_name IS NOT NULL ORDER BY user_name");
    for (std::size_t i = 0; i < users.rows(); ++i)
      if (users.at(i, 0) && !users.at(i, 0)->empty()) audit_users.push_back(*users.at(i, 0));
    auto actions = conn.exec("SELECT DISTINCT action_type FROM audit_log ORDER BY action_type");
    for (std::size_t i = 0; i < actions.rows(); ++i)
      if (actions.at(i, 0) && !actions.at(i, 0)->empty()) audit_actions.push_back(*actions.at(i, 0));
    auto [sql, values] = detail::audit_listing_sql(f);
    std::vector<appdb::PgParam> params(values.begin(), values.end());
    auto rows = conn.exec(sql, params);
    for (std::size_t i = 0; i < rows.rows(); ++i) {
      core::json success;
      // success stays JSON null when the column is NULL; then success_true and success_false below
      // are both false, which gives the template a third state.
      if (rows.at(i, 5)) success = (*rows.at(i, 5) == "t" || *rows.at(i, 5) == "true");
      audit_rows.push_back(core::json{{"timestamp", text_or_null(rows.at(i, 0))},
                                      {"timestamp_text", rows.at(i, 0) ? display_stored_time(*rows.at(i, 0)) : ""},
                                      {"user_name", text_or_null(rows.at(i, 1))},
                                      {"ip_address", text_or_null(rows.at(i, 2))},
                                      {"action_type", text_or_null(rows.at(i, 3))},
                                      {"action_text", audit_action_text(page_language(request), rows.at(i, 3).value_or(""))},
                                      {"details", text_or_null(rows.at(i, 4))},
                                      {"success", success},
                                      {"success_true", success.is_boolean() && success.get<bool>()},
                                      {"success_false", success.is_boolean() && !success.get<bool>()}});
    }
  } catch (const std::exception& e) {
    core::log_warning("logs: błąd odczytu audit_log: {}", e.what());
    // Drops rows gathered before the failure, so a partial listing is not shown as complete.
    // Option lists already read are kept.
    audit_rows = core::json::array();
  }

  core::json filters{{"user", f.user}, {"action", f.action}, {"success", f.success}, {"from", f.from}, {"to", f.to}};
  // Option lists with their selected state, for the filter form.
  core::json user_options = core::json::array();
  // A filter value missing from the list leaves every option unselected, while the query still
  // applies it.
  for (const auto& u : audit_users) user_options.push_back({{"value", u}, {"selected", u == f.user}});
  core::json action_options = core::json::array();
  for (const auto& a : audit_actions)
    action_options.push_back({{"value", a},
                              {"label", audit_action_text(page_language(request), a.get<std::string>())},
                              {"selected", a == f.action}});

  return render(request, "logs.html",
                core::json{{"page_title_key", "Logs"},
                           {"error_content", error_content},
                           {"app_content", app_content},
                           {"audit_rows", audit_rows},
                           {"audit_users", audit_users},
                           {"audit_actions", audit_actions},
                           {"audit_filters", filters},
                           {"user_options", user_options},
                           {"action_options", action_options},
                           {"success_is_1", f.success == "1"},
                           {"success_is_0", f.success == "0"},
                           {"has_audit_rows", !audit_rows.empty()}});
}

// An address of its own for the application part of the log page. Access is checked before the
// redirect, and logs() checks it again.
Response app_log(Request& request) {
  if (auto r = check_logs_access(request)) return std::move(*r);
  return redirect(url_for("logs") + "#app");
}

Response error_log(Request& request) {
  if (auto r = check_logs_access(request)) return std::move(*r);
  return redirect(url_for("logs") + "#errors");
}

}  // namespace

void register_log_routes(Router& router) {
  router.set_view("logs", &logs);
  router.set_view("app_log", &app_log);
  router.set_view("error_log", &error_log);
}

}  // namespace quorvane::web::general
