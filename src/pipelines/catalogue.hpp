// Backup catalogue: where backups live, which ones exist, which one to restore.
//
// Backup files carry their date in their names. The catalogue reads those
// dates, lists the restorable backups of one database in a local, SMB or S3
// repository (newest first: descending name order), picks the backup for a
// restore (the newest, or the one nearest to a point in time), walks a
// repository for the dates and databases that have backups, and lists the
// user databases of a registered server through a 20-second process-wide
// cache.
//
// Layout of a repository: ROOT / server folder / database / file, or the
// older ROOT / database / file; in S3 the object key is prefix / server
// folder / database / file. The root is the repository's stored path, else
// the runtime setting backup_dir, else BACKUP_DIR. A server's backups are
// read from every folder (every S3 prefix) of the server, the ones its
// earlier names made too (repo/server_folders.hpp): a rename hides none.
// Where a folder ignores letter case (an SMB share, exFAT: as its storage's
// kind tells, in every script), "shop" and "Shop", "мир" and "МИР" share one
// database folder: a file there is the backup of the database its name
// records (repo/database_files.hpp), in every list, walk and path below,
// and a backup of a second spelling is refused.
//
// Catalogue look-ups never fail on a missing or unreachable repository or
// server: they answer empty lists. A repository is resolved (record,
// storage kind, login, root) once per call and handed down the walk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/backup_naming.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "db_engines/base.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_io.hpp"

namespace quorvane::pipelines {

using repo::RecordId;

// ---- Dating and choice ----

// Endings of a restorable backup name, compared without letter case.
inline constexpr std::array<std::string_view, 5> RESTORE_BACKUP_EXTENSIONS = {".7z", ".sql.7z", ".sql.gz", ".ozk",
                                                                             ".sql"};

// The date and time a backup name carries, or nothing.
std::optional<archive::DateTime> parse_backup_datetime(std::optional<std::string_view> filename);
// The "%Y-%m-%d" day of that date and time, or nothing.
std::optional<std::string> backup_date_from_filename(std::optional<std::string_view> filename);
// True when the (untrimmed) name ends with a restorable ending, any case.
bool is_restore_backup_file(std::optional<std::string_view> name);
// True for a database left behind by a test restore: the trimmed name ends
// with the suffix (blank or missing: "_test") or with "_test_test", and is
// not one of the never-leftover names.
bool is_verify_artifact_database(std::optional<std::string_view> name,
                                 std::optional<std::string_view> suffix = std::nullopt);
// One element of `backups` (newest first) or nothing: the first for
// "latest"; for "specific" with a readable point, the latest dated backup
// not after the point, else the earliest dated one. Throws
// core::InvalidValueError for a point that carries a time zone.
std::optional<std::string> pick_backup_for_restore(const std::vector<std::string>& backups,
                                                   std::optional<std::string_view> selection = std::nullopt,
                                                   std::optional<std::string_view> point_iso = std::nullopt);
// A restore point read as a zone-less date-time (date alone: midnight);
// nothing when unreadable. Throws core::InvalidValueError for a zone.
std::optional<archive::DateTime> parse_restore_point(std::string_view text);

// ---- Locations and listing ----

// A positive integer, 0 (the text "0" only) or nothing.
std::optional<std::int64_t> normalize_server_id_param(const RecordId& server_id);
// Throws core::InvalidValueError unless `db_name` (trimmed) can be one
// folder name; returns the trimmed name.
std::string checked_database_folder(std::string_view db_name);
// Full path of a backup file, whether or not it exists. Prepares the
// thread's repository context. Throws db_engines::PreflightError for a bad
// file name, core::InvalidValueError for a bad database name and
// core::OsError (ENOENT) for an inaccessible root.
std::string resolve_backup_file_path(std::string_view db_name, std::string_view file_name,
                                     const RecordId& server_id = {}, const RecordId& repository_id = {},
                                     bool for_writing = false);
// The same path with the root of the repository it lies in (the folder
// below which no link is followed when it is read).
struct ResolvedBackupFile {
  std::string root;
  std::string path;
};
ResolvedBackupFile resolve_backup_file(std::string_view db_name, std::string_view file_name,
                                       const RecordId& server_id = {}, const RecordId& repository_id = {},
                                       bool for_writing = false);
// The root of the repository `repository_id` as resolve_backup_file_path
// takes it: the named record's, the one in effect, else the backup folder
// of the settings or the configuration.
std::string backup_root_of(const RecordId& repository_id);
// For a local repository: throws db_engines::PreflightError "file_missing"
// when `path` exists but, links resolved, lies outside the folder it was
// asked in (its server and database folder under the real `root`, no link
// inside the repository followed): a backup name that is a link to another
// server's or database's folder, or out of the repository, reads as a
// missing file. SMB and S3 paths are not local links: nothing to check.
void require_backup_inside_root(const std::string& root, const std::string& path);
// The same rule for a writer, asked before anything is written: throws
// core::RuntimeFailure (a message naming the folder) when the folder
// `folder` a backup is to be placed in (a server or database folder under
// the local repository `root`, made yet or not), links resolved, does not
// lie where its name puts it under the real root: a folder that is a link
// leading out of the repository, or to another of its folders, would place
// a backup that no list, download or restore reaches. SMB and S3: nothing
// to check.
void require_folder_inside_root(const std::string& root, const std::string& folder);
// The writer's own form of that rule, for the folder `folder` of the local
// repository `root`: the root is opened (its own links followed) and each
// folder below it opened without following a link, made where it is
// missing, and the folder is returned held, so that the file is made,
// written and renamed inside it whatever its path leads to by then. A link
// met on the way throws core::RuntimeFailure with the message of
// require_folder_inside_root, nothing made outside the repository; other
// failures throw core::OsError.
// `mode` is what the folders it makes get (under the umask).
core::HeldFolder hold_folder_inside_root(const std::string& root, const std::string& folder, unsigned mode = 0755);
// A backup file open for reading: what is served, checked, decrypted or
// restored is read from this descriptor, never from the name again.
// Move-only; the descriptor is closed with the object.
class OpenBackupFile {
 public:
  OpenBackupFile(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  OpenBackupFile(OpenBackupFile&& other) noexcept;
  OpenBackupFile& operator=(OpenBackupFile&& other) noexcept;
  OpenBackupFile(const OpenBackupFile&) = delete;
  OpenBackupFile& operator=(const OpenBackupFile&) = delete;
  ~OpenBackupFile();
  int fd() const { return fd_; }
  // The path it was opened by, for messages only.
  const std::string& path() const { return path_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // A name of the open file for a reader of this process that takes a
  // path ("/dev/fd/N"): it reaches this file, wherever its name now leads,
  // for as long as this object lives.
  std::string descriptor_path() const;
  // The descriptor, now the caller's to close.
  int release();

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};
// The reader's form of hold_folder_inside_root, for the backup `path` of
// the local repository `root` (a path outside it: its own folder): the
// root is opened (its own links followed), each folder below it without
// following a link, and the file inside the held folder without following
// one, only when it is a regular file. A file name that is a link to a
// file of its own folder opens that file of the held folder. A link met on
// the way throws core::RuntimeFailure ("... leads out of the repository
// through a link: nothing was read from it"), nothing read; a missing or
// unreadable file throws core::OsError (ENOENT "Plik nie istnieje: ..."
// for a name that is no regular file).
OpenBackupFile open_backup_inside_root(const std::string& root, const std::string& path);
// For tests: while alive, open_backup_inside_root calls `before_open` with
// the path it opens right before it opens anything (after every check its
// caller made by path).
class BeforeBackupOpen {
 public:
  explicit BeforeBackupOpen(std::function<void(const std::string& path)> before_open);
  ~BeforeBackupOpen();
  BeforeBackupOpen(const BeforeBackupOpen&) = delete;
  BeforeBackupOpen& operator=(const BeforeBackupOpen&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};
// core::RuntimeFailure (a message naming the database and why) when the
// storage of the repository `root` would not keep the folder name `db` as
// it is spelt (a trailing blank or dot, a character a share or exFAT
// refuses or replaces: repo/storage_names.hpp): a backup there would be
// another database's. Asked before anything is written; S3 and file
// systems that keep every name: nothing to refuse.
void refuse_folder_the_storage_changes(const std::string& root, const std::string& db);
// core::RuntimeFailure (a message naming the database and the folder) when
// `parent` (the server folder or repository root a backup of `db` is to be
// placed under) ignores letter case and holds no folder spelt as `db` but
// one of another spelling of its folded form ("МИР" for "мир",
// repo/database_files.hpp): the storage would place the backup among that
// database's. Asked before anything is written; throws core::OsError when
// `parent` exists but cannot be listed. S3 keeps case: not to be asked.
void refuse_folder_another_spelling_holds(const std::string& parent, const std::string& db,
                                          const repo::OptText& username = std::nullopt,
                                          const repo::OptText& password = std::nullopt);
// Which files of the folder `dir` of the repository under `root` may be
// listed as backups: only a regular file (no fifo, device or folder; on a
// share as the share tells it), on a local folder one that lies inside its
// folder (no link leading out). The real root and the folder are resolved
// once, so a listing resolves only the names that are links. On a share
// the folder is listed once, here, and each entry's kind read from that
// listing; only an entry listed as empty (a share speaking SMB2 lists a
// fifo so) is looked at on its own. Throws core::OsError when a share's
// folder cannot be listed.
class ListedBackupFolder {
 public:
  ListedBackupFolder(const std::string& root, const std::string& dir, const repo::OptText& username = std::nullopt,
                     const repo::OptText& password = std::nullopt);
  bool lists(const std::string& name) const;
  // The names the folder holds (on a share, those of the listing above; a
  // local folder is listed now). Throws core::OsError as r_listdir.
  std::vector<std::string> names() const;

 private:
  std::vector<repo::RepoDirEntry> entries_;  // a share's listing
  std::unordered_map<std::string, std::size_t> by_name_;
  std::string dir_;
  repo::OptText username_, password_;
  bool local_ = false;
  // Whether where a link leads is judged (a local root that resolves).
  bool judged_ = false;
  bool folder_inside_ = false;
  std::filesystem::path real_root_, named_;
};
// The name under which the database folder `folder` holds the backup a
// request spells `file`: where the storage ignores letter case, "shop"'s
// folder holds "Shop"'s backups too, told apart by the database each name
// records (repo/database_files.hpp), and a reading is judged by the entry
// the folder holds, not by the spelling. Throws db_engines::PreflightError
// "file_missing" (reading) or core::InvalidValueError (writing) when that
// entry, or the name to be written, belongs to another database than `db`,
// and core::RuntimeFailure (writing) when the folder would be another
// spelling's (refuse_folder_another_spelling_holds).
std::string require_backup_of_database(const std::string& folder, const std::string& db, const std::string& file,
                                       const repo::OptText& username = std::nullopt,
                                       const repo::OptText& password = std::nullopt, bool for_writing = false);
// The path of the backup a request spells `file` in the database folder
// `folder` of the repository under `root`: the entry the folder holds
// (require_backup_of_database), then the link rule
// (require_backup_inside_root for a reading, require_folder_inside_root for
// a writing). Throws as those do.
std::string backup_path_in(const std::string& root, const std::string& folder, const std::string& db,
                           const std::string& file, const repo::OptText& username = std::nullopt,
                           const repo::OptText& password = std::nullopt, bool for_writing = false);
// The restorable backup names of one database, newest first; empty for an
// unreachable repository, a missing folder or a bad database name. A folder
// that exists but cannot be listed throws core::OsError. An S3 service that
// does not answer throws repo::S3Unanswered after one bounded try, as every
// walk below does.
std::vector<std::string> list_backups(std::string_view db, const RecordId& server_id = {},
                                      const RecordId& repository_id = {});

// ---- Dates and databases with backups ----

// What the walks may show the user of the request being served.
struct CatalogueAccess {
  // can_access_database(name, server id); unset: every database.
  std::function<bool(const std::string&, const std::optional<std::int64_t>&)> can_access_database;
  // The session's allowed_servers list; empty: every server.
  std::vector<std::int64_t> allowed_servers;
  bool server_allowed(const std::optional<std::int64_t>& server_id) const;
  bool database_allowed(const std::string& name, const std::optional<std::int64_t>& server_id) const;
};

// Distinct backup days ("%Y-%m-%d"), newest first.
std::vector<std::string> available_backup_dates(const RecordId& server_id, const RecordId& repository_id,
                                                const CatalogueAccess& access);
// Databases with at least one backup, in code-point order.
std::vector<std::string> databases_with_backups(const RecordId& server_id, const RecordId& repository_id,
                                                const CatalogueAccess& access);
// Databases with a backup of `date`, in code-point order; no rights filter.
std::vector<std::string> databases_with_backup_for_date(const RecordId& server_id, std::string_view date,
                                                        const RecordId& repository_id = {});

// ---- Catalogue index ----

// The three walks above answer from an index of the backup names found in a
// repository location, rights applied to the index (not to a walk): local
// folders are read again where their change times moved; SMB and S3
// locations are walked again after a change the console made (shared by the
// processes on one application database), once their walk is older than
// this, or on request. Answers are those of a walk.
inline constexpr double CATALOGUE_INDEX_MAX_AGE_SECONDS = 60.0;
// The console wrote or removed backups in a repository (a backup, an upload,
// a deletion, retention): every process walks again at its next answer.
void note_repository_change();
// This process walks again at its next answer (the page's Show).
void refresh_catalogue_index();
// Tests and the benchmark: answers without the index (false) or with it.
void set_catalogue_index_enabled(bool enabled);

// ---- Server database lists ----

inline constexpr double SERVER_DB_LIST_CACHE_TTL_SECONDS = 20.0;

// The user databases of a server without test-restore leftovers, from the
// 20-second cache when allowed. Never throws: any failure gives [] (most
// with a warning line).
std::vector<std::string> list_databases_on_server(const RecordId& server_id, bool use_cache = true);
// One server's listing with the reason when it failed (the engine's own
// text, such as "connection refused"), for pages that tell a failure from an
// empty server. A failure is never cached; `error` is empty on success.
struct ServerDatabaseListing {
  std::vector<std::string> names;
  std::optional<std::string> error;
};
ServerDatabaseListing list_databases_on_server_checked(const RecordId& server_id, bool use_cache = true);
// The listings of several servers at once, in input order: each server is
// asked on its own thread (at most kParallelListings at a time) with its own
// connect time-out, so unreachable servers cost one time-out together.
inline constexpr int kParallelListings = 16;
std::vector<ServerDatabaseListing> list_databases_on_servers(const std::vector<RecordId>& server_ids,
                                                             bool use_cache = true);
// Per id as given (display form): the names, or nothing when the listing
// failed. Ids with no value are skipped. The servers are asked in parallel.
std::map<std::string, std::optional<std::set<std::string>>> batch_list_databases_on_servers(
    const std::vector<RecordId>& server_ids);
// Whether the server holds a database that `db_name` means, as the server
// compares names (db_engines::database_named_on_server), on the uncached
// list; false for an empty name or unknown server; true (with a warning)
// when the server cannot be asked.
bool database_exists_on_server(const RecordId& server_id, std::string_view db_name);
// The same test giving the existing database's name in the server's own
// spelling (the name as asked when the server cannot be asked).
std::optional<std::string> database_named_on_server_id(const RecordId& server_id, std::string_view db_name);

std::optional<std::vector<std::string>> cache_get_server_db_list(std::int64_t server_id);
void cache_set_server_db_list(std::int64_t server_id, const std::vector<std::string>& names);

// ---- Seams (tests) ----

// The clock of the list cache; nullptr puts the system clock back.
void set_catalogue_clock(const core::Clock* clock);
// Lists a server's databases through its engine adapter; tests replace it.
using DatabaseLister = std::function<std::vector<std::string>(const db_engines::ServerCredentials&)>;
void set_database_lister(DatabaseLister lister);
void reset_server_db_list_cache();

}  // namespace quorvane::pipelines
