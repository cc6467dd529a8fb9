/*
 * Answers the requests of the backup-and-restore page: it renders the page, starts restores on
 * threads of their own, and dumps, restores, lists and migrates roles and deletes backups within
 * the request itself. The handlers first check the sign-in and the section right, then settle the
 * server ids, then the rights on databases or servers, and touch data last. The restore and
 * migration runs are functions held in one mutex-guarded record of slots, copied out before use,
 * so they must be set before the first run. A started restore reports through the shared status
 * record, while the HTTP answer is JSON or a redirect with a short error code.
 */
#include "web/operations/multi_routes.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "appdb/default_server.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "archive/backup_naming.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/roles.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/remove_inside.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "web/host_paths.hpp"
#include "web/repository_choice.hpp"
#include "web/request_flags.hpp"
#include "web/auth/access_guard.hpp"
#include "web/context.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/display.hpp"
#include "web/http.hpp"
#include "web/operations/job_rights.hpp"
#include "web/script_data.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/operations_views.hpp"
#include "web/session.hpp"

namespace quorvane::web::operations {

namespace {

namespace fs = std::filesystem;
using repo::OptText;
using repo::RecordId;

// Guards g_slots. It is held just for the copy or the exchange, not while a slot runs, so a long
// restore does not block another request.
std::mutex g_slots_mutex;
// A slot may be empty, and each use allows for that: the same-server rule falls back to
// enforce_restore_same_server, and a run reports a missing slot and counts as failed.
OperationSlots g_slots;

std::optional<std::string> session_user(const Request& request) { return request.session().get_string("user"); }

// An empty stored language counts as unset, so the message look-ups below get a usable code.
std::string session_lang(const Request& request) {
  std::optional<std::string> lang = request.session().get_string("lang");
  return lang && !lang->empty() ? *lang : config::DEFAULT_LANGUAGE;
}

// A session without a role is no administrator: the missing value becomes an empty text, which
// does not equal "admin".
bool is_admin_role(const Request& request) { return request.session().get_string("role").value_or("") == "admin"; }

// Does not turn 0 into "no server". Handlers for which 0 means none reset it themselves after the
// call.
std::optional<std::int64_t> digits_id(const std::string& text) {
  return core::parse_id(text);
}

// The server a request names, else the active server as stored now
// (whichever console stored it); nothing when that names no record.
std::optional<std::int64_t> resolve_server(const std::string& raw) {
  // The id a request names wins, and whether a record exists for it is not checked here. A text
  // that parse_id does not accept is treated like a missing one: " 7 " is trimmed and gives 7,
  // while a blank text leads to the active server.
  if (const auto given = core::parse_id(core::trim(raw))) return given;
  return resolve_run_server(std::nullopt);
}

// For audit and log texts only; an unset id is written as "None".
std::string id_text(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "None"; }

Response to_login() { return redirect(url_for("login")); }
Response to_dashboard(const std::string& error = {}) {
  // The code is put into the URL as it is, without escaping, so callers pass fixed words such as
  // brak_uprawnien and not free text.
  return redirect(url_for("dashboard") + (error.empty() ? "" : "?error=" + error));
}
// The codes passed here are keys of error_texts in multi_ui; a new code needs an entry there to
// have a text on the page.
Response to_multi_ui(const std::string& error = {}) {
  return redirect(url_for("multi_ui") + (error.empty() ? "" : "?error=" + error));
}

// The refusal of a run that needs the active server while none is set.
Response refuse_no_server(Request& request) {
  // Built once for both kinds of caller, so a script and a browser read the same sentence.
  const std::string message = no_server_message(request);
  if (is_scripted_caller(request)) return json_error(message, 400);
  // A browser gets a redirect without an error code, so the reason travels in the shared status
  // record. This must come before the redirect, or the page could read the record first.
  jobs::task_status().update({{"error", true}, {"message", "❌ " + message}});
  return to_multi_ui();
}

// The refusal of a database list that could not be read: nothing starts.
Response refuse_unread_list(Request& request, const std::string& message) {
  if (is_scripted_caller(request)) return json_error(message, 400);
  // Same path as in refuse_no_server: the sentence names the pieces that could not be read, which
  // a fixed error code could not carry.
  jobs::task_status().update({{"error", true}, {"message", "❌ " + message}});
  return to_multi_ui();
}

// Runs `body` on its own thread; nothing it throws leaves the thread.
void start_worker(std::string what, std::function<void()> body) {
  // The thread is detached and nobody joins it, so `body` must own all it uses: a reference to the
  // request would dangle once the handler returns. A failure to create the thread itself is thrown
  // to the caller, and restore_to_target relies on that to drop its job.
  std::thread([what = std::move(what), body = std::move(body)] {
    // An exception that left the thread function would end the whole process through
    // std::terminate, hence the second catch for types not derived from std::exception.
    try {
      body();
    } catch (const std::exception& e) {
      core::log_error("{}: {}", what, e.what());
    } catch (...) {
      core::log_error("{}: unknown failure", what);
    }
  }).detach();
}

void report_missing_slot(const char* what) {
  jobs::TaskStatus& ts = jobs::task_status();
  // Clears running as well as setting error, so the record does not show an operation in progress
  // when no run was ever called.
  ts.update({{"running", false}, {"error", true}, {"message", std::string("❌ ") + what + ": not available"}});
  core::log_error("{}: the pipeline is not wired in", what);
}

// ---- /multi_ui ----

Response multi_ui(Request& request) {
  // The page draws on three sources: the database list of one server, the dates known to the
  // catalogue, and the servers and repositories of the application database. A failure of the
  // first is shown as a text, and a failure of the last leaves two empty lists; the page is
  // rendered in both cases.
  if (!auth::is_signed_in(request)) return to_login();
  if (!auth::can_access_section(request, "can_backup_restore")) return to_dashboard();
  // The text is kept beside the parsed id because the page gets back what the request said, even
  // where it is no id.
  const std::optional<std::string> raw = request.arg("server_id");
  std::optional<std::int64_t> given = raw ? digits_id(*raw) : std::nullopt;
  // The id 0 means no choice: server_id=0 lists the active server's databases and, as `given` is
  // now unset, no dates.
  if (given && *given == 0) given.reset();
  // Without a server the page lists the active server's databases, the
  // server a run naming none works on.
  const std::optional<std::int64_t> active = resolve_listed_server();
  // `listed` may be the active server, `given` only a chosen one. The database list uses the
  // first, the dates below the second.
  const std::optional<std::int64_t> listed = given ? given : active;
  core::json databases = core::json::array();
  std::string databases_error;
  if (listed) {
    // Administrators skip the check per database. For others the right is asked together with the
    // server id, since the same database name may exist on several servers.
    const bool admin = auth::session_is_admin(request);
    pipelines::ServerDatabaseListing listing = pipelines::list_databases_on_server_checked(*listed);
    // An unset error becomes an empty text, which from here on means that the listing worked. An
    // empty list of names alone does not tell a failure from a server without databases.
    databases_error = listing.error.value_or("");
    for (const std::string& db : listing.names)
      if (admin || auth::can_access_database(request, db, listed)) databases.push_back(db);
  }
  core::json dates = core::json::array();
  // Opening the page without a choice costs no walk of the repository.
  if (given) {
    // Show asks for a fresh walk: files added to the repository from outside appear at once.
    pipelines::refresh_catalogue_index();
    dates = pipelines::available_backup_dates(*given, RecordId(), catalogue_access(request));
  }
  core::json servers = core::json::array();
  core::json repos = core::json::array();
  try {
    appdb::PgConnection conn = appdb::app_db_connect(5);
    appdb::PgResult s =
        conn.query("SELECT id, name, host, port, COALESCE(engine, 'postgres') FROM db_servers ORDER BY name");
    appdb::PgResult r = conn.query("SELECT id, name, path FROM repositories ORDER BY name");
    // Both results are complete by now, so the connection is closed before the rows are turned
    // into JSON and is not held during that work.
    conn.close();
    // Each column has a fallback, so a NULL in one record gives an empty text or 0 instead of
    // losing both lists to the catch below.
    for (std::size_t i = 0; i < s.rows(); ++i)
      servers.push_back({{"id", core::parse_python_int(s.at(i, 0).value_or("0")).value_or(0)},
                         {"name", s.at(i, 1).value_or("")},
                         {"host", s.at(i, 2).value_or("")},
                         {"port", s.at(i, 3).value_or("")},
                         {"engine", s.at(i, 4).value_or("postgres")},
                         {"engine_label", engine_label(s.at(i, 4).value_or("postgres"))}});
    // Compared as text with the id column, not as a number: "7" selects repository 7, "07" selects
    // none. An empty choice selects nothing.
    const std::string chosen_repo = core::trim(request.arg_or("repository_id"));
    for (std::size_t i = 0; i < r.rows(); ++i)
      repos.push_back({{"id", core::parse_python_int(r.at(i, 0).value_or("0")).value_or(0)},
                       {"name", r.at(i, 1).value_or("")},
                       {"path", r.at(i, 2).value_or("")},
                       {"selected", !chosen_repo.empty() && r.at(i, 0).value_or("") == chosen_repo}});
  } catch (const std::exception&) {
    // Both lists are cleared together, so a failure halfway through the loops does not leave a
    // partial list that looks complete. An empty `repos` also turns on no_repos.
    servers = core::json::array();
    repos = core::json::array();
  }
  if (auth::is_limited_to_some_databases(request)) {
    // A limited user sees only the servers its rights reach.
    core::json kept = core::json::array();
    // Reads each id as an integer, which holds because the loop above stores it as one. Keep the
    // two in step when the shape of the entries changes.
    for (const core::json& s : servers)
      if (auth::can_reach_server(request, s["id"].get<std::int64_t>())) kept.push_back(s);
    servers = kept;
  }
  const std::optional<std::int64_t> default_id = active;
  // Roles are a whole server's work (a dump holds its roles' password
  // hashes): a user whose databases are narrowed gets no roles controls, and
  // the page asks nothing of the roles routes for such a user.
  const bool can_roles = !auth::get_user_allowed_databases(request).has_value();
  // selected_server_id is the request's own text, while default_server_id is the resolved active
  // id, or an empty text when there is none.
  core::json vars = {{"databases", databases},
                     {"can_roles", can_roles},
                     {"servers", servers},
                     {"repos", repos},
                     {"selected_server_id", raw.value_or("")},
                     {"available_dates", dates},
                     {"no_repos", repos.empty()},
                     {"default_server_id", default_id ? std::to_string(*default_id) : std::string()}};
  // Convenience for the template: the page's data as one JSON document.
  const std::string lang = page_language(request);
  // The keys are the codes the handlers put in their redirects. Texts are built in the page's
  // language here because the redirect carries the code alone.
  const core::json error_texts = {
      {"restore_server",
       config::get_text(lang, "Restore must use the same server as the backup source. To move data to another server "
                              "or engine, use Migration.")},
      {"job_limit", jobs::job_slots_full_message(lang)},
      {"target_busy",
       config::get_text(lang, "Another operation is writing this database on this server. Try again when it has ended.")},
      {"brak_uprawnien", "Brak uprawnień do tej bazy danych"},
      {"brak_uprawnien_serwer", "Brak uprawnień do wybranego serwera."},
      {"brak_uprawnien_bazy", "Brak uprawnień do wybranych baz danych."}};
  // Reads default_server_id back from `vars`, so this must follow the block that fills it. The
  // request's own texts (server_id, error) are part of this JSON, which is why it goes through
  // script_block_json.
  vars["page_json"] = script_block_json({{"selected_server_id", raw.value_or("")},
                                 {"default_server_id", vars["default_server_id"]},
                                 {"error", request.arg_or("error")},
                                 {"error_texts", error_texts},
                                 // The file list offers its downloads only with the right the download routes ask for.
                                 {"can_download", auth::can_access_section(request, "can_backup_restore")},
                                 {"can_roles", can_roles}});
  // Texts of the page's own answers (what a button did when the server gave no text).
  vars["texts_json"] = script_block_json({{"choose_date", config::get_text(lang, "Choose a backup date first.")},
                                         {"choose_databases", config::get_text(lang, "Choose at least one database.")},
                                         {"choose_target", config::get_text(lang, "Choose a target server.")},
                                         {"choose_dump", config::get_text(lang, "Choose a roles dump.")},
                                         {"nothing_done", config::get_text(lang, "The server did nothing with this request.")},
                                         {"signed_out", config::get_text(lang, "Your session has ended. Sign in again.")},
                                         {"failed", config::get_text(lang, "The request failed")},
                                         {"done", config::get_text(lang, "Done.")},
                                         {"starting", config::get_text(lang, "Starting…")},
                                         {"on_server", config::get_text(lang, "{db} on server {server}")},
                                         {"not_checked", config::get_text(lang, "(its presence could not be checked)")},
                                         {"no_date_databases", config::get_text(lang, "No database has a backup of this date.")},
                                         {"choose_migration", config::get_text(lang, "Choose a source database and a target name.")},
                                         {"serial_same_server", config::get_text(lang, "The target server must differ from the source server.")},
                                         {"download_archive", config::get_text(lang, "Download archive")},
                                         {"download_sql", config::get_text(lang, "Download SQL")},
                                         {"preparing_sql", config::get_text(lang, "Preparing the SQL file…")},
                                         {"use_file", config::get_text(lang, "Use this file")},
                                         {"delete", config::get_text(lang, "Delete")},
                                         {"confirm_delete_dated", config::get_text(lang, "Delete the backup {file} of database {db} on server {server}, made {date}?")},
                                         {"confirm_delete", config::get_text(lang, "Delete the backup {file} of database {db} on server {server}?")}});
  // A mustache section over a list repeats once per item; these flags let the template show a
  // block once, or not at all.
  vars["has_dates"] = !dates.empty();
  vars["has_databases"] = !databases.empty();
  // A mustache section shows for any text, an empty one too: the error line
  // is there only when the listing failed and says why.
  if (!databases_error.empty()) vars["databases_error"] = databases_error;
  // "No databases" is claimed only when the listing worked. After a failed listing the page shows
  // the error instead, since nothing is known about the databases.
  vars["show_no_databases"] = databases.empty() && databases_error.empty();
  vars["page_title_key"] = "Backup and restore";
  return render(request, "multi_ui.html", vars);
}

// ---- Date restores ----

Response restore_by_date(Request& request, bool selected) {
  // Serves both date routes. Without `selected`, an empty list or "all" stands for every database
  // of the date, and the server may also come in server_id. With it, a list is required and the
  // target falls back to the source. The order is form checks, same-server rule, repository,
  // rights, database list, busy targets, and the thread last, so a refusal at any step has started
  // nothing.
  if (!auth::is_signed_in(request)) return to_login();
  if (!auth::can_access_section(request, "can_backup_restore")) return to_dashboard();
  const std::string user = session_user(request).value_or("");
  std::string date = core::trim(request.form_or("restore_date"));
  // The worker matches the date as a substring of file names: anything but
  // a real day would pick arbitrary backups.
  if (!is_valid_date_text(date)) date.clear();
  std::string source_raw = request.form_or("source_server_id");
  if (!selected && source_raw.empty()) source_raw = request.form_or("server_id");
  std::string target_raw = core::trim(request.form_or("target_server_id"));
  const std::string repo_raw = core::trim(request.form_or("repository_id"));
  // The page sends each name in a field of its own; an older caller's comma
  // text is read once the databases of the date are known.
  const std::optional<std::vector<std::string>> named = database_fields(request);
  // Kept untrimmed for read_comma_databases, which compares names exactly. The trimmed copy below
  // serves just to recognise an empty text or "all".
  const std::string databases_text = request.form_or("databases");
  const std::string databases_raw = core::trim(databases_text);
  const std::optional<std::int64_t> source = resolve_server(source_raw);
  if (date.empty()) return safe_redirect_back(request, "multi_ui");
  if (!source) return refuse_no_server(request);
  // Fields that were sent but are all empty mean that nothing was chosen. Without this return an
  // administrator's empty list would reach the reset further down and become every database.
  if (named && named->empty()) return safe_redirect_back(request, "multi_ui");
  if (selected) {
    if (!named && databases_raw.empty()) return safe_redirect_back(request, "multi_ui");
    // Tries the source text first and then the resolved id, so that the rule below compares
    // against a target even when the form named neither server.
    if (target_raw.empty()) target_raw = request.form_or("source_server_id");
    if (target_raw.empty()) target_raw = std::to_string(*source);
  }
  const std::string lang = session_lang(request);
  std::optional<std::int64_t> target;
  try {
    // A rule set in the slots replaces the built-in one; both get texts and may throw. With the
    // built-in rule, source 3 and no target give 3, source 3 and target 3 give 3, and source 3
    // with target 5 throws, which ends as a 400 or as the restore_server code.
    EnforceSameServer rule = operation_slots().enforce_restore_same_server;
    const std::optional<std::string> src_text = source ? std::optional<std::string>(std::to_string(*source)) : std::nullopt;
    target = rule ? rule(src_text, target_raw, lang) : enforce_restore_same_server(src_text, target_raw, lang);
  } catch (const std::exception& e) {
    if (is_xhr(request)) return json_error(e.what(), 400);
    return to_multi_ui("restore_server");
  }
  // Resolved once: every database of the date is read from the same one.
  const std::optional<std::int64_t> repository = resolve_run_repository(digits_id(repo_raw));
  // Gets the text as sent and not the resolved id: by now `repository` may be the active one, and
  // a named but unknown repository would go unnoticed.
  if (auto refused = refuse_unknown_repository(request, RecordId(repo_raw))) return *refused;
  if (!is_admin_role(request)) {
    // An empty list of servers is no limit at this point; the check per database further down
    // still applies. A list of {2, 4} refuses source 3 here, before any catalogue is read.
    const std::vector<std::int64_t> allowed = session_allowed_servers(request);
    auto in = [&](std::int64_t id) { return std::find(allowed.begin(), allowed.end(), id) != allowed.end(); };
    if (!allowed.empty()) {
      if (!source || !in(*source)) {
        auth::log_audit(request, user, "restore_all", "Access denied to source server: " + id_text(source), false);
        return to_dashboard("brak_uprawnien_serwer");
      }
      if (target && !in(*target)) {
        auth::log_audit(request, user, "restore_all", "Access denied to target server: " + id_text(target), false);
        return to_dashboard("brak_uprawnien_serwer");
      }
    }
  }
  // Unset stands for every database of the date, a list for just those in it. Only an
  // administrator can leave the steps below with it unset; any other user ends with a list of at
  // least one name or is refused.
  std::optional<std::vector<std::string>> databases;
  if (named) {
    databases = *named;
  } else if (!selected && (databases_raw.empty() || core::ascii_lower(databases_raw) == "all")) {
    // An administrator's choice stays unset. Another user needs the names spelt out, because the
    // filter below can only take names away from a list.
    if (!is_admin_role(request)) {
      // A restore works from what is in the repository now, not from the index.
      pipelines::refresh_catalogue_index();
      databases = pipelines::databases_with_backup_for_date(source ? RecordId(*source) : RecordId(), date,
                                                            repository ? RecordId(*repository) : RecordId());
    }
  } else {
    // A comma text means the databases of the date the user may restore, each
    // spelt exactly; a text that can mean anything else starts nothing (a
    // name is never trimmed into another database).
    pipelines::refresh_catalogue_index();
    std::vector<std::string> known = pipelines::databases_with_backup_for_date(
        RecordId(*source), date, repository ? RecordId(*repository) : RecordId());
    // The known names are narrowed to the user's rights before the text is read, so a database the
    // user may not restore is treated, and reported, like one that has no backup of this date.
    if (!is_admin_role(request))
      std::erase_if(known, [&](const std::string& db) { return !auth::can_access_database(request, db, source); });
    // Works on the untrimmed text: with "shop" known, "shop " is not read as "shop" but refused.
    CommaDatabaseList list = read_comma_databases(databases_text, known);
    if (!list.read) return refuse_unread_list(request, comma_list_refusal(lang, databases_text, list, true));
    databases = std::move(list.names);
  }
  // Covers all three ways the list was made, including names sent in fields, which nothing has
  // checked so far. Names without the right are dropped and the rest go on: of three names with
  // one allowed, that one is restored. Only an empty remainder is refused.
  if (!is_admin_role(request)) {
    std::vector<std::string> kept;
    for (const std::string& db : databases.value_or(std::vector<std::string>{}))
      if (auth::can_access_database(request, db, source)) kept.push_back(db);
    if (kept.empty()) {
      auth::log_audit(request, user, "restore_all", std::string("Access denied – no databases allowed for restore"), false);
      return to_dashboard("brak_uprawnien_bazy");
    }
    databases = kept;
  } else if (databases && databases->empty()) {
    databases.reset();  // an admin's list of nothing is every database
  }
  // A database of the run that another run writes, here or on another
  // console (through any record of the server), is refused now, not when
  // the series comes to it: the named ones, or for every database those
  // with a backup of the date in the chosen repository.
  {
    // The server that is written to is the one to check; the source is only read, unless no target
    // was set.
    const std::int64_t written = target ? *target : *source;
    std::vector<std::string> names;
    if (databases) {
      names = *databases;
    } else {
      // The run itself gets the unset list, but the busy check needs names, so they are looked up
      // here for the check alone. `databases` stays unset.
      pipelines::refresh_catalogue_index();
      names = pipelines::databases_with_backup_for_date(RecordId(*source), date,
                                                        repository ? RecordId(*repository) : RecordId());
    }
    try {
      // The label serves the message of the refusal. A server without a name is shown by its id.
      const std::string label = repo::get_server_name(written).value_or("");
      jobs::require_targets_free(jobs::server_claim_key(written), names,
                                 label.empty() ? std::to_string(written) : label);
    } catch (const jobs::TargetBusy& e) {
      if (is_scripted_caller(request)) return json_error(e.what(), 409);
      return to_multi_ui("target_busy");
    }
  }
  const bool email = request_bool_flag(request, "send_email_report", true);
  const bool gotify = request_bool_flag(request, "send_gotify_report", false);
  // Set before the thread starts, so the language is in the record when the run begins to write
  // its messages there.
  jobs::task_status().set("lang", lang);
  // A copy, so exchanging the slots later does not affect a run that is about to start.
  RunRestoreAll run = operation_slots().run_restore_all;
  // Captures by value: the handler returns, and its locals and the request may be gone, while the
  // restore still works. Do not use `request` inside the body.
  start_worker("run_restore_all", [=] {
    if (!run) return report_missing_slot("run_restore_all");
    run(date, user, source, target, repository, databases, email, gotify);
  });
  // Tells just that the thread was started. Success or failure shows up later in the status
  // record.
  const std::string started = config::get_text(session_lang(request), "Restore operation started. Watch the monitor below.");
  if (is_scripted_caller(request)) return json_response({{"ok", true}, {"message", started}});
  return to_multi_ui();
}

Response restore_all(Request& request) { return restore_by_date(request, false); }
Response restore_selected(Request& request) { return restore_by_date(request, true); }

// ---- /restore_to_target ----

std::string server_label(const std::optional<std::int64_t>& id);

// Restores one backup file into one database as a registered job. The order matters: the job is
// acquired unpublished, the target is claimed, the job is published, and then the thread starts. A
// busy target and a thread that cannot start both drop the job again, so its place is given back.
Response restore_to_target(Request& request) {
  if (!auth::is_signed_in(request)) return to_login();
  if (!auth::can_access_section(request, "can_backup_restore")) return to_dashboard();
  const std::string user = session_user(request).value_or("");
  const std::string source_db = request.form_or("source_db");
  const std::string backup_file = request.form_or("backup_file");
  // Read whole: a target "shop " is not "shop"; blanks only name no target.
  std::string target_db = request.form_or("target_db_name");
  if (source_db.empty() || backup_file.empty()) return to_multi_ui();
  if (auto refused = refuse_bad_backup_names(source_db, backup_file)) return *refused;
  // A blank name means the source's own name, so leaving the field empty restores over "shop" when
  // "shop" is the source. A name with other characters keeps its blanks.
  if (core::trim(target_db).empty()) target_db = source_db;
  const std::string lang = session_lang(request);
  jobs::task_status().set("lang", lang);
  const std::optional<std::int64_t> source = resolve_server(request.form_or("source_server_id"));
  if (!source) return refuse_no_server(request);
  std::optional<std::int64_t> target;
  try {
    EnforceSameServer rule = operation_slots().enforce_restore_same_server;
    const std::optional<std::string> src_text = source ? std::optional<std::string>(std::to_string(*source)) : std::nullopt;
    // Passed as an optional: a form without the field leaves the target to the rule, which in its
    // built-in form answers with the source.
    const std::optional<std::string> tgt = request.form("target_server_id");
    target = rule ? rule(src_text, tgt, lang) : enforce_restore_same_server(src_text, tgt, lang);
  } catch (const std::exception& e) {
    if (is_xhr(request)) return json_error(e.what(), 400);
    return to_multi_ui("restore_server");
  }
  // The target is the source's server unless another is named: one id for
  // the rights, the scope, the claim, the label and the run.
  if (!target) target = source;
  const std::optional<std::int64_t> repository = resolve_run_repository(digits_id(request.form_or("repository_id")));
  if (auto refused = refuse_unknown_repository(request, RecordId(core::trim(request.form_or("repository_id")))))
    return *refused;
  // Source and target are checked apart, because the names may differ: restoring "shop" into
  // "shop_test" needs the right on both databases.
  if (!auth::can_access_database(request, source_db, source)) {
    auth::log_audit(request, user, "restore",
                    "Access denied to restore source database: " + source_db + ", server: " + id_text(source), false);
    return to_dashboard("brak_uprawnien");
  }
  if (!auth::can_access_database(request, target_db, target)) {
    auth::log_audit(request, user, "restore",
                    "Access denied to restore target database: " + target_db + ", server: " + id_text(target), false);
    return to_dashboard("brak_uprawnien");
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // The nanosecond clock keeps the ids of requests made shortly after each other apart. This one
  // id ties together the job, the claim, the cancel check and the release.
  const std::string job_id = "restore-" + std::to_string(ns);
  // Names both the database that is read and the one that is written, so rights checks on the job
  // take both into account.
  const core::json scope = jobs::merge_job_scopes(server_scope(source, {source_db}), server_scope(target, {target_db}));
  // Fails when the job slots are full. The `unpublished` field holds back the job's row until
  // publish_job, so a target that proves busy leaves no row of a job that never ran.
  if (!jobs::acquire_job(job_id, "restore:" + source_db,
                         job_fields_with_scope(request, {{"kind", "restore"}, {"unpublished", true}}, scope))) {
    if (is_xhr(request)) return json_error(jobs::job_slots_full_message(lang), 409);
    return to_multi_ui("job_limit");
  }
  // A database another run writes is refused now, not when the run meets it.
  std::shared_ptr<jobs::TargetClaim> claim;
  try {
    // Held by shared_ptr because the worker's body is stored in a std::function, which needs a
    // copyable callable. The claim thereby lives as long as the body does, that is until the
    // restore has ended.
    claim = std::make_shared<jobs::TargetClaim>(jobs::server_claim_key(target), target_db,
                                                server_label(target), job_id);
  } catch (const jobs::TargetBusy& e) {
    // The job already holds a slot. Returning without this would keep the slot taken by a job that
    // no thread works on.
    jobs::drop_unstarted_job(job_id);
    if (is_xhr(request)) return json_error(e.what(), 409);
    return to_multi_ui("target_busy");
  }
  // The job's row is written only once the target is claimed.
  jobs::publish_job(job_id);
  // Sets the name the job is shown under; the id alone is already part of its scope.
  jobs::touch_job(job_id, {.server_name = server_label(target)});
  const bool email = request_bool_flag(request, "send_email_report", true);
  const bool gotify = request_bool_flag(request, "send_gotify_report", false);
  RunRestore run = operation_slots().run_restore;
  try {
    // Moving the claim leaves the handler without a share in it, so its end depends on the worker
    // and not on when this function returns.
    start_worker("run_restore", [=, claim = std::move(claim)] {
      // The job's status follows the outcome: "ok" only for a restore that
      // gave its result, "cancelled" after a stop, else "error".
      bool restored = false;
      jobs::JobThreadScope job_scope(job_id);
      try {
        if (!run) {
          report_missing_slot("run_restore");
        } else {
          // `target`, `repository` and `source` are all optional ids, and the source comes after
          // the target's database name, so the compiler would not catch two of them exchanged.
          restored = run(source_db, backup_file, user, target, repository, target_db, source, email, gotify);
        }
      } catch (...) {
        // The job is released before the exception goes on to start_worker, which just logs it and
        // knows nothing of jobs. Without this the slot would stay taken.
        jobs::release_job(job_id, jobs::backup_cancel_requested(job_id) ? "cancelled" : "error");
        throw;
      }
      // A result of true wins even when a stop was asked for meanwhile. False becomes "cancelled"
      // after a stop request and "error" otherwise; a missing slot leaves `restored` false and
      // ends as "error" too.
      jobs::release_job(job_id, restored ? "ok" : (jobs::backup_cancel_requested(job_id) ? "cancelled" : "error"));
    });
  } catch (const std::exception& e) {
    jobs::drop_unstarted_job(job_id);  // the thread never started: no job is left behind
    throw;
  }
  const std::string started = config::get_text(session_lang(request), "Restore operation started. Watch the monitor below.");
  if (is_scripted_caller(request)) return json_response({{"ok", true}, {"message", started}});
  return to_multi_ui();
}

// ---- Role routes ----

std::string server_label(const std::optional<std::int64_t>& id) {
  // Three cases: a known server gives its name, an unknown id such as 9 gives "Serwer 9", and no
  // id or 0 gives the translated text for the default server.
  if (id && *id != 0) {
    std::optional<std::string> name = repo::get_server_name(*id);
    return name ? *name : "Serwer " + std::to_string(*id);
  }
  return jobs::task_msg("Default server");
}

// Role work acts on a whole server: it needs the right on every database of
// it (a user whose databases are narrowed has none); nothing when allowed.
// The application's own server (no registered id) is on no list: a limited
// user may not touch it either.
std::optional<Response> refuse_server(Request& request, const std::optional<std::int64_t>& id,
                                      const std::string& action) {
  // Returns the finished 403 for the caller to send, or nothing to go on. The denial is audited
  // under `action`, so callers pass the name their other audit lines use.
  if (auth::can_access_whole_server(request, id)) return std::nullopt;
  auth::log_audit(request, session_user(request), action, "Access denied to server: " + id_text(id), false);
  return json_error("Brak uprawnień do wybranego serwera.", 403);
}

// The server records a limited user may work on whole; nothing for a user
// without limits (administrators included). A dump holds the password
// hashes of its server's roles: it is not shown or applied to anyone
// without the right to that whole server.
std::optional<std::set<std::int64_t>> allowed_dump_servers(const Request& request) {
  // Unset and empty differ: unset is a user without limits, for whom callers skip the check, while
  // an empty set is a limited user who may work on no server's dumps.
  if (!auth::is_limited_to_some_databases(request)) return std::nullopt;
  std::set<std::int64_t> servers;
  // The session's servers are only candidates. One on which the user has just some of the
  // databases is left out, as roles belong to the whole server.
  for (std::int64_t id : session_allowed_servers(request))
    if (auth::can_access_whole_server(request, id)) servers.insert(id);
  return servers;
}

// Whether the dump was made of one of `servers`, by the record of its own
// server (never by a folder name two server records may share); a dump
// whose server cannot be proven is on no list.
bool dump_in(const std::set<std::int64_t>& servers, const std::string& path) {
  const std::optional<std::int64_t> server = pipelines::role_dump_server(path);
  return server && servers.count(*server) > 0;
}

// 0 gives an empty text, 3 gives " (3 ostrzeżeń)" with its leading blank, so the result can be
// appended to a message as it is.
std::string warnings_suffix(std::size_t n) { return n ? " (" + std::to_string(n) + " ostrzeżeń)" : ""; }

// Runs the dump within the request and answers once the file exists, so no job or claim is
// involved and the answer can carry the path and the warnings.
Response dump_roles_route(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_backup_restore")) return *refused;
  const std::string sid_raw = core::trim(request.form_or("server_id"));
  const std::string rid_raw = core::trim(request.form_or("repository_id"));
  // A text that is no id is refused rather than ignored; otherwise a mistyped server would quietly
  // become the active one.
  if (!sid_raw.empty() && !core::parse_id(sid_raw)) return json_error("Nieprawidłowy server_id", 400);
  // One server for the whole request: the one named, else the stored active one.
  const std::optional<std::int64_t> server = sid_raw.empty() ? resolve_run_server(std::nullopt) : digits_id(sid_raw);
  if (!server) return json_error(no_server_message(request), 400);
  // Unlike in the restores, the active repository is not filled in here: an unset id is handed on
  // as an empty RecordId.
  const std::optional<std::int64_t> repository = digits_id(rid_raw);
  if (auto refused = refuse_unknown_repository(request, RecordId(rid_raw))) return *refused;
  if (auto refused = refuse_server(request, server, "roles_dump")) return *refused;
  const std::optional<std::string> user = session_user(request);
  try {
    // Roles dumps are made with pg_dumpall: another engine gets the reason,
    // not an empty file.
    if (server) {
      const auto engine = repo::get_server_engine(RecordId(*server));
      // Only a known engine other than PostgreSQL is refused. When no engine is found for the
      // server, the dump is tried and its own error is reported.
      if (engine && db_engines::normalize_engine_name(*engine) != "postgres")
        return json_error("Zrzut ról jest dostępny tylko dla PostgreSQL.", 400);
    }
    std::optional<pipelines::RoleDumpResult> result =
        pipelines::dump_roles(server ? RecordId(*server) : RecordId(), repository ? RecordId(*repository) : RecordId());
    // No result and a result without a path are treated alike: both are audited as a failure and
    // answered with 500, so a path in the answer stands for a dump that was made.
    if (!result || result->path.empty()) {
      auth::log_audit(request, user, "roles_dump", std::string("Error: roles dump file is empty"), false);
      return json_error("Nie udało się utworzyć zrzutu ról (plik jest pusty)", 500);
    }
    const std::string label = server_label(server);
    auth::log_audit(request, user, "roles_dump", "Roles dump from server: " + label + ", path: " + result->path, true);
    return json_response({{"success", true},
                          {"message", "✅ Zrzut ról zapisany pomyślnie" + warnings_suffix(result->warnings.size())},
                          {"path", result->path},
                          {"server", label},
                          {"warnings", result->warnings}});
  } catch (const std::exception& e) {
    core::log_error("Błąd zrzutu ról: {}", e.what());
    auth::log_audit(request, user, "roles_dump", std::string("Error dumping roles: ") + e.what(), false);
    // The log and the audit line keep the full error text; the copy for the caller goes through
    // shown_path_text first.
    return json_error("Błąd zrzutu ról: " + shown_path_text(request, e.what()), 500);
  }
}

// Applies a roles dump to a whole server. Two rights are needed: the one on the target server and,
// for a limited user, the one on the server the dump was made from.
Response restore_roles_route(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_backup_restore")) return *refused;
  const std::string path = core::trim(request.form_or("roles_file_path"));
  const std::string tid_raw = core::trim(request.form_or("target_server_id"));
  if (path.empty()) return json_error("Brak ścieżki do pliku zrzutu ról", 400);
  if (!tid_raw.empty() && !core::parse_id(tid_raw)) return json_error("Nieprawidłowy target_server_id", 400);
  // The id 0 names the default connection, as no id does.
  std::optional<std::int64_t> target = digits_id(tid_raw);
  if (target && *target == 0) target.reset();
  if (!target) target = resolve_run_server(std::nullopt);
  // Comes before the check for a missing target: when no server is set, a user refused here gets
  // 403, and others get the 400 of the next check.
  if (auto refused = refuse_server(request, target, "roles_restore")) return *refused;
  if (!target) return json_error(no_server_message(request), 400);
  const std::optional<std::string> user = session_user(request);
  try {
    // For a user without limits `servers` is unset and the path is not looked at here. The test
    // stands inside the try, so an exception from checked_roles_file becomes the JSON error below.
    if (const auto servers = allowed_dump_servers(request);
        servers && !dump_in(*servers, pipelines::checked_roles_file(path))) {
      auth::log_audit(request, user, "roles_restore", "Access denied to roles dump: " + path, false);
      return json_error("Brak uprawnień do wybranego serwera.", 403);
    }
    pipelines::RoleRestoreResult result = pipelines::restore_roles(path, target ? RecordId(*target) : RecordId());
    const std::string label = server_label(target);
    auth::log_audit(request, user, "roles_restore", "Roles restored to server: " + label + ", file: " + path, true);
    return json_response(
        {{"success", true},
         {"message", "✅ Role przywrócone pomyślnie na serwer: " + label + warnings_suffix(result.warnings.size())},
         {"warnings", result.warnings}});
  } catch (const std::exception& e) {
    core::log_error("Błąd przywracania ról: {}", e.what());
    auth::log_audit(request, user, "roles_restore",
                    "Error restoring roles to server " + id_text(target) + ": " + e.what(), false);
    return json_error("Błąd przywracania ról: " + shown_path_text(request, e.what()), 500);
  }
}

// Refuses users whose databases are narrowed, and filters the list for users limited to some
// servers. The first check must come before the listing, since for such a user no entry could be
// shown.
Response api_list_role_dumps(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_backup_restore")) return *refused;
  const std::string rid_raw = core::trim(request.arg_or("repository_id"));
  if (auto refused = refuse_unknown_repository(request, RecordId(rid_raw))) return *refused;
  // Role dumps are whole servers' work: a user whose databases are narrowed
  // has no right to any of them.
  if (auth::get_user_allowed_databases(request)) return json_error("Brak uprawnień do wybranego serwera.", 403);
  try {
    const std::optional<std::int64_t> repository = digits_id(rid_raw);
    core::json dumps = pipelines::list_role_dumps(repository ? RecordId(*repository) : RecordId());
    if (const auto servers = allowed_dump_servers(request)) {
      core::json mine = core::json::array();
      // Entries are moved out of `dumps`, which is then replaced as a whole, so the emptied ones
      // are not read again.
      for (auto& d : dumps)
        if (dump_in(*servers, d.value("path", std::string()))) mine.push_back(std::move(d));
      dumps = std::move(mine);
    }
    return json_response({{"success", true}, {"dumps", dumps}});
  } catch (const std::exception& e) {
    core::log_error("Błąd listowania zrzutów ról: {}", e.what());
    return json_error("Błąd listowania zrzutów ról: " + shown_path_text(request, e.what()), 500);
  }
}

// An id member as it comes (number or text); nothing when missing.
std::optional<std::string> id_member(const core::json& data, const std::string& name) {
  // Gives text for every accepted kind, so ids from JSON and from a form take the same path
  // afterwards: 7 and "7" both give "7".
  if (!data.is_object() || !data.contains(name)) return std::nullopt;
  const core::json& v = data[name];
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  // A fraction is kept as written: 2.5 gives "2.5", which the caller's digits check then passes
  // over instead of rounding it to server 2. Booleans, null and lists give nothing.
  if (v.is_number()) return core::json(v).dump();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

Response migrate_roles_between_servers(Request& request) {
  if (!auth::is_signed_in(request)) return to_login();
  if (!auth::can_access_section(request, "can_backup_restore")) return to_dashboard();
  core::json data = core::json::object();
  std::optional<core::json> body = request.is_json() ? request.json() : std::nullopt;
  // A non-empty JSON object is used alone; form fields are read only without one, so the two
  // sources do not mix.
  if (body && body->is_object() && !body->empty()) {
    data = *body;
  } else {
    for (const char* name : {"source_server_id", "target_server_id"})
      if (auto v = request.form(name)) data[name] = *v;
  }
  std::optional<std::int64_t> ids[2];
  const char* names[2] = {"source_server_id", "target_server_id"};
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> v = id_member(data, names[i]);
    if (!v) continue;
    const std::string t = core::trim(*v);
    // A missing, blank or non-digit value leaves the id unset and leads to the "choose" message,
    // as with "-3". Digits that cannot be turned into a number are reported as an invalid id
    // instead.
    if (t.empty() || !core::is_ascii_digits(t)) continue;
    ids[i] = core::parse_python_int(t);
    if (!ids[i]) return json_error("Nieprawidłowe ID serwera źródłowego lub docelowego.", 400);
  }
  if (!ids[0] || !ids[1]) return json_error("Wybierz serwer źródłowy i docelowy.", 400);
  const std::int64_t sid = *ids[0];
  const std::int64_t tid = *ids[1];
  const std::optional<std::string> user = session_user(request);
  // Both servers need the full right: the roles of the source are read with their password hashes,
  // and those of the target are changed.
  if (!auth::can_access_whole_server(request, sid) || !auth::can_access_whole_server(request, tid)) {
    auth::log_audit(request, user, "roles_migrate", std::string("Roles migration denied: no access to server."), false);
    return json_error("Brak uprawnień do wybranego serwera.", 403);
  }
  // The pipeline reports its steps through this callback, so the audit lines carry this request's
  // user. Capturing by reference holds because the call returns before the handler does.
  const pipelines::RolesTransfer t = pipelines::migrate_roles(
      sid, tid, [&](const std::string& action, const std::string& details, bool success) {
        auth::log_audit(request, user, action, details, success);
      });
  using Failure = pipelines::RolesTransfer::Failure;
  // Differing engines are the caller's choice and give 400; other failures give 500. The default
  // branch passes the error on without a prefix.
  switch (t.failure) {
    case Failure::none: break;
    case Failure::engines_differ: return json_error(t.error, 400);
    case Failure::error: return json_error("Błąd migracji ról: " + t.error, 500);
    default: return json_error(t.error, 500);
  }
  std::string message = "✅ Role zostały zmigrowane między serwerami.";
  if (!t.warnings.empty()) message += " Ostrzeżenia: " + std::to_string(t.warnings.size()) + ".";
  return json_response({{"ok", true}, {"message", message}, {"warnings", t.warnings}});
}

// ---- /delete ----

std::string log_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // localtime_r fills the caller's own struct. Plain localtime shares one static buffer, which
  // handlers on several threads would overwrite for each other.
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string s = buf;
  // The fraction is padded to six digits, so 123 microseconds become ".000123"; a whole second
  // gets no fraction at all.
  if (us) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", us);
    s += frac;
  }
  return s;
}

// Compares element by element, because a comparison of text prefixes would take /data/backup2 for
// a part of /data/backup. A path equal to the base counts as inside, so the caller rules that case
// out itself. Both paths should be resolved first, as links and ".." are not followed here.
bool path_inside(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

// Finds the file in the places the user may touch and removes it by the repository's kind: S3, SMB
// share or local folder. Failures inside the main try are logged and written to the history as
// ERROR, and the browser is still sent back as after a success.
Response delete_backup(Request& request) {
  if (!auth::is_signed_in(request)) return to_login();
  if (!auth::can_access_section(request, "can_backup_restore")) return to_dashboard();
  const std::string database = request.form_or("database");
  const std::string file = request.form_or("backup_file");
  if (database.empty() || file.empty()) return safe_redirect_back(request, "dashboard");
  const std::string rid_raw = core::trim(request.form_or("repository_id"));
  std::optional<std::int64_t> server = digits_id(request.form_or("server_id"));
  if (server && *server == 0) server.reset();
  const std::optional<std::string> user = session_user(request);
  const auto refused_on = [&](const std::optional<std::int64_t>& id) {
    if (auth::can_access_database_on(request, database, id)) return false;
    auth::log_audit(request, user, "delete",
                    "Access denied to delete backup of database: " + database + ", server: " + id_text(id), false);
    return true;
  };
  // A request that names no server is the stored active server's: the file
  // is looked for in its folders first, then at the repository's top, which
  // is the default server's. Only places the user has the right on are
  // looked in; a refused request deletes nothing.
  std::vector<std::optional<std::int64_t>> places;
  // With server_id 4 the places are {4}. Without one and with active server 2 they are {2, unset},
  // where unset is the top of the repository; the order decides which file is taken.
  if (server) {
    places.push_back(server);
  } else {
    const std::optional<std::int64_t> active = resolve_run_server(std::nullopt);
    if (!active) return refuse_no_server(request);
    places.push_back(active);
    places.push_back(std::nullopt);
  }
  // Rights are asked against the owner of a place, but the place itself stays unset in `allowed`,
  // because `locate` builds the path without a server folder from exactly that.
  const auto owner_of = [](const std::optional<std::int64_t>& place) {
    return place ? place : auth::repository_top_owner();
  };
  std::vector<std::optional<std::int64_t>> allowed;
  for (const auto& place : places)
    if (auth::can_access_database_on(request, database, owner_of(place))) allowed.push_back(place);
  if (allowed.empty()) {
    // Every place was refused. One audit line is written, for the owner of the first place, which
    // is the named or the active server.
    refused_on(owner_of(places.front()));
    return to_dashboard("brak_uprawnien");
  }
  const std::string history_user = user.value_or("system");
  const RecordId repository = rid_raw.empty() ? RecordId() : RecordId(rid_raw);
  if (auto refused = refuse_unknown_repository(request, repository)) return *refused;
  std::string base;
  try {
    // An exception here is answered at once, since without a root it is not known where to look,
    // and falling back to the default folder would search another repository.
    if (repo::names_repository(repository)) base = repo::named_repository_root(repository).value_or("");
  } catch (const std::exception& e) {
    core::log_warning("[{}] Usunięcie: {}", log_stamp(), e.what());
    return json_error(e.what(), 500);
  }
  // The root comes from the named repository, else from the stored setting, else from the
  // configuration; the first text that is not empty is taken.
  if (base.empty()) base = appdb::opt("backup_dir").value_or("");
  if (base.empty()) base = config::get("BACKUP_DIR");
  // The three kinds exclude each other: S3 by the storage type of a named repository, SMB by the
  // form of the root path, and a local folder otherwise.
  const bool s3 = !rid_raw.empty() && repo::is_valid_repository_id(repository) &&
                  repo::get_repository_storage_type(repository) == "s3";
  const bool smb = !s3 && repo::is_smb_path(base);
  repo::RepoThreadScope scope;
  try {
    // Stands inside the try, so a refused file name ends like any other failure: logged and
    // written to the history.
    const std::string checked = db_engines::assert_safe_filename(file);
    OptText u, p;
    if (smb) {
      repo::RepoAccessContext ctx = repo::repo_begin(repository, base);
      u = ctx.username;
      p = ctx.password;
      // Checked before the search, so that an unreachable share is reported as lack of access and
      // not as a missing file. The credentials stay empty for the other two kinds.
      if (!repo::ensure_repo_access(base, u, p)) throw core::OsError("Brak dostępu do repozytorium: " + base, ENOENT);
    }
    std::optional<repo::S3Config> cfg;
    repo::RepositoryCredentials creds;
    if (s3) {
      cfg = repo::get_repository_s3_config(repository);
      if (!cfg) throw core::RuntimeFailure("S3 configuration missing");
      creds = repo::get_repository_credentials(repository);
    }
    // The element rules hold for every kind of repository.
    db_engines::safe_join_within("/", std::vector<std::string>{database, checked});
    // Where the file lies in one place; empty when it is not there.
    const auto locate = [&](const std::optional<std::int64_t>& place) -> std::string {
      if (s3) {
        // S3 answers a delete of a missing key with success, so the key is first looked up by
        // listing its folder part. Each listed key is compared whole, because a listing by prefix
        // can also return neighbours that merely begin alike.
        const std::string key = place ? repo::s3_backup_key_holding(repository, database, checked, RecordId(*place))
                                      : repo::s3_backup_key(repository, database, checked);
        const std::string folder_key = key.substr(0, key.rfind('/'));
        for (const repo::S3Object& o :
             repo::list_keys(*cfg, creds.username.value_or(""), creds.password.value_or(""), folder_key,
                             repo::s3_check_options()))
          if (o.key == key) return key;
        return {};
      }
      // The path is built from single elements: the server's folder where one is found, the
      // database, and then the file name as the folder spells it.
      std::vector<std::string> elements;
      if (place)
        if (auto folder = repo::server_folder_holding(RecordId(*place), base, database, checked, u, p))
          elements.push_back(*folder);
      elements.push_back(database);
      // The entry the folder holds under the spelling is what is removed;
      // where the folder ignores case, another database's backup is not
      // there.
      std::vector<OptText> parts{base};
      for (const std::string& e : elements) parts.emplace_back(e);
      const std::string folder = repo::r_join(parts);
      std::string held;
      try {
        held = pipelines::require_backup_of_database(folder, database, checked, u, p);
      } catch (const db_engines::PreflightError&) {
        // Not being in this place is no failure: the empty text lets the search go on to the next
        // one. Other exceptions leave the search and reach the outer catch.
        return {};
      }
      elements.push_back(held);
      if (smb) {
        const std::string path = repo::r_join(folder, held);
        return repo::r_isfile(path, u, p) ? path : std::string();
      }
      const std::string path = db_engines::safe_join_within(base, elements);
      // With the error code the check does not throw; a path that cannot be examined counts as not
      // there.
      std::error_code ec;
      return fs::is_regular_file(path, ec) ? path : std::string();
    };
    std::string path;
    // Stops at the first place that holds the file, so one request removes one file even when both
    // the server's folder and the top have one of that name.
    for (const auto& place : allowed)
      if (path = locate(place); !path.empty()) break;
    if (path.empty()) {
      // Nothing was deleted, so the history gets no entry; the log line alone records the attempt.
      core::log_warning("[{}] Usunięcie: plik nie istnieje: {}/{}", log_stamp(), database, checked);
      return safe_redirect_back(request, "dashboard");
    }
    if (s3) {
      auto [ok, message] = repo::delete_key(*cfg, creds.username.value_or(""), creds.password.value_or(""), path);
      // delete_key reports failure by its return value. It is turned into an exception here so
      // that all three kinds share one error path.
      if (!ok) throw core::RuntimeFailure(message);
    } else if (smb) {
      repo::r_remove(path, u, p);
    } else {
      // Links resolved, the file must still lie inside the base folder.
      const fs::path real_base = fs::weakly_canonical(base);
      const fs::path real_file = fs::weakly_canonical(path);
      if (!path_inside(real_file, real_base) || real_file == real_base)
        throw db_engines::PreflightError("path_escape", "Ścieżka wynikowa wychodzi poza katalog repozytorium.");
      // Removed from its folder held from the root down, no link followed:
      // a folder exchanged for a link since the check removes nothing outside.
      repo::r_remove_inside(base, path, u, p);
    }
    core::log_debug("[{}] Usunięto backup: {}", log_stamp(), path);
    jobs::log_history("Delete", database, file, "OK", history_user);
  } catch (const std::exception& e) {
    core::log_error("[{}] Błąd usuwania backupu: {}", log_stamp(), e.what());
    // The history write has a catch of its own, since a second exception here would leave the
    // handler and replace the redirect with an error.
    try {
      jobs::log_history("Delete", database, file, "ERROR", history_user);
    } catch (const std::exception& h) {
      core::log_error("history: {}", h.what());
    }
  }
  return safe_redirect_back(request, "dashboard");
}

}  // namespace

// ---- Slots ----

void set_operation_slots(OperationSlots slots) {
  // Replaces the whole record, not single slots. Runs that already hold a copy keep the functions
  // they started with.
  std::lock_guard lock(g_slots_mutex);
  g_slots = std::move(slots);
}

// Returns a copy made under the lock, so callers may keep and call a slot without holding the
// mutex.
OperationSlots operation_slots() {
  std::lock_guard lock(g_slots_mutex);
  return g_slots;
}

// Unset or unreadable ids count as missing: (3, none) gives 3, (none, 4) gives 4, (none, none)
// gives nothing, (3, 3) gives 3, and (3, 4) throws the message pointing to Migration.
std::optional<std::int64_t> enforce_restore_same_server(const std::optional<std::string>& source,
                                                        const std::optional<std::string>& target,
                                                        const std::optional<std::string>& lang) {
  const std::optional<std::int64_t> s = source ? digits_id(*source) : std::nullopt;
  const std::optional<std::int64_t> t = target ? digits_id(*target) : std::nullopt;
  if (!t) return s;
  if (!s) return t;
  if (*s != *t)
    throw core::InvalidValueError(config::get_text(
        lang && !lang->empty() ? *lang : config::DEFAULT_LANGUAGE,
        "Restore must use the same server as the backup source. To move data to another server or engine, use Migration."));
  return s;
}

// ---- Request helpers ----

bool is_xhr(const Request& request) { return request.header("X-Requested-With") == "XMLHttpRequest"; }

// Unset means the form has no `database` field, so the caller may read the comma text; an empty
// list means the fields were sent but named nothing. Names are kept with their blanks: "shop" and
// "" give {"shop"}.
std::optional<std::vector<std::string>> database_fields(const Request& request) {
  if (!request.form("database")) return std::nullopt;
  std::vector<std::string> names = request.form_list("database");
  std::erase_if(names, [](const std::string& name) { return name.empty(); });
  return names;
}

// Reads the text as one name or as a list, each spelt exactly. With a and b known, "a,b" gives two
// names; with "a,b" known alone, it gives one; with all three known it is ambiguous. "a, b" is not
// read, because " b" with its blank is not known.
CommaDatabaseList read_comma_databases(const std::string& text, const std::vector<std::string>& known) {
  // A text of many pieces costs a look-up each, and only the first few
  // pieces that are no database are kept for the answer.
  constexpr std::size_t kUnknownKept = 6;
  const std::set<std::string> names(known.begin(), known.end());
  CommaDatabaseList out;
  const std::vector<std::string> pieces = core::split(text, ",");
  const bool whole = !text.empty() && names.contains(text);
  // A text without a comma is not a list, so "shop" can only match as a whole and is not found
  // ambiguous with itself.
  bool split = pieces.size() > 1;
  for (const std::string& piece : pieces) {
    if (names.contains(piece)) continue;
    split = false;
    // Repeats are kept once, and the linear search stays cheap because the list holds at most six
    // entries. Pieces past that still clear `split` above.
    if (out.unknown.size() < kUnknownKept &&
        std::find(out.unknown.begin(), out.unknown.end(), piece) == out.unknown.end())
      out.unknown.push_back(piece);
  }
  if (whole && split) {
    out.ambiguous = true;
    // When the text as a whole is a known name, its pieces are no mistakes, so none may be left
    // for a message.
    out.unknown.clear();
  } else if (whole) {
    out.read = true;
    out.names = {text};
    out.unknown.clear();
  } else if (split) {
    out.read = true;
    out.names = pieces;
  }
  return out;
}

namespace {

// A name as a message shows it: quoted, so that a blank shows, and cut short.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kShown = 80;
  if (name.size() <= kShown) return core::python_repr(name);
  // Counts bytes, so the cut may fall inside a UTF-8 character. Moving back over continuation
  // bytes keeps characters whole: if a two-byte character fills bytes 79 and 80, counted from 0,
  // the cut goes from 80 to 79.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return core::python_repr(name.substr(0, cut)) + "…";
}

}  // namespace

// Meant for a list that was not read. The ambiguous case comes first, as its `unknown` is empty
// and the other sentences would have no names to show.
std::string comma_list_refusal(const std::string& lang, const std::string& text, const CommaDatabaseList& list,
                               bool of_date) {
  if (list.ambiguous)
    return config::get_text(lang,
                            "The database list {list} is both the name of one database and a list of several: send "
                            "each name in a field of its own. Nothing was started.",
                            {{"list", shown_name(text)}});
  // One less than read_comma_databases keeps: the sixth entry is not shown but tells that there
  // are more, so seven unknown pieces appear as five names and "…".
  constexpr std::size_t kNamed = 5;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < list.unknown.size() && i < kNamed; ++i) named.push_back(shown_name(list.unknown[i]));
  if (list.unknown.size() > kNamed) named.push_back("…");
  return config::get_text(
      lang,
      of_date ? "The database list {list} cannot be read: {names} is not exactly the name of a database with a backup "
                "of this date. Send each name in a field of its own. Nothing was started."
              : "The database list {list} cannot be read: {names} is not exactly the name of a database on this "
                "server. Send each name in a field of its own. Nothing was started.",
      {{"list", shown_name(text)}, {"names", core::join(named, ", ")}});
}

// The shape is checked before the calendar: with the length and every digit confirmed, std::stoi
// below cannot throw. A 30 February has the right shape and is refused by the last step.
bool is_valid_date_text(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  archive::DateTime dt;
  dt.year = std::stoi(text.substr(0, 4));
  dt.month = std::stoi(text.substr(5, 2));
  dt.day = std::stoi(text.substr(8, 2));
  return archive::is_valid_datetime(dt);
}

// ---- Role transfer and migration workers ----

std::pair<bool, std::variant<std::vector<std::string>, std::string>> migrate_roles_internal(
    std::int64_t source_server_id, std::int64_t target_server_id, const std::string& user) {
  // The counterpart of the role route for work outside a request: the audit lines are written
  // under the given user name, as there is no session to take it from.
  const pipelines::RolesTransfer t = pipelines::migrate_roles(
      source_server_id, target_server_id, [&](const std::string& action, const std::string& details, bool success) {
        auth::log_audit(user, action, details, success);
      });
  // The flag tells which alternative the variant holds: the warnings after a success, possibly
  // none, or the error text after a failure.
  if (t.ok) return {true, t.warnings};
  return {false, t.error};
}

// The run carries the roles itself, once the target is confirmed and before
// the data, so that owners and grants exist when the data arrives.
pipelines::MigrationOutcome run_then_roles(const MigrationWork& work) {
  // Takes its own copy of the slot, so the lock is free again before the migration starts.
  RunMigration run = operation_slots().run_migration;
  if (!run) {
    report_missing_slot("run_migration");
    // The outcome is returned as well as reported, so the caller can close its own record of the
    // work as failed.
    return pipelines::MigrationOutcome::failed;
  }
  return run(work.sid, work.source_db, work.tid, work.target_db_name, work.replace_if_exists, work.user,
      work.send_email_report, work.send_gotify_report, work.include_roles);
}

// The same for a series: a list of databases instead of one pair of names, so no target name is
// passed on.
pipelines::MigrationOutcome run_serial_then_roles(const MigrationWork& work) {
  RunMigrationSerial run = operation_slots().run_migration_serial;
  if (!run) {
    report_missing_slot("run_migration_serial");
    return pipelines::MigrationOutcome::failed;
  }
  return run(work.sid, work.databases_list, work.tid, work.replace_if_exists, work.user, work.send_email_report,
      work.send_gotify_report, work.include_roles);
}

// The handlers have internal linkage and are reached through these pointers alone. The names are
// what url_for looks up, so renaming "multi_ui" here would also break the redirects above;
// "delete" is a C++ keyword, hence the other name of its function.
void register_multi_routes(Router& router) {
  router.set_view("multi_ui", &multi_ui);
  router.set_view("restore_all", &restore_all);
  router.set_view("restore_selected", &restore_selected);
  router.set_view("restore_to_target", &restore_to_target);
  router.set_view("dump_roles_route", &dump_roles_route);
  router.set_view("restore_roles_route", &restore_roles_route);
  router.set_view("api_list_role_dumps", &api_list_role_dumps);
  router.set_view("migrate_roles_between_servers", &migrate_roles_between_servers);
  router.set_view("delete", &delete_backup);
}

}  // namespace quorvane::web::operations
