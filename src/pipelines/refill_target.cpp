/*
 * Keeps a job's staging entry in step with a target database that is dropped and filled again.
 * stage() lists the entry, the mark functions replace it as the work moves on, and settle(),
 * called at the latest by the destructor, takes it off. The flags are kept apart from entry_, so
 * end_sentence() can describe the target even when there is no entry.
 */
#include "pipelines/refill_target.hpp"

#include "core/log.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/task_status.hpp"

namespace quorvane::pipelines {

RefillTarget::~RefillTarget() {
  try {
    settle();
  } catch (const std::exception& e) {
    core::log_warning("{}: staging entry of {} not removed: {}", run_, job_id_, e.what());
  }
}

void RefillTarget::stage(const std::string& job_id, const std::optional<jobs::StagedServer>& server,
                         const std::string& database) {
  job_id_ = job_id;
  database_ = database;
  engine_ = server ? server->engine : std::string();
  attempted_ = true;
  dropped_ = false;
  filled_ = false;
  checked_ = false;
  entry_ = jobs::refill_staging_entry(server, database, run_, backup_);
  jobs::stage_database(job_id_, entry_);
}

void RefillTarget::withdraw() {
  settle();
  attempted_ = false;
  dropped_ = false;
  filled_ = false;
}

void RefillTarget::mark_dropped() {
  // Set before the list is written, so a failed write does not lose the fact. entry_ changes only
  // after the write has returned and so keeps matching what is listed.
  dropped_ = true;
  if (!entry_) return;
  auto done = jobs::with_target_dropped(entry_);
  jobs::restage_database(job_id_, entry_, done);
  entry_ = std::move(done);
}

void RefillTarget::mark_filled(bool checked) {
  if (!dropped_) return;
  filled_ = true;
  checked_ = checked;
  if (!entry_) return;
  auto done = jobs::with_target_filled(entry_, checked);
  jobs::restage_database(job_id_, entry_, done);
  entry_ = std::move(done);
}

void RefillTarget::mark_checked() {
  if (!filled_ || checked_) return;
  checked_ = true;
  if (!entry_) return;
  auto done = jobs::with_target_filled(entry_, true);
  jobs::restage_database(job_id_, entry_, done);
  entry_ = std::move(done);
}

bool RefillTarget::pass_import_end(const std::string& late, const std::string& end_line,
                                   const std::function<void(const std::string&)>& unrecorded, bool checked) {
  // Recorded first, so that a kill from here on (the last look included)
  // is told as filled again.
  std::string failure;
  try {
    mark_filled(checked);
  } catch (const std::exception& e) {
    // Held back because who is told depends on the look for a stop below: the log when the run
    // stops, otherwise the caller's unrecorded.
    failure = e.what();
  }
  const bool stopped = jobs::stop_before_point_of_no_return(late);
  if (!failure.empty()) {
    if (stopped || !unrecorded)
      core::log_warning("run_{}: the staging list of {} not updated: {}", run_, job_id_, failure);
    else
      unrecorded(failure);
  }
  if (!end_line.empty()) jobs::task_status().append_log(end_line);
  return stopped;
}

std::string RefillTarget::end_sentence(db_engines::ServerCredentials creds) const {
  if (!attempted_) return {};
  if (creds.engine.empty()) creds.engine = engine_;
  // Only a target that was not filled needs refill_state with the credentials; a filled one is
  // told from the flags alone.
  const jobs::RefillState state =
      !filled_   ? jobs::refill_state(creds, database_, dropped_)
      : checked_ ? jobs::RefillState::filled
                 : jobs::RefillState::filled_unchecked;
  const jobs::RefillText text = jobs::refill_text(run_, database_, backup_, state);
  return jobs::task_msg(text.key, text.args);
}

void RefillTarget::settle() {
  jobs::unstage_database(job_id_, entry_);
  // Reached only when the removal succeeded; after a throw the entry is kept and the destructor
  // tries once more.
  entry_.reset();
}

}  // namespace quorvane::pipelines
