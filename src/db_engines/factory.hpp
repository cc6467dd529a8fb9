// Engine adapter factory.
//
// Makes the adapter of an engine name ("postgres", "mysql", "mssql") for one
// server credentials record, and knows each engine's default port. Engine
// names are taken in one way wherever they enter: an absent or empty name
// stands for "postgres"; any other is trimmed and lower-cased.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/base.hpp"

namespace quorvane::db_engines {

// Engine table: name to a maker of that engine's adapter.
using AdapterMaker = std::unique_ptr<DatabaseAdapter> (*)(std::optional<ServerCredentials>);
const std::map<std::string, AdapterMaker>& supported_engines();

// Port table: "postgres" 5432, "mysql" 3306, "mssql" 1433.
const std::map<std::string, int>& engine_default_ports();

// The normalised engine name (see above). A name of blanks only becomes "".
std::string normalize_engine_name(std::optional<std::string_view> engine);

// A new adapter of the engine's class made with `credentials`. Throws
// core::InvalidValueError "Unsupported database engine: <engine as given>".
std::unique_ptr<DatabaseAdapter> get_adapter(std::optional<std::string_view> engine,
                                             std::optional<ServerCredentials> credentials = std::nullopt);

// The engine's default port; 5432 for a name outside the table.
int default_port_for_engine(std::optional<std::string_view> engine);

}  // namespace quorvane::db_engines
