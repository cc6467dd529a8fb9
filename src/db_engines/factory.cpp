/*
 * Turns an engine name into a new adapter or a port number. Both lookups first pass the name
 * through normalize_engine_name and then search a static table keyed by lower-case names. An
 * unknown name throws when an adapter is asked for but gives 5432 when a port is asked for. An
 * engine added to the adapter table therefore needs its entry in the port table too, or it would
 * silently get the PostgreSQL port.
 */
#include "db_engines/factory.hpp"

#include <algorithm>
#include <cctype>

#include "core/errors.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/postgres.hpp"

namespace quorvane::db_engines {

namespace {

// A constructor has no address, so each adapter class gets a function of one common signature that
// the table can point to.
template <typename Adapter>
std::unique_ptr<DatabaseAdapter> make_adapter(std::optional<ServerCredentials> credentials) {
  return std::make_unique<Adapter>(std::move(credentials));
}

// Without the cast, a negative char (a non-ASCII byte where char is signed) would be undefined
// behaviour in std::isspace.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

const std::map<std::string, AdapterMaker>& supported_engines() {
  static const std::map<std::string, AdapterMaker> table = {
      {"postgres", &make_adapter<PostgresAdapter>},
      {"mysql", &make_adapter<MysqlAdapter>},
      {"mssql", &make_adapter<MssqlAdapter>},
  };
  return table;
}

const std::map<std::string, int>& engine_default_ports() {
  static const std::map<std::string, int> table = {{"postgres", 5432}, {"mysql", 3306}, {"mssql", 1433}};
  return table;
}

std::string normalize_engine_name(std::optional<std::string_view> engine) {
  // Tested before trimming: "" gives "postgres", while " " ends as "" and makes get_adapter throw.
  if (!engine || engine->empty()) return "postgres";
  std::string_view s = *engine;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::unique_ptr<DatabaseAdapter> get_adapter(std::optional<std::string_view> engine,
                                             std::optional<ServerCredentials> credentials) {
  const std::string name = normalize_engine_name(engine);
  const auto& table = supported_engines();
  auto it = table.find(name);
  if (it == table.end()) {
    throw core::InvalidValueError("Unsupported database engine: " + std::string(engine.value_or("")));
  }
  return it->second(std::move(credentials));
}

int default_port_for_engine(std::optional<std::string_view> engine) {
  const auto& table = engine_default_ports();
  auto it = table.find(normalize_engine_name(engine));
  return it == table.end() ? 5432 : it->second;
}

}  // namespace quorvane::db_engines
