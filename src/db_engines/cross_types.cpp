// Column type maps of the cross-engine copy.
#include "db_engines/cross_types.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

// The longest n that SQL Server allows in NVARCHAR(n); beyond it only NVARCHAR(MAX) is left.
constexpr std::int64_t kMssqlNvarcharMax = 4000;
// MySQL limits a row to 65535 bytes and utf8mb4 takes up to 4 bytes a character: 65535 / 4 gives
// 16383 whole characters.
constexpr std::int64_t kMysqlVarcharMax = 16383;
// MySQL's own limit for CHAR(n).
constexpr std::int64_t kMysqlCharMax = 255;

// The lower-cased facts of one column.
struct Column {
  std::string dt;
  std::string udt;
};

// Catalogues give some names in capitals, such as "ARRAY" and "USER-DEFINED", while the rules
// below compare with lower-case literals. Only the maps from PostgreSQL pass a udt_name; for the
// others it stays empty.
Column column_of(std::string_view data_type, std::string_view udt_name = {}) {
  return Column{core::unicode_lower(data_type), core::unicode_lower(udt_name)};
}

bool one_of(const std::string& value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// PostgreSQL names an array type after its element with an underscore in front, so "_int4" is an
// array even where data_type does not say so.
bool is_array(const Column& c) { return c.dt == "array" || (!c.udt.empty() && c.udt.front() == '_'); }
bool is_range(const Column& c) {
  return one_of(c.udt, {"tstzrange", "tsrange", "daterange", "int4range", "int8range", "numrange"});
}
// These types have no counterpart on the target and go there in their text form.
bool is_text_like_udt(const Column& c) {
  return one_of(c.udt, {"inet", "cidr", "macaddr", "macaddr8", "interval", "point", "line", "lseg", "box", "path",
                        "polygon", "circle"});
}

// "NAME(n)" for a declared length from 1 to `cap`; `unbounded` for none and
// for a length the bounded type cannot hold.
std::string capped_length(std::string_view name, CatalogueNumber max_len, std::int64_t cap,
                          std::string_view unbounded) {
  // With a cap of 4000, a length of 50 gives "NVARCHAR(50)", while 5000, 0, -1 and a missing
  // length all give the unbounded type.
  if (!max_len || *max_len <= 0 || *max_len > cap) return std::string(unbounded);
  return std::string(name) + "(" + std::to_string(*max_len) + ")";
}

// "NAME(n)" for a fixed length (1 when none is declared) up to `cap`;
// `unbounded` beyond it.
std::string fixed_length(std::string_view name, CatalogueNumber max_len, std::int64_t cap,
                         std::string_view unbounded) {
  // In SQL a CHAR without a length means CHAR(1), hence the default. With MySQL's cap of 255,
  // char(10) stays "CHAR(10)" and char(300) becomes LONGTEXT.
  const std::int64_t n = (!max_len || *max_len <= 0) ? 1 : *max_len;
  if (n > cap) return std::string(unbounded);
  return std::string(name) + "(" + std::to_string(n) + ")";
}

// The unbounded type when the length is unknown (-1, none) or above `bound`,
// else "VARCHAR(n)" with the length as declared.
std::string bounded_varchar(CatalogueNumber max_len, std::int64_t bound, std::string_view unbounded) {
  // SQL Server's catalogue reports -1 for a MAX column, so nvarchar(max) ends up in the unbounded
  // type.
  if (!max_len || *max_len == -1) return std::string(unbounded);
  if (*max_len > bound) return std::string(unbounded);
  return "VARCHAR(" + std::to_string(*max_len) + ")";
}

// "NAME(p,s)": precision 18 and scale 0 where the catalogue gives none.
std::string decimal(std::string_view name, CatalogueNumber precision, CatalogueNumber scale) {
  // Precision and scale default separately: (12, 2) stays "(12,2)", none and none give "(18,0)",
  // and none with a scale of 4 gives "(18,4)".
  const std::int64_t p = (!precision || *precision == 0) ? 18 : *precision;
  const std::int64_t s = (!scale || *scale == 0) ? 0 : *scale;
  return std::string(name) + "(" + std::to_string(p) + "," + std::to_string(s) + ")";
}

// A PostgreSQL numeric without a declared precision holds any value: it
// takes the target's widest decimal, not a default that rounds fractions.
std::string pg_numeric(CatalogueNumber precision, CatalogueNumber scale, std::string_view widest) {
  // Handing a missing precision on to decimal() would give DECIMAL(18,0), and 1.5 would be stored
  // as 2.
  if (!precision || *precision == 0) return std::string(widest);
  return decimal("DECIMAL", precision, scale);
}

bool contains_identity(const std::string& type) { return core::unicode_upper(type).find("IDENTITY") != std::string::npos; }

}  // namespace

std::string pg_column_to_mssql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale, bool is_identity, std::string_view udt_name) {
  // The rules on udt_name must run before those on data_type: an array or a user-defined type
  // carries only a generic word in data_type and would otherwise drop to the last branch.
  const Column c = column_of(data_type, udt_name);
  // Rules whose text is final: no identity suffix.
  if (is_array(c)) return "NVARCHAR(MAX)";
  if (is_range(c)) return "NVARCHAR(128)";
  if (is_text_like_udt(c)) return "NVARCHAR(MAX)";
  // PostgreSQL reports enums and extension types this way; their values travel as text.
  if (c.dt == "user-defined" && !c.udt.empty()) return "NVARCHAR(MAX)";
  std::string type;
  if (one_of(c.dt, {"integer", "int", "int4"})) {
    type = "INT";
  } else if (one_of(c.dt, {"bigint", "int8"})) {
    type = "BIGINT";
  } else if (one_of(c.dt, {"smallint", "int2"})) {
    type = "SMALLINT";
  } else if (c.dt == "boolean") {
    type = "BIT";
  } else if (one_of(c.dt, {"character varying", "varchar"})) {
    // A varchar declared without a length holds any text in PostgreSQL and so becomes
    // NVARCHAR(MAX).
    type = capped_length("NVARCHAR", max_len, kMssqlNvarcharMax, "NVARCHAR(MAX)");
  } else if (one_of(c.dt, {"character", "char"})) {
    type = fixed_length("NCHAR", max_len, kMssqlNvarcharMax, "NVARCHAR(MAX)");
  } else if (c.dt == "text") {
    type = "NVARCHAR(MAX)";
  } else if (c.dt == "uuid") {
    type = "UNIQUEIDENTIFIER";
  } else if (one_of(c.dt, {"timestamp without time zone", "timestamp"})) {
    // DATETIME2 keeps seven fractional digits by default, enough for PostgreSQL's microseconds,
    // which the older DATETIME would round.
    type = "DATETIME2";
  } else if (c.dt == "timestamp with time zone") {
    type = "DATETIMEOFFSET";
  } else if (c.dt == "date") {
    type = "DATE";
  } else if (c.dt == "time without time zone") {
    type = "TIME";
  } else if (one_of(c.dt, {"numeric", "decimal"})) {
    // 38 is SQL Server's highest precision; a scale of 18 leaves 20 digits before the point.
    type = pg_numeric(precision, scale, "DECIMAL(38,18)");
  } else if (one_of(c.dt, {"double precision", "float8"})) {
    type = "FLOAT";
  } else if (one_of(c.dt, {"real", "float4"})) {
    type = "REAL";
  } else if (c.dt == "bytea") {
    type = "VARBINARY(MAX)";
  } else if (one_of(c.dt, {"json", "jsonb"})) {
    type = "NVARCHAR(MAX)";
  } else if (c.dt == "money") {
    type = "MONEY";
  } else {
    // A type without a rule, such as "time with time zone", becomes text, so an unfamiliar column
    // does not stop the copy at this point.
    type = "NVARCHAR(MAX)";
  }
  // The suffix makes the server number new rows from 1 in steps of 1. It belongs to the column
  // definition, so the returned text is for CREATE TABLE and not for a cast.
  if (is_identity && !contains_identity(type)) type += " IDENTITY(1,1)";
  return type;
}

// There is no identity argument, so an identity column comes out as its bare integer type.
std::string mssql_column_to_pg_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale) {
  const Column c = column_of(data_type);
  if (c.dt == "int") return "INTEGER";
  if (c.dt == "bigint") return "BIGINT";
  // SQL Server's tinyint runs from 0 to 255 and PostgreSQL has no one-byte integer, so SMALLINT is
  // the smallest type that holds it.
  if (c.dt == "smallint" || c.dt == "tinyint") return "SMALLINT";
  if (c.dt == "bit") return "BOOLEAN";
  // National and plain types share one rule, as PostgreSQL has no separate national text.
  // Fixed-width columns become VARCHAR too, which does not pad its values.
  if (one_of(c.dt, {"nvarchar", "varchar", "nchar", "char"})) return bounded_varchar(max_len, 4000, "TEXT");
  if (one_of(c.dt, {"varbinary", "binary", "image"})) return "BYTEA";
  if (c.dt == "uniqueidentifier") return "UUID";
  if (one_of(c.dt, {"datetime", "datetime2", "smalldatetime"})) return "TIMESTAMP";
  // TIMESTAMPTZ keeps the instant but not the offset it was written with.
  if (c.dt == "datetimeoffset") return "TIMESTAMPTZ";
  if (c.dt == "date") return "DATE";
  if (c.dt == "time") return "TIME";
  if (one_of(c.dt, {"decimal", "numeric"})) return decimal("NUMERIC", precision, scale);
  // A 4-byte real is widened, which represents each of its values exactly.
  if (one_of(c.dt, {"float", "real"})) return "DOUBLE PRECISION";
  // SQL Server's money reaches 922337203685477.5807, which is 15 digits before the point and 4
  // after it, 19 in all.
  if (one_of(c.dt, {"money", "smallmoney"})) return "NUMERIC(19,4)";
  return "TEXT";
}

// The order of the rules is that of pg_column_to_mssql_type, for the same reason. The early
// returns, JSON among them, never carry AUTO_INCREMENT.
std::string pg_column_to_mysql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale, bool is_identity, std::string_view udt_name) {
  const Column c = column_of(data_type, udt_name);
  if (is_array(c)) return "LONGTEXT";
  if (is_range(c)) return "VARCHAR(128)";
  if (is_text_like_udt(c)) return "LONGTEXT";
  if (c.dt == "user-defined" && !c.udt.empty()) return "LONGTEXT";
  if (one_of(c.dt, {"json", "jsonb"})) return "JSON";
  std::string type;
  if (one_of(c.dt, {"integer", "int", "int4"})) {
    type = "INT";
  } else if (one_of(c.dt, {"bigint", "int8"})) {
    type = "BIGINT";
  } else if (one_of(c.dt, {"smallint", "int2"})) {
    type = "SMALLINT";
  } else if (c.dt == "boolean") {
    // MySQL has no boolean type of its own; its BOOLEAN is another name for TINYINT(1).
    type = "TINYINT(1)";
  } else if (one_of(c.dt, {"character varying", "varchar"})) {
    type = capped_length("VARCHAR", max_len, kMysqlVarcharMax, "LONGTEXT");
  } else if (one_of(c.dt, {"character", "char"})) {
    type = fixed_length("CHAR", max_len, kMysqlCharMax, "LONGTEXT");
  } else if (c.dt == "text") {
    type = "LONGTEXT";
  } else if (c.dt == "uuid") {
    // The text form of a UUID is 32 hexadecimal digits and 4 hyphens.
    type = "CHAR(36)";
  } else if (one_of(c.dt, {"timestamp without time zone", "timestamp", "timestamp with time zone"})) {
    // The (6) is needed, because a plain DATETIME keeps no fraction of a second. DATETIME stores
    // no offset either, so the zoned and unzoned types look alike on the target.
    type = "DATETIME(6)";
  } else if (c.dt == "date") {
    type = "DATE";
  } else if (c.dt == "time without time zone") {
    type = "TIME(6)";
  } else if (one_of(c.dt, {"numeric", "decimal"})) {
    // 65 and 30 are MySQL's highest precision and scale, which leaves 35 digits before the point.
    type = pg_numeric(precision, scale, "DECIMAL(65,30)");
  } else if (one_of(c.dt, {"double precision", "float8"})) {
    type = "DOUBLE";
  } else if (one_of(c.dt, {"real", "float4"})) {
    type = "FLOAT";
  } else if (c.dt == "bytea") {
    type = "LONGBLOB";
  } else if (c.dt == "money") {
    type = "DECIMAL(19,4)";
  } else {
    type = "LONGTEXT";
  }
  // MySQL accepts AUTO_INCREMENT only on a column that is a key, so the statement built with this
  // text has to declare one.
  if (is_identity) type += " AUTO_INCREMENT";
  return type;
}

std::string mysql_column_to_pg_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                    CatalogueNumber scale) {
  const Column c = column_of(data_type);
  if (one_of(c.dt, {"int", "integer", "mediumint"})) return "INTEGER";
  if (c.dt == "bigint") return "BIGINT";
  // MySQL's tinyint, from -128 to 127 or from 0 to 255 when unsigned, fits SMALLINT both ways.
  if (c.dt == "smallint" || c.dt == "tinyint") return "SMALLINT";
  if (c.dt == "bit") return "BOOLEAN";
  if (c.dt == "varchar" || c.dt == "char") return bounded_varchar(max_len, 4000, "TEXT");
  if (one_of(c.dt, {"text", "mediumtext", "longtext", "tinytext"})) return "TEXT";
  if (c.dt == "datetime" || c.dt == "timestamp") return "TIMESTAMP";
  if (c.dt == "date") return "DATE";
  if (c.dt == "time") return "TIME";
  if (c.dt == "decimal" || c.dt == "numeric") return decimal("NUMERIC", precision, scale);
  if (one_of(c.dt, {"double", "float", "real"})) return "DOUBLE PRECISION";
  // The declared length is dropped, since BYTEA takes none.
  if (one_of(c.dt, {"blob", "mediumblob", "longblob", "tinyblob", "binary", "varbinary"})) return "BYTEA";
  if (c.dt == "json") return "JSONB";
  // MySQL's enum, set and year have no rule above and arrive here.
  return "TEXT";
}

std::string mysql_column_to_mssql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                       CatalogueNumber scale, bool is_identity) {
  const Column c = column_of(data_type);
  std::string type;
  if (one_of(c.dt, {"int", "integer", "mediumint"})) {
    type = "INT";
  } else if (c.dt == "bigint") {
    type = "BIGINT";
  } else if (c.dt == "smallint" || c.dt == "tinyint") {
    // SQL Server's TINYINT starts at 0 and could not take a negative MySQL tinyint, so both go to
    // SMALLINT.
    type = "SMALLINT";
  } else if (c.dt == "bit") {
    type = "BIT";
  } else if (c.dt == "varchar" || c.dt == "char") {
    // A MySQL char also becomes the variable-length type, so its values are not padded on the
    // target.
    type = capped_length("NVARCHAR", max_len, kMssqlNvarcharMax, "NVARCHAR(MAX)");
  } else if (one_of(c.dt, {"text", "mediumtext", "longtext", "tinytext", "json"})) {
    type = "NVARCHAR(MAX)";
  } else if (c.dt == "datetime" || c.dt == "timestamp") {
    type = "DATETIME2";
  } else if (c.dt == "date") {
    type = "DATE";
  } else if (c.dt == "time") {
    type = "TIME";
  } else if (c.dt == "decimal" || c.dt == "numeric") {
    type = decimal("DECIMAL", precision, scale);
  } else if (one_of(c.dt, {"double", "float", "real"})) {
    // FLOAT without a size is the 8-byte type in SQL Server, so a MySQL double keeps its
    // precision.
    type = "FLOAT";
  } else if (one_of(c.dt, {"blob", "mediumblob", "longblob", "tinyblob", "binary", "varbinary"})) {
    type = "VARBINARY(MAX)";
  } else {
    type = "NVARCHAR(MAX)";
  }
  if (is_identity) type += " IDENTITY(1,1)";
  return type;
}

std::string mssql_column_to_mysql_type(std::string_view data_type, CatalogueNumber max_len, CatalogueNumber precision,
                                       CatalogueNumber scale, bool is_identity) {
  const Column c = column_of(data_type);
  std::string type;
  if (c.dt == "int") {
    type = "INT";
  } else if (c.dt == "bigint") {
    type = "BIGINT";
  } else if (c.dt == "smallint" || c.dt == "tinyint") {
    // MySQL's signed TINYINT ends at 127, too low for a SQL Server value such as 200.
    type = "SMALLINT";
  } else if (c.dt == "bit") {
    type = "TINYINT(1)";
  } else if (one_of(c.dt, {"nvarchar", "varchar", "nchar", "char"})) {
    // The bound is MySQL's, not the 4000 used for PostgreSQL: varchar(8000) stays "VARCHAR(8000)"
    // here but becomes TEXT there.
    type = bounded_varchar(max_len, kMysqlVarcharMax, "LONGTEXT");
  } else if (c.dt == "text" || c.dt == "ntext") {
    type = "LONGTEXT";
  } else if (c.dt == "uniqueidentifier") {
    type = "CHAR(36)";
  } else if (one_of(c.dt, {"datetime", "datetime2", "smalldatetime", "datetimeoffset"})) {
    // The offset of a datetimeoffset has no place in DATETIME; only a date and time with
    // microseconds can be stored.
    type = "DATETIME(6)";
  } else if (c.dt == "date") {
    type = "DATE";
  } else if (c.dt == "time") {
    type = "TIME(6)";
  } else if (c.dt == "decimal" || c.dt == "numeric") {
    type = decimal("DECIMAL", precision, scale);
  } else if (c.dt == "float" || c.dt == "real") {
    type = "DOUBLE";
  } else if (c.dt == "money" || c.dt == "smallmoney") {
    // The same 15 and 4 digits as in the map to PostgreSQL.
    type = "DECIMAL(19,4)";
  } else if (one_of(c.dt, {"varbinary", "binary", "image"})) {
    type = "LONGBLOB";
  } else {
    // SQL Server types without a rule, xml for one, are stored as text.
    type = "LONGTEXT";
  }
  if (is_identity) type += " AUTO_INCREMENT";
  return type;
}

}  // namespace quorvane::db_engines
