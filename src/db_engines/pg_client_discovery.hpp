// PostgreSQL client discovery.
//
// Finds the PostgreSQL client installations on the machine and the major
// version of each: a map from major to the folder holding that client's
// pg_dump. On Linux: /usr/lib/postgresql/<major>/bin and the pg_dump on the
// search path; on Windows: the program's own tools/postgres folders and
// C:\Program Files\PostgreSQL\<major>\bin; on both, the administrator's
// configured folder, which wins for its major. Answers are cached per
// argument set for the life of the process.
//
// The file system and the version runs are reached through ClientFileSystem,
// so that the Windows branch can be driven from fake folders anywhere.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::db_engines {

// Major version to client folder (the path as built or given).
using AvailableClients = std::map<int, std::string>;

// What a "--version" run printed.
struct ProgramOutput {
  int exit_code = 0;
  std::string out;  // decoded as UTF-8, invalid bytes replaced
  std::string err;
};

// The file-system view of discovery. Paths are texts in the platform's own
// form (backslashes on Windows).
class ClientFileSystem {
 public:
  virtual ~ClientFileSystem() = default;
  // True for an existing regular file (links followed).
  virtual bool is_regular_file(const std::string& path) const = 0;
  virtual bool is_directory(const std::string& path) const = 0;
  // Entry names in the file system's order; a listing error ends the list
  // (the entries read before it are returned).
  virtual std::vector<std::string> list_directory(const std::string& path) const = 0;
  // The first executable file (not a folder) of that name on the search
  // path, as found (links not resolved); nothing when there is none.
  virtual std::optional<std::string> find_on_search_path(const std::string& name) const = 0;
  // Runs `program --version` (8 s limit, no shell, the process's own
  // environment). Nothing when it cannot be started or passes the limit.
  virtual std::optional<ProgramOutput> run_version(const std::string& program) const = 0;
  // True when `program` (links followed) is Debian's postgresql-common
  // wrapper, which only ever starts the program of the same name in one of
  // the /usr/lib/postgresql/<major>/bin folders.
  virtual bool is_system_folder_wrapper(const std::string& /*program*/) const { return false; }
};

// The real file system and child processes of this machine.
const ClientFileSystem& real_client_file_system();

// Joins two path parts with the platform's separator (Windows: "\").
std::string join_client_path(bool windows, std::string_view base, std::string_view part);

// The available clients for these arguments (cached per argument set; the
// caller may change its copy freely).
AvailableClients list_available_pg_clients(const std::string& base_dir, bool runtime_is_linux,
                                           const std::optional<std::string>& user_pg_bin = std::nullopt,
                                           bool include_program_files = true,
                                           const ClientFileSystem& fs = real_client_file_system());

namespace detail {
// pg_dump (Linux) or pg_dump.exe (Windows) is a regular file in `bin_dir`.
bool pg_dump_exists(const std::string& bin_dir, bool runtime_is_linux, const ClientFileSystem& fs);
// The major printed by the folder's dump program, or nothing.
std::optional<int> read_client_major_from_dump(const std::string& bin_dir, bool runtime_is_linux,
                                               const ClientFileSystem& fs);
// The major in a "--version" text (see read_client_major_from_dump).
std::optional<int> client_major_from_version_text(std::string_view text);
AvailableClients scan_bundled_tools(const std::string& base_dir, bool runtime_is_linux, const ClientFileSystem& fs);
AvailableClients scan_linux_pgdg(const ClientFileSystem& fs);
AvailableClients scan_windows_program_files(const ClientFileSystem& fs);
// The folder part of a Linux path, without the separators that close it
// ("" for a bare name, "/" for a file in the root).
std::string linux_parent_folder(const std::string& path);
// Empties the client-scan cache (tests).
void reset_client_scan_cache();
}  // namespace detail

}  // namespace quorvane::db_engines
