#include "jobs/job_recovery.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "appdb/pg.hpp"
#include "config/staging.hpp"
#include "config/translations.hpp"
#include "core/json_read.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/job_values.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "repo/record_id.hpp"
#include "repo/server_records.hpp"
#include "repo/upload_leftovers.hpp"

namespace quorvane::jobs {

namespace {

// A process at a token's pid that started more than this after the token
// was taken is another process: the clock ticks of its start and the boot
// time are coarse, and the token is taken as the program loads.
constexpr double kTokenStartTolerance = 5.0;

struct ProcessStat {
  char state = '?';
  std::optional<double> started_at;  // epoch seconds
};

// The boot time of this host (epoch seconds) as /proc/stat gives it.
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  std::string line;
  for (int n = 0; n < 4096 && std::getline(in, line); ++n) {
    if (line.rfind("btime ", 0) != 0) continue;
    const auto v = core::parse_python_int(core::trim(line.substr(6)));
    if (v && *v > 0) return static_cast<double>(*v);
    return std::nullopt;
  }
  return std::nullopt;
}

// The state and start of process `pid` from /proc/<pid>/stat; nothing when
// it cannot be read (no such process, or no /proc).
std::optional<ProcessStat> process_stat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The command name is in parentheses and may hold anything: the fields
  // start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; f.size() < 20 && fields >> field;) f.push_back(std::move(field));
  if (f.empty() || f[0].size() != 1) return std::nullopt;
  ProcessStat out;
  out.state = f[0][0];
  // Field 22 of the line (the 20th after the name): clock ticks since boot.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (f.size() == 20 && ticks_per_second > 0) {
    const auto ticks = core::parse_python_int(f[19]);
    const auto boot = boot_time();
    if (ticks && *ticks >= 0 && boot) out.started_at = *boot + static_cast<double>(*ticks) / ticks_per_second;
  }
  return out;
}

using values::is_empty;
using values::member;

constexpr const char* kInterrupted = "Interrupted (application restarted before the job finished)";
constexpr const char* kInterruptedSuffix = " — interrupted (application restarted before the job finished)";

std::mutex g_report_mutex;
TestRestoreReportFunction g_report_function;  // guarded by g_report_mutex

std::optional<double> real_cell(const appdb::PgResult& r, std::size_t i, std::size_t c) {
  const auto& cell = r.at(i, c);
  if (!cell) return std::nullopt;
  return std::stod(*cell);
}

// The pid namespace part of a process token ("<pid>-<start>-<namespace>");
// empty for a token without one (an older version wrote it).
std::string pid_space_of(const std::string& token) {
  const auto first = token.find('-');
  if (first == std::string::npos) return {};
  const auto second = token.find('-', first + 1);
  return second == std::string::npos ? std::string() : token.substr(second + 1);
}

// The wall-clock time (epoch seconds) a process token was taken at; none
// for a token without one.
std::optional<double> token_time_of(const std::string& token) {
  const auto first = token.find('-');
  if (first == std::string::npos) return std::nullopt;
  const auto second = token.find('-', first + 1);
  const auto us =
      core::parse_python_int(token.substr(first + 1, second == std::string::npos ? second : second - first - 1));
  if (!us || *us <= 0) return std::nullopt;
  return static_cast<double>(*us) / 1e6;
}

// Whether the process that wrote a row runs on this host now: told by its
// pid only in the pid space it was counted in (a console of the same host
// name in another container is judged by its heartbeat), and never for an
// earlier process of this one's pid.
std::optional<bool> writer_runs_here(const std::string& owner_host, const std::string& owner_process,
                                     std::optional<double> heard_at) {
  if (owner_host.empty() || owner_host != process_host() || owner_process.empty()) return std::nullopt;
  const std::string pid_space = pid_space_of(owner_process);
  if (!pid_space.empty() && pid_space != pid_space_of(process_token())) return std::nullopt;
  const auto pid = core::parse_python_int(owner_process.substr(0, owner_process.find('-')));
  return pid && process_of_token_runs(owner_process, heard_at) && *pid != ::getpid();
}

// Whether a running row was left behind by an earlier process (and may be
// closed), judged from what the row says about its writer.
bool row_is_stale(const std::string& id, std::optional<double> started_at, std::optional<double> heartbeat_at,
                  std::optional<double> elapsed, const std::string& owner_host, const std::string& owner_process,
                  const std::vector<std::string>& running_here, double now) {
  if (std::find(running_here.begin(), running_here.end(), id) != running_here.end()) return false;
  if (!owner_process.empty() && owner_process == process_token()) return false;
  // A row without a writer's mark (an older version wrote it) that started
  // after this process did belongs to a live console.
  if (owner_process.empty() && started_at && *started_at >= process_started_at()) return false;
  if (writer_runs_here(owner_host, owner_process, heartbeat_at) == false) return true;
  std::optional<double> beat = heartbeat_at;
  if (!beat && started_at) beat = *started_at + elapsed.value_or(0.0);
  if (!beat) return true;
  return *beat < now - JOB_STALE_HEARTBEATS * JOB_PERSIST_INTERVAL;
}

// The staging files a row names, kept only where they lie right inside this
// process's staging folder, and the run folders it names: the work folders
// of test restores and test databases right inside it and the folders right
// inside its restore and migration folders. A row's text never removes
// anything else.
std::vector<std::filesystem::path> staging_files_of(const std::optional<std::string>& staging_json) {
  std::vector<std::filesystem::path> out;
  if (!staging_json || staging_json->empty()) return out;
  const core::json list = core::read_json(*staging_json).value_or(core::json());
  if (!list.is_array()) return out;
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(config::app_temp_root(), ec);
  if (ec || root.empty()) return out;
  for (const auto& entry : list) {
    if (!entry.is_string()) continue;
    const auto path = std::filesystem::path(entry.get<std::string>()).lexically_normal();
    if (!path.is_absolute()) continue;
    const auto parent = std::filesystem::weakly_canonical(path.parent_path(), ec);
    if (ec) continue;
    if (path.filename().empty() || path.filename() == "." || path.filename() == "..") continue;
    // Files right inside the staging folder; folders only as run folders of
    // the restore and migration folders, never those folders themselves.
    const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
    if (parent == root) {
      const std::string name = path.filename().string();
      if (folder && name.rfind("qv_testrestore_", 0) != 0 && name.rfind("qv_testdb_", 0) != 0) continue;
    } else if (parent != root / "restore" && parent != root / "migration") {
      continue;
    }
    out.push_back(path);
  }
  return out;
}

constexpr const char* kRolesPartKey = "roles_part";

bool is_roles_part_item(const core::json& item) { return item.is_object() && item.contains(kRolesPartKey); }

// The partial roles dump files a row names, kept only where the name has
// the shape of one: an absolute, normal path ROOT/roles/<date>/<label>/
// roles_*.sql.part whose folders are reached through no link. Whether it is
// a regular file is checked when it is removed.
std::vector<std::filesystem::path> roles_parts_of(const std::optional<std::string>& staging_json) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  if (!staging_json || staging_json->empty()) return out;
  const core::json list = core::read_json(*staging_json).value_or(core::json());
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    if (!is_roles_part_item(entry) || !entry[kRolesPartKey].is_string()) continue;
    const fs::path path(entry[kRolesPartKey].get<std::string>());
    if (!path.is_absolute() || path.lexically_normal() != path) continue;
    const std::string name = path.filename().string();
    if (name.rfind("roles_", 0) != 0 || !core::ends_with(name, ".sql.part")) continue;
    const fs::path label = path.parent_path();
    if (label.parent_path().parent_path().filename() != "roles" || label.filename().empty() ||
        label.parent_path().filename().empty())
      continue;
    std::error_code ec;
    if (fs::weakly_canonical(label, ec) != label || ec) continue;
    out.push_back(path);
  }
  return out;
}

// At most this many remote entries are taken from one row, and the sweep
// spends at most this long on them in all: it runs on the heartbeat's
// thread, which must keep the live jobs' rows fresh.
constexpr std::size_t kLeftoversPerRow = 32;
constexpr auto kLeftoverBudget = std::chrono::seconds(12);
// How long a finished row of another host may still have a thread of its
// process waiting to drop the databases it names: longer than such a thread
// waits for their server.
constexpr auto kHandedOnDropSpan = std::chrono::minutes(11);
// How long a row a sweep closed stays that sweep's to settle: longer than
// the sweep's budget and the step in hand at its end.
constexpr double kClosingSweepSpan = 60.0;
// How long staged work must have lain unchanged before a sweep removes it
// as an earlier run's.
constexpr double kOwnStagingQuietSeconds = 120.0;

// A remote entry and the job whose row named it.
struct JobLeftover {
  repo::UploadLeftover leftover;
  std::string job_id;
};

// The remote entries of a row's staging list (what an upload cut off by a
// killed process left in a repository). They name repositories, not files
// of this host, so every closed row's entries count.
std::vector<JobLeftover> upload_leftovers_of(const std::string& job_id,
                                             const std::optional<std::string>& staging_json) {
  std::vector<JobLeftover> out;
  if (!staging_json || staging_json->empty()) return out;
  const core::json list = core::read_json(*staging_json).value_or(core::json());
  if (!list.is_array()) return out;
  std::size_t seen = 0;
  for (const auto& entry : list) {
    if (!entry.is_object() || is_database_staging_item(entry) || is_roles_part_item(entry)) continue;
    if (++seen > kLeftoversPerRow) {
      core::log_warning("Staging list of an interrupted job names more than {} remote entries; the rest stay",
                        kLeftoversPerRow);
      break;
    }
    if (auto leftover = repo::parse_upload_leftover(entry)) {
      out.push_back({std::move(*leftover), job_id});
    } else {
      core::log_warning("Staging entry of an interrupted job not understood; left alone");
    }
  }
  return out;
}

// A database entry of a row's staging list, as it stands there and as read.
struct RowDatabase {
  core::json item;
  DatabaseLeftover leftover;
};

// The databases a row's staging list names (what a run that created them
// left when it was killed), at most kLeftoversPerRow of them.
std::vector<RowDatabase> database_leftovers_of(const std::optional<std::string>& staging_json) {
  std::vector<RowDatabase> out;
  if (!staging_json || staging_json->empty()) return out;
  const core::json list = core::read_json(*staging_json).value_or(core::json());
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    if (!is_database_staging_item(entry)) continue;
    if (out.size() == kLeftoversPerRow) {
      core::log_warning("Staging list of an interrupted job names more than {} databases; the rest stay",
                        kLeftoversPerRow);
      break;
    }
    if (auto leftover = parse_database_leftover(entry)) {
      out.push_back({entry, std::move(*leftover)});
    } else {
      core::log_warning("Database entry of an interrupted job not understood; left alone");
    }
  }
  return out;
}

// A row's database entries, with the row's id and when its run started.
struct RowDatabases {
  LeftoverRow row;
  std::vector<RowDatabase> databases;
  // The row's run had written its final message, which tells its targets:
  // a target filled again adds nothing to it.
  bool ended = false;
};

// The status a running row's end_status column tells, when it is one a run
// ends with; empty otherwise (the run had not written its final message).
std::string told_end_status(const std::string& column) {
  return column == "ok" || column == "error" || column == "cancelled" ? column : std::string();
}

// The phase of a row closed as its final message tells.
std::string ended_phase(const std::string& status) {
  return status == "cancelled" ? "cancelled" : status == "ok" ? "done" : "error";
}

// Puts `item` back on job `job_id`'s stored staging list when it is not
// there (a finished row's list is cleared before its entries are tried).
void keep_stored_staging_entry(const std::string& job_id, const core::json& item) {
  try {
    appdb::PgConnection conn = appdb::app_db_connect(APP_DB_CONNECT_TIMEOUT);
    conn.begin();
    const auto r = conn.exec("SELECT staging_json FROM operation_jobs WHERE id = $1 FOR UPDATE", {job_id});
    if (r.rows() == 0) {
      conn.commit();
      return;
    }
    core::json list = r.at(0, 0) ? core::read_json(*r.at(0, 0)).value_or(core::json()) : core::json();
    if (!list.is_array()) list = core::json::array();
    if (std::find(list.begin(), list.end(), item) == list.end()) {
      list.push_back(item);
      conn.exec("UPDATE operation_jobs SET staging_json = $1 WHERE id = $2",
                {list.dump(-1, ' ', false, core::json::error_handler_t::replace), job_id});
    }
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("operation_jobs: staging list of job {} not updated: {}", job_id, e.what());
  }
}

// Settles one entry while holding the claim of its database, so that no
// run fills that name between the proof's check and the drop; a name that
// a run holds is left for the next sweep (nothing when the claim was
// refused).
std::optional<LeftoverOutcome> remove_claimed_leftover(const DatabaseLeftover& leftover, const LeftoverRow& row) {
  std::optional<TargetClaim> claim;
  try {
    const std::string server =
        leftover.server_id ? repo::get_server_name(repo::RecordId(*leftover.server_id)).value_or("?") : "?";
    claim.emplace(server_claim_key(leftover.server_id), leftover.database, server, "sweep:" + row.job_id);
  } catch (const TargetBusy& busy) {
    core::log_info("Database {} of interrupted job {} is the target of a running operation; left for the next sweep",
                   leftover.database, row.job_id);
    return std::nullopt;
  } catch (const std::exception& e) {
    core::log_warning("Database {} of interrupted job {}: {}", leftover.database, row.job_id, e.what());
    return std::nullopt;
  }
  return remove_database_leftover(leftover, row);
}

// Drops the databases of each closed row that are still the ones its run
// made, takes each entry off the row once it is settled (dropped, not there,
// or left), and adds what became of them to the row's message, within the
// sweep's time budget (shared with the upload leftovers that follow); the
// live jobs keep their heartbeats in between. A database a running
// operation claims stays on its row for the next sweep.
void remove_database_leftovers(const std::vector<RowDatabases>& rows, std::chrono::steady_clock::time_point deadline) {
  for (const auto& [row, leftovers, ended] : rows) {
    const std::string& id = row.job_id;
    // A swap that went through while its copies were gone by the sweep
    // (the previous copy's DROP may finish after its run was killed): the
    // target is told replaced once, unless a dropped previous copy told it.
    std::vector<std::string> replaced_told;
    std::vector<std::pair<std::string, std::string>> replaced_seen;  // target, sentence
    for (std::size_t i = 0; i < leftovers.size(); ++i) {
      if (std::chrono::steady_clock::now() >= deadline) {
        core::log_warning("Databases of interrupted job {}: no time left, {} not dropped", id, leftovers.size() - i);
        break;
      }
      const auto claimed = remove_claimed_leftover(leftovers[i].leftover, row);
      if (!claimed) {
        keep_stored_staging_entry(id, leftovers[i].item);
        continue;
      }
      const LeftoverOutcome& outcome = *claimed;
      // Each sentence once: a sweep of another console may have told it.
      const bool told_by_end = ended && leftovers[i].leftover.role == "refill";
      if (!outcome.sentence.empty() && !told_by_end) add_to_ended_job_message(id, core::trim(outcome.sentence));
      const DatabaseLeftover& leftover = leftovers[i].leftover;
      if (leftover.role == "old" && outcome.end == LeftoverEnd::dropped) replaced_told.push_back(leftover.target);
      const bool seen = std::any_of(replaced_seen.begin(), replaced_seen.end(),
                                    [&](const auto& told) { return told.first == leftover.target; });
      if (outcome.end == LeftoverEnd::absent && !seen) {
        if (std::string sentence = swap_went_through_sentence(leftover); !sentence.empty())
          replaced_seen.emplace_back(leftover.target, std::move(sentence));
      }
      if (outcome.end != LeftoverEnd::failed) drop_stored_staging_entry(id, leftovers[i].item);
      for (const auto& live : active_job_ids()) maybe_persist_running_job(live);
    }
    for (const auto& [target, sentence] : replaced_seen)
      if (std::find(replaced_told.begin(), replaced_told.end(), target) == replaced_told.end())
        add_to_ended_job_message(id, sentence);
  }
}

// Each leftover once: a failure is logged and not tried again, since the
// row that named it is closed now. Between two removals the rows of this
// process's live jobs get the heartbeats that fall due: the sweep holds up
// the heartbeat's thread, and a row left without one for the stale span
// would be closed, and its upload removed, by another console's sweep.
void remove_upload_leftovers(const std::vector<JobLeftover>& leftovers,
                             std::chrono::steady_clock::time_point deadline) {
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    if (std::chrono::steady_clock::now() >= deadline) {
      core::log_warning("Upload leftovers of interrupted jobs: no time left, {} not removed", leftovers.size() - i);
      return;
    }
    repo::remove_upload_leftover(leftovers[i].leftover, leftovers[i].job_id);
    for (const auto& id : active_job_ids()) maybe_persist_running_job(id);
  }
}

// The paths on a staging list, as they stand there.
std::vector<std::filesystem::path> listed_paths(const core::json& list) {
  std::vector<std::filesystem::path> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    if (entry.is_string() && !entry.get<std::string>().empty()) out.emplace_back(entry.get<std::string>());
  return out;
}

std::vector<std::filesystem::path> listed_paths(const std::optional<std::string>& staging_json) {
  if (!staging_json || staging_json->empty()) return {};
  return listed_paths(core::read_json(*staging_json).value_or(core::json()));
}

// Removes the staged work of this console's earlier runs: what lies in its
// staging folder from before this process started, unchanged for a while,
// that no job holds (this process's running jobs, and the live running
// rows of the table, `held`, so that a console sharing the folder keeps
// its work). A process that was killed leaves its run folders, whoever
// closed their rows; its children ended with it.
void remove_own_unheld_staging(std::vector<std::filesystem::path> held) {
  try {
    for (const auto& id : active_job_ids()) {
      const auto record = active_job(id);
      if (!record) continue;
      for (auto& path : listed_paths(values::member(*record, "staging"))) held.push_back(std::move(path));
    }
    const double changed_before = std::min(process_started_at(), now_epoch() - kOwnStagingQuietSeconds);
    config::remove_unheld_staging(held, changed_before);
  } catch (const std::exception& e) {
    core::log_warning("Staged work of earlier runs: {}", e.what());
  }
}

// A roles dump's partial file goes only as a regular file: a link, a
// folder or anything else of that name stays.
void remove_roles_parts(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) continue;
    if (std::filesystem::remove(path, ec)) {
      core::log_info("Removed partial roles dump of an interrupted job: {}", path.string());
    } else if (ec) {
      core::log_warning("Partial roles dump of an interrupted job not removed: {}: {}", path.string(), ec.message());
    }
  }
}

void remove_staging_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    // A run folder goes with its content; a link is removed, never followed.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
      if (std::filesystem::remove_all(path, ec) > 0 && !ec) {
        core::log_info("Removed staging folder of an interrupted job: {}", path.string());
      } else if (ec) {
        core::log_warning("Staging folder of an interrupted job not removed: {}: {}", path.string(), ec.message());
      }
      continue;
    }
    ec.clear();
    if (std::filesystem::remove(path, ec)) {
      core::log_info("Removed staging file of an interrupted job: {}", path.string());
    } else if (ec) {
      core::log_warning("Staging file of an interrupted job not removed: {}: {}", path.string(), ec.message());
    }
  }
}

// When the process of a stale row was last heard of: its last heartbeat,
// else its start plus the time it had run, never before its start nor after
// `now`.
double last_heard_of(std::optional<double> started_at, std::optional<double> heartbeat_at,
                     std::optional<double> elapsed, double now) {
  std::optional<double> beat = heartbeat_at;
  if (!beat && started_at) beat = *started_at + elapsed.value_or(0.0);
  if (!beat || !std::isfinite(*beat)) return now;
  double ended = *beat;
  if (started_at && std::isfinite(*started_at)) ended = std::max(ended, *started_at);
  return std::min(ended, now);
}

// The history line of a run that a killed process left: the kinds that
// write history lines as they end, under the database the run worked on.
struct HistoryLine {
  std::string type, db, file, user;
  std::string status = "INTERRUPTED";
};

std::optional<HistoryLine> interrupted_history_line(const appdb::PgResult& r, std::size_t i) {
  static const std::pair<const char*, const char*> kTypes[] = {{"backup", "Backup"},
                                                               {"server_backup", "Backup"},
                                                               {"restore", "Restore"},
                                                               {"test_database", "CreateTestDB"},
                                                               {"migration", "Migration"}};
  const std::string kind = r.at(i, 14).value_or("");
  const char* type = nullptr;
  for (const auto& [k, t] : kTypes)
    if (kind == k) type = t;
  if (!type) return std::nullopt;
  HistoryLine line;
  line.type = type;
  line.db = r.at(i, 15).value_or("");
  if (line.db.empty()) {
    // The first database of the job's scope.
    const core::json scope = core::read_json(r.at(i, 16).value_or("")).value_or(core::json());
    if (scope.is_array() && !scope.empty() && scope[0].is_object()) {
      const core::json dbs = scope[0].value("databases", core::json());
      if (dbs.is_array() && !dbs.empty() && dbs.back().is_string()) line.db = dbs.back().get<std::string>();
    }
  }
  line.file = "-";
  const core::json details = core::read_json(r.at(i, 3).value_or("")).value_or(core::json());
  if (details.is_array() && !details.empty() && details[0].is_object()) {
    const core::json file = details[0].value("file", core::json());
    if (file.is_string() && !file.get<std::string>().empty()) line.file = file.get<std::string>();
  }
  line.user = r.at(i, 17).value_or("");
  if (line.user.empty()) line.user = "system";
  return line;
}

// Names in its job's record each archive that a killed upload had placed
// under its final name before the run could record it (the entry named the
// final name right before the rename, the link or the object's PUT): the
// detail row the run would have written joins the row's details, and the
// history line names the file. What was not placed (a private file still
// there, an object not written) is removed with the other leftovers.
void record_placed_uploads(const std::vector<JobLeftover>& leftovers, const std::vector<core::json>& closed_rows,
                           std::vector<std::optional<HistoryLine>>& lines,
                           std::chrono::steady_clock::time_point deadline) {
  for (const JobLeftover& item : leftovers) {
    if (item.leftover.final_name.empty()) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      core::log_warning("Archives of interrupted uploads: no time left to look for them");
      return;
    }
    std::size_t k = 0;
    while (k < closed_rows.size() && values::text(closed_rows[k][0]) != item.job_id) ++k;
    if (k == closed_rows.size()) continue;
    core::json details = core::json::array();
    if (closed_rows[k][3].is_string())
      details = core::read_json(closed_rows[k][3].get<std::string>()).value_or(core::json::array());
    if (!details.is_array()) details = core::json::array();
    const bool named = std::any_of(details.begin(), details.end(), [&](const core::json& d) {
      return d.is_object() && d.value("file", core::json()) == item.leftover.final_name;
    });
    if (named || !repo::upload_was_placed(item.leftover, item.job_id)) continue;
    details.push_back(item.leftover.row);
    try {
      appdb::PgConnection conn = appdb::app_db_connect(APP_DB_CONNECT_TIMEOUT);
      conn.exec("UPDATE operation_jobs SET details_json = $1 WHERE id = $2",
                {details.dump(-1, ' ', false, core::json::error_handler_t::replace), item.job_id});
    } catch (const std::exception& e) {
      core::log_warning("The archive {} of interrupted job {} was not recorded: {}", item.leftover.final_name,
                        item.job_id, e.what());
      continue;
    }
    if (k < lines.size() && lines[k] && lines[k]->file == "-") lines[k]->file = item.leftover.final_name;
    core::log_info("Recorded the archive that interrupted job {} had placed: {}", item.job_id,
                   item.leftover.final_name);
  }
}

// The archive row of a backup's details: the detail row its run wrote once
// the archive was placed whole (or that recovery wrote for a placement the
// job's list proved whole), else nothing.
std::optional<core::json> kept_archive_row(const core::json& details) {
  if (!details.is_array()) return std::nullopt;
  for (const auto& d : details) {
    if (!d.is_object()) continue;
    const core::json file = member(d, "file");
    const std::string status = core::ascii_upper(values::text(member(d, "status")));
    if (file.is_string() && !file.get<std::string>().empty() && status != "CANCELLED" && status != "ERROR") return d;
  }
  return std::nullopt;
}

// Closes as kept the row of each backup a kill interrupted after its archive
// was placed whole (its details name the archive: its run noted it once
// placed, or record_placed_uploads proved the placement by its size or
// identity): the backup is there and usable, so the row reads "ok" with a
// message that says so and why the run did not finish, and its history
// line reads OK. Any other row stays interrupted.
void keep_placed_backups(const std::vector<core::json>& closed_rows, const std::vector<std::string>& kinds,
                         const std::vector<bool>& ended, std::vector<std::optional<HistoryLine>>& lines) {
  for (std::size_t k = 0; k < closed_rows.size(); ++k) {
    if (k >= kinds.size() || kinds[k] != "backup" || (k < ended.size() && ended[k])) continue;
    const std::string id = values::text(closed_rows[k][0]);
    try {
      appdb::PgConnection conn = appdb::app_db_connect(APP_DB_CONNECT_TIMEOUT);
      conn.begin();
      const auto r = conn.exec(
          "SELECT details_json, log_json, message FROM operation_jobs WHERE id = $1 AND status = 'error' "
          "AND phase = 'interrupted' FOR UPDATE",
          {id});
      if (r.rows() == 0) {
        conn.commit();
        continue;
      }
      const auto archive = kept_archive_row(core::read_json(r.at(0, 0).value_or("")).value_or(core::json()));
      if (!archive) {
        conn.commit();
        continue;
      }
      const std::string db = values::text(member(*archive, "db"));
      const std::string file = values::text(member(*archive, "file"));
      const std::string message = values::cut_code_points(
          "✅ " + task_msg("Backup completed: {db}", {{"db", db}}) +
              EndWarnings::sentence_of({task_msg(
                  "The application restarted before the run was finished: the archive {file} was stored whole and "
                  "is kept.",
                  {{"file", file}})}),
          JOB_MESSAGE_MAX);
      core::json log = core::read_json(r.at(0, 1).value_or("")).value_or(core::json::array());
      if (!log.is_array()) log = core::json::array();
      // The interrupted line recovery wrote goes: the kept one ends the log.
      if (!log.empty() && log.back() == core::json(r.at(0, 2).value_or(""))) log.erase(log.end() - 1);
      end_log_on_message(log, message);
      conn.exec("UPDATE operation_jobs SET status = 'ok', phase = 'done', message = $1, log_json = $2 WHERE id = $3",
                {message, log.dump(-1, ' ', false, core::json::error_handler_t::replace), id});
      conn.commit();
      if (k < lines.size() && lines[k]) {
        lines[k]->status = "OK";
        if (lines[k]->file == "-") lines[k]->file = file;
      }
      core::log_info("Interrupted backup job {} kept its archive {}", id, file);
    } catch (const std::exception& e) {
      core::log_warning("The kept archive of interrupted job {} was not recorded: {}", id, e.what());
    }
  }
}

}  // namespace

bool process_of_token_runs(const std::string& token, std::optional<double> heard_at) {
  const auto pid = core::parse_python_int(token.substr(0, token.find('-')));
  if (!pid || *pid <= 0 || *pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not reaped (a killed console handed
  // to an init that does not reap) still answers kill().
  const auto stat = process_stat(static_cast<long>(*pid));
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  // A process at that pid that started after the writer was last heard of
  // (its token taken, or a later heartbeat of its own: a wall clock set
  // forward since a live writer's start moves that start as read here)
  // took the pid over.
  std::optional<double> last = token_time_of(token);
  if (last && heard_at && std::isfinite(*heard_at)) last = std::max(*last, *heard_at);
  return !(last && stat->started_at && *stat->started_at > *last + kTokenStartTolerance);
}

core::json roles_part_staging_entry(const std::string& path) { return {{kRolesPartKey, path}}; }

void set_test_restore_report_function(TestRestoreReportFunction function) {
  std::lock_guard lock(g_report_mutex);
  g_report_function = std::move(function);
}

int finalize_stale_running_operation_jobs() {
  try {
    const double now = now_epoch();
    const std::vector<std::string> running_here = active_job_ids();
    std::vector<core::json> closed_rows;
    std::vector<double> closed_ends;  // when each closed row's process was last heard of
    std::vector<std::filesystem::path> staging_to_remove;
    std::vector<std::filesystem::path> roles_parts_to_remove;
    std::vector<JobLeftover> leftovers_to_remove;
    std::vector<RowDatabases> databases_to_drop;
    std::vector<std::optional<HistoryLine>> interrupted_lines;
    std::vector<bool> closed_ended;  // each closed row's run had written its final message
    std::vector<std::string> closed_kinds;  // each closed row's kind
    std::vector<std::filesystem::path> held_by_live_rows;
    long long count = 0;
    {
      appdb::PgConnection conn = appdb::app_db_connect(APP_DB_CONNECT_TIMEOUT);
      conn.begin();
      const auto r = conn.exec(
          "SELECT id, label, plan_id, details_json, started_at, done, total, ok_count, error_count, heartbeat_at, "
          "owner_host, owner_process, elapsed_sec, staging_json, kind, current_item, scope_json, started_by, "
          "message, log_json, end_status "
          "FROM operation_jobs "
          "WHERE status = 'running' AND finished_at IS NULL FOR UPDATE");
      for (std::size_t i = 0; i < r.rows(); ++i) {
        const std::string id = r.at(i, 0).value_or("");
        if (!row_is_stale(id, real_cell(r, i, 4), real_cell(r, i, 9), real_cell(r, i, 12), r.at(i, 10).value_or(""),
                          r.at(i, 11).value_or(""), running_here, now)) {
          for (auto& path : listed_paths(r.at(i, 13))) held_by_live_rows.push_back(std::move(path));
          continue;
        }
        // The job's time ends where its process was last heard of, not at
        // the restart that found it.
        const double ended =
            last_heard_of(real_cell(r, i, 4), real_cell(r, i, 9), real_cell(r, i, 12), now);
        // The message tells the interruption, and so does the log's last
        // line, whole. A run killed once it had written its final message
        // ended as that message tells: its row is closed so.
        const std::string told = r.at(i, 18).value_or("");
        const std::string end_status = told.empty() ? std::string() : told_end_status(r.at(i, 20).value_or(""));
        const bool ended_run = !end_status.empty();
        const std::string message =
            ended_run ? told
                      : values::cut_code_points(told.empty() ? std::string(kInterrupted) : told + kInterruptedSuffix,
                                                JOB_MESSAGE_MAX);
        core::json log = core::read_json(r.at(i, 19).value_or("")).value_or(core::json::array());
        end_log_on_message(log, message);
        const auto update = conn.exec(
            "UPDATE operation_jobs SET status = $6, phase = $7, message = $1, log_json = $2, "
            "finished_at = $3::double precision, "
            "elapsed_sec = GREATEST(0, CAST($3::double precision - COALESCE(started_at, $3::double precision) AS "
            "INTEGER)), heartbeat_at = $5::double precision, end_status = NULL "
            "WHERE id = $4 AND status = 'running' AND finished_at IS NULL",
            {message, log.dump(-1, ' ', false, core::json::error_handler_t::replace), fmt::format("{:.6f}", ended), id,
             fmt::format("{:.6f}", now), ended_run ? end_status : std::string("error"),
             ended_run ? ended_phase(end_status) : std::string("interrupted")});
        if (update.affected() <= 0) continue;
        // An ended run wrote its own history line and report.
        interrupted_lines.push_back(ended_run ? std::nullopt : interrupted_history_line(r, i));
        closed_ended.push_back(ended_run);
        closed_kinds.push_back(r.at(i, 14).value_or(""));
        count += update.affected();
        // Staging files are local: only this host's own rows name files
        // here.
        const std::string owner_host = r.at(i, 10).value_or("");
        if (owner_host.empty() || owner_host == process_host()) {
          for (const auto& path : staging_files_of(r.at(i, 13))) staging_to_remove.push_back(path);
          for (auto& path : roles_parts_of(r.at(i, 13))) roles_parts_to_remove.push_back(std::move(path));
        }
        for (auto& leftover : upload_leftovers_of(id, r.at(i, 13))) leftovers_to_remove.push_back(std::move(leftover));
        if (auto databases = database_leftovers_of(r.at(i, 13)); !databases.empty())
          databases_to_drop.push_back({{id, real_cell(r, i, 4)}, std::move(databases), ended_run});
        core::json row = core::json::array();
        row.push_back(id);
        row.push_back(r.at(i, 1) ? core::json(*r.at(i, 1)) : core::json());
        row.push_back(r.at(i, 2) ? core::json(std::stoll(*r.at(i, 2))) : core::json());
        row.push_back(r.at(i, 3) ? core::json(*r.at(i, 3)) : core::json());
        const auto started = real_cell(r, i, 4);
        row.push_back(started ? core::json(*started) : core::json());
        closed_rows.push_back(std::move(row));
        closed_ends.push_back(ended);
      }
      // A finished row whose list still names databases: a clean-up handed
      // on to a thread of a process that has ended since, an earlier one of
      // this host or one of another host that would have given up by now
      // (this process's own threads drop theirs, and a live console of this
      // host its own). A row written lately (a sweep that closes a row
      // stamps its heartbeat) is still its writer's to settle. Each is
      // tried once, as a closed row's.
      const double handed_on_before = now - std::chrono::duration<double>(kHandedOnDropSpan).count();
      const auto finished = conn.exec(
          "SELECT id, staging_json, started_at, owner_host, owner_process, finished_at, heartbeat_at "
          "FROM operation_jobs WHERE finished_at IS NOT NULL AND staging_json IS NOT NULL "
          "AND owner_process IS DISTINCT FROM $1 AND (owner_host = $2 OR finished_at < $3::double precision) "
          "FOR UPDATE",
          {process_token(), process_host(), fmt::format("{:.6f}", handed_on_before)});
      for (std::size_t i = 0; i < finished.rows(); ++i) {
        const std::string id = finished.at(i, 0).value_or("");
        const bool closed_here = std::any_of(closed_rows.begin(), closed_rows.end(),
                                             [&](const core::json& closed) { return values::text(closed[0]) == id; });
        const auto stamped = real_cell(finished, i, 6);
        if (!closed_here && stamped && *stamped >= now - kClosingSweepSpan) continue;
        const auto finished_at = real_cell(finished, i, 5);
        if ((!finished_at || *finished_at >= handed_on_before) &&
            writer_runs_here(finished.at(i, 3).value_or(""), finished.at(i, 4).value_or(""), stamped) == true)
          continue;
        // A row closed above is this sweep's already: what it could not
        // settle now is tried once more by the next one.
        if (std::any_of(databases_to_drop.begin(), databases_to_drop.end(),
                        [&](const auto& closed) { return closed.row.job_id == id; }))
          continue;
        conn.exec("UPDATE operation_jobs SET staging_json = NULL WHERE id = $1", {id});
        if (auto databases = database_leftovers_of(finished.at(i, 1)); !databases.empty())
          databases_to_drop.push_back({{id, real_cell(finished, i, 2)}, std::move(databases)});
      }
      conn.commit();
    }
    const auto deadline = std::chrono::steady_clock::now() + kLeftoverBudget;
    record_placed_uploads(leftovers_to_remove, closed_rows, interrupted_lines, deadline);
    keep_placed_backups(closed_rows, closed_kinds, closed_ended, interrupted_lines);
    for (const auto& line : interrupted_lines) {
      if (!line) continue;
      try {
        log_history(line->type, line->db, line->file, line->status, line->user);
      } catch (const std::exception& e) {
        core::log_warning("history line of an interrupted job: {}", e.what());
      }
    }
    remove_staging_files(staging_to_remove);
    remove_roles_parts(roles_parts_to_remove);
    remove_own_unheld_staging(held_by_live_rows);
    remove_database_leftovers(databases_to_drop, deadline);
    remove_upload_leftovers(leftovers_to_remove, deadline);
    // The closed rows join the recent jobs the pages and the dashboard read,
    // with their final message: a row the periodic sweep closes is no
    // different from one closed at start-up. They join as a job that ends
    // now does, at the head of the list, though their time ended earlier
    // than that of jobs other consoles finished since.
    std::vector<core::json> closed_jobs;
    for (const auto& row : closed_rows) {
      if (auto stored = get_operation_job_from_db(values::text(row[0]))) {
        core::json meta = operation_job_row_to_meta(*stored);
        meta["listed"] = now;
        closed_jobs.push_back(std::move(meta));
      }
    }
    if (!closed_jobs.empty()) merge_recent_jobs(closed_jobs);
    if (count > 0) {
      core::log_warning("operation_jobs: oznaczono {} zadań przerwanych restartem", count);
      for (std::size_t k = 0; k < closed_rows.size(); ++k) {
        const core::json& row = closed_rows[k];
        if (closed_ended[k]) continue;
        try {
          emit_partial_test_restore_report_from_stale_job(row, closed_ends[k]);
        } catch (const std::exception& e) {
          const std::string id = row.empty() ? "?" : values::text(row[0]);
          core::log_warning("partial test-restore report for interrupted job {}: {}", id, e.what());
        }
      }
    }
    return static_cast<int>(count);
  } catch (const std::exception& e) {
    core::log_warning("finalize stale operation_jobs: {}", e.what());
    return 0;
  }
}

void emit_partial_test_restore_report_from_stale_job(const core::json& row, double finished_at) {
  if (!row.is_array() || row.size() < 5) return;
  const core::json job_id = row[0];
  const core::json label = row[1];
  const core::json plan_id = row[2];
  const core::json details_raw = row[3];
  const core::json started = row[4];

  core::json details;
  if (details_raw.is_string()) {
    details = core::read_json(details_raw.get<std::string>()).value_or(core::json::array());
  } else {
    details = is_empty(details_raw) ? core::json::array() : details_raw;
  }
  if (!details.is_array() || details.empty()) return;
  const core::json sample = details[0].is_object() ? details[0] : core::json::object();
  if (is_empty(member(sample, "target_db")) && is_empty(member(sample, "db"))) return;
  const bool any_reportable = std::any_of(details.begin(), details.end(), [](const core::json& e) {
    if (!e.is_object()) return false;
    const core::json s = member(e, "status");
    // A database a stop ended is nothing to report, in either stored form.
    if (is_cancelled_result(e)) return false;
    return s.is_string() && (s == "OK" || s == "ERROR" || s == "NO_BACKUP" || s == "SKIPPED");
  });
  if (!any_reportable) return;

  core::json rows = core::json::array();
  for (const auto& e : details) {
    if (!e.is_object()) continue;
    const auto or_fallback = [&](const char* key, const char* fallback) {
      const core::json v = member(e, key);
      return is_empty(v) ? core::json(fallback) : v;
    };
    core::json partial = core::json::object();
    partial["db"] = or_fallback("db", "");
    partial["target_db"] = or_fallback("target_db", "");
    partial["file"] = or_fallback("file", "-");
    partial["status"] = or_fallback("status", "ERROR");
    core::json detail = or_fallback("detail", "");
    if (detail.is_string()) detail = values::cut_code_points(detail.get<std::string>(), 800);
    partial["detail"] = detail;
    partial["cleaned_up"] = false;
    rows.push_back(std::move(partial));
  }
  const double start = is_empty(started) ? finished_at : values::number(started);
  TestRestoreReportOptions options;
  options.send_email_report = false;
  options.elapsed = std::max(0.0, finished_at - start);
  options.lang = config::DEFAULT_LANGUAGE;
  const std::string plan_name =
      core::trim(is_empty(label) ? "plan-" + values::text(plan_id) : values::text(label));
  options.plan_name = plan_name + " (interrupted)";
  options.plan_id = plan_id.is_null() ? 0 : values::whole(plan_id);
  options.send_gotify_report = false;

  TestRestoreReportFunction report;
  {
    std::lock_guard lock(g_report_mutex);
    report = g_report_function;
  }
  if (!report) {
    throw core::RuntimeFailure("test-restore reports are not available: no report function is installed");
  }
  report(rows, "system", options);
  core::log_info("Wrote partial test-restore report for interrupted job {} ({} DBs)", values::text(job_id),
                 rows.size());
}

void hydrate_recent_jobs_from_db() {
  try {
    finalize_stale_running_operation_jobs();
    const auto rows = list_operation_jobs_from_db(RECENT_JOBS_MAX, 0);
    std::vector<core::json> loaded;
    loaded.reserve(rows.size());
    for (const auto& row : rows) loaded.push_back(operation_job_row_to_meta(row));
    merge_recent_jobs(loaded);
    if (!loaded.empty()) core::log_info("operation_jobs: wczytano {} zakończonych zadań z historii", loaded.size());
  } catch (const std::exception& e) {
    core::log_warning("hydrate recent jobs: {}", e.what());
  }
}

}  // namespace quorvane::jobs
