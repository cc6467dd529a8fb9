// Configuration file for a service restart.
#include "config/restart_config.hpp"

#include <cstdlib>
#include <filesystem>

#include "config/config.hpp"
#include "config/docker_app_pg.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::config {

// Collects the values from the configuration lookup. A port that doesn't parse as an integer
// throws, so no partly filled result is returned.
RestartConfigValues restart_config_values() {
  RestartConfigValues v;
  v.server = get("SERVER");
  const std::string port_text = get("PG_PORT");
  const auto port = core::parse_python_int(port_text);
  if (!port) throw core::InvalidValueError("invalid literal for int() with base 10: " + core::python_repr(port_text));
  v.port = *port;
  v.password = get("PGPASSWORD");
  v.admin_user = get("PG_ADMIN_USER");
  // The admin user falls back from the configuration to the environment variable and then to
  // "postgres"; an environment variable that is set but empty counts as absent.
  if (v.admin_user.empty()) {
    const char* env = std::getenv("QUORV_PG_ADMIN_USER");
    v.admin_user = env && *env ? env : "postgres";
  }
  v.fernet_key = get("FERNET_KEY");
  return v;
}

// Texts go through python_repr, so quotes or backslashes in a password stay inside one literal.
// The port is written bare and therefore reads back as an integer.
std::string restart_config_text(const RestartConfigValues& values) {
  std::string text;
  text += "# -*- coding: utf-8 -*-\n";
  text += "# Wygenerowane przez kreator /setup. Nie commituj do repozytorium.\n";
  text += "\n";
  text += "SERVER = " + core::python_repr(values.server) + "\n";
  text += "PG_PORT = " + std::to_string(values.port) + "\n";
  text += "PGPASSWORD = " + core::python_repr(values.password) + "\n";
  text += "PG_ADMIN_USER = " + core::python_repr(values.admin_user) + "\n";
  // A blank or placeholder key leaves out both key lines, so the file never assigns an unusable
  // key.
  const bool usable_key = !core::trim(values.fernet_key).empty() && !is_placeholder(values.fernet_key);
  if (usable_key) {
    text += "FERNET_KEY = " + core::python_repr(values.fernet_key) + "\n";
    text += "QUORV_FERNET_KEY = " + core::python_repr(values.fernet_key) + "\n";
  }
  return text;
}

// Only the first write is mandatory: if it throws, the error reaches the caller and the later
// steps don't run. Failures in the ProgramData copy or the Docker settings are logged as warnings.
void write_restart_config(const RestartConfigValues& values) {
  const std::string text = restart_config_text(values);
  write_config_local(config_local_path(), text);
  // An empty path means there is no second location, and the copy is skipped.
  if (const std::string copy = programdata_config_local_path(); !copy.empty()) {
    try {
      // Creating the directory inside the try turns its failure into a warning too.
      std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
      write_config_local(copy, text);
    } catch (const std::exception& e) {
      core::log_warning("Nie udalo sie zapisac config_local w ProgramData: {}", e.what());
    }
  }
  core::log_info("Zapisano config_local (katalog aplikacji + opcjonalnie ProgramData).");
  try {
    persist_docker_app_pg(values.server, PortArg(static_cast<std::int64_t>(values.port)), values.password, values.admin_user);
  } catch (const std::exception& e) {
    core::log_warning("persist_docker_app_pg: {}", e.what());
  }
}

}  // namespace quorvane::config
