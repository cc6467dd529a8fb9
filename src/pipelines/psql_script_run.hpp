// Scripts fed to psql in restricted mode.
//
// psql runs a script from outside (a backup, an upload, a dump of another
// server) only from its standard input, through a PsqlScriptGuard: the
// console's "\restrict <fresh random key>" line comes first, so that psql
// itself refuses every meta-command of the script, and the guard's check
// stops the feed at the first meta-command it would refuse. The psql
// program must know \restrict (13.22, 14.19, 15.14, 16.10, 17.6, 18 and
// later): an older one runs no script.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "pipelines/sql_script_check.hpp"

namespace quorvane::pipelines {

// ---- Functions ----

// True when a "psql --version" text names a release with \restrict.
bool psql_version_has_restrict(std::string_view version_text);

// Checks that the psql program knows \restrict (its "--version" asked once
// per program file and kept: a file replaced under the same path is asked
// again). Throws core::RuntimeFailure "Program psql <version>
// nie obsługuje trybu ograniczonego (\restrict) ..." otherwise, or when it
// cannot be run.
void assert_psql_restrict_supported(const std::string& psql);

// The arguments that make psql read its script from standard input.
std::vector<std::string> psql_stdin_script_arguments();

// A fresh random restriction key (64 hex digits).
std::string fresh_restrict_key();

// Runs psql on a script file through PsqlScriptFeed: `argv` is the program
// and its connection and variable arguments (the script arguments are
// added). Standard error is captured, standard output when `capture_out`;
// after `timeout` the child is killed (timed_out set). Throws what
// assert_psql_restrict_supported throws before starting, and the feed's
// failure once the child has ended.
core::RunResult run_psql_script(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                                const std::filesystem::path& script, const PsqlScriptRules& rules,
                                std::optional<std::chrono::milliseconds> timeout, bool capture_out = true);

// Feeds a psql child's standard input (a pipe) from a thread of its own:
// the guard's header, then the script as the guard lets it through. The
// child's standard input is closed at the end of the script. A child that
// stops reading (it ended, ON_ERROR_STOP) ends the feed without a failure;
// a refused meta-command or a read error ends it with one, and the child is
// killed.
class PsqlScriptFeed {
 public:
  // Fills `buffer` with up to `size` bytes and returns how many (0 at the
  // end of the script); throws on a read error.
  using Reader = std::function<std::size_t(char* buffer, std::size_t size)>;

  // ---- Constructors ----

  PsqlScriptFeed(core::Process& child, Reader reader, const PsqlScriptRules& rules = {});
  // Reads the script from a file (core::OsError when it cannot be opened).
  PsqlScriptFeed(core::Process& child, const std::filesystem::path& script, const PsqlScriptRules& rules = {});
  // Stops the feed (if still running) and waits for its thread.
  ~PsqlScriptFeed();
  PsqlScriptFeed(const PsqlScriptFeed&) = delete;
  PsqlScriptFeed& operator=(const PsqlScriptFeed&) = delete;

  // ---- Functions ----

  // Waits for the feed's end; throws what ended it early (the guard's
  // core::InvalidValueError, a read error). Call once the child has ended.
  void finish();

 private:
  void run(Reader reader, const PsqlScriptRules& rules);
  bool write_all(std::string_view bytes);

  core::Process& child_;
  std::atomic<bool> stop_{false};
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace quorvane::pipelines
