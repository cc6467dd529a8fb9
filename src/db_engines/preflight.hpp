// Safety checks run before destructive work.
//
// No restore or migration may overwrite a system database of any engine or
// the application's own database, and no operation may start from a missing
// or damaged archive or from an unsafe file name. Every check fails closed:
// what cannot be shown safe is refused with a PreflightError before anything
// has changed. The checks keep no state and run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace quorvane::db_engines {

// A refusal: `code` for logs and the audit trail, `message` (Polish) for the
// user. what() is the message alone.
class PreflightError : public core::RuntimeFailure {
 public:
  PreflightError(std::string code, std::string message)
      : core::RuntimeFailure(message), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// The application database's default name.
inline constexpr const char* APP_METADATA_DB = "Quorvane";

// The accepted backup extensions, in the order the refusal lists them.
inline constexpr const char* ALLOWED_BACKUP_EXT[] = {".7z", ".ozk", ".sql", ".backup", ".dump", ".tar", ".gz"};

// ---- Database targets ----

// The application database's name: the configuration value DB_NAME,
// trimmed, or APP_METADATA_DB when it is blank.
std::string application_db_name();

// A new set of protected names, all lower case: the 11 system names of the
// three engines, `app_metadata_db` (trimmed) when non-empty, and the
// configured application database name (configuration value DB_NAME) when
// it is set.
std::set<std::string> protected_db_names(std::string_view app_metadata_db = APP_METADATA_DB);

// The name trimmed, letter case kept. Throws PreflightError "empty_db_name"
// or "protected_db".
std::string assert_not_protected_db(std::optional<std::string_view> name,
                                    std::string_view app_metadata_db = APP_METADATA_DB);

// ---- Backup files ----

// The name unchanged when it is a plain file name. Throws PreflightError
// "empty_filename", "null_byte" or "bad_filename". A backslash is refused
// anywhere in the name on every platform.
std::string assert_safe_filename(std::optional<std::string_view> file_name);

// The name unchanged when it ends (case-insensitively) with an accepted
// extension. Throws PreflightError "bad_extension".
std::string assert_backup_extension(std::optional<std::string_view> file_name);

// The file's size when it is an existing, readable regular file of at least
// max(1, min_bytes) bytes. Throws PreflightError "file_missing",
// "not_a_file", "file_empty" or "file_unreadable".
std::uintmax_t assert_backup_file_present(std::string_view archive_path, std::intmax_t min_bytes = 1);

// The lexically normalised join of `base_dir` and `parts`. Refused with
// PreflightError: an empty base ("bad_base_dir"); an empty, "." or ".."
// part ("path_component"); a NUL ("null_byte"); an absolute part or one
// starting with "/", "\\" or a drive ("absolute_path"); a ".." segment
// inside a part ("path_traversal"); a result outside the base
// ("path_escape"). Links are not resolved here.
std::string safe_join_within(std::string_view base_dir, const std::vector<std::string>& parts);

namespace detail {
// assert_safe_filename under the path rules of one platform.
std::string assert_safe_filename_for(std::optional<std::string_view> file_name, bool windows);
}  // namespace detail

}  // namespace quorvane::db_engines
