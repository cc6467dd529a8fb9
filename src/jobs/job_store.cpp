/*
 * Keeps the state of background jobs in the PostgreSQL table operation_jobs and reads it back as
 * JSON. A progress report passes a per-job time throttle, then takes that job's writer lock, under
 * which a snapshot is made and upserted; a finished job goes through the same upsert, which also
 * prunes old rows. Each write stamps the row with a heartbeat and the identity of this process.
 * Reads return rows under their column names, and a separate step turns such a row into the shape
 * the writer accepts. Database errors in these paths are logged and not passed on, so callers see
 * an empty result or an unchanged row.
 */
#include "jobs/job_store.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_values.hpp"

namespace quorvane::jobs {

namespace {

using values::is_empty;
using values::member;

// Cells are read by position, so this list and kRowShape must change together. A query may append
// columns after it, as the running-rows read does with heartbeat_at.
constexpr const char* kRowColumns =
    "id, label, kind, plan_id, status, phase, message, server_name, progress, done, total, ok_count, error_count, "
    "current_item, started_at, finished_at, elapsed_sec, log_json, details_json, server_id, scope_json, started_by";

// Column kinds of the stored job row, in the order of kRowColumns.
enum class Cell { text, integer, real };
// Decides how the text of each cell becomes JSON. Its size is also the index of the first column a
// query appends after the shared ones.
constexpr std::pair<const char*, Cell> kRowShape[] = {
    {"id", Cell::text},          {"label", Cell::text},        {"kind", Cell::text},
    {"plan_id", Cell::integer},  {"status", Cell::text},       {"phase", Cell::text},
    {"message", Cell::text},     {"server_name", Cell::text},  {"progress", Cell::integer},
    {"done", Cell::integer},     {"total", Cell::integer},     {"ok_count", Cell::integer},
    {"error_count", Cell::integer}, {"current_item", Cell::text}, {"started_at", Cell::real},
    {"finished_at", Cell::real}, {"elapsed_sec", Cell::integer}, {"log_json", Cell::text},
    {"details_json", Cell::text}, {"server_id", Cell::integer}, {"scope_json", Cell::text},
    {"started_by", Cell::text},
};

// Not owned; null means the system clock is used.
core::Clock* g_clock = nullptr;

std::mutex g_persist_ts_mutex;
// Job id to the epoch second of the last admitted running write. A missing id counts as 0.0, so
// the first report of a job is written at once.
std::map<std::string, double> g_job_last_persist;  // guarded by g_persist_ts_mutex
// Ids whose step report was held back by the throttle, for persist_waiting_steps to write later.
std::set<std::string> g_step_waiting;               // guarded by g_persist_ts_mutex: a step not written yet

// One lock per running job, held from its snapshot to the end of its write.
std::mutex g_row_writers_mutex;
// Shared pointers let forget_job_heartbeat erase an entry while a writer still holds that mutex;
// the writer's copy keeps it alive until it is unlocked.
std::map<std::string, std::shared_ptr<std::mutex>> g_row_writers;  // guarded by g_row_writers_mutex

// Returns the job's mutex unlocked, creating it on first use. The map lock ends with this call, so
// a slow database write of one job does not hold up the lookup for another.
std::shared_ptr<std::mutex> row_writer(const std::string& id) {
  std::lock_guard lock(g_row_writers_mutex);
  auto& writer = g_row_writers[id];
  if (!writer) writer = std::make_shared<std::mutex>();
  return writer;
}

std::mutex g_process_mutex;
double g_process_started_at = 0.0;  // guarded by g_process_mutex

// Epoch seconds from the replaceable job clock. The process start time and token read the system
// clock directly instead.
double epoch_now() { return std::chrono::duration<double>(detail::job_clock().now().time_since_epoch()).count(); }

// Fixed notation with six decimals, so an epoch time keeps its microseconds: 1.5 becomes
// "1.500000".
std::string real_text(double v) { return fmt::format("{:.6f}", v); }

appdb::PgConnection connect() { return appdb::app_db_connect(APP_DB_CONNECT_TIMEOUT); }

// Builds an object with every column of kRowShape present, SQL NULL as JSON null. A number that
// does not parse throws, and the callers' catch blocks turn that into an empty result.
core::json row_from_result(const appdb::PgResult& r, std::size_t i) {
  core::json row = core::json::object();
  for (std::size_t c = 0; c < std::size(kRowShape); ++c) {
    const auto& [name, kind] = kRowShape[c];
    const auto& cell = r.at(i, c);
    if (!cell) {
      row[name] = nullptr;
    } else if (kind == Cell::integer) {
      row[name] = std::stoll(*cell);
    } else if (kind == Cell::real) {
      row[name] = std::stod(*cell);
    } else {
      row[name] = *cell;
    }
  }
  return row;
}

std::string text_or(const core::json& v, const std::string& fallback) {
  return is_empty(v) ? fallback : values::text(v);
}

// Gives back an array whatever the column holds. Text is parsed first; null, unreadable text and
// values that are not arrays, such as {"a":1}, become [].
core::json decode_list(const core::json& v) {
  core::json decoded;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // An empty string is not valid JSON, so it is read as an empty list.
    auto read = core::read_json(s.empty() ? std::string_view("[]") : std::string_view(s));
    if (!read) return core::json::array();
    decoded = std::move(*read);
  } else {
    decoded = v.is_null() ? core::json::array() : v;
  }
  if (is_empty(decoded)) return core::json::array();
  if (!decoded.is_array()) return core::json::array();
  return decoded;
}

}  // namespace

// ---- Schema ----

void ensure_operation_jobs_schema() {
  try {
    // Table, indexes and added columns share one transaction, so an error on the way leaves none
    // of them half applied.
    appdb::PgConnection conn = connect();
    conn.begin();
    // The base columns only. The eight later ones come from the ALTER below, for a new table as
    // well as for an existing one.
    conn.exec(
        "CREATE TABLE IF NOT EXISTS operation_jobs ("
        "id VARCHAR(96) PRIMARY KEY, "
        "label TEXT, "
        "kind VARCHAR(64), "
        "plan_id INTEGER, "
        "status VARCHAR(32) NOT NULL, "
        "phase VARCHAR(64), "
        "message TEXT, "
        "server_name TEXT, "
        "progress INTEGER DEFAULT 0, "
        "done INTEGER DEFAULT 0, "
        "total INTEGER DEFAULT 0, "
        "ok_count INTEGER DEFAULT 0, "
        "error_count INTEGER DEFAULT 0, "
        "current_item TEXT, "
        "started_at DOUBLE PRECISION, "
        "finished_at DOUBLE PRECISION, "
        "elapsed_sec INTEGER DEFAULT 0, "
        "log_json TEXT, "
        "details_json TEXT, "
        "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    // Has the same direction and null placement as the sort in list_operation_jobs_from_db.
    conn.exec("CREATE INDEX IF NOT EXISTS idx_operation_jobs_finished ON operation_jobs(finished_at DESC NULLS LAST);");
    conn.exec("CREATE INDEX IF NOT EXISTS idx_operation_jobs_plan ON operation_jobs(plan_id);");
    // Which process wrote a row last, and when: what start-up recovery needs
    // to tell an earlier process's jobs from a live console's; and what the
    // job acts on and who started it, which decides who may see or stop it.
    // (Checked first: ALTER TABLE locks the table even when it adds nothing,
    // and another console may be writing to it.)
    const auto present = conn.exec(
        "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
        "table_name = 'operation_jobs' AND column_name IN ('heartbeat_at', 'owner_host', 'owner_process', "
        "'staging_json', 'server_id', 'scope_json', 'started_by', 'end_status')");
    // end_status: the status a running row's final message tells, once the
    // run has written it (what a recovery closes the row as).
    if (present.at(0, 0).value_or("0") != "8") {
      // Runs when fewer than all eight columns are found, and adds just the missing ones. A new
      // column has to go into the name list of the check, the count compared with and this
      // statement; otherwise existing tables would not get it.
      conn.exec(
          "ALTER TABLE operation_jobs ADD COLUMN IF NOT EXISTS heartbeat_at DOUBLE PRECISION, "
          "ADD COLUMN IF NOT EXISTS owner_host TEXT, ADD COLUMN IF NOT EXISTS owner_process TEXT, "
          "ADD COLUMN IF NOT EXISTS staging_json TEXT, ADD COLUMN IF NOT EXISTS server_id INTEGER, "
          "ADD COLUMN IF NOT EXISTS scope_json TEXT, ADD COLUMN IF NOT EXISTS started_by TEXT, "
          "ADD COLUMN IF NOT EXISTS end_status VARCHAR(32)");
    }
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("ensure_operation_jobs_schema: {}", e.what());
  }
}

// ---- Writes ----

void persist_operation_job(const core::json& archived, bool running) {
  // A null or blank id ends the call without a write, since the id is the primary key that the
  // upsert matches on.
  const core::json id_v = member(archived, "id");
  const std::string job_id = id_v.is_null() ? std::string() : core::trim(values::text(id_v));
  if (job_id.empty()) return;
  try {
    core::json log = member(archived, "log");
    if (!log.is_array()) log = core::json::array();
    if (log.size() > static_cast<std::size_t>(OPERATION_JOBS_LOG_MAX)) {
      // Keeps the newest entries: a log five over the maximum loses its first five.
      log = core::json(std::vector<core::json>(log.end() - OPERATION_JOBS_LOG_MAX, log.end()));
    }
    core::json details = member(archived, "details");
    if (is_empty(details)) details = core::json::array();
    // A single value is wrapped, so {"a":1} is stored as [{"a":1}] and decode_list can read it
    // back as a list.
    if (!details.is_array()) details = core::json::array({details});
    const double now = epoch_now();
    const core::json started_v = member(archived, "started");
    // Without a start time the job counts as started now, which makes the elapsed time of a
    // running row 0.
    const double start = is_empty(started_v) ? now : values::number(started_v);
    std::optional<double> finish;
    long long elapsed = 0;
    std::string status;
    if (running) {
      // Whole seconds, cut and not rounded: start 100.0 and now 107.9 give 7. A start later than
      // now gives 0 and not a negative number.
      elapsed = static_cast<long long>(std::trunc(std::max(0.0, now - start)));
      status = text_or(member(archived, "status"), "running");
    } else {
      const core::json f = member(archived, "finished");
      // A final row needs a finish time, because finished_at not being NULL is what marks a row as
      // finished in the upsert, the pruning and the lists.
      finish = is_empty(f) ? now : values::number(f);
      elapsed = static_cast<long long>(std::trunc(std::max(0.0, *finish - start)));
      status = text_or(member(archived, "status"), "finished");
    }
    const core::json plan = member(archived, "plan_id");
    std::optional<std::string> plan_text;
    // Stays unset for a null plan, so the column becomes SQL NULL and not 0.
    if (!plan.is_null()) plan_text = std::to_string(values::whole(plan));
    const std::string label = text_or(member(archived, "label"), job_id);
    const std::string message = values::cut_code_points(text_or(member(archived, "message"), ""), 2000);
    const auto count = [&](const char* key) { return std::to_string(values::whole_or(member(archived, key), 0)); };
    // Strict dumping throws on text that is not valid UTF-8. The catch below then logs it and the
    // stored row stays as it was. The staging and scope dumps use replacement characters instead.
    const std::string log_json = log.dump(-1, ' ', false, core::json::error_handler_t::strict);
    const std::string details_json = details.dump(-1, ' ', false, core::json::error_handler_t::strict);
    core::json staging = member(archived, "staging");
    if (!staging.is_array()) staging = core::json::array();
    // A finished job's row keeps the databases its list still names (a
    // clean-up handed on to be done later): the sweep at start-up drops what
    // nothing dropped meanwhile.
    std::optional<std::string> finished_staging;
    // A running row stores its whole staging list. A final row stores the database items alone, or
    // NULL when there are none, and that NULL is what later allows the row to be pruned.
    if (!running) {
      core::json databases = core::json::array();
      for (const auto& item : staging)
        if (is_database_staging_item(item)) databases.push_back(item);
      if (!databases.empty())
        finished_staging = databases.dump(-1, ' ', false, core::json::error_handler_t::replace);
    }
    const std::string staging_json = staging.dump(-1, ' ', false, core::json::error_handler_t::replace);
    const core::json scope = normalize_job_scope(member(archived, "scope"));
    // Derived from the normalized scope, so server_id and scope_json in one row agree.
    const std::optional<long long> scope_server = first_scope_server(scope);
    const std::string scope_json = scope.dump(-1, ' ', false, core::json::error_handler_t::replace);
    // Only a running row tells the end its run has written.
    std::optional<std::string> end_status;
    if (const core::json told = member(archived, "end_status"); running && told.is_string() && !told.empty())
      end_status = told.get<std::string>();
    const core::json started_by_v = member(archived, "started_by");
    const std::optional<std::string> started_by =
        started_by_v.is_string() && !started_by_v.get_ref<const std::string&>().empty()
            ? std::optional<std::string>(started_by_v.get<std::string>())
            : std::nullopt;

    // Opened after all values are converted and dumped, so bad input fails before a connection or
    // transaction exists.
    appdb::PgConnection conn = connect();
    conn.begin();
    // The parameters follow the column list in order, $1 to $27. The closing WHERE lets a final
    // write replace any row, but a running write only an unfinished one: if a row has finished_at
    // 200.0 and a late running write arrives with NULL, nothing changes. created_at is not in the
    // SET list, so it keeps the time of the first insert.
    conn.exec(
        "INSERT INTO operation_jobs (id, label, kind, plan_id, status, phase, message, server_name, progress, done, "
        "total, ok_count, error_count, current_item, started_at, finished_at, elapsed_sec, log_json, details_json, "
        "heartbeat_at, owner_host, owner_process, staging_json, server_id, scope_json, started_by, end_status) "
        "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20,$21,$22,$23,$24,$25,$26,$27) "
        "ON CONFLICT (id) DO UPDATE SET label=EXCLUDED.label, kind=EXCLUDED.kind, plan_id=EXCLUDED.plan_id, "
        "status=EXCLUDED.status, phase=EXCLUDED.phase, message=EXCLUDED.message, server_name=EXCLUDED.server_name, "
        "progress=EXCLUDED.progress, done=EXCLUDED.done, total=EXCLUDED.total, ok_count=EXCLUDED.ok_count, "
        "error_count=EXCLUDED.error_count, current_item=EXCLUDED.current_item, started_at=EXCLUDED.started_at, "
        "finished_at=EXCLUDED.finished_at, elapsed_sec=EXCLUDED.elapsed_sec, log_json=EXCLUDED.log_json, "
        "details_json=EXCLUDED.details_json, heartbeat_at=EXCLUDED.heartbeat_at, owner_host=EXCLUDED.owner_host, "
        "owner_process=EXCLUDED.owner_process, staging_json=EXCLUDED.staging_json, server_id=EXCLUDED.server_id, "
        "scope_json=EXCLUDED.scope_json, started_by=EXCLUDED.started_by, end_status=EXCLUDED.end_status "
        "WHERE operation_jobs.finished_at IS NULL OR EXCLUDED.finished_at IS NOT NULL",
        {job_id, label, text_or(member(archived, "kind"), ""), appdb::PgParam(plan_text), status,
         text_or(member(archived, "phase"), ""), message, text_or(member(archived, "server_name"), ""),
         count("progress"), count("done"), count("total"), count("ok"), count("errors"),
         text_or(member(archived, "current_item"), ""), real_text(start),
         finish ? appdb::PgParam(real_text(*finish)) : appdb::PgParam(std::nullopt), std::to_string(elapsed),
         log_json, details_json, real_text(now), process_host(), process_token(),
         running ? appdb::PgParam(staging_json) : appdb::PgParam(finished_staging),
         scope_server ? appdb::PgParam(std::to_string(*scope_server)) : appdb::PgParam(std::nullopt), scope_json,
         appdb::PgParam(started_by), appdb::PgParam(end_status)});
    // Pruning happens with the final write, in the same transaction. Finished rows are ranked
    // newest first and those past OPERATION_JOBS_KEEP are deleted, except rows that still carry a
    // staging list. With two rows past the limit and one of them holding a list, one row goes.
    if (!running) {
      conn.exec(
          "DELETE FROM operation_jobs WHERE finished_at IS NOT NULL AND staging_json IS NULL AND id IN (SELECT id "
          "FROM operation_jobs WHERE "
          "finished_at IS NOT NULL ORDER BY finished_at DESC OFFSET $1)",
          {std::to_string(OPERATION_JOBS_KEEP)});
    }
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("persist operation_job: {}", e.what());
  }
}

void drop_stored_staging_entry(const std::string& job_id, const core::json& item) {
  try {
    appdb::PgConnection conn = connect();
    conn.begin();
    // FOR UPDATE holds the row until commit. Without it, two callers removing different entries
    // could both read the old list, and the second update would bring back what the first removed.
    const auto r = conn.exec("SELECT staging_json FROM operation_jobs WHERE id = $1 FOR UPDATE", {job_id});
    if (r.rows() == 0 || !r.at(0, 0)) {
      conn.commit();
      return;
    }
    // Unreadable text becomes null here, fails the array test and is left in the row untouched.
    const core::json list = core::read_json(*r.at(0, 0)).value_or(core::json());
    if (!list.is_array()) {
      conn.commit();
      return;
    }
    // Removes every entry equal to the item, duplicates included. From ["a","b"] without "a",
    // ["b"] is written; from ["a"], NULL is written and not "[]", because the pruning tests for
    // NULL. If nothing matched, the row is not updated.
    core::json kept = core::json::array();
    for (const auto& p : list)
      if (p != item) kept.push_back(p);
    if (kept.size() != list.size()) {
      conn.exec("UPDATE operation_jobs SET staging_json = $1 WHERE id = $2",
                {kept.empty() ? appdb::PgParam(std::nullopt)
                              : appdb::PgParam(kept.dump(-1, ' ', false, core::json::error_handler_t::replace)),
                 job_id});
    }
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("operation_jobs: staging list of job {} not updated: {}", job_id, e.what());
  }
}

// Admits a running write when enough time has passed since the last one. force skips that test;
// step chooses the step interval and has a refused report remembered.
void maybe_persist_running_job(const std::string& job_id, bool force, bool step) {
  const std::string id = core::trim(job_id);
  if (id.empty()) return;
  const double now = epoch_now();
  {
    std::lock_guard lock(g_persist_ts_mutex);
    auto it = g_job_last_persist.find(id);
    const double last = it == g_job_last_persist.end() ? 0.0 : it->second;
    // With an interval of 5, a last write at 100 and now at 103, the call is refused as 3 < 5; at
    // 105 it is admitted.
    if (!force && now - last < (step ? JOB_STEP_PERSIST_INTERVAL : JOB_PERSIST_INTERVAL)) {
      if (step) g_step_waiting.insert(id);
      return;
    }
    // Stamped before the write and under the lock, so of several threads reporting together one
    // gets through. A write that then fails also uses up the interval. The waiting mark can go, as
    // the snapshot is taken after this point.
    g_job_last_persist[id] = now;
    g_step_waiting.erase(id);
  }
  // The throttle lock is released by now, so database work does not block reports of other jobs.
  persist_running_snapshot(id, [&id] { return publishable_active_job(id); });
}

void persist_running_snapshot(const std::string& job_id, const std::function<std::optional<core::json>()>& snapshot,
                              const std::function<void()>& then) {
  const std::string id = core::trim(job_id);
  if (id.empty()) return;
  // The snapshot is taken inside the job's lock, not before it. Otherwise one thread could take an
  // older snapshot, wait while another writes a newer one, and then overwrite it.
  const auto writer = row_writer(id);
  std::lock_guard lock(*writer);
  std::optional<core::json> row = snapshot();
  if (row && !is_empty(*row)) {
    (*row)["id"] = id;
    (*row)["status"] = text_or(member(*row, "status"), "running");
    row->erase("finished");
    try {
      persist_operation_job(*row, true);
    } catch (const std::exception& e) {
      core::log_warning("persist running job {}: {}", id, e.what());
    }
  }
  // Runs even when there was no row to write or the write failed, and still under the job's lock.
  // Neither this callback nor snapshot may start another running write for the same job, because
  // the mutex is not recursive.
  if (then) then();
}

void persist_waiting_steps() {
  // Ids are collected under the throttle lock and written after its release, since
  // maybe_persist_running_job takes the same mutex.
  std::vector<std::string> due;
  {
    const double now = epoch_now();
    std::lock_guard lock(g_persist_ts_mutex);
    for (const auto& id : g_step_waiting) {
      auto it = g_job_last_persist.find(id);
      if (it == g_job_last_persist.end() || now - it->second >= JOB_STEP_PERSIST_INTERVAL) due.push_back(id);
    }
  }
  // Forced, because the interval was already checked above.
  for (const auto& id : due) maybe_persist_running_job(id, true);
}

void forget_job_heartbeat(const std::string& job_id) {
  {
    std::lock_guard lock(g_persist_ts_mutex);
    // Both entries go together. A waiting id left without a timestamp would count as due, and its
    // forced call would put the timestamp back.
    g_step_waiting.erase(core::trim(job_id));
    g_job_last_persist.erase(core::trim(job_id));
  }
  // A running write still under way keeps its lock; a final row is never
  // replaced by a running one.
  std::lock_guard lock(g_row_writers_mutex);
  g_row_writers.erase(core::trim(job_id));
}

// ---- Reads ----

std::optional<core::json> get_operation_job_from_db(const std::string& job_id) {
  const std::string id = core::trim(job_id);
  if (id.empty()) return std::nullopt;
  try {
    appdb::PgConnection conn = connect();
    const auto r = conn.query(std::string("SELECT ") + kRowColumns + " FROM operation_jobs WHERE id = $1", id);
    // No such row and a failed read both give nullopt; the failure also leaves a warning in the
    // log.
    if (r.empty()) return std::nullopt;
    return row_from_result(r, 0);
  } catch (const std::exception& e) {
    core::log_warning("get operation_job: {}", e.what());
    return std::nullopt;
  }
}

std::vector<core::json> list_operation_jobs_from_db(long long limit, long long offset,
                                                    const std::function<bool(const core::json&)>& keep) {
  // 0 means the default of 100; other values are held between 1 and 300, so -5 becomes 1 and 1000
  // becomes 300. A negative offset becomes 0.
  if (limit == 0) limit = 100;
  limit = std::max<long long>(1, std::min<long long>(limit, 300));
  offset = std::max<long long>(0, offset);
  std::vector<core::json> rows;
  try {
    appdb::PgConnection conn = connect();
    // The id as last sort key gives rows with equal times a fixed order, so successive pages do
    // not repeat or miss one of them while the table is unchanged.
    const std::string sql = std::string("SELECT ") + kRowColumns +
                            " FROM operation_jobs WHERE finished_at IS NOT NULL "
                            "ORDER BY finished_at DESC NULLS LAST, created_at DESC, id LIMIT $1 OFFSET $2";
    if (!keep) {
      // With no filter the database does the paging itself.
      const auto r = conn.query(sql, std::to_string(limit), std::to_string(offset));
      for (std::size_t i = 0; i < r.rows(); ++i) rows.push_back(row_from_result(r, i));
      return rows;
    }
    // The rows the caller may see are counted as they come, batch by batch.
    constexpr long long kBatch = 300;
    // Offset counts rows that passed the filter. With offset 1, limit 2 and rows hidden, A, B, C,
    // the hidden row does not count, A is skipped, and B and C are returned.
    // OPERATION_JOBS_SCAN_MAX bounds the search, so a strict filter can yield fewer rows than the
    // limit.
    long long skipped = 0;
    for (long long read = 0; read < OPERATION_JOBS_SCAN_MAX && static_cast<long long>(rows.size()) < limit;
         read += kBatch) {
      const auto r = conn.query(sql, std::to_string(kBatch), std::to_string(read));
      for (std::size_t i = 0; i < r.rows() && static_cast<long long>(rows.size()) < limit; ++i) {
        core::json row = row_from_result(r, i);
        // The filter sees the converted form with its normalized scope, while the result holds the
        // row as read.
        if (!keep(operation_job_row_to_meta(row))) continue;
        if (skipped < offset) {
          ++skipped;
          continue;
        }
        rows.push_back(std::move(row));
      }
      // A batch that is not full was the last one.
      if (r.rows() < static_cast<std::size_t>(kBatch)) break;
    }
  } catch (const std::exception& e) {
    core::log_warning("list operation_jobs: {}", e.what());
    // Drops rows gathered before the error, so a caller does not take a partial list for a whole
    // one.
    rows.clear();
  }
  return rows;
}

std::vector<core::json> list_running_rows_of_others() {
  std::vector<core::json> rows;
  try {
    // This process's own jobs are left out of the result, so the query asks for that many rows
    // more. To show 20 with 3 jobs active here it reads 23; even if those 3 come first, 20 others
    // remain.
    const std::vector<std::string> here = active_job_ids();
    appdb::PgLease db = appdb::app_db_lease();
    const auto r = db.query(std::string("SELECT ") + kRowColumns +
                                ", heartbeat_at FROM operation_jobs WHERE status = 'running' AND finished_at IS NULL "
                                "ORDER BY started_at DESC NULLS LAST, id LIMIT $1",
                            std::to_string(RUNNING_ROWS_SHOWN + static_cast<long long>(here.size())));
    // heartbeat_at follows the 22 shared columns, so its index is 22.
    const std::size_t beat_column = std::size(kRowShape);
    for (std::size_t i = 0; i < r.rows() && rows.size() < static_cast<std::size_t>(RUNNING_ROWS_SHOWN); ++i) {
      core::json row = row_from_result(r, i);
      const std::string id = values::text(member(row, "id"));
      if (std::find(here.begin(), here.end(), id) != here.end()) continue;
      const auto& beat = r.at(i, beat_column);
      row["heartbeat_at"] = beat ? core::json(std::stod(*beat)) : core::json();
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    // Asked on every poll of the pages: a database that is away is told
    // by the other reads, not once a second here.
    core::log_debug("list running operation_jobs: {}", e.what());
    rows.clear();
  }
  return rows;
}

// Reverses the renaming done on writing: started_at becomes started, ok_count becomes ok, log_json
// becomes log. Empty columns get defaults, so the result has the same keys for every row.
core::json operation_job_row_to_meta(const core::json& row) {
  const auto text_col = [&](const char* key, const std::string& fallback) {
    const core::json v = member(row, key);
    return is_empty(v) ? core::json(fallback) : v;
  };
  const auto whole_col = [&](const char* key) {
    // A value that cannot be read as a whole number counts as 0, so one bad counter does not lose
    // the row.
    try {
      return values::whole_or(member(row, key), 0);
    } catch (const std::exception&) {
      return 0LL;
    }
  };
  const auto time_col = [&](const char* key) -> core::json {
    const core::json v = member(row, key);
    if (is_empty(v)) return nullptr;
    return values::number(v);
  };
  core::json meta = core::json::object();
  meta["id"] = member(row, "id");
  const core::json id = member(row, "id");
  const core::json label = member(row, "label");
  meta["label"] = is_empty(label) ? id : label;
  meta["kind"] = text_col("kind", "");
  meta["plan_id"] = member(row, "plan_id");
  meta["status"] = text_col("status", "finished");
  meta["phase"] = text_col("phase", "");
  meta["message"] = text_col("message", "");
  meta["server_name"] = text_col("server_name", "");
  meta["progress"] = whole_col("progress");
  meta["done"] = whole_col("done");
  meta["total"] = whole_col("total");
  meta["ok"] = whole_col("ok_count");
  meta["errors"] = whole_col("error_count");
  meta["current_item"] = text_col("current_item", "");
  meta["started"] = time_col("started_at");
  meta["finished"] = time_col("finished_at");
  meta["log"] = decode_list(member(row, "log_json"));
  meta["details"] = decode_list(member(row, "details_json"));
  // The scope is normalized again on reading; a missing or unreadable one enters as an empty list.
  meta["scope"] = normalize_job_scope(decode_list(member(row, "scope_json")));
  meta["started_by"] = text_col("started_by", "");
  return meta;
}

// ---- Process identity ----

const std::string& process_host() {
  static const std::string host = [] {
    char buf[256] = {};
    // The buffer is zeroed and one byte is withheld from the call, so the name ends in a null even
    // if it was truncated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string("localhost");
    return std::string(buf);
  }();
  return host;
}

const std::string& process_token() {
  // Built once and then constant, so all rows this process writes carry the same value. The form
  // is pid-microseconds-namespace, such as 42-1700000000000000-4026531836; the time tells apart
  // two processes that were given the same pid.
  static const std::string token = [] {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string out = std::to_string(::getpid()) + "-" + std::to_string(us);
    // The process id space: two consoles in containers of one host name
    // count their pids apart ("pid:[4026531836]" gives its number).
    std::error_code ec;
    const std::string ns = std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
    std::string number;
    for (char c : ns)
      if (c >= '0' && c <= '9') number.push_back(c);
    // If the link cannot be read or gives no usable number, the token keeps its first two parts.
    if (!ec && !number.empty() && number.size() <= 20) out += "-" + number;
    return out;
  }();
  return token;
}

double process_started_at() {
  std::lock_guard lock(g_process_mutex);
  // 0.0 stands for not taken yet. The marker below makes the first call while the program loads,
  // so later callers get that time and not the time of their own call.
  if (g_process_started_at == 0.0) {
    g_process_started_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return g_process_started_at;
}

namespace {
// The process's start time is taken when the program loads.
[[maybe_unused]] const double g_start_marker = (process_token(), process_started_at());
}  // namespace

namespace detail {

// The caller keeps the clock alive while it is set; null restores the system clock. No lock guards
// the pointer, so it must not change while another thread reads the time.
void set_job_clock(core::Clock* clock) { g_clock = clock; }
core::Clock& job_clock() { return g_clock ? *g_clock : core::system_clock(); }

std::size_t heartbeat_entries() {
  std::lock_guard lock(g_persist_ts_mutex);
  return g_job_last_persist.size();
}

// Without timestamps, the next report of each job is written as if it were the first.
void reset_heartbeats() {
  std::lock_guard lock(g_persist_ts_mutex);
  g_job_last_persist.clear();
}

// Replaces the time taken at load. Passing 0.0 makes the next process_started_at call take the
// current time.
void set_process_started_at(double epoch) {
  std::lock_guard lock(g_process_mutex);
  g_process_started_at = epoch;
}

}  // namespace detail

}  // namespace quorvane::jobs
