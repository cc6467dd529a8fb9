// Error kinds shared by every module.
//
// Three general kinds carry a message: InvalidValueError for an unusable
// argument, RuntimeFailure for an operation that failed, OsError for files,
// sockets and child processes (with the errno that caused it). Domain errors
// of later modules derive from these, so a caller can catch the kind a step
// names.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvane::core {

// An argument that cannot be used (a key that is not a key, a malformed file).
class InvalidValueError : public std::invalid_argument {
 public:
  explicit InvalidValueError(const std::string& message) : std::invalid_argument(message) {}
};

// An operation that failed (an unreachable database, a key that fits nothing).
class RuntimeFailure : public std::runtime_error {
 public:
  explicit RuntimeFailure(const std::string& message) : std::runtime_error(message) {}
};

// The stored archive key does not decrypt with this installation's key: it
// is neither missing nor to be set again, and the work that needs it is
// refused as such.
class BackupKeyUnreadable : public RuntimeFailure {
 public:
  explicit BackupKeyUnreadable(const std::string& message) : RuntimeFailure(message) {}
};

// A failure of the operating system: files, folders, sockets, processes.
class OsError : public std::runtime_error {
 public:
  OsError(const std::string& message, int error_number)
      : std::runtime_error(message), errno_(error_number) {}
  explicit OsError(const std::string& message) : OsError(message, 0) {}
  int error_number() const noexcept { return errno_; }

 private:
  int errno_;
};

// Builds an OsError from the current errno: "<what>: <strerror>".
OsError os_error_from_errno(const std::string& what);
OsError os_error_from_errno(const std::string& what, int error_number);

}  // namespace quorvane::core
