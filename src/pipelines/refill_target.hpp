// A MySQL or SQL Server target that a run drops and makes again.
//
// A restore or a migration over an existing MySQL or SQL Server database
// drops it first and fills it again. From before its DROP until the run
// ends, the target is on its job's staging list (role "refill"), first as
// not yet dropped, then, once the DROP has returned, as dropped: the sweep
// that closes a killed run's job tells what became of the database (dropped
// and incomplete, filled again whole once its import had returned, still
// there, or gone) and drops nothing. Every other end takes the entry off,
// and the run's own failure or stop says the same through end_sentence.
//
// The import's end is the refill's point of no return: a run takes its last
// look for a stop as its import returns (pass_import_end), before it tells
// the import complete, and a stop that comes later is answered as too late.
#pragma once

#include <functional>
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
  // The import has returned complete: the entry says so (written to the
  // job's row; throws when it cannot be written, the state is kept).
  // `checked` false: a copy between engines whose rows are in, its row
  // check still to come (mark_checked once it has passed).
  void mark_filled(bool checked = true);
  void mark_checked();
  // The run's import has returned complete: into a dropped target that is
  // recorded (mark_filled), then the run's last look for a stop is taken, with
  // `late` the sentence a stop too late is answered with, then `end_line`
  // (when not empty) is logged. A record that could not be written is
  // logged when the stop was taken, else handed to `unrecorded`. True when
  // the stop was taken. `checked` as for mark_filled.
  bool pass_import_end(const std::string& late, const std::string& end_line,
                       const std::function<void(const std::string&)>& unrecorded, bool checked = true);
  // A DROP was about to run (stage was called) / it returned / the import
  // that followed returned complete.
  bool attempted() const { return attempted_; }
  bool dropped() const { return dropped_; }
  bool filled() const { return filled_; }
  // What a run that ends before its point of no return says of the target:
  // nothing when no DROP was attempted; filled again once its import
  // returned complete; dropped and incomplete once the DROP returned; else
  // whether the database is still there, looked up through `creds`.
  std::string end_sentence(db_engines::ServerCredentials creds) const;
  // Off the list (once); throws when the job's row cannot be written.
  void settle();

 private:
  std::string run_, backup_;
  std::string job_id_, database_, engine_;
  std::optional<core::json> entry_;
  bool attempted_ = false;
  bool dropped_ = false;
  bool filled_ = false;
  bool checked_ = false;
};

}  // namespace quorvane::pipelines
