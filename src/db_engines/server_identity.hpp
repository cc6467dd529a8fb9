// Server identity: what a database server is, whichever record reaches it.
//
// Two server records may reach one server (`localhost` and `127.0.0.1`, a
// host name and its address, one server registered twice), and work that
// must not overlap on one server (a target claim) has to see them as one.
// The address keys say where the console connects: the engine, each address
// a host name resolves to (the loopback addresses, `localhost` and this
// host's own addresses as one), a PostgreSQL socket folder by its real path,
// and the port (a SQL Server instance by its name). The identity is read from
// the server itself where it keeps one: PostgreSQL's system identifier,
// MySQL's server UUID, else (MariaDB) its host name, data folder and port.
// It makes one server reached at two addresses (a socket and TCP, a second
// name) one server too; it cannot be had while the server does not answer,
// so the address keys stand for the server in any case.
//
// Names as a server compares them: database_named_by tells which existing
// database of a list a name means on a server that folds letter case or not,
// database_named_on_server which one a name means on a given server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db_engines/base.hpp"

namespace quorvane::db_engines {

// ---- Functions ----

// The address keys of the server `creds` reach ("<engine>|<address>|<port>"),
// at least one, without duplicates. A host name is resolved now (a name
// that does not resolve stands as itself, in lower case). Never throws.
std::vector<std::string> server_address_keys(const ServerCredentials& creds);

// The identity the server gives of itself ("<engine>|sysid:...",
// "<engine>|uuid:...", "<engine>|instance:..."), read within `limit` (a
// connection of its own, closed after). Nothing when the server does not
// answer, refuses the look-up or has none; never throws.
std::optional<std::string> read_server_identity(const ServerCredentials& creds, std::chrono::milliseconds limit);

// True when the server compares database names without regard to letter
// case: MySQL with lower_case_table_names 1 or 2, SQL Server under a
// case-insensitive server collation; PostgreSQL never. Throws the driver's
// error when the server cannot be asked.
bool server_folds_database_names(const ServerCredentials& creds);

// The name among `existing` that `name` means on a server that folds letter
// case (`folds`) or not: the exact one first, else (folding) the one equal
// without regard to ASCII letter case. Nothing when none is.
std::optional<std::string> database_named_by(const std::string& name, const std::vector<std::string>& existing,
                                             bool folds);

// The existing database that `name` means on the server `creds` reach, as
// that server compares names, in the server's own spelling; nothing when
// there is none. `existing` is the server's list as just read. PostgreSQL
// compares exactly, MySQL as its lower_case_table_names says, SQL Server as
// the server itself answers for the name (its collation). The existence
// check of the pages and the runs both ask this. Throws the driver's error
// when the server cannot be asked.
std::optional<std::string> database_named_on_server(const ServerCredentials& creds, const std::string& name,
                                                    const std::vector<std::string>& existing);

namespace detail {
// Address keys of a host whose look-up the test gives (`resolved`: the
// addresses a name resolves to, as text; none: the real resolver).
std::vector<std::string> server_address_keys_with(const ServerCredentials& creds,
                                                  const std::optional<std::vector<std::string>>& resolved);
}  // namespace detail

}  // namespace quorvane::db_engines
