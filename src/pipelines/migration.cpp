#include "pipelines/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "appdb/pg.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/base.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/cross_engine.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/pg_tools.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup_seams.hpp"
#include "pipelines/migration_progress.hpp"
#include "pipelines/run_moments.hpp"
#include "pipelines/mysql_definers.hpp"
#include "pipelines/pg_target_swap.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "pipelines/roles.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/refill_target.hpp"
#include "pipelines/server_watch.hpp"
#include "pipelines/sql_script_check.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_metrics.hpp"
#include "reports/report_registry.hpp"
#include "repo/repo_context.hpp"
#include "repo/server_records.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;
using core::json;
using db_engines::ServerCredentials;
using namespace std::chrono_literals;

namespace {

std::mutex g_audit_mutex;
MigrationAuditFn g_audit;

// Limits of the client programs.
constexpr auto kProbeLimit = 10s;
constexpr auto kDumpLimit = std::chrono::seconds(3600);
// The type of a migration's history line.
constexpr const char* kHistoryType = "Migration";
constexpr auto kStopGrace = 5s;
// Most error output of a dump kept for its failure text.
constexpr std::size_t kErrOutputMax = 4000;

bool cancel_requested() { return jobs::run_stop_requested(); }

std::string server_name_or_id(long long id) {
  std::optional<std::string> name;
  try {
    name = repo::get_server_name(repo::RecordId(id));
  } catch (const std::exception&) {
  }
  return name && !name->empty() ? *name : std::to_string(id);
}

std::string engine_of(long long id) {
  std::optional<std::string> engine;
  try {
    engine = repo::get_server_engine(repo::RecordId(id));
  } catch (const std::exception&) {
  }
  const std::string e = core::ascii_lower(core::trim(engine.value_or("")));
  return e.empty() ? "postgres" : e;
}

bool known_engine(const std::string& e) { return e == "postgres" || e == "mysql" || e == "mssql"; }

// ---- Databases held by running runs ----

using DbKey = std::pair<long long, std::string>;

DbKey db_key(long long server_id, const std::string& name) {
  return {server_id, core::unicode_lower(core::trim(name))};
}

std::mutex g_busy_mutex;
std::map<DbKey, int> g_reading;  // sources, by the number of runs reading them
std::set<DbKey> g_writing;       // targets

std::string conflict_text(const DbKey& source, const DbKey& target) {
  // Another run writes the source or the target, or reads the target.
  if (g_writing.count(source)) return "Baza " + source.second + " jest celem innej trwającej migracji.";
  if (g_writing.count(target) || g_reading.count(target))
    return "Baza " + target.second + " jest używana przez inną trwającą migrację.";
  return {};
}

// The claim of one run on its source (read) and target (written).
class DatabaseClaim {
 public:
  DatabaseClaim() = default;
  DatabaseClaim(const DatabaseClaim&) = delete;
  DatabaseClaim& operator=(const DatabaseClaim&) = delete;
  ~DatabaseClaim() { release(); }

  // The refusal text, or empty once both are held.
  std::string claim(const DbKey& source, const DbKey& target) {
    std::lock_guard lock(g_busy_mutex);
    std::string refusal = conflict_text(source, target);
    if (!refusal.empty()) return refusal;
    ++g_reading[source];
    g_writing.insert(target);
    source_ = source;
    target_ = target;
    held_ = true;
    return {};
  }
  void release() {
    if (!held_) return;
    std::lock_guard lock(g_busy_mutex);
    if (auto it = g_reading.find(source_); it != g_reading.end() && --it->second <= 0) g_reading.erase(it);
    g_writing.erase(target_);
    held_ = false;
  }

 private:
  DbKey source_, target_;
  bool held_ = false;
};

// A stop or a refusal that ends the run without a failure.
struct RunEnded {
  MigrationOutcome outcome;
};

// The private working folder of one run (0700) and its dump file; removed
// with everything in it when the run ends.
class WorkFolder {
 public:
  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() { remove(); }

  // Makes the folder and an empty 0600 file `name` in it.
  fs::path make(const std::string& name) {
    const fs::path root = config::migration_temp_dir();
    fs::create_directories(root);
    std::string templ = (root / "migrate_XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw core::os_error_from_errno("mkdtemp " + root.string());
    dir_ = templ;
    ::chmod(dir_.c_str(), 0700);
    // On the job's staging list: a killed run leaves its dump to the sweep.
    job_ = jobs::thread_job_id();
    if (!job_.empty()) jobs::add_job_staging_file(job_, dir_.string());
    file_ = dir_ / name;
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw core::os_error_from_errno("open " + file_.string());
    ::close(fd);
    return file_;
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& file() const { return file_; }
  void remove_file() {
    if (file_.empty()) return;
    std::error_code ec;
    fs::remove(file_, ec);
  }
  void remove() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (!ec && !job_.empty()) jobs::drop_job_staging_entry(job_, dir_.string());
    dir_.clear();
  }

 private:
  std::string job_;
  fs::path dir_;
  fs::path file_;
};

std::string read_head(const fs::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::string text(max, '\0');
  in.read(text.data(), static_cast<std::streamsize>(max));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() == max) {
    // Not ending inside a character that the cut split.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
      const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (text.size() - (start - 1) < need) text.resize(start - 1);
    }
  }
  return text;
}

class Run {
 public:
  explicit Run(const MigrationRequest& r) : req_(r) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // A target still named as kept (the run ended before its scratch copy
  // was made) is off the list with the run.
  ~Run() {
    if (!kept_entry_ || (swaps() && pg_target_->reached_create())) return;
    try {
      jobs::unstage_database(jobs::thread_job_id(), kept_entry_);
    } catch (const std::exception& e) {
      core::log_warning("run_migration: staging list of job {} not updated: {}", jobs::thread_job_id(), e.what());
    }
  }

  // True once a completed run has written (or tried) its history line.
  bool history_written() const { return history_written_; }

  MigrationOutcome execute() {
    // A job that migrates several databases is past no point of no return
    // while this one starts.
    jobs::leave_point_of_no_return();
    // Task language.
    if (jobs::task_status().get_string("lang").empty()) jobs::task_status().set("lang", config::DEFAULT_LANGUAGE);
    src_engine_ = engine_of(req_.source_server_id);
    tgt_engine_ = engine_of(req_.target_server_id);
    if (!known_engine(src_engine_) || !known_engine(tgt_engine_)) {
      refuse("❌ " + jobs::task_msg("Migration {src} → {tgt} is not supported.",
                                   {{"src", core::ascii_upper(src_engine_)}, {"tgt", core::ascii_upper(tgt_engine_)}}));
      return MigrationOutcome::refused;
    }
    source_db_ = req_.source_db;
    target_db_ = req_.target_db_name;
    try {
      // Each name is the database it names: never trimmed into another's.
      source_db_ = validate_db_name_as_given(req_.source_db, src_engine_);
      target_db_ = validate_db_name_as_given(req_.target_db_name, tgt_engine_);
    } catch (const core::InvalidValueError& e) {
      core::log_warning("run_migration: {}", e.what());
      refuse("❌ " + jobs::task_msg("Invalid database name."));
      return MigrationOutcome::refused;
    }
    try {
      db_engines::assert_not_protected_db(target_db_);
    } catch (const db_engines::PreflightError& e) {
      core::log_error("run_migration preflight zablokował operację: [{}] {}", e.code(), e.message());
      migration_audit(req_.user, "migrate", "Migration blocked by preflight [" + e.code() + "]: " + e.message(),
                      false);
      refuse("🛡️ " + e.message());
      return MigrationOutcome::refused;
    }
    if (const std::string busy = claim_.claim(db_key(req_.source_server_id, source_db_),
                                              db_key(req_.target_server_id, target_db_));
        !busy.empty()) {
      core::log_warning("run_migration: {}", busy);
      migration_audit(req_.user, "migrate",
                      "Migration refused: " + source_db_ + " → " + target_db_ + ": " + busy, false);
      refuse("❌ " + busy);
      return MigrationOutcome::refused;
    }
    start_ = std::chrono::system_clock::now();
    start_steady_ = std::chrono::steady_clock::now();
    source_name_ = server_name_or_id(req_.source_server_id);
    target_name_ = server_name_or_id(req_.target_server_id);
    // Nor may another kind of run (a restore, a test database), here or on
    // another console, write the target meanwhile.
    try {
      target_claim_key_ = jobs::server_claim_key(req_.target_server_id);
      target_claim_.emplace(target_claim_key_, target_db_, target_name_,
                            jobs::thread_job_id());
    } catch (const jobs::TargetBusy& e) {
      core::log_warning("run_migration: {}", e.what());
      migration_audit(req_.user, "migrate",
                      "Migration refused: " + source_db_ + " → " + target_db_ + ": " + e.what(), false);
      refuse(std::string("❌ ") + e.what());
      return MigrationOutcome::refused;
    }
    // The servers' records come first: a target to be swapped out is on the
    // job's list from the first write that names the run (a failure to read
    // them ends the run below, as the run's failure).
    std::optional<std::string> unloaded;
    try {
      load_credentials();
      name_kept_target();
    } catch (const std::exception& e) {
      unloaded = e.what();
    }
    // The job's row exists before the target is touched, naming it: a
    // process killed from here on leaves the job interrupted.
    if (const std::string job = jobs::thread_job_id(); !job.empty()) jobs::persist_running_job_now(job, target_db_);
    jobs::task_status().update({{"running", true},
                                {"message", "🔄 " + start_text()},
                                {"error", false},
                                {"progress", 0},
                                {"log", json::array()},
                                {"server_name", target_name_},
                                {"repository_name", "Migracja"}});
    try {
      if (unloaded) throw core::RuntimeFailure(*unloaded);
      if (cancel_requested()) {
        stop("⛔️ " + untouched_stop_text());
        if (req_.stopped_before_start) *req_.stopped_before_start = true;
        return MigrationOutcome::stopped;
      }
      read_kept_target();
      if (src_engine_ != tgt_engine_) {
        cross_engine();
      } else if (src_engine_ == "mssql") {
        direct_copy();
      } else {
        dump_and_import();
      }
      return MigrationOutcome::completed;
    } catch (const RunEnded& ended) {
      work_.remove();
      return ended.outcome;
    } catch (const std::exception& e) {
      fail(e.what());
      return MigrationOutcome::failed;
    }
  }

 private:
  std::string start_text() const {
    return jobs::task_msg("Migration: {source_db} ({source_name}) → {target_db_name} ({target_name})",
                          {{"source_db", source_db_},
                           {"source_name", source_name_},
                           {"target_db_name", target_db_},
                           {"target_name", target_name_}});
  }

  void refuse(const std::string& message) {
    jobs::task_status().update({{"message", message}, {"running", false}, {"error", true}});
    tell_end(message);
  }

  // The run's final message, to a caller that asked for it.
  void tell_end(const std::string& message) const {
    if (req_.end_message) *req_.end_message = message;
  }

  // A stop ends the run with its line, the run's last, and its audit line.
  void stop(const std::string& text) {
    const std::string message = text + dropped_target_sentence();
    jobs::task_status().update_and_log(
        {{"message", message}, {"running", false}, {"error", true}, {"cancel_requested", false}}, message, false);
    tell_end(message);
    if (req_.target_filled) *req_.target_filled = refill_.filled();
    migration_audit(req_.user, "migrate", "Migration stopped " + source_db_ + " → " + target_db_, false);
  }

  // A stop once the target was made or dropped ends the run: a database the
  // run made goes (its staging entry names it, its identity checked), one
  // that was there before is left as the work left it. Throws RunEnded.
  [[noreturn]] void stop_with_target() {
    const std::string incomplete = jobs::task_msg("Migration stopped. Target database may be incomplete.");
    stop("⛔️ " + (new_entry_ && target_made_ ? remove_new_target_after_stop(incomplete) : incomplete));
    throw RunEnded{MigrationOutcome::stopped};
  }

  // The sentence of the removal; a server that does not answer at once is
  // not waited for: the database is dropped once it answers, by a thread
  // that holds the run's target claim until then.
  std::string remove_new_target_after_stop(const std::string& incomplete) {
    const NewTargetEnd end = remove_new_target();
    if (end.gone)
      return jobs::task_msg("Migration stopped. Incomplete target database {db} removed (was new).", {{"db", target_db_}});
    return end.sentence.empty() ? incomplete : incomplete + " " + end.sentence;
  }

  // What became of the new target: gone (`was_there`: dropped now, not gone
  // before), or kept or handed on with the sentence that tells it (empty:
  // nothing known to say).
  struct NewTargetEnd {
    bool gone = false;
    bool was_there = false;
    std::string sentence;
  };

  // Drops the new target the run made (its identity checked), or leaves it
  // to a drop once its silent server answers again.
  NewTargetEnd remove_new_target() {
    const std::string job = jobs::thread_job_id();
    const auto leftover = new_entry_ ? jobs::parse_database_leftover(*new_entry_) : std::nullopt;
    if (!leftover) return {};
    if (auto probe = server_probe(tgt_); probe && (*probe)(kCleanupProbeLimit, {}) == ServerSign::silent) {
      core::log_warning("run_migration: {} to be dropped once its server answers", target_db_);
      std::shared_ptr<jobs::TargetClaim> claim;
      if (target_claim_)
        claim = jobs::keep_target_claim(target_claim_key_, target_db_, target_name_, job);
      drop_leftover_once_server_answers(tgt_, job, *new_entry_, std::move(claim));
      new_entry_.reset();
      return {false, true,
              jobs::task_msg("Database {db} stays on the list to be removed once its server answers.",
                             {{"db", target_db_}})};
    }
    jobs::LeftoverRow row{job, std::nullopt};
    if (const auto record = job.empty() ? std::nullopt : jobs::active_job(job)) {
      if (const auto it = record->find("started"); it != record->end() && it->is_number()) row.started_at = it->get<double>();
    }
    const jobs::LeftoverOutcome out = jobs::remove_database_leftover(*leftover, row);
    // A database that is gone, or that is left as not known to be the
    // run's, is off the list; one the server failed to drop stays on it.
    if (out.end == jobs::LeftoverEnd::failed) return {false, true, {}};
    jobs::unstage_database(job, new_entry_);
    new_entry_.reset();
    if (out.end == jobs::LeftoverEnd::dropped) return {true, true, {}};
    if (out.end == jobs::LeftoverEnd::absent) return {true, false, {}};
    return {false, true, out.sentence};
  }

  void load_credentials() {
    auto s = repo::get_server_credentials(repo::RecordId(req_.source_server_id));
    if (!s || s->empty())
      throw core::InvalidValueError("Brak parametrów serwera źródłowego id=" + std::to_string(req_.source_server_id));
    auto t = repo::get_server_credentials(repo::RecordId(req_.target_server_id));
    if (!t || t->empty())
      throw core::InvalidValueError("Brak parametrów serwera docelowego id=" + std::to_string(req_.target_server_id));
    src_ = *s;
    tgt_ = *t;
  }

  double elapsed() const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_steady_).count();
    return std::round(s * 100.0) / 100.0;
  }

  // ---- Target check and preparation ----

  std::vector<std::string> psql_base(const std::string& psql, const ServerCredentials& c,
                                     const std::string& db) const {
    return {psql, "-X", "-U", c.username, "-h", c.host, "-p", c.port, "-d", db};
  }

  bool target_exists(const std::string& psql) {
    if (tgt_engine_ == "postgres") {
      auto argv = psql_base(psql, tgt_, "postgres");
      for (const char* a : {"-t", "-A", "-c"}) argv.emplace_back(a);
      argv.push_back(db_engines::pg_psql_c_select_datname_exists(target_db_));
      core::RunResult r = db_engines::run_client(argv, db_engines::pg_subprocess_env(tgt_.password), kProbeLimit);
      // A probe that did not answer plainly must not read as "absent": the
      // target would then be dropped without a confirmation.
      if (r.timed_out || !r.exit_code)
        throw core::RuntimeFailure("Sprawdzenie bazy docelowej przekroczyło limit czasu.");
      const std::string out = core::trim(r.out);
      if (*r.exit_code != 0 || (out != "" && out != "1"))
        throw core::RuntimeFailure("Nie udało się sprawdzić bazy docelowej (psql kod " +
                                   std::to_string(*r.exit_code) + "): " + cut_code_points(core::trim(r.err), 300));
      return out == "1";
    }
    auto adapter = db_engines::get_adapter(tgt_engine_, tgt_);
    const std::string want = core::ascii_lower(target_db_);
    for (const auto& name : adapter->list_databases())
      if (core::ascii_lower(name) == want) return true;
    return false;
  }

  void refuse_existing() {
    work_.remove();
    refuse("❌ " + jobs::task_msg("Database \"{name}\" already exists on target server. Check \"Replace existing "
                                 "database\" and run again.",
                                 {{"name", target_db_}}));
    migration_audit(req_.user, "migrate",
                    "Migration cancelled: database " + target_db_ + " exists on " + target_name_ +
                        ", replace not confirmed.",
                    false);
    throw RunEnded{MigrationOutcome::refused};
  }

  void prepare_target(const std::string& psql_given, int progress_after) {
    std::string psql = psql_given;
    if (tgt_engine_ == "postgres" && psql.empty())
      psql = db_engines::pg_executable("psql", tgt_, req_.target_server_id);
    const bool exists = target_exists(psql);
    if (exists && !req_.replace_if_exists) refuse_existing();
    target_existed_ = exists;
    // Owners and grants must exist before the database is made and filled.
    // Roles that did not come over end the run here, before the target is
    // dropped: the data would fail on them and leave it empty.
    if (req_.include_roles) {
      if (auto error = carry_roles_before_data(req_.source_server_id, req_.target_server_id, req_.user, &warnings_)) {
        throw core::RuntimeFailure(*error);
      }
    }
    jobs::task_status().set("message", "📥 " + jobs::task_msg("Preparing database {name} on {server}...",
                                                             {{"name", target_db_}, {"server", target_name_}}));
    jobs::task_status().set("progress", progress_after);
    if (tgt_engine_ == "postgres") {
      prepare_pg_target(psql, exists);
      return;
    }
    // A database the run makes is on its job's staging list until it holds
    // its data: a process killed meanwhile leaves it to the sweep.
    if (!exists) {
      new_entry_ = jobs::database_staging_entry(jobs::staged_server(req_.target_server_id, tgt_), target_db_, "new");
      jobs::stage_database(jobs::thread_job_id(), new_entry_);
    }
    // MySQL and SQL Server: an existing target is dropped first, and is
    // told as dropped only once its DROP has returned. The last look for a
    // stop before it runs with it, under the guard the stop request takes:
    // a stop taken is never followed by the DROP. The target is on the
    // job's list (its row written) before that look, so that only the DROP
    // holds the guard.
    at_run_moment(RunMoment::before_drop);
    const auto drop_unless_stopped = [&](const std::function<void()>& drop) {
      if (exists) refill_.stage(jobs::thread_job_id(), jobs::staged_server(req_.target_server_id, tgt_), target_db_);
      if (!jobs::stopped_instead_of(drop)) return;
      if (exists) refill_.withdraw();
      jobs::unstage_database(jobs::thread_job_id(), new_entry_);
      new_entry_.reset();
      stop("⛔️ " + untouched_stop_text());
      throw RunEnded{MigrationOutcome::stopped};
    };
    if (tgt_engine_ == "mssql") {
      db_engines::MssqlAdapter adapter(tgt_);
      drop_unless_stopped([&] { adapter.drop_database(target_db_); });
      note_target_dropped();
      adapter.create_database(target_db_);
    } else {
      db_engines::MysqlAdapter adapter(tgt_);
      std::optional<std::pair<std::string, std::string>> charset;
      if (src_engine_ == "mysql") {
        try {
          charset = db_engines::MysqlAdapter(src_).database_charset(source_db_);
        } catch (const std::exception& e) {
          warn_attribute("character set of " + source_db_ + " not read: " + e.what());
        }
      }
      std::vector<std::string> ended;
      drop_unless_stopped([&] { adapter.drop_database(target_db_, &ended); });
      note_target_dropped();
      sessions_sentence_ = ended_sessions_sentence(target_db_, std::move(ended));
      bool made = false;
      if (charset) {
        try {
          adapter.create_database_with_charset(target_db_, charset->first, charset->second);
          made = true;
        } catch (const std::exception& e) {
          // The target server may not know the source's collation.
          warn_attribute(target_db_ + " created with the server's default character set: " + e.what());
        }
      }
      if (!made) adapter.create_database(target_db_);
    }
    target_made_ = true;
    jobs::note_database_identity(jobs::thread_job_id(), new_entry_, tgt_);
  }

  // The DROP of an existing MySQL or SQL Server target has returned.
  void note_target_dropped() {
    if (!target_existed_) return;
    target_dropped_ = true;
    refill_.mark_dropped();
  }

  // An existing PostgreSQL target that a replacing run is to swap out is on
  // the job's staging list ("kept") from before anything could change it
  // until its scratch copy's entry takes its place: first as it stands (no
  // identity: the run has not read it yet; name_kept_target), then with its
  // identity, or off the list again when there is none of that name
  // (read_kept_target). A kill meanwhile is told as leaving it unchanged.
  void name_kept_target() {
    const std::string job = jobs::thread_job_id();
    if (tgt_engine_ != "postgres" || !req_.replace_if_exists || job.empty()) return;
    kept_entry_ =
        jobs::database_staging_entry(jobs::staged_server(req_.target_server_id, tgt_), target_db_, "kept", target_db_);
    jobs::stage_database(job, kept_entry_);
  }

  void read_kept_target() {
    const std::string job = jobs::thread_job_id();
    if (!kept_entry_) return;
    try {
      const auto identity = jobs::read_database_identity(tgt_, target_db_, std::chrono::seconds(5));
      if (identity && !identity->empty()) {
        jobs::note_database_identity(job, kept_entry_, *identity);
        return;
      }
    } catch (const std::exception& e) {
      core::log_warning("run_migration: identity of {} not read: {}", target_db_,
                        db_engines::safe_pg_error_message(e));
    }
    jobs::unstage_database(job, kept_entry_);
    kept_entry_.reset();
  }

  // Into PostgreSQL a target that exists stays as it was until the data are
  // in: the import goes into a scratch copy made like it, which takes its
  // place once the import has passed (swap_target). A new target is made as
  // the source database is.
  void prepare_pg_target(const std::string& psql, bool exists) {
    pg_target_.emplace(PgTargetServer{tgt_, req_.target_server_id, target_name_, psql}, target_db_, exists,
                       jobs::thread_job_id(), [] { return cancel_requested(); }, "run_migration");
    // A drop deferred until a silent server answers keeps the target
    // claimed until it is done.
    pg_target_->hold_claim_with([this]() -> std::shared_ptr<jobs::TargetClaim> {
      if (!target_claim_) return nullptr;
      return jobs::keep_target_claim(target_claim_key_, target_db_, target_name_,
                                     jobs::thread_job_id());
    });
    if (exists && kept_entry_) pg_target_->replaces_kept_entry(kept_entry_);
    try {
      pg_target_->prepare([this]() -> std::optional<PgDatabaseAttributes> {
        if (src_engine_ == "postgres") return source_pg_attributes();
        return std::nullopt;
      });
    } catch (const appdb::PgWaitStopped&) {
      stop_before_swap();
    }
    new_entry_ = pg_target_->new_entry();
    target_made_ = true;
  }

  // The database the data go into: the target, or its scratch copy.
  const std::string& import_db() const { return pg_target_ ? pg_target_->import_db() : target_db_; }
  bool swaps() const { return pg_target_ && pg_target_->swaps(); }

  // The data are in the scratch copy and passed: it takes the target's
  // place, ending (and naming) the target's sessions. A swap that cannot be
  // done leaves the target as it was and fails the run.
  // The last look for a stop comes right before it, under the guard the
  // stop request takes: a stop that comes later is told as too late.
  // A MySQL or SQL Server target dropped and filled again holds all its
  // data here: the same last look, after which a stop is told as too late.
  void swap_target() {
    at_run_moment(RunMoment::before_swap);
    if (!swaps()) {
      pass_refill_point();
      return;
    }
    // While the swap runs it may still fail and leave the target as it
    // was: a stop then is told so, and told "replaced" only once it is.
    if (jobs::stop_before_point_of_no_return(
            jobs::task_msg("The stop came while database {db} was being replaced.", {{"db", target_db_}})))
      stop_before_swap();
    pg_target_->swap_into_target(warnings_);
    jobs::passed_point_of_no_return(
        jobs::task_msg("The stop came after database {db} was replaced.", {{"db", target_db_}}));
    at_run_moment(RunMoment::after_swap);
  }

  // After the copy: a target dropped and filled again has passed its last
  // look as its import returned (pass_import_end); its data are final here:
  // what follows can only warn. A new target that the run made gets its
  // last look here: a stop taken removes it.
  void pass_refill_point() {
    if (!target_existed_ && target_made_) {
      if (jobs::stop_before_point_of_no_return(
              jobs::task_msg("The stop came after database {db} was created.", {{"db", target_db_}})))
        stop_with_target();
      at_run_moment(RunMoment::after_swap);
      return;
    }
    if (!target_dropped_) return;
    pass_import_end();
    at_run_moment(RunMoment::after_swap);
  }

  // The import or copy into a target dropped and filled again has returned:
  // that is its point of no return, and the run's last look for a stop comes
  // here, before the import is told complete (once). A stop taken here
  // finds the target whole, and its end says so.
  void pass_import_end() {
    if (take_import_end(true)) stop_at_import_end();
  }
  // That point passed (`checked` false: a copy whose rows are in, its row
  // check still to come); true when the last look took a stop.
  bool take_import_end(bool checked) {
    if (!target_dropped_ || refill_.filled()) return false;
    return refill_.pass_import_end(
        jobs::task_msg("The stop came after database {db} was replaced.", {{"db", target_db_}}), import_end_line_,
        [this](const std::string& e) { warnings_.add("The run's record was not completed: {details}", e); }, checked);
  }
  [[noreturn]] void stop_at_import_end() {
    stop("⛔️ " + jobs::task_msg("Operation cancelled."));
    throw RunEnded{MigrationOutcome::stopped};
  }

  // A stop before the swap: the database the run made goes again (or once
  // its server answers), and a target that existed is as it was.
  [[noreturn]] void stop_before_swap() {
    // A CREATE that was not awaited and made nothing leaves the target as
    // it was: not created.
    const bool made_new = !swaps() && pg_target_->reached_create() && pg_target_->made();
    const bool none_made = !swaps() && pg_target_->reached_create() && !made_new;
    const bool none_left = pg_target_->remove_made();
    work_.remove();
    std::string text;
    if (swaps()) {
      text = jobs::task_msg("Operation cancelled. Database {db} is unchanged.", {{"db", target_db_}});
      if (!none_left && !pg_target_->left_sentence().empty()) text += " " + pg_target_->left_sentence();
    } else if (made_new && none_left) {
      text = jobs::task_msg("Migration stopped. Incomplete target database {db} removed (was new).", {{"db", target_db_}});
    } else if (made_new) {
      // What was left and why: a CREATE still at work, a database not known
      // to be the run's, or a server that gave no answer.
      const std::string& left = pg_target_->left_sentence();
      text = jobs::task_msg("Migration stopped. Target database may be incomplete.") + " " +
             (left.empty() ? jobs::task_msg("Database {db} stays on the list to be removed once its server answers.",
                                            {{"db", target_db_}})
                           : left);
    } else if (none_made) {
      text = untouched_stop_text();
    } else {
      text = jobs::task_msg("Stopped.");
    }
    stop("⛔️ " + text);
    throw RunEnded{MigrationOutcome::stopped};
  }

  // A stop before the target was touched: the end says what the target is
  // (looked up briefly): as it was, never created, or untouched on a server
  // that does not answer.
  std::string untouched_stop_text() {
    try {
      if (jobs::read_database_identity(tgt_, target_db_, std::chrono::seconds(5)))
        return jobs::task_msg("Operation cancelled. Database {db} is unchanged.", {{"db", target_db_}});
      return jobs::task_msg("Operation cancelled. Database {db} was not created.", {{"db", target_db_}});
    } catch (const std::exception& e) {
      core::log_warning("run_migration: {} not looked up: {}", target_db_, e.what());
    }
    return jobs::task_msg("Operation cancelled. Database {db} was not touched by the run, but its server did not answer.",
                          {{"db", target_db_}});
  }

  // What a failure left of the target, as a sentence for its message: a
  // scratch copy goes and the target is as it was; a MySQL or SQL Server
  // target that was dropped is incomplete.
  std::string target_after_failure() {
    if (swaps() && !pg_target_->replaced()) {
      const bool none_left = pg_target_->remove_made();
      const std::string left = none_left || pg_target_->left_sentence().empty() ? std::string()
                                                                               : " " + pg_target_->left_sentence();
      if (pg_target_->replacement_unknown()) return left;
      return " " + jobs::task_msg("Database {db} is unchanged.", {{"db", target_db_}}) + left;
    }
    // A new target goes with the failure, now or once its server answers.
    if (!swaps() && new_entry_ && target_made_) {
      const NewTargetEnd end = remove_new_target();
      if (end.gone && end.was_there)
        return " " + jobs::task_msg("Removed incomplete database {db} (was new).", {{"db", target_db_}});
      if (!end.sentence.empty()) return " " + end.sentence;
    }
    return dropped_target_sentence();
  }

  // A MySQL or SQL Server target that existed and was to be dropped for the
  // run: a run that ends before its data are in says that it is dropped and
  // incomplete once its DROP returned, else whether it is still there.
  std::string dropped_target_sentence() const {
    const std::string sentence = refill_.end_sentence(tgt_);
    return sentence.empty() ? sentence : " " + sentence;
  }

  // The sentences of a completed replacement: the target replaced (swapped
  // in, or a MySQL target dropped and filled again), and the sessions that
  // ended for it.
  std::string replaced_sentences() const {
    const bool swapped = pg_target_ && pg_target_->replaced();
    std::string out;
    if (swapped || (target_dropped_ && tgt_engine_ == "mysql")) {
      out = " " + jobs::task_msg("Database {db} replaced.", {{"db", target_db_}});
      const std::string& sessions = swapped ? pg_target_->sessions_sentence() : sessions_sentence_;
      if (!sessions.empty()) out += " " + sessions;
    }
    // A stop that came past the run's last look is told what the run did.
    if (const auto late = jobs::stop_refused_as_too_late()) out += " " + *late;
    return out;
  }

  // The data are in: a new target stays, whatever happens to the process,
  // and a target filled again is off the list.
  void keep_new_target() {
    keep_new_entry();
    refill_.settle();
  }
  void keep_new_entry() {
    jobs::unstage_database(jobs::thread_job_id(), new_entry_);
    new_entry_.reset();
  }

  static void warn_attribute(const std::string& text) {
    core::log_warning("run_migration: {}", text);
    jobs::task_status().append_log("⚠️ " + cut_code_points(text));
  }

  // What the source database is (read on the source server); nothing when
  // it cannot be read, and the target is then made plainly.
  std::optional<PgDatabaseAttributes> source_pg_attributes() {
    try {
      const std::string psql = db_engines::pg_executable("psql", src_, req_.source_server_id);
      auto argv = psql_base(psql, src_, "postgres");
      for (const char* a : {"-t", "-A", "-c"}) argv.emplace_back(a);
      argv.push_back(pg_database_attributes_query(source_db_));
      core::RunResult r = db_engines::run_client(argv, db_engines::pg_subprocess_env(src_.password), kProbeLimit, true);
      if (!r.timed_out && r.exit_code && *r.exit_code == 0) {
        // The target may be another server: settings that load server
        // libraries are not carried to it.
        if (auto a = parse_pg_database_attributes(r.out)) return without_code_settings(std::move(*a), warn_attribute);
        return std::nullopt;
      }
      warn_attribute("attributes of " + source_db_ + " not read: " + cut_code_points(core::trim(r.err)));
    } catch (const std::exception& e) {
      warn_attribute(std::string("attributes of ") + source_db_ + " not read: " + e.what());
    }
    return std::nullopt;
  }

  // ---- Same server ----

  std::optional<std::string> pg_identity(const ServerCredentials& c, long long sid) {
    try {
      const std::string psql = db_engines::pg_executable("psql", c, sid);
      auto argv = psql_base(psql, c, "postgres");
      for (const char* a : {"-t", "-A", "-c", "SELECT system_identifier FROM pg_control_system();"})
        argv.emplace_back(a);
      core::RunResult r = db_engines::run_client(argv, db_engines::pg_subprocess_env(c.password), kProbeLimit);
      if (r.exit_code && *r.exit_code == 0) {
        const std::string out = core::trim(r.out);
        if (!out.empty() && core::is_ascii_digits(out)) return out;
      }
    } catch (const std::exception& e) {
      core::log_warning("run_migration: server identity: {}", e.what());
    }
    return std::nullopt;
  }

  static std::string mysql_identity(const ServerCredentials& c) {
    auto session = db_engines::MysqlSession::open(c);
    const auto rows = session.query("SELECT @@hostname, @@port, @@datadir");
    std::string id;
    if (!rows.empty())
      for (const auto& cell : rows.front()) id += cell.value_or("") + "\n";
    return id;
  }

  static std::string mssql_identity(const ServerCredentials& c) {
    db_engines::MssqlAdapter adapter(c);
    auto conn = adapter.connect(std::string("master"));
    auto cur = conn->cursor();
    cur->execute("SELECT @@SERVERNAME");
    const auto row = cur->fetch_one();
    db_engines::consume_odbc_results(cur.get());
    conn->close();
    if (!row || row->empty() || db_engines::odbc::is_null((*row)[0])) return {};
    const auto* text = std::get_if<std::string>(&(*row)[0]);
    return text ? core::unicode_lower(*text) : std::string();
  }

  // A target of the source's own name on the source's own server would drop
  // the source: refused before anything is dropped or dumped.
  void refuse_same_database() {
    const bool same_name = src_engine_ == "postgres" ? source_db_ == target_db_
                           : src_engine_ == "mssql"  ? core::unicode_lower(source_db_) == core::unicode_lower(target_db_)
                                                     : core::ascii_lower(source_db_) == core::ascii_lower(target_db_);
    if (!same_name) return;
    bool same = req_.source_server_id == req_.target_server_id;
    if (!same && src_engine_ == "mssql") {
      const std::string a = mssql_identity(src_);
      same = !a.empty() && a == mssql_identity(tgt_);
    } else if (!same && src_engine_ == "postgres") {
      const auto a = pg_identity(src_, req_.source_server_id);
      const auto b = pg_identity(tgt_, req_.target_server_id);
      if (a && b)
        same = *a == *b;
      else  // without the identity, the same address counts as the same server
        same = core::ascii_lower(src_.host) == core::ascii_lower(tgt_.host) && src_.port == tgt_.port;
    } else if (!same) {
      same = mysql_identity(src_) == mysql_identity(tgt_);
    }
    if (!same) return;
    refuse("❌ Baza docelowa musi się różnić od źródłowej.");
    throw RunEnded{MigrationOutcome::refused};
  }

  // ---- Paths ----

  void cross_engine() {
    prepare_target({}, 30);
    jobs::task_status().set("message", "🔄 " + start_text());
    jobs::task_status().set("progress", 40);
    // Both servers are watched while the tables are copied: a stop, or a
    // server that gives no answer, ends the copy between two batches, and
    // cuts a call that waits for a silent server short.
    const std::function<bool()> stop_check = jobs::run_stop_check();
    std::optional<ServerWatch> src_watch, tgt_watch;
    if (auto probe = server_probe(src_))
      src_watch.emplace(std::move(*probe), stop_check, ServerWatchTimes{}, watch_key(src_));
    if (auto probe = server_probe(tgt_))
      tgt_watch.emplace(std::move(*probe), stop_check, ServerWatchTimes{}, watch_key(tgt_));
    const auto silent = [&] { return (src_watch && src_watch->silent()) || (tgt_watch && tgt_watch->silent()); };
    // The server a silent copy names: the source when it is the silent one.
    const auto silent_failure = [&]() -> std::string {
      if (src_watch && src_watch->silent())
        return silent_server_failure(watch_label(source_name_, src_.host, src_.port), src_watch->times(),
                                     WatchedWork::copy);
      return silent_server_failure(target_label(), tgt_watch ? tgt_watch->times() : ServerWatchTimes{},
                                   WatchedWork::copy);
    };
    db_engines::CrossCopyStop stop;
    stop.requested = [&stop_check, &silent] { return stop_check() || silent(); };
    // A target dropped and filled again has its point of no return as the
    // last table's rows are in, before their row check: recorded there, so
    // that a kill from then on is told as filled again.
    bool stopped_at_end = false;
    if (target_dropped_) {
      stop.data_in = [this, &stopped_at_end] {
        stopped_at_end = take_import_end(false);
        if (!stopped_at_end) at_run_moment(RunMoment::data_in);
        return stopped_at_end;
      };
      stop.checked = [this] {
        try {
          refill_.mark_checked();
        } catch (const std::exception& e) {
          warnings_.add("The run's record was not completed: {details}", e.what());
        }
      };
    }
    db_engines::RowCounts counts;
    at_run_moment(RunMoment::before_import);
    bool in_import = false;
    try {
      if (stop_check()) throw db_engines::CrossCopyStopped();
      counts = db_engines::migrate_cross_engine(
          src_engine_, tgt_engine_, src_, tgt_, source_db_, import_db(),
          [&in_import](double percent, const std::string& message) {
            if (!in_import) {
              in_import = true;
              at_run_moment(RunMoment::in_import);
            }
            cross_progress(percent, message);
          },
          stop);
    } catch (const db_engines::CrossCopyStopped&) {
      if (stopped_at_end) stop_at_import_end();
      if (!stop_check() && silent()) throw core::RuntimeFailure(silent_failure());
      if (swaps()) stop_before_swap();
      stop_with_target();
    } catch (const std::exception& e) {
      // A copy that failed once all its rows were in failed at its row
      // check: its failure tells what the check found, and the target's
      // sentence does not say that no check was made.
      if (refill_.filled()) {
        try {
          refill_.mark_checked();
        } catch (const std::exception& unrecorded) {
          core::log_warning("run_migration: the staging list of {} not updated: {}", jobs::thread_job_id(),
                            unrecorded.what());
        }
      }
      // A client that failed on its own while a server gave no answer: the
      // silent server is named as the watch names it.
      if (!stop_check()) {
        const bool source_silent = src_watch && src_watch->silent_once_known();
        if (source_silent || (tgt_watch && tgt_watch->silent_once_known()))
          throw core::RuntimeFailure(silent_failure());
      }
      if (stop_check()) {
        if (swaps()) stop_before_swap();
        stop_with_target();
      }
      // A target that this run made goes with the failure; one that was
      // there before is left, and the text says so.
      throw core::RuntimeFailure(after_failed_copy(e.what()));
    }
    pass_import_end();
    const auto [src_rows, tgt_rows] = row_sums(counts);
    swap_target();
    complete_cross(counts.size(), src_rows, tgt_rows);
  }

  // The failure text of a copy that failed once the target was made. A
  // new target goes only while it is the one the run made (its identity
  // read back); one left for another reason is named.
  std::string after_failed_copy(const std::string& details) {
    // A scratch copy goes with the failure's end, which says so, as it
    // tells what became of a target that existed; nothing made, nothing to
    // remove.
    if (swaps() || target_existed_ || !target_made_) return details;
    const std::string incomplete =
        jobs::task_msg("{details}; the target database may be incomplete.", {{"details", details}});
    const auto leftover = new_entry_ ? jobs::parse_database_leftover(*new_entry_) : std::nullopt;
    if (!leftover) return incomplete;
    const jobs::LeftoverOutcome out = jobs::remove_database_leftover(*leftover, {jobs::thread_job_id(), std::nullopt});
    // One the server failed to drop stays on the list for the sweep.
    if (out.end == jobs::LeftoverEnd::failed) {
      core::log_error("run_migration: incomplete target {} not removed", target_db_);
      return incomplete;
    }
    keep_new_target();
    if (out.end != jobs::LeftoverEnd::dropped && out.end != jobs::LeftoverEnd::absent)
      return out.sentence.empty() ? incomplete : incomplete + " " + out.sentence;
    core::log_warning("run_migration: incomplete target {} removed (it was new)", target_db_);
    return jobs::task_msg("{details}; the incomplete target database {db} was removed (it was new).",
                          {{"details", details}, {"db", target_db_}});
  }

  void direct_copy() {
    auto target = std::make_unique<db_engines::MssqlAdapter>(tgt_);
    const auto [ok, text] = target->test_connection(false);
    if (!ok) throw core::RuntimeFailure("Serwer docelowy MSSQL jest niedostępny przed eksportem: " + text);
    refuse_same_database();
    const std::string want = core::ascii_lower(target_db_);
    for (const auto& name : target->list_databases())
      if (core::ascii_lower(name) == want) target_existed_ = true;
    if (target_existed_ && !req_.replace_if_exists) refuse_existing();
    // Logins and users exist before the data, as on the other paths.
    if (req_.include_roles) {
      if (auto error = carry_roles_before_data(req_.source_server_id, req_.target_server_id, req_.user, &warnings_))
        throw core::RuntimeFailure(*error);
    }
    jobs::task_status().update(
        {{"message", "📤 " + jobs::task_msg("Copying MS SQL database {source_db} directly to {target_db_name}...",
                                           {{"source_db", source_db_}, {"target_db_name", target_db_}})},
         {"progress", 10}});
    db_engines::MssqlAdapter src_adapter(src_);
    db_engines::MssqlAdapter tgt_adapter(tgt_);
    db_engines::MssqlAdapter::DirectCopyHooks hooks;
    // A database the copy makes is on the job's staging list before its
    // CREATE, with its identity read right after it.
    // An existing target is told as dropped only once its DROP returned.
    hooks.before_drop = [this] {
      if (target_existed_)
        refill_.stage(jobs::thread_job_id(), jobs::staged_server(req_.target_server_id, tgt_), target_db_);
    };
    hooks.after_drop = [this] { note_target_dropped(); };
    hooks.before_create = [this] {
      if (target_existed_) return;
      new_entry_ = jobs::database_staging_entry(jobs::staged_server(req_.target_server_id, tgt_), target_db_, "new");
      jobs::stage_database(jobs::thread_job_id(), new_entry_);
    };
    hooks.after_create = [this] {
      target_made_ = true;
      jobs::note_database_identity(jobs::thread_job_id(), new_entry_, tgt_);
    };
    hooks.should_stop = jobs::run_stop_check();
    // The last look for a stop before the DROP runs with it, under the
    // guard the stop request takes.
    hooks.drop_unless_stopped = [](const std::function<void()>& drop) {
      at_run_moment(RunMoment::before_drop);
      return jobs::stopped_instead_of(drop);
    };
    try {
      src_adapter.copy_database_to(source_db_, tgt_adapter, target_db_,
                                   [](double percent, const std::string& message) { copy_progress(percent, message); },
                                   hooks);
    } catch (const std::exception& e) {
      if (std::string(e.what()) == db_engines::kCancelled && !target_dropped_ && !target_made_) {
        // Stopped before the DROP: the target is as it was.
        stop("⛔️ " + untouched_stop_text());
        throw RunEnded{MigrationOutcome::stopped};
      }
      if (std::string(e.what()) == db_engines::kCancelled) stop_with_target();
      // A target this run made goes with the failure (its identity
      // checked); one that was there before is told by the failure's end.
      throw core::RuntimeFailure(after_failed_copy(e.what()));
    }
    pass_refill_point();
    complete_plain([&] {
      std::pair<std::string, std::string> cells{"-", "-"};
      try {
        cells = reports::inventory_report_cells("mssql", tgt_, target_db_, reports::mssql_adapter_connector(tgt_));
      } catch (const std::exception& e) {
        core::log_warning("mssql migration inventory {}: {}", target_db_, e.what());
      }
      return cells;
    });
  }

  void dump_and_import() {
    refuse_same_database();
    const std::string file_name =
        "migrate_" + source_db_ + "_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                           start_.time_since_epoch()).count()) + ".sql";
    const fs::path sql = work_.make(file_name);
    std::string psql_tgt;
    bool dump_stopped = false;
    const std::string dumping =
        "📤 " + jobs::task_msg("Dumping database {source_db} from {source_name}...",
                              {{"source_db", source_db_}, {"source_name", source_name_}});
    if (src_engine_ == "postgres") {
      db_engines::log_pg_tool_selection(src_, req_.source_server_id);
      std::string pg_dump = db_engines::pg_executable("pg_dump", src_, req_.source_server_id);
      if (auto over = pg_dump_override()) pg_dump = *over;
      psql_tgt = db_engines::pg_executable("psql", tgt_, req_.target_server_id);
      const auto info = db_engines::pg_tools(src_, req_.source_server_id);
      if (info.selection_reason == "no_compatible_client")
        throw core::RuntimeFailure(jobs::task_msg(
            "No compatible pg_dump for PostgreSQL server {srv}.x.",
            {{"srv", info.server_major ? std::to_string(*info.server_major) : std::string("None")}}));
      jobs::task_status().update({{"message", dumping}, {"progress", 10}});
      dump_stopped = pg_dump_into(pg_dump, sql);
    } else {
      jobs::task_status().update({{"message", dumping}, {"progress", 10}});
      db_engines::MysqlAdapter source(src_);
      std::optional<ServerWatch> watch;
      watch_source(watch);
      const auto silent = [&watch] { return watch && watch->silent(); };
      try {
        source.export_database_sql(source_db_, sql.string(), {}, [&] { return cancel_requested() || silent(); });
      } catch (const std::exception& e) {
        if (std::string(e.what()) != db_engines::kCancelled) {
          // A client that failed on its own while its server gave no
          // answer: a silent server is named as the watch names it.
          if (watch && !cancel_requested() && watch->silent_once_known())
            throw core::RuntimeFailure(source_silent_failure(*watch));
          throw;
        }
        if (!cancel_requested() && silent()) throw core::RuntimeFailure(source_silent_failure(*watch));
        dump_stopped = true;
      }
    }
    // A dump ended by the stop request is never imported.
    if (dump_stopped || cancel_requested()) {
      work_.remove();
      stop("⛔️ " + untouched_stop_text());
      throw RunEnded{MigrationOutcome::stopped};
    }
    jobs::task_status().set("progress", 40);
    prepare_target(tgt_engine_ == "postgres" ? psql_tgt : std::string("-"), 50);
    jobs::task_status().update({{"progress", 70},
                                {"message", "📥 " + jobs::task_msg("Importing SQL into {db}...", {{"db", target_db_}})}});
    at_run_moment(RunMoment::before_import);
    if (tgt_engine_ == "postgres") {
      PsqlScriptRules rules;
      rules.allow_connect = false;
      assert_psql_script_safe(sql, rules);
      assert_psql_restrict_supported(psql_tgt);
      psql_import(psql_tgt, sql, rules);
    } else {
      mysql_import(sql);
      warn_missing_definers();
    }
    swap_target();
    complete_plain([&] {
      std::pair<std::string, std::string> cells{"-", "-"};
      try {
        cells = reports::inventory_report_cells(tgt_engine_, tgt_, target_db_);
      } catch (const std::exception& e) {
        core::log_warning("migration inventory {}: {}", target_db_, e.what());
      }
      return cells;
    });
  }

  // The MySQL client fills the target beside a watch over its server: a stop
  // or a server gone silent ends the client.
  void mysql_import(const fs::path& sql) {
    db_engines::MysqlAdapter target(tgt_);
    target.set_import_source_database(source_db_);
    const std::function<bool()> stop_check = jobs::run_stop_check();
    std::optional<ServerWatch> watch;
    if (auto probe = server_probe(tgt_)) watch.emplace(std::move(*probe), stop_check);
    const auto silent = [&watch] { return watch && watch->silent(); };
    try {
      // The client's line that the import completed is told once the run
      // has taken its last look for a stop.
      target.execute_sql_file(
          target_db_, sql.string(),
          [this](double percent, const std::string& message) {
            if (percent >= 100 && target_dropped_ && !message.empty()) {
              import_end_line_ = cut_code_points(message);
              return;
            }
            import_progress(percent, message);
          },
          [&] { return stop_check() || silent(); });
    } catch (const std::exception& e) {
      if (std::string(e.what()) != db_engines::kCancelled) throw;
      if (!stop_check() && silent())
        throw core::RuntimeFailure(silent_server_failure(target_label(), watch->times()));
      work_.remove();
      stop_with_target();
    }
    work_.remove();
    pass_import_end();
  }
  std::string target_label() const { return watch_label(target_name_, tgt_.host, tgt_.port); }

  // An object whose definer the target server has no account for fails
  // when it is used: each is named in the final message.
  void warn_missing_definers() {
    if (src_engine_ != "mysql") return;
    try {
      for (const MissingDefiner& o : missing_definers(tgt_, target_db_))
        warnings_.add("Definer missing on the target server: {details}",
                      o.kind + " " + o.name + " (" + o.definer + ")");
    } catch (const std::exception& e) {
      warnings_.add("The definers were not checked: {details}", e.what());
    }
  }

  // The watch over the source server while it is dumped (none for an
  // engine without a probe).
  void watch_source(std::optional<ServerWatch>& watch) const {
    if (auto probe = server_probe(src_)) watch.emplace(std::move(*probe), [] { return cancel_requested(); });
  }
  std::string source_silent_failure(const ServerWatch& watch) const {
    return silent_server_failure(source_name_ + ", " + src_.host + ":" + src_.port, watch.times(), WatchedWork::dump);
  }

  // True when the stop request ended the dump.
  bool pg_dump_into(const std::string& pg_dump, const fs::path& sql) {
    core::ProcessOptions o;
    o.argv = {pg_dump, "-U", src_.username, "-h", src_.host, "-p", src_.port, "-d", source_db_};
    o.stdout_to = core::Redirect::to_file(sql);
    const fs::path err_path = work_.dir() / "pg_dump.err";
    o.stderr_to = core::Redirect::to_file(err_path);
    o.new_session = true;
    db_engines::set_child_environment(o, db_engines::pg_subprocess_env(src_.password));
    core::Process child(o);
    // A source server that gives no sign of life ends the dump.
    std::optional<ServerWatch> watch;
    watch_source(watch);
    const auto deadline = std::chrono::steady_clock::now() + kDumpLimit;
    std::optional<int> code;
    for (;;) {
      code = child.wait(1000ms);
      if (code) break;
      if (cancel_requested()) {
        child.terminate(kStopGrace);
        return true;
      }
      if (watch && watch->silent()) {
        child.kill();
        throw core::RuntimeFailure(source_silent_failure(*watch));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        child.kill();
        throw core::RuntimeFailure("pg_dump przekroczył limit czasu (3600 s)");
      }
    }
    if (*code != 0) {
      // A client that failed on its own (its connection timed out, say)
      // while its server gave no answer: the watch tells whether the server
      // lives, and a silent one is named as the watch names it.
      if (watch && watch->silent_once_known()) throw core::RuntimeFailure(source_silent_failure(*watch));
      // The error output as captured, its head only.
      throw core::RuntimeFailure("pg_dump zakończył się kodem " + std::to_string(*code) + ": " +
                                 read_head(err_path, kErrOutputMax));
    }
    return false;
  }

  void psql_import(const std::string& psql, const fs::path& sql, const PsqlScriptRules& rules) {
    core::ProcessOptions o;
    o.argv = psql_base(psql, tgt_, import_db());
    for (const char* a : {"-v", "ON_ERROR_STOP=1"}) o.argv.emplace_back(a);
    for (auto& a : psql_stdin_script_arguments()) o.argv.push_back(std::move(a));
    o.stdin_from = core::Redirect::pipe();
    o.stdout_to = core::Redirect::pipe();
    o.stderr_to = core::Redirect::pipe();
    o.new_session = true;
    db_engines::set_child_environment(o, db_engines::pg_subprocess_env(tgt_.password));
    core::Process child(o);
    PsqlScriptFeed feed(child, sql, rules);
    at_run_moment(RunMoment::in_import);
    // A target server that gives no sign of life ends the import.
    const ServerWatch watch(watch_params(tgt_), [] { return cancel_requested(); });
    const bool finished = detail::read_lines(
        child.stdout_fd(),
        [](const std::string& line) {
          const std::string text = core::trim(line);
          if (!text.empty()) jobs::task_status().append_log(cut_code_points(text));
        },
        [&] { return cancel_requested() || watch.silent(); }, child.stderr_fd());
    if (!finished) {
      child.terminate(kStopGrace);
      if (!cancel_requested() && watch.silent())
        throw core::RuntimeFailure(
            silent_server_failure(target_name_ + ", " + tgt_.host + ":" + tgt_.port, watch.times()));
      if (swaps()) stop_before_swap();
      work_.remove();
      stop_with_target();
    }
    const std::optional<int> code = child.wait();
    feed.finish();
    work_.remove();
    if (!code || *code != 0)
      throw core::RuntimeFailure("psql import zakończył się kodem " + std::to_string(code.value_or(-1)));
  }

  // ---- Completion ----

  reports::Row row(const std::string& time, const reports::Cell& tables, const reports::Cell& rows,
                   const std::string& status) const {
    return {source_name_, source_db_, target_name_, target_db_, time, tables, rows, status};
  }

  std::string completion_message(const std::string& elapsed_text) const {
    return "✅ " + jobs::task_msg("Migration completed: {source_db} → {target_db_name} ({target_name}) in {elapsed}s",
                                 {{"source_db", source_db_},
                                  {"target_db_name", target_db_},
                                  {"target_name", target_name_},
                                  {"elapsed", elapsed_text}});
  }

  // `tables` and `rows` go into the report's metadata, `tables_cell` and
  // `rows_cell` into its row.
  void report(const std::string& elapsed_text, const reports::Cell& tables, const reports::Cell& rows,
              const std::string& tables_cell, const std::string& rows_cell) {
    const std::string lang = reports::get_report_language();
    const std::string ts = reports::report_timestamp_now();
    reports::OpsReportOptions o;
    o.send_email_report = req_.send_email_report;
    o.send_gotify_report = req_.send_gotify_report;
    o.email_subject = config::get_text(lang, "Report subject migration",
                                       {{"source", source_db_}, {"target", target_db_}, {"timestamp", ts}});
    o.email_body = config::get_text(lang, "Report body migration ok",
                                    {{"source", source_db_}, {"target", target_db_}, {"elapsed", elapsed_text}});
    o.filename_stem = "migration_" + source_db_;
    o.metadata = reports::Cell::object();
    o.metadata["source_server_id"] = req_.source_server_id;
    o.metadata["target_server_id"] = req_.target_server_id;
    o.metadata["tables"] = tables;
    o.metadata["rows"] = rows;
    o.server_id = req_.target_server_id;
    const auto written = reports::finalize_ops_report(
        "migration", config::get_text(lang, "Migration report title", {{"source", source_db_}, {"target", target_db_}}),
        req_.user, reports::migration_report_headers(lang),
        {row(elapsed_text + "s", reports::Cell(tables_cell), reports::Cell(rows_cell), "OK")}, lang, o);
    if (written && !written->email_error.empty())
      warnings_.add("The report e-mail was not sent: {details}", written->email_error);
    if (written && !written->gotify_error.empty())
      warnings_.add("The Gotify report was not sent: {details}", written->gotify_error);
  }

  // The copy is complete: what follows can only warn, and the final message
  // names what failed; it is the log's last line too.
  void finish_completed(const std::string& msg, const std::string& audit_text,
                        const std::function<void()>& write_report) {
    warnings_.attempt("The run's record was not completed: {details}", [&] { keep_new_entry(); });
    history_written_ = true;
    warnings_.attempt("The history line was not written: {details}", [&] {
      jobs::log_history(kHistoryType, req_.target_db_name, req_.source_db, "OK", req_.user);
    });
    migration_audit(req_.user, "migrate", audit_text, true);
    warnings_.attempt("The report was not completed: {details}", write_report);
    at_run_moment(RunMoment::before_end);
    // A stop answered too late while the report was written is told too.
    const std::string final_msg = warnings_.after(jobs::with_late_stop(msg));
    jobs::task_status().update_and_log(
        {{"message", final_msg}, {"running", false}, {"progress", 100}, {"cancel_requested", false}},
        final_msg, false);
    tell_end(final_msg);
    at_run_moment(RunMoment::after_end);
    // The row holds the final message before a target filled again leaves
    // its list: a kill at any moment after the import's end tells the
    // target filled again, by its entry or by the row's message.
    if (refill_.attempted()) {
      try {
        jobs::persist_running_job_now(jobs::thread_job_id(), target_db_);
        refill_.settle();
      } catch (const std::exception& e) {
        core::log_warning("run_migration: the staging list of {} not updated: {}", jobs::thread_job_id(), e.what());
      }
    }
  }

  void complete_cross(std::size_t tables, long long src_rows, long long tgt_rows) {
    const double secs = elapsed();
    const std::string e = restore_seconds_text(secs);
    // The row check, then the completion as the run's final line.
    jobs::task_status().append_log("Cross-engine row check: source=" + comma_grouped(src_rows) +
                                   ", target=" + comma_grouped(tgt_rows));
    const std::string msg = completion_message(e) + replaced_sentences();
    finish_completed(msg,
                     "Cross-engine migration " + src_engine_ + "→" + tgt_engine_ + ": " + source_db_ + " (" +
                         source_name_ + ") → " + target_db_ + " (" + target_name_ + "), " + std::to_string(tables) +
                         " tables, " + std::to_string(tgt_rows) + " rows, " + e + "s",
                     [&] {
                       report(e, reports::Cell(static_cast<long long>(tables)), reports::Cell(tgt_rows),
                              reports::format_int(std::optional<long long>(static_cast<long long>(tables))),
                              reports::format_int(std::optional<long long>(tgt_rows)));
                     });
  }

  // The elapsed time is taken before the target's inventory.
  void complete_plain(const std::function<std::pair<std::string, std::string>()>& inventory) {
    const double secs = elapsed();
    const std::pair<std::string, std::string> cells = inventory();
    const std::string e = restore_seconds_text(secs);
    const std::string msg = completion_message(e) + replaced_sentences();
    finish_completed(msg,
                     "Migration: " + source_db_ + " (" + source_name_ + ") → " + target_db_ + " (" + target_name_ +
                         "), " + e + "s",
                     [&] { report(e, reports::Cell(cells.first), reports::Cell(cells.second), cells.first, cells.second); });
  }

  // ---- Failure ----

  void fail(const std::string& text) {
    work_.remove();
    const std::string err =
        "❌ " + jobs::task_msg("Migration error: {details}", {{"details", text}}) + target_after_failure();
    core::log_error("{}", err);
    jobs::task_status().update({{"message", err}, {"running", false}, {"error", true}, {"progress", 0}});
    migration_audit(req_.user, "migrate", "Migration error " + source_db_ + " → " + target_db_ + ": " + text, false);
    // The report's e-mail that is not sent is told in the final message,
    // written once the report is done.
    std::string mail_error, gotify_error;
    try {
      const std::string lang = reports::get_report_language();
      const std::string ts = reports::report_timestamp_now();
      reports::OpsReportOptions o;
      o.send_email_report = req_.send_email_report;
      o.send_gotify_report = req_.send_gotify_report;
      o.email_subject = config::get_text(lang, "Report subject migration error",
                                         {{"source", source_db_}, {"target", target_db_}, {"timestamp", ts}});
      o.email_body = config::get_text(lang, "Report body migration error",
                                      {{"source", source_db_}, {"target", target_db_}, {"err", text}});
      o.filename_stem = "migration_" + source_db_;
      o.server_id = req_.target_server_id;
      const auto written = reports::finalize_ops_report(
          "migration",
          config::get_text(lang, "Migration report title", {{"source", source_db_}, {"target", target_db_}}),
          req_.user, reports::migration_report_headers(lang), {row("-", "-", "-", "ERROR: " + text)}, lang, o);
      if (written) mail_error = written->email_error;
      if (written) gotify_error = written->gotify_error;
    } catch (const std::exception& e) {
      core::log_error("run_migration: error report: {}", e.what());
    }
    std::string final_msg = err;
    if (!mail_error.empty()) {
      core::log_warning("run_migration: the report e-mail was not sent: {}", mail_error);
      final_msg += jobs::EndWarnings::sentence_of(
          {jobs::task_msg("The report e-mail was not sent: {details}", {{"details", mail_error}})});
    }
    if (!gotify_error.empty()) {
      core::log_warning("run_migration: the Gotify report was not sent: {}", gotify_error);
      final_msg += jobs::EndWarnings::sentence_of(
          {jobs::task_msg("The Gotify report was not sent: {details}", {{"details", gotify_error}})});
    }
    jobs::task_status().update_and_log({{"message", final_msg}, {"running", false}, {"error", true}}, final_msg,
                                       false);
    tell_end(final_msg);
  }

  MigrationRequest req_;
  jobs::EndWarnings warnings_{"run_migration"};
  bool history_written_ = false;  // a completed run writes its own line
  std::string src_engine_, tgt_engine_;
  std::string source_db_, target_db_;
  std::string source_name_, target_name_;
  ServerCredentials src_, tgt_;
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point start_steady_;
  WorkFolder work_;
  DatabaseClaim claim_;
  std::optional<jobs::TargetClaim> target_claim_;
  std::string target_claim_key_;  // the server key target_claim_ was taken under
  bool target_existed_ = false;
  bool target_made_ = false;
  bool target_dropped_ = false;  // a MySQL or SQL Server target that existed is dropped
  std::string import_end_line_;  // the client's line that the import completed, held for the last look
  // That target on the job's staging list from before its DROP.
  RefillTarget refill_{"migration"};
  std::string sessions_sentence_;  // the sessions its MySQL DROP ended
  std::optional<json> new_entry_;  // the staging entry of a target the run makes
  std::optional<json> kept_entry_;  // the staging entry of a target to be swapped out
  // A PostgreSQL target as the run prepares it (a new database, or a scratch
  // copy standing in for the existing one until the swap).
  std::optional<PgTargetSwap> pg_target_;
};

}  // namespace

std::optional<std::string> carry_roles_before_data(long long source_server_id, long long target_server_id,
                                                   const std::string& user, jobs::EndWarnings* warnings) {
  // A server is never given its own roles back.
  if (source_server_id == target_server_id) return std::nullopt;
  // Roles the run goes on without are named in its final message.
  const auto not_carried = [&](const std::string& why) -> std::optional<std::string> {
    jobs::task_status().append_log("Roles migration error: " + why);
    if (warnings) warnings->add("Roles were not carried: {details}", why);
    return std::nullopt;
  };
  try {
    const std::string source_engine = repo::get_server_engine(repo::RecordId(source_server_id)).value_or("postgres");
    if (source_engine == "mysql" || source_engine == "mariadb")
      return not_carried(jobs::task_msg("MySQL and MariaDB accounts are not carried by a migration."));
    const RolesTransfer t = migrate_roles(source_server_id, target_server_id,
                                          [&](const std::string& action, const std::string& details, bool success) {
                                            migration_audit(user, action, details, success);
                                          });
    if (!t.ok) {
      // Between PostgreSQL servers the data needs its owners: the run stops
      // before the target is touched. Elsewhere it goes on and says so.
      if (t.failure == RolesTransfer::Failure::engines_differ || source_engine != "postgres")
        return not_carried(t.error);
      jobs::task_status().append_log("Roles migration error: " + t.error);
      return "Roles migration error: " + t.error;
    }
    if (!t.warnings.empty()) {
      jobs::task_status().append_log("Roles migration warnings: " + std::to_string(t.warnings.size()));
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    core::log_error("run_migration: roles: {}", e.what());
    jobs::task_status().append_log(std::string("Roles migration error: ") + e.what());
    return std::string("Roles migration error: ") + e.what();
  }
}

std::string migration_conflict(long long source_server_id, const std::string& source_db,
                               long long target_server_id, const std::string& target_db_name) {
  {
    std::lock_guard lock(g_busy_mutex);
    std::string busy = conflict_text(db_key(source_server_id, source_db), db_key(target_server_id, target_db_name));
    if (!busy.empty()) return busy;
  }
  if (jobs::target_claimed(jobs::server_claim_key(target_server_id), target_db_name))
    return jobs::TargetBusy(core::trim(target_db_name), server_name_or_id(target_server_id)).what();
  return {};
}

bool migration_runs_active() {
  std::lock_guard lock(g_busy_mutex);
  return !g_writing.empty();
}

const char* to_string(MigrationOutcome outcome) {
  switch (outcome) {
    case MigrationOutcome::completed: return "completed";
    case MigrationOutcome::refused: return "refused";
    case MigrationOutcome::stopped: return "stopped";
    case MigrationOutcome::failed: return "failed";
  }
  return "failed";
}

void set_migration_audit(MigrationAuditFn fn) {
  std::lock_guard lock(g_audit_mutex);
  g_audit = std::move(fn);
}

void migration_audit(const std::string& user, const std::string& action, const std::string& details, bool success) {
  MigrationAuditFn fn;
  {
    std::lock_guard lock(g_audit_mutex);
    fn = g_audit;
  }
  try {
    if (fn) {
      fn(user, action, details, success);
    } else {
      core::log_info("audit ({}{}): {}", action, success ? "" : ", failed", details);
    }
  } catch (const std::exception& e) {
    core::log_error("migration audit: {}", e.what());
  }
}

MigrationOutcome run_migration(const MigrationRequest& request) {
  MigrationOutcome outcome = MigrationOutcome::failed;
  bool history_written = false;
  try {
    repo::RepoThreadScope repo_scope;
    Run run(request);
    outcome = run.execute();
    history_written = run.history_written();
  } catch (const std::exception& e) {
    core::log_error("run_migration: {}", e.what());
    jobs::task_status().update({{"message", "❌ " + jobs::task_msg("Migration error: {details}", {{"details", e.what()}})},
                                {"running", false},
                                {"error", true}});
  } catch (...) {
    core::log_error("run_migration: unknown error");
    jobs::task_status().update({{"running", false}, {"error", true}});
  }
  // One history line per run, under the database it wrote. A refused run
  // wrote nothing: it is answered, and leaves no line.
  if (outcome == MigrationOutcome::refused || history_written) return outcome;
  try {
    const char* status = outcome == MigrationOutcome::completed ? "OK"
                         : outcome == MigrationOutcome::stopped ? "CANCELLED"
                                                                : "ERROR";
    jobs::log_history(kHistoryType, request.target_db_name, request.source_db, status, request.user);
  } catch (const std::exception& e) {
    core::log_error("run_migration: history: {}", e.what());
  }
  return outcome;
}

}  // namespace quorvane::pipelines
