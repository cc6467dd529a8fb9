// Server records: the registered database servers of the application
// database.
//
// Three lookups turn a server id into its connection record, its display
// name and its engine name. Each call reads the current row of `db_servers`
// over its own connection (appdb::app_db_connect with a 5-second connect
// time-out), closes it on every path and caches nothing, so a change saved
// on the settings page shows at the next call. None of them throws: a
// failure is a missing result (and, for the credentials and the engine, a
// warning line naming the id).
#pragma once

#include <optional>
#include <string>

#include "db_engines/base.hpp"
#include "repo/record_id.hpp"

namespace quorvane::repo {

// Connect time-out of every record lookup, in seconds.
inline constexpr int kLookupConnectTimeoutSec = 5;

// ---- Functions ----

// The connection record of a server: host as stored (not trimmed; empty for
// NULL), port (5432 for NULL or 0, decimal text), user name as stored
// ("postgres" for NULL or empty), the password decrypted with the
// installation key (not trimmed), engine trimmed and lower-cased ("postgres"
// for NULL or empty) and instance trimmed. Nothing for a missing row, an id
// that is not an integer, an unreachable database or an undecryptable
// password (all but the missing row log "get_server_credentials(<id>): ...").
std::optional<db_engines::ServerCredentials> get_server_credentials(const RecordId& server_id);

// The display name trimmed; "Serwer <id>" for a NULL or empty name; nothing
// for a missing row or any failure (silent).
std::optional<std::string> get_server_name(const RecordId& server_id);

// The engine name trimmed and lower-cased ("postgres" for NULL or empty);
// nothing for a missing row, or on failure with the warning
// "get_server_engine(<id>): ...".
std::optional<std::string> get_server_engine(const RecordId& server_id);

}  // namespace quorvane::repo
