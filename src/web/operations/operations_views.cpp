#include "web/operations/operations_views.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "config/translations.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/job_values.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/migration.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/code_labels.hpp"
#include "web/display.hpp"
#include "web/host_paths.hpp"
#include "web/http.hpp"
#include "web/multipart_stream.hpp"
#include "web/operations/job_rights.hpp"
#include "web/script_data.hpp"
#include "web/session.hpp"

namespace quorvane::web::operations {

namespace {

using jobs::values::is_empty;

std::string session_lang(Request& request) {
  auto lang = request.session().get_string("lang");
  return lang && !lang->empty() ? *lang : std::string(config::DEFAULT_LANGUAGE);
}

bool counts_as_set(const core::json& v) { return !is_empty(v); }

// The query parameter as a decimal integer, or `fallback` when it is
// missing, empty or not a number.
long long int_arg(Request& request, const std::string& name, long long fallback) {
  const auto raw = request.arg(name);
  if (!raw || raw->empty()) return fallback;
  const auto n = core::parse_python_int(*raw);
  return n ? *n : fallback;
}

// Job views with the display texts of their times beside the epochs.
core::json with_display_times(core::json views) {
  if (views.is_array()) {
    for (auto& v : views) add_display_times(v, {"started", "finished"});
  } else {
    add_display_times(views, {"started", "finished"});
  }
  return views;
}

// The running jobs a page shows: this process's, then the running rows of
// the job table no job here holds (another console's, or a stopped
// process's until the sweep closes them), so that no running row is
// missing from the pages.
core::json running_job_views(const jobs::JobFilter& keep) {
  core::json views = jobs::jobs_snapshot(keep);
  for (auto& v : jobs::jobs_elsewhere_snapshot(keep)) views.push_back(std::move(v));
  return with_display_times(std::move(views));
}

core::json stored_job_views(long long limit, long long offset, const jobs::JobFilter& keep) {
  core::json views = core::json::array();
  for (const auto& row : jobs::list_operation_jobs_from_db(limit, offset, keep)) {
    const core::json meta = jobs::operation_job_row_to_meta(row);
    const core::json id = jobs::values::member(row, "id");
    views.push_back(jobs::job_public_view(is_empty(id) ? std::string() : jobs::values::text(id), meta, std::nullopt, true));
  }
  return with_display_times(std::move(views));
}

// Each job's type in words (`kind_text`), as the history table shows it.
core::json with_kind_texts(core::json jobs, const std::string& lang) {
  for (auto& job : jobs) {
    if (!job.is_object()) continue;
    const auto kind = job.find("kind");
    job["kind_text"] = kind != job.end() && kind->is_string() ? operation_kind_text(lang, kind->get<std::string>()) : "";
  }
  return jobs;
}

bool is_json_content_type(const std::string& content_type) {
  std::string type = core::ascii_lower(core::trim(content_type.substr(0, content_type.find(';'))));
  if (type == "application/json") return true;
  return type.rfind("application/", 0) == 0 && type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0;
}

// Whether a body that is not JSON reads as a form: urlencoded always does;
// multipart when it carries its boundary; any other type does not.
// `content_type` as sent: a boundary's letter case is its own.
bool form_body_readable(const std::string& content_type, const std::string& body) {
  const std::string type = core::ascii_lower(core::trim(content_type.substr(0, content_type.find(';'))));
  if (type == "application/x-www-form-urlencoded") return true;
  const std::optional<std::string> boundary = multipart_boundary(content_type);
  return boundary && body.find("--" + *boundary) != std::string::npos;
}

std::string python_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::python_repr(items[i]);
  }
  return out + "]";
}

// A job asked to stop: its record says so. The line is written under the
// stop guard before the flag goes up, and only into a job that has not told
// its end, so that a run's end message stays its last; its row is written
// by record_stop once the guard is let go.
void mark_stopping(const std::string& id, const std::string& message) { jobs::mark_job_stopping(id, message); }

// After a stop request, off the stop guard: each job it came too late for
// says so in its log (whatever its run has told), and the rows of the jobs
// it marked or noted are written at once, so that the history read next
// shows the stop. A row is written only while its job runs, and a running
// row never replaces a final one.
void record_stop(const jobs::StopRequestOutcome& outcome, bool marked) {
  std::vector<std::string> written;
  const auto write = [&written](const std::string& id) {
    if (std::find(written.begin(), written.end(), id) != written.end()) return;
    written.push_back(id);
    jobs::maybe_persist_running_job(id, true);
  };
  for (const auto& [id, sentence] : outcome.too_late)
    if (jobs::note_stop_too_late(id, sentence)) write(id);
  if (marked)
    for (const auto& id : outcome.taken)
      if (jobs::active_job(id)) write(id);
}

std::string stop_request_message(const std::vector<std::string>& targets) {
  if (targets.size() == 1) return "⛔️ " + jobs::task_msg("Stop request for job: {job}", {{"job", targets.front()}});
  return "⛔️ " + jobs::task_msg("Stop request for {n} jobs.", {{"n", std::to_string(targets.size())}});
}

// A stop that came only after its runs passed their point of no return:
// what those runs did, in their own words.
std::string too_late_message(const jobs::StopRequestOutcome& outcome) {
  std::string message;
  for (const auto& [id, sentence] : outcome.too_late) message += (message.empty() ? "" : " ") + sentence;
  return "⛔️ " + message;
}

// The jobs a stop came too late for, beside the usual answer, and then every
// job it answered (taken or too late: `job_ids` stays the ids the request
// named, none for a stop of everything).
void add_too_late(core::json& answer, const jobs::StopRequestOutcome& outcome) {
  if (outcome.too_late.empty()) return;
  std::vector<std::string> answered;
  const auto note = [&answered](const std::string& id) {
    if (std::find(answered.begin(), answered.end(), id) == answered.end()) answered.push_back(id);
  };
  for (const auto& id : outcome.taken) note(id);
  for (const auto& late : outcome.too_late) note(late.first);
  answer["answered_job_ids"] = answered;
  core::json late = core::json::array();
  for (const auto& [id, sentence] : outcome.too_late) late.push_back({{"job_id", id}, {"message", sentence}});
  answer["too_late"] = std::move(late);
}

// The stop request of a user limited to some servers or databases: the
// named jobs (or, for "all", every job) within the user's rights; a named
// job outside them is answered as one that does not run. The answer counts
// the jobs stopped.
Response cancel_own_jobs(Request& request, const jobs::JobFilter& keep, const std::vector<std::string>& requested,
                         bool cancel_all, bool scripted) {
  const std::vector<std::string> mine = jobs::active_job_ids(keep);
  std::vector<std::string> targets;
  if (cancel_all) {
    targets = mine;
  } else {
    for (const auto& id : requested)
      if (std::find(mine.begin(), mine.end(), id) != mine.end()) targets.push_back(id);
  }
  if (targets.empty()) {
    const std::string idle = jobs::task_msg("No active operations.");
    if (!cancel_all) {
      if (scripted) return json_response({{"ok", false}, {"error", "job_not_found"}, {"message", idle}}, 404);
      return safe_redirect_back(request, "operations");
    }
    if (scripted) return json_response({{"ok", true}, {"cancelled", false}, {"cancelled_count", 0}, {"message", idle}});
    return safe_redirect_back(request, "dashboard");
  }
  std::string message;
  const jobs::StopRequestOutcome outcome =
      jobs::request_job_cancel(targets, false, [&](const std::vector<std::string>& taken) {
        message = stop_request_message(taken);
        for (const auto& id : taken) mark_stopping(id, message);
      });
  record_stop(outcome, true);
  if (outcome.taken.empty()) message = too_late_message(outcome);
  core::log_warning("Operacja anulowana ręcznie (all={}, jobs={}).", cancel_all ? "True" : "False",
                    python_list_repr(targets));
  if (scripted) {
    core::json answer = {{"ok", true},
                         {"cancelled", !outcome.taken.empty()},
                         {"all", cancel_all},
                         {"job_ids", cancel_all ? std::vector<std::string>{} : requested},
                         {"cancelled_count", outcome.taken.size()},
                         {"message", message}};
    add_too_late(answer, outcome);
    return json_response(answer);
  }
  return safe_redirect_back(request, "dashboard");
}

}  // namespace

bool can_view_operations(Request& request) {
  return auth::can_access_section(request, "can_dashboard") || auth::can_access_section(request, "can_plans") ||
         auth::can_access_section(request, "can_backup_restore");
}

bool can_stop_operations(Request& request) {
  return auth::can_access_section(request, "can_backup_restore") || auth::can_access_section(request, "can_plans");
}

Response status(Request& request) {
  if (!auth::is_signed_in(request)) return json_response({{"error", "Unauthorized"}}, 401);
  if (!can_view_operations(request)) return json_response({{"error", "Forbidden"}}, 403);
  const jobs::JobFilter keep = visible_jobs(request);
  core::json copy = visible_task_status(request);
  copy["max_concurrent_jobs"] = jobs::max_concurrent_jobs();
  copy["jobs"] = running_job_views(keep);
  copy["recent_jobs"] = with_display_times(jobs::recent_jobs_snapshot(12, keep));
  copy["active_jobs_count"] = copy["jobs"].size();
  if (!counts_as_set(jobs::values::member(copy, "running"))) {
    const core::json message = jobs::values::member(copy, "message");
    const bool blank = !message.is_string() || core::trim(message.get<std::string>()).empty();
    if (blank) copy["message"] = config::get_text(session_lang(request), "No active operations.");
  }
  // Job messages name files by their paths: only an administrator sees the
  // host's.
  return json_response(shown_paths(request, copy));
}

Response operations_page(Request& request) {
  if (!auth::is_signed_in(request)) return redirect(url_for("login"));
  if (!can_view_operations(request)) return redirect(url_for("dashboard"));
  const std::string lang = session_lang(request);
  const jobs::JobFilter keep = visible_jobs(request);
  const core::json history = with_kind_texts(shown_paths(request, stored_job_views(80, 0, keep)), lang);
  const int limit = jobs::max_concurrent_jobs();
  const core::json running = shown_paths(request, running_job_views(keep));
  const core::json recent = shown_paths(request, with_display_times(jobs::recent_jobs_snapshot(20, keep)));
  const core::json texts = {
      {"stop", config::get_text(lang, "Stop")},
      {"stopping", config::get_text(lang, "Stopping…")},
      {"no_running", config::get_text(lang, "No running operations.")},
      {"no_recent", config::get_text(lang, "No finished operations yet.")},
      {"confirm_stop", config::get_text(lang, "Stop this operation?")},
      {"confirm_stop_all", config::get_text(lang, "Stop all running operations?")},
      {"phase", config::get_text(lang, "Phase")},
      {"elapsed", config::get_text(lang, "Elapsed")},
      {"items", config::get_text(lang, "Items")},
      {"details", config::get_text(lang, "Details")},
      {"not_found", config::get_text(lang, "The operation was not found.")},
      // Result statuses shown in words; others as they stand.
      {"result_status", {{"CANCELLED", config::get_text(lang, "Stopped")}}},
      // Headings of the details table, by the keys of its rows.
      {"columns",
       {{"db", config::get_text(lang, "Database")},
        {"status", config::get_text(lang, "Status")},
        {"file", config::get_text(lang, "File")},
        {"target_db", config::get_text(lang, "Target database")},
        {"detail", config::get_text(lang, "Details")},
        {"size_kb", config::get_text(lang, "Size (KiB)")},
        {"compression_info", config::get_text(lang, "Compression")},
        {"compression_pct", config::get_text(lang, "Compression (%)")},
        {"server_id", config::get_text(lang, "Server ID")},
        {"repository_id", config::get_text(lang, "Repository ID")}}},
  };
  return render(request, "operations.html",
                core::json{{"page_title_key", "Operations"},
                           {"max_concurrent_jobs", limit},
                           {"initial_jobs", running},
                           {"initial_recent", recent},
                           {"initial_history", history},
                           {"has_history", !history.empty()},
                           {"can_stop", can_stop_operations(request)},
                           {"initial_jobs_json", script_block_json(running)},
                           {"initial_recent_json", script_block_json(recent)},
                           {"texts_json", script_block_json(texts)}});
}

Response api_operations_history(Request& request) {
  if (!auth::is_signed_in(request)) return json_response({{"error", "unauthorized"}}, 401);
  if (!can_view_operations(request)) return json_response({{"error", "forbidden"}}, 403);
  const long long limit = int_arg(request, "limit", 80);
  const long long offset = int_arg(request, "offset", 0);
  return json_response(
      {{"jobs", with_kind_texts(shown_paths(request, stored_job_views(limit, offset, visible_jobs(request))),
                                session_lang(request))},
       {"limit", limit},
       {"offset", offset}});
}

// A database a stop ended reads as stopped, in the form earlier runs stored too.
core::json with_stopped_rows(core::json view) {
  const auto it = view.find("details");
  if (it == view.end() || !it->is_array()) return view;
  for (auto& row : *it)
    if (jobs::is_cancelled_result(row)) row["status"] = "CANCELLED";
  return view;
}

Response api_operations_history_detail(Request& request) {
  if (!auth::is_signed_in(request)) return json_response({{"error", "unauthorized"}}, 401);
  if (!can_view_operations(request)) return json_response({{"error", "forbidden"}}, 403);
  const std::string job_id = request.view_arg("job_id");
  const jobs::JobFilter keep = visible_jobs(request);
  // A job outside the user's rights is answered as one that does not exist.
  if (auto row = jobs::get_operation_job_from_db(job_id)) {
    const core::json meta = jobs::operation_job_row_to_meta(*row);
    if (keep && !keep(meta)) return json_response({{"error", "not_found"}}, 404);
    const core::json id = jobs::values::member(*row, "id");
    const std::string jid = is_empty(id) ? job_id : jobs::values::text(id);
    return json_response(shown_paths(
        request, with_stopped_rows(with_display_times(jobs::job_public_view(jid, meta, std::nullopt, true, true)))));
  }
  if (auto view = jobs::job_detail_view_from_memory(job_id, keep))
    return json_response(shown_paths(request, with_stopped_rows(with_display_times(*view))));
  return json_response({{"error", "not_found"}}, 404);
}

Response cancel_operation(Request& request) {
  const bool xhr = request.header("X-Requested-With") == "XMLHttpRequest";
  const bool accept_json = request.header("Accept").find("application/json") != std::string::npos;
  const bool type_json = request.header("Content-Type").rfind("application/json", 0) == 0;
  try {
    if (!auth::is_signed_in(request)) {
      if (xhr || accept_json) return json_response({{"ok", false}, {"error", "unauthorized"}}, 401);
      return redirect(url_for("login"));
    }
    if (!can_stop_operations(request)) {
      if (xhr || accept_json) return json_response({{"ok", false}, {"error", "forbidden"}}, 403);
      return redirect(url_for("dashboard"));
    }
    const std::string lang = session_lang(request);
    jobs::task_status().set("lang", lang);
    // A user limited to some servers or databases stops only the jobs
    // within their rights (and their own), never everything.
    const jobs::JobFilter keep = visible_jobs(request);
    const bool admin = auth::session_is_admin(request);
    // A migration takes no job slot, and another one ending may have shown
    // the shared status as finished while it still works.
    const bool something_runs = jobs::task_status().flag("running") || !jobs::jobs_snapshot().empty() ||
                                pipelines::migration_runs_active();
    const bool scripted = xhr || accept_json || type_json;

    // A stop names its jobs; one that names none and no "all" (no body, an
    // empty object, a form without a job field) stops everything. A body
    // that cannot be read, a job id that is not a text, or a job field that
    // names no job stops nothing and is told so.
    const auto refuse = [&](const std::string& error) {
      if (scripted) return json_response({{"ok", false}, {"error", error}}, 400);
      return safe_redirect_back(request, "dashboard");
    };
    const std::string content_type = request.header("Content-Type");
    const bool has_body = !core::trim(request.body()).empty();
    core::json body = core::json::object();
    if (is_json_content_type(content_type) && has_body) {
      auto parsed = request.json(true);
      if (!parsed) return refuse("The request body is not valid JSON.");
      if (!parsed->is_object()) return refuse("The request body must be a JSON object.");
      body = std::move(*parsed);
    } else if (has_body && !form_body_readable(content_type, request.body())) {
      return refuse("The request body cannot be read.");
    }
    std::string job_id;
    bool names_job = false;
    if (body.contains("job_id")) {
      // A job id is a text: another value names no job, and is told so.
      const core::json& body_job = body["job_id"];
      if (!body_job.is_string()) return refuse("job_id must be a string");
      job_id = core::trim(body_job.get<std::string>());
      names_job = true;
    } else if (const auto form_job = request.form("job_id")) {
      job_id = core::trim(*form_job);
      names_job = true;
    }
    if (names_job && job_id.empty()) return refuse("job_id must not be empty");
    std::vector<std::string> requested;
    const bool names_jobs = body.contains("job_ids");
    const core::json ids = jobs::values::member(body, "job_ids");
    if (ids.is_string()) {
      for (const auto& piece : core::split(ids.get<std::string>(), ",")) {
        std::string id = core::trim(piece);
        if (!id.empty()) requested.push_back(std::move(id));
      }
    } else if (ids.is_array()) {
      for (const auto& e : ids) {
        std::string id = core::trim(jobs::values::text(e));
        if (!id.empty()) requested.push_back(std::move(id));
      }
    }
    if (!job_id.empty() && std::find(requested.begin(), requested.end(), job_id) == requested.end()) {
      requested.push_back(job_id);
    }
    const bool all_asked =
        counts_as_set(jobs::values::member(body, "all")) || counts_as_set(core::json(request.form_or("all")));
    if (names_jobs && requested.empty() && !all_asked)
      return refuse("Name the job to stop (job_id), or send all to stop every job.");
    const bool cancel_all = all_asked || requested.empty();

    if (keep) return cancel_own_jobs(request, keep, requested, cancel_all, scripted);

    if (!something_runs) {
      jobs::task_status().set("cancel_requested", false);
      jobs::detail::clear_cancel_flags();
      const std::string message = jobs::task_msg("No active operations.");
      jobs::task_status().update({{"message", message}, {"running", false}, {"error", false}});
      core::log_info("cancel_operation: brak aktywnej operacji – pominięto.");
      if (scripted) return json_response({{"ok", true}, {"cancelled", false}, {"message", message}});
      return safe_redirect_back(request, "dashboard");
    }

    std::string message;
    jobs::StopRequestOutcome outcome;
    if (cancel_all) {
      // The shared status tells the stop before any run can end on it: a
      // run's final message comes after and stays.
      message = "⛔️ " + jobs::task_msg("Stop request – finishing current operation...");
      outcome = jobs::request_job_cancel(std::nullopt, true, [&](const std::vector<std::string>&) {
        jobs::task_status().update({{"message", message}, {"error", true}});
      });
    } else {
      const auto running = jobs::active_job_ids();
      std::vector<std::string> targets;
      for (const auto& id : requested) {
        if (std::find(running.begin(), running.end(), id) != running.end()) targets.push_back(id);
      }
      if (targets.empty()) {
        if (scripted) {
          return json_response(
              {{"ok", false}, {"error", "job_not_found"}, {"message", jobs::task_msg("No active operations.")}}, 404);
        }
        return safe_redirect_back(request, "operations");
      }
      outcome = jobs::request_job_cancel(targets, false, [&](const std::vector<std::string>& taken) {
        message = stop_request_message(taken);
        for (const auto& id : taken) mark_stopping(id, message);
        jobs::task_status().update({{"message", message}, {"error", true}});
      });
    }
    record_stop(outcome, !cancel_all);
    // A stop that every run it named had passed by is no stop.
    const bool taken = !outcome.taken.empty() || (cancel_all && outcome.too_late.empty());
    if (!taken) message = too_late_message(outcome);
    core::log_warning("Operacja anulowana ręcznie (all={}, jobs={}).", cancel_all ? "True" : "False",
                      requested.empty() ? std::string("ALL") : python_list_repr(requested));
    if (scripted) {
      core::json answer = {{"ok", true},
                           {"cancelled", taken},
                           {"all", cancel_all},
                           {"job_ids", cancel_all ? std::vector<std::string>{} : requested},
                           {"message", message}};
      if (!admin) {
        // A series answered too late for one database and taken for the
        // rest counts as stopped.
        int spared = 0;
        for (const auto& late : outcome.too_late)
          if (std::find(outcome.taken.begin(), outcome.taken.end(), late.first) == outcome.taken.end()) ++spared;
        answer["cancelled_count"] = cancel_all ? jobs::active_jobs_count() - spared
                                               : static_cast<int>(outcome.taken.size());
      }
      add_too_late(answer, outcome);
      return json_response(answer);
    }
    return safe_redirect_back(request, "dashboard");
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    core::log_error("cancel_operation: {}", e.what());
    if (xhr) return json_response({{"ok", false}, {"error", e.what()}}, 500);
    return safe_redirect_back(request, "dashboard");
  }
}

void register_routes(Router& router) {
  router.set_view("status", &status);
  router.set_view("operations", &operations_page);
  router.set_view("api_operations_history", &api_operations_history);
  router.set_view("api_operations_history_detail", &api_operations_history_detail);
  router.set_view("cancel_operation", &cancel_operation);
}

}  // namespace quorvane::web::operations
