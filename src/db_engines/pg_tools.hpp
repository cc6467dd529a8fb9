// Application-side access to the PostgreSQL client programs.
//
// The program's one way to pg_dump, psql, pg_dumpall and pg_restore: for the
// server an operation works on (or, without one, the active database server
// of the settings) it gathers the connection values and the stored client
// settings, lets resolve_pg_tools choose the client that fits the server,
// and hands out the tool paths, a per-child environment carrying the
// server's password, and a translated line telling which pg_dump was chosen.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/translations.hpp"
#include "core/json.hpp"
#include "db_engines/base.hpp"
#include "db_engines/pg_tool_selector.hpp"

namespace quorvane::db_engines {

// The tool resolution for `creds` (the active server when absent or empty).
ToolResolution pg_tools(const std::optional<ServerCredentials>& creds = std::nullopt,
                        std::optional<long long> server_id = std::nullopt);

// The path of one program ("psql", "pg_restore" ... ".exe" stripped from the
// name); the pg_dump path for any other name.
std::string pg_executable(std::string_view name, const std::optional<ServerCredentials>& creds = std::nullopt,
                          std::optional<long long> server_id = std::nullopt);
std::string pg_dumpall_executable(const std::optional<ServerCredentials>& creds = std::nullopt,
                                  std::optional<long long> server_id = std::nullopt);

// Runs `program --version` through the file-system view the resolution uses
// (a test's view, else the real one); nothing when it cannot be run.
std::optional<ProgramOutput> pg_tool_version_output(const std::string& program);

// Seconds a PostgreSQL client child waits for its connection.
inline constexpr const char* kPgClientConnectTimeout = "15";

// The environment of exactly one PostgreSQL client child: the inherited
// variables of db_engines/client_env.hpp, PGPASSWORD set to `password` (empty
// when absent), PGCLIENTENCODING "UTF8" and PGCONNECT_TIMEOUT
// kPgClientConnectTimeout (a server that does not answer ends the client
// instead of holding it forever); nothing of the console's own
// (QUORV_*) settings. Use it as the child's whole environment
// (set_child_environment). The process environment is never changed.
std::map<std::string, std::string> pg_subprocess_env(const std::optional<std::string>& password = std::nullopt);

// The translated line naming the chosen pg_dump and why, also logged at
// INFO; empty when the server's version is not known.
std::string log_pg_tool_selection(const std::optional<ServerCredentials>& creds = std::nullopt,
                                  std::optional<long long> server_id = std::nullopt);

// What the settings page's client probe shows for one server.
struct PgClientProbe {
  std::optional<int> server_major;
  std::optional<int> server_minor;
  std::optional<int> client_major;
  std::string selection_reason;
  std::vector<int> available_majors;
  std::string pg_dump;
  std::string psql;
  std::string pg_dumpall;
  std::string pg_restore;
  std::string message;
  bool ok = true;  // false only for "no_compatible_client"
};
void to_json(core::json& j, const PgClientProbe& p);

PgClientProbe pg_probe_for_creds(const ServerCredentials& creds, std::optional<long long> server_id = std::nullopt);

// The installed clients, described for the settings page.
ClientsDescription pg_clients_status();

// True when QUORV_IGNORE_CONFIG_LOCAL is exactly "1" or /.dockerenv is a
// regular file (tested anew at every call).
bool docker_lab_runtime();

// True when a stored client path looks like a Windows path (".exe" in any
// case, or "Program Files" / "program files" as written).
bool stored_pg_path_looks_windows(const std::optional<std::string>& path);

// The translation of a progress or status message in the current task's
// language. The job registry installs its own at start-up; until then texts
// come in the default language.
using TaskMessageFunction = std::function<std::string(std::string_view key, const config::TextArgs& args)>;
void set_task_message_function(TaskMessageFunction fn);
std::string task_message(std::string_view key, const config::TextArgs& args);

// The templates of the choice line (English texts and translation keys).
inline constexpr const char* kPgChoiceNoCompatible =
    "PostgreSQL server {srv}.x — no pg_dump client >= {srv} (available: {avail}). Reinstall the application "
    "(client tools should be bundled) or contact support.";
inline constexpr const char* kPgChoiceExact = "PostgreSQL server {srv}.x → using pg_dump {client} (matching major version).";
inline constexpr const char* kPgChoiceNewer =
    "PostgreSQL server {srv}.x → using pg_dump {client} (newer client; available: {avail}).";
inline constexpr const char* kPgChoiceDefault = "PostgreSQL → using pg_dump {client} (default selection).";

// The choice line of a resolution (empty without a server major).
std::string pg_tool_selection_line(const ToolResolution& r);

namespace detail {
// The connection values pg_tools hands to the resolution.
struct PgToolTarget {
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
};
PgToolTarget pg_tool_target(const std::optional<ServerCredentials>& creds);
// Replaces the file-system view used by pg_tools (tests); nullptr restores
// the real one.
void set_pg_tools_file_system(const ClientFileSystem* fs);
}  // namespace detail

}  // namespace quorvane::db_engines
