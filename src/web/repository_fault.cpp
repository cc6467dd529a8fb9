/*
 * Turns a repository fault into a status, a text and a JSON answer. repository_fault_status sorts
 * the fault into 504 or 502, and both text functions branch on that number, so wording and status
 * cannot disagree. repository_fault_json logs the fault, looks up the repository's name and builds
 * the answer from those pieces.
 */
#include "web/repository_fault.hpp"

#include "config/translations.hpp"
#include "core/log.hpp"
#include "repo/repository_records.hpp"
#include "web/context.hpp"

namespace quorvane::web {

// The pointer cast yields null for another fault type, which gives 502; it also matches types
// derived from RepositoryUnanswered.
int repository_fault_status(const repo::RepositoryFault& fault) {
  return dynamic_cast<const repo::RepositoryUnanswered*>(&fault) != nullptr ? 504 : 502;
}

// A lookup that throws is logged and gives an empty name, so the fault being answered is still
// told. Id 7 without a name gives "#7".
std::string faulted_repository_name(const repo::RecordId& repository_id) {
  try {
    const std::optional<std::int64_t> id = repo::effective_repository_id(repository_id);
    if (!id || *id <= 0) return "";
    const std::optional<std::string> name = repo::get_repository_name(repo::RecordId(*id));
    return name && !name->empty() ? *name : "#" + std::to_string(*id);
  } catch (const std::exception& e) {
    core::log_warning("repository name: {}", e.what());
    return "";
  }
}

std::string repository_fault_text(const std::string& lang, const repo::RepositoryFault& fault,
                                  const std::string& repository_name) {
  if (repository_fault_status(fault) == 504)
    return config::get_text(lang, "The repository did not answer. Check its service and try again.");
  return config::get_text(lang, "The repository {name} answered with an error ({fault}). Check its service and try again.",
                          {{"name", repository_name}, {"fault", fault.fault()}});
}

// Differs from repository_fault_text only for 504, where that text leaves the name out.
std::string repository_fault_line(const std::string& lang, const repo::RepositoryFault& fault,
                                  const std::string& repository_name) {
  if (repository_fault_status(fault) == 504)
    return config::get_text(lang, "The repository {name} did not answer. Check its service and try again.",
                            {{"name", repository_name}});
  return repository_fault_text(lang, fault, repository_name);
}

Response repository_fault_json(const Request& request, const repo::RepositoryFault& fault,
                               const repo::RecordId& repository_id) {
  core::log_warning("{}: {}", request.path(), fault.what());
  // Looked up once for both the text and the `repository` field, which carries the name even when
  // the 504 text omits it.
  const std::string name = faulted_repository_name(repository_id);
  return json_response({{"error", repository_fault_text(page_language(request), fault, name)},
                        {"repository", name},
                        {"fault", fault.fault()}},
                       repository_fault_status(fault));
}

}  // namespace quorvane::web
