// Server folders and S3 keys of backups inside a repository.
//
// A backup of database D of server S lies under ROOT / server folder of S /
// D (without a server id: ROOT / D); an S3 repository mirrors that layout
// in its object keys under the configured prefix. The server folder is
// "server_<id>" or "server_<id>_<safe name>". Writers use the name built
// from the server's current display name; readers look into the root for an
// entry that already belongs to the server (named by the id alone or by the
// id and any earlier name) so that backups made before a rename are found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/record_id.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::repo {

// Most characters of a safe server name.
inline constexpr std::size_t kSafeServerNameMax = 50;

// ---- Functions ----

// The display name made safe for a folder: trimmed; every character that is
// not a Unicode letter, digit, underscore, whitespace or hyphen deleted;
// whitespace runs become one underscore; underscores stripped from the
// ends; the first 50 characters (code points) kept.
std::string safe_server_name(std::string_view display_name);

// The server folder name, or nothing when `server_id` is no value.
// Writing form (`for_writing`): "server_<id>" plus "_<safe name>" from
// get_server_name. Reading form: the first of server_folder_names;
// "server_<id>" when none matches, the root is not a folder, or listing it
// fails with core::OsError. Throws core::InvalidValueError for an id that is
// not an integer; other errors of the folder test reach the caller.
std::optional<std::string> get_server_folder_name(const RecordId& server_id, std::string_view backup_dir = {},
                                                  bool for_writing = false, const OptText& username = std::nullopt,
                                                  const OptText& password = std::nullopt);

// Every entry of `backup_dir` that belongs to the server ("server_<id>" or
// "server_<id>_<any name>", the names it had before a rename too): the one
// its current name gives first, then the others in listing order. Empty when
// the root is not a folder or listing it fails with core::OsError.
std::vector<std::string> server_folder_names(const RecordId& server_id, std::string_view backup_dir,
                                             const OptText& username = std::nullopt,
                                             const OptText& password = std::nullopt);

// The server's folder that holds `db`/`file` (the first of
// server_folder_names that does), else the reading form; nothing when
// `server_id` is no value.
std::optional<std::string> server_folder_holding(const RecordId& server_id, std::string_view backup_dir,
                                                 std::string_view db, std::string_view file,
                                                 const OptText& username = std::nullopt,
                                                 const OptText& password = std::nullopt);

// The S3 object key of a backup file: the repository's prefix, the writing
// form of the server folder (for a present server id), the database name
// and the file name, joined the way object_key joins them. Throws
// core::InvalidValueError for a server id that is not an integer.
std::string s3_backup_key(const RecordId& repository_id, std::string_view db_name, std::string_view filename,
                          const RecordId& server_id = {});

// Every server folder of the server in the bucket (the prefixes under the
// configuration's prefix named "server_<id>" or "server_<id>_<any name>",
// its earlier names' too): the writing form first, present or not, then the
// others in listing order. A refused listing gives the writing form alone
// (logged); a service that does not answer throws S3Unanswered, so that a
// caller never asks it again. Throws core::InvalidValueError for an id that
// is not an integer.
std::vector<std::string> s3_server_folder_names(const S3Config& cfg, const std::string& access_key,
                                                const std::string& secret_key, const RecordId& server_id,
                                                const S3TransferOptions& options = {});

// The key of an existing backup file: under the first of the server's
// folders (s3_server_folder_names) that holds it, else s3_backup_key.
// Listing and lookup failures give s3_backup_key (the read then tells);
// each listing and lookup is one bounded try (s3_check_options).
std::string s3_backup_key_holding(const RecordId& repository_id, std::string_view db_name, std::string_view filename,
                                  const RecordId& server_id = {});

}  // namespace quorvane::repo
