// Upload leftovers: what a killed upload leaves in a repository, and its
// removal.
//
// An upload that a killed process cut off leaves something on the remote
// side that no later run knows of: an open S3 multipart upload (the service
// keeps its parts until it is aborted) or the private upload file of an SMB
// share (".NAME.<tag>.part", see r_upload_unique). A run names each one on
// its job's staging list as a JSON object before the first byte is sent,
// and drops it when the upload ends; the sweep that closes an interrupted
// job hands the objects it finds to remove_upload_leftover.
//
// The objects (the entries):
//   {"remote": "s3", "repository_id": 7, "key": "srv/db/db.ozk", "upload_id": "..."}
//   {"remote": "smb", "repository_id": 7, "path": "\\nas\share\srv\db\.db.ozk.<tag>.part"}
// (an SMB entry's repository_id is null for the configured backup folder of
// an installation without repository records).
// Right before the private file is renamed onto its final name, its entry
// also names that name (a file of the same folder) and the detail row the
// job's record takes for the archive:
//   {"remote": "smb", ..., "path": "...", "final": "db_2026-12-30.ozk", "row": {...}}
// An upload to S3 and a placement in a local folder name the same before
// the object is written (its PUT, or the multipart upload it completes) or
// the private file is given its name (core::place_no_replace), with the
// object's size and the placement's private file:
//   {"remote": "s3", "repository_id": 7, "key": "srv/db/db.ozk", "final": "db.ozk", "size": 123, "row": {...}}
//   {"remote": "local", "repository_id": 7, "path": "/backups/srv/db/.db.ozk.<digits>.part",
//    "identity": "<device>:<inode>", "final": "db.ozk", "row": {...}}
// (a local entry's repository_id is null for the configured backup folder;
// its identity is the private file's, which the placed archive keeps: only
// a file of that identity is taken for the placed archive or removed).
//
// An entry read back from a job row is outside input. It names the
// repository by its id only: the endpoint, bucket, share root and login are
// the repository's own. An S3 key must lie under the repository's prefix;
// an SMB path must lie inside the repository's root and name the private
// upload file of the job whose row holds the entry (its tag is that job's
// id, see job_upload_tag; a folder is never removed; a link is removed
// itself, never followed). Anything else is refused and logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::repo {

// Longest key, upload id and path an entry may hold.
inline constexpr std::size_t kLeftoverTextMax = 2048;

// One entry, read and checked for its shape.
struct UploadLeftover {
  std::string remote;                        // "s3", "smb" or "local"
  std::optional<std::int64_t> repository_id;  // always present for "s3"
  std::string key;                           // s3
  std::string upload_id;                     // s3: the open multipart upload; empty for a placing entry
  std::string path;                          // smb, local: the private file's stored path
  std::string final_name;                    // the name it is being placed under, or empty
  core::json row;                            // with final_name: the job's detail row for it
  std::uint64_t size = 0;                    // s3 with final_name: the object's size
  std::string identity = {};                 // local: the private file's "<device>:<inode>"
  bool operator==(const UploadLeftover&) const = default;
};

// How long the removal may wait on the remote side. One removal of a
// share file makes up to five calls; at these figures it ends well inside
// the span after which a job row without a heartbeat counts as stale.
struct LeftoverLimits {
  int connect_seconds = 3;
  int io_seconds = 3;
};

// ---- Constructors ----

// The entries; nothing for a repository id that is not a valid one (an S3
// entry needs one) or for an empty or too long text.
std::optional<core::json> s3_multipart_entry(const RecordId& repository_id, std::string_view key,
                                             std::string_view upload_id);
std::optional<core::json> smb_private_upload_entry(const RecordId& repository_id, std::string_view stored_path);
// The entry of a private file about to be renamed onto `final_name`, with
// the job's detail row `row` (an object) for the archive it becomes;
// nothing where the plain entry is nothing, for a final name that is not
// one plain file name, or for a row that is not an object or too long.
std::optional<core::json> smb_private_upload_entry(const RecordId& repository_id, std::string_view stored_path,
                                                   std::string_view final_name, const core::json& row);
// The entry of an S3 object about to be written under `key` as `final_name`
// (`size` bytes), and of a local private file about to be given the name
// `final_name` beside it; nothing for an invalid repository id (S3), a
// name or row refused as above, or an empty or too long text.
std::optional<core::json> s3_placing_entry(const RecordId& repository_id, std::string_view key,
                                           std::string_view final_name, std::uint64_t size, const core::json& row);
std::optional<core::json> local_placing_entry(const RecordId& repository_id, std::string_view private_path,
                                              std::string_view identity, std::string_view final_name,
                                              const core::json& row);
// The identity a local entry records for the file at `path` (not followed
// when it is a link): "<device>:<inode>"; empty when it cannot be read.
std::string local_file_identity(const std::string& path);

// ---- Functions ----

// The entry of a staging list item; nothing for a plain path (a text), an
// object of another shape, a text over kLeftoverTextMax or holding a
// control character, or a repository id that is not a positive whole
// number.
std::optional<UploadLeftover> parse_upload_leftover(const core::json& item);

// True for a private upload file name: ".<name>.<tag>.part", the tag of
// letters, digits, '-' and '_'.
bool is_private_upload_name(std::string_view name);

// The part of a private upload tag that names job `job_id`: its letters,
// digits, '-' and '_', at most 64 of them. The whole tag is this, '-' and
// eight hexadecimal digits of its own.
std::string job_upload_tag(std::string_view job_id);

// True for a private upload file name whose tag is job `job_id`'s
// (job_upload_tag, '-', eight hexadecimal digits); false for an empty job
// id or a tag of nothing.
bool is_job_private_upload_name(std::string_view name, std::string_view job_id);

// The UNC path of `path` when it lies below the SMB folder `root` (same
// server and share, case-insensitive, every folder of the root in front)
// and its last part is a private upload file name; no part may be empty,
// "." or "..". Built from the root's own server and share. Nothing
// otherwise.
std::optional<std::string> private_upload_unc_inside(std::string_view root, std::string_view path);

// True when `key` lies under the configuration's prefix (any key for an
// empty prefix) and has no empty, "." or ".." part.
bool s3_key_inside_prefix(const S3Config& cfg, std::string_view key);

// Removes one leftover of job `job_id` (the row whose staging list named
// it) with the repository's stored configuration and login: aborts the
// multipart upload, or removes the private file (and the part file of its
// own transfer) on the share; a private file whose name does not carry
// the job's tag is refused. An S3 placing entry leaves nothing of its own
// (an object not written is not there). A local private file is removed
// while it has the entry's identity (a second name of the placed archive,
// or the archive that was not placed). True when it is gone (an
// upload the service no longer knows, a file that is not there, count as
// gone). Refusals, failures and time-outs are logged as warnings with the
// cause and give false; never throws and never retries.
bool remove_upload_leftover(const UploadLeftover& leftover, std::string_view job_id,
                            const LeftoverLimits& limits = {});

// True when the rename an SMB entry with a final name announced took place:
// the job's private file (checked as for remove_upload_leftover) is gone
// and a regular file has the final name beside it. False for every other
// entry, for a refusal and for a failure (logged); never throws.
bool smb_upload_was_placed(const UploadLeftover& leftover, std::string_view job_id,
                           const LeftoverLimits& limits = {});
// True when the placement an entry with a final name announced took place:
// SMB as smb_upload_was_placed; S3: an object of the entry's size is under
// its key (inside the repository's prefix); local: a regular file of the
// entry's identity has the final name beside the private file (inside the
// repository's folder). False otherwise, for a
// refusal and for a failure (logged); never throws.
bool upload_was_placed(const UploadLeftover& leftover, std::string_view job_id, const LeftoverLimits& limits = {});

}  // namespace quorvane::repo
