// A MySQL or SQL Server target that a run drops and makes again.
//
// A restore or a migration over an existing MySQL or SQL Server database
// drops it first and fills it again. From before its DROP until the run
// ends, the target is on its job's staging list (role "refill"), first as
// not yet dropped, then, once the DROP has returned, as dropped: the sweep
// that closes a killed run's job tells what became of the database (dropped
// and incomplete, still there, or gone) and drops nothing. Every other end
// takes the entry off, and the run's own failure or stop says the same
// through end_sentence.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "db_engines/base.hpp"
#include "jobs/database_staging.hpp"

namespace quorvane::pipelines {

class RefillTarget {
 public:
  // `run`: "restore" or "migration"; `backup`: a restore's backup file.
  explicit RefillTarget(std::string run, std::string backup = {})
      : run_(std::move(run)), backup_(std::move(backup)) {}
  RefillTarget(const RefillTarget&) = delete;
  RefillTarget& operator=(const RefillTarget&) = delete;
  ~RefillTarget();

  // Right before the DROP of `database` on `server`: on job `job_id`'s list,
  // not yet dropped (written to its row at once).
  void stage(const std::string& job_id, const std::optional<jobs::StagedServer>& server,
             const std::string& database);
  // The DROP was not run after all (a stop was taken in its place): the
  // entry comes off the list and no DROP counts as attempted.
  void withdraw();
  // The DROP has returned: the entry says so.
  void mark_dropped();
  // A DROP was about to run (stage was called) / it returned.
  bool attempted() const { return attempted_; }
  bool dropped() const { return dropped_; }
  // What a run that ends before its data are in says of the target: nothing
  // when no DROP was attempted; dropped and incomplete once it returned;
  // else whether the database is still there, looked up through `creds`.
  std::string end_sentence(db_engines::ServerCredentials creds) const;
  // Off the list (once); throws when the job's row cannot be written.
  void settle();

 private:
  std::string run_, backup_;
  std::string job_id_, database_, engine_;
  std::optional<core::json> entry_;
  bool attempted_ = false;
  bool dropped_ = false;
};

}  // namespace quorvane::pipelines
