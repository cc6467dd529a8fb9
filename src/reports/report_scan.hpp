// Repository backup-file scan: the backup files lying in one repository
// folder tree on the server's own file system.
//
// Two layouts are recognised under a root, and may be mixed: a top-level
// folder whose name begins with "server_" holds one folder per database; any
// other top-level folder is itself a database folder. Only files directly
// inside a database folder count, and only backup files (".ozk", ".7z",
// ".sql.7z", ".sql.gz"). Folders whose name begins with "_" or, lower-cased,
// with "role" are passed over (the reports folder, role dumps).
//
// The walk reads no catalogue and no repository record and sets up no
// remote access; file-system failures are logged and never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::reports {

// One backup file found by the scan.
struct ScanRecord {
  std::string database;   // name of the database folder
  std::string file_name;  // the file's name inside it
  long long size_kb = 0;  // bytes / 1024 rounded down, 0 when unreadable
  // The server of a "server_<id>" or "server_<id>_<name>" folder; nothing in
  // the layout without server folders.
  std::optional<std::int64_t> server_id = std::nullopt;
};

// The server id a top-level "server_<id>[_<name>]" folder names.
std::optional<std::int64_t> server_folder_id(std::string_view folder_name);

// Called once per record, in walk order; the walk lists each folder only
// when it reaches it. Return false to end the walk early.
using ScanVisitor = std::function<bool(const ScanRecord&)>;

// Walks `root_path` and hands every backup file to `visit`. Returns the
// number of records handed on. Never throws for file-system failures.
std::size_t scan_repo_files(const std::string& root_path, const ScanVisitor& visit);

// The folder rule of the walk: a name beginning with "_", or whose lower-case
// form begins with "role".
bool scan_skips_folder(std::string_view name);

// True for a backup file's name: .ozk, .7z, .sql.7z or .sql.gz.
bool is_backup_name(std::string_view name);

}  // namespace quorvane::reports
