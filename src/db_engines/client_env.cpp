/*
 * Builds the environment for a client program, starts it and collects its result. The usual path
 * is client_tool_environment for the variables, then run_client, which applies them through
 * set_child_environment before the process is created.
 */
#include "db_engines/client_env.hpp"

#include <exception>
#include <set>
#include <string_view>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace quorvane::db_engines {

namespace {

// name -> value of the process environment.
std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Split at the first '=', so a value may contain more of them: "A=b=c" gives A with the value
    // "b=c". Entries without a name are skipped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace

bool is_inherited_client_variable(const std::string& name) {
  static const std::set<std::string> kept = {"PATH", "HOME", "TMPDIR", "TMP", "TEMP", "TZ", "LANG", "LANGUAGE"};
  return kept.count(name) > 0 || name.rfind("LC_", 0) == 0;
}

std::map<std::string, std::string> client_tool_environment(const std::map<std::string, std::string>& connection) {
  std::map<std::string, std::string> env;
  for (auto& [name, value] : process_environment())
    if (is_inherited_client_variable(name)) env.emplace(name, value);
  // Assigned rather than emplaced, because emplace would keep an inherited value of the same name.
  for (const auto& [name, value] : connection) env[name] = value;
  return env;
}

void set_child_environment(core::ProcessOptions& options, const std::map<std::string, std::string>& env) {
  options.env_add = env;
  options.env_remove.clear();
  // The removal list is taken from the environment at this moment, so call this just before the
  // start; a variable set in between would reach the child.
  for (const auto& [name, value] : process_environment())
    if (env.count(name) == 0) options.env_remove.push_back(name);
}

core::RunResult run_client(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           std::optional<std::chrono::milliseconds> timeout, bool capture_out) {
  core::ProcessOptions options;
  options.argv = argv;
  set_child_environment(options, env);
  options.stdout_to = capture_out ? core::Redirect::pipe() : core::Redirect::null();
  options.stderr_to = core::Redirect::pipe();
  core::Process process(options);
  auto out = process.communicate(timeout);
  return {out.exit_code, std::move(out.out), std::move(out.err), out.timed_out};
}

std::optional<int> end_client_for_stop(core::Process& proc) {
  try {
    // A failing kill is ignored, since the client may already have ended; the exit code read next
    // decides.
    proc.kill();
  } catch (const std::exception&) {
  }
  const auto code = proc.wait();
  // A killed client does not exit with 0, so 0 means it finished first. Any other end, its own
  // failure included, gives nothing.
  if (code && *code == 0) return code;
  return std::nullopt;
}

}  // namespace quorvane::db_engines
