// Repository records and the active repository.
#include "repo/repository_records.hpp"

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_access.hpp"
#include "repo/server_records.hpp"

namespace quorvane::repo {

namespace {

// Runs a one-parameter query for one repository. The id is converted before a connection is
// leased, so the conversion never holds one. The result is returned after the lease is closed, so
// callers read its cells without a connection. Nothing is caught here: each caller decides what a
// failure means.
appdb::PgResult lookup(std::string_view sql, const RecordId& id) {
  const std::int64_t value = id.to_int_checked();
  appdb::PgLease conn = appdb::app_db_pool().lease(kLookupConnectTimeoutSec);
  appdb::PgResult r = conn.query(sql, static_cast<long long>(value));
  conn.close();
  return r;
}

appdb::PgResult lookup_all(std::string_view sql) {
  appdb::PgLease conn = appdb::app_db_pool().lease(kLookupConnectTimeoutSec);
  appdb::PgResult r = conn.exec(sql);
  conn.close();
  return r;
}

// A repository's root and kind: only a folder repository needs a path.
constexpr std::string_view kRootQuery = "SELECT path, COALESCE(storage_type, '') FROM repositories WHERE id=$1";

// Reads the second column of the first row, so it is meant for a non-empty result of kRootQuery. "
// S3 " counts as an object store; a NULL type arrives as empty text and counts as a folder.
bool is_object_store(const appdb::PgResult& r) {
  return core::ascii_lower(core::trim(r.at(0, 1).value_or(""))) == "s3";
}

}  // namespace

// The id is trimmed for the message, so " 12 " reads "No such repository: 12".
UnknownRepositoryError::UnknownRepositoryError(const RecordId& repository_id)
    : core::InvalidValueError(std::string(kNoSuchRepository) + ": " + core::trim(repository_id.display())) {}

bool is_valid_repository_id(const RecordId& repository_id) { return repository_id.is_digits(); }

// Decides whether the caller made a choice, not whether the choice is valid. "abc" and "-1" count
// as named, so that they are refused later instead of being replaced by the active repository;
// blank text and "000" name none.
bool names_repository(const RecordId& repository_id) {
  if (!repository_id.present()) return false;
  if (repository_id.is_integer()) return true;
  const std::string text = core::trim(repository_id.display());
  if (text.empty()) return false;
  if (!core::is_ascii_digits(text)) return true;
  const auto id = repository_id.to_int();
  // Digits that do not convert to a number still count as named; repository_number then gives
  // nothing for them and the checks report an unknown repository.
  return !id || *id != 0;
}

std::optional<std::int64_t> repository_number(const RecordId& repository_id) {
  if (!repository_id.is_digits()) return std::nullopt;
  const auto id = repository_id.to_int();
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

// Three answers are kept apart: false is a certain no, while nothing means the database could not
// tell. Callers must test for nothing before they read the value.
std::optional<bool> repository_exists(const RecordId& repository_id) {
  if (!names_repository(repository_id)) return false;
  // A value that is no repository number names a repository no row has.
  if (!repository_number(repository_id)) return false;
  try {
    return !lookup("SELECT 1 FROM repositories WHERE id=$1", repository_id).empty();
  } catch (const std::exception& e) {
    core::log_warning("repository_exists({}): {}", repository_id.display(), e.what());
    return std::nullopt;
  }
}

void require_named_repository(const RecordId& repository_id) {
  // This test has to come first: repository_exists answers false for an id that names none, which
  // would otherwise be thrown as an unknown repository.
  if (!names_repository(repository_id)) return;
  const std::optional<bool> exists = repository_exists(repository_id);
  if (!exists)
    throw core::RuntimeFailure("The repository " + core::trim(repository_id.display()) + " could not be read");
  if (!*exists) throw UnknownRepositoryError(repository_id);
}

// Does not call require_named_repository but reads path and type in a single lookup, so existence
// and root come from the same row.
std::optional<std::string> named_repository_root(const RecordId& repository_id) {
  if (!names_repository(repository_id)) return std::nullopt;
  if (!repository_number(repository_id)) throw UnknownRepositoryError(repository_id);
  appdb::PgResult r;
  // Only the lookup sits inside the try, so a missing row below keeps its own error type and is
  // not reported as a failed read.
  try {
    r = lookup(kRootQuery, repository_id);
  } catch (const std::exception& e) {
    core::log_warning("named_repository_root({}): {}", repository_id.display(), e.what());
    throw core::RuntimeFailure("The repository " + core::trim(repository_id.display()) + " could not be read");
  }
  if (r.empty()) throw UnknownRepositoryError(repository_id);
  std::string root = core::trim(r.at(0, 0).value_or(""));
  // With an empty path, a row of type "s3" returns an empty root, while a NULL or "filesystem"
  // type throws.
  if (root.empty() && !is_object_store(r))
    throw core::RuntimeFailure("The repository " + core::trim(repository_id.display()) + " has no path");
  return root;
}

// Follows the same steps as named_repository_root for an id the caller did not give. A missing row
// can occur because effective_repository_id takes the stored setting without looking for its row,
// hence a message that points to the settings.
std::string effective_repository_root(std::int64_t repository_id) {
  appdb::PgResult r;
  try {
    r = lookup(kRootQuery, RecordId(repository_id));
  } catch (const std::exception& e) {
    core::log_warning("effective_repository_root({}): {}", repository_id, e.what());
    throw core::RuntimeFailure("The repository " + std::to_string(repository_id) + " could not be read");
  }
  if (r.empty())
    throw core::RuntimeFailure("The active repository " + std::to_string(repository_id) +
                               " no longer exists: choose another one in the settings");
  std::string root = core::trim(r.at(0, 0).value_or(""));
  if (root.empty() && !is_object_store(r))
    throw core::RuntimeFailure("The repository " + std::to_string(repository_id) + " has no path");
  return root;
}

// Empty text means the row exists without a path; nothing covers the other cases, and failures are
// not logged.
std::optional<std::string> get_repository_path(const RecordId& repository_id) {
  if (!is_valid_repository_id(repository_id)) return std::nullopt;
  try {
    appdb::PgResult r = lookup("SELECT path FROM repositories WHERE id=$1", repository_id);
    if (r.empty()) return std::nullopt;
    return core::trim(r.at(0, 0).value_or(""));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> get_repository_name(const RecordId& repository_id) {
  if (!is_valid_repository_id(repository_id)) return std::nullopt;
  try {
    appdb::PgResult r = lookup("SELECT name, path FROM repositories WHERE id=$1", repository_id);
    if (r.empty()) return std::nullopt;
    // For id 7, a NULL name with path "/srv/b" gives "/srv/b", and with both empty the result is
    // "Repo 7".
    std::string name = r.at(0, 0).value_or("");
    if (name.empty()) name = r.at(0, 1).value_or("");
    if (name.empty()) name = "Repo " + repository_id.display();
    return core::trim(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RepositoryCredentials get_repository_credentials(const RecordId& repository_id) {
  if (!is_valid_repository_id(repository_id)) return {};
  try {
    appdb::PgResult r = lookup("SELECT username, password FROM repositories WHERE id=$1", repository_id);
    if (r.empty()) return {};
    RepositoryCredentials out;
    out.username = core::trim(r.at(0, 0).value_or(""));
    // Set before the column is looked at, so that an existing row yields a password that is
    // present even when the column is NULL.
    out.password = std::string();
    std::optional<std::string> token = r.bytes(0, 1);
    if (token && !token->empty()) {
      // The inner try keeps the user name when decryption fails; the outer handler would drop both
      // values.
      try {
        out.password = core::trim(appdb::decrypt_value(*token));
      } catch (const std::exception&) {
        // A password stored in clear or under another key reads as none.
        out.password = std::string();
      }
    }
    return out;
  } catch (const std::exception& e) {
    core::log_warning("get_repository_credentials({}): {}", repository_id.display(), e.what());
    return {};
  }
}

std::string get_repository_storage_type(const RecordId& repository_id) {
  if (!is_valid_repository_id(repository_id)) return "filesystem";
  try {
    appdb::PgResult r =
        lookup("SELECT COALESCE(storage_type, 'filesystem') FROM repositories WHERE id=$1", repository_id);
    if (r.empty()) return "filesystem";
    std::string type = r.at(0, 0).value_or("");
    // COALESCE replaces only NULL, so an empty string stored in the column needs this second
    // default.
    if (type.empty()) type = "filesystem";
    return core::unicode_lower(core::trim(type));
  } catch (const std::exception&) {
    return "filesystem";
  }
}

std::optional<S3Config> get_repository_s3_config(const RecordId& repository_id) {
  if (!is_valid_repository_id(repository_id)) return std::nullopt;
  try {
    appdb::PgResult r = lookup("SELECT config_json FROM repositories WHERE id=$1", repository_id);
    // The NULL test guards the dereference on the next line. An exception while the column is
    // parsed ends in the same empty answer.
    if (r.empty() || !r.at(0, 0)) return std::nullopt;
    return parse_s3_config(core::json(*r.at(0, 0)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An empty list can mean an empty table or a failed lookup, so it does not prove that there are no
// repositories. An exception part way through also discards the ids already read.
std::vector<std::int64_t> list_repository_ids() {
  try {
    appdb::PgResult r = lookup_all("SELECT id FROM repositories ORDER BY id");
    std::vector<std::int64_t> ids;
    ids.reserve(r.rows());
    for (std::size_t i = 0; i < r.rows(); ++i) ids.push_back(core::python_int(r.at(i, 0).value_or("")));
    return ids;
  } catch (const std::exception& e) {
    core::log_debug("_list_repository_ids: {}", e.what());
    return {};
  }
}

std::set<std::int64_t> repository_ids_in_db() {
  try {
    // No ORDER BY is needed, since the set sorts the ids itself.
    appdb::PgResult r = lookup_all("SELECT id FROM repositories");
    std::set<std::int64_t> ids;
    for (std::size_t i = 0; i < r.rows(); ++i) ids.insert(core::python_int(r.at(i, 0).value_or("")));
    return ids;
  } catch (const std::exception& e) {
    core::log_debug("_repository_ids_in_db: {}", e.what());
    return {};
  }
}

// Tries the parameter, then the stored setting, then the fallback. Text such as "abc" is not
// refused here but falls through to the setting, so a caller that must honour a named repository
// checks it with require_named_repository first.
std::optional<std::int64_t> effective_repository_id(const RecordId& repository_id_param) {
  if (repository_id_param.is_digits()) {
    if (auto id = repository_id_param.to_int()) return id;
  }
  std::optional<std::string> stored;
  try {
    stored = appdb::get_setting("app", "active_repository_id");
  } catch (const std::exception&) {
    // A setting that cannot be read is treated like one that is not set, and the fallback decides.
    stored.reset();
  }
  if (stored) {
    const std::string text = core::trim(*stored);
    // A stored " 7 " gives 7 after trimming; empty text or "-1" fails this test and leads to the
    // fallback.
    if (core::is_ascii_digits(text)) {
      if (auto id = core::parse_python_int(text)) return id;
    }
  }
  return default_repository_id_fallback();
}

std::optional<std::int64_t> default_repository_id_fallback() {
  try {
    appdb::PgResult r = lookup_all("SELECT id, path FROM repositories ORDER BY id");
    std::optional<std::int64_t> first;
    for (std::size_t i = 0; i < r.rows(); ++i) {
      const std::int64_t id = core::python_int(r.at(i, 0).value_or(""));
      // Rows come in ascending id order, so the first one seen has the smallest id. With folders 2
      // and 8 and an SMB path on 5 the answer is 5; without row 5 it is 2.
      if (!first) first = id;
      if (is_smb_path(core::trim(r.at(i, 1).value_or("")))) return id;
    }
    return first;
  } catch (const std::exception& e) {
    core::log_debug("_default_repository_id_fallback: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace quorvane::repo
