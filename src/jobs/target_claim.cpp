#include "jobs/target_claim.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <map>
#include <vector>
#include <algorithm>

#include "appdb/runtime_settings.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/server_identity.hpp"
#include "jobs/task_status.hpp"
#include "repo/server_records.hpp"

namespace quorvane::jobs {

namespace {

using namespace std::chrono_literals;

// How long the claim waits for the application database.
constexpr auto kLockLimit = 5s;

std::mutex g_claims_mutex;
// A claim and its nested ones share the entry; the advisory lock's session
// is the entry's, so that the lock lasts while any of them does (a nested
// claim that outlives the first, as a clean-up's does, keeps it).
struct Entry {
  std::string owner;
  int holders = 0;
  std::shared_ptr<appdb::PgConnection> lock_session;
};
std::map<std::string, Entry> g_claims;  // guarded by g_claims_mutex

std::string claim_key(const std::string& server_key, const std::string& database) {
  return core::trim(server_key) + "\n" + core::unicode_lower(core::trim(database));
}

// The claim keys of a server key that names the server by several facets
// (its addresses, its identity), one per facet, without duplicates.
std::vector<std::string> claim_keys(const std::string& server_key, const std::string& database) {
  std::vector<std::string> keys;
  for (const auto& facet : core::split(server_key, std::string(1, kFacetSeparator))) {
    if (core::trim(facet).empty()) continue;
    std::string key = claim_key(facet, database);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  if (keys.empty()) keys.push_back(claim_key(server_key, database));
  return keys;
}

// The advisory lock's key: a 64-bit FNV-1a hash of the claim's key, worked
// out here so that nothing but a number reaches the statement.
std::int64_t advisory_key(const std::string& key) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : "quorvane.target\n" + key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<std::int64_t>(h);
}

// How long a claim waits for the identity of its server.
constexpr auto kIdentityLimit = 3s;
// How long an identity read is taken as it is without asking again.
constexpr auto kIdentityFresh = 30s;
constexpr std::size_t kIdentityCacheMax = 256;

// The identities read, by the address keys they were read through: a
// server that does not answer for a moment keeps the identity it gave.
struct KnownIdentity {
  std::string identity;
  std::chrono::steady_clock::time_point read_at;
};
std::mutex g_identity_mutex;
std::map<std::string, KnownIdentity> g_identities;  // guarded by g_identity_mutex

std::optional<std::string> server_identity(const db_engines::ServerCredentials& creds, const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g_identity_mutex);
    const auto it = g_identities.find(address);
    if (it != g_identities.end() && now - it->second.read_at < kIdentityFresh) return it->second.identity;
  }
  const auto read = db_engines::read_server_identity(creds, kIdentityLimit);
  std::lock_guard lock(g_identity_mutex);
  if (read) {
    if (g_identities.size() >= kIdentityCacheMax && !g_identities.count(address)) g_identities.clear();
    g_identities[address] = {*read, now};
    return read;
  }
  const auto it = g_identities.find(address);
  if (it != g_identities.end()) return it->second.identity;
  return std::nullopt;
}

// Releases one holder of each key (the locks of keys no one holds any more
// are let go), under g_claims_mutex.
void release_keys(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto it = g_claims.find(key);
    if (it == g_claims.end() || --it->second.holders > 0) continue;
    // The lock is let go before the entry goes (and before its session
    // ends, whose end would release it too, a moment later), so that the
    // next claim finds it free at once.
    if (const auto session = it->second.lock_session) {
      try {
        session->exec_within("SELECT pg_advisory_unlock(" + std::to_string(advisory_key(key)) + ")", kLockLimit);
      } catch (const std::exception& e) {
        core::log_warning("target claim release: {}", e.what());
      }
    }
    g_claims.erase(it);
  }
}

}  // namespace

struct TargetClaim::Held {
  std::vector<std::string> keys;
};

TargetClaim::TargetClaim(std::string server_key, const std::string& database, std::string server_label,
                         std::string owner) {
  auto held = std::make_unique<Held>();
  held->keys = claim_keys(server_key, database);
  if (owner.empty()) owner = thread_job_id();
  // The keys the claim is the first holder of: their locks are taken on the
  // application database.
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(g_claims_mutex);
    // All facets or none: a facet another run holds refuses the claim.
    for (const auto& key : held->keys) {
      const auto it = g_claims.find(key);
      if (it != g_claims.end() && (owner.empty() || it->second.owner != owner))
        throw TargetBusy(core::trim(database), server_label);
    }
    for (const auto& key : held->keys) {
      auto [it, is_new] = g_claims.try_emplace(key, Entry{owner, 0, nullptr});
      ++it->second.holders;
      if (is_new) fresh.push_back(key);
    }
  }
  const auto forget = [&] {
    std::lock_guard lock(g_claims_mutex);
    release_keys(held->keys);
  };
  if (!fresh.empty() && appdb::app_db_configured()) {
    try {
      auto session = std::make_shared<appdb::PgConnection>(
          appdb::PgConnection::open_within(appdb::app_db_params(appdb::app_db_target()), kLockLimit));
      for (const auto& key : fresh) {
        const auto r = session->exec_within(
            "SELECT pg_try_advisory_lock(" + std::to_string(advisory_key(key)) + ")", kLockLimit);
        // The session's end lets go of the locks it took so far.
        if (r.empty() || r.at(0, 0).value_or("") != "t") throw TargetBusy(core::trim(database), server_label);
      }
      std::lock_guard lock(g_claims_mutex);
      for (const auto& key : fresh) {
        const auto it = g_claims.find(key);
        if (it != g_claims.end()) it->second.lock_session = session;
      }
    } catch (const appdb::PgError& e) {
      // Without the application database the other consoles cannot be
      // asked; this process's own claims still hold.
      core::log_warning("target claim {} on {}: application database: {}", core::trim(database), server_label,
                        e.what());
    } catch (...) {
      forget();
      throw;
    }
  }
  held_ = std::move(held);
}

TargetClaim::~TargetClaim() {
  if (!held_) return;
  std::lock_guard lock(g_claims_mutex);
  release_keys(held_->keys);
}

std::shared_ptr<TargetClaim> keep_target_claim(const std::string& server_key, const std::string& database,
                                               const std::string& server_label, const std::string& owner) {
  try {
    return std::make_shared<TargetClaim>(server_key, database, server_label, owner);
  } catch (const std::exception& e) {
    core::log_warning("target claim {} on {} not kept for its clean-up: {}", core::trim(database), server_label,
                      e.what());
    return nullptr;
  }
}

namespace {

// The facets of the server `creds` reach: its address keys and its identity
// where it can be had.
std::vector<std::string> server_claim_facets(const db_engines::ServerCredentials& creds) {
  std::vector<std::string> facets = db_engines::server_address_keys(creds);
  const std::string address = core::join(facets, std::string(1, kFacetSeparator));
  if (auto identity = server_identity(creds, address)) facets.push_back(std::move(*identity));
  return facets;
}

}  // namespace

std::string server_claim_key(std::optional<long long> server_id) {
  if (server_id && *server_id <= 0) server_id.reset();
  // A run passes the server it resolved. Without one (a leftover whose
  // record named none) the claim is the active server's as the settings
  // name it, the server such a run connected to.
  if (!server_id) {
    if (const auto active = appdb::active_server_id()) server_id = static_cast<long long>(*active);
  }
  if (!server_id) return "default";
  // The record's id stays a facet: a claim whose record could not be read
  // still meets the claims made through the same record.
  std::vector<std::string> facets = {std::to_string(*server_id)};
  if (const auto creds = repo::get_server_credentials(repo::RecordId(*server_id))) {
    for (auto& key : server_claim_facets(*creds)) facets.push_back(std::move(key));
  }
  return core::join(facets, std::string(1, kFacetSeparator));
}

bool target_claimed(const std::string& server_key, const std::string& database) {
  std::lock_guard lock(g_claims_mutex);
  const auto keys = claim_keys(server_key, database);
  return std::any_of(keys.begin(), keys.end(), [](const std::string& key) { return g_claims.count(key) > 0; });
}

void require_targets_free(const std::string& server_key, const std::vector<std::string>& databases,
                          const std::string& server_label) {
  // The lock keys asked of the application database, each with its name.
  std::vector<std::pair<std::int64_t, std::string>> asked;
  {
    std::lock_guard lock(g_claims_mutex);
    for (const auto& database : databases) {
      for (const auto& key : claim_keys(server_key, database)) {
        if (g_claims.count(key)) throw TargetBusy(core::trim(database), server_label);
        asked.emplace_back(advisory_key(key), database);
      }
    }
  }
  if (asked.empty() || !appdb::app_db_configured()) return;
  // A lock another session holds is read from pg_locks, never taken: the
  // check does not stand in the way of a claim made meanwhile. The keys are
  // numbers worked out here.
  std::string list;
  for (const auto& [key, name] : asked) list += (list.empty() ? "" : ",") + std::to_string(key);
  std::set<std::string> held;
  try {
    appdb::PgLease conn = appdb::app_db_pool().lease(5);
    const appdb::PgResult r = conn.exec(
        "SELECT DISTINCT (classid::bigint << 32) | objid::bigint FROM pg_catalog.pg_locks WHERE locktype = "
        "'advisory' AND objsubid = 1 AND granted AND database = (SELECT oid FROM pg_catalog.pg_database WHERE "
        "datname = current_database()) AND ((classid::bigint << 32) | objid::bigint) IN (" + list + ")");
    for (std::size_t row = 0; row < r.rows(); ++row) held.insert(r.at(row, 0).value_or(""));
  } catch (const std::exception& e) {
    // Without the application database the other consoles cannot be
    // asked; this process's own claims were looked at above.
    core::log_warning("target check on {}: application database: {}", server_label, e.what());
    return;
  }
  for (const auto& [key, name] : asked)
    if (held.count(std::to_string(key))) throw TargetBusy(core::trim(name), server_label);
}

namespace detail {

std::int64_t target_lock_key(const std::string& server_key, const std::string& database) {
  return advisory_key(claim_keys(server_key, database).front());
}

void forget_server_identities() {
  std::lock_guard lock(g_identity_mutex);
  g_identities.clear();
}

}  // namespace detail

}  // namespace quorvane::jobs
