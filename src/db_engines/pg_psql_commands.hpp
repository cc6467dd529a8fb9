// psql statement texts and the PostgreSQL database-name rule.
//
// Restores, migrations and test databases run psql with one statement given
// through its -c option. Every database name passes one rule before it is
// put into such a statement: 1 to 63 characters, the first an ASCII letter
// or an underscore, the others ASCII letters, digits, underscores or hyphens.
// It is then quoted as a string literal (to compare with datname) or as a
// double-quoted identifier (CREATE / DROP DATABASE).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db_engines {

inline constexpr const char* kInvalidPgDbName =
    "Nieprawidłowa nazwa bazy (litery, cyfry, _, -, pierwszy znak nie może być cyfrą, max 63 znaki).";

// The name trimmed of white space when it passes the rule; throws
// core::InvalidValueError(kInvalidPgDbName) otherwise.
std::string pg_validate_db_name(std::optional<std::string_view> name);

// 'name' (quotes doubled inside).
std::string pg_sql_literal_datname(std::optional<std::string_view> name);
// "name" (double quotes doubled inside).
std::string pg_sql_quoted_ident(std::optional<std::string_view> name);

// SELECT 1 FROM pg_database WHERE datname = '<name>';
std::string pg_psql_c_select_datname_exists(std::optional<std::string_view> name);
// SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '<name>';
std::string pg_psql_c_terminate_backends(std::optional<std::string_view> name);
// DROP DATABASE IF EXISTS "<name>";
std::string pg_psql_c_drop_database(std::optional<std::string_view> name);
// CREATE DATABASE "<name>"   (no semicolon)
std::string pg_psql_c_create_database(std::optional<std::string_view> name);

}  // namespace quorvane::db_engines
