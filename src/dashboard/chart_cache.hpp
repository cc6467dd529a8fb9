// Chart cache: the stored backup-size series behind the charts and alerts.
//
// The table chart_cache holds one row per (database, server, repository),
// NULL matching NULL, with that database's chart entries. Pages only read
// it; rebuilds run on one worker thread this module owns. Requests are
// coalesced: per scope (database, server, repository) one rebuild runs and
// at most one waits, and a waiting full rebuild of every repository absorbs
// every later request. A rebuild reads what it needs, then writes all its
// rows in one transaction on its own connection; a run that fails (or is
// stopped at shutdown) rolls back and leaves the table as it was. A server
// whose database listing fails keeps its rows: a full rebuild deletes only
// rows of databases that a server which answered no longer lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "repo/record_id.hpp"

namespace quorvane::dashboard {

using repo::RecordId;

// One cached row as read: chart_data is the stored JSON text.
struct ChartCacheRow {
  std::string database_name;
  std::optional<std::int64_t> server_id;
  std::string chart_data;
  // The column is jsonb: chart_data is valid JSON as the server writes it.
  bool jsonb = false;
};

// ---- Functions ----

// Starts the initialiser (after 5 seconds: create the table, count its rows,
// rebuild everything when it is empty or holds no size above 0).
void init_charts_cache();

// Asks for a rebuild and returns at once (see the unit comment). With a
// database name: that database on `server_id` in `repository_id` (else the
// active repository); without one: every database, in `repository_id` or,
// when it is none, in every repository.
void update_charts_cache_async(const std::optional<std::string>& database_name = std::nullopt,
                               const std::optional<std::int64_t>& server_id = std::nullopt,
                               const RecordId& repository_id = {});

// The rebuild itself, on the calling thread. Throws on failure (after
// rolling back).
void rebuild_charts_cache(const std::optional<std::string>& database_name, const std::optional<std::int64_t>& server_id,
                          const RecordId& repository_id);

// Rows of the effective repository for `repository_id`, by database name,
// and that repository id. Throws appdb::PgError when the table cannot be read.
std::pair<std::vector<ChartCacheRow>, std::optional<std::int64_t>> fetch_chart_cache_rows(
    const RecordId& repository_id = {});

// Decodes a row's chart data; nothing when it is not JSON.
std::optional<core::json> decode_chart_data(const std::string& text);

// True when one entry of one row has a size above 0; unreadable rows are
// passed over.
bool chart_cache_rows_have_sizes(const std::vector<std::string>& chart_data);
bool chart_cache_rows_have_sizes(const std::vector<ChartCacheRow>& rows);

// Stops the worker: waiting requests are dropped, a running rebuild rolls
// back, the thread is joined. Registered to run at process exit.
void stop_charts_cache_worker();

// ---- Seams (tests) ----
namespace detail {
// Rebuild runs started since the last reset.
int rebuild_runs_started();
// Waits until no rebuild runs or waits; false on time-out.
bool wait_for_charts_idle(std::chrono::milliseconds limit);
// Called before each row is written (database name); may throw to make a run fail.
void set_rebuild_fault(std::function<void(const std::string&)> fault);
// The initialiser's wait before its first database access.
void set_init_delay(std::chrono::milliseconds delay);
// True once init_charts_cache has been called in this process.
bool init_started();
// Stops the worker and lets a later request start it again.
void reset_charts_cache_worker();
}  // namespace detail

}  // namespace quorvane::dashboard
