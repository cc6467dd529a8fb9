// Staging directory and clean-up.
//
// The one place on the server's disk for temporary working files (dumps,
// archives before upload, unpacked backups, uploads): a folder of the
// console's own, marked as such, inside the configured staging folder, which
// other programs may share. Decides where it lies, points TMPDIR/TMP/TEMP at
// it, deletes staging files best-effort, and removes the console's own
// leftovers there (never anything elsewhere in the configured folder): at
// start, the console's stale work there and in its former folder inside the
// installation folder, and periodically the work no live job holds.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvane::config {

// The staging folder as configured, worked out anew at each call:
// QUORV_TEMP_DIR (trimmed, unchanged otherwise), else QUORV_DATA_DIR
// (trimmed) + "tmp", else base_dir() + "temp". Other programs may keep
// files there too: the console works only in a folder of its own inside it.
std::filesystem::path configured_staging_folder();

// The name of the console's own folder inside the configured staging
// folder, and of the mark it writes into it when it makes it.
inline constexpr const char* kOwnStagingFolder = "quorvane-staging";
inline constexpr const char* kOwnStagingMarker = ".quorvane-staging";
// The lock file in the console's own folder that a console running on it
// holds an flock on (seen across containers that share the folder).
inline constexpr const char* kOwnStagingLock = ".quorvane-staging.lock";

// The staging root every run works in: the console's own folder inside the
// configured staging folder. Creates nothing.
std::filesystem::path app_temp_root();

// The folder of the migration runs' working files: "migration" under the
// staging root (each run makes a private folder of its own inside).
std::filesystem::path migration_temp_dir();

// Creates the staging root with its parents and, when it made the folder
// (or found it empty), writes the mark into it. A folder of that name that
// holds something without the mark is used but never swept. A failure is
// logged, not raised. Returns the root.
std::filesystem::path ensure_own_staging_folder();

// Whether `folder` is a folder (not a link) holding the mark.
bool own_staging_folder_marked(const std::filesystem::path& folder);

// Creates the configured folder and the staging root (as above), sets
// TMPDIR, TMP and TEMP to the root where absent, and returns the root.
std::filesystem::path ensure_app_temp_env();

// Deletes each regular file or symbolic link named; directories and absent
// paths are left alone; an OS error is logged per path and never raised.
void safe_unlink(const std::vector<std::filesystem::path>& paths);

// The start-up sweep (below) of the console's own folder in the former
// in-installation staging folder, base_dir()/"temp"/"quorvane-staging",
// when the staging root now lies elsewhere: only inside that folder when it
// bears the mark, never while another live console works in it (the claim
// taken for the look is released after it), never the work a live job
// holds nor a folder holding the live root, and nothing without the
// recovery's holds. Returns the number of entries removed.
int purge_legacy_container_temp(double max_age_hours = 1.0);

// Both sweeps look only inside the marked staging root, never elsewhere in
// the configured folder, and take the same care: a folder another running
// console works in too is left alone (the first console that sweeps it
// holds it until it ends: by a name in the host's abstract socket space
// and an flock on kOwnStagingLock in the folder, so consoles in two
// containers that share the staging volume see each other too), and an entry that a live job holds (on `held`,
// inside a held path or holding one) stays. Looked at: right inside the
// root, files with a staging suffix, report files ("quorvane-report-*.pdf")
// and staging folders ("ozk_", "qv_"); right inside its "restore" and
// "migration" folders, the run folders ("run_", "migrate_") and files with
// a staging suffix. An entry goes when nothing in it (links not followed)
// changed after the cut-off. A link is removed itself, never followed.

// The start-up sweep: the cut-off is now - max(0, max_age_hours). Without
// `held` it takes the holds the last remove_unheld_staging call was given
// (the start-up recovery's: this process's jobs and the live running rows
// of every console); when there was none yet it removes nothing. Returns
// the number removed.
int sweep_orphaned_staging(double max_age_hours = 6.0);
int sweep_orphaned_staging(double max_age_hours, const std::vector<std::filesystem::path>& held);

// The periodic sweep: removes this console's own staged work that nothing
// holds, unchanged since `changed_before` (epoch seconds); a run's work is
// no longer wanted once its process has ended, whoever closed its job's
// row. Remembers `held` for the start-up sweep. Returns the number removed.
int remove_unheld_staging(const std::vector<std::filesystem::path>& held, double changed_before);

// Forgets the remembered holds (tests).
void forget_staging_holds();

// The staging file suffixes, in order (".sql", ".ozk", ...).
const std::vector<std::string>& staging_suffixes();

}  // namespace quorvane::config
