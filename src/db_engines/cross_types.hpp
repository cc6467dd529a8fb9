// Column type maps of the cross-engine copy.
//
// When a table is copied between PostgreSQL, MySQL and SQL Server, the
// target table is created from the source's column list, and each column's
// target type comes from one of these six maps, one per direction. A map
// turns the catalogue facts of one source column (type name, character
// length, numeric precision and scale, the identity or auto-increment flag
// and, for PostgreSQL, the underlying type name) into the type text written
// after the column name in CREATE TABLE, identity or auto-increment suffix
// included; the nullability is the caller's. Type names match in any letter
// case, rules are tried from the top, and an unlisted or absent type takes
// the target's unbounded text type. A declared length the target type cannot
// hold, and a PostgreSQL numeric without precision, take a type that holds
// every value (the unbounded text type; the widest decimal), so that no value
// is cut or rounded. The maps hold no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db_engines {

using CatalogueNumber = std::optional<std::int64_t>;

// ---- Functions ------------------------------------------------------------

// PostgreSQL to SQL Server.
std::string pg_column_to_mssql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale, bool is_identity, std::string_view udt_name = {});
// SQL Server to PostgreSQL (an identity column becomes a plain column).
std::string mssql_column_to_pg_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale);
// PostgreSQL to MySQL.
std::string pg_column_to_mysql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale, bool is_identity, std::string_view udt_name = {});
// MySQL to PostgreSQL (an auto-increment column becomes a plain column).
std::string mysql_column_to_pg_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale);
// MySQL to SQL Server.
std::string mysql_column_to_mssql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                       CatalogueNumber scale, bool is_identity);
// SQL Server to MySQL.
std::string mssql_column_to_mysql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                       CatalogueNumber scale, bool is_identity);

}  // namespace quorvane::db_engines
