// Restore of every database of one backup date, with one summary.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/log.hpp"
#include "core/look_alike.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/restore.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "reports/report_registry.hpp"

namespace quorvane::pipelines {

namespace {

using core::json;

// Names as the run's messages show them: a blank at a name's end is marked,
// so that " shop" and "shop" are told apart.
std::string shown_list(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (const auto& n : names) shown.push_back(core::shown_with_blanks(n));
  return core::join(shown, ", ");
}

std::string report_language() {
  try {
    const std::string v = core::ascii_lower(core::trim(appdb::opt("report_language").value_or("")));
    if (v == "pl" || v == "en") return v;
  } catch (const std::exception& e) {
    core::log_warning("run_restore_all: report_language: {}", e.what());
  }
  return "pl";
}

struct ErrorEntry {
  std::string db, file, message;
};

// The database folders of the source server in the repository, listed
// through the repository layer (local, SMB); in S3 from the bucket's
// prefixes under the server folder, as the catalogue walks them.
std::vector<std::string> server_folder_databases(const std::optional<long long>& repository_id,
                                                 long long source_server_id, const std::string& root) {
  std::vector<std::string> out;
  try {
    const auto effective = repo::effective_repository_id(repo::RecordId(repository_id));
    if (effective && repo::get_repository_storage_type(*effective) == "s3") {
      // A restore works from what is in the repository now, not from the index.
      refresh_catalogue_index();
      return databases_with_backups(repo::RecordId(source_server_id), repo::RecordId(*effective), CatalogueAccess{});
    }
    const auto creds = repository_id ? repo::get_repository_credentials(*repository_id) : repo::RepositoryCredentials{};
    // Every folder of the server, its earlier names' too.
    auto folders = repo::server_folder_names(source_server_id, root, creds.username, creds.password);
    if (folders.empty())
      folders.push_back(
          repo::get_server_folder_name(source_server_id, root, false, creds.username, creds.password).value_or(""));
    for (const auto& folder : folders) {
      const std::string base = repo::r_join(root, folder);
      if (!repo::r_isdir(base, creds.username, creds.password)) continue;
      const auto entries = repo::r_listdir(base, creds.username, creds.password);
      std::vector<std::string> names;
      for (const auto& name : entries)
        if (repo::r_isdir(repo::r_join(base, name), creds.username, creds.password)) names.push_back(name);
      // A folder that ignores case holds every database spelt like it.
      for (auto& name : repo::databases_in_folders(
               base, entries, names, [](const std::string& f) { return is_restore_backup_file(f); },
               creds.username, creds.password))
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
  } catch (const std::exception& e) {
    core::log_warning("run_restore_all: listing {}: {}", root, e.what());
  }
  return out;
}

// True when every database of the date was restored; `stopped` tells
// whether a stop ended the restore.
bool restore_all(const std::string& date, const RestoreAllOptions& o, bool& stopped) {
  auto& ts = jobs::task_status();
  auto& svc = restore_services();
  const auto start = std::chrono::steady_clock::now();
  std::vector<RestoreResult> restored;
  std::vector<ErrorEntry> errors;
  std::vector<std::string> in_progress;
  // Stopped databases whose target holds the whole backup all the same:
  // restored, in the summary, the report's rows and its body alike.
  std::vector<std::string> filled_again;
  std::vector<ErrorEntry> filled_rows;
  ts.set("cancel_requested", false);

  std::optional<std::string> server_name;
  if (o.target_server_id) server_name = svc.get_server_name(*o.target_server_id);
  else if (o.source_server_id) server_name = svc.get_server_name(*o.source_server_id);
  else server_name = jobs::task_msg("Default server");
  const std::optional<std::string> repo_name =
      o.repository_id ? svc.get_repository_name(*o.repository_id) : std::optional<std::string>(kActiveRepositoryLabel);
  ts.update({{"server_name", server_name ? json(*server_name) : json(nullptr)},
             {"repository_name", repo_name ? json(*repo_name) : json(nullptr)}});

  // The repository every database of the date is read from: resolved once,
  // so that the run never mixes two.
  std::optional<long long> repository = o.repository_id;
  if (!repository) {
    if (const auto active = repo::effective_repository_id(repo::RecordId())) repository = *active;
  }
  std::string root;
  if (repository) root = repo::named_repository_root(*repository).value_or("");
  if (root.empty()) root = appdb::opt("backup_dir").value_or(config::get("BACKUP_DIR"));

  std::vector<std::string> candidates;
  if (o.source_server_id) {
    candidates = server_folder_databases(repository, *o.source_server_id, root);
  } else if (auto def = svc.get_default_server_id()) {
    try {
      candidates = svc.list_databases_on_server(*def, true);
    } catch (const std::exception& e) {
      core::log_warning("list_databases_on_server({}): {}", *def, e.what());
    }
  }
  const std::vector<std::string> list = o.databases.empty() ? candidates : o.databases;
  const std::size_t total = list.empty() ? 1 : list.size();
  // The job counts every database of the date from the start: one stopped
  // before the rest reads as the part of them it is.
  if (const std::string id = jobs::thread_job_id(); !id.empty() && !list.empty())
    jobs::touch_job(id, {.total = static_cast<long long>(list.size())});
  const auto target = o.target_server_id ? o.target_server_id : o.source_server_id;

  bool cancelled = false;
  // The run's final message, written last, after the audit rows and the
  // report: a stop that comes too late meanwhile is still told by it, and
  // the status says the run goes on until then.
  std::optional<std::string> end_message;
  std::optional<bool> end_error;
  std::string end_joint = " ";
  // The cancel summary; `from` is the first database of the list that has
  // not been started.
  auto cancel_summary = [&](std::size_t from) {
    std::vector<std::string> names;
    for (const auto& r : restored) names.push_back(r.source_db);
    names.insert(names.end(), filled_again.begin(), filled_again.end());
    std::vector<std::string> not_started;
    for (std::size_t k = from; k < list.size(); ++k) {
      const auto& n = list[k];
      if (std::find(names.begin(), names.end(), n) == names.end() &&
          std::find(in_progress.begin(), in_progress.end(), n) == in_progress.end())
        not_started.push_back(n);
    }
    std::vector<std::string> parts = {"⛔️ " + jobs::task_msg("Operation cancelled by user.")};
    if (!names.empty()) parts.push_back(jobs::task_msg("Restored: {list}.", {{"list", shown_list(names)}}));
    if (!in_progress.empty())
      parts.push_back(jobs::task_msg("Cancelled in progress (possibly damaged): {list}.",
                                     {{"list", shown_list(in_progress)}}));
    if (!not_started.empty())
      parts.push_back(jobs::task_msg("Not restored: {list}.", {{"list", shown_list(not_started)}}));
    // The summary is the run's last line, as every end's, and repeats a
    // stop that came too late for the database it last restored.
    end_message = core::join(parts, " ");
    end_error = true;
    cancelled = true;
    stopped = true;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& db = list[i];
    // A stop that came too late for the database before stops this one and
    // the rest, and one that comes too late for this one is taken for those
    // that follow it.
    jobs::leave_point_of_no_return();
    jobs::note_series_goes_on(i + 1 < list.size());
    if (jobs::run_stop_requested()) {
      cancel_summary(i);
      break;
    }
    std::vector<std::string> backups;
    try {
      backups = svc.list_backups(db, repo::RecordId(o.source_server_id), repo::RecordId(repository));
    } catch (const std::exception& e) {
      core::log_warning("list_backups({}): {}", db, e.what());
    }
    const auto found = std::find_if(backups.begin(), backups.end(),
                                    [&](const std::string& n) { return n.find(date) != std::string::npos; });
    if (found == backups.end()) {
      errors.push_back({db, "-", jobs::task_msg("No backup for this date")});
      ts.append_log("❌ " + core::shown_with_blanks(db) + ": " + errors.back().message);
      continue;
    }
    const std::string file = *found;
    ts.update({{"progress", static_cast<int>(static_cast<double>(i) / static_cast<double>(total) * 100.0)},
               {"message", "🔄 " + jobs::task_msg("Restoring {i}/{total}: {db}...",
                                                  {{"i", std::to_string(i + 1)},
                                                   {"total", std::to_string(total)},
                                                   {"db", core::shown_with_blanks(db)}})}});
    in_progress.push_back(db);
    try {
      RestoreOptions ro;
      ro.user = o.user;
      ro.server_id = target;
      ro.repository_id = o.repository_id;
      ro.active_repository_id = repository;
      ro.source_server_id = o.source_server_id;
      ro.send_email_report = false;
      // Each database's end is what its own run answers: never the shared
      // status, which other jobs write meanwhile.
      const RestoreEnd end = [&] {
        const jobs::SeriesRunScope one_of_series;
        return run_restore_with_end(db, file, ro);
      }();
      // The date's run goes on (its report, its end) after each database's.
      ts.set("running", true);
      const auto done_with = [&] {
        in_progress.erase(std::remove(in_progress.begin(), in_progress.end(), db), in_progress.end());
      };
      if (end.kind == RestoreEnd::Kind::ok && end.result) {
        restored.push_back(*end.result);
        done_with();
      } else if (end.kind == RestoreEnd::Kind::cancelled) {
        if (!end.target_touched) {
          // Stopped before its target was touched, or its new target
          // removed again: this database and the rest are not restored.
          done_with();
          cancel_summary(i);
        } else {
          // Stopped after its target was changed: possibly damaged, unless
          // its import had completed and the target holds the whole backup
          // (then restored, and counted so everywhere).
          if (end.target_filled) {
            done_with();
            filled_again.push_back(db);
            filled_rows.push_back({db, file, end.message});
          } else {
            errors.push_back({db, file, end.message});
          }
          cancel_summary(i + 1);
        }
        break;
      } else {
        errors.push_back({db, file, end.message.empty() ? std::string("ERROR") : end.message});
        // A stop that came as the run failed keeps the request set, and
        // the database counts as cancelled in progress.
        if (!jobs::run_stop_requested()) done_with();
      }
    } catch (const std::exception& e) {
      errors.push_back({db, file, std::string("ERROR: ") + e.what()});
      core::log_error("Błąd przywracania {}: {}", db, e.what());
    }
  }

  // A cancel that a run left set (its import was stopped, or it finished
  // while the cancel was asked for) after the last database.
  if (!cancelled && jobs::run_stop_requested()) cancel_summary(list.size());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Each failed database leaves its audit row and log line, the ones that
  // had no backup of the date included.
  for (const auto& e : errors) {
    const std::string text = jobs::task_msg("Restore error {db}: {details}", {{"db", e.db}, {"details", e.message}});
    core::log_error("run_restore_all {}: {}", date, text);
    try {
      svc.log_audit(o.user, "restore", text, false);
    } catch (const std::exception& ex) {
      core::log_warning("run_restore_all: audit row not written: {}", ex.what());
    }
  }
  const auto write_end = [&] {
    if (!end_message) return;
    // A stop that came too late for the last database is told, as a
    // sentence of its own after the end's text.
    const std::string message = jobs::with_late_stop(*end_message, end_joint);
    json end = {{"message", message}, {"running", false}, {"cancel_requested", false}, {"error", *end_error}};
    if (!cancelled) end["progress"] = 100;
    ts.update(end);
    ts.append_log(message);
  };
  if (!cancelled) {
    std::string message;
    if (errors.empty() && !restored.empty()) {
      message = "✅ " + jobs::task_msg("Restored databases from {date}", {{"date", date}});
    } else if (errors.empty()) {
      message = "❌ " + jobs::task_msg("No databases to restore from {date}", {{"date", date}});
    } else {
      std::vector<std::string> parts;
      for (const auto& e : errors) parts.push_back(core::shown_with_blanks(e.db) + ": " + e.message);
      message = "❌ " + jobs::task_msg("Restore from {date} finished with errors ({errors}): {details}",
                                       {{"date", date},
                                        {"errors", std::to_string(errors.size())},
                                        {"details", core::join(parts, "; ")}});
    }
    end_message = message;
    end_error = !errors.empty() || restored.empty();
    // These texts have no full stop of their own.
    end_joint = ". ";
  }
  const bool all_restored = !cancelled && errors.empty() && !restored.empty();
  if (restored.empty() && errors.empty() && filled_again.empty()) {
    write_end();
    return all_restored;
  }

  const std::string lang = report_language();
  const std::string repo_label =
      (o.repository_id ? svc.get_repository_name(*o.repository_id) : std::nullopt)
          .value_or(jobs::task_msg("Active (from settings)"));
  auto label = [&](const std::optional<long long>& id) -> json {
    if (!id) return jobs::task_msg("Default server");
    auto n = svc.get_server_name(*id);
    return n ? json(*n) : json(nullptr);
  };
  const json source_label = label(o.source_server_id);
  const json target_label = label(target);
  std::vector<std::vector<json>> rows;
  auto cell = [](const std::string& v) { return (v.empty() || v == "0") ? std::string("-") : v; };
  for (const auto& r : restored) {
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    rows.push_back({opt(r.repo_name), opt(r.source_server_name), opt(r.target_server_name), r.source_db, r.target_db,
                    r.file, r.size_kb, restore_seconds_text(r.elapsed_sec) + " s", cell(r.tables), cell(r.rows),
                    r.status});
  }
  // The size of a backup of the date, in KiB (0 when not known).
  auto backup_kib = [&](const ErrorEntry& e) -> long long {
    if (o.source_server_id && e.file != "-") {
      try {
        const auto folder = repo::get_server_folder_name(*o.source_server_id, root, false).value_or("");
        const std::filesystem::path p = std::filesystem::path(root) / folder / e.db / e.file;
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) return static_cast<long long>(std::filesystem::file_size(p) / 1024);
      } catch (...) {
        return 0;
      }
    }
    return 0;
  };
  for (const auto& e : filled_rows)
    rows.push_back({repo_label, source_label, target_label, e.db, e.db, e.file, backup_kib(e), "-", "-", "-", "OK"});
  for (const auto& e : errors) {
    const long long size = backup_kib(e);
    const std::string status =
        core::starts_with(e.message, "Error:") ? e.message : jobs::task_msg("Error: {msg}", {{"msg", e.message}});
    rows.push_back({repo_label, source_label, target_label, e.db, e.db, e.file, size, "-", "-", "-", status});
  }
  auto text_of = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string("None"); };
  OperationReportRequest r;
  r.operation_type = "restore";
  r.lang = lang;
  r.title = config::get_text(lang, "Restore report all title", {{"date", date}});
  r.user = o.user;
  r.csv_headers = restore_report_headers(lang);
  r.csv_rows = rows;
  r.server_id = target;
  r.repository_id = o.repository_id;
  r.send_email_report = o.send_email_report;
  r.send_gotify_report = o.send_gotify_report;
  r.email_subject = config::get_text(lang, "Report subject restore all", {{"date", date}, {"timestamp", reports::report_timestamp_now()}});
  r.email_body = config::get_text(lang, "Report body restore all",
                                  {{"date", date},
                                   {"elapsed", restore_elapsed_text(elapsed)},
                                   {"repo", repo_label},
                                   {"source", text_of(source_label)},
                                   {"target", text_of(target_label)},
                                   {"restored", std::to_string(restored.size() + filled_again.size())},
                                   {"errors", std::to_string(errors.size())}});
  r.metadata = json{{"date", date}, {"restored", restored.size() + filled_again.size()}, {"errors", errors.size()}};
  r.filename_stem = "restore_all_" + date;
  try {
    const auto written = svc.finalize_operation_report(r);
    const std::string mail_error =
        written && written->is_object() ? written->value("email_error", std::string()) : std::string();
    const std::string gotify_error =
        written && written->is_object() ? written->value("gotify_error", std::string()) : std::string();
    std::vector<std::string> lost;
    if (!mail_error.empty()) {
      core::log_warning("restore_all: the report e-mail was not sent: {}", mail_error);
      lost.push_back(jobs::task_msg("The report e-mail was not sent: {details}", {{"details", mail_error}}));
    }
    if (!gotify_error.empty()) {
      core::log_warning("restore_all: the Gotify report was not sent: {}", gotify_error);
      lost.push_back(jobs::task_msg("The Gotify report was not sent: {details}", {{"details", gotify_error}}));
    }
    if (!lost.empty() && end_message) *end_message += jobs::EndWarnings::sentence_of(lost);
  } catch (const std::exception& e) {
    core::log_warning("finalize_operation_report(restore): {}", e.what());
  }
  write_end();
  return all_restored;
}

}  // namespace

void run_restore_all(const std::string& date, const RestoreAllOptions& options) {
  // The restore of a date is recorded as its own job, whose outcome is this
  // run's: never the shared status another operation writes. It holds no
  // slot, so it is recorded even when every slot is taken.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string job_id = "restore-date-" + std::to_string(ns);
  // What the run acts on: the chosen databases (none: all) of the source
  // and of the target server, which decide who may see and stop it.
  std::optional<long long> source = options.source_server_id;
  if (!source) {
    try {
      source = restore_services().get_default_server_id();
    } catch (const std::exception&) {
      source.reset();
    }
  }
  core::json job_scope = jobs::job_scope(source, options.databases);
  if (options.target_server_id)
    job_scope = jobs::merge_job_scopes(job_scope, jobs::job_scope(options.target_server_id, options.databases));
  const bool has_job = jobs::acquire_job(
      job_id, "restore:" + date,
      {{"kind", "restore_date"},
       {"takes_slot", false},
       {"scope", job_scope},
       {"started_by", options.user == "system" ? std::string() : options.user}});
  std::optional<jobs::JobThreadScope> scope;
  if (has_job) {
    const auto server = options.target_server_id ? options.target_server_id : options.source_server_id;
    std::string server_name;
    try {
      if (server) server_name = restore_services().get_server_name(*server).value_or("");
    } catch (const std::exception&) {
      server_name.clear();
    }
    jobs::touch_job(job_id, {.server_name = server_name});
    scope.emplace(job_id);
  }
  try {
    bool stopped = false;
    const bool ok = restore_all(date, options, stopped);
    if (has_job) {
      scope.reset();
      // Every database restored is "ok", even when a stop came too late.
      const std::string status =
          ok ? "ok" : (stopped || jobs::backup_cancel_requested(job_id) ? "cancelled" : "error");
      jobs::release_job(job_id, status);
    }
  } catch (const std::exception& e) {
    // A failure outside the runs of the databases (the list, a look-up,
    // the summary) must not leave the status saying "running"; its message
    // is the job's last line.
    core::log_error("run_restore_all {}: {}", date, e.what());
    const std::string message = "❌ " + jobs::task_msg("Restore error: {details}", {{"details", e.what()}});
    jobs::task_status().update_and_log({{"message", message}, {"running", false}, {"error", true}}, message);
    if (has_job) {
      scope.reset();
      jobs::release_job(job_id, "error");
    }
    throw;
  }
}

}  // namespace quorvane::pipelines
