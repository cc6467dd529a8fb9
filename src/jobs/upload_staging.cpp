#include "jobs/upload_staging.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "core/log.hpp"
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

StagedPrivateUpload stage_placing_private_upload(const std::string& job_id, const repo::RecordId& repository_id,
                                                 std::function<core::json(const std::string& name)> row_for) {
  if (job_id.empty()) return {};
  // The entry the list holds for the private file now.
  struct Held {
    std::mutex mutex;
    std::string private_stored;
    std::optional<core::json> entry;
  };
  auto held = std::make_shared<Held>();
  StagedPrivateUpload out;
  out.notice = [job_id, repository_id, held](const std::string& private_stored, bool present) {
    std::lock_guard lock(held->mutex);
    if (present) {
      held->private_stored = private_stored;
      held->entry = repo::smb_private_upload_entry(repository_id, private_stored);
      note(job_id, held->entry, true);
    } else {
      note(job_id, held->entry, false);
      held->entry.reset();
    }
  };
  out.renaming = [job_id, repository_id, held, row_for = std::move(row_for)](const std::string& name) {
    std::lock_guard lock(held->mutex);
    if (!held->entry) return;
    std::optional<core::json> next = name.empty() || !row_for
                                         ? repo::smb_private_upload_entry(repository_id, held->private_stored)
                                         : repo::smb_private_upload_entry(repository_id, held->private_stored, name,
                                                                          row_for(name));
    if (!next || *next == *held->entry) return;
    // The new entry first: the file is named on the list all along.
    note(job_id, next, true);
    note(job_id, held->entry, false);
    held->entry = std::move(next);
  };
  return out;
}

StagedPlacement::StagedPlacement(std::string job_id, repo::RecordId repository_id,
                                 std::function<core::json(const std::string& name)> row_for)
    : job_id_(std::move(job_id)), repository_id_(std::move(repository_id)), row_for_(std::move(row_for)) {}

StagedPlacement::~StagedPlacement() { settle(); }

void StagedPlacement::placing_s3(const std::string& key, const std::string& name, std::uint64_t size) {
  if (job_id_.empty() || !row_for_) return;
  replace(repo::s3_placing_entry(repository_id_, key, name, size, row_for_(name)));
}

void StagedPlacement::placing_local(const std::string& private_file, const std::string& name) {
  if (job_id_.empty() || !row_for_) return;
  replace(repo::local_placing_entry(repository_id_, private_file, repo::local_file_identity(private_file), name,
                                    row_for_(name)));
}

void StagedPlacement::replace(std::optional<core::json> next) {
  if (!next) {
    core::log_warning("Placement of job {} not named on its staging list", job_id_);
    settle();
    return;
  }
  if (entry_ && *entry_ == *next) return;
  // The new entry first: the archive is named on the list all along.
  note(job_id_, next, true);
  note(job_id_, entry_, false);
  entry_ = std::move(next);
}

void StagedPlacement::settle() noexcept {
  if (!entry_) return;
  try {
    note(job_id_, entry_, false);
  } catch (const std::exception& e) {
    core::log_warning("Placement entry of job {} not removed: {}", job_id_, e.what());
  }
  entry_.reset();
}

}  // namespace quorvane::jobs
