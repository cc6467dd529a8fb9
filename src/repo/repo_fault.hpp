// A repository that failed a call its caller cannot do without.
//
// A listing, a lookup or a check that a page waits for ends with one of
// these instead of an empty answer, so that a repository whose service
// failed is told as failing, never as one that holds nothing. `fault()` is
// the cause in a few words ("HTTP 500 InternalError", "unreadable answer",
// "did not answer"), for the page that names the repository.
#pragma once

#include <string>
#include <utility>

#include "core/errors.hpp"

namespace quorvane::repo {

class RepositoryFault : public core::RuntimeFailure {
 public:
  RepositoryFault(const std::string& message, std::string fault)
      : core::RuntimeFailure(message), fault_(std::move(fault)) {}
  const std::string& fault() const { return fault_; }

 private:
  std::string fault_;
};

// The service never answered: it could not be reached, or took the
// connection and sent too little in the time given.
class RepositoryUnanswered : public RepositoryFault {
 public:
  explicit RepositoryUnanswered(const std::string& message) : RepositoryFault(message, "did not answer") {}
};

}  // namespace quorvane::repo
