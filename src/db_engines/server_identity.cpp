/*
 * Turns connection credentials into text keys that come out equal when two records lead to one
 * server, and decides which existing database a name means there. Address keys are built without
 * connecting to the database server: each host text becomes one or more places, places that belong
 * to this host collapse into the loopback, and each is joined with engine and port. The identity
 * and the letter-case rule are instead asked of the server over a connection opened for that call.
 * The code keeps no state between calls, so interface addresses, name look-ups and server answers
 * are read afresh.
 */
#include "db_engines/server_identity.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "db_engines/factory.hpp"
#include "appdb/pg.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql_session.hpp"

namespace quorvane::db_engines {

namespace {

constexpr const char* kLoopback = "loopback";

// A blank engine counts as PostgreSQL, so a record without one gets the same keys as a record that
// says "postgres".
std::string engine_of(const ServerCredentials& c) {
  const std::string e = core::ascii_lower(core::trim(c.engine));
  return e.empty() ? std::string("postgres") : e;
}

// A positive number is rewritten in plain decimal, and a blank, zero or negative port becomes the
// engine's default. A record that leaves the port out thus shares its key with one that spells the
// default out. Text that is not a number is kept trimmed, so it still tells servers apart.
std::string port_of(const ServerCredentials& c, const std::string& engine) {
  const auto n = core::parse_python_int(core::trim(c.port));
  if (n && *n > 0) return std::to_string(*n);
  if (!core::trim(c.port).empty() && !n) return core::trim(c.port);
  return std::to_string(default_port_for_engine(engine));
}

// An address as text in its one canonical form; "loopback" for every
// address of this host's loopback (and the unspecified address, which
// reaches this host too).
std::optional<std::string> canonical_address(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127 || a == 0) return std::string(kLoopback);
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return std::string(kLoopback);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr mapped{};
      std::memcpy(&mapped, v6.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &mapped, out, sizeof out);
      return canonical_address(out);
    }
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out);
  }
  // Not a numeric address; places_of then goes on to resolve the text as a name.
  return std::nullopt;
}

// This host's own interface addresses, canonical: a server reached at one
// of them is a server of this host, as through the loopback.
std::vector<std::string> own_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and addresses of this host other than the loopback keep keys of
  // their own.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, and getifaddrs then reports a null pointer.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (auto c = canonical_address(text)) out.push_back(*c);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> resolve(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed look-up is no error here: the empty result makes places_of fall back to the name
  // itself.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

bool is_localhost_name(const std::string& lower) {
  return lower.empty() || lower == "localhost" || lower == "localhost." || core::ends_with(lower, ".localhost") ||
         core::ends_with(lower, ".localhost.");
}

// The places one host text names: "loopback", addresses, a socket folder
// ("socket:<real path>"), or the name itself when it does not resolve.
std::vector<std::string> places_of(std::string host, const std::optional<std::vector<std::string>>& resolved) {
  host = core::trim(host);
  // Brackets around an IPv6 address are dropped, since inet_pton rejects them: "[::1]" becomes
  // "::1" and then "loopback".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.front() == '/') {
    std::error_code ec;
    // Resolves links in the part of the path that exists, so two spellings of one socket folder
    // give one key. If that fails, the path is only tidied as text.
    auto real = std::filesystem::weakly_canonical(host, ec);
    if (ec) real = std::filesystem::path(host).lexically_normal();
    std::string text = real.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return {"socket:" + text};
  }
  const std::string lower = core::ascii_lower(host);
  if (is_localhost_name(lower)) return {kLoopback};
  if (auto address = canonical_address(lower)) return {*address};
  std::vector<std::string> out;
  for (const auto& a : resolved ? *resolved : resolve(host))
    if (auto c = canonical_address(a)) out.push_back(*c);
  // Never returns an empty list. The "name:" prefix keeps an unresolved name apart from addresses
  // and from the loopback marker.
  if (out.empty()) out.push_back("name:" + lower);
  return out;
}

void add_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::optional<std::string> pg_identity(const ServerCredentials& c, std::chrono::milliseconds limit) {
  // The system identifier belongs to the whole cluster, so any database would give it; the
  // connection goes to "postgres".
  const appdb::PgConnectParams params = {{"host", c.host},         {"port", c.port},       {"user", c.username},
                                         {"password", c.password}, {"dbname", "postgres"}, {"client_encoding", "UTF8"}};
  const auto r = appdb::query_within(params, "SELECT system_identifier::text FROM pg_catalog.pg_control_system()", {},
                                     limit);
  if (r.empty() || !r.at(0, 0) || core::trim(*r.at(0, 0)).empty()) return std::nullopt;
  return "postgres|sysid:" + core::trim(*r.at(0, 0));
}

std::optional<std::string> mysql_identity(const ServerCredentials& c, std::chrono::milliseconds limit) {
  MysqlOpenOptions o;
  // The timeouts are whole seconds, so the limit is rounded up and is at least 1: 1500 ms gives
  // (1500 + 999) / 1000 = 2.
  const auto seconds = static_cast<unsigned int>(std::max<long long>(1, (limit.count() + 999) / 1000));
  o.connect_timeout = seconds;
  o.read_timeout = seconds;
  o.autocommit = true;
  MysqlSession s = MysqlSession::open(c, o);
  // MySQL keeps a UUID of its own; MariaDB has none, and its host name,
  // data folder and port tell its instance apart.
  try {
    // Only this query's MysqlError is swallowed. A failed connection or a failure of the second
    // query passes on to read_server_identity, which logs it.
    const auto rows = s.query("SELECT @@server_uuid");
    if (!rows.empty() && !rows[0].empty() && rows[0][0] && !core::trim(*rows[0][0]).empty())
      return "mysql|uuid:" + core::ascii_lower(core::trim(*rows[0][0]));
  } catch (const MysqlError&) {
    // no such variable
  }
  const auto rows = s.query("SELECT @@hostname, @@datadir, @@port");
  if (rows.empty() || rows[0].size() < 3 || !rows[0][0] || !rows[0][1]) return std::nullopt;
  // The host name is lowered, but the data folder keeps its case, as paths may differ by case
  // alone.
  return "mysql|instance:" + core::ascii_lower(core::trim(*rows[0][0])) + "|" + core::trim(*rows[0][1]) + "|" +
         core::trim(rows[0][2].value_or(""));
}

}  // namespace

namespace detail {

std::vector<std::string> server_address_keys_with(const ServerCredentials& creds,
                                                  const std::optional<std::vector<std::string>>& resolved) {
  const std::string engine = engine_of(creds);
  const std::string port = port_of(creds, engine);
  std::vector<std::string> places;
  // libpq takes a list of hosts; each is a place the console may reach.
  for (const auto& host : engine == "postgres" ? core::split(creds.host, ",") : std::vector<std::string>{creds.host})
    for (auto& p : places_of(host, resolved)) add_unique(places, std::move(p));
  if (places.empty()) places.push_back(kLoopback);
  // This host's own addresses reach what the loopback reaches.
  const auto own = own_addresses();
  // This can leave "loopback" in the list twice, for example for "localhost" plus an own address;
  // add_unique below merges the resulting keys.
  for (auto& p : places)
    if (std::find(own.begin(), own.end(), p) != own.end()) p = kLoopback;
  std::vector<std::string> keys;
  for (const auto& p : places) add_unique(keys, engine + "|" + p + "|" + port);
  // A named SQL Server instance is reached by its name too.
  const std::string instance = core::ascii_lower(core::trim(creds.instance));
  // The port key stays beside the instance key, so a record sharing either one overlaps with this
  // record.
  if (engine == "mssql" && !instance.empty())
    for (const auto& p : places) add_unique(keys, engine + "|" + p + "|instance:" + instance);
  return keys;
}

}  // namespace detail

std::vector<std::string> server_address_keys(const ServerCredentials& creds) {
  return detail::server_address_keys_with(creds, std::nullopt);
}

// Engines other than PostgreSQL and MySQL give nothing without a connection being tried. A caught
// failure is logged with host and port and also gives nothing.
std::optional<std::string> read_server_identity(const ServerCredentials& creds, std::chrono::milliseconds limit) {
  const std::string engine = engine_of(creds);
  try {
    if (engine == "postgres") return pg_identity(creds, limit);
    if (engine == "mysql") return mysql_identity(creds, limit);
  } catch (const std::exception& e) {
    core::log_info("server identity of {}:{} not read: {}", creds.host, creds.port, e.what());
  }
  return std::nullopt;
}

bool server_folds_database_names(const ServerCredentials& creds) {
  const std::string engine = engine_of(creds);
  if (engine == "mysql") {
    MysqlOpenOptions o;
    o.connect_timeout = 5;
    o.read_timeout = 5;
    o.autocommit = true;
    return MysqlSession::open(creds, o).table_names_ignore_case();
  }
  if (engine == "mssql") {
    MssqlAdapter adapter(creds);
    auto conn = adapter.connect(std::nullopt, 5, true);
    MssqlAdapter::apply_query_timeout(*conn, 5);
    auto cur = conn->cursor();
    // SERVERPROPERTY returns sql_variant; the conversion makes it plain text for the string check
    // below.
    cur->execute("SELECT CONVERT(nvarchar(128), SERVERPROPERTY('Collation'))");
    const auto row = cur->fetch_one();
    cur->close();
    conn->close();
    const auto* text = row && !row->empty() ? std::get_if<std::string>(&row->front()) : nullptr;
    // A missing collation is an error rather than a "no", so a caller never takes an unread answer
    // for a case-sensitive server.
    if (!text) throw core::RuntimeFailure("the server's collation was not read");
    // "SQL_Latin1_General_CP1_CI_AS" contains "_CI" and folds; "Latin1_General_CS_AS" does not.
    return core::ascii_upper(*text).find("_CI") != std::string::npos;
  }
  return false;
}

std::optional<std::string> database_named_by(const std::string& name, const std::vector<std::string>& existing,
                                             bool folds) {
  // The exact match must come first: with "Sales" and "sales" both listed, "sales" means the
  // second, though a folded search would stop at the first.
  if (std::find(existing.begin(), existing.end(), name) != existing.end()) return name;
  if (!folds) return std::nullopt;
  const std::string want = core::ascii_lower(name);
  for (const auto& e : existing)
    if (core::ascii_lower(e) == want) return e;
  return std::nullopt;
}

std::optional<std::string> database_named_on_server(const ServerCredentials& creds, const std::string& name,
                                                    const std::vector<std::string>& existing) {
  // An exact hit is answered from the list without contacting the server; only a miss on SQL
  // Server or MySQL costs a connection.
  if (std::find(existing.begin(), existing.end(), name) != existing.end()) return name;
  const std::string engine = engine_of(creds);
  if (engine == "mssql") return MssqlAdapter(creds).database_named(name);
  if (engine == "mysql") return database_named_by(name, existing, server_folds_database_names(creds));
  return std::nullopt;
}

}  // namespace quorvane::db_engines
