/*
 * Finds out a server's version and remembers it for a limited time. get_server_pg_version builds a
 * key, looks in the cache, and only on a miss calls the detector, which connects, asks and parses;
 * the answer is stored after it succeeds, so a failure leaves the cache as it was. The cache is
 * shared by the whole process behind a mutex, while the replaceable clock and detector are atomic
 * pointers read without it.
 */
#include "db_engines/pg_server_version.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <tuple>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "db_engines/pg_driver.hpp"

namespace quorvane::db_engines {

namespace {

struct CacheEntry {
  int major = 0;
  int minor = 0;
  double ts = 0;  // seconds since the epoch
};

// Guards g_cache only, and is held just for a lookup or a store, never during detection, so a slow
// server does not hold up lookups for others.
std::mutex g_cache_lock;
std::map<ServerVersionKey, CacheEntry> g_cache;
std::atomic<core::Clock*> g_clock{nullptr};
std::atomic<detail::VersionDetector> g_detector{nullptr};

double wall_seconds() {
  // The clock is not owned: whoever sets it must keep it alive until it is replaced or set back to
  // null, which returns to the system clock.
  core::Clock* clock = g_clock.load();
  const auto now = clock ? clock->now() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

const std::regex& version_re() {
  // The minor part is optional: "PostgreSQL 9.6.24" gives 9 and 6, "PostgreSQL 17beta1" gives 17
  // and no minor.
  static const std::regex re(R"(PostgreSQL\s+(\d+)(?:\.(\d+))?)");
  return re;
}

int to_int(const std::string& digits) {
  // Digit runs beyond int range are not a version.
  if (digits.size() > 9) throw core::InvalidValueError("version number too large: " + digits);
  return std::stoi(digits);
}

}  // namespace

bool ServerVersionKey::operator<(const ServerVersionKey& o) const {
  // Must compare every field, as the map takes two keys for the same when neither is smaller. An
  // absent id sorts before any present one, which keeps the two kinds of key apart.
  return std::tie(server_id, host, port, user) < std::tie(o.server_id, o.host, o.port, o.user);
}

PgVersion parse_pg_version_string(std::optional<std::string_view> version_text) {
  const std::string original(version_text.value_or(""));
  // The matches in m point into this string, so it has to be a named local that outlives them; the
  // untrimmed original is kept for the error text.
  const std::string text = core::trim(original);
  std::smatch m;
  if (!std::regex_search(text, m, version_re())) {
    throw core::InvalidValueError("Nie rozpoznano wersji PostgreSQL: " + core::python_repr(original));
  }
  PgVersion v;
  v.major = to_int(m[1].str());
  v.minor = m[2].matched ? to_int(m[2].str()) : 0;
  return v;
}

PgVersion detect_server_pg_version(const std::string& host, const std::string& port, const std::string& user,
                                   const std::string& password, int connect_timeout) {
  const std::string port_text = core::trim(port);
  std::int64_t port_number = port_text.empty() ? 0 : core::python_int(port_text);
  if (port_number == 0) port_number = 5432;
  PgParams params;
  // With no host entry libpq falls back to its own default.
  if (!host.empty()) params.emplace_back("host", host);
  params.emplace_back("port", std::to_string(port_number));
  params.emplace_back("user", user.empty() ? "postgres" : user);
  params.emplace_back("password", password);
  params.emplace_back("dbname", "postgres");
  params.emplace_back("connect_timeout", std::to_string(connect_timeout));
  PgSession session = PgSession::open(params);
  const PgRows rows = session.exec("SELECT version()");
  session.close();
  // Tests run from the outside in: a row, a column, a value that is not NULL, a text that is not
  // empty. Each one makes the next front() or dereference valid.
  if (rows.rows.empty() || rows.rows.front().empty() || !rows.rows.front().front() ||
      rows.rows.front().front()->empty()) {
    throw core::RuntimeFailure("Serwer PostgreSQL nie zwrócił wersji.");
  }
  return parse_pg_version_string(*rows.rows.front().front());
}

PgVersion get_server_pg_version(const std::string& host, const std::string& port, const std::string& user,
                                const std::string& password, std::optional<long long> server_id,
                                int connect_timeout) {
  ServerVersionKey key;
  if (server_id) {
    // With an id the other fields stay empty, so the entry is found by the id alone, whatever
    // host, port or user is passed. The password is in neither kind of key.
    key.server_id = server_id;
  } else {
    key.host = host;
    key.port = port;
    key.user = user;
  }
  if (auto cached = detail::cache_get_server_version(key)) return *cached;
  detail::VersionDetector detector = g_detector.load();
  const PgVersion v = detector ? detector(host, port, user, password, connect_timeout)
                               : detect_server_pg_version(host, port, user, password, connect_timeout);
  detail::cache_set_server_version(key, v.major, v.minor);
  return v;
}

namespace detail {

std::optional<PgVersion> cache_get_server_version(const ServerVersionKey& key) {
  const double now = wall_seconds();
  std::lock_guard lock(g_cache_lock);
  auto it = g_cache.find(key);
  // An entry 299 seconds old is served, one of exactly 300 is not. A stale entry stays in the map
  // until the next store overwrites it.
  if (it != g_cache.end() && now - it->second.ts < kServerVersionCacheTtlSeconds) {
    return PgVersion{it->second.major, it->second.minor};
  }
  return std::nullopt;
}

void cache_set_server_version(const ServerVersionKey& key, int major, int minor) {
  std::lock_guard lock(g_cache_lock);
  g_cache[key] = CacheEntry{major, minor, wall_seconds()};
}

void set_version_cache_clock(core::Clock* clock) { g_clock.store(clock); }
void set_version_detector(VersionDetector detector) { g_detector.store(detector); }

void reset_server_version_cache() {
  std::lock_guard lock(g_cache_lock);
  g_cache.clear();
}

}  // namespace detail

}  // namespace quorvane::db_engines
