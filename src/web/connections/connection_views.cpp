// Connections page, server list, session listing and session ending.
#include "web/connections/connection_views.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <vector>

#include "appdb/default_server.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/pg_driver.hpp"
#include "db_engines/postgres.hpp"
#include "db_engines/preflight.hpp"
#include "repo/record_id.hpp"
#include "repo/server_records.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/display.hpp"
#include "web/operations/job_rights.hpp"
#include "web/session.hpp"

namespace quorvane::web::connection_views {

namespace {

// Marks a session that is in no database. The listing and kill_connection treat it like an empty
// database name, so it has to stay equal to the text the adapters put in SessionRow::database.
constexpr const char* kNoDb = "(no-db)";
constexpr const char* kDatabaseRefused = "Brak uprawnień do tej bazy.";

std::optional<db_engines::ServerCredentials> real_server_credentials(std::int64_t server_id) {
  return repo::get_server_credentials(repo::RecordId(server_id));
}

// pg_stat_activity covers the whole server, so a session opened on "postgres" can look up a
// backend of any database. The pid travels as a text parameter and is cast in the query.
std::optional<std::string> real_pg_backend_database(const db_engines::ServerCredentials& creds, long long pid) {
  const db_engines::PostgresAdapter adapter(creds);
  auto session = db_engines::PgSession::open(adapter.connection_params("postgres", 4));
  const auto rows = session.exec("SELECT datname FROM pg_stat_activity WHERE pid=$1::integer", {std::to_string(pid)});
  session.close();
  // Two results are kept apart: nullopt means no backend has this pid, while an empty string means
  // the backend exists but its datname is NULL, as for a background process. kill_connection
  // refuses both for a user who is not an administrator.
  if (rows.rows.empty() || rows.rows.front().empty()) return std::nullopt;
  return rows.rows.front().front().value_or("");
}

ConnectionsServices real_services() {
  ConnectionsServices s;
  s.make_adapter = [](std::optional<std::string_view> engine, std::optional<db_engines::ServerCredentials> creds) {
    return db_engines::get_adapter(engine, std::move(creds));
  };
  s.get_server_credentials = &real_server_credentials;
  s.pg_backend_database = &real_pg_backend_database;
  s.default_server_id = [] { return appdb::get_default_server_id(); };
  return s;
}

// Every caller gets a reference to the same object, built on first use. A function replaced
// through connections_services() therefore serves later requests too, until
// reset_connections_services() assigns the real set again.
ConnectionsServices& services_instance() {
  static ConnectionsServices services = real_services();
  return services;
}

core::json unauthorized() { return core::json{{"error", "Brak autoryzacji"}}; }
core::json forbidden() { return core::json{{"error", "Brak uprawnień"}}; }

// The session's allowed_servers when it restricts (a non-empty list).
const core::json* restricting_server_list(const core::json& permissions) {
  // A null result means "no restriction": permissions that are no object, a missing key, a value
  // that is no array and an empty list all end there. Otherwise the pointer leads into
  // `permissions`, so the caller must keep that value alive while using it.
  if (!permissions.is_object()) return nullptr;
  auto it = permissions.find("allowed_servers");
  if (it == permissions.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// Entries are compared as numbers: 3 and 3.0 both match id 3, the text "3" matches nothing.
bool list_holds_id(const core::json& list, std::int64_t id) {
  return std::any_of(list.begin(), list.end(), [&](const core::json& e) {
    if (e.is_number_integer()) return e.get<std::int64_t>() == id;
    if (e.is_number_unsigned()) return id >= 0 && e.get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    if (e.is_number_float()) return e.get<double>() == static_cast<double>(id);
    return false;
  });
}

std::string text_or_empty(const std::optional<std::string>& v) { return v.value_or(""); }

core::json text_or_null(const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); }

std::int64_t cell_int(const std::optional<std::string>& cell, std::int64_t fallback) {
  // Only NULL and blank cells take the fallback; any other text is handed to python_int.
  if (!cell || core::trim(*cell).empty()) return fallback;
  return core::python_int(*cell);
}

// One row of db_servers as the listing uses it.
struct ServerRow {
  std::int64_t id = 0;
  std::string name;
  std::string host;
  std::int64_t port = 5432;
  std::string username;
  // Still encrypted, as stored; connections() decrypts it only when it fills the credentials for
  // the adapter.
  std::optional<std::string> password_token;
  std::string engine;
  std::string instance;
};

// Cells are read by position, so the column order of the SELECT in connections() and the indexes 0
// to 7 here have to change together.
ServerRow normalized_server_row(const appdb::PgResult& r, std::size_t i) {
  ServerRow s;
  s.id = core::python_int(r.at(i, 0).value_or(""));
  const std::string stored_name = text_or_empty(r.at(i, 1));
  s.name = core::trim(stored_name.empty() ? "Server " + std::to_string(s.id) : stored_name);
  s.host = text_or_empty(r.at(i, 2));
  if (s.host.empty()) s.host = "127.0.0.1";
  s.port = cell_int(r.at(i, 3), 0);
  // cell_int gives 0 for a NULL or blank port, so a missing port and a stored 0 are both replaced
  // here.
  if (s.port == 0) s.port = 5432;
  s.username = text_or_empty(r.at(i, 4));
  if (s.username.empty()) s.username = "postgres";
  s.password_token = r.bytes(i, 5);
  // Trimmed and lower-cased so that " Postgres " and "postgres" select the same adapter.
  s.engine = core::unicode_lower(core::trim(text_or_empty(r.at(i, 6))));
  if (s.engine.empty()) s.engine = "postgres";
  s.instance = core::trim(text_or_empty(r.at(i, 7)));
  return s;
}

// A request value as Python's str() would write it (for the digit test of
// server_id).
std::string value_text(const core::json& v) {
  // Only text and whole numbers can pass the digit test that follows in kill_connection: 5 becomes
  // "5", whereas 5.0 becomes "5.0", true becomes "True" and -5 keeps its sign.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// A JSON value that Python would take as false (the body then falls back
// to the form).
bool json_falsy(const core::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  // An empty object counts as false as well, so a body of {} makes kill_connection read the form
  // fields.
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

}  // namespace

ConnectionsServices& connections_services() { return services_instance(); }
void reset_connections_services() { services_instance() = real_services(); }

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace detail {

namespace {

// Whether `text` holds `n` ASCII digits from `from` on.
bool digits_in(const std::string& text, std::size_t from, std::size_t n) {
  // The length is tested first because the iterators below would otherwise run past the end of the
  // text.
  if (from + n > text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(from + n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Works in stages and gives up early: text that does not begin with a date is returned unchanged,
// a bare date gets midnight, and a full date and time loses its fraction and is moved to the
// application zone if it carries an offset. "2024-05-01" gives "2024-05-01 00:00:00".
std::string since_text(const std::optional<std::string>& started_at) {
  if (!started_at || started_at->empty()) return "";
  const std::string& t = *started_at;
  auto digits = [&](std::size_t from, std::size_t n) {
    if (from + n > t.size()) return false;
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(from + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  // The size test stands before t[4] and t[7] so that those reads stay inside the text. Only the
  // shape is checked, not the calendar: month 13 would pass.
  const bool date = digits(0, 4) && t.size() >= 10 && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2);
  if (!date) return t;
  if (t.size() == 10) return t + " 00:00:00";
  const bool time = t.size() >= 19 && (t[10] == ' ' || t[10] == 'T') && digits(11, 2) && t[13] == ':' &&
                    digits(14, 2) && t[16] == ':' && digits(17, 2);
  if (!time) return t;
  // The first 19 characters are date and time to the second; the next line turns an ISO "T" at
  // position 10 into a blank, so both spellings look alike in the listing.
  std::string out = t.substr(0, 19);
  out[10] = ' ';
  // The rest: an optional fraction, then an optional offset.
  std::size_t rest = 19;
  // Skips the fraction without keeping it: for "2024-05-01 10:20:30.123+02" the scan stops at "+",
  // leaving "+02" as the zone.
  if (rest < t.size() && t[rest] == '.') {
    ++rest;
    while (rest < t.size() && t[rest] >= '0' && t[rest] <= '9') ++rest;
  }
  const std::string zone = t.substr(rest);
  // An instant with its offset is shown in the application zone; a wall time
  // without one (a server's own clock, zone unknown) is shown as it stands.
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-' || zone[0] == 'Z')) {
    // The offset as ISO 8601 writes it in full: "+01" and "+0100" are "+01:00".
    std::string offset = zone == "Z" ? "+0000" : core::replace_all(zone, ":", "");
    // Colons are already gone, so three characters mean a sign and hours only: "+02" becomes
    // "+0200", and the insert at position 3 below makes it "+02:00".
    if (offset.size() == 3) offset += "00";
    // An offset of any other shape is not converted; the wall time is shown without it.
    if (offset.size() != 5 || !digits_in(offset, 1, 4)) return out;
    offset.insert(3, ":");
    const std::string instant = out + offset;
    const std::string shown = display_stored_time(instant);
    // Getting the same text back is taken to mean that nothing was converted; the wall time is
    // then shown without its offset.
    return shown == instant ? out : shown;
  }
  return out;
}

std::string server_label(const std::string& name, const std::string& stored_engine, const std::string& host,
                         long long port, const std::string& instance) {
  // The normalized engine serves only the comparison below; the label itself shows the stored
  // spelling in capitals.
  const std::string engine = core::unicode_lower(core::trim(stored_engine));
  std::string address;
  // An mssql server with an instance is addressed by that instance and its port is left out: host
  // "db1" and instance "SALES" give "db1\SALES". Without an instance it is shown as host and port
  // like the others.
  if (engine == "mssql" && !instance.empty())
    address = host + "\\" + instance;
  else
    address = host + ":" + std::to_string(port);
  const std::string shown_engine = core::unicode_upper(stored_engine.empty() ? std::string("postgres") : stored_engine);
  return name + " [" + shown_engine + "] (" + address + ")";
}

long long pid_from_value(const core::json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      throw core::InvalidValueError("pid out of range: " + value.dump());
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    // The fraction is cut off, so 12.9 means pid 12. The range is tested before the cast because
    // converting NaN, infinity or a value outside long long is undefined behaviour; the limit
    // 9.0e18 lies just below the largest long long.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) throw core::InvalidValueError("pid out of range: " + value.dump());
    return static_cast<long long>(d);
  }
  // Form fields arrive here as text, as do pids quoted in JSON.
  if (value.is_string()) return core::python_int(value.get<std::string>());
  // Booleans, null, arrays and objects end here; kill_connection has already answered a null or
  // missing pid before it calls this.
  throw core::InvalidValueError("invalid pid: " + value.dump());
}

// kill_connection uses this to keep users who are not administrators away from sessions in the
// maintenance database and the application's own databases. Names are compared exactly, including
// case.
bool is_hidden_pg_database(std::string_view database) {
  return database == "postgres" || database == db_engines::APP_METADATA_DB ||
         database == db_engines::application_db_name();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

Response connections_ui(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_connections")) return *refused;
  return render(request, "connections.html", core::json{{"page_title_key", "Connections"}});
}

Response api_connections_servers(Request& request) {
  // Sign-in is tested before the section right, so a visitor without a session gets 401 and a
  // signed-in user without the right gets 403.
  if (!auth::is_signed_in(request)) return json_response(unauthorized(), 401);
  if (!auth::can_access_section(request, "can_connections")) return json_response(forbidden(), 403);
  core::json servers = core::json::array();
  try {
    appdb::PgResult r;
    {
      // The inner block ends the lease as soon as the rows are copied into `r`, so no application
      // database connection is held during the rights checks.
      auto conn = appdb::app_db_lease();
      r = conn.exec(
          "SELECT id, name, host, port, COALESCE(engine, 'postgres'), COALESCE(instance, '') FROM db_servers "
          "ORDER BY name, id");
    }
    // A limited user sees only the servers its rights reach.
    const bool limited = auth::is_limited_to_some_databases(request) && !auth::effective_session_is_admin(request);
    for (std::size_t i = 0; i < r.rows(); ++i) {
      const std::int64_t id = core::python_int(r.at(i, 0).value_or(""));
      // An administrator is never "limited", so this filter leaves the whole list to them.
      if (limited && !auth::can_reach_server(request, id)) continue;
      const std::string stored_name = text_or_empty(r.at(i, 1));
      const std::string name = stored_name.empty() ? "Server " + std::to_string(id) : core::trim(stored_name);
      const std::string stored_engine = text_or_empty(r.at(i, 4));
      std::string engine = core::unicode_lower(core::trim(stored_engine));
      if (engine.empty()) engine = "postgres";
      const std::string host = text_or_empty(r.at(i, 2));
      const long long port = cell_int(r.at(i, 3), 0);
      const std::string instance = core::trim(text_or_empty(r.at(i, 5)));
      // `engine` is the normalized name for programs, while the label is built from the engine as
      // stored.
      servers.push_back({{"id", id},
                         {"name", name},
                         {"engine", engine},
                         {"label", detail::server_label(name, stored_engine, host, port, instance)}});
    }
  } catch (const std::exception& e) {
    // A failure is only logged: the answer keeps "ok" true and carries the servers gathered up to
    // that point.
    core::log_warning("api_connections_servers: {}", e.what());
  }
  return json_response(core::json{{"ok", true}, {"servers", servers}});
}

Response connections(Request& request) {
  // Refusals carry an empty object, the same shape as a listing without groups, so a reader that
  // walks the groups finds none.
  if (!auth::is_signed_in(request)) return json_response(core::json::object(), 401);
  if (!auth::can_access_section(request, "can_connections")) return json_response(core::json::object(), 403);
  core::json answer = core::json::object();
  try {
    // A server_id of digits narrows the listing (one too long for a number
    // names no server); any other value is ignored.
    bool filter = false;
    std::optional<std::int64_t> wanted;
    if (auto raw = request.arg("server_id"); raw && core::is_ascii_digits(*raw)) {
      filter = true;
      wanted = core::parse_python_int(*raw);
    }
    const std::string q = core::unicode_lower(core::trim(request.arg_or("q")));

    appdb::PgResult r;
    {
      // The lease ends with this block, before the loop contacts the listed servers. A slow or
      // unreachable server therefore does not keep an application database connection occupied.
      auto conn = appdb::app_db_lease();
      r = conn.exec(
          "SELECT id, name, host, port, username, password, COALESCE(engine, 'postgres'), COALESCE(instance, '') "
          "FROM db_servers ORDER BY name, id");
    }
    const bool limited = auth::is_limited_to_some_databases(request) && !auth::effective_session_is_admin(request);

    const ConnectionsServices& services = connections_services();
    for (std::size_t i = 0; i < r.rows(); ++i) {
      const ServerRow server = normalized_server_row(r, i);
      // Servers out of reach are skipped before their password is decrypted or a connection is
      // tried.
      if (limited && !auth::can_reach_server(request, server.id)) continue;
      // Sessions on no database are the whole server's: a user whose
      // databases are narrowed does not see them.
      const bool whole_server = !limited || !auth::get_user_allowed_databases(request);
      // A server_id with too many digits sets `filter` but leaves `wanted` empty; this test then
      // skips every server instead of listing them all.
      if (filter && (!wanted || *wanted != server.id)) continue;

      // Declared outside the try so that the rows outlive it; the inner catch covers only
      // decryption, the adapter and its query.
      std::vector<db_engines::SessionRow> rows;
      try {
        db_engines::ServerCredentials creds;
        creds.host = server.host;
        creds.port = std::to_string(server.port);
        creds.username = server.username;
        creds.password =
            server.password_token && !server.password_token->empty() ? appdb::decrypt_value(*server.password_token) : "";
        creds.instance = server.instance;
        auto adapter = services.make_adapter(server.engine, creds);
        rows = adapter->list_active_connections();
      } catch (const std::exception& e) {
        // One server that fails is logged and left out, and the listing goes on with the next one.
        core::log_warning("connections: server_id={} {}: {}", server.id, server.name, e.what());
        continue;
      }

      for (const auto& row : rows) {
        // Sessions without a database cannot be judged by can_access_database, so they follow
        // `whole_server`; the others need the right to their database on this particular server.
        if (row.database.empty() || row.database == kNoDb) {
          if (!whole_server) continue;
        } else if (!auth::can_access_database(request, row.database, server.id)) {
          continue;
        }
        // Computed before the search because the search covers the time in the form the page
        // shows, not the raw value.
        const std::string since = detail::since_text(row.started_at);
        if (!q.empty()) {
          // The fields are joined with blanks before the search, so a query may span neighbours:
          // "sales anna" finds user anna in database sales. Both sides are lower-cased, which
          // makes the search ignore case.
          const std::vector<std::string> parts = {server.name,
                                                  server.host,
                                                  server.engine,
                                                  row.database,
                                                  text_or_empty(row.user),
                                                  text_or_empty(row.client_address),
                                                  text_or_empty(row.application_name),
                                                  text_or_empty(row.state),
                                                  since};
          if (core::unicode_lower(core::join(parts, " ")).find(q) == std::string::npos) continue;
        }
        // NULL and empty client addresses become the same empty text here and are listed as
        // "local".
        const std::string client = text_or_empty(row.client_address);
        core::json entry = {{"pid", row.pid},
                            {"server_id", server.id},
                            {"server_engine", server.engine},
                            {"database", row.database},
                            {"user", text_or_null(row.user)},
                            {"ip", client.empty() ? std::string("local") : client},
                            {"app", text_or_null(row.application_name)},
                            {"state", text_or_null(row.state)},
                            {"since", since}};
        // Sessions are grouped by server and database under a key such as "Main (db1:5432) /
        // sales". Records that agree in name, host and port share their groups.
        const std::string key =
            server.name + " (" + server.host + ":" + std::to_string(server.port) + ") / " + row.database;
        // operator[] adds a null value for a key seen for the first time; the next line turns it
        // into an array before the push.
        auto& group = answer[key];
        if (group.is_null()) group = core::json::array();
        group.push_back(std::move(entry));
      }
    }
  } catch (const std::exception& e) {
    // Unlike a failure of one server, an error that reaches this point drops the groups collected
    // so far, and the answer is an empty object.
    core::log_error("Błąd pobierania połączeń: {}", e.what());
    return json_response(core::json::object());
  }
  try {
    // A group counts as local when its first entry has server_id 1; all the other groups are
    // reported as remote.
    std::size_t local = 0;
    for (const auto& [key, group] : answer.items())
      if (!group.empty() && group.front().value("server_id", std::int64_t{0}) == 1) ++local;
    const core::json user = request.session().get("user");
    const core::json role = request.session().get("role");
    core::log_info("connections endpoint: user={} role={} total_groups={} local_groups={} remote_groups={}",
                   user.is_string() ? user.get<std::string>() : "None",
                   role.is_string() ? role.get<std::string>() : "None", answer.size(), local,
                   answer.size() - local);
  } catch (const std::exception&) {
    // The summary line is a diagnostic only.
  }
  return json_response(answer);
}

// Runs in a fixed order: read the input, find the server record, check the rights, and only then
// end the session. For a user who is not an administrator the rights depend on the database the
// server reports for the pid, not on what the request says.
Response kill_connection(Request& request) {
  if (!auth::is_signed_in(request)) return json_response(unauthorized(), 401);
  if (!auth::can_access_section(request, "can_connections")) return json_response(forbidden(), 403);
  try {
    // The JSON object of the body, else the form fields.
    std::optional<core::json> body = request.json();
    const bool use_json = body && !json_falsy(*body);
    // A non-empty body that is no object, such as [1] or 5, is refused here and does not fall back
    // to the form.
    if (use_json && !body->is_object())
      throw core::InvalidValueError("Nieprawidłowe dane żądania: oczekiwano obiektu JSON.");
    // Gives both sources one form: a JSON null counts as missing, and a form value is wrapped as
    // JSON text, so the code below need not know where a field came from.
    auto field = [&](const char* name) -> std::optional<core::json> {
      if (use_json) {
        auto it = body->find(name);
        if (it == body->end() || it->is_null()) return std::nullopt;
        return *it;
      }
      if (auto v = request.form(name)) return core::json(*v);
      return std::nullopt;
    };

    const auto pid_value = field("pid");
    if (!pid_value) return json_error("Brak parametru pid", 400);
    const long long pid = detail::pid_from_value(*pid_value);

    std::optional<std::int64_t> server_identity;
    if (const auto raw = field("server_id")) {
      const std::string text = core::trim(value_text(*raw));
      // Text that is not all digits leaves server_identity empty, which later selects the active
      // server. Digits too long for 64 bits name no record and are answered with 404 instead.
      if (core::is_ascii_digits(text)) {
        server_identity = core::parse_python_int(text);
        if (!server_identity) return json_error("Nie znaleziono konfiguracji serwera.", 404);
      }
    }
    // This is only what the client claims. It can lead to a refusal below but never grants
    // anything, since the database found for the pid is checked separately.
    std::string db_name;
    if (const auto raw = field("db_name")) db_name = core::trim(value_text(*raw));

    const ConnectionsServices& services = connections_services();
    db_engines::ServerCredentials creds;
    std::string engine = "postgres";
    // Without a server id the active server as stored now is meant, by its
    // record (its engine and address), never the application database's.
    if (!server_identity) {
      server_identity = operations::resolve_run_server(std::nullopt);
      if (!server_identity) return json_error(operations::no_server_message(request), 400);
    }
    {
      // Read afresh for each request, also for the active server, so the engine and address always
      // come from the same record.
      auto record = services.get_server_credentials(*server_identity);
      if (!record) return json_error("Nie znaleziono konfiguracji serwera.", 404);
      creds = *record;
      engine = core::unicode_lower(core::trim(creds.engine));
      if (engine.empty()) engine = "postgres";
    }
    // Created before the rights checks because those list sessions through it for engines other
    // than postgres; nothing is ended until the last step.
    auto adapter = services.make_adapter(engine, creds);

    if (!auth::effective_session_is_admin(request)) {
      // The server must be one the user may see; the default server counts
      // by the id the other routes give it.
      const core::json permissions = request.session().get("permissions");
      // The pointer returned here leads into `permissions`, which is why that value is held in a
      // local variable for the whole block.
      if (const core::json* allowed = restricting_server_list(permissions)) {
        const std::optional<std::int64_t> visible_id =
            server_identity ? server_identity : services.default_server_id();
        if (!visible_id || !list_holds_id(*allowed, *visible_id)) return json_error(kDatabaseRefused, 403);
      }
      // An empty name and the no-database marker are no databases to check; such sessions are
      // decided by the rule further down.
      if (!db_name.empty() && db_name != kNoDb && !auth::can_access_database(request, db_name, server_identity))
        return json_error(kDatabaseRefused, 403);

      // The session's database as the server reports it.
      std::optional<std::string> session_db;
      // A pid says nothing about its database, so the server has to be asked. PostgreSQL answers
      // for the single pid, the other engines by a walk through their session list.
      try {
        if (engine == "postgres") {
          session_db = services.pg_backend_database(creds, pid);
        } else {
          for (const auto& row : adapter->list_active_connections()) {
            if (row.pid == pid) {
              session_db = row.database;
              break;
            }
          }
        }
      } catch (const std::exception& e) {
        core::log_warning("kill_connection: session lookup of pid {} failed: {}", pid, e.what());
        // A failed lookup ends like an unknown pid: session_db is empty and the next line refuses.
        // Without a known database there is no right to test.
        session_db.reset();
      }
      if (!session_db) return json_error(kDatabaseRefused, 403);
      // Stops PostgreSQL backends without a database and those in the hidden databases, even if
      // the user's database list would admit them.
      if (engine == "postgres" && (session_db->empty() || detail::is_hidden_pg_database(*session_db)))
        return json_error(kDatabaseRefused, 403);
      // The listing's rule: a session in no database is the whole server's,
      // which a user whose databases are narrowed does not reach.
      if (session_db->empty() || *session_db == kNoDb) {
        // Refused only when both hold: the user is limited and has a database list. A user
        // narrowed by servers alone may end such a session on a server that passed the check
        // above.
        if (auth::is_limited_to_some_databases(request) && auth::get_user_allowed_databases(request))
          return json_error(kDatabaseRefused, 403);
      } else if (!auth::can_access_database(request, *session_db, server_identity)) {
        return json_error(kDatabaseRefused, 403);
      }
    }

    // Administrators arrive here without a session lookup, so a pid that does not exist is first
    // noticed by this call; false is answered with 404.
    if (!adapter->terminate_connection(pid))
      return json_error("Połączenie " + std::to_string(pid) + " nie istnieje.", 404);
    return json_response(
        core::json{{"status", "OK"}, {"message", "Połączenie " + std::to_string(pid) + " zakończone."}});
  } catch (const HttpError&) {
    // Caught ahead of the general handler so that an HttpError keeps its own status instead of
    // becoming a 500.
    throw;
  } catch (const std::exception& e) {
    core::log_error("Błąd ubijania połączenia: {}", e.what());
    return json_error(e.what(), 500);
  }
}

// The router keeps each view under the text given here, so renaming a C++ function does not change
// the name it is registered by.
void register_routes(Router& router) {
  router.set_view("connections_ui", &connections_ui);
  router.set_view("api_connections_servers", &api_connections_servers);
  router.set_view("connections", &connections);
  router.set_view("kill_connection", &kill_connection);
  router.set_view("create_test_db", &create_test_db);
}

}  // namespace quorvane::web::connection_views
