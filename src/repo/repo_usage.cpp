// Repository usage: how full each repository is, computed and cached.
#include "repo/repo_usage.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"

namespace quorvane::repo {

namespace {

using std::chrono::milliseconds;

// Defaults for a scan when no override is set. The limit bounds the wait for one repository, not
// for the whole list, so three slow local repositories can take 180 s together.
constexpr milliseconds kLocalWalkLimit{60'000};
constexpr milliseconds kSmbWalkLimit{600'000};

// ---- Test seams ----

struct Seams {
  // Guards the three overrides below, since walkers and scans read them on other threads than the
  // one that sets them.
  std::mutex mutex;
  std::optional<milliseconds> local_limit;
  std::optional<milliseconds> smb_limit;
  detail::SizeProbe size_probe = nullptr;
};

Seams& seams() {
  // Lives as long as the process: detached background walks may still
  // use it while static objects are destroyed at exit.
  static Seams& s = *new Seams;
  return s;
}

// Read once at the start of each scan, so a later change of the override does not touch a wait
// already begun.
milliseconds walk_limit(bool smb) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  if (smb) return s.smb_limit.value_or(kSmbWalkLimit);
  return s.local_limit.value_or(kLocalWalkLimit);
}

// Hands out a copy of the pointer, so the walker calls the probe without holding the seams mutex.
detail::SizeProbe size_probe() {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  return s.size_probe;
}

// "60" for whole seconds, "0.25" otherwise.
std::string seconds_text(milliseconds limit) {
  // 60000 ms leaves no remainder and gives "60"; 250 ms does, so it is divided as a double and
  // gives "0.25".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return core::python_float_str(static_cast<double>(limit.count()) / 1000.0);
}

// ---- Scan state ----

// Shared by the computing thread and one walker; either may outlive the
// other, so it is held by both through a shared pointer.
struct ScanState {
  // Atomic because scan_backups may read the sum after its time limit while the walker is still
  // adding to it.
  std::atomic<std::int64_t> walk_result{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  // These four are filled in before the walker thread starts and only read afterwards, so they
  // need no lock.
  std::string stored_path;
  OptText username;
  std::string password;
  std::string fs_path;

  // Used in both directions: the walker reports that it has ended, while scan_backups and the exit
  // handler tell the walker to stop. The flag changes under the mutex so that a waiter cannot test
  // it, miss the notification and then sleep on.
  void set_done() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }
  // Returns the flag itself: true at once when it is already set, false when the limit passes
  // first. True does not prove a finished walk, because the exit handler sets the same flag.
  bool wait_done(milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
};

// ---- Background threads at exit ----

// Usage walks and refreshes run on detached threads. At exit they are told
// to stop and awaited (for a bounded time) before the objects they use are
// destroyed: the exit handler is registered when the first one starts, so
// it runs before every object made until then is destroyed.
struct Background {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  bool stopping = false;
  // Weak pointers, so that this list does not keep the state of a finished scan, with its
  // password, alive.
  std::vector<std::weak_ptr<ScanState>> walks;
};

Background& background() {
  // Lives as long as the process, like the threads it counts.
  static Background& b = *new Background;
  return b;
}

constexpr auto kExitWait = std::chrono::seconds(10);

// Takes the Background mutex first and each ScanState mutex inside it. Code that holds a ScanState
// mutex must therefore never ask for the Background one, or the two could deadlock.
void stop_background_threads() {
  Background& b = background();
  std::unique_lock lock(b.mutex);
  b.stopping = true;
  for (const auto& w : b.walks) {
    // Stops the walker and also wakes a refresh thread blocked in wait_done; that thread then gets
    // 0 for its remaining repositories, because count_background_thread refuses new walks.
    if (auto state = w.lock()) state->set_done();
  }
  // The wait releases the mutex, which background_thread_ended needs to lower the count. After the
  // limit the exit goes on even if threads are still running.
  b.cv.wait_for(lock, kExitWait, [&] { return b.running == 0; });
}

// Counts one background thread from before it starts until it ends; false
// (nothing counted) once the process is exiting.
bool count_background_thread(const std::shared_ptr<ScanState>& walk = nullptr) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(stop_background_threads); });
  Background& b = background();
  std::lock_guard lock(b.mutex);
  // Tested under the mutex that protects the setting of `stopping`, so a thread is either counted
  // before the exit handler starts waiting or not started at all.
  if (b.stopping) return false;
  ++b.running;
  if (walk) {
    // Entries of finished scans are dropped whenever a new walk is added, which keeps the list
    // from growing over the life of the process.
    std::erase_if(b.walks, [](const std::weak_ptr<ScanState>& w) { return w.expired(); });
    b.walks.push_back(walk);
  }
  return true;
}

// Has to run exactly once for each count_background_thread call that returned true, as the
// thread's last step or when the thread could not be started. A missed call makes the exit wait
// its full limit.
void background_thread_ended() {
  Background& b = background();
  {
    std::lock_guard lock(b.mutex);
    --b.running;
  }
  b.cv.notify_all();
}

// "DUMP.SQL.GZ" becomes "dump.sql.gz" and matches. A name that fits several suffixes, here
// ".sql.gz" and ".gz", still counts once because the first match returns.
bool is_backup_file(const std::string& name) {
  const std::string lower = core::unicode_lower(name);
  for (const auto& ext : backup_exts())
    if (lower.ends_with(ext)) return true;
  return false;
}

// The walker: adds up the sizes of backup files below fs_path until the
// walk ends or `done` is set. Sets `done` on every way out.
void walk(const std::shared_ptr<ScanState>& state) {
  // The repository context belongs to a thread, so the walker needs its own scope and its own
  // repo_prepare, although compute_repo_usage has already prepared the calling thread.
  RepoThreadScope scope;
  try {
    repo_prepare(state->stored_path, state->username, state->password);
    try {
      // A failure here is only noted at debug level and the walk is still tried; if the walk fails
      // too, that is logged as a warning.
      ensure_repo_access(state->stored_path, state->username, state->password);
    } catch (const std::exception& e) {
      core::log_debug("_compute_repo_usage ensure_repo_access walk '{}': {}", state->stored_path, e.what());
    }
    // Taken once, so one walk measures all its files with the same query.
    const detail::SizeProbe probe = size_probe();
    RepoWalk tree = r_walk(state->fs_path, state->username, state->password);
    while (auto step = tree.next()) {
      // The flag is tested for each folder and again for each file, so a stop takes effect between
      // two steps. A file system call already under way is not interrupted.
      if (state->is_done()) break;
      for (const std::string& name : step->files) {
        if (state->is_done()) break;
        if (!is_backup_file(name)) continue;
        try {
          const std::string full = r_join(step->root, name);
          const std::uint64_t size =
              probe ? probe(full, state->username, state->password) : r_getsize(full, state->username, state->password);
          state->walk_result.fetch_add(static_cast<std::int64_t>(size));
        } catch (const core::OsError&) {
          // A file that vanished or cannot be read is left out.
        }
      }
    }
  } catch (const core::OsError& e) {
    core::log_warning("_compute_repo_usage walk '{}': {}", state->fs_path, e.what());
  } catch (const std::exception& e) {
    core::log_warning("_compute_repo_usage walk '{}': {}", state->fs_path, e.what());
  } catch (...) {
    // No exception may leave this function: escaping from a thread would terminate the process,
    // and the waiting scan would not be woken below.
    core::log_warning("_compute_repo_usage walk '{}': unknown error", state->fs_path);
  }
  state->set_done();
}

// The bytes of backup files of one repository, within the time limit.
std::int64_t scan_backups(const std::string& stored_path, const std::string& display_path, const std::string& name,
                          const OptText& username, const std::string& password) {
  try {
    const bool smb = is_smb_path(stored_path);
    const milliseconds limit = walk_limit(smb);
    auto state = std::make_shared<ScanState>();
    state->stored_path = stored_path;
    state->username = username;
    state->password = password;
    state->fs_path = stored_path;
    // Counted before the thread exists, so the exit handler cannot overlook a walker that is just
    // starting.
    if (!count_background_thread(state)) return 0;  // the process is exiting
    try {
      std::thread([state] {
        walk(state);
        background_thread_ended();
      }).detach();
    } catch (...) {
      // The thread did not start, so its count is taken back here; the outer handler then logs the
      // error and returns 0.
      background_thread_ended();
      throw;
    }
    if (!state->wait_done(limit)) {
      // Tells the walker to stop. It may still be inside a slow call, but it shares ownership of
      // the state, so this function can return without joining it.
      state->set_done();
      core::log_warning("Repo '{}' ({}): skan zajętości przerwany po {}s (zwiększ timeout lub sprawdź dostęp SMB)",
                        name, display_path, seconds_text(limit));
    }
    // After a timeout this is the sum so far: if files of 2 GB and 3 GB were added before the
    // limit, the result is 5 GB.
    return state->walk_result.load();
  } catch (const std::exception& e) {
    core::log_warning("_compute_repo_usage: błąd skanu '{}': {}", display_path, e.what());
    return 0;
  }
}

struct RepoRow {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::string stored_path;
  OptText username;
  std::string password;
};

// Gives either all rows or none: an error outside the password step discards the rows already
// read.
std::vector<RepoRow> read_repositories() {
  std::vector<RepoRow> rows;
  try {
    appdb::PgLease conn = appdb::app_db_pool().lease(kLookupConnectTimeoutSec);
    appdb::PgResult r;
    try {
      r = conn.exec("SELECT id, name, path, username, password FROM repositories");
    } catch (const appdb::PgError& e) {
      // An older table without the login columns.
      if (!e.sqlstate().starts_with("42")) throw;
      // SQLSTATE class 42 covers errors such as 42703, undefined column. Errors of other classes
      // are rethrown and end in the empty list.
      r = conn.exec("SELECT id, name, path FROM repositories");
    }
    // The rows are decoded from the result after the lease is closed, so decryption does not hold
    // the connection.
    conn.close();
    for (std::size_t i = 0; i < r.rows(); ++i) {
      RepoRow row;
      row.id = core::python_int(r.at(i, 0).value_or(""));
      row.name = r.at(i, 1);
      row.stored_path = core::trim(r.at(i, 2).value_or(""));
      // The shorter query returns three columns, so these two tests leave the user name unset and
      // the password empty.
      if (r.columns() > 3) row.username = r.at(i, 3);
      if (r.columns() > 4) {
        // Caught per row: a password that cannot be decrypted becomes empty and the repository
        // stays in the list.
        try {
          std::optional<std::string> token = r.bytes(i, 4);
          if (token && !token->empty()) row.password = core::trim(appdb::decrypt_value(*token));
        } catch (const std::exception&) {
          row.password.clear();
        }
      }
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    core::log_warning("_compute_repo_usage: błąd pobierania repozytoriów: {}", e.what());
    rows.clear();
  }
  return rows;
}

// ---- Cache ----

struct UsageCache {
  // Guards `list` alone. `refresh_mutex` goes with `refresh_ended`, so waiting for a refresh does
  // not block readers of the list.
  std::mutex mutex;
  // A new list replaces the pointer and the old one is never changed, so a reader can go on using
  // the snapshot it holds without a lock.
  std::shared_ptr<const RepoUsageList> list;
  std::atomic<bool> refresh_running{false};
  std::mutex refresh_mutex;
  std::condition_variable refresh_ended;
};

UsageCache& cache() {
  // Lives as long as the process: detached background walks may still
  // use it while static objects are destroyed at exit.
  static UsageCache& c = *new UsageCache;
  return c;
}

void store_cache(std::shared_ptr<const RepoUsageList> list) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.list = std::move(list);
}

// Clears the flag under refresh_mutex, so that wait_for_repo_usage_refresh cannot miss the change
// between its test and its sleep. Every path that has won the flag must end here, or no later
// refresh could start.
void end_refresh() {
  auto& c = cache();
  {
    std::lock_guard lock(c.refresh_mutex);
    c.refresh_running.store(false);
  }
  c.refresh_ended.notify_all();
}

void run_refresh() {
  RepoThreadScope scope;
  try {
    core::log_info("⏳ Przeliczanie zajętości repozytoriów (repo_usage)...");
    // The cache is replaced only after the whole computation succeeds; if it throws, the previous
    // list stays.
    auto list = std::make_shared<const RepoUsageList>(compute_repo_usage(true));
    // Read before the list is moved into the cache, as the pointer is null afterwards.
    const std::size_t count = list->size();
    store_cache(std::move(list));
    core::log_info("✅ Zajętość repozytoriów zaktualizowana dla {} repozytoriów.", count);
  } catch (const std::exception& e) {
    core::log_error("refresh_repo_usage_async: błąd przeliczania repo_usage: {}", e.what());
  } catch (...) {
    core::log_error("refresh_repo_usage_async: błąd przeliczania repo_usage: unknown error");
  }
  end_refresh();
}

}  // namespace

void to_json(core::json& out, const RepoUsageEntry& entry) {
  out = core::json{{"id", entry.id},       {"name", entry.name}, {"path", entry.path},
                   {"total", entry.total}, {"used", entry.used}, {"free", entry.free},
                   {"used_by_backups", entry.used_by_backups}};
}

const std::vector<std::string>& backup_exts() {
  // Suffixes must be in lower case, because is_backup_file lowers the name but not the suffix.
  static const std::vector<std::string> exts = {".7z", ".sql.7z", ".sql.gz", ".ozk", ".sql",
                                                ".gz", ".tar",    ".tar.gz", ".bak"};
  return exts;
}

// Works through the repositories one after another and adds one entry for each, with zeros where
// nothing could be measured, so an unreachable repository does not vanish from the list.
RepoUsageList compute_repo_usage(bool include_walk) {
  RepoUsageList out;
  for (const RepoRow& row : read_repositories()) {
    const std::string& stored_path = row.stored_path;
    const bool smb = is_smb_path(stored_path);
    // The normalised form serves the test for an empty path and the log texts; the entries and the
    // file calls use the stored path.
    const std::string display_path =
        !stored_path.empty() && !smb ? detail::normalize_local_path(stored_path) : stored_path;
    const std::string stored_name = row.name.value_or("");
    if (display_path.empty()) {
      out.push_back(RepoUsageEntry{row.id, stored_name, "", 0, 0, 0, 0});
      continue;
    }
    const std::string name = stored_name.empty() ? stored_path : stored_name;
    // Has to come before r_isdir, which is given no login of its own. It runs again for each row,
    // as the logins differ.
    repo_prepare(stored_path, row.username, row.password);
    const std::string& fs_path = stored_path;
    try {
      ensure_repo_access(stored_path, row.username, row.password);
    } catch (const std::exception& e) {
      core::log_debug("_compute_repo_usage ensure_repo_access '{}': {}", stored_path, e.what());
    }
    bool is_dir = false;
    try {
      is_dir = r_isdir(fs_path);
    } catch (const core::OsError&) {
      is_dir = false;
    }
    // Stops before the volume query and the walk, so a missing folder costs no scan time.
    if (!is_dir) {
      out.push_back(RepoUsageEntry{row.id, name, stored_path, 0, 0, 0, 0});
      continue;
    }
    DiskUsage volume;
    try {
      volume = r_disk_usage(fs_path, row.username, row.password);
    } catch (const core::OsError&) {
      volume = DiskUsage{};
    }
    std::int64_t used_by_backups = 0;
    // Without the walk the backup figure stays 0, and the SMB adjustment below also works with 0.
    if (include_walk) used_by_backups = scan_backups(stored_path, display_path, name, row.username, row.password);
    // Needs the result of the walk, so it must follow it. Local volumes, and shares whose total is
    // unknown, keep their figures as they are.
    if (smb && volume.total > 0)
      volume = reconcile_repo_disk_usage(volume.total, volume.used, volume.free, used_by_backups);
    out.push_back(RepoUsageEntry{row.id, name, stored_path, volume.total, volume.used, volume.free, used_by_backups});
  }
  return out;
}

std::shared_ptr<const RepoUsageList> get_repo_usage() {
  auto& c = cache();
  std::shared_ptr<const RepoUsageList> current;
  {
    // Held just long enough to copy the pointer, so the slow work below does not block other
    // readers.
    std::lock_guard lock(c.mutex);
    current = c.list;
  }
  if (!current) {
    std::shared_ptr<const RepoUsageList> quick;
    try {
      quick = std::make_shared<const RepoUsageList>(compute_repo_usage(false));
    } catch (const std::exception& e) {
      core::log_warning("get_repo_usage: szybki odczyt repo: {}", e.what());
      quick = std::make_shared<const RepoUsageList>();
    }
    // Stored before the refresh starts; in the reverse order a fast refresh could be overwritten
    // by this list, which has no backup figures. An empty list after an error is stored too.
    store_cache(quick);
    refresh_repo_usage_async();
  } else {
    const std::set<std::int64_t> ids = repository_ids_in_db();
    // An empty set of ids leaves the snapshot alone instead of clearing it.
    if (!ids.empty()) {
      RepoUsageList kept;
      for (const auto& entry : *current)
        if (ids.count(entry.id)) kept.push_back(entry);
      // With entries 1, 2, 3 cached and ids 1, 3 in the table, two entries remain and the sizes
      // differ, so the shorter list is stored and a refresh starts. An id that is only in the
      // table changes nothing here.
      if (kept.size() != current->size()) {
        store_cache(std::make_shared<const RepoUsageList>(std::move(kept)));
        refresh_repo_usage_async();
      }
    }
  }
  // Reads the cache again, as a refresh may have stored a newer list in the meantime. An
  // invalidation may also have emptied it, hence the empty list in place of null.
  std::lock_guard lock(c.mutex);
  return c.list ? c.list : std::make_shared<const RepoUsageList>();
}

void refresh_repo_usage_async() {
  auto& c = cache();
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on. A request made while a refresh
  // runs is dropped, not queued.
  if (!c.refresh_running.compare_exchange_strong(expected, true)) return;
  if (!count_background_thread()) {  // the process is exiting
    end_refresh();
    return;
  }
  try {
    std::thread([] {
      // The refresh flag and cache are finished with before the thread is counted out, since the
      // exit handler may let the process go on as soon as the count reaches 0.
      run_refresh();
      background_thread_ended();
    }).detach();
  } catch (const std::exception& e) {
    core::log_warning("refresh_repo_usage_async: nie udało się uruchomić wątku: {}", e.what());
    // Undoes both the count and the flag, so that a later call can try again.
    background_thread_ended();
    end_refresh();
  }
}

void invalidate_repo_usage_cache(bool refresh) {
  // Snapshots already handed out stay valid; the next get_repo_usage finds no list and runs the
  // quick computation, unless a refresh has stored one by then.
  store_cache(nullptr);
  if (refresh) refresh_repo_usage_async();
}

namespace detail {

void set_walk_timeouts(std::optional<std::chrono::milliseconds> local_limit,
                       std::optional<std::chrono::milliseconds> smb_limit) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  // Both limits are replaced on each call, so passing nothing for one restores that default even
  // when the other is set.
  s.local_limit = local_limit;
  s.smb_limit = smb_limit;
}

void set_walk_size_probe(SizeProbe probe) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  // Affects walks that start later; a running walk keeps the probe it took at its start.
  s.size_probe = probe;
}

bool repo_usage_refresh_running() { return cache().refresh_running.load(); }

bool wait_for_repo_usage_refresh(std::chrono::milliseconds limit) {
  auto& c = cache();
  std::unique_lock lock(c.refresh_mutex);
  // Returns true at once when no refresh is running, including when none was ever started.
  return c.refresh_ended.wait_for(lock, limit, [&c] { return !c.refresh_running.load(); });
}

void reset_repo_usage_cache() { store_cache(nullptr); }

std::shared_ptr<const RepoUsageList> cached_repo_usage() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.list;
}

}  // namespace detail

}  // namespace quorvane::repo
