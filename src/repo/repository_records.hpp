// Repository records and the active repository.
//
// Lookups of the registered backup repositories (table `repositories`):
// one attribute of one repository, or the ids of all of them, plus the
// choice of the repository an operation works on when it names none. Every
// lookup opens its own connection (appdb::app_db_connect, 5-second connect
// time-out), closes it on every path and caches nothing. An id that is not
// a valid repository id (empty, 0, negative, not all digits) gives the
// lookup's fallback without touching the database. Nothing here throws,
// except the checks of a named repository (require_named_repository and
// named_repository_root), which never fall back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::repo {

// The text of the refusal of an id that names no repository (also the
// translation key of the pages' answer).
inline constexpr const char* kNoSuchRepository = "No such repository";

// A repository id was given and no repository has it. The message is
// kNoSuchRepository, ": " and the id as given.
class UnknownRepositoryError : public core::InvalidValueError {
 public:
  explicit UnknownRepositoryError(const RecordId& repository_id);
};

// The login stored on a repository row. Both are nothing when the row does
// not exist or the lookup failed; both are text (possibly empty) when it
// exists. Callers fall back to other logins only for a missing user name,
// never for an empty one.
struct RepositoryCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const RepositoryCredentials&) const = default;
};

// ---- Functions ----

// Present, not 0, and its text form trimmed is one or more decimal digits.
bool is_valid_repository_id(const RecordId& repository_id);

// The stored path trimmed (empty text for NULL); nothing for an invalid id,
// a missing row or a failure.
std::optional<std::string> get_repository_path(const RecordId& repository_id);
// The name; the path when the name is empty; "Repo <id>" when both are;
// trimmed. Nothing for an invalid id, a missing row or a failure.
std::optional<std::string> get_repository_name(const RecordId& repository_id);
// User name trimmed (empty for NULL) and password decrypted and trimmed
// (empty for NULL, empty or undecryptable, silently). (nothing, nothing)
// for an invalid id, a missing row, or a failure (logged as
// "get_repository_credentials(<id>): ...").
RepositoryCredentials get_repository_credentials(const RecordId& repository_id);
// "filesystem" or "s3" as stored (trimmed, lower-cased); "filesystem" for
// an empty value, an invalid id, a missing row or a failure.
std::string get_repository_storage_type(const RecordId& repository_id);
// The normalised S3 configuration; nothing (the empty document) for an
// empty or unreadable column, an invalid id, a missing row or a failure.
std::optional<S3Config> get_repository_s3_config(const RecordId& repository_id);

// Every repository id in ascending order; empty on failure (debug line
// "_list_repository_ids: ...").
std::vector<std::int64_t> list_repository_ids();
// Every repository id; empty on failure (debug line
// "_repository_ids_in_db: ...").
std::set<std::int64_t> repository_ids_in_db();

// ---- A named repository ----

// True when the caller named a repository: any value but no value, blank
// text and 0 (those name none and leave the choice to the active
// repository). A named value that is no repository number ("abc", "-1",
// "1.0") names a repository that does not exist.
bool names_repository(const RecordId& repository_id);
// The repository number of the value: digits (blanks around them allowed)
// above 0; nothing otherwise.
std::optional<std::int64_t> repository_number(const RecordId& repository_id);
// Whether a repository with this id exists: nothing when the lookup
// failed; false for an id that names none (names_repository).
std::optional<bool> repository_exists(const RecordId& repository_id);
// Nothing for an id that names no repository; otherwise throws
// UnknownRepositoryError when no repository has it, and
// core::RuntimeFailure when the lookup fails, so that work meant for one
// repository never goes to another.
void require_named_repository(const RecordId& repository_id);
// The stored root of the named repository (trimmed) after
// require_named_repository; nothing for an id that names none. A folder
// repository without a path throws core::RuntimeFailure: it never stands
// for the default folder (an S3 repository's root may be empty).
std::optional<std::string> named_repository_root(const RecordId& repository_id);
// The stored root (trimmed) of the repository effective_repository_id
// chose for a request that named none (empty for an S3 repository without
// a path). Throws core::RuntimeFailure when the row is gone (a stale active
// repository), a folder repository has no path, or the row cannot be read:
// only an installation without repositories uses the default folder.
std::string effective_repository_root(std::int64_t repository_id);

// ---- Active repository ----

// The repository id an operation uses: the given id when it is present and
// all digits (text "0" gives 0); else the setting app/active_repository_id
// when it holds digits (whether or not that repository exists); else
// default_repository_id_fallback().
std::optional<std::int64_t> effective_repository_id(const RecordId& repository_id_param);
// The first repository (by id) whose trimmed path is an SMB path, else the
// smallest id, else nothing (also on failure, with the debug line
// "_default_repository_id_fallback: ...").
std::optional<std::int64_t> default_repository_id_fallback();

}  // namespace quorvane::repo
