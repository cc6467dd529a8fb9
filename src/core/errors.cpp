/*
 * Builds an OsError from an error number; the one-argument form reads errno itself, so call it
 * before errno changes.
 */
#include "core/errors.hpp"

#include <cerrno>
#include <cstring>

namespace quorvane::core {

OsError os_error_from_errno(const std::string& what, int error_number) {
  return OsError(what + ": " + std::strerror(error_number), error_number);
}

OsError os_error_from_errno(const std::string& what) { return os_error_from_errno(what, errno); }

}  // namespace quorvane::core
