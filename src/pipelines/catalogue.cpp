#include "pipelines/catalogue.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <variant>

#include "appdb/parallel.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "archive/backup_naming.hpp"
#include "config/config.hpp"
#include "core/json_read.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/preflight.hpp"
#include "db_engines/server_identity.hpp"
#include "jobs/task_status.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "repo/storage_names.hpp"

namespace quorvane::pipelines {

namespace {

using repo::OptText;

// ---- Dating helpers ----

const std::set<std::string>& never_leftover_names() {
  static const std::set<std::string> names = {"quorvane", "postgres", "template0", "template1",
                                              "master",   "model",    "msdb",      "tempdb"};
  return names;
}

std::string day_text(const archive::DateTime& dt) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
  return buf;
}

// ---- Repository resolved once per call ----

struct ResolvedRepo {
  std::optional<std::int64_t> id;
  bool s3 = false;
  std::optional<repo::S3Config> s3cfg;
  std::string access_key;
  std::string secret_key;
  std::optional<repo::RepoAccessContext> ctx;  // local or SMB root
};

// One read of the repository row (path, login, kind, S3 configuration)
// instead of one connection per attribute: the walks call this once and
// hand the result down.
ResolvedRepo resolve_repository(const RecordId& repository_id) {
  ResolvedRepo out;
  // The effective id as effective_repository_id chooses it, with its last
  // fallback (first SMB repository, else the lowest id) read together with
  // the row.
  auto active_setting = []() -> std::optional<std::int64_t> {
    std::optional<std::string> stored = appdb::get_setting("app", "active_repository_id");
    if (!stored) return std::nullopt;
    const std::string text = core::trim(*stored);
    return core::is_ascii_digits(text) ? core::parse_python_int(text) : std::nullopt;
  };
  bool zero_given = false;
  if (repo::names_repository(repository_id) && !repo::repository_number(repository_id))
    throw repo::UnknownRepositoryError(repository_id);
  if (repository_id.is_digits()) out.id = repository_id.to_int();
  // A given 0 names no repository: the access context then takes the
  // active one, read as a folder repository.
  if (out.id && *out.id == 0) {
    zero_given = true;
    out.id.reset();
  }
  if (!out.id) out.id = active_setting();
  bool have_row = false;
  std::string path, storage;
  OptText username, password;
  core::json config;
  try {
    appdb::PgLease conn = appdb::app_db_pool().lease(5);
    const char* columns = "SELECT id, path, username, password, COALESCE(storage_type, ''), config_json FROM repositories";
    appdb::PgResult r = out.id ? conn.query(std::string(columns) + " WHERE id=$1", *out.id)
                               : conn.query(std::string(columns) + " ORDER BY id");
    conn.close();
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < r.rows(); ++i) {
      if (!pick) pick = i;
      if (!out.id && repo::is_smb_path(core::trim(r.at(i, 1).value_or("")))) {
        pick = i;
        break;
      }
    }
    if (pick && (out.id || r.rows() > 0)) {
      const std::size_t i = *pick;
      if (!out.id) out.id = core::parse_python_int(r.at(i, 0).value_or(""));
      have_row = out.id && *out.id > 0;
      path = core::trim(r.at(i, 1).value_or(""));
      username = core::trim(r.at(i, 2).value_or(""));
      std::string pw;
      if (std::optional<std::string> token = r.bytes(i, 3); token && !token->empty()) {
        try {
          pw = core::trim(appdb::decrypt_value(*token));
        } catch (const std::exception&) {
          pw.clear();
        }
      }
      password = pw;
      storage = core::ascii_lower(core::trim(r.at(i, 4).value_or("")));
      if (r.at(i, 5) && !core::trim(*r.at(i, 5)).empty()) {
        try {
          config = core::read_json_or_throw(*r.at(i, 5), "repository config");
        } catch (const std::exception&) {
          config = core::json();
        }
      }
    }
  } catch (const std::exception& e) {
    core::log_debug("catalogue: repository {}: {}", out.id ? std::to_string(*out.id) : "None", e.what());
    // A named repository is read or the work stops: never another one.
    if (repo::names_repository(repository_id))
      throw core::RuntimeFailure("The repository " + core::trim(repository_id.display()) + " could not be read");
  }
  if (!have_row && repo::names_repository(repository_id)) throw repo::UnknownRepositoryError(repository_id);
  // A request that named none keeps to the active repository too: a stale
  // active id or a row without a path is an error, not the default folder.
  if (!have_row && out.id && *out.id > 0)
    throw core::RuntimeFailure("The active repository " + std::to_string(*out.id) +
                               " no longer exists: choose another one in the settings");
  if (have_row && path.empty() && storage != "s3")
    throw core::RuntimeFailure("The repository " + std::to_string(*out.id) + " has no path");
  if (!have_row) {
    path.clear();
    username.reset();
    password.reset();
  }
  if (have_row && storage == "s3" && !zero_given) {
    out.s3 = true;
    out.s3cfg = repo::parse_s3_config(config);
    out.access_key = username.value_or("");
    out.secret_key = password.value_or("");
    return out;
  }
  std::string root = path;
  if (root.empty()) root = appdb::opt("backup_dir").value_or("");
  if (root.empty()) root = config::get("BACKUP_DIR");
  if (!have_row) {
    // No row: an SMB root takes the login of the settings.
    repo::RepoCredentialSource fallback = repo::repo_credentials(RecordId(), root);
    username = fallback.username;
    password = fallback.password;
  }
  repo::repo_prepare(root, username, password);
  const bool with_login = repo::is_smb_path(root) || (username && !username->empty());
  const bool ok = with_login ? repo::ensure_repo_access(root, username, password) : repo::ensure_repo_access(root);
  // A share of a stored repository that cannot be used is a failing
  // repository, never one without backups.
  if (!ok && have_row && repo::is_smb_path(root))
    throw repo::RepositoryFault("The SMB repository " + std::to_string(*out.id) + " could not be reached: " + root,
                                "could not be reached");
  if (!ok) return out;
  out.ctx = repo::RepoAccessContext{root, have_row ? username : OptText(), have_row ? password : OptText()};
  if (!have_row && with_login) {
    out.ctx->username = username;
    out.ctx->password = password;
  }
  return out;
}

bool is_reserved_root_entry(const std::string& name) {
  return core::starts_with(name, "server_") || name == "roles" || name == "role" || name == "_raporty" ||
         name == "_quorvan";
}

std::vector<std::string> sorted_desc(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// The S3 folder of a server: always its writing name.
std::string s3_server_folder(std::int64_t server_id) {
  std::optional<std::string> f = repo::get_server_folder_name(server_id, "", true);
  return f && !f->empty() ? *f : "server_" + std::to_string(server_id);
}

// The refusal of a backup of `db` where the storage ignores letter case and
// takes the folder `folder`, another spelling's, for the database's own.
[[noreturn]] void refuse_folder_of_other_spelling(const std::string& db, const std::string& folder) {
  throw core::RuntimeFailure(jobs::task_msg(
      "The database {db} gets no backup folder in this repository: its storage ignores letter case, so the folder "
      "would be {folder}, another database's. Nothing was written",
      {{"db", core::python_repr(db)}, {"folder", core::python_repr(folder)}}));
}

// The reading-form server folder inside a local or SMB root.
std::string fs_server_folder(const repo::RepoAccessContext& ctx, std::int64_t server_id) {
  std::optional<std::string> f =
      repo::get_server_folder_name(server_id, ctx.stored_root, false, ctx.username, ctx.password);
  return f ? *f : "server_" + std::to_string(server_id);
}

// The options of every S3 call of a listing: a page waits for it, so one
// bounded try; a service that does not answer ends the listing with
// repo::S3Unanswered instead of holding the request through the retries of
// a transfer, or asking the silent service again for every folder. A
// service that answers with an error, a redirect or what cannot be read
// ends it as failing (repo::RepositoryFault), never as one without backups.
const repo::S3TransferOptions& listing_options() {
  static const repo::S3TransferOptions options = repo::s3_check_options();
  return options;
}

// The S3 backups of one database; throws on a refused listing.
std::vector<std::string> s3_backups_or_throw(const ResolvedRepo& r, const std::optional<std::string>& server_folder,
                                             const std::string& db) {
  if (!r.s3cfg) throw core::InvalidValueError("S3 configuration missing");
  std::string prefix = server_folder ? repo::object_key(*r.s3cfg, *server_folder, db) : repo::object_key(*r.s3cfg, db);
  std::vector<std::string> names;
  for (const repo::S3Object& o : repo::list_keys(*r.s3cfg, r.access_key, r.secret_key, prefix, listing_options()))
    if (is_restore_backup_file(o.name)) names.push_back(o.name);
  return sorted_desc(std::move(names));
}

std::vector<std::string> s3_backups(const ResolvedRepo& r, const std::optional<std::string>& server_folder,
                                    const std::string& db) {
  try {
    return s3_backups_or_throw(r, server_folder, db);
  } catch (const core::InvalidValueError& e) {
    core::log_warning("list_backups S3: {}", e.what());
    return {};
  } catch (const std::exception& e) {
    core::log_warning("list_backups S3: {}", e.what());
    repo::throw_s3_fault(e);
  }
}

// Backups of one database in a resolved repository. `folder` is the server
// folder (S3: writing name; else reading name), nothing for the older layout.
std::vector<std::string> backups_in(const ResolvedRepo& r, const std::optional<std::string>& folder,
                                    const std::string& db) {
  if (r.s3) return s3_backups(r, folder, db);
  if (!r.ctx) return {};
  const repo::RepoAccessContext& c = *r.ctx;
  const std::string parent = folder ? repo::r_join(c.stored_root, *folder) : c.stored_root;
  // A database whose folder the storage spells otherwise has none there.
  if (repo::folder_name_change(parent, db)) return {};
  std::string dir = repo::r_join(parent, db);
  if (!repo::r_exists(dir, c.username, c.password)) return {};
  std::vector<std::string> names;
  // Only regular files are backups: a fifo, a device, a folder or (on a
  // local folder) a link leading out of the folder under a backup's name is
  // never listed, nor picked by a run.
  const ListedBackupFolder listed(c.stored_root, dir, c.username, c.password);
  for (std::string& n : listed.names())
    if (is_restore_backup_file(n) && listed.lists(n)) names.push_back(std::move(n));
  // A folder that ignores case may hold another database's backups too.
  names = repo::DatabaseFiles(parent, db, c.username, c.password).filter(std::move(names));
  return sorted_desc(std::move(names));
}

bool single_folder_name(const std::string& name) {
  return !(name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\\') != std::string::npos || name.find('\0') != std::string::npos);
}

// The database folders of a walk (files ignored), plus the server folder
// used for the file lists. Nothing when the walk has no starting folder.
struct WalkStart {
  std::optional<std::string> folder;  // server folder handed to backups_in
  std::vector<std::string> names;     // candidate database folders
};

enum class ListErrorMode { keep_so_far_and_warn, give_up };

std::optional<WalkStart> database_folders(const ResolvedRepo& r, const std::optional<std::string>& folder,
                                          ListErrorMode mode, bool root_must_be_folder) {
  WalkStart out;
  const bool sid = folder.has_value();
  if (r.s3) {
    // Database folders come from the bucket's prefixes.
    if (!r.s3cfg) return std::nullopt;
    std::string prefix;
    if (sid) {
      out.folder = folder;
      prefix = repo::object_key(*r.s3cfg, *out.folder);
    } else {
      prefix = repo::object_key(*r.s3cfg, std::vector<std::optional<std::string>>{});
    }
    try {
      for (std::string& n : repo::list_prefixes(*r.s3cfg, r.access_key, r.secret_key, prefix, listing_options())) {
        if (!sid && is_reserved_root_entry(n)) continue;
        out.names.push_back(std::move(n));
      }
    } catch (const std::exception& e) {
      core::log_warning("catalogue S3 listing {}: {}", core::python_repr(prefix), e.what());
      repo::throw_s3_fault(e);
    }
    return out;
  }
  if (!r.ctx) return std::nullopt;
  const repo::RepoAccessContext& c = *r.ctx;
  std::string base = c.stored_root;
  if (sid) {
    out.folder = folder;
    base = repo::r_join(c.stored_root, *out.folder);
    if (!repo::r_isdir(base, c.username, c.password)) return std::nullopt;
  } else if (root_must_be_folder && !repo::r_isdir(base, c.username, c.password)) {
    return std::nullopt;
  }
  std::vector<std::string> entries;
  try {
    entries = repo::r_listdir(base, c.username, c.password);
  } catch (const core::OsError& e) {
    if (mode == ListErrorMode::give_up) return std::nullopt;
    core::log_warning("available_backup_dates: listdir {}: {}", core::python_repr(base), e.what());
    return out;
  }
  for (const std::string& n : entries) {
    if (!sid && is_reserved_root_entry(n)) continue;
    // A name the storage does not keep as spelt is no database's folder.
    if (repo::folder_name_change(base, n)) continue;
    if (mode == ListErrorMode::keep_so_far_and_warn) {
      try {
        if (!repo::r_isdir(repo::r_join(base, n), c.username, c.password)) continue;
      } catch (const core::OsError& e) {
        core::log_warning("available_backup_dates: listdir {}: {}", core::python_repr(base), e.what());
        break;
      }
    } else if (!repo::r_isdir(repo::r_join(base, n), c.username, c.password)) {
      continue;
    }
    out.names.push_back(n);
  }
  // Where the storage ignores case, one folder holds the backups of every
  // database spelt like it.
  out.names = repo::databases_in_folders(
      base, entries, out.names, [](const std::string& f) { return is_restore_backup_file(f); }, c.username,
      c.password);
  return out;
}

std::optional<std::int64_t> walk_server_id(const RecordId& server_id) {
  if (!server_id.present()) return std::nullopt;
  std::optional<std::int64_t> v = server_id.to_int();
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// ---- Database-list cache ----

std::mutex g_cache_mutex;
std::map<std::int64_t, std::pair<double, std::vector<std::string>>> g_cache;
std::mutex g_seam_mutex;
const core::Clock* g_clock = nullptr;
DatabaseLister g_lister;

double now_seconds() {
  const core::Clock* clock;
  {
    std::lock_guard lock(g_seam_mutex);
    clock = g_clock;
  }
  auto t = clock ? clock->now() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::vector<std::string> adapter_list(const db_engines::ServerCredentials& creds) {
  DatabaseLister lister;
  {
    std::lock_guard lock(g_seam_mutex);
    lister = g_lister;
  }
  if (lister) return lister(creds);
  return db_engines::get_adapter(creds.engine, creds)->list_databases();
}

std::optional<std::int64_t> server_int(const RecordId& server_id) {
  if (server_id.is_none()) return std::nullopt;
  return server_id.to_int();
}

struct ListingFailed {
  std::string text;
};

// The server record as the adapter wants it; nothing when there is no row.
// Throws on a failed read or an undecryptable password.
std::optional<db_engines::ServerCredentials> read_server_record(std::int64_t id) {
  appdb::PgLease conn = appdb::app_db_pool().lease(5);
  appdb::PgResult r = conn.query(
      "SELECT COALESCE(engine, 'postgres'), host, port, username, password, COALESCE(instance, '') "
      "FROM db_servers WHERE id=$1",
      id);
  conn.close();
  if (r.empty()) return std::nullopt;
  db_engines::ServerCredentials c;
  std::string engine = core::trim(r.at(0, 0).value_or(""));
  c.engine = engine.empty() ? "postgres" : core::ascii_lower(engine);
  c.host = r.at(0, 1).value_or("");
  c.port = r.at(0, 2).value_or("");
  c.username = r.at(0, 3).value_or("");
  std::optional<std::string> token = r.bytes(0, 4);
  c.password = token ? appdb::decrypt_value(*token) : std::string();
  c.instance = core::trim(r.at(0, 5).value_or(""));
  return c;
}

// The listing of list_databases_on_server; a failure comes back as
// ListingFailed (never stored).
std::variant<std::vector<std::string>, ListingFailed> list_uncached(std::int64_t id) {
  try {
    std::optional<db_engines::ServerCredentials> creds = read_server_record(id);
    if (!creds) return std::vector<std::string>{};
    std::vector<std::string> result;
    for (std::string& n : adapter_list(*creds))
      if (!n.empty() && !is_verify_artifact_database(n)) result.push_back(std::move(n));
    cache_set_server_db_list(id, result);
    return result;
  } catch (const std::exception& e) {
    return ListingFailed{e.what()};
  }
}

// ---- Catalogue index ----
//
// The walks answer from an index of the backup names they found, kept per
// repository location (kind, root or bucket, server folder) in memory. A
// local location is checked against its folders' change times on every
// answer: a folder that changed, or changed too shortly before it was read
// for its time to tell, is read again, so answers are those of a walk. SMB
// and S3 locations are walked again when the console changed a repository
// (the change counter in the application database, shared by every process
// on it), when their walk is older than the index's age, or on request.
// Any error during a walk leaves the index out of that answer: the live walk
// then answers, with its own warnings and errors.

struct IndexedDatabase {
  std::string name;
  std::string folder;                // the folder holding the backups (name but for case)
  std::vector<std::string> backups;  // newest first
  std::vector<std::string> dates;    // sorted, unique
  std::int64_t mtime_ns = -1;        // local folders: last change; -1: unknown
  double listed_at = 0;
};

struct IndexedWalk {
  bool started = false;                    // false: no starting folder, every answer is empty
  std::vector<IndexedDatabase> databases;  // walk order
  std::vector<std::string> all_dates;      // newest first
  std::int64_t base_mtime_ns = -1;
  double listed_at = 0;
  std::optional<std::int64_t> generation;
  bool local = false;
};

// A change time closer than this to the moment a folder was read may hide a
// later change in the same clock tick.
constexpr double kRacyWindowSeconds = 2.0;
constexpr std::size_t kIndexedLocations = 16;

struct CatalogueIndexState {
  std::mutex mutex;
  std::map<std::string, std::pair<std::shared_ptr<const IndexedWalk>, std::uint64_t>> entries;  // walk, last use
  std::uint64_t uses = 0;
  bool enabled = true;
  std::string table_ready_for;  // the application database the change table was made in
};

// Lives as long as the process: answers may still be served while statics
// are destroyed at exit.
CatalogueIndexState& index_state() {
  static auto* state = new CatalogueIndexState();
  return *state;
}

std::int64_t mtime_ns_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool racy(std::int64_t mtime_ns, double listed_at) {
  return mtime_ns < 0 || static_cast<double>(mtime_ns) / 1e9 + kRacyWindowSeconds > listed_at;
}

// Where the change table lives: the application database the console uses
// now (the setup wizard can move it while the process runs).
std::string application_database_identity() {
  return config::get("SERVER") + "\n" + config::get("PG_PORT") + "\n" + config::get("DB_NAME");
}

void ensure_change_table(appdb::PgLease& conn) {
  CatalogueIndexState& st = index_state();
  const std::string identity = application_database_identity();
  {
    std::lock_guard lock(st.mutex);
    if (st.table_ready_for == identity) return;
  }
  conn.exec("CREATE TABLE IF NOT EXISTS catalogue_changes (id SMALLINT PRIMARY KEY, generation BIGINT NOT NULL)");
  std::lock_guard lock(st.mutex);
  st.table_ready_for = identity;
}

// The shared change counter, or nothing when the database does not answer.
std::optional<std::int64_t> change_generation() {
  try {
    appdb::PgLease conn = appdb::app_db_pool().lease(5);
    ensure_change_table(conn);
    appdb::PgResult r = conn.query("SELECT generation FROM catalogue_changes WHERE id = 1");
    if (r.rows() == 0) return 0;
    return core::parse_python_int(r.at(0, 0).value_or("0")).value_or(0);
  } catch (const std::exception&) {
    // Without the counter the live walk answers; the table is made again next time.
    std::lock_guard lock(index_state().mutex);
    index_state().table_ready_for.clear();
    return std::nullopt;
  }
}

IndexedDatabase index_database(std::string name, std::vector<std::string> backups, std::int64_t mtime_ns,
                               double listed_at) {
  IndexedDatabase d;
  d.name = std::move(name);
  d.folder = d.name;
  d.backups = std::move(backups);
  for (const std::string& f : d.backups)
    if (std::optional<std::string> day = backup_date_from_filename(f)) d.dates.push_back(std::move(*day));
  std::sort(d.dates.begin(), d.dates.end());
  d.dates.erase(std::unique(d.dates.begin(), d.dates.end()), d.dates.end());
  d.mtime_ns = mtime_ns;
  d.listed_at = listed_at;
  return d;
}

void gather_dates(IndexedWalk& walk) {
  std::set<std::string> all;
  for (const IndexedDatabase& d : walk.databases) all.insert(d.dates.begin(), d.dates.end());
  walk.all_dates.assign(all.rbegin(), all.rend());
}

// A walk of one location as database_folders and backups_in make it, or
// nothing after any error. `previous` (local locations) gives the folders
// whose change time shows they are unchanged.
std::optional<IndexedWalk> walk_for_index(const ResolvedRepo& r, const std::optional<std::string>& folder,
                                          const IndexedWalk* previous) {
  IndexedWalk walk;
  walk.listed_at = now_seconds();
  try {
    if (r.s3) {
      if (!r.s3cfg) return std::nullopt;
      const std::string prefix = folder ? repo::object_key(*r.s3cfg, *folder)
                                        : repo::object_key(*r.s3cfg, std::vector<std::optional<std::string>>{});
      walk.started = true;
      for (std::string& n : repo::list_prefixes(*r.s3cfg, r.access_key, r.secret_key, prefix, listing_options())) {
        if (!folder && is_reserved_root_entry(n)) continue;
        std::vector<std::string> backups = s3_backups_or_throw(r, folder, n);
        walk.databases.push_back(index_database(std::move(n), std::move(backups), -1, walk.listed_at));
      }
      gather_dates(walk);
      return walk;
    }
    if (!r.ctx) return std::nullopt;
    const repo::RepoAccessContext& c = *r.ctx;
    walk.local = !repo::is_smb_path(c.stored_root);
    const std::string base = folder ? repo::r_join(c.stored_root, *folder) : c.stored_root;
    if (walk.local) walk.base_mtime_ns = mtime_ns_of(base);
    if (!repo::r_isdir(base, c.username, c.password)) {
      walk.started = false;
      return walk;
    }
    walk.started = true;
    // Unchanged local folders keep what was read of them.
    std::map<std::string, std::vector<const IndexedDatabase*>> kept;
    if (previous != nullptr && walk.local)
      for (const IndexedDatabase& d : previous->databases) kept[d.folder].push_back(&d);
    const std::vector<std::string> entries = repo::r_listdir(base, c.username, c.password);
    // Where the storage ignores case, the files of one folder are split by
    // the database they name.
    const bool folds = repo::folder_ignores_case(base, entries, c.username, c.password);
    for (const std::string& n : entries) {
      if (!folder && is_reserved_root_entry(n)) continue;
      const std::string dir = repo::r_join(base, n);
      if (!repo::r_isdir(dir, c.username, c.password)) continue;
      const std::int64_t mtime = walk.local ? mtime_ns_of(dir) : -1;
      if (auto it = kept.find(n); it != kept.end() && mtime >= 0 && it->second.front()->mtime_ns == mtime &&
                                  !racy(mtime, it->second.front()->listed_at)) {
        for (const IndexedDatabase* d : it->second) walk.databases.push_back(*d);
        continue;
      }
      const double listed_at = now_seconds();
      std::vector<std::string> names;
      for (std::string& f : repo::r_listdir(dir, c.username, c.password))
        if (is_restore_backup_file(f)) names.push_back(std::move(f));
      std::map<std::string, std::vector<std::string>> by_database;
      by_database[n];  // the folder's own name, backups or not
      for (std::string& f : names) {
        std::string db = folds ? archive::database_named_in_backup(f, n) : n;
        by_database[db].push_back(std::move(f));
      }
      for (auto& [db, files] : by_database) {
        walk.databases.push_back(index_database(db, sorted_desc(std::move(files)), mtime, listed_at));
        walk.databases.back().folder = n;
      }
    }
    gather_dates(walk);
    return walk;
  } catch (const repo::RepositoryFault&) {
    throw;  // asked again by the live walk, it would hold the request again
  } catch (const std::exception&) {
    return std::nullopt;  // the live walk tells what failed
  }
}

// True when a local walk still stands: the starting folder and every
// database folder unchanged since they were read.
bool local_walk_current(const IndexedWalk& walk, const ResolvedRepo& r, const std::optional<std::string>& folder) {
  const repo::RepoAccessContext& c = *r.ctx;
  const std::string base = folder ? repo::r_join(c.stored_root, *folder) : c.stored_root;
  const std::int64_t base_mtime = mtime_ns_of(base);
  if (base_mtime != walk.base_mtime_ns || racy(base_mtime, walk.listed_at)) return false;
  for (const IndexedDatabase& d : walk.databases) {
    const std::int64_t m = mtime_ns_of(repo::r_join(base, d.folder));
    if (m != d.mtime_ns || racy(m, d.listed_at)) return false;
  }
  return true;
}

std::string index_key(const ResolvedRepo& r, const std::optional<std::string>& folder) {
  std::string key = r.id ? std::to_string(*r.id) : "-";
  if (r.s3) {
    key += "\ns3\n" + (r.s3cfg ? repo::s3_config_document(*r.s3cfg) : std::string()) + "\n" + r.access_key;
  } else if (r.ctx) {
    key += "\nfs\n" + r.ctx->stored_root + "\n" + r.ctx->username.value_or("");
  }
  key += "\n" + folder.value_or(std::string(1, '\0'));
  return key;
}

// The index's walk of a location, walked again where it no longer stands;
// nothing when the index cannot answer (then the live walk does).
std::shared_ptr<const IndexedWalk> indexed_walk(const ResolvedRepo& r, const std::optional<std::string>& folder) {
  CatalogueIndexState& st = index_state();
  if (!r.s3 && !r.ctx) return nullptr;
  const std::string key = index_key(r, folder);
  std::shared_ptr<const IndexedWalk> current;
  {
    std::lock_guard lock(st.mutex);
    if (!st.enabled) return nullptr;
    if (auto it = st.entries.find(key); it != st.entries.end()) {
      current = it->second.first;
      it->second.second = ++st.uses;
    }
  }
  const bool local = r.ctx && !r.s3 && !repo::is_smb_path(r.ctx->stored_root);
  std::optional<std::int64_t> generation;
  if (!local) {
    generation = change_generation();
    if (!generation) return nullptr;
  }
  if (current) {
    const bool stands = local ? local_walk_current(*current, r, folder)
                              : current->generation == generation &&
                                    now_seconds() - current->listed_at < CATALOGUE_INDEX_MAX_AGE_SECONDS;
    if (stands) return current;
  }
  std::optional<IndexedWalk> walk = walk_for_index(r, folder, local ? current.get() : nullptr);
  if (!walk) return nullptr;
  walk->generation = generation;
  auto fresh = std::make_shared<const IndexedWalk>(std::move(*walk));
  std::lock_guard lock(st.mutex);
  st.entries[key] = {fresh, ++st.uses};
  while (st.entries.size() > kIndexedLocations) {
    auto oldest = st.entries.begin();
    for (auto it = st.entries.begin(); it != st.entries.end(); ++it)
      if (it->second.second < oldest->second.second) oldest = it;
    st.entries.erase(oldest);
  }
  return fresh;
}

// Every folder of the server in the repository, its earlier names' too:
// the one its current name gives first.
std::vector<std::string> server_folders_of(const ResolvedRepo& r, std::int64_t sid) {
  std::vector<std::string> folders;
  if (r.s3 && r.s3cfg) folders = repo::s3_server_folder_names(*r.s3cfg, r.access_key, r.secret_key, sid, listing_options());
  else if (r.s3) folders.push_back(s3_server_folder(sid));
  else if (r.ctx) folders = repo::server_folder_names(sid, r.ctx->stored_root, r.ctx->username, r.ctx->password);
  if (folders.empty() && r.ctx) folders.push_back(fs_server_folder(*r.ctx, sid));
  return folders;
}

// The folders a walk of `sid` starts from, as database_folders takes them:
// the repository's root alone (nothing) without a server, else every
// folder of the server.
std::vector<std::optional<std::string>> walk_folders(const ResolvedRepo& r, const std::optional<std::int64_t>& sid) {
  if (!sid) return {std::nullopt};
  std::vector<std::optional<std::string>> out;
  for (std::string& f : server_folders_of(r, *sid)) out.emplace_back(std::move(f));
  if (out.empty()) out.emplace_back(std::nullopt);
  return out;
}

bool has_date(const IndexedDatabase& d, std::string_view date) {
  if (std::binary_search(d.dates.begin(), d.dates.end(), date, [](const auto& a, const auto& b) {
        return std::string_view(a) < std::string_view(b);
      }))
    return true;
  for (const std::string& f : d.backups)
    if (f.find(date) != std::string::npos) return true;
  return false;
}

}  // namespace

// ---- Dating and choice ----

std::optional<archive::DateTime> parse_backup_datetime(std::optional<std::string_view> filename) {
  return archive::parse_backup_datetime(filename);
}

std::optional<std::string> backup_date_from_filename(std::optional<std::string_view> filename) {
  std::optional<archive::DateTime> dt = parse_backup_datetime(filename);
  if (!dt) return std::nullopt;
  return day_text(*dt);
}

bool is_restore_backup_file(std::optional<std::string_view> name) {
  if (!name || name->empty()) return false;
  std::string lower = core::ascii_lower(*name);
  for (std::string_view ext : RESTORE_BACKUP_EXTENSIONS)
    if (core::ends_with(lower, ext)) return true;
  return false;
}

bool is_verify_artifact_database(std::optional<std::string_view> name, std::optional<std::string_view> suffix) {
  std::string n = core::trim(name.value_or(""));
  if (n.empty()) return false;
  std::string s = core::trim(suffix.value_or(""));
  if (s.empty()) s = "_test";
  std::string lower = core::unicode_lower(n);
  if (never_leftover_names().count(lower)) return false;
  return core::ends_with(lower, core::unicode_lower(s)) || core::ends_with(lower, "_test_test");
}

std::optional<archive::DateTime> parse_restore_point(std::string_view text) {
  std::string t = core::trim(text);
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,6})\d*)?)?)?(Z|[+-]\d{2}(?::?\d{2})?)?$)");
  std::smatch m;
  if (!std::regex_match(t, m, re)) return std::nullopt;
  archive::DateTime dt;
  dt.year = std::stoi(m[1]);
  dt.month = std::stoi(m[2]);
  dt.day = std::stoi(m[3]);
  if (m[4].matched) {
    dt.hour = std::stoi(m[4]);
    dt.minute = std::stoi(m[5]);
  }
  if (m[6].matched) dt.second = std::stoi(m[6]);
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.resize(6, '0');
    dt.microsecond = std::stoi(frac);
  }
  if (!archive::is_valid_datetime(dt)) return std::nullopt;
  if (m[8].matched && !m[4].matched) return std::nullopt;  // a zone needs a time
  if (m[8].matched)
    throw core::InvalidValueError("can't compare offset-naive and offset-aware datetimes");
  return dt;
}

std::optional<std::string> pick_backup_for_restore(const std::vector<std::string>& backups,
                                                   std::optional<std::string_view> selection,
                                                   std::optional<std::string_view> point_iso) {
  if (backups.empty()) return std::nullopt;
  std::string sel = core::ascii_lower(core::trim(selection.value_or("")));
  if (sel.empty()) sel = "latest";
  if (sel != "specific" || !point_iso || point_iso->empty()) return backups.front();
  std::optional<archive::DateTime> point = parse_restore_point(*point_iso);
  if (!point) return backups.front();
  std::vector<std::pair<archive::DateTime, const std::string*>> dated;
  for (const std::string& b : backups)
    if (std::optional<archive::DateTime> dt = parse_backup_datetime(b)) dated.emplace_back(*dt, &b);
  if (dated.empty()) return backups.front();
  const std::pair<archive::DateTime, const std::string*>* best = nullptr;
  for (const auto& p : dated)
    if (p.first <= *point && (!best || p.first > best->first)) best = &p;
  if (best) return *best->second;
  for (const auto& p : dated)
    if (!best || p.first < best->first) best = &p;
  return *best->second;
}

// ---- Locations and listing ----

std::optional<std::int64_t> normalize_server_id_param(const RecordId& server_id) {
  if (server_id.is_none()) return std::nullopt;
  if (server_id.is_integer()) {
    std::int64_t v = *server_id.to_int();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  std::string t = core::trim(server_id.display());
  if (t.empty() || !core::is_ascii_digits(t)) return std::nullopt;
  return server_id.to_int();
}

std::string checked_database_folder(std::string_view db_name) {
  // The folder is the name as given: " shop" and "shop " have folders of
  // their own, never "shop"'s. A name of blanks only names nothing.
  std::string name(db_name);
  if (!single_folder_name(name) || core::trim(name).empty())
    throw core::InvalidValueError("Niedozwolona nazwa bazy danych: " + core::python_repr(name));
  return name;
}

std::string resolve_backup_file_path(std::string_view db_name, std::string_view file_name, const RecordId& server_id,
                                     const RecordId& repository_id, bool for_writing) {
  return resolve_backup_file(db_name, file_name, server_id, repository_id, for_writing).path;
}

std::string backup_root_of(const RecordId& repository_id) {
  const std::optional<std::int64_t> rid = repo::effective_repository_id(repository_id);
  std::string root;
  if (repo::names_repository(repository_id)) {
    root = repo::named_repository_root(repository_id).value_or("");
  } else if (rid && *rid > 0) {
    root = repo::effective_repository_root(*rid);
  }
  if (root.empty()) root = appdb::opt("backup_dir").value_or("");
  if (root.empty()) root = config::get("BACKUP_DIR");
  return root;
}

ResolvedBackupFile resolve_backup_file(std::string_view db_name, std::string_view file_name,
                                       const RecordId& server_id, const RecordId& repository_id, bool for_writing) {
  std::string db = checked_database_folder(db_name);
  std::string file = db_engines::assert_safe_filename(core::trim(file_name));
  std::optional<std::int64_t> sid = normalize_server_id_param(server_id);
  std::optional<std::int64_t> rid = repo::effective_repository_id(repository_id);
  bool in_effect = rid && *rid > 0;
  const std::string root = backup_root_of(repository_id);
  // The record's login, or for the settings' share the settings' login: the
  // server's folders are listed with it too.
  const repo::RepoAccessContext ctx = repo::repo_begin(in_effect ? RecordId(*rid) : RecordId(), root);
  const OptText user = ctx.username, password = ctx.password;
  if (repo::is_smb_path(root) || user) {
    if (!repo::ensure_repo_access(root, user, password))
      throw core::OsError("Brak dostępu do repozytorium: " + root, ENOENT);
  } else if (!repo::ensure_repo_access(root)) {
    throw core::OsError("Brak dostępu do ścieżki kopii: " + root, ENOENT);
  }
  if (for_writing) refuse_folder_the_storage_changes(root, db);
  std::string folder;
  if (!sid) {
    folder = repo::r_join(root, db);
  } else {
    // A backup is read from whichever of the server's folders holds it.
    std::optional<std::string> sf = for_writing ? repo::get_server_folder_name(*sid, root, true, user, password)
                                                : repo::server_folder_holding(*sid, root, db, file, user, password);
    folder = repo::r_join(root, sf.value_or("server_" + std::to_string(*sid)), db);
  }
  return {root, backup_path_in(root, folder, db, file, user, password, for_writing)};
}

std::string backup_path_in(const std::string& root, const std::string& folder, const std::string& db,
                           const std::string& file, const OptText& username, const OptText& password,
                           bool for_writing) {
  // The entry the folder holds under the spelled name is what is read; a
  // name that links out of the repository reads as a missing file, a folder
  // that does is never written in.
  const std::string path =
      repo::r_join(folder, require_backup_of_database(folder, db, file, username, password, for_writing));
  if (for_writing) require_folder_inside_root(root, folder);
  else require_backup_inside_root(root, path);
  return path;
}

std::string require_backup_of_database(const std::string& folder, const std::string& db, const std::string& file,
                                       const OptText& username, const OptText& password, bool for_writing) {
  if (for_writing) {
    // A name that records another spelling of the database would count as
    // that database's wherever the folder ignores case (also once a share
    // first made here turns out to): it is refused on every folder.
    const std::string named = archive::database_named_in_backup(file, db);
    if (named != db)
      throw core::InvalidValueError(jobs::task_msg("The backup name {file} names the database {named}, not {db}",
                                                   {{"file", core::python_repr(file)},
                                                    {"named", core::python_repr(named)},
                                                    {"db", core::python_repr(db)}}));
  }
  const std::size_t cut = folder.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) return file;
  // A database whose folder the storage spells otherwise has no folder of
  // its own there: what its spelling opens is another database's.
  if (repo::folder_name_change(folder.substr(0, cut), db)) {
    if (for_writing) refuse_folder_the_storage_changes(folder.substr(0, cut), db);
    throw db_engines::PreflightError("file_missing", "Plik archiwum nie istnieje: " + repo::r_join(folder, file));
  }
  const repo::DatabaseFiles files(folder.substr(0, cut), db, username, password);
  if (for_writing) {
    // A folder that another spelling's folder would be is no folder of the
    // database's own.
    if (const std::optional<std::string> other = files.folder_of_other_spelling())
      refuse_folder_of_other_spelling(db, *other);
    if (files.belongs(file)) return file;
    throw core::InvalidValueError(jobs::task_msg(
        "The backup name {file} names another database than {db} in a folder that ignores letter case",
        {{"file", core::python_repr(file)}, {"db", core::python_repr(db)}}));
  }
  // The entry the spelling reaches is what is judged and then opened.
  if (std::optional<std::string> held = files.held_name_in(folder, file, username, password)) return *held;
  throw db_engines::PreflightError("file_missing", "Plik archiwum nie istnieje: " + repo::r_join(folder, file));
}

namespace {

// Where a local repository's path leads. `path`, every link resolved, must
// lie inside the folder `named` (spelled relative to `root`) as that folder
// lies under the real root, no link inside the repository followed: the
// root's own links are followed, any further one that leads elsewhere is
// refused. `itself_ok`: `path` may be that folder itself. Nothing when the
// root cannot be resolved (the caller's access check tells).
bool leads_where_named_under(const std::filesystem::path& real_root, const std::filesystem::path& path,
                             const std::filesystem::path& named, bool itself_ok) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (named.empty() || *named.begin() == "..") return false;
  const fs::path place = named == "." ? real_root : (real_root / named).lexically_normal();
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path rel = real.lexically_relative(place);
  if (rel.empty() || *rel.begin() == "..") return false;
  return itself_ok || rel != ".";
}

std::optional<bool> leads_where_named(const std::string& root, const std::filesystem::path& path,
                                      const std::filesystem::path& named, bool itself_ok) {
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  return leads_where_named_under(real_root, path, named, itself_ok);
}

[[noreturn]] void throw_folder_leads_out(const std::string& folder) {
  throw core::RuntimeFailure(jobs::task_msg(
      "The backup folder {folder} leads out of the repository through a link: nothing was written there",
      {{"folder", folder}}));
}

bool local_repository_path(const std::string& root) {
  return !root.empty() && !repo::is_smb_path(root) && !repo::uses_smbclient_io(root);
}

}  // namespace

ListedBackupFolder::ListedBackupFolder(const std::string& root, const std::string& dir,
                                       const repo::OptText& username, const repo::OptText& password)
    : dir_(dir), username_(username), password_(password), local_(!repo::is_smb_path(dir) && !repo::uses_smbclient_io(dir)) {
  namespace fs = std::filesystem;
  if (!local_) {
    entries_ = repo::r_list_entries(dir, username, password);
    for (std::size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
    return;
  }
  if (!local_repository_path(root)) return;
  std::error_code ec;
  real_root_ = fs::weakly_canonical(root, ec);
  if (ec) return;  // the caller's access check tells
  judged_ = true;
  named_ = fs::path(dir).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  folder_inside_ = leads_where_named_under(real_root_, dir, named_, true);
}

bool ListedBackupFolder::lists(const std::string& name) const {
  namespace fs = std::filesystem;
  if (!local_) {
    const auto at = by_name_.find(name);
    if (at == by_name_.end()) return false;
    const repo::RepoDirEntry& e = entries_[at->second];
    if (e.is_dir || e.special) return false;
    if (e.size && *e.size > 0) return true;
    return repo::r_isfile(repo::r_join(dir_, name), username_, password_);
  }
  // The readers' rule of where a path leads, for the file's own name and
  // for the folders it lies in: what no download or restore would open is
  // not listed.
  const std::string path = repo::r_join(dir_, name);
  if (!core::is_regular_file_at(path)) return false;
  if (!judged_) return true;
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return folder_inside_;
  return leads_where_named_under(real_root_, path, named_, false);
}

std::vector<std::string> ListedBackupFolder::names() const {
  if (local_) return repo::r_listdir(dir_, username_, password_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const repo::RepoDirEntry& e : entries_) out.push_back(e.name);
  return out;
}

void require_backup_inside_root(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  if (!local_repository_path(root)) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;  // missing: the caller says so
  // The folder the name was asked in (server and database).
  const fs::path asked = fs::path(path).lexically_normal().parent_path().lexically_relative(fs::path(root).lexically_normal());
  if (leads_where_named(root, path, asked, false).value_or(true)) return;
  throw db_engines::PreflightError("file_missing", "Plik archiwum nie istnieje: " + path);
}

void require_folder_inside_root(const std::string& root, const std::string& folder) {
  namespace fs = std::filesystem;
  if (!local_repository_path(root)) return;
  const fs::path named = fs::path(folder).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  if (leads_where_named(root, folder, named, true).value_or(true)) return;
  throw_folder_leads_out(folder);
}

core::HeldFolder hold_folder_inside_root(const std::string& root, const std::string& folder, unsigned mode) {
  namespace fs = std::filesystem;
  const fs::path named = fs::path(folder).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  if (named.empty() || *named.begin() == "..") throw_folder_leads_out(folder);
  // A root not made yet is made as the writers always made it: its own
  // path is the one part whose links are followed.
  std::error_code ec;
  if (!fs::exists(root, ec)) fs::create_directories(root, ec);
  const core::HeldFolder held_root = core::HeldFolder::open(root);
  try {
    return held_root.below(named, true, mode);
  } catch (const core::OsError& e) {
    if (e.error_number() == ELOOP) throw_folder_leads_out(folder);
    throw;
  }
}

namespace {

std::mutex& before_backup_open_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& before_backup_open_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

[[noreturn]] void throw_read_leads_out(const std::string& path) {
  throw core::RuntimeFailure(jobs::task_msg(
      "The backup {path} leads out of the repository through a link: nothing was read from it", {{"path", path}}));
}

// The name in the folder `folder` (spelled `shown`) that the link `target`
// names when it names a file of that very folder; nothing otherwise.
std::optional<std::string> same_folder_target(const std::string& target, const std::filesystem::path& shown) {
  namespace fs = std::filesystem;
  if (target.empty()) return std::nullopt;
  if (target.find('/') == std::string::npos) {
    if (target == "." || target == "..") return std::nullopt;
    return target;
  }
  const fs::path t(target);
  const fs::path whole = (t.is_absolute() ? t : shown / t).lexically_normal();
  if (whole.parent_path() != shown.lexically_normal()) return std::nullopt;
  const std::string name = whole.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

OpenBackupFile::OpenBackupFile(OpenBackupFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

OpenBackupFile& OpenBackupFile::operator=(OpenBackupFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

OpenBackupFile::~OpenBackupFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenBackupFile::descriptor_path() const { return "/dev/fd/" + std::to_string(fd_); }

int OpenBackupFile::release() { return std::exchange(fd_, -1); }

BeforeBackupOpen::BeforeBackupOpen(std::function<void(const std::string& path)> before_open) {
  std::lock_guard lock(before_backup_open_mutex());
  previous_ = std::exchange(before_backup_open_hook(), std::move(before_open));
}

BeforeBackupOpen::~BeforeBackupOpen() {
  std::lock_guard lock(before_backup_open_mutex());
  before_backup_open_hook() = std::move(previous_);
}

OpenBackupFile open_backup_inside_root(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(before_backup_open_mutex());
      hook = before_backup_open_hook();
    }
    if (hook) hook(path);
  }
  const fs::path file = fs::path(path).lexically_normal();
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") throw core::OsError("Plik nie istnieje: " + path, ENOENT);
  const fs::path named = root.empty() ? fs::path() : file.lexically_relative(fs::path(root).lexically_normal());
  const bool below_root = !named.empty() && !named.is_absolute() && *named.begin() != ".." && named != ".";
  const auto leads_out = [&](const core::OsError& e) {
    if (e.error_number() == ELOOP) throw_read_leads_out(path);
  };
  std::optional<core::HeldFolder> folder;
  try {
    // The root's own path is the one part whose links are followed.
    folder.emplace(below_root ? core::HeldFolder::open(root).below(named.parent_path(), false)
                              : core::HeldFolder::open(file.parent_path()));
  } catch (const core::OsError& e) {
    leads_out(e);
    // Told as an open of the file itself is told (a missing folder is a
    // missing file).
    const int error_number = e.error_number();
    throw core::OsError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": " +
                            core::python_repr(path),
                        error_number);
  }
  int fd = -1;
  try {
    fd = folder->open_regular_file(name);
  } catch (const core::OsError& e) {
    if (e.error_number() != ELOOP) throw;
    // A name that links to a file of its own folder reads that file of the
    // held folder, and no further link.
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(folder->fd(), name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) throw_read_leads_out(path);
    target.resize(static_cast<std::size_t>(n));
    const std::optional<std::string> same = same_folder_target(target, file.parent_path());
    if (!same) throw_read_leads_out(path);
    try {
      fd = folder->open_regular_file(*same);
    } catch (const core::OsError& again) {
      leads_out(again);
      throw;
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw core::os_error_from_errno("stat " + path, e);
  }
  return OpenBackupFile(fd, path, static_cast<std::uint64_t>(st.st_size));
}

void refuse_folder_the_storage_changes(const std::string& root, const std::string& db) {
  if (root.empty()) return;
  const std::optional<std::string> change = repo::folder_name_change(root, db);
  if (!change) return;
  throw core::RuntimeFailure(jobs::task_msg(
      "The database {db} gets no backup folder in this repository: its storage does not keep the name as it is "
      "spelt ({reason}), so the folder would be another database's. Nothing was written",
      {{"db", core::python_repr(db)}, {"reason", *change}}));
}

void refuse_folder_another_spelling_holds(const std::string& parent, const std::string& db,
                                          const OptText& username, const OptText& password) {
  if (parent.empty()) return;
  const repo::DatabaseFiles files(parent, db, username, password);
  if (const std::optional<std::string> other = files.folder_of_other_spelling())
    refuse_folder_of_other_spelling(db, *other);
}

std::vector<std::string> list_backups(std::string_view db, const RecordId& server_id, const RecordId& repository_id) {
  std::optional<std::int64_t> sid = normalize_server_id_param(server_id);
  std::string name{db};
  if (!single_folder_name(name)) return {};
  ResolvedRepo r = resolve_repository(repository_id);
  if (!sid) return backups_in(r, std::nullopt, name);
  // Every folder of the server lists its backups, its earlier names' too.
  std::vector<std::string> names;
  for (const std::string& f : server_folders_of(r, *sid)) {
    for (std::string& n : backups_in(r, f, name))
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  return sorted_desc(std::move(names));
}

// ---- Dates and databases with backups ----

bool CatalogueAccess::server_allowed(const std::optional<std::int64_t>& server_id) const {
  if (allowed_servers.empty() || !server_id) return true;
  return std::find(allowed_servers.begin(), allowed_servers.end(), *server_id) != allowed_servers.end();
}

bool CatalogueAccess::database_allowed(const std::string& name, const std::optional<std::int64_t>& server_id) const {
  return !can_access_database || can_access_database(name, server_id);
}

std::vector<std::string> available_backup_dates(const RecordId& server_id, const RecordId& repository_id,
                                                const CatalogueAccess& access) {
  std::optional<std::int64_t> sid = walk_server_id(server_id);
  if (sid && !access.server_allowed(sid)) return {};
  ResolvedRepo r = resolve_repository(repository_id);
  std::set<std::string> dates;
  for (const std::optional<std::string>& folder : walk_folders(r, sid)) {
    if (std::shared_ptr<const IndexedWalk> walk = indexed_walk(r, folder)) {
      if (!walk->started) continue;
      for (const IndexedDatabase& d : walk->databases)
        if (access.database_allowed(d.name, sid)) dates.insert(d.dates.begin(), d.dates.end());
      continue;
    }
    std::optional<WalkStart> start = database_folders(r, folder, ListErrorMode::keep_so_far_and_warn, false);
    if (!start) continue;
    for (const std::string& name : start->names) {
      if (!access.database_allowed(name, sid)) continue;
      for (const std::string& f : backups_in(r, start->folder, name))
        if (std::optional<std::string> d = backup_date_from_filename(f)) dates.insert(*d);
    }
  }
  return std::vector<std::string>(dates.rbegin(), dates.rend());
}

std::vector<std::string> databases_with_backups(const RecordId& server_id, const RecordId& repository_id,
                                                const CatalogueAccess& access) {
  std::optional<std::int64_t> sid = walk_server_id(server_id);
  if (sid && !access.server_allowed(sid)) return {};
  ResolvedRepo r = resolve_repository(repository_id);
  std::set<std::string> out;
  for (const std::optional<std::string>& folder : walk_folders(r, sid)) {
    if (std::shared_ptr<const IndexedWalk> walk = indexed_walk(r, folder)) {
      for (const IndexedDatabase& d : walk->databases)
        if (!d.backups.empty() && access.database_allowed(d.name, sid)) out.insert(d.name);
      continue;
    }
    std::optional<WalkStart> start = database_folders(r, folder, ListErrorMode::give_up, true);
    if (!start) continue;
    for (const std::string& name : start->names)
      if (!out.contains(name) && access.database_allowed(name, sid) && !backups_in(r, start->folder, name).empty())
        out.insert(name);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::vector<std::string> databases_with_backup_for_date(const RecordId& server_id, std::string_view date,
                                                        const RecordId& repository_id) {
  std::optional<std::int64_t> sid = walk_server_id(server_id);
  ResolvedRepo r = resolve_repository(repository_id);
  std::set<std::string> out;
  for (const std::optional<std::string>& folder : walk_folders(r, sid)) {
    if (std::shared_ptr<const IndexedWalk> walk = indexed_walk(r, folder)) {
      for (const IndexedDatabase& d : walk->databases)
        if (has_date(d, date)) out.insert(d.name);
      continue;
    }
    std::optional<WalkStart> start = database_folders(r, folder, ListErrorMode::give_up, true);
    if (!start) continue;
    for (const std::string& name : start->names) {
      if (out.contains(name)) continue;
      for (const std::string& f : backups_in(r, start->folder, name)) {
        std::optional<std::string> d = backup_date_from_filename(f);
        if ((d && *d == date) || f.find(date) != std::string::npos) {
          out.insert(name);
          break;
        }
      }
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// ---- Catalogue index ----

void note_repository_change() {
  CatalogueIndexState& st = index_state();
  {
    std::lock_guard lock(st.mutex);
    st.entries.clear();
  }
  try {
    appdb::PgLease conn = appdb::app_db_pool().lease(5);
    ensure_change_table(conn);
    conn.exec(
        "INSERT INTO catalogue_changes (id, generation) VALUES (1, 1) "
        "ON CONFLICT (id) DO UPDATE SET generation = catalogue_changes.generation + 1");
  } catch (const std::exception& e) {
    core::log_debug("catalogue index: change counter: {}", e.what());
  }
}

void refresh_catalogue_index() {
  CatalogueIndexState& st = index_state();
  std::lock_guard lock(st.mutex);
  st.entries.clear();
}

void set_catalogue_index_enabled(bool enabled) {
  CatalogueIndexState& st = index_state();
  std::lock_guard lock(st.mutex);
  st.enabled = enabled;
  st.entries.clear();
  st.table_ready_for.clear();
}

// ---- Server database lists ----

std::optional<std::vector<std::string>> cache_get_server_db_list(std::int64_t server_id) {
  const double now = now_seconds();
  std::lock_guard lock(g_cache_mutex);
  auto it = g_cache.find(server_id);
  if (it == g_cache.end()) return std::nullopt;
  if (now - it->second.first > SERVER_DB_LIST_CACHE_TTL_SECONDS) {
    g_cache.erase(it);
    return std::nullopt;
  }
  return it->second.second;
}

void cache_set_server_db_list(std::int64_t server_id, const std::vector<std::string>& names) {
  const double now = now_seconds();
  std::lock_guard lock(g_cache_mutex);
  g_cache[server_id] = {now, names};
}

std::vector<std::string> list_databases_on_server(const RecordId& server_id, bool use_cache) {
  std::optional<std::int64_t> id = server_int(server_id);
  if (!id) return {};
  if (use_cache)
    if (std::optional<std::vector<std::string>> hit = cache_get_server_db_list(*id)) return *hit;
  auto result = list_uncached(*id);
  if (auto* failed = std::get_if<ListingFailed>(&result)) {
    core::log_warning("list_databases_on_server({}): {}", *id, failed->text);
    return {};
  }
  return std::get<std::vector<std::string>>(result);
}

ServerDatabaseListing list_databases_on_server_checked(const RecordId& server_id, bool use_cache) {
  std::optional<std::int64_t> id = server_int(server_id);
  if (!id) return {};
  if (use_cache)
    if (std::optional<std::vector<std::string>> hit = cache_get_server_db_list(*id)) return {*hit, std::nullopt};
  auto result = list_uncached(*id);
  if (auto* failed = std::get_if<ListingFailed>(&result)) {
    core::log_warning("list_databases_on_server({}): {}", *id, failed->text);
    return {{}, failed->text.empty() ? std::string("unknown error") : failed->text};
  }
  return {std::get<std::vector<std::string>>(result), std::nullopt};
}

std::vector<ServerDatabaseListing> list_databases_on_servers(const std::vector<RecordId>& server_ids, bool use_cache) {
  auto one = [use_cache](const RecordId& sid) { return list_databases_on_server_checked(sid, use_cache); };
  std::vector<ServerDatabaseListing> out;
  out.reserve(server_ids.size());
  for (auto& listing : appdb::map_in_threads(one, server_ids, kParallelListings)) {
    out.push_back(listing ? std::move(*listing) : ServerDatabaseListing{{}, std::string("unknown error")});
  }
  return out;
}

std::map<std::string, std::optional<std::set<std::string>>> batch_list_databases_on_servers(
    const std::vector<RecordId>& server_ids) {
  std::map<std::string, std::optional<std::set<std::string>>> out;
  std::vector<RecordId> asked;
  for (const RecordId& sid : server_ids) {
    if (sid.is_none()) continue;
    if (!server_int(sid)) {
      out[sid.display()] = std::set<std::string>{};
      continue;
    }
    asked.push_back(sid);
  }
  auto one = [](const RecordId& sid) -> std::optional<std::set<std::string>> {
    const std::int64_t id = *server_int(sid);
    if (std::optional<std::vector<std::string>> hit = cache_get_server_db_list(id))
      return std::set<std::string>(hit->begin(), hit->end());
    auto result = list_uncached(id);
    if (auto* failed = std::get_if<ListingFailed>(&result)) {
      core::log_debug("_batch_list_databases_on_servers({}): {}", sid.display(), failed->text);
      return std::nullopt;
    }
    const auto& names = std::get<std::vector<std::string>>(result);
    return std::set<std::string>(names.begin(), names.end());
  };
  const auto listed = appdb::map_in_threads(one, asked, kParallelListings);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // A listing that threw is a failed one.
    out[asked[i].display()] = listed[i] ? *listed[i] : std::nullopt;
  }
  return out;
}

std::optional<std::string> database_named_on_server_id(const RecordId& server_id, std::string_view db_name) {
  std::string name = core::trim(db_name);
  if (name.empty()) return std::nullopt;
  std::optional<db_engines::ServerCredentials> creds = repo::get_server_credentials(server_id);
  if (!creds) return std::nullopt;
  try {
    std::string engine = core::ascii_lower(core::trim(creds->engine));
    if (engine.empty()) engine = "postgres";
    creds->engine = engine;
    // As the server compares names: on one that folds letter case "Shop"
    // is the existing "shop", and the page asks before replacing it.
    return db_engines::database_named_on_server(*creds, name, adapter_list(*creds));
  } catch (const std::exception& e) {
    core::log_warning("database_exists_on_server({}, {}): {}", server_id.display(), name, e.what());
    return name;
  }
}

bool database_exists_on_server(const RecordId& server_id, std::string_view db_name) {
  return database_named_on_server_id(server_id, db_name).has_value();
}

void set_catalogue_clock(const core::Clock* clock) {
  std::lock_guard lock(g_seam_mutex);
  g_clock = clock;
}

void set_database_lister(DatabaseLister lister) {
  std::lock_guard lock(g_seam_mutex);
  g_lister = std::move(lister);
}

void reset_server_db_list_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.clear();
}

}  // namespace quorvane::pipelines
