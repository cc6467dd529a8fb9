// What a database was, given to the database that a restore, a test
// restore or a migration makes: for PostgreSQL owner, access list, comment,
// settings (its own and the per-role ones), encoding and collation; for
// MySQL its character set and collation.
//
// A restore over an existing database reads them from the catalogue before
// the DROP. A backup records them at dump time as the dump's last line, a
// comment that the clients skip ("-- quorvane database attributes: " and
// base64 of a JSON object), so that a restore into a new database finds
// them; a dump without that line restores as before. After the CREATE each
// attribute is applied by its own statement, so one that the server refuses
// (a role missing on the target, a locale it lacks) is logged and the rest
// still hold; roles are never created here. Every name and value, from the
// catalogue or from a dump, reaches SQL quoted: as an identifier or as a
// string literal, never pasted.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvane::pipelines {

struct PgDatabaseAttributes {
  std::string owner;
  std::optional<std::string> acl;  // the aclitem[] text; nothing: the default rights
  std::optional<std::string> comment;
  std::string encoding;
  std::string collate;
  std::string ctype;
  // (role or nothing for the database itself, "name=value" entries)
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> settings;
};

// ---- Functions ----

// The query giving one JSON line of the attributes of the database `name`.
std::string pg_database_attributes_query(const std::string& name);
// The attributes from that JSON line; nothing for an empty or unreadable
// answer (no such database).
std::optional<PgDatabaseAttributes> parse_pg_database_attributes(const std::string& json_line);

// CREATE DATABASE with the encoding and collation kept (from template0).
std::string pg_create_database_like(const std::string& name, const PgDatabaseAttributes& attributes);
// The statements that give the new database the owner, comment, access list
// and settings it had, in that order.
std::vector<std::string> pg_apply_database_attributes(const std::string& name, const PgDatabaseAttributes& attributes);

// Makes the PostgreSQL database `name` as `attributes` say, or plainly
// when there are none: CREATE like the source (falling back to a plain
// CREATE when the server refuses its encoding or locale), then each
// statement of pg_apply_database_attributes. `run` executes one statement
// on the maintenance database and throws on failure; a failure of the
// CREATE with a plain fallback throws on; every other refusal goes to
// `warn` and the rest still run.
void pg_make_database(const std::string& name, const std::optional<PgDatabaseAttributes>& attributes,
                      const std::function<void(const std::string& sql)>& run,
                      const std::function<void(const std::string& text)>& warn);

// Settings that a recorded dump may not give a new database: those that
// load server libraries.
bool pg_setting_loads_code(const std::string& name);
// The attributes without the settings above (each one left out is named to
// `warn`).
PgDatabaseAttributes without_code_settings(PgDatabaseAttributes attributes,
                                           const std::function<void(const std::string& text)>& warn);

// ---- Attributes recorded with a dump ----

inline constexpr const char* kRecordedAttributesMarker = "-- quorvane database attributes: ";
// Longest recorded line read back (the whole tail that is looked at).
inline constexpr std::size_t kRecordedAttributesMax = 256 * 1024;

struct RecordedAttributes {
  std::string engine;  // "postgres" or "mysql"
  core::json attributes;
};

// The comment line (with its newline) recording `attributes` of `engine`.
std::string recorded_attributes_line(const std::string& engine, const core::json& attributes);
// Appends that line to the dump `sql` (after a newline when the dump does
// not end with one). Throws core::OsError.
void append_recorded_attributes(const std::filesystem::path& sql, const std::string& engine,
                                const core::json& attributes);
// The attributes recorded as the last line of `sql`; nothing for a dump
// without them, an unreadable file, or a line that is not one of ours.
std::optional<RecordedAttributes> read_recorded_attributes(const std::filesystem::path& sql);
// The same from the end of a dump (`whole`: the text is all of the dump).
std::optional<RecordedAttributes> recorded_attributes_from_tail(std::string tail, bool whole);

// The recorded PostgreSQL attributes (the JSON object of
// pg_database_attributes_query), library-loading settings still in.
std::optional<PgDatabaseAttributes> recorded_pg_attributes(const RecordedAttributes& recorded);
// The recorded MySQL character set and collation, each a plain word.
std::optional<std::pair<std::string, std::string>> recorded_mysql_charset(const RecordedAttributes& recorded);

// GRANT/REVOKE statements rebuilding an aclitem[] text on a database
// ("{=Tc/postgres,alice=CTc/postgres}"); throws InvalidValueError for text
// that is not one.
std::vector<std::string> pg_database_acl_statements(const std::string& name, const std::string& acl);

}  // namespace quorvane::pipelines
