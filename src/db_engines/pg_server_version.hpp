// PostgreSQL server versions: parsing, detection and a 300-second cache.
//
// A version text ("PostgreSQL 16.2 on x86_64 ...") gives a (major, minor)
// pair; a server is asked with "SELECT version()" over a short connection
// of its own, and its answer is kept per server for 300 seconds so that tool
// resolution asks each server at most once in that time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"

namespace quorvane::db_engines {

struct PgVersion {
  int major = 0;
  int minor = 0;
  bool operator==(const PgVersion&) const = default;
};

// Key of the version cache: a registered server's id, or (host, port text,
// user). A key made from an id never equals one made from a triple.
struct ServerVersionKey {
  std::optional<long long> server_id;
  std::string host;
  std::string port;
  std::string user;
  bool operator<(const ServerVersionKey& o) const;
};

inline constexpr double kServerVersionCacheTtlSeconds = 300.0;

// The first "PostgreSQL <major>[.<minor>]" in the text. Throws
// core::InvalidValueError "Nie rozpoznano wersji PostgreSQL: <repr>".
PgVersion parse_pg_version_string(std::optional<std::string_view> version_text);

// Asks the server (database "postgres"). Port: absent, empty or 0 → 5432;
// user: "postgres" when empty. Throws the driver's error, or
// core::RuntimeFailure "Serwer PostgreSQL nie zwrócił wersji.".
PgVersion detect_server_pg_version(const std::string& host, const std::string& port, const std::string& user,
                                   const std::string& password, int connect_timeout = 5);

// The cached pair, or nothing when the cache holds no fresh entry (a
// detection failure propagates and is not cached).
PgVersion get_server_pg_version(const std::string& host, const std::string& port, const std::string& user,
                                const std::string& password, std::optional<long long> server_id = std::nullopt,
                                int connect_timeout = 5);

namespace detail {
std::optional<PgVersion> cache_get_server_version(const ServerVersionKey& key);
void cache_set_server_version(const ServerVersionKey& key, int major, int minor);
// Test seams: the clock of the cache, the detector, and a reset.
void set_version_cache_clock(core::Clock* clock);
using VersionDetector = PgVersion (*)(const std::string&, const std::string&, const std::string&,
                                      const std::string&, int);
void set_version_detector(VersionDetector detector);
void reset_server_version_cache();
}  // namespace detail

}  // namespace quorvane::db_engines
