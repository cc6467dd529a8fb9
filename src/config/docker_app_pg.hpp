// Container application-database file `app_pg.json`.
//
// Inside a container the literal configuration file is not read; the setup
// wizard keeps the chosen application-database connection (host, port, user,
// password) in `app_pg.json` in the data volume, and every start inside a
// container lays it over SERVER, PG_PORT, PG_ADMIN_USER and PGPASSWORD and
// the matching QUORV_ environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvane::config {

// The port argument of the writer: an integer, text of an integer, or absent.
using PortArg = std::variant<std::monostate, std::int64_t, double, std::string>;

// QUORV_DATA_DIR (trimmed) joined with "app_pg.json"; "" when blank or absent.
std::string docker_app_pg_path();

// Writes the file (one line, byte-exact, mode 0600, via "<path>.tmp" and a
// rename). Does nothing without a location. Throws core::InvalidValueError
// for a port that is not an integer (before any file is written) and
// core::OsError when the folder or file cannot be written.
void persist_docker_app_pg(const std::optional<std::string>& host, const PortArg& port,
                           const std::optional<std::string>& password,
                           const std::optional<std::string>& user = std::string("postgres"));

// The exact text the writer puts in the file for these values.
std::string docker_app_pg_json(const std::optional<std::string>& host, const PortArg& port,
                               const std::optional<std::string>& password,
                               const std::optional<std::string>& user = std::string("postgres"));

// Applies the file to the configuration values and the environment. Never
// reports an error: a missing or malformed file changes nothing.
void apply_docker_app_pg_file();

}  // namespace quorvane::config
