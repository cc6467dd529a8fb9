// Check of SQL scripts before psql runs them.
//
// psql treats a backslash outside quotes, comments and COPY data as the
// start of a meta-command, and some meta-commands run programs on the
// console's host (\! , \copy ... program, \o |cmd) or read and write its
// files (\i, \o, \w). A script from a backup is outside input, so before
// psql runs one it is read through once and refused unless every
// meta-command in it is one that pg_dump itself writes: \connect, \restrict
// or \unrestrict (a load that must stay in its one database refuses
// \connect as well). The scan follows psql's quoting: single-quoted strings
// (E'' strings with backslash escapes), double-quoted identifiers,
// dollar-quoted bodies, -- and nested /* */ comments, and the data lines of
// COPY ... FROM stdin up to "\.". Anything it cannot tell apart counts as a
// meta-command: the check fails closed. Memory stays bounded whatever the
// line lengths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

namespace quorvane::pipelines {

// The first refused meta-command: its 1-based line and its name as written
// (cut to 40 bytes).
struct ForbiddenMetaCommand {
  std::size_t line = 0;
  std::string command;
};

// ---- Functions ----

// What a script may hold besides \restrict and \unrestrict.
struct PsqlScriptRules {
  // \connect (which switches the database the rest of the script runs in).
  bool allow_connect = true;
};

// Scans the script; nothing when every meta-command is allowed.
std::optional<ForbiddenMetaCommand> find_forbidden_psql_meta_command(std::istream& script,
                                                                     const PsqlScriptRules& rules = {});

// Scans the file. Throws core::InvalidValueError "Skrypt SQL zawiera
// niedozwolone polecenie psql \<name> (wiersz <n>)." for a refused
// meta-command, core::OsError when the file cannot be read.
void assert_psql_script_safe(const std::filesystem::path& sql_path, const PsqlScriptRules& rules = {});

}  // namespace quorvane::pipelines
