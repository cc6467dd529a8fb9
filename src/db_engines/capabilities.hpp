// Engine capability check.
//
// Before a backup starts: can this version of the program back up this
// server? Engines outside the version's backup set are refused, and so is a
// PostgreSQL server newer than every client major the program can use. The
// refusal carries a reason code, the English template that is also its
// translation key, and the named values for the template's placeholders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace quorvane::db_engines {

// Named values for the placeholders of a message template.
using MessageArgs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kUnsupportedEngineTemplate =
    "Backup for engine {engine} requires a newer Quorvane version (current: {app_version}). Please update the "
    "application.";
inline constexpr const char* kPgRequiresAppUpdateTemplate =
    "PostgreSQL server version {server_major} requires a newer Quorvane release with matching pg_dump client "
    "(installed app: {app_version}, available clients: {available}). Please update the application.";

// A refusal of the capability check; what() is the untranslated template.
class EngineCapabilityError : public core::RuntimeFailure {
 public:
  EngineCapabilityError(std::string code, std::string message_key, MessageArgs fmt = {})
      : core::RuntimeFailure(message_key), code_(std::move(code)), key_(std::move(message_key)),
        fmt_(std::move(fmt)) {}
  const std::string& code() const noexcept { return code_; }
  const std::string& message_key() const noexcept { return key_; }
  const MessageArgs& fmt() const noexcept { return fmt_; }

 private:
  std::string code_;
  std::string key_;
  MessageArgs fmt_;
};

// Returns when the backup may go ahead; throws EngineCapabilityError
// ("unsupported_engine", "pg_requires_app_update") otherwise. An empty
// `available_pg_majors` stands for the client majors shipped with the program.
void assert_backup_engine_supported(std::optional<std::string_view> engine,
                                    std::optional<int> pg_server_major = std::nullopt,
                                    const std::optional<std::vector<int>>& available_pg_majors = std::nullopt);

}  // namespace quorvane::db_engines
