// Staging directory and clean-up.
//
// The one place on the server's disk for temporary working files (dumps,
// archives before upload, unpacked backups, uploads). Decides where it lies,
// points TMPDIR/TMP/TEMP at it, deletes staging files best-effort, and at
// start removes leftovers: the old in-installation staging folder's content
// and stale staging files and folders.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvane::config {

// The staging root, worked out anew at each call: QUORV_TEMP_DIR (trimmed,
// unchanged otherwise), else QUORV_DATA_DIR (trimmed) + "tmp", else
// base_dir() + "temp".
std::filesystem::path app_temp_root();

// The folder of the migration runs' working files: "migration" under the
// staging root (each run makes a private folder of its own inside).
std::filesystem::path migration_temp_dir();

// Creates the root (a failure is logged, not raised), sets TMPDIR, TMP and
// TEMP to it where absent, and returns it.
std::filesystem::path ensure_app_temp_env();

// Deletes each regular file or symbolic link named; directories and absent
// paths are left alone; an OS error is logged per path and never raised.
void safe_unlink(const std::vector<std::filesystem::path>& paths);

// Empties the legacy folder base_dir()/"temp" when staging lies elsewhere.
// Never removes the entry that holds the live staging root. Returns the
// number of entries removed.
int purge_legacy_container_temp();

// Removes staging files (by suffix) and staging folders ("ozk_", "qv_")
// whose modification time is at or before now - max(0, max_age_hours),
// under the staging root and the legacy folder. A folder holding the live
// staging root is never removed. Returns the number removed.
int sweep_orphaned_staging(double max_age_hours = 6.0);

// Removes this console's own staged work that nothing of its own holds: a
// run's work is no longer wanted once its process has ended, whoever closed
// its job's row. Looked at: right inside the staging root, files with a
// staging suffix, report files ("quorvane-report-*.pdf") and staging folders
// ("ozk_", "qv_"); the run folders right inside its "restore" ("run_") and
// "migration" ("migrate_") folders. An entry goes when nothing in it (links
// not followed) changed after `changed_before` (epoch seconds) and it is not
// in `held`, does not lie inside a held path and holds none. A link is
// removed itself, never followed. A folder another running console works
// in too is left alone (the first console that sweeps it holds it until it
// ends). Returns the number removed.
int remove_unheld_staging(const std::vector<std::filesystem::path>& held, double changed_before);

// The staging file suffixes, in order (".sql", ".ozk", ...).
const std::vector<std::string>& staging_suffixes();

}  // namespace quorvane::config
