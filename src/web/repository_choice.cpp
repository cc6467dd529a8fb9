// The repository a request names.
#include "web/repository_choice.hpp"

#include <exception>
#include <string>

#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/preflight.hpp"
#include "pipelines/catalogue.hpp"
#include "repo/repository_records.hpp"
#include "web/session.hpp"

namespace quorvane::web {

// A session without a language and one holding an empty string both fall back to the default
// language.
std::string no_such_repository_text(const Request& request) {
  std::string lang = request.session().get_string("lang").value_or("");
  if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
  return config::get_text(lang, repo::kNoSuchRepository);
}

// The checks report by throwing, and the database is tried first, so when both names are bad the
// message is about the database. The file name is checked with its outer blanks removed.
std::optional<Response> refuse_bad_backup_names(std::string_view database, std::string_view file) {
  try {
    pipelines::checked_database_folder(database);
    db_engines::assert_safe_filename(core::trim(file));
  } catch (const db_engines::PreflightError& e) {
    return json_error(e.message(), 400);
  } catch (const core::InvalidValueError& e) {
    return json_error(e.what(), 400);
  }
  return std::nullopt;
}

std::optional<Response> refuse_unknown_repository(const Request& request, const repo::RecordId& repository_id) {
  if (!repo::names_repository(repository_id)) {
    // Left to the active repository: one that is gone or has no path is
    // refused here too, never replaced by the default folder.
    const std::optional<std::int64_t> active = repo::effective_repository_id(repo::RecordId());
    // With no active repository, or an id of 0 or less, there is nothing to check and the request
    // goes on.
    if (!active || *active <= 0) return std::nullopt;
    try {
      // Called only for the exception it throws when the active repository has no usable root; the
      // result is dropped.
      repo::effective_repository_root(*active);
    } catch (const std::exception& e) {
      core::log_warning("Request for the active repository refused: {}", e.what());
      return json_error(e.what(), 500);
    }
    return std::nullopt;
  }
  // An empty optional means the read failed, which is kept apart from false: the first gives 500,
  // the second 404.
  const std::optional<bool> exists = repo::repository_exists(repository_id);
  if (!exists) return json_error("Nie można odczytać repozytoriów.", 500);
  if (*exists) return std::nullopt;
  core::log_warning("Request for repository {} refused: no such repository", repository_id.display());
  return json_error(no_such_repository_text(request), 404);
}

}  // namespace quorvane::web
