// Job bodies of the manual operations.
#include "pipelines/backup_workers.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup.hpp"
#include "repo/repo_context.hpp"
#include "repo/server_records.hpp"
#include "reports/backup_report_seam.hpp"

namespace quorvane::pipelines {

namespace {

std::mutex g_seams;
RunRestoreFn g_run_restore;
DumpRolesFn g_dump_roles;
MigrationWorkerFn g_migration;
SerialMigrationWorkerFn g_serial_migration;

std::string cut(const std::string& text, std::size_t n) {
  const std::u32string u = core::utf8_to_u32(text);
  if (u.size() <= n) return text;
  return core::u32_to_utf8(std::u32string_view(u).substr(0, n));
}

std::optional<core::json> dump_roles(long long server_id, const std::optional<long long>& repository_id) {
  DumpRolesFn fn;
  {
    std::lock_guard lock(g_seams);
    fn = g_dump_roles;
  }
  if (!fn) throw core::RuntimeFailure("not built yet");
  return fn(server_id, repository_id);
}

// The bar of a server backup: the share of its databases that ran to
// their end, in whole percent.
int done_share(std::size_t finished, std::size_t total) {
  if (total == 0) return 100;
  return static_cast<int>(std::floor(static_cast<double>(finished) / static_cast<double>(total) * 100));
}

// The closing line of a server backup a stop ended, with what it had done.
std::string stopped_line(std::size_t total, long long ok, long long errors, long long stopped) {
  return "⛔️ " + jobs::task_msg(total == 1 ? "Backup of {n} database stopped (OK: {ok}, errors: {errors}, stopped: {stopped})"
                                           : "Backup of {n} databases stopped (OK: {ok}, errors: {errors}, stopped: {stopped})",
                                {{"n", std::to_string(total)},
                                 {"ok", std::to_string(ok)},
                                 {"errors", std::to_string(errors)},
                                 {"stopped", std::to_string(stopped)}});
}

}  // namespace

void set_run_restore(RunRestoreFn fn) {
  std::lock_guard lock(g_seams);
  g_run_restore = std::move(fn);
}
RunRestoreFn run_restore_seam() {
  std::lock_guard lock(g_seams);
  return g_run_restore;
}
void set_dump_roles(DumpRolesFn fn) {
  std::lock_guard lock(g_seams);
  g_dump_roles = std::move(fn);
}
void set_migration_workers(MigrationWorkerFn single, SerialMigrationWorkerFn serial) {
  std::lock_guard lock(g_seams);
  g_migration = std::move(single);
  g_serial_migration = std::move(serial);
}
MigrationWorkerFn run_then_roles_seam() {
  std::lock_guard lock(g_seams);
  return g_migration;
}
SerialMigrationWorkerFn run_serial_then_roles_seam() {
  std::lock_guard lock(g_seams);
  return g_serial_migration;
}

namespace {

std::mutex g_worker_start_hook_mutex;
std::function<void()> g_worker_start_hook;

std::function<void()> worker_start_hook() {
  std::lock_guard lock(g_worker_start_hook_mutex);
  return g_worker_start_hook;
}

}  // namespace

namespace detail {
void set_worker_start_hook(std::function<void()> hook) {
  std::lock_guard lock(g_worker_start_hook_mutex);
  g_worker_start_hook = std::move(hook);
}
}  // namespace detail

bool start_detached(std::function<void()> body) {
  try {
    if (auto hook = worker_start_hook()) {
      body = [hook = std::move(hook), inner = std::move(body)] {
        hook();
        inner();
      };
    }
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception& e) {
    core::log_error("cannot start worker thread: {}", e.what());
    return false;
  }
}

namespace {

// The warnings a backup's result carries: what failed after its archive was
// published.
std::vector<std::string> result_warnings(const core::json& result) {
  std::vector<std::string> out;
  if (const auto w = result.find("warnings"); w != result.end() && w->is_array())
    for (const auto& line : *w)
      if (line.is_string()) out.push_back(line.get<std::string>());
  return out;
}

}  // namespace

void run_single_backup(const SingleBackupJob& job) {
  repo::RepoThreadScope repo_scope;
  jobs::JobThreadScope job_scope(job.job_id);
  std::string final_status = "ok";
  try {
    BackupArgs args;
    args.db = job.db;
    args.user = job.user;
    if (job.server_id) args.server_id = *job.server_id;
    args.active_server_id = job.active_server_id;
    if (job.repository_id) args.repository_id = *job.repository_id;
    args.job_id = job.job_id;
    const auto result = run_backup(args);
    // The outcome is this run's own result: the shared task status may hold
    // another operation's error meanwhile.
    if (result) {
      jobs::set_job_details(job.job_id, jobs::backup_results_to_job_details(core::json::array({*result})));
      const bool ok = result->value("status", "") == "OK";
      jobs::JobUpdate u;
      u.progress = 100;
      u.phase = ok ? "done" : "error";
      u.done = 1;
      u.total = 1;
      u.ok = ok ? 1 : 0;
      u.errors = ok ? 0 : 1;
      if (ok) {
        // The run has logged its completion line into this job already,
        // with what failed after the archive was published.
        u.message = "✅ " + jobs::task_msg("Backup completed: {db}", {{"db", job.db}}) +
                    jobs::EndWarnings::sentence_of(result_warnings(*result));
      } else {
        std::string reason = result->value("compression_info", "");
        if (core::starts_with(reason, "ERROR: ")) reason = reason.substr(7);
        // The run has logged its failure line into this job already.
        u.message = "❌ " + jobs::task_msg("Backup error {db}: {details}", {{"db", job.db}, {"details", reason}});
      }
      jobs::touch_job(job.job_id, u);
      if (!ok) final_status = "error";
    } else {
      final_status = jobs::backup_cancel_requested(job.job_id) ? "cancelled" : "error";
    }
  } catch (const std::exception& e) {
    core::log_error("backup single: {}", e.what());
    final_status = "error";
  } catch (...) {
    core::log_error("backup single: unknown error");
    final_status = "error";
  }
  // A run that completed before the stop reached it stays "ok".
  if (final_status != "ok" && jobs::backup_cancel_requested(job.job_id)) final_status = "cancelled";
  jobs::release_job(job.job_id, final_status);
}

void run_all(const ServerBackupJob& job) {
  repo::RepoThreadScope repo_scope;
  // The job's progress is its count of databases, not one database's.
  jobs::JobThreadScope job_scope(job.job_id, false);
  auto& ts = jobs::task_status();
  std::string final_status = "ok";
  try {
    const auto start = std::chrono::steady_clock::now();
    core::json results = core::json::array();
    const std::size_t total = job.databases.size();
    bool stopped = false;
    for (std::size_t i = 0; i < total; ++i) {
      const std::string& db = job.databases[i];
      if (jobs::backup_cancel_requested(job.job_id)) {
        ts.update({{"message", "⛔️ " + jobs::task_msg("Operation cancelled by user.")}, {"error", true}});
        final_status = "cancelled";
        stopped = true;
        break;
      }
      BackupArgs args;
      args.db = db;
      args.user = job.user;
      args.server_id = job.server_id;
      if (job.repository_id && core::is_ascii_digits(core::trim(*job.repository_id))) {
        args.repository_id = *job.repository_id;
      }
      args.send_email_report = false;
      args.batch_mode = true;
      args.job_id = job.job_id;
      // The job's figures before the database's run, so that its record
      // shows the share done and the database under way (whose progress
      // the run's helpers give it) as the monitor shows them.
      jobs::touch_job(job.job_id, {.phase = std::string("backup"),
                                   .done = static_cast<long long>(i),
                                   .total = static_cast<long long>(total),
                                   .current_item = db,
                                   .item_progress = 0});
      bool stopped_here = false;
      if (auto r = run_backup(args); r && !r->empty()) {
        stopped_here = jobs::is_cancelled_result(*r);
        results.push_back(*r);
      }
      // A database the stop ended is not done: the bar stays where it stopped.
      const std::size_t finished = stopped_here ? i : i + 1;
      const int progress = done_share(finished, total);
      const std::string step = "📦 " + jobs::task_msg("Backup database {i}/{total}: {db}",
                                                      {{"i", std::to_string(i + 1)}, {"total", std::to_string(total)}, {"db", db}});
      ts.set("progress", progress);
      ts.set("message", step);
      jobs::JobUpdate moved;
      moved.progress = progress;
      moved.message = step;
      moved.done = static_cast<long long>(i + 1);
      moved.total = static_cast<long long>(total);
      moved.current_item = db;
      moved.phase = "backup";
      jobs::touch_job(job.job_id, moved);
    }
    if (!stopped) {
      // A stop during the last database starts no roles backup.
      if (job.include_roles_backup && !jobs::backup_cancel_requested(job.job_id)) {
        std::string engine = "postgres";
        if (const auto creds = repo::get_server_credentials(job.server_id)) {
          engine = core::ascii_lower(core::trim(creds->engine));
          if (engine.empty()) engine = "postgres";
        }
        if (engine != "postgres") {
          ts.append_log(jobs::task_msg("Roles backup is currently supported only for PostgreSQL server backups."));
        } else {
          try {
            std::optional<long long> rid;
            if (job.repository_id) rid = core::parse_id(*job.repository_id);
            const auto roles = dump_roles(job.server_id, rid);
            if (roles && roles->contains("path") && roles->at("path").is_string()) {
              ts.append_log(jobs::task_msg("Roles backup created: {path}", {{"path", roles->at("path").get<std::string>()}}));
            }
            if (roles && roles->contains("warnings") && roles->at("warnings").is_array()) {
              int n = 0;
              for (const auto& w : roles->at("warnings")) {
                if (n++ >= 5) break;
                ts.append_log(jobs::task_msg("Roles backup warning: {details}",
                                             {{"details", w.is_string() ? w.get<std::string>() : w.dump()}}));
              }
            }
          } catch (const std::exception& e) {
            core::log_warning("backup_server: roles backup error on server {}: {}", job.server_id, e.what());
            ts.append_log(jobs::task_msg("Roles backup failed: {details}", {{"details", cut(e.what(), 180)}}));
          }
        }
      }
      const double elapsed =
          std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 100) / 100;
      std::string report_mail_error, report_gotify_error;
      if (!results.empty()) {
        reports::BackupBatchReportRequest req;
        req.results = results;
        req.user = job.user;
        req.send_email_report = job.send_email_report;
        req.send_gotify_report = job.send_gotify_report;
        req.elapsed_sec = elapsed;
        req.lang = reports::get_report_language();
        req.filename_stem = "backup_server_" + job.server_id_text;
        try {
          req.title = config::get_text(req.lang, "Backup report server title", {{"server", job.server_name}});
        } catch (const std::exception&) {
          req.title = "Backup report server title";
        }
        req.email_subject_key = "Report subject backup server";
        req.email_body_key = "Report body backup server";
        req.server_id = job.server_id_text;
        req.repository_id = job.repository_id;
        req.server_name = job.server_name;
        const reports::ReportDelivery delivery = reports::finalize_backup_batch_report(req);
        report_mail_error = delivery.email_error;
        report_gotify_error = delivery.gotify_error;
      }
      long long ok = 0;
      long long stopped = 0;
      std::vector<std::string> failures;
      for (const auto& r : results) {
        if (r.value("status", "") == "OK") {
          ++ok;
          continue;
        }
        if (jobs::is_cancelled_result(r)) {
          ++stopped;
          continue;
        }
        std::string reason = r.value("compression_info", "");
        if (core::starts_with(reason, "ERROR: ")) reason = reason.substr(7);
        failures.push_back(r.value("db", "") + ": " + cut(reason, 300));
      }
      // A database whose backup gave no result at all counts as failed.
      for (std::size_t i = results.size(); i < total; ++i) failures.push_back(job.databases[i] + ": no result");
      std::string done;
      // The shared status the end sets with its message.
      core::json end_values;
      // One database reads in the singular; in Polish the counted form after
      // "Backup" is the genitive, which is the same for 2-4 and for 5 or more.
      const bool one = total == 1;
      // The share of the databases that ran to their end: all of them, but
      // for a stop, which shows where it stopped.
      const long long finished = static_cast<long long>(total) - stopped;
      if (stopped > 0) {
        // A stop is no failure: the line says what the run had done.
        done = stopped_line(total, ok, static_cast<long long>(failures.size()), stopped);
        end_values = {{"progress", done_share(static_cast<std::size_t>(finished), total)}, {"error", !failures.empty()}};
      } else if (failures.empty()) {
        done = "✅ " + jobs::task_msg(one ? "Backup of {n} database completed" : "Backup of {n} databases completed",
                                      {{"n", std::to_string(total)}});
        end_values = {{"progress", 100}};
      } else {
        done = "❌ " + jobs::task_msg(one ? "Backup of {n} database finished with errors ({errors}): {details}"
                                          : "Backup of {n} databases finished with errors ({errors}): {details}",
                                      {{"n", std::to_string(total)},
                                       {"errors", std::to_string(failures.size())},
                                       {"details", core::join(failures, "; ")}});
        end_values = {{"progress", 100}, {"error", true}};
      }
      // What failed after a database's archive was published is named
      // with the database.
      std::vector<std::string> warnings;
      for (const auto& r : results)
        for (const auto& line : result_warnings(r)) warnings.push_back(r.value("db", "") + ": " + line);
      if (!report_mail_error.empty()) {
        core::log_warning("backup_server: the report e-mail was not sent: {}", report_mail_error);
        warnings.push_back(jobs::task_msg("The report e-mail was not sent: {details}", {{"details", cut(report_mail_error, 300)}}));
      }
      if (!report_gotify_error.empty()) {
        core::log_warning("backup_server: the Gotify report was not sent: {}", report_gotify_error);
        warnings.push_back(jobs::task_msg("The Gotify report was not sent: {details}", {{"details", report_gotify_error}}));
      }
      if (!warnings.empty()) done += jobs::EndWarnings::sentence_of(warnings);
      // The final message and its line reach the job's row in one write,
      // with the end they tell: a kill from here on leaves that end.
      end_values["message"] = done;
      end_values["running"] = false;
      ts.update_and_log(end_values, done);
      jobs::JobUpdate u;
      u.message = done;
      u.progress = done_share(static_cast<std::size_t>(finished), total);
      u.phase = "done";
      u.done = stopped > 0 ? finished : static_cast<long long>(results.size());
      u.total = static_cast<long long>(total);
      u.ok = ok;
      // A database whose backup gave no result at all counts as an error:
      // the job never ends "ok" with fewer results than databases.
      u.errors = static_cast<long long>(total) - ok - stopped;
      jobs::touch_job(job.job_id, u);
      jobs::set_job_details(job.job_id, jobs::backup_results_to_job_details(results));
      final_status = stopped > 0 ? "cancelled" : ok != static_cast<long long>(total) ? "error" : "ok";
    } else {
      // Stopped before a database: what was done, the rest stopped.
      const jobs::ResultCounts counts = jobs::count_results(results);
      const std::string done =
          stopped_line(total, counts.ok, counts.errors, static_cast<long long>(total) - counts.ok - counts.errors);
      ts.update({{"message", done}, {"error", counts.errors > 0}});
      ts.append_log(done);
      jobs::JobUpdate u;
      u.message = done;
      u.done = counts.ok + counts.errors;
      u.total = static_cast<long long>(total);
      u.ok = counts.ok;
      u.errors = counts.errors;
      jobs::touch_job(job.job_id, u);
      jobs::set_job_details(job.job_id, jobs::backup_results_to_job_details(results));
    }
  } catch (const std::exception& e) {
    core::log_error("Błąd wykonania backupu z serwera {}: {}", job.server_id_text, e.what());
    try {
      const std::string msg = "❌ " + jobs::task_msg("Backup execution error: {details}", {{"details", e.what()}});
      // The message is the run's last line: the job is told both through
      // its scope.
      ts.update_and_log({{"error", true}, {"message", msg}}, msg);
      jobs::JobUpdate u;
      u.phase = "error";
      jobs::touch_job(job.job_id, u);
    } catch (...) {
    }
    final_status = "error";
  } catch (...) {
    final_status = "error";
  }
  // A run that completed before the stop reached it stays "ok".
  if (final_status != "ok" && jobs::backup_cancel_requested(job.job_id)) final_status = "cancelled";
  jobs::release_job(job.job_id, final_status);
}

void run_restore_job(const RestoreJob& job) {
  repo::RepoThreadScope repo_scope;
  jobs::JobThreadScope job_scope(job.job_id);
  std::string final_status = "error";
  try {
    const auto fn = run_restore_seam();
    if (!fn) throw core::RuntimeFailure("not built yet");
    if (fn(job.args)) final_status = "ok";
  } catch (const std::exception& e) {
    core::log_error("restore job {}: {}", job.job_id, e.what());
  } catch (...) {
    core::log_error("restore job {}: unknown error", job.job_id);
  }
  // A run that completed before the stop reached it stays "ok".
  if (final_status != "ok" && jobs::backup_cancel_requested(job.job_id)) final_status = "cancelled";
  jobs::release_job(job.job_id, final_status);
}

namespace {

// `single`: the job's counters are the one database's (a series keeps its
// own as it goes).
template <typename Worker, typename Args>
void run_migration_body(const std::string& job_id, const char* what, Worker (*seam)(), const Args& args,
                        bool single) {
  repo::RepoThreadScope repo_scope;
  std::string final_status = "error";
  {
    jobs::JobThreadScope job_scope(job_id);
    try {
      const auto fn = seam();
      if (!fn) throw core::RuntimeFailure("not built yet");
      const MigrationOutcome outcome = fn(args);
      if (outcome == MigrationOutcome::completed) final_status = "ok";
      if (outcome == MigrationOutcome::stopped) final_status = "cancelled";
      if (single && outcome != MigrationOutcome::stopped) {
        const bool ok = outcome == MigrationOutcome::completed;
        jobs::touch_job(job_id, {.done = 1, .ok = ok ? 1 : 0, .errors = ok ? 0 : 1});
      }
    } catch (const std::exception& e) {
      core::log_error("{} job {}: {}", what, job_id, e.what());
    } catch (...) {
      core::log_error("{} job {}: unknown error", what, job_id);
    }
  }
  // A run that completed before the stop reached it stays "ok".
  if (final_status == "error" && jobs::backup_cancel_requested(job_id)) final_status = "cancelled";
  jobs::release_job(job_id, final_status);
}

}  // namespace

void run_migration_job(const MigrationJob& job) {
  run_migration_body(job.job_id, "migration", &run_then_roles_seam, job.args, true);
}

void run_serial_migration_job(const SerialMigrationJob& job) {
  run_migration_body(job.job_id, "serial migration", &run_serial_then_roles_seam, job.args, false);
}

}  // namespace quorvane::pipelines
