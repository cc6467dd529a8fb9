// Placing a backup under the first free name of a repository.
//
// A backup file (an archive a run made, or a plan's copy of one into a
// further repository) takes the first free name of NAME, NAME_2, NAME_3 ...
// and never replaces a file or an object, whoever else writes the same
// folder or bucket at the same moment:
// - a local folder: the bytes go to a private file beside the target (made
//   with O_EXCL), which core::place_no_replace then gives a free name;
// - an SMB folder: r_upload_unique (repo_io.hpp), a private file renamed
//   onto a name the share's exclusive create claimed;
// - an S3 bucket: a conditional PUT where the service honours it, else the
//   shared name claim of the application database (S3NameClaim) held while
//   the key is checked and written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::repo {

// The candidate names of one placement: name_for(1) is the first choice.
using NameFor = std::function<std::string(int n)>;

// What a local placement may do with its source.
enum class SourceUse {
  copy,  // the source stays as it is
  move,  // the source is renamed into place where it can be (then gone)
};

// ---- Functions ----

// Places the local file `src` into the local folder `dir` at the first free
// name_for(1..max_names) and returns that name. The bytes reach a private
// file ".<name_for(1)>.<digits>.part" in `dir` first (a rename of `src` with
// SourceUse::move on one file system, else a copy), which takes the mode a
// backup file the console writes there gets (0644 under the process's
// umask; never the source's, which on a FAT or exFAT folder reads 0777) and
// is then placed without replacing anything. On
// failure only the private file is removed; with SourceUse::move a source
// that was copied is left to the caller. Throws core::OsError with the
// system's errno (a full disk reads "No space left on device"), and
// core::RuntimeFailure when no name is free. After a success, private files
// in `dir` unchanged for twelve hours (placements cut off by a killed
// process) are removed. `before_place`, when given, is called with the
// private file and the candidate name right before each attempt to give
// the file that name (to name it on a job's staging list); what it throws
// ends the placement, the private file removed.
using BeforePlace = std::function<void(const std::filesystem::path& private_file, const std::string& name)>;
std::string place_local_unique(const std::filesystem::path& src, const std::string& dir, const NameFor& name_for,
                               SourceUse use, int max_names = 10000, const BeforePlace& before_place = {});
// The same into the held folder `dir` (a repository's folder opened without
// following links, core::HeldFolder): the private file is made, written and
// renamed inside that folder through its descriptor, whatever its path
// leads to by now, so that nothing reaches a place a link swapped in points
// to. `before_place` gets the private file as the held folder's path and
// its name.
std::string place_local_unique(const std::filesystem::path& src, const core::HeldFolder& dir, const NameFor& name_for,
                               SourceUse use, int max_names = 10000, const BeforePlace& before_place = {});
// The size of the regular file `name` of the held folder `dir` (a link is
// not followed); nothing when there is none.
std::optional<std::uint64_t> placed_file_size(const core::HeldFolder& dir, const std::string& name);

// Called before each upload of upload_s3_unique with the candidate name and
// key and the transfer options it will use (to name a multipart upload on a
// job's staging list, or to tell progress).
using BeforeS3Upload =
    std::function<void(const std::string& name, const std::string& key, S3TransferOptions& options)>;

struct S3Placement {
  std::string name;
  std::string key;
};

// Uploads the local file `local_path` of `expected_size` bytes to the first
// free key_for(name_for(1..max_names)) of the bucket, never replacing an
// object: a service that honours conditional uploads refuses a taken key
// itself; for one that does not, the shared name claim of the key is held
// while the key is checked and written. The stored size is checked; an
// object of a wrong size (this upload's alone) is deleted and
// core::RuntimeFailure thrown, as for running out of names. Transfer
// failures throw S3Error / core::RuntimeFailure (a missing configuration
// too); the claim's database failure appdb::PgError.
S3Placement upload_s3_unique(const std::optional<S3Config>& cfg, const std::string& access_key, const std::string& secret_key,
                             const std::string& local_path, std::uint64_t expected_size, const NameFor& name_for,
                             const std::function<std::string(const std::string& name)>& key_for,
                             const BeforeS3Upload& before_upload = {}, int max_names = 1000);

}  // namespace quorvane::repo
