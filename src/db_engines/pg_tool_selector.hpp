// PostgreSQL client selection and tool resolution.
//
// For one server (or none) chooses the pg_dump, psql, pg_dumpall and
// pg_restore to run, under the rule that a client's major must be at least
// the server's: the server's own major when installed, else the nearest
// newer one; with no known server version, the newest client found. Also
// describes every installed client for the settings page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db_engines/pg_client_discovery.hpp"
#include "db_engines/pg_server_version.hpp"

namespace quorvane::db_engines {

// The tools chosen for one server and the facts behind the choice.
struct ToolResolution {
  std::string pg_dump;
  std::string psql;
  std::string pg_dumpall;
  std::string pg_restore;
  std::string bin_dir;
  std::optional<int> client_major;
  std::optional<int> server_major;
  std::optional<int> server_minor;
  std::string selection_reason;  // default_newest, exact_major, newer_client, no_compatible_client
  std::vector<int> available_majors;
};
void to_json(core::json& j, const ToolResolution& r);

// The named arguments of resolve_pg_tools.
struct ResolveToolsArgs {
  std::string base_dir;
  bool runtime_is_linux = true;
  std::optional<std::string> user_pg_bin;
  std::optional<std::string> user_pg_dumpall_path;  // Windows only
  std::optional<std::string> host;                  // absent/empty: no server version is asked
  std::optional<std::string> port;
  std::optional<std::string> user;                  // absent: no server version is asked
  std::optional<std::string> password;
  std::optional<long long> server_id;
  bool docker_lab = false;
  std::function<bool(const std::optional<std::string>&)> stored_pg_path_looks_windows;
};

// The chosen major, or nothing when no client is at least `server_major`.
std::optional<int> select_client_major(int server_major, const AvailableClients& available);

ToolResolution resolve_pg_tools(const ResolveToolsArgs& args,
                                const ClientFileSystem& fs = real_client_file_system());

// ---- Client descriptions ----

struct ClientDescription {
  int major = 0;
  std::string bin_dir;
  std::string pg_dump;
  std::optional<std::string> version_label;
};
struct ClientsDescription {
  std::string platform;  // "linux" or "windows"
  std::vector<ClientDescription> clients;
  std::vector<int> majors;
};
void to_json(core::json& j, const ClientsDescription& d);

ClientsDescription describe_available_clients(const std::string& base_dir, bool runtime_is_linux,
                                              const std::optional<std::string>& user_pg_bin = std::nullopt,
                                              bool include_program_files = true,
                                              const ClientFileSystem& fs = real_client_file_system());

}  // namespace quorvane::db_engines
