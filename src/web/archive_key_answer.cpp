/*
 * Reads and trims the backup encryption key and turns its two expected failures into a ready
 * response, so a caller returns the refusal when it is set and uses the key otherwise. Exceptions
 * of other types pass through to the caller.
 */
#include "web/archive_key_answer.hpp"

#include "appdb/runtime_settings.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/context.hpp"

namespace quorvane::web {

namespace {

Response refusal_of(const Request& request, const std::string& message) {
  if (request.wants_json()) return json_error(message, 500);
  return text_response(message, 500, kTextType);
}

}  // namespace

ArchiveKeyAnswer archive_key_for(const Request& request) {
  ArchiveKeyAnswer answer;
  try {
    answer.key = core::trim(appdb::backup_encryption_key());
  } catch (const core::BackupKeyUnreadable&) {
    core::log_warning("{} {}: {}", request.method(), request.path(), appdb::kBackupKeyUnreadableMessage);
    // The log gets the untranslated message, while the client gets it in the page's language.
    answer.refusal =
        refusal_of(request, config::get_text(page_language(request), appdb::kBackupKeyUnreadableMessage));
  } catch (const core::RuntimeFailure& e) {
    // The key cannot be stored yet (no application database); the message
    // says what to do.
    core::log_warning("{} {}: {}", request.method(), request.path(), e.what());
    // This message reaches the client as thrown, without translation.
    answer.refusal = refusal_of(request, e.what());
  }
  return answer;
}

}  // namespace quorvane::web
