// Environments of the database client programs.
//
// A client program (psql, pg_dump, mysqldump, mysql ...) runs with an
// environment of its own: the locale, PATH, HOME, the temporary-folder
// variables and the time zone of the console's process, plus the connection
// values that one child needs (its password among them). Nothing else of the
// console's environment reaches it, so that the console's own secrets
// (QUORV_PGPASSWORD, QUORV_FERNET_KEY, QUORV_SECRET_KEY, mail passwords ...)
// never do. The process environment is only read, never changed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace quorvane::db_engines {

// ---- Functions ----

// True for a variable a client program inherits: PATH, HOME, TMPDIR, TMP,
// TEMP, TZ, LANG, LANGUAGE and LC_*.
bool is_inherited_client_variable(const std::string& name);

// The inherited variables of the process environment, with `connection`
// added (replacing inherited values of the same names).
std::map<std::string, std::string> client_tool_environment(const std::map<std::string, std::string>& connection);

// Makes `env` the child's whole environment: every other variable of the
// process environment is removed from what the child inherits.
void set_child_environment(core::ProcessOptions& options, const std::map<std::string, std::string>& env);

// Ends an import client for a stop: killed and awaited. Its exit code 0
// when it had already ended on its own, having run its whole script (the
// import is then done, whatever the stop says); nothing when it had not.
// Callers look at the client's end before the stop, so that a client ended
// on its own is never taken for one the stop ended.
std::optional<int> end_client_for_stop(core::Process& proc);

// Runs a client program with `env` as its whole environment and its input
// from /dev/null; standard error is captured, standard output when
// `capture_out` (else it goes to /dev/null).
core::RunResult run_client(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt, bool capture_out = true);

}  // namespace quorvane::db_engines
