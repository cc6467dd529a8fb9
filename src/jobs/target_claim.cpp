#include "jobs/target_claim.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>

#include "appdb/default_server.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/pg.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/task_status.hpp"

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

}  // namespace

struct TargetClaim::Held {
  std::string key;
};

TargetClaim::TargetClaim(std::string server_key, const std::string& database, std::string server_label,
                         std::string owner) {
  auto held = std::make_unique<Held>();
  held->key = claim_key(server_key, database);
  if (owner.empty()) owner = thread_job_id();
  {
    std::lock_guard lock(g_claims_mutex);
    auto [it, fresh] = g_claims.try_emplace(held->key, Entry{owner, 0, nullptr});
    if (!fresh && (owner.empty() || it->second.owner != owner)) throw TargetBusy(core::trim(database), server_label);
    ++it->second.holders;
    if (!fresh) {
      held_ = std::move(held);
      return;
    }
  }
  const auto forget = [&] {
    std::lock_guard lock(g_claims_mutex);
    g_claims.erase(held->key);
  };
  if (appdb::app_db_configured()) {
    try {
      auto session = appdb::PgConnection::open_within(appdb::app_db_params(appdb::app_db_target()), kLockLimit);
      const auto r = session.exec_within(
          "SELECT pg_try_advisory_lock(" + std::to_string(advisory_key(held->key)) + ")", kLockLimit);
      if (r.empty() || r.at(0, 0).value_or("") != "t") throw TargetBusy(core::trim(database), server_label);
      std::lock_guard lock(g_claims_mutex);
      g_claims[held->key].lock_session = std::make_shared<appdb::PgConnection>(std::move(session));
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
  auto it = g_claims.find(held_->key);
  if (it == g_claims.end() || --it->second.holders > 0) return;
  // The lock is let go before the entry goes (and before its session
  // ends, whose end would release it too, a moment later), so that the
  // next claim finds it free at once.
  if (const auto session = it->second.lock_session) {
    try {
      session->exec_within("SELECT pg_advisory_unlock(" + std::to_string(advisory_key(held_->key)) + ")", kLockLimit);
    } catch (const std::exception& e) {
      core::log_warning("target claim release: {}", e.what());
    }
    session->close();
  }
  g_claims.erase(it);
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

std::string server_claim_key(std::optional<long long> server_id) {
  if (server_id && *server_id <= 0) server_id.reset();
  // "The default server" is the one the run's settings name (a run holds
  // them from its start), so that its claim names the server it connects to.
  if (!server_id) {
    if (const auto active = appdb::active_server_id()) server_id = static_cast<long long>(*active);
  }
  if (!server_id) {
    if (const auto fallback = appdb::get_default_server_id()) server_id = *fallback;
  }
  return server_id ? std::to_string(*server_id) : std::string("default");
}

bool target_claimed(const std::string& server_key, const std::string& database) {
  std::lock_guard lock(g_claims_mutex);
  return g_claims.count(claim_key(server_key, database)) > 0;
}

namespace detail {

std::int64_t target_lock_key(const std::string& server_key, const std::string& database) {
  return advisory_key(claim_key(server_key, database));
}

}  // namespace detail

}  // namespace quorvane::jobs
