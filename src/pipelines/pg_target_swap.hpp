// PostgreSQL target preparation and swap: the database a run imports into.
//
// A run that fills a PostgreSQL database (a restore, a migration) prepares
// it here. A new target is made as the run's attributes say and the import
// goes straight into it. Over an existing target the import goes into a
// scratch copy made with the target's own attributes
// (scratch_database_name), and the target stays as it was until the data
// is in and checked: only then does swap_into_target put the copy in its
// place (both renames in one transaction, the sessions it ends named) and
// drop the previous copy. A failure, a stop or a kill before the swap
// leaves the target whole; the run drops its copy (remove_made) or, when
// the server gives no answer, leaves it to a drop once the server answers
// again.
//
// Every database made here is on the job's staging list before its CREATE
// (role "new" or "scratch"), with the server as the run resolved it and its
// OID read after the CREATE; the previous copy that the swap puts aside is
// on it as "old" until it is dropped (jobs/database_staging.hpp). Every wait
// for the server is bounded (kServerConnectLimit, kPrepareStatementLimit)
// and sees the run's stop check; a stop during the preparation raises
// appdb::PgWaitStopped.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db_engines/base.hpp"
#include "db_engines/pg_driver.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/target_claim.hpp"
#include "pipelines/restore_db_attributes.hpp"

namespace quorvane::pipelines {

// The PostgreSQL server a run writes, as the run resolved it.
struct PgTargetServer {
  db_engines::ServerCredentials creds;  // the values the run connects with
  std::optional<long long> server_id;   // its record; none: the active server of the settings
  std::string name;                     // as the run's messages name it
  std::string psql;                     // the psql program chosen for it
};

// ---- Functions ----

// A database name of one run's own: "qv_restore_", the last twelve letters
// and digits of the job id ("run" without one), and eight random hex digits
// (at most 35 bytes). Listings of a server's databases leave such names out.
std::string scratch_database_name(const std::string& job_id);

// A session as a sentence names it: by its user, one without a user (an
// orphaned client's) by its process id.
std::string session_label(const std::optional<std::string>& pid, const std::optional<std::string>& user);

// The sentence naming the sessions a swap ended on `db` and their users
// (each named once); empty when it ended none.
std::string ended_sessions_sentence(const std::string& db, std::vector<std::string> users);

// Drops `name` through psql run as `psql_base` on its maintenance database
// (its sessions ended first). The import's own session may still be closing
// on the server when its client has ended: a refused DROP is tried again
// after a moment, and only a DROP that succeeded counts as the database
// removed. Throws on failure.
void drop_database_with_psql(const std::vector<std::string>& psql_base, const std::map<std::string, std::string>& env,
                             const std::string& name);

// A database a run would drop that is not known to be the one it made:
// what() is the sentence that says it was left.
class NotTheRunsDatabase : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

class PgTargetSwap {
 public:
  // ---- Constructors ----

  // The target `target` of a run of job `job_id` (empty: none) on `server`;
  // `existed`: the target is there, and the import goes into a scratch
  // copy. `log_name` names the run in the log ("run_restore").
  PgTargetSwap(PgTargetServer server, std::string target, bool existed, std::string job_id,
               std::function<bool()> stop_check, std::string log_name);

  // ---- Functions ----

  // Makes the database the import goes into: the scratch copy with the
  // target's attributes, or the new target. Where the target's attributes
  // cannot be read (a new target), `attributes_if_unread` gives them
  // (nothing: a plain CREATE). Before a scratch copy, a login that may not
  // rename and drop the target is refused. Throws core::RuntimeFailure
  // naming the statement and keeping the server's words, and
  // appdb::PgWaitStopped for a stop.
  void prepare(const std::function<std::optional<PgDatabaseAttributes>()>& attributes_if_unread);

  // Puts the imported copy in the target's place and drops what the target
  // was. Throws core::RuntimeFailure with the target as it was when the
  // swap cannot be done; once it is done, a previous copy that is not
  // dropped is a warning in `warnings` (and stays on the staging list).
  void swap_into_target(jobs::EndWarnings& warnings);

  // Drops the database this run made and that did not take the target's
  // place (the scratch copy, or the new target), and takes it off the
  // staging list; true when none is left. One whose CREATE was still at
  // work on the server stays on the list. A server that gives no answer
  // within kCleanupProbeLimit leaves it to be dropped once it answers again
  // (false, logged); so does a drop that fails. One not known to be the
  // run's is left. left_sentence() then says what was left and why.
  bool remove_made();

  // Drops `name` (on the staging list as `entry`) now, while it has the
  // identity the entry recorded (one of that name made since, or one whose
  // identity was not read, throws NotTheRunsDatabase and stays; one that is
  // gone is done), or, when the server gives no answer within
  // kCleanupProbeLimit, once it answers again (and throws saying so).
  // Throws what the drop throws.
  void drop_or_defer(const std::string& name, const std::optional<core::json>& entry) const;

  // The run's claim of its target for a drop that outlives the run: a drop
  // deferred until the server answers holds what `claim` gives (a nested
  // claim of the run's target) until it has dropped or left the database.
  void hold_claim_with(std::function<std::shared_ptr<jobs::TargetClaim>()> claim) { claim_ = std::move(claim); }

  // The target's own entry on the job's staging list (role "kept"), which
  // the entry of the scratch copy takes the place of, in one write, before
  // the copy's CREATE.
  void replaces_kept_entry(std::optional<core::json> kept) { kept_entry_ = std::move(kept); }

  // Logs `text` as an attribute the database did not get and shows it in
  // the run's log.
  void warn(const std::string& text) const;

  // ---- Getters ----

  bool swaps() const { return swaps_; }
  const std::string& target() const { return target_; }
  // The database the import goes into.
  const std::string& import_db() const { return swaps_ ? scratch_db_ : target_; }
  // The run got as far as the CREATE of the database it makes.
  bool reached_create() const { return reached_create_; }
  // The database the import goes into exists and has not taken the
  // target's place.
  bool made() const { return made_; }
  // The scratch copy has taken the target's place.
  bool replaced() const { return replaced_; }
  // The swap's connection was lost and what the target is now could not be
  // read: it may hold either copy, and is not known to be unchanged.
  bool replacement_unknown() const { return replacement_unknown_; }
  // The CREATE's server process outlived the run's wait and its end: the
  // database may still come, and remove_made leaves its entry on the list.
  bool create_at_work() const { return create_at_work_; }
  // The staging entry of the new target this run made (none when it swaps).
  const std::optional<core::json>& new_entry() const { return new_entry_; }
  // What the last remove_made left, as a sentence; empty when it left none.
  const std::string& left_sentence() const { return left_sentence_; }
  // The sentence naming the sessions the swap ended; empty for none.
  const std::string& sessions_sentence() const { return sessions_sentence_; }
  // The server as a failure names it: its name and address.
  std::string server_label() const;

 private:
  enum class SwapSeen { unchanged, replaced, unknown };
  // After a CREATE that failed or was not awaited, on a closed session
  // whose server process was `create_pid`, started at `create_start` (its
  // backend_start in UTC; a later session of the same process id is not
  // that one): once that process has ended (it is ended when it outlives
  // kCleanupProbeLimit), the database is taken off the staging list when it
  // is not there, and one that is there takes the identity it has and
  // counts as made. One not known stays on the list and counts as made
  // (remove_made then says what became of it); so does one whose CREATE is
  // still at work, which remove_made leaves on the list.
  void settle_unfinished_create(const std::string& create_pid, const std::string& create_start);
  // After a swap whose connection was lost: which copy the target is now,
  // by its identity against the recorded ones.
  SwapSeen target_after_lost_swap() const;
  // Tests play a connection lost before or after the swap's COMMIT.
  static void play_lost_connection(db_engines::PgSession& session, bool committed);
  std::vector<std::string> psql_base(const std::string& database) const;
  std::map<std::string, std::string> env() const;

  PgTargetServer server_;
  std::string target_;
  bool swaps_ = false;
  std::string job_id_;
  std::function<bool()> stop_check_;
  std::string log_name_;
  std::string scratch_db_, old_db_;
  std::optional<core::json> new_entry_, scratch_entry_, old_entry_, kept_entry_;
  bool reached_create_ = false;
  bool made_ = false;
  bool replaced_ = false;
  bool replacement_unknown_ = false;
  bool create_at_work_ = false;  // the CREATE's server process outlived its end
  std::string sessions_sentence_;
  std::string left_sentence_;
  std::function<std::shared_ptr<jobs::TargetClaim>()> claim_;
};

namespace detail {
// Tests: `lost` is asked right before (false) and right after (true) the
// swap's COMMIT; true closes the swap's connection there, as a connection
// lost on the way. Empty: none.
void set_swap_lost_connection_override(std::function<bool(bool committed)> lost);
}  // namespace detail

}  // namespace quorvane::pipelines
