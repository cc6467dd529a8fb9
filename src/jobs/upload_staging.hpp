// Upload staging: a running job's repository uploads on its staging list.
//
// What an upload leaves in a repository while it runs (an open S3 multipart
// upload, the private file of an SMB upload) is named on the job's staging
// list for as long as it exists, so that a process killed mid-upload leaves
// it to the sweep that closes the job as interrupted (job_recovery.hpp).
// The entries are those of repo/upload_leftovers.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::jobs {

// ---- Functions ----

// Sets the multipart notices of `options`: the open upload of `key` in the
// S3 repository `repository_id` is on job `job_id`'s staging list from the
// moment the service made it until it is complete or aborted. Leaves
// `options` alone for an empty job id or an invalid repository id.
void stage_s3_multipart_upload(repo::S3TransferOptions& options, const std::string& job_id,
                               const repo::RecordId& repository_id, const std::string& key);

// The notice for repo::r_upload_unique that keeps its private file on job
// `job_id`'s staging list while it exists (`repository_id` absent for the
// configured backup folder); an empty notice for an empty job id.
repo::PrivateUploadNotice stage_private_upload(const std::string& job_id, const repo::RecordId& repository_id);

// The notices for repo::r_upload_unique of an upload whose placed archive
// the job's record names with the detail row `row_for(name)`: the private
// file is on the staging list as stage_private_upload keeps it, and from
// right before each rename its entry also names the final name and that
// row, so that the recovery of a job killed between the rename and its
// record names the archive (job_recovery.hpp). Empty notices for an empty
// job id.
struct StagedPrivateUpload {
  repo::PrivateUploadNotice notice;
  repo::PlacedNotice renaming;
};
StagedPrivateUpload stage_placing_private_upload(const std::string& job_id, const repo::RecordId& repository_id,
                                                 std::function<core::json(const std::string& name)> row_for);

// The entry that names, on job `job_id`'s staging list, the archive an S3
// upload or a local placement is about to write under its final name, with
// the detail row `row_for(name)` the job's record takes for it: written
// right before the object's PUT (or the multipart upload that completes
// it) and right before each attempt to give the private file a name, so
// that the recovery of a job killed before its record names the archive
// finds it (job_recovery.hpp). A later attempt's entry takes the place of
// the one before; settle() (or the end of the object) takes it off once the
// record names the archive or the placement failed. Nothing for an empty
// job id.
class StagedPlacement {
 public:
  StagedPlacement(std::string job_id, repo::RecordId repository_id,
                  std::function<core::json(const std::string& name)> row_for);
  ~StagedPlacement();
  StagedPlacement(const StagedPlacement&) = delete;
  StagedPlacement& operator=(const StagedPlacement&) = delete;

  // Right before the PUT of `key` (`size` bytes) as `name`.
  void placing_s3(const std::string& key, const std::string& name, std::uint64_t size);
  // Right before the private file `private_file` is given the name `name`
  // beside it.
  void placing_local(const std::string& private_file, const std::string& name);
  // Off the list (once more is nothing); failures are logged.
  void settle() noexcept;

 private:
  void replace(std::optional<core::json> next);

  std::string job_id_;
  repo::RecordId repository_id_;
  std::function<core::json(const std::string& name)> row_for_;
  std::optional<core::json> entry_;
};

}  // namespace quorvane::jobs
