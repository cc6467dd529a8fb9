/*
 * Builds the statement texts that are handed to psql. Every builder goes through one of the two
 * quoting functions, and these validate the name first, so no name reaches a statement unchecked
 * and each builder throws on a bad one.
 */
#include "db_engines/pg_psql_commands.hpp"

#include <regex>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

const std::regex& db_name_rule() {
  // One leading character plus up to 62 more gives the limit of 63, PostgreSQL's usual identifier
  // length. The expression is compiled once, on first use.
  static const std::regex rule("^[a-zA-Z_][a-zA-Z0-9_-]{0,62}$");
  return rule;
}

// For the quote ' the text a'b becomes 'a''b'. Names that pass the rule hold no quotes, so for
// them this only adds the outer pair.
std::string quote_doubling(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string pg_validate_db_name(std::optional<std::string_view> name) {
  // An absent name is treated as empty and refused, since the rule needs at least one character.
  const std::string cleaned = core::trim(name.value_or(""));
  // ASCII-only rule: check bytes so that multi-byte letters never match.
  if (!std::regex_match(cleaned, db_name_rule())) throw core::InvalidValueError(kInvalidPgDbName);
  return cleaned;
}

std::string pg_sql_literal_datname(std::optional<std::string_view> name) {
  return quote_doubling(pg_validate_db_name(name), '\'');
}

std::string pg_sql_quoted_ident(std::optional<std::string_view> name) {
  // The double quotes keep upper-case letters and allow hyphens; unquoted, PostgreSQL would fold
  // My-db to lower case and read the hyphen as an operator.
  return quote_doubling(pg_validate_db_name(name), '"');
}

std::string pg_psql_c_select_datname_exists(std::optional<std::string_view> name) {
  return "SELECT 1 FROM pg_database WHERE datname = " + pg_sql_literal_datname(name) + ";";
}

std::string pg_psql_c_terminate_backends(std::optional<std::string_view> name) {
  return "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + pg_sql_literal_datname(name) +
         ";";
}

std::string pg_psql_c_drop_database(std::optional<std::string_view> name) {
  // PostgreSQL refuses to drop a database that still has sessions; pg_psql_c_terminate_backends
  // gives the statement that ends them.
  return "DROP DATABASE IF EXISTS " + pg_sql_quoted_ident(name) + ";";
}

std::string pg_psql_c_create_database(std::optional<std::string_view> name) {
  return "CREATE DATABASE " + pg_sql_quoted_ident(name);
}

}  // namespace quorvane::db_engines
