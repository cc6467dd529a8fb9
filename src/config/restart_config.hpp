// Configuration file for a service restart.
//
// Once the setup wizard has stored a configuration, the running process holds
// the new connection values and installation key in memory only. This unit
// writes them where a restarted process reads them back: the literal file
// `config_local` beside the program (and its machine-wide copy where the
// platform has one) and, with a data volume, `app_pg.json`. Every file goes
// through the atomic writers (temp file, fsync, rename, mode 0600 from
// creation), so a crash never leaves a truncated configuration. The
// installation key file is written by the caller (appdb's key store).
#pragma once

#include <string>

namespace quorvane::config {

struct RestartConfigValues {
  std::string server;
  long long port = 5432;
  std::string password;
  std::string admin_user;
  std::string fernet_key;  // written only when usable (not blank, not the placeholder)
};

// ---- Functions ----

// The values in force: SERVER, PG_PORT (converted; throws
// core::InvalidValueError "invalid literal for int() with base 10: ..." when
// it is not an integer), PGPASSWORD, PG_ADMIN_USER (else QUORV_PG_ADMIN_USER,
// else "postgres") and FERNET_KEY.
RestartConfigValues restart_config_values();

// The exact text of `config_local` for `values`: 7 lines, 9 with a usable key.
std::string restart_config_text(const RestartConfigValues& values);

// Writes `config_local` for `values` (and its copy where there is one), then
// app_pg.json (a failure of the copy or of app_pg.json is only logged).
// Throws core::OsError when `config_local` cannot be written.
void write_restart_config(const RestartConfigValues& values);

}  // namespace quorvane::config
