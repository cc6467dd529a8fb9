// Connections page: the live sessions of the registered database servers,
// and the ending of one of them.
//
// GET /connections_ui shows the page; GET /api/connections_servers lists the
// servers the signed-in user may see; GET /connections lists the sessions
// open on them right now (PostgreSQL, MySQL and SQL Server alike), grouped by
// server and database and narrowed by server and search text; POST
// /kill_connection ends one session, on a registered server or on the
// default PostgreSQL server of the runtime settings. Every request opens its
// own connections and keeps no state.
//
// Who may end what: an administrator any session anywhere; anyone else only
// a session on a server they may see, in a database they may work on, as
// the server itself reports it, and never a PostgreSQL backend the listing
// hides (no database, the maintenance database, the application database).
// A session in no database is the whole server's: as in the listing, a user
// whose databases are narrowed may not end it.
// Every right is checked before anything is ended.
//
// The engine adapters and record look-ups go through ConnectionsServices,
// so that a test can stand in for a server the machine does not have.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/base.hpp"
#include "web/http.hpp"

namespace quorvane::web::connection_views {

// ---- Services ----

struct ConnectionsServices {
  // The adapter of an engine for one server (db_engines::get_adapter).
  std::function<std::unique_ptr<db_engines::DatabaseAdapter>(std::optional<std::string_view> engine,
                                                             std::optional<db_engines::ServerCredentials> creds)>
      make_adapter;
  // The connection record of a registered server (repo::get_server_credentials).
  std::function<std::optional<db_engines::ServerCredentials>(std::int64_t server_id)> get_server_credentials;
  // The database of PostgreSQL backend `pid` as the server reports it (the
  // empty text for a backend without one); nothing when no such backend
  // runs. Throws on connection failures.
  std::function<std::optional<std::string>(const db_engines::ServerCredentials& creds, long long pid)>
      pg_backend_database;
  // The id the other routes take for the default server
  // (appdb::get_default_server_id).
  std::function<std::optional<std::int64_t>()> default_server_id;
};

// The services in use; reset puts the real ones back.
ConnectionsServices& connections_services();
void reset_connections_services();

// ---- Views ----

// Sets the views of connections_ui, api_connections_servers, connections,
// kill_connection and create_test_db.
void register_routes(Router& router);

Response connections_ui(Request& request);
Response api_connections_servers(Request& request);
Response connections(Request& request);
Response kill_connection(Request& request);
// POST /create_test_db (web/connections/test_database_views.cpp).
Response create_test_db(Request& request);

namespace detail {

// The `since` text of a session start: "YYYY-MM-DD HH:MM:SS" for a date-time
// text (fraction and zone dropped, "T" read as the blank), a date alone at
// midnight, any other text unchanged, the empty text for none.
std::string since_text(const std::optional<std::string>& started_at);

// The label of a server entry: "<name> [<ENGINE>] (<address>)".
std::string server_label(const std::string& name, const std::string& stored_engine, const std::string& host,
                         long long port, const std::string& instance);

// The session id of a request value: a JSON number's integer part, or a
// text holding a whole decimal number (blanks around it allowed). Throws
// core::InvalidValueError otherwise.
long long pid_from_value(const core::json& value);

// True for the PostgreSQL databases whose sessions the listing never shows:
// "postgres", "Quorvane" and the configured application database.
bool is_hidden_pg_database(std::string_view database);

}  // namespace detail

}  // namespace quorvane::web::connection_views
