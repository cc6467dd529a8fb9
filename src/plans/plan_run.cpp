// Plan run body: set-up, the two modes, the error path and the completion.
#include "plans/plan_run.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <date/date.h>

#include "appdb/pg.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/gotify.hpp"
#include "notify/webhook_alerts.hpp"
#include "pipelines/backup.hpp"
#include "pipelines/roles.hpp"
#include "plans/plan_start.hpp"
#include "plans/plan_steps.hpp"
#include "reports/operation_reports.hpp"

namespace quorvane::plans {

namespace {

// Guards g_services, which stays null until first use. Readers get a copy made under this lock, so
// replacing or resetting the services never changes the copy a run is already working with.
std::mutex g_services_mutex;
std::unique_ptr<PlanRunServices> g_services;

// An empty or unset "lang" in the shared task status falls back to the default language, so
// callers can pass the result straight to config::get_text.
std::string lang_or_default() {
  auto lang = jobs::task_status().get_string("lang");
  return lang.empty() ? std::string(config::DEFAULT_LANGUAGE) : lang;
}

// Cuts by code points, not bytes, so a multi-byte character in an error text is never split in the
// middle.
std::string first_chars(const std::string& text, std::size_t n) { return notify::first_code_points(text, n); }

// ---- Delayed status clean-ups ----

struct CleanupThreads {
  // Protects stopping and threads. pending is also changed to its lower value under it at a
  // thread's end, which keeps waiters on cv from missing the change.
  std::mutex mutex;
  // Serves two kinds of waiter: clean-up threads sleeping out their delay, and
  // wait_for_plan_cleanups waiting for pending to reach 0. Each wakes the other with notify_all,
  // so both wait with a predicate.
  std::condition_variable cv;
  // Set only by the destructor. It shortens the delay of sleeping threads but does not cancel
  // their clean-up: they wake and clear the plan id at once.
  bool stopping = false;
  // Each thread with its "ended" flag; ended ones are joined at the next
  // start, so the list stays short.
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  // Clean-ups announced but not yet done. It is raised before the thread exists and lowered after
  // the clearing was tried, whether that worked or threw.
  std::atomic<int> pending{0};
  // At process end the destructor must not sit out the delays. It sets the flag, wakes the
  // sleepers and joins them. The lock is released before the joins because each thread takes the
  // same mutex again to finish.
  ~CleanupThreads() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads)
      if (t.first.joinable()) t.first.join();
  }
};

// A function-local static is built at first use, with thread-safe initialisation, so the list is
// not even created in a process that never ends a plan.
CleanupThreads& cleanups() {
  static CleanupThreads c;
  return c;
}

// Clears the plan's id and name from the task status after the delay, on a thread of its own, so
// the caller returns at once. Failing to start the thread is logged and not thrown, because the
// plan's run is already over at this point.
void start_clear_plan_id(int plan_id, std::chrono::milliseconds delay) {
  auto& c = cleanups();
  std::lock_guard lock(c.mutex);
  for (auto it = c.threads.begin(); it != c.threads.end();) {
    // Only threads whose flag is set are joined here. Joining one that still sleeps would hold the
    // caller, and the mutex, for the rest of its delay.
    if (it->second->load()) {
      if (it->first.joinable()) it->first.join();
      it = c.threads.erase(it);
    } else {
      ++it;
    }
  }
  // Counted before the thread starts, so wait_for_plan_cleanups cannot see 0 between the start and
  // the count. The catch block below takes it back when the start fails.
  c.pending.fetch_add(1);
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The thread shares the ended flag by shared_ptr, so the flag outlives whichever of list entry
    // and thread goes first. The object c is captured by reference, which holds because its
    // destructor joins the threads.
    c.threads.emplace_back(std::thread([plan_id, delay, &c, ended] {
                             try {
                               std::unique_lock wait_lock(c.mutex);
                               // The predicate sends the thread back to sleep when another
                               // clean-up's notify_all wakes it. It goes on only when the full
                               // delay has passed or stopping is set.
                               c.cv.wait_for(wait_lock, delay, [&c] { return c.stopping; });
                               // Released before clearing, since clear_plan_id_now takes the plan
                               // status mutex. Holding both would tie the two locks together and
                               // block other clean-ups meanwhile.
                               wait_lock.unlock();
                               clear_plan_id_now(plan_id);
                             } catch (const std::exception& e) {
                               core::log_warning("clear_plan_id: {}", e.what());
                             } catch (...) {
                             }
                             {
                               // Under the lock: a waiter between its test
                               // and its sleep must not miss the wake-up.
                               std::lock_guard done_lock(c.mutex);
                               c.pending.fetch_sub(1);
                             }
                             c.cv.notify_all();
                             // The very last step, after the thread's final use of the mutex. That
                             // is why the loop above may join a thread flagged as ended while
                             // holding the lock without a deadlock.
                             ended->store(true);
                           }),
                           ended);
  } catch (const std::exception& e) {
    c.pending.fetch_sub(1);
    core::log_warning("clear_plan_id: could not start the clean-up thread: {}", e.what());
  }
}

// ---- Default services ----

void default_stamp_last_run(int plan_id) {
  auto conn = appdb::app_db_connect(5);
  // Floored to whole seconds so the format prints no fraction. The clock's time is written as UTC
  // without a zone mark, and the column value is to be read that way.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  conn.query("UPDATE backup_plans SET last_run_at = $1::timestamp WHERE id=$2", date::format("%Y-%m-%d %H:%M:%S", now),
             plan_id);
}

}  // namespace

// ---- Services ----

PlanRunServices default_plan_run_services() {
  // Starts from the step services and fills in those that reach the pipelines, the reports and the
  // application database. The lambdas only translate between the plan's request types and those of
  // the pipelines, so a run can be driven with other implementations through
  // set_plan_run_services.
  PlanRunServices s = detail::default_step_services();
  s.run_backup = [](const BackupRequest& request) -> core::json {
    pipelines::BackupArgs args;
    args.db = request.db;
    args.user = request.user;
    // An absent id becomes a default-built RecordId and not a number such as 0, so "no server" and
    // "no repository" stay distinct from a real id.
    args.server_id = request.server_id ? repo::RecordId(*request.server_id) : repo::RecordId();
    args.repository_id = request.repository_id ? repo::RecordId(*request.repository_id) : repo::RecordId();
    args.send_email_report = request.send_email_report;
    args.batch_mode = request.batch_mode;
    // The adapter is set only when there is a callback to call, and it holds its own copy. The
    // pipeline's message is optional while the plan's callback takes a plain string, so a missing
    // one arrives as "".
    if (request.progress_callback) {
      args.progress_callback = [cb = request.progress_callback](int pct, const std::optional<std::string>& message) {
        cb(pct, message.value_or(""));
      };
    }
    if (!request.job_id.empty()) args.job_id = request.job_id;
    auto result = pipelines::run_backup(args);
    // A backup that gives no result is handed on as an empty object, so callers always receive
    // JSON. Without a status of its own it does not count as OK in failed_databases.
    return result ? *result : core::json::object();
  };
  // Reads the loose JSON options into the typed ones, each with a default for a missing key. A
  // report that could not be delivered comes back as an error text, which is thrown as its own
  // exception type so the run can word the matching warning.
  s.finalize_test_restore_report = [](const core::json& results, const std::string& user, const ReportOptions& o) {
    reports::TestRestoreOptions options;
    options.send_email_report = o.value("send_email_report", false);
    options.elapsed = o.value("elapsed", 0.0);
    options.lang = o.value("lang", "");
    options.plan_name = o.value("plan_name", "");
    options.plan_id = o.value("plan_id", 0LL);
    options.server_id = o.value("server_id", core::json());
    options.repository_id = o.value("repository_id", core::json());
    // The plan runs below do not pass this key, so it stays false for them. They send their own
    // Gotify message with the counts of the run.
    options.send_gotify_report = o.value("send_gotify_report", false);
    const auto written = reports::finalize_test_restore_report(results, user, options);
    if (written && !written->email_error.empty()) throw ReportEmailNotSent(written->email_error);
    if (written && !written->gotify_error.empty()) throw ReportGotifyNotSent(written->gotify_error);
  };
  s.finalize_backup_batch_report = [](const core::json& results, const std::string& user, const ReportOptions& o) {
    reports::BackupBatchOptions options;
    options.send_email_report = o.value("send_email_report", false);
    options.elapsed = o.value("elapsed", 0.0);
    options.lang = o.value("lang", "");
    options.filename_stem = o.value("filename_stem", "");
    options.title = o.value("title", "");
    options.email_subject_key = o.value("email_subject_key", "");
    options.email_body_key = o.value("email_body_key", "");
    options.server_id = o.value("server_id", core::json());
    options.repository_id = o.value("repository_id", core::json());
    options.send_gotify_report = o.value("send_gotify_report", false);
    // The name travels as an extra field and only when it is a string, so a null or missing name
    // adds no entry.
    if (o.contains("plan_name") && o["plan_name"].is_string())
      options.extra.emplace_back("plan_name", o["plan_name"].get<std::string>());
    const auto written = reports::finalize_backup_batch_report(results, user, options);
    if (written && !written->email_error.empty()) throw ReportEmailNotSent(written->email_error);
    if (written && !written->gotify_error.empty()) throw ReportGotifyNotSent(written->gotify_error);
  };
  s.get_report_language = [] { return reports::get_report_language(); };
  s.dump_roles = [](ServerId server_id, RepoId repository_id) -> core::json {
    auto dump = pipelines::dump_roles(server_id ? repo::RecordId(*server_id) : repo::RecordId(),
                                      repository_id ? repo::RecordId(*repository_id) : repo::RecordId());
    // No dump gives an empty object, so a caller can tell it from a real one by the missing
    // "path".
    if (!dump) return core::json::object();
    return {{"path", dump->path}, {"warnings", dump->warnings}, {"engine", dump->engine}};
  };
  s.stamp_last_run = &default_stamp_last_run;
  return s;
}

// Builds the defaults on first use and returns a copy made under the lock. Callers may keep and
// call that copy without locking.
PlanRunServices plan_run_services() {
  std::lock_guard lock(g_services_mutex);
  if (!g_services) g_services = std::make_unique<PlanRunServices>(default_plan_run_services());
  return *g_services;
}

// Takes effect for later calls of plan_run_services; copies already handed out keep the former
// functions.
void set_plan_run_services(PlanRunServices services) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::make_unique<PlanRunServices>(std::move(services));
}

// Drops the current set, so the next plan_run_services call builds the defaults anew.
void reset_plan_run_services() {
  std::lock_guard lock(g_services_mutex);
  g_services.reset();
}

// ---- Percentages ----

long long plan_progress(long long finished, long long total, long long when_empty) {
  if (total == 0) return when_empty;
  return static_cast<long long>(std::trunc(static_cast<double>(finished) / static_cast<double>(total) * 100.0));
}

int item_percent(std::optional<double> pct) {
  if (!pct || !std::isfinite(*pct) || *pct == 0) return 0;
  double cut = std::trunc(*pct);
  if (cut < 0) return 0;
  if (cut > 100) return 100;
  return static_cast<int>(cut);
}

// Adds the current item's part to the finished ones. With 1 of 4 finished and the next at 50, (1 +
// 0.5) / 4 gives 37.5, cut to 37. A run without items shows the item's own percentage.
long long overall_percent(long long base, int item, long long total) {
  if (total == 0) return item;
  return static_cast<long long>(
      std::trunc((static_cast<double>(base) + item / 100.0) / static_cast<double>(total) * 100.0));
}

// Picks the server to restore onto: first the entry for the source server's engine type, then
// "__default__", else none. An empty map returns before the engine is looked up. The caller turns
// "none" into an error for that database and goes on with the others.
std::optional<long long> test_target_server_for_source(ServerId source_server_id,
                                                       const std::map<std::string, long long>& target_map,
                                                       const PlanRunServices& services) {
  if (target_map.empty()) return std::nullopt;
  auto engine = detail::server_engine_type(source_server_id, services);
  if (engine) {
    auto it = target_map.find(*engine);
    if (it != target_map.end()) return it->second;
  }
  auto def = target_map.find("__default__");
  if (def != target_map.end()) return def->second;
  return std::nullopt;
}

// Compares the id under the plan status lock before removing anything. A delayed clean-up may run
// when another plan has taken the status over, and that plan's id and name must stay. A missing or
// non-integer id is left alone as well.
void clear_plan_id_now(int plan_id) {
  std::lock_guard lock(detail::plan_status_mutex());
  auto current = jobs::task_status().get("plan_id");
  if (current.is_number_integer() && current.get<long long>() == plan_id) {
    jobs::task_status().remove("plan_id");
    jobs::task_status().remove("plan_name");
  }
}

// Waits out the delays, since it does not set stopping. Joining with the lock held is fine here:
// once pending is 0, no thread needs the mutex again and only its last few steps remain.
void wait_for_plan_cleanups() {
  auto& c = cleanups();
  std::unique_lock lock(c.mutex);
  c.cv.wait(lock, [&c] { return c.pending.load() == 0; });
  for (auto& t : c.threads)
    if (t.first.joinable()) t.first.join();
  c.threads.clear();
}

// ---- The run ----

namespace {

// Has the fields of a restore result, with "-" for the file since none was used. Databases that
// never reached the restore thus still fill a row in the details and the report.
core::json test_restore_error_record(const std::string& db, const std::string& suffix, const std::string& detail) {
  core::json r = core::json::object();
  r["db"] = db;
  r["target_db"] = db + suffix;
  r["file"] = "-";
  r["status"] = "ERROR";
  r["detail"] = detail;
  return r;
}

// The databases that failed: neither OK nor ended by a stop.
std::vector<core::json> failed_databases(const core::json& results) {
  // Feeds the webhook alert. A result that is no JSON object counts as failed too and is listed
  // under an empty name, so the list has one entry per failure.
  std::vector<core::json> items;
  for (const auto& r : results)
    if (!(r.is_object() && r.value("status", "") == "OK") && !jobs::is_cancelled_result(r))
      items.push_back(r.is_object() ? r.value("db", "") : "");
  return items;
}

// The closing line of a run a stop ended, with what it had done.
std::string stopped_message(const std::string& plan_name, const jobs::ResultCounts& counts) {
  return "⛔️ " + jobs::task_msg("Plan {plan_name} stopped (OK: {ok}, errors: {errors}, stopped: {stopped})",
                                {{"plan_name", plan_name},
                                 {"ok", std::to_string(counts.ok)},
                                 {"errors", std::to_string(counts.errors)},
                                 {"stopped", std::to_string(counts.cancelled)}});
}

// The counts of a plan's results as its end tells them: a stop that applies
// now (one that came before the run's last look) counts every database
// without a result of its own as stopped, so that the final message and the
// status say the same thing.
jobs::ResultCounts end_counts(const core::json& results, const std::string& job_id, long long total) {
  // With 5 databases, 2 ok and 1 failed, a stop gives at least 5 - 2 - 1 = 2 stopped, even if no
  // result says so. When each database already has its own ok or error the difference is 0, so a
  // late stop does not turn a finished run into a stopped one.
  jobs::ResultCounts counts = jobs::count_results(results);
  if (jobs::backup_cancel_requested(job_id))
    counts.cancelled = std::max<long long>(counts.cancelled, total - counts.ok - counts.errors);
  return counts;
}

// A suffix that is empty or only blanks would leave the test database with the name of the source,
// so "_test" takes its place. Any other suffix is used as given, untrimmed.
std::string effective_suffix(const std::string& suffix) {
  return core::trim(suffix).empty() ? std::string("_test") : suffix;
}

// Restores the plan's databases one after another and keeps one result per database, whether it
// was restored, failed or was stopped. From these it builds the details, the report, the alerts
// and the final message. The outcome goes back through finish_status; an exception that leaves
// this function is handled by run_plan as a failed run.
void run_test_restore_mode(const PlanRunContext& ctx, const PlanRunServices& services, double start_time,
                           std::string& finish_status) {
  const std::string lang = lang_or_default();
  const std::string suffix = effective_suffix(ctx.test_db_suffix);
  core::json test_results = core::json::array();
  const long long total = static_cast<long long>(ctx.db_pairs.size());
  jobs::touch_job(ctx.job_id, {.progress = 0, .phase = "test_restore", .done = 0, .total = total});
  jobs::maybe_persist_running_job(ctx.job_id, true);

  const auto& repos = ctx.repositories_for_plan;
  for (long long idx = 0; idx < total; ++idx) {
    const auto& pair = ctx.db_pairs[static_cast<std::size_t>(idx)];
    // A stop that came too late for the database before holds for this
    // one; one that comes too late for this one stops those that follow.
    jobs::leave_point_of_no_return_of(ctx.job_id);
    // True for each database but the last: with 3 of them the calls pass true, true, false.
    jobs::note_series_goes_on_of(ctx.job_id, idx + 1 < total);
    // The loop goes on after a stop instead of breaking off. Each remaining database then gets its
    // own CANCELLED row, and the results still match ctx.db_pairs in number and order.
    if (jobs::backup_cancel_requested(ctx.job_id)) {
      // Borrows the fields of the error record and overwrites the status, so the row is not listed
      // as an error.
      core::json stopped = test_restore_error_record(pair.db, suffix, "CANCELLED");
      stopped["status"] = "CANCELLED";
      test_results.push_back(std::move(stopped));
      continue;
    }
    std::string message = "🔄 " + jobs::task_msg("Plan {plan_name}: test restore {idx}/{total} – {db}",
                                                 {{"plan_name", ctx.plan_name},
                                                  {"idx", std::to_string(idx + 1)},
                                                  {"total", std::to_string(total)},
                                                  {"db", pair.db}});
    // Counts only the databases before this one. At the third of five, idx is 2 and the bar starts
    // at 40; the step's own progress is added by the callback further down.
    long long progress = plan_progress(idx, total, 0);
    jobs::task_status().set("message", message);
    jobs::task_status().set("progress", progress);
    jobs::touch_job(ctx.job_id, {.message = message,
                                 .progress = progress,
                                 .phase = "test_restore",
                                 .done = idx,
                                 .total = total,
                                 .current_item = pair.db,
                                 .item_progress = 0,
                                 .log_line = message});
    // Repositories are taken in turn: with two of them, databases 0, 1, 2 use repositories 0, 1,
    // 0. The empty test also keeps the modulo from dividing by zero.
    RepoId repo_id_for_db = repos.empty() ? RepoId{} : repos[static_cast<std::size_t>(idx) % repos.size()];
    std::string sel_mode = "latest";
    std::optional<std::string> sel_point;
    // Only a manual plan may choose its backup. Other schedule types keep "latest" without a
    // point, whatever the context holds in those two fields.
    if (ctx.schedule_type == "manual") {
      sel_mode = ctx.test_backup_selection.empty() ? std::string("latest") : ctx.test_backup_selection;
      sel_point = ctx.test_backup_point;
    }
    auto target_sid = test_target_server_for_source(pair.server_id, ctx.test_target_servers_map, services);
    core::json result;
    // Neither a missing target nor the id 0 names a server, so no restore is tried. The database
    // gets an error record with the engine in capitals, or "?" when it is unknown, and the loop
    // continues.
    if (!target_sid || *target_sid == 0) {
      auto engine = detail::server_engine_type(pair.server_id, services);
      result = test_restore_error_record(
          pair.db, suffix,
          config::get_text(lang, "Missing test target server for engine: {engine}",
                           {{"engine", core::ascii_upper(engine.value_or("?"))}}));
    } else {
      TestRestoreRequest request;
      request.db = pair.db;
      request.source_server_id = pair.server_id;
      request.repo_id = repo_id_for_db;
      request.target_server_id = target_sid;
      request.suffix = suffix;
      request.cleanup = ctx.test_cleanup;
      request.backup_selection = sel_mode;
      request.backup_point = sel_point;
      request.progress_callback = detail::make_db_progress(ctx.job_id, total, idx, pair.db);
      std::string job_id = ctx.job_id;
      // Holds its own copy of the job id, so the check does not depend on ctx. It lets a restore
      // in progress ask about a stop, which the test at the top of the loop could only see before
      // the next database.
      request.cancel_check = [job_id] { return jobs::backup_cancel_requested(job_id); };
      request.job_id = ctx.job_id;
      result = services.run_test_restore_single(request, services);
    }
    test_results.push_back(result);
    const auto so_far = jobs::count_results(test_results);
    // Replaces the details with those of the results so far, so the job shows finished databases
    // while later ones are still running.
    jobs::set_job_details(ctx.job_id, jobs::test_restore_results_to_job_details(test_results));
    // Missing status, other status and a result that is no object all count as not ok.
    bool ok = result.is_object() && result.value("status", "") == "OK";
    jobs::touch_job(ctx.job_id, {.progress = plan_progress(idx + 1, total, 0),
                                 .done = idx + 1,
                                 .total = total,
                                 .ok = so_far.ok,
                                 .errors = so_far.errors,
                                 .item_progress = ok ? 100 : 0});
    jobs::maybe_persist_running_job(ctx.job_id, true);
    std::string target_db = result.is_object() ? result.value("target_db", "") : "";
    if (ok) {
      // The translated text is passed as an argument and not as the format string, so braces in a
      // database name or an error detail are not read as placeholders.
      core::log_info("{}", config::get_text(lang, "Test restore of {db} to {target_db}: OK",
                                            {{"db", pair.db}, {"target_db", target_db}}));
    } else {
      std::string det = result.is_object() && result.contains("detail") && result["detail"].is_string()
                            ? result["detail"].get<std::string>()
                            : "";
      core::log_warning("{}", config::get_text(lang, "Test restore of {db} to {target_db}: FAILED – {detail}",
                                               {{"db", pair.db}, {"target_db", target_db}, {"detail", det}}));
    }
  }

  // Seconds rounded to two decimals: 12.3456 becomes 12.35.
  double elapsed = std::round((jobs::now_epoch() - start_time) * 100.0) / 100.0;
  // Looked up once and used for the message, the status and the alerts, so a stop that arrives
  // during the report does not make them disagree.
  const auto counts = end_counts(test_results, ctx.job_id, total);
  const long long success_count = counts.ok;
  const long long error_count = counts.errors;
  // Needed although the loop sets the details too: the branch for stopped databases skips that
  // step, so their rows reach the job only here.
  jobs::set_job_details(ctx.job_id, jobs::test_restore_results_to_job_details(test_results));
  // Each database's result is in: what fails from here on (a clean-up, the
  // report) is a warning, named in the final message.
  jobs::EndWarnings warnings("Test restore plan " + ctx.plan_name);
  if (ctx.test_cleanup) {
    // Only verified databases are looked at, and a result without "cleaned_up" counts as removed.
    // The warning shows the clean-up note, or the name of the test database if there is none.
    for (const auto& r : test_results)
      if (r.is_object() && r.value("status", "") == "OK" && r.value("cleaned_up", true) == false)
        warnings.add("The test database was not removed: {details}",
                     r.value("cleanup_note", r.value("target_db", "")));
  }
  // The two delivery failures are caught by type ahead of the general handler, so each gets its
  // own wording. None of them changes the counts, and so the outcome of the verified databases
  // stands.
  try {
    std::string report_lang = services.get_report_language();
    services.finalize_test_restore_report(test_results, ctx.user,
                                          {{"send_email_report", ctx.send_email_report},
                                           {"elapsed", elapsed},
                                           {"lang", report_lang},
                                           {"plan_name", ctx.plan_name},
                                           {"plan_id", ctx.plan_id},
                                           {"server_id", ctx.server_id ? core::json(*ctx.server_id) : core::json()},
                                           {"repository_id",
                                            ctx.repository_id ? core::json(*ctx.repository_id) : core::json()}});
  } catch (const ReportEmailNotSent& e) {
    warnings.add("The report e-mail was not sent: {details}", first_chars(e.what(), 300));
  } catch (const ReportGotifyNotSent& e) {
    warnings.add("The Gotify report was not sent: {details}", first_chars(e.what(), 300));
  } catch (const std::exception& e) {
    warnings.add("The report was not completed: {details}", e.what());
  }
  // A run without databases sends nothing. The text says "stopped" as soon as one database was
  // stopped, while the title and the priority depend on errors alone.
  if (!test_results.empty() && ctx.send_gotify_report) {
    std::string glang = lang_or_default();
    std::string msg = config::get_text(
        glang,
        counts.cancelled > 0
            ? "Test restore plan '{name}' stopped. Verified: {total}, OK: {success}, errors: {errors}, stopped: "
              "{stopped}."
            : "Test restore plan '{name}' completed. Verified: {total}, OK: {success}, errors: {errors}.",
        {{"name", ctx.plan_name},
         {"total", std::to_string(test_results.size())},
         {"success", std::to_string(success_count)},
         {"errors", std::to_string(error_count)},
         {"stopped", std::to_string(counts.cancelled)}});
    const bool sent = error_count > 0 ? services.send_gotify_notification("Quorvane – Test Restore ERROR", msg, 8)
                                      : services.send_gotify_notification("Quorvane – Test Restore", msg, nullptr);
    // As a lost e-mail, a lost message is told in the run's own end.
    if (!sent && reports::gotify_configured())
      warnings.add("The Gotify report was not sent: {details}",
                   "the Gotify server did not take the message (the log tells why)");
  }
  // The alert is a side message: if sending it throws, the run's result and final message must
  // still be written, so the exception ends here.
  if (error_count > 0) {
    try {
      services.send_webhook_alert("high",
                                  "Test restore plan '" + ctx.plan_name + "' errors=" + std::to_string(error_count),
                                  failed_databases(test_results));
    } catch (...) {
    }
  }
  // Errors and a stop are told apart on purpose. With 2 ok, 1 failed and 1 stopped, the error flag
  // is set, yet the message and finish_status say stopped.
  bool plan_error = error_count > 0;
  std::string done_msg;
  if (counts.cancelled > 0)
    done_msg = stopped_message(ctx.plan_name, counts);
  else if (plan_error)
    done_msg = "⚠️ Plan weryfikacji " + ctx.plan_name + " zakończony (OK: " + std::to_string(success_count) +
               ", błędy: " + std::to_string(error_count) + ")";
  else
    done_msg = "✅ Plan weryfikacji " + ctx.plan_name + " zakończony (OK: " + std::to_string(success_count) + ")";
  // A test database that stays after a stop is named, as it is, and so is
  // a verified one that replaced a test database of its name.
  std::vector<std::string> kept;
  for (const auto& r : test_results)
    if (r.is_object() && (jobs::is_cancelled_result(r) || r.value("status", "") == "OK") && r.contains("kept_note") &&
        r["kept_note"].is_string())
      kept.push_back(r["kept_note"].get<std::string>());
  // Notes follow the outcome as sentences of their own, which is why the late-stop text below
  // checks whether the message already ends with a full stop.
  if (!kept.empty()) done_msg += ". " + core::join(kept, " ");
  // A stop that came after the last database was verified is told.
  if (const auto late = jobs::stop_refused_as_too_late_of(ctx.job_id); late && counts.cancelled == 0)
    done_msg += (done_msg.back() == '.' ? " " : ". ") + *late;
  // Warnings come last, after the notes, and do not touch plan_error or finish_status: a run with
  // only warnings still ends "ok".
  done_msg = warnings.after(done_msg);
  finish_status = counts.cancelled > 0 ? "cancelled" : plan_error ? "error" : "ok";
  // The same text goes to the job's message and its log, along with the marks that this is the
  // end. Everything that can add to done_msg has to happen before this call.
  jobs::touch_job(ctx.job_id, {.message = done_msg,
                               .progress = 100,
                               .phase = "done",
                               .done = static_cast<long long>(test_results.size()),
                               .total = total,
                               .ok = success_count,
                               .errors = error_count,
                               .current_item = "",
                               .log_line = done_msg,
                               .tells_end = true,
                               .ends_job = true,
                               .end_error = plan_error});
  jobs::task_status().update({{"running", false}, {"message", done_msg}, {"error", plan_error}, {"progress", 100}});
}

// Backs up the plan's databases grouped by server, in sequence or with several workers, then
// handles roles, caches, report and notifications. Results are collected before any of these, so a
// failure in the report cannot lose them. As in the other mode, the outcome goes back through
// finish_status and an exception is left to run_plan.
void run_backup_mode(const PlanRunContext& ctx, const PlanRunServices& services, double start_time,
                     std::string& finish_status) {
  auto state = std::make_shared<detail::BackupRunState>();
  state->job_id = ctx.job_id;
  state->plan_name = ctx.plan_name;
  state->user = ctx.user;
  // The first repository is the primary one, also used for the roles and named in the report. Any
  // others are kept as extra_repos; with none at all the id stays empty.
  state->primary_repo = ctx.repositories_for_plan.empty() ? RepoId{} : ctx.repositories_for_plan.front();
  if (ctx.repositories_for_plan.size() > 1)
    state->extra_repos.assign(ctx.repositories_for_plan.begin() + 1, ctx.repositories_for_plan.end());
  state->total = static_cast<long long>(ctx.db_pairs.size());

  // Servers in order of first appearance, each with its databases.
  std::vector<std::pair<ServerId, std::vector<std::string>>> by_server;
  // Pairs (1, a), (2, b), (1, c) become server 1 with a and c, then server 2 with b. A linear
  // search keeps the order of first appearance, which a map sorted by id would lose. Databases
  // without a server share one group.
  for (const auto& pair : ctx.db_pairs) {
    auto it = std::find_if(by_server.begin(), by_server.end(),
                           [&](const auto& entry) { return entry.first == pair.server_id; });
    if (it == by_server.end())
      by_server.push_back({pair.server_id, {pair.db}});
    else
      it->second.push_back(pair.db);
  }
  const int limit = services.max_concurrent_jobs();
  // Never more workers than servers or than the limit allows, and at least one: 3 servers with a
  // limit of 2 give 2, while a limit of 0 or a plan without databases gives 1.
  const int parallel_workers =
      std::max(1, std::min(static_cast<int>(by_server.size()), limit));
  jobs::touch_job(ctx.job_id, {.progress = 0, .phase = "backup", .done = 0, .total = state->total, .ok = 0, .errors = 0});

  core::json backup_results = core::json::array();
  // With one worker or one server the groups run right here on the calling thread, in the order of
  // by_server. Results are therefore ordered by server and not by the plan's own list.
  if (parallel_workers <= 1 || by_server.size() <= 1) {
    for (const auto& [sid, dbs] : by_server)
      for (auto& r : detail::backup_server_group(*state, services, sid, dbs)) backup_results.push_back(std::move(r));
  } else {
    core::log_info("Plan {}: równoległy backup z {} serwerów (workers={}, limit concurrency={})", ctx.plan_id,
                   by_server.size(), parallel_workers, services.max_concurrent_jobs());
    auto groups = detail::run_server_groups(*state, services, by_server, parallel_workers);
    // Flattens the groups into one array, so the report and the counts below need not know which
    // way the run went.
    for (auto& group : groups)
      for (auto& r : group) backup_results.push_back(std::move(r));
  }

  // A stopped run starts no more work: its roles are not dumped.
  if (ctx.include_roles_backup && !jobs::backup_cancel_requested(ctx.job_id))
    detail::dump_roles_for_plan(ctx.db_pairs, state->primary_repo, services);

  double elapsed = std::round((jobs::now_epoch() - start_time) * 100.0) / 100.0;
  // The databases have their results by now, so a failed cache refresh is logged and the run goes
  // on.
  try {
    services.refresh_caches();
  } catch (const std::exception& e) {
    core::log_warning("execute_plan_internal: odświeżenie cache po planie: {}", e.what());
  }
  // The backups are published: a report that fails is a warning, named in
  // the final message.
  jobs::EndWarnings warnings("Backup plan " + ctx.plan_name);
  if (!backup_results.empty()) {
    // The plan's own server, else the first server of its databases.
    ServerId report_server = ctx.server_id;
    if (!report_server)
      for (const auto& pair : ctx.db_pairs)
        if (pair.server_id) {
          report_server = pair.server_id;
          break;
        }
    try {
      std::string report_lang = services.get_report_language();
      services.finalize_backup_batch_report(
          backup_results, ctx.user,
          {{"send_email_report", ctx.send_email_report},
           {"elapsed", elapsed},
           {"lang", report_lang},
           {"filename_stem", "plan_" + std::to_string(ctx.plan_id)},
           {"title", config::get_text(report_lang, "Backup report plan title", {{"plan", ctx.plan_name}})},
           {"email_subject_key", "Report subject backup plan"},
           {"email_body_key", "Report body backup plan"},
           {"plan_name", ctx.plan_name},
           // The report lists the plan's server and repository like any other.
           {"server_id", report_server ? core::json(*report_server) : core::json()},
           {"repository_id", state->primary_repo ? core::json(*state->primary_repo) : core::json()}});
    } catch (const ReportEmailNotSent& e) {
      warnings.add("The report e-mail was not sent: {details}", first_chars(e.what(), 300));
    } catch (const ReportGotifyNotSent& e) {
      warnings.add("The Gotify report was not sent: {details}", first_chars(e.what(), 300));
    } catch (const std::exception& e) {
      // Besides the warning in the final message, this failure goes to the log in full and to the
      // task log cut to 180 characters, so it can be traced to the plan.
      core::log_error("execute_plan_internal: finalize raportu planu {} ({}) nie powiódł się: {}", ctx.plan_id,
                      ctx.plan_name, e.what());
      jobs::task_status().append_log(
          jobs::task_msg("Report finalize failed: {details}", {{"details", first_chars(e.what(), 180)}}));
      warnings.add("The report was not completed: {details}", e.what());
    }
  }
  // Taken after the roles and the report. A stop requested up to here counts, but only for
  // databases that have neither an ok nor an error.
  const auto counts = end_counts(backup_results, ctx.job_id, state->total);
  const long long success_count = counts.ok;
  const long long error_count = counts.errors;
  if (!backup_results.empty() && ctx.send_gotify_report) {
    std::string glang = lang_or_default();
    const auto n = std::to_string(backup_results.size());
    // Tested before the errors, so a run with both is announced as stopped. Its errors still show
    // in the title, the priority and the text.
    if (counts.cancelled > 0) {
      // A stop is no failure: the note says what the run had done.
      services.send_gotify_notification(
          error_count > 0 ? "Quorvane – Plan ERROR" : "Quorvane – Plan",
          config::get_text(glang,
                           "Plan '{name}' stopped. Databases: {total}, success: {success}, errors: {errors}, "
                           "stopped: {stopped}.",
                           {{"name", ctx.plan_name},
                            {"total", n},
                            {"success", std::to_string(success_count)},
                            {"errors", std::to_string(error_count)},
                            {"stopped", std::to_string(counts.cancelled)}}),
          error_count > 0 ? core::json(8) : core::json());
    } else if (error_count > 0) {
      services.send_gotify_notification(
          "Quorvane – Plan ERROR",
          config::get_text(glang,
                           "Plan '{name}' completed with errors. Databases: {total}, success: {success}, errors: "
                           "{errors}.",
                           {{"name", ctx.plan_name},
                            {"total", n},
                            {"success", std::to_string(success_count)},
                            {"errors", std::to_string(error_count)}}),
          8);
    } else {
      services.send_gotify_notification(
          "Quorvane – Plan",
          config::get_text(glang, "Plan '{name}' completed successfully. Databases: {total}.",
                           {{"name", ctx.plan_name}, {"total", n}}),
          nullptr);
    }
  }
  jobs::set_job_details(ctx.job_id, jobs::backup_results_to_job_details(backup_results));
  std::string done_msg;
  bool plan_error = error_count > 0;
  // The errors are handled before the stop is looked at, so the webhook goes out for a stopped run
  // too. Only the message is replaced by the stopped one below.
  if (plan_error) {
    done_msg = "⚠️ Plan " + ctx.plan_name + " zakończony (OK: " + std::to_string(success_count) +
               ", błędy: " + std::to_string(error_count) + ")";
    try {
      services.send_webhook_alert("high",
                                  "Backup plan '" + ctx.plan_name + "' errors=" + std::to_string(error_count),
                                  failed_databases(backup_results));
    } catch (...) {
    }
  }
  if (counts.cancelled > 0) {
    done_msg = stopped_message(ctx.plan_name, counts);
  } else if (!plan_error) {
    done_msg = "✅ Plan " + ctx.plan_name + " zakończony (OK: " + std::to_string(success_count) + ")";
  }
  // A copy to a further repository that failed leaves the backup ok and is
  // a warning of the end, with the run's own.
  std::vector<std::string> end_lines;
  // Each copy warning is prefixed with its database, giving "name: warning", or stands alone when
  // the result has no name. Results without such a list, and entries that are no text, are passed
  // over.
  for (const auto& r : backup_results) {
    if (!r.is_object() || !r.contains("copy_warnings") || !r["copy_warnings"].is_array()) continue;
    const std::string db = r.value("db", "");
    for (const auto& w : r["copy_warnings"])
      if (w.is_string()) end_lines.push_back(db.empty() ? w.get<std::string>() : db + ": " + w.get<std::string>());
  }
  // Warnings about databases come first and those of the run follow, joined into one closing
  // sentence. finish_status does not depend on them.
  end_lines.insert(end_lines.end(), warnings.lines().begin(), warnings.lines().end());
  done_msg += jobs::EndWarnings::sentence_of(end_lines);
  // Done and total both show the number of results, so a finished run reads 3 of 3. Only without
  // any result does the total fall back to the number of planned databases.
  const long long n_results = static_cast<long long>(backup_results.size());
  jobs::touch_job(ctx.job_id, {.message = done_msg,
                               .progress = 100,
                               .phase = "done",
                               .done = n_results,
                               .total = n_results ? n_results : state->total,
                               .ok = success_count,
                               .errors = error_count,
                               .current_item = "",
                               .log_line = done_msg,
                               .tells_end = true,
                               .ends_job = true,
                               .end_error = plan_error});
  jobs::task_status().update({{"message", done_msg}, {"error", plan_error}, {"progress", 100}});
  // A stop outranks errors, as in the message: one stopped database makes the run "cancelled" even
  // if others failed.
  finish_status = counts.cancelled > 0 ? "cancelled" : plan_error ? "error" : "ok";
}

// Reports a run that ended with an exception, called from the handlers in run_plan. It may throw
// itself, which run_plan catches. It does not release the job; complete_run does that afterwards.
void run_error_path(const PlanRunContext& ctx, const PlanRunServices& services, const std::string& text) {
  core::log_error("execute_plan_internal: błąd wykonania planu {}: {}", ctx.plan_id, text);
  jobs::task_status().update({{"error", true}, {"message", "❌ Błąd wykonania planu " + ctx.plan_name + ": " + text}});
  // The job row and its log get at most 200 characters, while the task status, the log and the
  // Gotify message carry the whole text.
  std::string short_text = first_chars(text, 200);
  jobs::touch_job(ctx.job_id, {.message = short_text, .phase = "error", .log_line = short_text});
  if (ctx.send_gotify_report) {
    std::string key = ctx.plan_mode == "test_restore" ? "Test restore plan '{name}' failed: {details}"
                                                      : "Plan '{name}' failed: {details}";
    services.send_gotify_notification(
        "Quorvane – Plan ERROR",
        config::get_text(lang_or_default(), key, {{"name", ctx.plan_name}, {"details", text}}), 8);
  }
  try {
    // The list holds the plan's id instead of database names, because the failure belongs to the
    // run as a whole. A failed alert is dropped.
    services.send_webhook_alert("high", "Plan '" + ctx.plan_name + "' failed: " + first_chars(text, 180),
                                {core::json(std::to_string(ctx.plan_id))});
  } catch (...) {
  }
}

// Runs once after every outcome. Each step has its own guard, so a database or status failure in
// one does not keep the job from being released. finish_status is taken by value because a stop
// may still change it here.
void complete_run(const PlanRunContext& ctx, const PlanRunServices& services, std::string finish_status,
                  bool told_end) {
  try {
    remove_running_plan(ctx.plan_id);
  } catch (...) {
  }
  // A stop that ended a failing run makes it stopped; one that came after
  // the run told its end leaves the end as told (the row already holds it).
  try {
    // Reached with told_end false only when a mode threw. A stop asked for by then explains the
    // failure, so "error" becomes "cancelled".
    if (!told_end && jobs::backup_cancel_requested(ctx.job_id)) finish_status = "cancelled";
  } catch (...) {
  }
  // The plan's last run is stamped before its job ends: a console that
  // claims the slot sees a finished job of a plan without a last run as an
  // interrupted first run and would start the plan again.
  try {
    // Stamped for failed and stopped runs as well, not only good ones. If the stamp fails it is
    // logged and the job is still released, since a job left open would be worse than an old time.
    services.stamp_last_run(ctx.plan_id);
  } catch (const std::exception& e) {
    core::log_warning("execute_plan_internal: nie udało się zapisać last_run_at dla planu {}: {}", ctx.plan_id,
                      e.what());
  } catch (...) {
    core::log_warning("execute_plan_internal: nie udało się zapisać last_run_at dla planu {}: {}", ctx.plan_id,
                      "unknown error");
  }
  try {
    jobs::release_job(ctx.job_id, finish_status);
  } catch (const std::exception& e) {
    core::log_error("execute_plan_internal: release of job {}: {}", ctx.job_id, e.what());
  }
  // Comes last and returns at once. Until the delay is over, the status still names the plan that
  // has just ended.
  start_clear_plan_id(ctx.plan_id, services.clear_plan_delay);
}

}  // namespace

// Chooses the mode and guarantees the completion. The inner handlers turn an exception of the mode
// into the error path; the outer ones catch what the error path itself throws. Either way control
// reaches complete_run, without which the job would stay open and the plan marked as running.
void run_plan(const PlanRunContext& ctx, const PlanRunServices& services) {
  std::string finish_status = "ok";
  bool told_end = false;  // the run wrote its final message
  double start_time = 0;
  try {
    start_time = jobs::now_epoch();
    try {
      // Any mode other than "test_restore" runs as a backup, an empty or unknown one included.
      if (ctx.plan_mode == "test_restore")
        run_test_restore_mode(ctx, services, start_time, finish_status);
      else
        run_backup_mode(ctx, services, start_time, finish_status);
      // Set only when the mode returned normally. If it threw, even late, this stays false and
      // complete_run may still turn the run into a stopped one.
      told_end = true;
    } catch (const std::exception& e) {
      // Overwrites whatever the mode may already have stored, and does so before the error path,
      // so the status is right even if that path throws.
      finish_status = "error";
      run_error_path(ctx, services, e.what());
    } catch (...) {
      finish_status = "error";
      run_error_path(ctx, services, "unknown error");
    }
  } catch (const std::exception& e) {
    finish_status = "error";
    core::log_error("execute_plan_internal: plan {}: error path failed: {}", ctx.plan_id, e.what());
  } catch (...) {
    finish_status = "error";
  }
  complete_run(ctx, services, finish_status, told_end);
}

}  // namespace quorvane::plans
