// Configuration values.
//
// The program's static configuration: the application-database connection,
// the default backup folder, the client-tool paths, the SMTP defaults and the
// configured installation key. Values come from built-in defaults, then the
// QUORV_ environment variables, then either the literal file `config_local`
// beside the program (outside a container) or the container file
// `app_pg.json` in the data volume (inside one). Every module reads them by
// name; SERVER and PGPASSWORD may be replaced while the program runs, so
// readers take them at the moment of use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/literal_value.hpp"

namespace quorvane::config {

// The shared "not set" text of the four secret values (PGPASSWORD, PASSWORD,
// EMAIL_PASS, FERNET_KEY). It is never a key or a password.
inline constexpr const char* SECRET_PLACEHOLDER = "set-later";
// True when `value` is the placeholder (the secret is not set).
bool is_placeholder(std::string_view value);
// The SMTP server shipped as the default: e-mail that was never configured.
inline constexpr const char* DEFAULT_SMTP_SERVER = "smtp.quorvane.local";

// ---- Loading ----

// Builds every value: defaults, environment, then the literal file or the
// container file. Safe to call again (re-reads everything; tests use this).
// Throws core::InvalidValueError for a port variable that is not an integer
// and for a literal file that does not follow its grammar.
void load_configuration();

// ---- Reading and replacing ----

// The value of `name` as text ("" for an unknown name). Integers as decimal
// digits; other literal values as their Python-style text. Thread-safe.
std::string get(std::string_view name);
// The value of `name` as an integer: an integer value, or a text holding a
// decimal integer; otherwise `fallback`. Thread-safe.
int get_int(std::string_view name, int fallback);
// The typed value of `name`, or nothing for an unknown name. Thread-safe.
std::optional<LiteralValue> get_value(std::string_view name);
// True when `name` is defined.
bool has(std::string_view name);
// Replaces (or adds) a value at run time. Thread-safe.
void set(std::string_view name, std::string value);
void set_value(std::string_view name, LiteralValue value);

// ---- Folders ----

// The installation folder (templates/, static/, resources/): QUORV_BASE_DIR
// when set, else found from the program's own location (see
// detail::locate_base_dir).
std::filesystem::path base_dir();
// The start check of base_dir(): throws core::RuntimeFailure naming the
// folder when it holds no templates/.
void check_base_dir();
// QUORV_DATA_DIR (trimmed) when not blank, else `data` under base_dir().
std::filesystem::path data_dir();
// The log folder: `logs` under base_dir().
std::filesystem::path log_dir();

// ---- Container test and files ----

// True when the literal configuration file must not be read:
// QUORV_IGNORE_CONFIG_LOCAL (trimmed, lower-cased) is a true word, or a
// regular file "/.dockerenv" exists. Also decides whether app_pg.json applies.
bool ignore_config_local();

// Path of `config_local` in base_dir().
std::filesystem::path config_local_path();

// Machine-wide copy of the literal file; empty on Linux (no copy).
std::string programdata_config_local_path();

// Writes `text` as the literal configuration file at `path` with mode 0600
// (atomically: `path`.tmp, then rename). For the setup wizard.
void write_config_local(const std::filesystem::path& path, std::string_view text);

namespace detail {
// The base folder of a program in `exe_dir`: the recorded `source_root` when
// the program lies inside the recorded `build_root` (a program run from its
// build folder), else `<exe_dir>/../share/quorvane` when that holds
// templates/ (installed by cmake --install), else the first folder from
// `exe_dir` upwards holding templates/ or resources/, else `exe_dir`.
std::filesystem::path locate_base_dir(const std::filesystem::path& exe_dir, const std::filesystem::path& source_root,
                                      const std::filesystem::path& build_root);
// Test seams: the marker file of the container runtime ("/.dockerenv") and
// the folders searched for Linux client tools.
void set_dockerenv_path(std::filesystem::path path);
std::filesystem::path dockerenv_path();
void set_linux_pg_root(std::filesystem::path path);  // "/usr/lib/postgresql"
// First candidate that exists (file or folder), else `fallback`.
std::string first_existing(const std::vector<std::string>& candidates, const std::string& fallback);
// Looks for `names` on PATH; the first found executable, else "".
std::string find_on_path(const std::vector<std::string>& names);
// Removes every value (tests).
void reset_for_tests();
}  // namespace detail

}  // namespace quorvane::config
