/*
 * Answers from a short-lived cache whether a server ignores letter case in database names. Each
 * look-up reads the server's record, reuses an unexpired answer if the address is unchanged, and
 * otherwise asks the server. The mutex is released while the server is asked, so a slow one does
 * not hold up other look-ups; two threads may then ask at once, and the later answer is kept.
 */
#include "web/auth/name_folding.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "db_engines/server_identity.hpp"
#include "repo/server_records.hpp"

namespace quorvane::web::auth {

namespace {

using namespace std::chrono_literals;

constexpr auto kKnownFor = 60s;
constexpr auto kUnknownFor = 10s;
constexpr std::size_t kCacheMax = 256;

struct Known {
  std::string address;  // the record's engine, host and port when read
  bool folds = false;
  std::chrono::steady_clock::time_point until;
};

std::mutex g_mutex;
std::map<std::int64_t, Known> g_known;                 // guarded by g_mutex
std::function<bool(std::int64_t)> g_folding_override;  // guarded by g_mutex

}  // namespace

bool server_folds_database_names(std::int64_t server_id) {
  std::function<bool(std::int64_t)> folding;
  {
    std::lock_guard lock(g_mutex);
    folding = g_folding_override;
  }
  // Called on a copy outside the lock, so the replacement may itself use functions that take
  // g_mutex.
  if (folding) return folding(server_id);
  const auto creds = repo::get_server_credentials(repo::RecordId(server_id));
  if (!creds) return false;
  const std::string address = creds->engine + "|" + creds->host + "|" + creds->port + "|" + creds->instance;
  // Read before the server is asked, so the time spent waiting for it counts against the answer's
  // lifetime.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g_mutex);
    const auto it = g_known.find(server_id);
    if (it != g_known.end() && it->second.address == address && now < it->second.until) return it->second.folds;
  }
  Known known{address, false, now + kKnownFor};
  try {
    known.folds = db_engines::server_folds_database_names(*creds);
  } catch (const std::exception& e) {
    core::log_warning("server {}: how it compares database names was not read; names compare exactly: {}", server_id,
                      e.what());
    known.until = now + kUnknownFor;
  }
  std::lock_guard lock(g_mutex);
  // A full cache is emptied whole, which costs only new questions to the servers.
  if (g_known.size() >= kCacheMax) g_known.clear();
  g_known[server_id] = known;
  return known.folds;
}

namespace detail {

void set_database_name_folding(std::function<bool(std::int64_t server_id)> folding) {
  std::lock_guard lock(g_mutex);
  g_folding_override = std::move(folding);
  g_known.clear();
}

}  // namespace detail

}  // namespace quorvane::web::auth
