#include "jobs/upload_staging.hpp"

#include "jobs/job_registry.hpp"
#include "repo/repository_records.hpp"
#include "repo/upload_leftovers.hpp"

namespace quorvane::jobs {

namespace {

void note(const std::string& job_id, const std::optional<core::json>& entry, bool present) {
  if (!entry) return;
  if (present) {
    add_job_staging_entry(job_id, *entry);
  } else {
    drop_job_staging_entry(job_id, *entry);
  }
}

}  // namespace

void stage_s3_multipart_upload(repo::S3TransferOptions& options, const std::string& job_id,
                               const repo::RecordId& repository_id, const std::string& key) {
  if (job_id.empty() || !repo::is_valid_repository_id(repository_id)) return;
  options.on_multipart_open = [job_id, repository_id, key](const std::string& upload_id) {
    note(job_id, repo::s3_multipart_entry(repository_id, key, upload_id), true);
  };
  options.on_multipart_closed = [job_id, repository_id, key](const std::string& upload_id) {
    note(job_id, repo::s3_multipart_entry(repository_id, key, upload_id), false);
  };
}

repo::PrivateUploadNotice stage_private_upload(const std::string& job_id, const repo::RecordId& repository_id) {
  if (job_id.empty()) return {};
  return [job_id, repository_id](const std::string& private_stored, bool present) {
    note(job_id, repo::smb_private_upload_entry(repository_id, private_stored), present);
  };
}

}  // namespace quorvane::jobs
