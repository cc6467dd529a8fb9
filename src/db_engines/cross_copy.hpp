// Shared rules of the cross-engine table copy.
//
// The copy between PostgreSQL, MySQL and SQL Server moves every base table
// of a database, one after the other, in chunks of rows; each engine pair
// has its own readers and writers, and they share what is here: the chunk
// size, the table key and the target names of each pair, the check that two
// source tables do not land in one target table, the progress texts, and the
// row-count check after each table. Nothing here holds state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::db_engines {

// ---- Constants ------------------------------------------------------------

// Rows read in one fetch and written in one batch.
inline constexpr std::size_t kCrossChunkSize = 2000;

// Source and target row counts per table key, in the order the tables were
// copied.
using RowCounts = std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>>;

// ---- Functions ------------------------------------------------------------

// A MySQL identifier in grave accents, every grave accent inside doubled.
std::string mysql_q(std::string_view ident);

// "schema.table": the key a table is counted and reported under (for a
// MySQL source the database stands in the schema's place).
std::string cross_table_key(std::string_view schema, std::string_view table);

// Target table of a MySQL target: the table alone when the source schema,
// lower-cased, is `default_schema` ("public" for PostgreSQL, "dbo" for SQL
// Server), else "schema_table".
std::string mysql_target_table(std::string_view schema, std::string_view table, std::string_view default_schema);

// One source table and the target table it is written to.
struct CrossTarget {
  std::string key;     // source table key
  std::string target;  // target table as the target names it ("sales_orders", "dbo.t")
  // The schema part of `target` ("dbo" of "dbo.t") where the target has
  // schemas: schema "a.b" with table "c" and schema "a" with table "b.c"
  // are two tables although both read "a.b.c".
  std::string schema = {};
};

// Refuses, before anything is written, a copy where two source tables would
// land in one target table: equal target names, or names equal but for
// letter case where the target ignores it. Throws core::RuntimeFailure
// "Tabele <k1> i <k2> trafiają do jednej tabeli docelowej <name>."
void check_distinct_targets(const std::vector<CrossTarget>& targets, bool target_ignores_case);

// Progress texts of one table: "<label><key> (<i>/<total>)" before it, and
// "<label><key> OK (<rows> wierszy)" after it, the count with "," between
// groups of three digits.
std::string cross_table_start_message(std::string_view label, std::string_view key, std::size_t index,
                                      std::size_t total);
std::string cross_table_done_message(std::string_view label, std::string_view key, std::int64_t target_rows);
// 1234567 as "1,234,567".
std::string group_thousands(std::int64_t value);

// The row-count check after a table: the target must hold exactly the rows
// read from the source (the sources are read in one snapshot, so any
// difference is a row lost or written twice). Throws core::RuntimeFailure
// "Tabela <key>: źródło <s> wierszy, cel <t> wierszy (liczba wierszy celu
// różni się od źródła)."
void verify_counts(std::string_view table_key, std::int64_t src_count, std::int64_t tgt_count);

}  // namespace quorvane::db_engines
