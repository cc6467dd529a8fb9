// How a page tells a repository that failed: the repository by name and
// its fault, never an empty list.
//
// A repository whose service did not answer is told with "The repository
// did not answer. Check its service and try again." (504); one that
// answered with an error, a redirect or what cannot be read is told with
// its fault (502). JSON answers carry the text as `error`, the repository's
// name as `repository` and the fault as `fault`.
#pragma once

#include <string>

#include "repo/record_id.hpp"
#include "repo/repo_fault.hpp"
#include "web/http.hpp"

namespace quorvane::web {

// 504 for a repository that did not answer, 502 for any other fault.
int repository_fault_status(const repo::RepositoryFault& fault);
// The repository a request means by name: the one it names, else the
// active one; "#<id>" for a repository without a name, "" when none.
std::string faulted_repository_name(const repo::RecordId& repository_id);
// The text of the fault in `lang`, naming the repository where it has a
// name ("The repository did not answer ..." keeps its own words).
std::string repository_fault_text(const std::string& lang, const repo::RepositoryFault& fault,
                                  const std::string& repository_name);
// The same, always naming the repository: a line of a page or a report row
// that sits among other repositories'.
std::string repository_fault_line(const std::string& lang, const repo::RepositoryFault& fault,
                                  const std::string& repository_name);
// The JSON answer of a request whose repository failed, in the session's
// language; the fault is logged under the request's path.
Response repository_fault_json(const Request& request, const repo::RepositoryFault& fault,
                               const repo::RecordId& repository_id);

}  // namespace quorvane::web
