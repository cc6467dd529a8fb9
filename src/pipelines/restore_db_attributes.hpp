// What a PostgreSQL database was, kept across the DROP and CREATE of a
// restore over it: owner, access list, comment, settings (its own and the
// per-role ones), encoding and collation.
//
// The attributes are read with one query before the DROP; after the CREATE
// each is applied by its own statement, so one that the server refuses
// (a missing role, a locale it lacks) is reported and the rest still hold.
// Every name and value read from the catalogue reaches SQL quoted: as an
// identifier or as a string literal, never pasted.
#pragma once

#include <optional>
#include <string>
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

// GRANT/REVOKE statements rebuilding an aclitem[] text on a database
// ("{=Tc/postgres,alice=CTc/postgres}"); throws InvalidValueError for text
// that is not one.
std::vector<std::string> pg_database_acl_statements(const std::string& name, const std::string& acl);

}  // namespace quorvane::pipelines
