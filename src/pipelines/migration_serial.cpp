#include "pipelines/migration_serial.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

#include "config/translations.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_registry.hpp"
#include "repo/repo_context.hpp"
#include "repo/server_records.hpp"

namespace quorvane::pipelines {

using core::json;

namespace {

// The key of a counted text for this many databases.
std::string counted(const std::string& lang, std::string_view key, std::size_t n) {
  return config::counted_key(lang, key, static_cast<long long>(n));
}

std::string name_or_fallback(long long id, const std::string& lang) {
  std::optional<std::string> name;
  try {
    name = repo::get_server_name(repo::RecordId(id));
  } catch (const std::exception&) {
  }
  if (name && !core::trim(*name).empty()) return *name;
  return config::get_text(lang, "Server {id}", {{"id", std::to_string(id)}});
}

std::string join(const std::vector<std::string>& names, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
  return out;
}

MigrationOutcome serial(const SerialMigrationRequest& req, const SingleMigrationFn& one) {
  std::vector<std::string> databases = req.databases;
  if (req.all_databases) {
    try {
      databases = list_databases_on_server(req.source_server_id, true);
    } catch (const std::exception& e) {
      core::log_warning("run_migration_serial: {}", e.what());
      databases.clear();
    }
  }
  if (databases.empty()) {
    jobs::task_status().update(
        {{"message", "❌ " + jobs::task_msg("No databases to migrate.")}, {"running", false}, {"error", true}});
    return MigrationOutcome::refused;
  }
  const std::size_t total = databases.size();
  std::string lang = jobs::task_status().get_string("lang");
  if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
  const std::string source = name_or_fallback(req.source_server_id, lang);
  const std::string target = name_or_fallback(req.target_server_id, lang);
  jobs::task_status().update(
      {{"running", true},
       {"message", "🔄 " + config::get_text(lang, counted(lang, "Serial migration: {total} databases ({source} → {target})", total),
                                            {{"total", std::to_string(total)}, {"source", source}, {"target", target}})},
       {"error", false},
       {"progress", 0},
       {"log", json::array()},
       {"server_name", target},
       {"repository_name", jobs::task_msg("Serial migration")},
       {"cancel_requested", false}});
  // Roles that did not come over stop the run before any target is dropped;
  // the warnings of the carried roles and of the report end the series.
  jobs::EndWarnings end_warnings("run_migration_serial");
  if (req.include_roles) {
    if (auto error = carry_roles_before_data(req.source_server_id, req.target_server_id, req.user, &end_warnings)) {
      const std::string text = "❌ " + *error;
      jobs::task_status().update_and_log({{"message", text}, {"running", false}, {"error", true}, {"progress", 0}},
                                         text, false);
      migration_audit(req.user, "migrate", "Serial migration: " + source + " → " + target + ": " + *error, false);
      return MigrationOutcome::failed;
    }
  }
  std::size_t processed = 0;
  std::vector<std::string> failed;
  // Why each database in `failed` was not migrated: its run's own final
  // sentence (a target that exists without replace says so).
  std::map<std::string, std::string> reasons;
  std::optional<std::string> cancelled;  // the database a stop ended
  std::string cancelled_said;  // what the stopped run said of its target, without its mark
  reports::Rows rows;
  const auto start = std::chrono::steady_clock::now();
  auto add_row = [&](const std::string& db, const std::string& status) {
    rows.push_back({source, db, target, db, "-", "-", "-", status});
  };
  const auto report = [&](double elapsed) {
    try {
      const std::string rlang = reports::get_report_language();
      reports::OpsReportOptions o;
      o.send_email_report = req.send_email_report;
      o.send_gotify_report = req.send_gotify_report;
      o.email_subject = config::get_text(rlang, "Report subject migration serial", {{"timestamp", reports::report_timestamp_now()}});
      o.email_body = config::get_text(rlang, "Report body migration serial",
                                      {{"elapsed", core::format_seconds(elapsed)},
                                       {"n", std::to_string(total)},
                                       {"success", std::to_string(processed - failed.size())},
                                       {"errors", std::to_string(failed.size())}});
      o.filename_stem = "migration_serial";
      o.metadata = reports::Cell::object();
      o.metadata["databases"] = databases;
      o.metadata["errors"] = failed;
      if (cancelled) o.metadata["cancelled"] = std::vector<std::string>{*cancelled};
      o.server_id = req.target_server_id;
      const auto written = reports::finalize_ops_report("migration",
                                   config::get_text(rlang, counted(rlang, "Migration report serial title", total), {{"n", std::to_string(total)}}),
                                   req.user, reports::migration_report_headers(rlang), rows, rlang, o);
      if (written && !written->email_error.empty())
        end_warnings.add("The report e-mail was not sent: {details}", written->email_error);
      if (written && !written->gotify_error.empty())
        end_warnings.add("The Gotify report was not sent: {details}", written->gotify_error);
    } catch (const std::exception& e) {
      core::log_error("run_migration_serial: report: {}", e.what());
    }
  };
  // "db: reason" for each failed database whose run said why, after a
  // blank (in a message) or in brackets (in the audit line).
  const auto reasons_text = [&](bool bracketed = false) {
    std::string out;
    for (const auto& db : failed)
      if (const auto it = reasons.find(db); it != reasons.end() && !it->second.empty())
        out += (out.empty() ? "" : " ") + db + ": " + it->second;
    if (out.empty()) return out;
    return bracketed ? " (" + out + ")" : " " + out;
  };
  const auto seconds = [&] {
    return std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 100.0) / 100.0;
  };
  // A stop ends the series with its line, the log's last, an audit line
  // and the report of the databases it reached.
  const auto stopped = [&] {
    std::string text = config::get_text(lang, counted(lang, "Serial migration stopped. Completed {done}/{total} databases.", total),
                                        {{"done", std::to_string(processed)}, {"total", std::to_string(total)}});
    if (!failed.empty())
      text += " " + config::get_text(lang, "Errors: {databases}.", {{"databases", join(failed, ", ")}}) +
              reasons_text();
    if (cancelled)
      text += " " + config::get_text(lang, "Cancelled: {databases}.", {{"databases", *cancelled}}) +
              (cancelled_said.empty() ? "" : " " + *cancelled + ": " + cancelled_said);
    // The line names every database no run touched: after the one a stop
    // ended, after one a stop came too late for (repeated), or from the
    // one whose run the stop met as it began.
    std::vector<std::string> untouched;
    for (std::size_t k = processed + (cancelled ? 1 : 0); k < total; ++k) untouched.push_back(databases[k]);
    if (!untouched.empty())
      text += " " + config::get_text(lang, "Not migrated: {databases}.", {{"databases", join(untouched, ", ")}});
    std::string details = "Serial migration stopped: " + std::to_string(processed) + " of " + std::to_string(total) +
                          (total == 1 ? " database (" : " databases (") + source + " → " + target + ")";
    if (!failed.empty()) details += ", errors: " + std::to_string(failed.size()) + reasons_text(true);
    if (cancelled) details += ", cancelled: " + *cancelled;
    if (!untouched.empty()) details += ", not migrated: " + join(untouched, ", ");
    migration_audit(req.user, "migrate", details, false);
    report(seconds());
    // The series' final message is written last.
    const std::string line = jobs::with_late_stop("⛔️ " + text + end_warnings.sentence());
    jobs::task_status().update_and_log({{"message", line},
                                        {"running", false},
                                        {"error", true},
                                        {"cancel_requested", false},
                                        {"progress", serial_progress(processed, total)}},
                                       line, false);
    return MigrationOutcome::stopped;
  };
  for (std::size_t p = 0; p < total; ++p) {
    const std::string& db = databases[p];
    // A stop that came too late for the database before ends the series
    // here, before this one is touched; one that comes too late for this
    // one is taken for those that follow it.
    jobs::leave_point_of_no_return();
    jobs::note_series_goes_on(p + 1 < total);
    if (jobs::run_stop_requested()) return stopped();
    jobs::task_status().set("progress", serial_progress(p, total));
    jobs::task_status().set("message", "🔄 " + jobs::task_msg("Migration {i}/{total}: {db}...",
                                                             {{"i", std::to_string(p + 1)},
                                                              {"total", std::to_string(total)},
                                                              {"db", db}}));
    MigrationRequest single;
    single.source_server_id = req.source_server_id;
    single.source_db = db;
    single.target_server_id = req.target_server_id;
    single.target_db_name = db;
    single.replace_if_exists = req.replace_if_exists;
    single.user = req.user;
    single.send_email_report = false;
    single.send_gotify_report = false;
    bool not_started = false;
    single.stopped_before_start = &not_started;
    std::string end_message;
    single.end_message = &end_message;
    bool filled = false;
    single.target_filled = &filled;
    try {
      // The run's messages and lines go to the series' job too, but not its
      // progress: the series' bar moves over the databases.
      std::optional<jobs::JobThreadScope> run_scope;
      if (const std::string job = jobs::thread_job_id(); !job.empty()) run_scope.emplace(job, false);
      const MigrationOutcome outcome = [&] {
        const jobs::SeriesRunScope one_of_series;
        return one ? one(single) : run_migration(single);
      }();
      if (outcome == MigrationOutcome::stopped && not_started) {
        // The stop came as this database's run began, before it touched
        // anything: the series ends here, this database not migrated.
        return stopped();
      } else if (outcome == MigrationOutcome::stopped && filled) {
        // Its target, dropped and filled again, holds the whole copy: this
        // database is migrated, and the series ends after it.
        add_row(db, "OK");
        processed = p + 1;
        return stopped();
      } else if (outcome == MigrationOutcome::stopped) {
        // The stop reached this database's run: it is the series' end.
        // What its run said of its target (dropped and left incomplete,
        // removed, as it was) is the series' word for it too.
        cancelled = db;
        cancelled_said = core::trim(end_message);
        if (cancelled_said.rfind("⛔️ ", 0) == 0)
          cancelled_said = core::trim(cancelled_said.substr(std::string_view("⛔️ ").size()));
        add_row(db, cancelled_said.empty() ? std::string("CANCELLED") : "CANCELLED: " + cancelled_said);
      } else if (outcome != MigrationOutcome::completed) {
        failed.push_back(db);
        // The run's own sentence, without its mark.
        std::string reason = core::trim(end_message);
        for (const char* mark : {"❌ ", "🛡️ "})
          if (reason.rfind(mark, 0) == 0) reason = core::trim(reason.substr(std::string_view(mark).size()));
        reasons[db] = reason;
        add_row(db, reason.empty() ? std::string("ERROR") : "ERROR: " + reason);
      } else {
        add_row(db, "OK");
      }
    } catch (const std::exception& e) {
      core::log_error("run_migration_serial: błąd dla bazy {}: {}", db, e.what());
      failed.push_back(db);
      reasons[db] = e.what();
      add_row(db, std::string("ERROR: ") + e.what());
    }
    jobs::task_status().set("error", false);
    if (cancelled) return stopped();
    processed = p + 1;
    // The series' job counts its databases as they end.
    if (const std::string job = jobs::thread_job_id(); !job.empty()) {
      jobs::touch_job(job, {.progress = serial_progress(processed, total),
                            .done = static_cast<long long>(processed),
                            .ok = static_cast<long long>(processed - failed.size()),
                            .errors = static_cast<long long>(failed.size())});
    }
  }
  std::string closing =
      (failed.empty() ? "✅ " : "❌ ") + (failed.empty()
                   ? config::get_text(lang, counted(lang, "Serial migration completed: {done} databases.", processed),
                                      {{"done", std::to_string(processed)}})
                   : config::get_text(lang, counted(lang, "Serial migration completed: {done} databases. Errors: {errors}.", processed),
                                      {{"done", std::to_string(processed)}, {"errors", join(failed, ", ")}}) +
                         reasons_text());
  std::string details = "Serial migration: " + std::to_string(processed) + (processed == 1 ? " database (" : " databases (") +
                        source + " → " + target + ")";
  if (!failed.empty()) details += ", errors: " + std::to_string(failed.size()) + reasons_text(true);
  migration_audit(req.user, "migrate", details, failed.empty());
  report(seconds());
  // The series' final message is written last: a stop that came too late
  // for the last database, during the audit and the report too, is told.
  closing = jobs::with_late_stop(closing + end_warnings.sentence());
  jobs::task_status().update_and_log({{"message", closing},
                                      {"running", false},
                                      {"error", !failed.empty()},
                                      {"progress", 100},
                                      {"cancel_requested", false}},
                                     closing, false);
  return failed.empty() ? MigrationOutcome::completed : MigrationOutcome::failed;
}

}  // namespace

int serial_progress(std::size_t position, std::size_t total) {
  if (total == 0) return 0;
  return static_cast<int>(std::trunc(static_cast<double>(position) / static_cast<double>(total) * 100.0));
}

MigrationOutcome run_migration_serial(const SerialMigrationRequest& request, const SingleMigrationFn& one) {
  try {
    repo::RepoThreadScope repo_scope;
    return serial(request, one);
  } catch (const std::exception& e) {
    core::log_error("run_migration_serial: {}", e.what());
    jobs::task_status().update({{"running", false}, {"error", true}});
  } catch (...) {
    jobs::task_status().update({{"running", false}, {"error", true}});
  }
  return MigrationOutcome::failed;
}

}  // namespace quorvane::pipelines
