// Chart cache: initialiser, coalescing rebuild worker, row reader.
#include "dashboard/chart_cache.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "dashboard/chart_entries.hpp"
#include "pipelines/catalogue.hpp"
#include "repo/repository_records.hpp"

namespace quorvane::dashboard {

namespace fs = std::filesystem;

namespace {

// Keeps chart data per database, server and repository in the chart_cache table and reads it back.
// update_charts_cache_async puts a request into the worker's queue; one background thread takes
// the requests in order and runs rebuild_charts_cache, which does its writes in one transaction.
// init_charts_cache waits on a thread of its own, then queues a rebuild when the table is empty or
// holds no size above zero. The worker's mutex guards the queue and the run count, while an atomic
// flag tells a running rebuild to stop.
struct RebuildRequest {
  std::optional<std::string> database_name;  // non-empty, or nothing for a full rebuild
  std::optional<std::int64_t> server_id;
  RecordId repository_id;

  bool full() const { return !database_name; }
  // The server id plays no part here, since a rebuild without a database name does not use it.
  bool everything() const { return full() && repository_id.is_none(); }
  // Equal texts mark duplicate requests. The "d:" prefix keeps a database named "*" ("d:*") apart
  // from a rebuild without a name ("*").
  std::string scope() const {
    return (database_name ? "d:" + *database_name : std::string("*")) + "|" +
           (server_id ? std::to_string(*server_id) : std::string()) + "|" + repository_id.display();
  }
};

class RebuildWorker {
 public:
  void request(RebuildRequest r) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The running request has already left the queue, so a new one of the same scope is still
    // queued during a run and picks up later changes.
    for (const auto& p : pending_) {
      if (p.everything()) return;  // a waiting rebuild of everything covers this one
    }
    if (r.everything()) {
      pending_.clear();
    } else {
      for (const auto& p : pending_)
        if (p.scope() == r.scope()) return;
    }
    pending_.push_back(std::move(r));
    // The thread starts with the first request and again after a restart; the mutex held here
    // keeps two callers from starting two. The static flag limits the exit handler to one
    // registration per process.
    if (!thread_.joinable()) {
      static bool registered = false;
      if (!registered) {
        registered = true;
        std::atexit(&stop_charts_cache_worker);
      }
      thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }

  void stop() {
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      pending_.clear();
      // The thread object moves out under the lock but is joined outside it: the loop needs the
      // mutex to leave, so joining while holding it would deadlock. A second caller finds no
      // joinable thread and does not join twice.
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

  // Call after stop(), which leaves thread_ empty; the next request then starts a new thread.
  void allow_restart() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    stopping_flag_ = false;
    runs_ = 0;
  }

  bool stopping() const { return stopping_flag_.load(); }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_cv_.wait_for(lock, limit, [this] { return pending_.empty() && !busy_; });
  }

  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    stopping_flag_ = false;
    while (true) {
      cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) break;
      RebuildRequest r = std::move(pending_.front());
      pending_.pop_front();
      // Set under the same lock that takes the request out, so wait_idle cannot see an empty queue
      // and an idle worker while this work is still ahead.
      busy_ = true;
      ++runs_;
      // Unlocked during the rebuild so that callers can queue requests without waiting for the
      // database.
      lock.unlock();
      try {
        rebuild_charts_cache(r.database_name, r.server_id, r.repository_id);
      } catch (const std::exception& e) {
        core::log_error("Błąd aktualizacji cache wykresów: {}", e.what());
      }
      lock.lock();
      busy_ = false;
      idle_cv_.notify_all();
    }
    busy_ = false;
    idle_cv_.notify_all();
  }

 public:
  void mark_stopping() { stopping_flag_ = true; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_, idle_cv_;
  std::deque<RebuildRequest> pending_;
  std::thread thread_;
  bool stopping_ = false;
  // Read without the mutex between two databases of a running rebuild; stopping_ is its
  // counterpart under the mutex, for the queue.
  std::atomic<bool> stopping_flag_{false};
  bool busy_ = false;
  int runs_ = 0;
};

RebuildWorker& worker() {
  static RebuildWorker* w = new RebuildWorker();  // outlives static destruction; joined by stop
  return *w;
}

std::mutex g_seam_mutex;
std::function<void(const std::string&)> g_fault;
std::atomic<long long> g_init_delay_ms{5000};
std::atomic<bool> g_init_started{false};

using PairKey = std::pair<std::string, std::optional<std::int64_t>>;

std::optional<std::int64_t> cell_int(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  return std::stoll(*cell);
}

// The backup_metrics rows of one repository, per (database, server id), in
// the order the per-database lookup gives them. A missing table gives none.
std::map<PairKey, std::vector<core::json>> metrics_of_repository(appdb::PgConnection& conn,
                                                                 std::optional<std::int64_t> rid,
                                                                 const std::optional<std::string>& only_db) {
  std::map<PairKey, std::vector<core::json>> out;
  try {
    // IS NOT DISTINCT FROM treats two NULLs as equal, so an absent rid finds the rows without a
    // repository, where a plain = would match none. An absent only_db lets the rows of all
    // databases through.
    const appdb::PgResult r = conn.query(
        "SELECT database_name, server_id, backup_date, size_kb, duration_sec, backup_file FROM backup_metrics "
        "WHERE (repository_id IS NOT DISTINCT FROM $1::integer) AND ($2::text IS NULL OR database_name = $2) "
        "ORDER BY database_name, server_id, backup_date NULLS LAST, created_at",
        rid, only_db);
    for (std::size_t i = 0; i < r.rows(); ++i) {
      core::json e = core::json::object();
      if (r.at(i, 2)) {
        e["date"] = *r.at(i, 2);
      } else if (r.at(i, 5) && !r.at(i, 5)->empty()) {
        // Without a backup date, the first ten characters of the file name stand in:
        // "2024-05-01_shop.sql" gives "2024-05-01".
        e["date"] = r.at(i, 5)->substr(0, 10);
      } else {
        e["date"] = nullptr;
      }
      e["size_kb"] = r.at(i, 3) ? std::stoll(*r.at(i, 3)) : 0LL;
      e["duration_sec"] = r.at(i, 4) ? core::json(std::stod(*r.at(i, 4))) : core::json(nullptr);
      out[{*r.at(i, 0), cell_int(r.at(i, 1))}].push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    core::log_warning("fetch_backup_metrics_series: {}", e.what());
  }
  return out;
}

std::vector<std::string> legacy_folders() {
  std::vector<std::string> out;
  std::string dir = appdb::opt("backup_dir").value_or("");
  if (dir.empty()) dir = config::get("BACKUP_DIR");
  if (dir.empty()) return out;
  try {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // rfind at position 0 is a prefix test: "server_5" is passed over, "shop" is kept.
      if (name.rfind("server_", 0) == 0) continue;
      if (entry.is_directory()) out.push_back(name);
    }
  } catch (const std::exception&) {
    // a failing scan keeps what it found
  }
  std::sort(out.begin(), out.end());
  return out;
}

void check_fault(const std::string& db) {
  std::function<void(const std::string&)> fault;
  {
    std::lock_guard lock(g_seam_mutex);
    // Copied under the lock and called after it, so the function can run long or throw without
    // holding the mutex.
    fault = g_fault;
  }
  if (fault) fault(db);
}

}  // namespace

// Collects the (database, server) pairs, then the repositories, and for each combination writes a
// row or removes it. Errors go to the caller; on the worker thread the loop logs them and carries
// on.
void rebuild_charts_cache(const std::optional<std::string>& database_name_in,
                          const std::optional<std::int64_t>& server_id, const RecordId& repository_id) {
  std::optional<std::string> database_name = database_name_in;
  if (database_name && database_name->empty()) database_name.reset();

  appdb::PgConnection conn = appdb::app_db_connect(5);

  // Databases to refresh; servers whose listing failed keep their rows.
  std::vector<PairKey> pairs;
  std::set<std::int64_t> unlisted_servers;
  if (database_name) {
    pairs.emplace_back(*database_name, server_id);
  } else {
    const appdb::PgResult servers = conn.exec("SELECT id FROM db_servers ORDER BY name");
    std::vector<RecordId> ids;
    std::vector<std::int64_t> order;
    for (std::size_t i = 0; i < servers.rows(); ++i) {
      if (!servers.at(i, 0)) continue;
      order.push_back(std::stoll(*servers.at(i, 0)));
      ids.emplace_back(order.back());
    }
    const auto listed = pipelines::batch_list_databases_on_servers(ids);
    for (std::int64_t sid : order) {
      auto it = listed.find(std::to_string(sid));
      if (it == listed.end() || !it->second) {
        // Leaving the server out of the pairs keeps its rows from being rewritten; remembering its
        // id keeps the sweep below from deleting them.
        unlisted_servers.insert(sid);
        continue;
      }
      for (const auto& name : *it->second) pairs.emplace_back(name, sid);
    }
    for (const auto& folder : legacy_folders()) pairs.emplace_back(folder, std::nullopt);
  }

  // Repositories to refresh.
  const std::optional<std::int64_t> effective = repo::effective_repository_id(repository_id);
  std::vector<std::optional<std::int64_t>> repos;
  if (repository_id.is_none() && !database_name) {
    for (std::int64_t id : repo::list_repository_ids()) repos.emplace_back(id);
  } else {
    repos.push_back(effective);
  }
  // With no repository listed, one pass still runs under the effective id, which may be absent.
  if (repos.empty()) repos.push_back(effective);

  // One transaction for every write of the run, one repository at a time.
  const std::set<PairKey> wanted(pairs.begin(), pairs.end());
  conn.begin();
  try {
    for (const auto& rid : repos) {
      const auto metrics = metrics_of_repository(conn, rid, database_name);
      for (const auto& pair : pairs) {
        // Throwing here leads to the rollback below, so a stopped run leaves the cached rows as
        // they were.
        if (worker().stopping()) throw core::RuntimeFailure("the chart cache rebuild was stopped");
        static const std::vector<core::json> kNone;
        // Metrics without a server sit under an absent id, so a server id of 0 or below is looked
        // up as absent: ("shop", 0) finds the series of ("shop", none).
        auto m = metrics.find({pair.first, pair.second && *pair.second > 0 ? pair.second : std::nullopt});
        const core::json entries = chart_entries_for_database(pair.first, RecordId(pair.second), rid,
                                                              m == metrics.end() ? kNone : m->second);
        check_fault(pair.first);
        if (!entries.empty()) {
          // A unique index by default treats NULLs as different, so the conflict target maps them
          // to -1: "shop" without a server in repository 3 conflicts on ("shop", -1, 3). The table
          // needs a unique index on these same expressions.
          conn.query(
              "INSERT INTO chart_cache (database_name, server_id, repository_id, chart_data, updated_at) "
              "VALUES ($1, $2::integer, $3::integer, $4::jsonb, CURRENT_TIMESTAMP) "
              "ON CONFLICT (database_name, (COALESCE(server_id, -1)), (COALESCE(repository_id, -1))) "
              "DO UPDATE SET chart_data = EXCLUDED.chart_data, updated_at = CURRENT_TIMESTAMP",
              pair.first, pair.second, rid, entries.dump(-1, ' ', false, core::json::error_handler_t::replace));
        } else {
          conn.query(
              "DELETE FROM chart_cache WHERE database_name = $1 AND server_id IS NOT DISTINCT FROM $2::integer "
              "AND repository_id IS NOT DISTINCT FROM $3::integer",
              pair.first, pair.second, rid);
        }
      }
      // Sweeps out rows whose pair no longer turned up. A run for one database must skip this: its
      // wanted set holds a single pair, so the rows of the other databases would be deleted.
      if (!database_name) {
        const appdb::PgResult rows = conn.query(
            "SELECT id, database_name, server_id FROM chart_cache WHERE repository_id IS NOT DISTINCT FROM $1::integer",
            rid);
        for (std::size_t i = 0; i < rows.rows(); ++i) {
          const auto sid = cell_int(rows.at(i, 2));
          if (sid && unlisted_servers.count(*sid)) continue;  // not listed now, not known to be gone
          if (wanted.count({rows.at(i, 1).value_or(""), sid})) continue;
          conn.query("DELETE FROM chart_cache WHERE id = $1::integer", *rows.at(i, 0));
        }
      }
    }
    conn.commit();
  } catch (...) {
    // A failing rollback is swallowed so that the throw below passes on the first error.
    try {
      conn.rollback();
    } catch (const std::exception&) {
    }
    throw;
  }
  core::log_info("Cache wykresów zaktualizowany dla {} baz w {} repozytorium/repozytoriach", pairs.size(),
                 repos.size());
}

void update_charts_cache_async(const std::optional<std::string>& database_name,
                               const std::optional<std::int64_t>& server_id, const RecordId& repository_id) {
  RebuildRequest r;
  if (database_name && !database_name->empty()) r.database_name = database_name;
  r.server_id = server_id;
  r.repository_id = repository_id;
  worker().request(std::move(r));
}

std::pair<std::vector<ChartCacheRow>, std::optional<std::int64_t>> fetch_chart_cache_rows(const RecordId& repository_id) {
  const std::optional<std::int64_t> rid = repo::effective_repository_id(repository_id);
  std::vector<ChartCacheRow> out;
  // Shared by both queries, which must select the same four columns in this order; "t" is
  // PostgreSQL's text for true.
  auto read = [&](const appdb::PgResult& r) {
    for (std::size_t i = 0; i < r.rows(); ++i)
      out.push_back({r.at(i, 0).value_or(""), cell_int(r.at(i, 1)), r.at(i, 2).value_or(""), r.at(i, 3) == "t"});
  };
  if (!rid) return {out, rid};  // plain equality with NULL matches no row
  try {
    appdb::PgLease lease = appdb::app_db_lease();
    read(lease.query(
        "SELECT database_name, server_id, chart_data, pg_typeof(chart_data) = 'jsonb'::regtype FROM chart_cache "
        "WHERE repository_id = $1::integer "
        "ORDER BY database_name",
        *rid));
  } catch (const appdb::PgError& e) {
    // A table of an older layout without repository_id: every row.
    if (e.sqlstate().rfind("42", 0) != 0 || e.sqlstate() == "42P01") throw;
    // Reached for SQLSTATE class 42 except 42P01: an unknown column (42703) falls back to the
    // query below, while an unknown table is thrown on, as that query would fail on it too.
    out.clear();
    appdb::PgLease lease = appdb::app_db_lease();
    read(lease.exec("SELECT database_name, server_id, chart_data, pg_typeof(chart_data) = 'jsonb'::regtype FROM chart_cache "
                    "ORDER BY database_name"));
  }
  return {out, rid};
}

std::optional<core::json> decode_chart_data(const std::string& text) {
  // A cached document may be large; its nesting is bounded like every text read.
  return core::read_json(text, core::JsonLimits{core::kMaxJsonDepth, std::numeric_limits<std::size_t>::max()});
}

// One size above zero is enough for true. An entry that throws ends its own row, and the search
// goes on with the next.
bool chart_cache_rows_have_sizes(const std::vector<std::string>& chart_data) {
  for (const auto& text : chart_data) {
    const auto data = decode_chart_data(text);
    if (!data || !data->is_array()) continue;
    try {
      for (const auto& entry : *data)
        if (chart_entry_size(entry) > 0) return true;
    } catch (const std::exception&) {
      // the rest of this row is passed over
    }
  }
  return false;
}

bool chart_cache_rows_have_sizes(const std::vector<ChartCacheRow>& rows) {
  std::vector<std::string> data;
  data.reserve(rows.size());
  for (const auto& r : rows) data.push_back(r.chart_data);
  return chart_cache_rows_have_sizes(data);
}

// Returns at once; the check runs on a detached thread after the delay, and its errors end in the
// log.
void init_charts_cache() {
  g_init_started.store(true);
  std::thread([] {
    try {
      std::this_thread::sleep_for(std::chrono::milliseconds(g_init_delay_ms.load()));
      if (worker().stopping()) return;
      appdb::PgConnection conn = appdb::app_db_connect(5);
      try {
        appdb::ensure_chart_cache_table(conn);
      } catch (const std::exception& e) {
        core::log_warning("init_charts_cache: błąd tworzenia tabeli chart_cache: {}", e.what());
      }
      const appdb::PgResult count = conn.exec("SELECT COUNT(*) FROM chart_cache");
      const long long n = std::stoll(count.at(0, 0).value_or("0"));
      bool stale = false;
      if (n > 0) {
        const appdb::PgResult rows = conn.exec("SELECT chart_data FROM chart_cache");
        std::vector<std::string> data;
        for (std::size_t i = 0; i < rows.rows(); ++i) data.push_back(rows.at(i, 0).value_or(""));
        // Twelve rows whose sizes are all 0 lead to a rebuild; a single entry of 350 among them
        // keeps the cache.
        stale = !chart_cache_rows_have_sizes(data);
      }
      conn.close();
      if (n == 0 || stale) {
        core::log_info("Cache wykresów: {} — uruchamiam przebudowę w tle", n == 0 ? "pusty" : "nieaktualny (zerowe rozmiary)");
        // Just queues the work: the rebuild runs on the worker thread over its own connection,
        // this one being closed already.
        update_charts_cache_async();
      } else {
        core::log_info("Cache wykresów zawiera {} wpisów — pomijam inicjalizację", n);
      }
    } catch (const std::exception& e) {
      core::log_warning("Błąd inicjalizacji cache wykresów: {}", e.what());
    }
  }).detach();
}

void stop_charts_cache_worker() {
  // The flag comes first so that a running rebuild gives up at its next database; with stop()
  // alone the join would wait for the whole rebuild.
  worker().mark_stopping();
  worker().stop();
}

namespace detail {
int rebuild_runs_started() { return worker().runs(); }
bool init_started() { return g_init_started.load(); }
bool wait_for_charts_idle(std::chrono::milliseconds limit) { return worker().wait_idle(limit); }
void set_rebuild_fault(std::function<void(const std::string&)> fault) {
  std::lock_guard lock(g_seam_mutex);
  g_fault = std::move(fault);
}
void set_init_delay(std::chrono::milliseconds delay) { g_init_delay_ms.store(delay.count()); }
// The order matters: the old thread must be joined before requests are accepted again and the run
// count goes back to 0.
void reset_charts_cache_worker() {
  stop_charts_cache_worker();
  worker().allow_restart();
}
}  // namespace detail

}  // namespace quorvane::dashboard
