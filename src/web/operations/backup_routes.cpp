// Manual backup, restore and migration requests.
#include "web/operations/backup_routes.hpp"

#include <chrono>
#include <set>

#include "config/translations.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup_workers.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/migration.hpp"
#include "pipelines/restore.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/display.hpp"
#include "web/error_pages.hpp"
#include "web/http.hpp"
#include "web/operations/job_rights.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/repository_choice.hpp"
#include "web/request_flags.hpp"
#include "web/session.hpp"

namespace quorvane::web::operations {

namespace {

// Answers the requests that start a backup, a restore or a migration and hands the work to a
// detached run. Each handler checks the login and the section right, reads its input, checks the
// rights on server and databases, takes a job slot and only then starts the run, so an earlier
// refusal leaves no job behind. Once the slot is taken, a failed start must give it back through
// drop_unstarted_job. A restore and a single migration also claim their target before the job is
// published; a serial migration only checks that its targets are free.
constexpr std::size_t kJobIdMax = 96;
// Most databases one serial migration request may list by name.
constexpr std::size_t kMaxSerialDatabases = 1000;

// Wall-clock nanoseconds, used as the changing part of the job ids, so that two runs for the same
// database or server get different ids.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> session_user(const Request& request) { return request.session().get_string("user"); }

std::string session_lang(const Request& request) {
  const auto lang = request.session().get_string("lang");
  // A stored but empty language counts as none.
  return lang && !lang->empty() ? *lang : config::DEFAULT_LANGUAGE;
}

// The language goes into the task status because later texts are built from there:
// job_slots_full_message() is given the "lang" value read back from it. The handlers therefore
// call this before they ask for a job slot.
void store_lang(const Request& request) { jobs::task_status().set("lang", session_lang(request)); }

// A trimmed run of decimal digits, as a whole number.
std::optional<long long> digits_id(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return core::parse_id(*raw);
}

// A JSON or form value as an id: digits (text or a positive whole number).
std::optional<long long> json_id(const core::json& v) {
  // Booleans are turned away first, so a JSON true cannot pass for server 1. The number 7 and the
  // text "7" both give 7; 0, -3, 7.5 and "0" give nothing.
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    const long long n = v.get<long long>();
    return n > 0 ? std::optional<long long>(n) : std::nullopt;
  }
  if (v.is_string()) {
    const auto id = digits_id(v.get<std::string>());
    if (id && *id == 0) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// Meant for audit lines: "None" there tells that the request named no usable server id, even when
// the run then fell back to the active server.
std::string id_text(const std::optional<long long>& id) { return id ? std::to_string(*id) : "None"; }

// The database right on the server the run acts on.
bool may_use_database(const Request& request, const std::string& db, std::int64_t server_id) {
  return auth::can_access_database(request, db, server_id);
}

bool role_is_admin(const Request& request) {
  const auto role = request.session().get_string("role");
  return role && *role == "admin";
}

// Gives an empty array when the session holds no permissions object or no list in it. The callers
// read an empty list as no limit by server, so a different fallback here would change who gets
// past those checks.
core::json allowed_servers(const Request& request) {
  const core::json perms = request.session().get("permissions");
  if (!perms.is_object()) return core::json::array();
  const auto it = perms.find("allowed_servers");
  if (it == perms.end() || !it->is_array()) return core::json::array();
  return *it;
}

// The list may hold ids as numbers or as texts. Texts are compared after trimming, digit for
// digit: " 5 " matches 5, "05" does not.
bool server_in(const core::json& list, long long id) {
  for (const auto& v : list) {
    if ((v.is_number_integer() || v.is_number_unsigned()) && v.get<long long>() == id) return true;
    if (v.is_string() && core::trim(v.get<std::string>()) == std::to_string(id)) return true;
  }
  return false;
}

// The error is put into the query as it stands, without escaping, so callers pass plain codes such
// as job_limit.
std::string dashboard_with(const std::string& error) { return url_for("dashboard") + "?error=" + error; }

Response multi_ui(const std::map<std::string, std::string>& query = {}) { return redirect(url_for("multi_ui", query)); }

// The request record of the migration views: a JSON object with members,
// else the form fields as texts.
core::json request_record(const Request& request) {
  if (request.is_json()) {
    // An empty JSON object falls through to the form fields, just as a body that is not an object
    // does.
    if (const auto body = request.json(); body && body->is_object() && !body->empty()) return *body;
  }
  core::json form = core::json::object();
  const std::vector<std::string> names = {"source_server_id", "source_db",      "target_server_id", "target_db_name",
                                          "replace_if_exists", "include_roles", "send_email_report",
                                          "send_gotify_report", "databases"};
  for (const auto& name : names) {
    // Only fields that were sent become members, so the readers below can tell a missing field
    // from an empty one.
    if (const auto v = request.form(name)) form[name] = *v;
  }
  return form;
}

// Reads a member leniently: missing and null give an empty text, and a value that is not a string
// is written out as JSON, so the number 12 becomes "12".
std::string record_text(const core::json& record, const std::string& name) {
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return core::trim(it->get<std::string>());
  return core::trim(it->dump());
}

// A database name, whole: " shop" and "shop " are not "shop".
std::string record_name(const core::json& record, const std::string& name) {
  const auto it = record.find(name);
  if (it != record.end() && it->is_string()) return it->get<std::string>();
  return record_text(record, name);
}

// Takes only true, 1, "true" and "1" as yes; "on", "True" and 2 count as no. It reads the flags
// for replacing a database and for taking roles along, so an unclear value leaves both off.
bool strict_flag(const core::json& record, const std::string& name) {
  const auto it = record.find(name);
  if (it == record.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>() == 1;
  if (it->is_string()) return it->get<std::string>() == "true" || it->get<std::string>() == "1";
  return false;
}

// A server without a stored engine counts as postgres. Case and outer blanks are levelled here
// because the result is compared with lower-case names.
std::string engine_of(long long server_id) {
  std::string engine = core::ascii_lower(core::trim(repo::get_server_engine(server_id).value_or("")));
  return engine.empty() ? "postgres" : engine;
}

// Each side is looked up on its own, so mixed pairs pass as well as equal ones: postgres to mssql
// is allowed, while one name outside the set refuses the pair.
bool engine_pair_allowed(const std::string& a, const std::string& b) {
  static const std::set<std::string> engines = {"postgres", "mysql", "mssql"};
  return engines.count(a) && engines.count(b);
}

// One or two database names, without a repeat.
std::vector<std::string> names_of(const std::string& a, const std::string& b) {
  // A restore over the source database has the same name twice; the job's scope should list it
  // once.
  if (a == b) return {a};
  return {a, b};
}

std::string user_or_system(const Request& request) { return session_user(request).value_or("system"); }

// The answer to a run that needs the active server while none is set: no
// job, no client; the scripted caller reads the reason, the browser finds it
// on the monitor.
Response refuse_no_server(Request& request) {
  const std::string message = no_server_message(request);
  // The status is written only for a browser, which is redirected and would otherwise lose the
  // reason; a scripted caller gets it in the answer.
  if (is_scripted_caller(request)) return json_error(message, 400);
  jobs::task_status().update({{"error", true}, {"message", "❌ " + message}});
  return redirect(url_for("dashboard"));
}

// Roles are a whole server's work (a dump holds its roles' password hashes):
// a run that takes them along is refused, before anything starts, to a user
// without the right to every whole server it reads or writes.
bool may_take_roles(Request& request, std::initializer_list<std::int64_t> servers) {
  // The first server without the right settles it. A migration passes both its servers, since
  // roles are read from one and written to the other.
  for (std::int64_t id : servers)
    if (!auth::can_access_whole_server(request, id)) return false;
  return true;
}

}  // namespace

// Decides between a JSON answer and a redirect. Either sign is enough: the header that page
// scripts set, or an Accept header that contains application/json anywhere in its list.
bool is_scripted_caller(const Request& request) {
  return request.header("X-Requested-With") == "XMLHttpRequest" ||
         request.header("Accept").find("application/json") != std::string::npos;
}

// Builds an id of at most kJobIdMax bytes by shortening the database name and never the time, so
// long names with the same beginning still get different ids. With a 19-digit time the tail takes
// 20 bytes and the prefix 7, which leaves 69 for the name.
std::string backup_job_id(const std::string& db, long long nanos) {
  const std::string tail = "-" + std::to_string(nanos);
  const std::size_t room = kJobIdMax - std::string("backup-").size() - tail.size();
  // Cut the database part on a character boundary.
  std::u32string u = core::utf8_to_u32(db);
  std::string part = db;
  // The limit counts bytes but the cut goes by character, hence the new encoding on each turn.
  // Thirty-five letters "ł" take 70 bytes; one is dropped and 68 remain within a room of 69.
  while (part.size() > room && !u.empty()) {
    u.pop_back();
    part = core::u32_to_utf8(u);
  }
  return "backup-" + part + tail;
}

// ---- POST /backup ----

Response backup(Request& request) {
  // A caller without a login goes to the login page, one without the section right to the
  // dashboard. Both come before the form is read, so neither learns whether the input was valid.
  const auto user = session_user(request);
  if (!user) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_backup_restore")) return redirect(url_for("dashboard"));
  const auto db = request.form("database");
  if (!db) throw HttpError(400);
  // A missing id and one that is not made of digits look the same from here on: both are passed to
  // resolve_run_server() as no id.
  const auto server_id = digits_id(request.form("server_id"));
  // Resolved once, as for a restore: the run backs up the server whose right
  // was checked into the repository stored now, as that server's backup.
  const auto run_server = resolve_run_server(server_id);
  if (!run_server) return refuse_no_server(request);
  // The right is checked on the resolved server, not on the id in the form, which may be absent.
  if (!may_use_database(request, *db, *run_server)) {
    auth::log_audit(request, user, "backup", "Access denied to backup database: " + *db + ", server: " + id_text(server_id),
                    false);
    return redirect(dashboard_with("brak_uprawnien"));
  }
  const std::string run_user = user_or_system(request);
  store_lang(request);
  const std::optional<std::string> label = repo::get_server_name(*run_server);
  const std::string job_id = backup_job_id(*db, now_ns());
  // Nothing runs without a slot. When none is free the refusal is written to the audit log and the
  // request ends here; the "Started" line below is written only after this has succeeded.
  if (!jobs::acquire_job(job_id, "backup:" + *db, job_fields(request, {{"kind", "backup"}}, run_server, {*db}))) {
    auth::log_audit(request, run_user, "backup", "Rejected backup " + *db + ": concurrent job limit", false);
    return redirect(dashboard_with("job_limit"));
  }
  jobs::touch_job(job_id, {.server_name = label.value_or("")});
  auth::log_audit(request, run_user, "backup", "Started backup: " + *db + ", server: " + label.value_or("None"), true);
  pipelines::SingleBackupJob job{*db, job_id, *run_server, run_user};
  // The repository is fixed at the start, so a change of the active one while the job runs does
  // not move this backup.
  job.repository_id = resolve_run_repository(std::nullopt);
  // The lambda holds a copy of the job, because the run may go on after this handler and its
  // locals are gone.
  if (!pipelines::start_detached([job] { pipelines::run_single_backup(job); })) {
    jobs::drop_unstarted_job(job_id);  // the slot goes back at once
    throw HttpError(500);
  }
  return safe_redirect_back(request, "dashboard");
}

// ---- POST /backup_server ----

Response backup_server(Request& request) {
  const auto user = session_user(request);
  if (!user) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_backup_restore")) return redirect(url_for("dashboard"));
  const auto raw_server = request.form("server_id");
  // An empty text stands for the active repository; it is turned into a stored id only when the
  // job is filled in.
  const std::string repository_id = core::trim(request.form("repository_id").value_or(""));
  // The page sends each name in a field of its own, read whole; an older
  // caller's comma text is read against the server's databases below.
  const std::optional<std::vector<std::string>> named = database_fields(request);
  const std::string databases_text = request.form("databases").value_or("");
  const std::string databases_raw = core::trim(databases_text);
  const bool scripted = is_scripted_caller(request);

  auto server_id = digits_id(raw_server);
  std::string server_id_text;
  if (server_id) {
    server_id_text = *raw_server;
  } else {
    // The active server as stored now, never another registered one.
    server_id = resolve_run_server(std::nullopt);
    if (server_id) server_id_text = std::to_string(*server_id);
  }
  if (!server_id) return refuse_no_server(request);
  // Admins skip the server list. For others a list with entries must contain the server, while an
  // empty one sets no limit here; the rights on single databases are checked further down.
  if (!role_is_admin(request)) {
    const core::json allowed = allowed_servers(request);
    if (!allowed.empty() && !server_in(allowed, *server_id)) {
      auth::log_audit(request, user, "backup_server", "Access denied to server: " + std::to_string(*server_id), false);
      if (scripted) return json_error("Brak uprawnień do wybranego serwera.", 403);
      return redirect(dashboard_with("brak_uprawnien_serwer"));
    }
  }
  // Ends the request before databases are listed or a slot is taken.
  if (auto refused = refuse_unknown_repository(request, repository_id)) return *refused;
  const std::string run_user = user_or_system(request);
  std::vector<std::string> databases;
  // Three sources in order of precedence: names in fields of their own, the word "all" in any
  // case, then the older comma text. If none of them gives a name, the list stays empty and is
  // refused below.
  if (named) {
    databases = *named;
  } else if (core::ascii_lower(databases_raw) == "all") {
    databases = pipelines::list_databases_on_server(server_id_text);
  } else if (!databases_raw.empty()) {
    // Each name of the text must be exactly a database of the server the
    // user may back up; a text that can mean another database starts nothing.
    std::vector<std::string> known = pipelines::list_databases_on_server(server_id_text, false);
    // The names the user may not back up are taken out before the text is read, so such a name
    // counts as unknown and the text is refused instead of being shortened.
    if (!role_is_admin(request))
      std::erase_if(known, [&](const std::string& name) { return !auth::can_access_database(request, name, *server_id); });
    CommaDatabaseList list = read_comma_databases(databases_text, known);
    if (!list.read) {
      const std::string message = comma_list_refusal(session_lang(request), databases_text, list, false);
      if (scripted) return json_error(message, 400);
      jobs::task_status().update({{"error", true}, {"message", "❌ " + message}});
      return multi_ui({{"server_id", server_id_text}});
    }
    databases = std::move(list.names);
  }
  // Names from separate fields or from "all" are filtered here without a refusal: with a right to
  // shop only, a request for shop and crm backs up shop.
  if (!role_is_admin(request)) {
    std::vector<std::string> kept;
    for (const auto& name : databases) {
      if (auth::can_access_database(request, name, *server_id)) kept.push_back(name);
    }
    databases = std::move(kept);
  }
  // Reached when no database was named as well as when the filter above left none.
  if (databases.empty()) {
    if (scripted) return json_error("Brak dozwolonych baz do backupu.", 400);
    return multi_ui({{"server_id", server_id_text}});
  }
  const bool include_roles = request_bool_flag(request, "include_roles_backup", false);
  // Comes after the database filter because roles belong to the whole server: the right to each
  // chosen database is not enough. The whole request is refused, not just its roles part.
  if (include_roles && !may_take_roles(request, {*server_id})) {
    auth::log_audit(request, user, "backup_server",
                    "Roles backup denied: no access to whole server " + std::to_string(*server_id), false);
    if (scripted) return json_error("Brak uprawnień do wybranego serwera.", 403);
    return redirect(dashboard_with("brak_uprawnien_serwer"));
  }
  store_lang(request);
  std::string server_name;
  // The name is only for display; without one the monitor shows the word for a server and its id.
  if (const auto name = repo::get_server_name(server_id_text)) {
    server_name = *name;
  } else {
    server_name = jobs::task_msg("Server") + " " + server_id_text;
  }
  // Stays without a value when a named repository has no name to show; the status then gets null
  // and the log line "None".
  std::optional<std::string> repo_name;
  if (!repository_id.empty()) {
    repo_name = repo::get_repository_name(repository_id);
  } else {
    repo_name = jobs::task_msg("Active (settings)");
  }
  const std::string job_id = "server-" + server_id_text + "-" + std::to_string(now_ns());
  // The job's scope is the final list, after filtering, so it names just the databases this run
  // will back up.
  if (!jobs::acquire_job(job_id, server_name, job_fields(request, {{"kind", "server_backup"}}, *server_id, databases))) {
    if (scripted) return json_error(jobs::job_slots_full_message(jobs::task_status().get_string("lang")), 409);
    return multi_ui({{"server_id", server_id_text}, {"error", "job_limit"}});
  }
  jobs::touch_job(job_id, {.server_name = server_name});
  // Written only after the slot is held, so that a refused request does not replace the message
  // and progress on the monitor.
  jobs::task_status().update(
      {{"message", "📦 " + jobs::task_msg("Backup from server: {server}", {{"server", server_name}})},
       {"progress", 0},
       {"server_name", server_name},
       {"repository_name", repo_name ? core::json(*repo_name) : core::json(nullptr)},
       {"log", core::json::array({jobs::task_msg("Server: {server} → Repository: {repo}",
                                                 {{"server", server_name}, {"repo", repo_name.value_or("None")}}),
                                  jobs::task_msg("Databases: {n}", {{"n", std::to_string(databases.size())}})})}});
  pipelines::ServerBackupJob job;
  job.databases = databases;
  job.server_id = *server_id;
  job.server_id_text = server_id_text;
  job.server_name = server_name;
  if (!repository_id.empty()) {
    job.repository_id = repository_id;
  } else if (const auto active = resolve_run_repository(std::nullopt)) {
    job.repository_id = std::to_string(*active);  // every database into the one stored now
  }
  job.user = run_user;
  job.job_id = job_id;
  // A report by mail is sent unless the request turns it off; one through Gotify only when it asks
  // for it.
  job.send_email_report = request_bool_flag(request, "send_email_report", true);
  job.send_gotify_report = request_bool_flag(request, "send_gotify_report", false);
  job.include_roles_backup = include_roles;
  // The job is copied into the lambda, list of databases included, since the handler answers
  // before the run is over.
  if (!pipelines::start_detached([job] { pipelines::run_all(job); })) {
    jobs::drop_unstarted_job(job_id);  // the slot goes back at once
    throw HttpError(500);
  }
  if (scripted) {
    return json_response({{"ok", true}, {"message", jobs::task_msg("Backup operation started. Watch the monitor below.")}});
  }
  return multi_ui({{"server_id", server_id_text}});
}

// ---- POST /restore ----

Response restore(Request& request) {
  const auto user = session_user(request);
  if (!user) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_backup_restore")) return redirect(url_for("dashboard"));
  const auto database = request.form("database");
  const auto backup_file = request.form("backup_file");
  // Absent fields are a bad request; what the names contain is judged by the next check.
  if (!database || !backup_file) throw HttpError(400);
  if (auto refused = refuse_bad_backup_names(*database, *backup_file)) return *refused;
  const auto server_id = digits_id(request.form("server_id"));
  const auto repository_id = digits_id(request.form("repository_id"));
  if (auto refused = refuse_unknown_repository(request, repo::RecordId(request.form("repository_id")))) return *refused;
  std::optional<std::string> target_db;
  // Trimming only decides whether a target was given. The name itself keeps its blanks, so " shop"
  // is restored to " shop", and a field of blanks means the source database.
  if (const auto t = request.form("target_db"); t && !core::trim(*t).empty()) target_db = *t;  // whole
  const std::string target_db_name = target_db.value_or(*database);
  // Resolved once: the rights, the job's scope, the claim and the run all
  // name the server (and the run reads the repository) stored now.
  const auto run_server = resolve_run_server(server_id);
  if (!run_server) return refuse_no_server(request);
  const auto run_repository = resolve_run_repository(repository_id);
  // The right to the source is needed even when the restore goes into another database, as its
  // content would be readable there.
  if (!may_use_database(request, *database, *run_server)) {
    auth::log_audit(request, user, "restore",
                    "Access denied to restore source database: " + *database + ", server: " + id_text(server_id), false);
    return redirect(dashboard_with("brak_uprawnien"));
  }
  // Without a target of its own the restore writes to the source database, whose right has just
  // been checked.
  if (target_db && !may_use_database(request, target_db_name, *run_server)) {
    auth::log_audit(request, user, "restore",
                    "Access denied to restore target database: " + target_db_name + ", server: " + id_text(server_id),
                    false);
    return redirect(dashboard_with("brak_uprawnien"));
  }
  const std::string run_user = user_or_system(request);
  store_lang(request);
  const std::optional<std::string> label = repo::get_server_name(*run_server);
  const auto run_restore = pipelines::run_restore_seam();
  // Asked before the slot is taken, so this answer has nothing to give back.
  if (!run_restore) return not_built_yet(request);
  // Written by the run once it has really started: a restore refused for
  // its target or for want of a slot leaves no "Started" line.
  const std::string started_line = "Started restore: " + target_db_name + " from file: " + *backup_file +
                                   ", server: " + label.value_or("None");
  // Copied out of the request now, because the audit line is written by the run, when the request
  // may no longer exist.
  std::optional<std::string> address;
  if (!request.remote_addr().empty()) address = request.remote_addr();
  pipelines::RestoreArgs args;
  args.database = *database;
  args.file_name = *backup_file;
  args.user = run_user;
  // Only an id named by the caller goes here. With server_id=7 this holds 7 and active_server_id
  // stays unset; with none given and server 3 active, active_server_id holds 3. The repository is
  // split the same way, so the run can tell a choice from a fallback.
  args.server_id = server_id;
  args.repository_id = repository_id;
  if (!args.server_id) args.active_server_id = run_server;
  if (!args.repository_id) args.active_repository_id = run_repository;
  args.target_db = target_db;
  args.send_email_report = request_bool_flag(request, "send_email_report", true);
  args.send_gotify_report = request_bool_flag(request, "send_gotify_report", false);
  // Captures copies only: a reference to the request or to a local would dangle by the time the
  // run calls this.
  args.on_started = [run_user, started_line, address] { auth::log_audit(run_user, "restore", started_line, true, address); };
  const std::string job_id = "restore-" + std::to_string(now_ns());
  // "unpublished" holds back the job's row until publish_job() below. The scope names both
  // databases, the one the backup belongs to and the one that is written.
  if (!jobs::acquire_job(job_id, "restore:" + *database,
                         job_fields(request, {{"kind", "restore"}, {"unpublished", true}}, run_server,
                                    names_of(*database, target_db_name)))) {
    return multi_ui({{"error", "job_limit"}});
  }
  // A database another run writes is refused now, not when the run meets it;
  // the job's row is written only once the target is claimed.
  std::shared_ptr<jobs::TargetClaim> claim;
  try {
    // Made after the slot, as the claim carries the job's id. If the target is busy, the slot just
    // taken has to go back before the answer.
    claim = std::make_shared<jobs::TargetClaim>(jobs::server_claim_key(run_server), target_db_name,
                                                label.value_or("?"), job_id);
  } catch (const jobs::TargetBusy& e) {
    jobs::drop_unstarted_job(job_id);
    if (is_scripted_caller(request)) return json_error(e.what(), 409);
    return multi_ui({{"error", "target_busy"}});
  }
  jobs::publish_job(job_id);
  jobs::touch_job(job_id, {.server_name = label.value_or("")});
  pipelines::RestoreJob job{args, job_id};
  // The body does not use claim, but the capture is needed: without it the claim would be
  // destroyed when this handler returns, while the restore is still writing.
  if (!pipelines::start_detached([job, claim] { pipelines::run_restore_job(job); })) {
    jobs::drop_unstarted_job(job_id);  // the slot goes back at once
    throw HttpError(500);
  }
  return multi_ui();
}

// ---- POST /migrate_database ----

// A database name the engine does not take, as a 400 answer given before any
// job starts; the answer never repeats a long name in full.
std::optional<Response> refuse_bad_db_name(const std::string& name, const std::string& engine) {
  // Only a refused name becomes a 400 answer; any other exception passes through to the caller. No
  // value means that the name is accepted.
  try {
    pipelines::validate_db_name_as_given(name, engine);
    return std::nullopt;
  } catch (const core::InvalidValueError& e) {
    return json_error(e.what(), 400);
  }
}

Response migrate_database(Request& request) {
  const auto user = session_user(request);
  if (!user) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_backup_restore")) return redirect(url_for("dashboard"));
  const core::json record = request_record(request);
  const std::string source_db = record_name(record, "source_db");
  const std::string target_db = record_name(record, "target_db_name");
  // The trimmed copies serve this test only; the names go on with their blanks.
  if (core::trim(source_db).empty() || core::trim(target_db).empty()) {
    return json_error("Wybierz bazę źródłową i podaj nazwę bazy docelowej.", 400);
  }
  // The null default makes a missing member and an explicit null come out alike, as no id.
  const auto sid = json_id(record.value("source_server_id", core::json(nullptr)));
  const auto tid = json_id(record.value("target_server_id", core::json(nullptr)));
  if (!sid || !tid) return json_error("Wybierz serwer źródłowy i docelowy.", 400);
  const std::string se = engine_of(*sid);
  const std::string te = engine_of(*tid);
  // Each name is checked by the rules of the engine it will be used on, so a name that is fine on
  // the source may be refused as a target.
  if (auto bad = refuse_bad_db_name(source_db, se)) return std::move(*bad);
  if (auto bad = refuse_bad_db_name(target_db, te)) return std::move(*bad);
  // Migrating a database onto itself would replace the source.
  if (*sid == *tid && source_db == target_db) return json_error("Baza docelowa musi się różnić od źródłowej.", 400);
  if (!auth::can_access_database(request, source_db, *sid)) {
    auth::log_audit(request, user, "migrate",
                    "Migration denied: no access to database " + source_db + " on server " + std::to_string(*sid), false);
    return json_error("Brak uprawnień do tej bazy źródłowej.", 403);
  }
  const core::json allowed = allowed_servers(request);
  // With a server list set, both ends must be in it; admins pass regardless.
  if (!allowed.empty() && (!server_in(allowed, *sid) || !server_in(allowed, *tid)) && !role_is_admin(request)) {
    auth::log_audit(request, user, "migrate", std::string("Migration denied: no access to source or target server."), false);
    return json_error("Brak uprawnień do wybranego serwera.", 403);
  }
  // The right is asked for the target name on the target server. Having it for the same name on
  // the source does not count.
  if (!auth::can_access_database(request, target_db, *tid)) {
    auth::log_audit(request, user, "migrate",
                    "Migration denied: no access to database " + target_db + " on server " + std::to_string(*tid), false);
    return json_error("Brak uprawnień do bazy: " + target_db, 403);
  }
  if (!engine_pair_allowed(se, te)) return json_error("Migracja " + se + " → " + te + " nie jest obsługiwana.", 400);
  // A database another run is dropping and filling is left to that run.
  if (const std::string busy = pipelines::migration_conflict(*sid, source_db, *tid, target_db); !busy.empty())
    return json_error(busy, 409);
  pipelines::MigrationArgs args;
  args.source_server_id = *sid;
  args.source_db = source_db;
  args.target_server_id = *tid;
  args.target_db_name = target_db;
  // The strict reading matters most here: replacing drops an existing target, so only a plain yes
  // from the request turns it on.
  args.replace_if_exists = strict_flag(record, "replace_if_exists");
  args.include_roles = strict_flag(record, "include_roles");
  // Checked while no slot or claim is held yet, so the refusal can simply return.
  if (args.include_roles && !may_take_roles(request, {*sid, *tid})) {
    auth::log_audit(request, user, "migrate", std::string("Migration of roles denied: no access to whole server."), false);
    return json_error("Brak uprawnień do wybranego serwera.", 403);
  }
  args.user = user_or_system(request);
  args.send_email_report = request_bool_flag(request, "send_email_report", true, record);
  args.send_gotify_report = request_bool_flag(request, "send_gotify_report", false, record);
  store_lang(request);
  if (!pipelines::run_then_roles_seam()) return not_built_yet(request);
  // The run is a job on the target it writes, listed with the other runs.
  const std::string job_id = "migration-" + std::to_string(now_ns());
  // The scope is the target server and database, the side that is written; the source appears only
  // in the title. The row stays hidden until the claim succeeds.
  if (!jobs::acquire_job(job_id, "migration:" + source_db + " → " + target_db,
                         job_fields(request, {{"kind", "migration"}, {"unpublished", true}}, *tid, {target_db}))) {
    return json_error(jobs::job_slots_full_message(jobs::task_status().get_string("lang")), 409);
  }
  // A target another run writes, here or on another console (through any
  // record of its server), is refused now, not when the run meets it; the
  // job's row is written only once the target is claimed, and the run
  // holds the claim from its start.
  const std::string target_label = repo::get_server_name(*tid).value_or("");
  std::shared_ptr<jobs::TargetClaim> claim;
  try {
    claim = std::make_shared<jobs::TargetClaim>(jobs::server_claim_key(*tid), target_db,
                                                target_label.empty() ? std::to_string(*tid) : target_label, job_id);
  } catch (const jobs::TargetBusy& e) {
    jobs::drop_unstarted_job(job_id);
    return json_error(e.what(), 409);
  }
  jobs::publish_job(job_id);
  // Published first, then filled in. The total of 1 is the single database of this run, where a
  // serial run gives the length of its list.
  jobs::touch_job(job_id, {.server_name = target_label, .total = 1});
  // The job is built inside the capture and the claim is held next to it, unused by the body, so
  // that it lasts as long as the run.
  if (!pipelines::start_detached(
          [job = pipelines::MigrationJob{args, job_id}, claim] { pipelines::run_migration_job(job); })) {
    jobs::drop_unstarted_job(job_id);
    throw HttpError(500);
  }
  if (is_scripted_caller(request)) {
    return json_response(
        {{"ok", true}, {"message", config::get_text(session_lang(request), "Migration started. Watch the monitor below.")}});
  }
  return multi_ui();
}

// ---- POST /migrate_databases ----

Response migrate_databases(Request& request) {
  const auto user = session_user(request);
  if (!user) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_backup_restore")) return redirect(url_for("dashboard"));
  const core::json record = request_record(request);
  const auto sid = json_id(record.value("source_server_id", core::json(nullptr)));
  const auto tid = json_id(record.value("target_server_id", core::json(nullptr)));
  if (!sid || !tid) return json_error("Wybierz serwer źródłowy i docelowy.", 400);
  // Same-name databases onto their own server would replace the sources.
  if (*sid == *tid) return json_error("Serwer docelowy musi się różnić od źródłowego.", 400);
  const core::json allowed = allowed_servers(request);
  // Both servers are checked before their engines are looked up or the source's databases are
  // listed.
  if (!allowed.empty() && (!server_in(allowed, *sid) || !server_in(allowed, *tid)) && !role_is_admin(request)) {
    auth::log_audit(request, user, "migrate", std::string("Serial migration denied: no access to server."), false);
    return json_error("Brak uprawnień do wybranego serwera.", 403);
  }
  const std::string se = engine_of(*sid);
  const std::string te = engine_of(*tid);
  if (!engine_pair_allowed(se, te)) return json_error("Migracja " + se + " → " + te + " nie jest obsługiwana.", 400);
  std::vector<std::string> names;
  const auto dbs = record.find("databases");
  // Compared as it stands, so "ALL" and " all" are not taken here. A form can send only this word,
  // since its value arrives as text and never as an array.
  if (dbs != record.end() && dbs->is_string() && dbs->get<std::string>() == "all") {
    for (const auto& name : pipelines::list_databases_on_server(*sid)) {
      // The same name is read on one server and written on the other, so the right is needed on
      // both. Databases that lack either are left out without a word, unlike the explicit list
      // below, which is refused as a whole.
      if (auth::can_access_database(request, name, *sid) && auth::can_access_database(request, name, *tid)) {
        names.push_back(name);
      }
    }
    if (names.empty()) return json_error("Brak uprawnień do żadnej bazy na serwerze źródłowym lub brak baz.", 403);
  } else if (dbs != record.end() && dbs->is_array()) {
    // Each database once, in the order given; the list is bounded.
    std::set<std::string> seen;
    for (const auto& v : *dbs) {
      // Each name as sent: a blank in it is part of the name.
      const std::string name = v.is_string() ? v.get<std::string>() : v.dump();
      // Empty names are passed over and a repeat is dropped at its second place: ["b","a","b"]
      // gives b, a. A repeat would otherwise migrate the same database twice.
      if (!name.empty() && seen.insert(name).second) names.push_back(name);
      // Counts distinct names, so repeats do not use up the limit. It stops at the 1001st and
      // leaves the rest of the list unread.
      if (names.size() > kMaxSerialDatabases)
        return json_error("Zbyt wiele baz do migracji (najwyżej " + std::to_string(kMaxSerialDatabases) + ").", 400);
    }
    for (const auto& name : names) {
      // One name serves both servers, so it must satisfy both engines. The whole list is checked
      // before the rights, and the first bad name refuses the request.
      if (auto bad = refuse_bad_db_name(name, se)) return std::move(*bad);
      if (auto bad = refuse_bad_db_name(name, te)) return std::move(*bad);
    }
    for (const auto& name : names) {
      // Missing rights on one name stop the entire migration; a list named by the caller is never
      // silently shortened.
      if (!auth::can_access_database(request, name, *sid)) {
        auth::log_audit(request, user, "migrate", "Migration denied: no access to database " + name, false);
        return json_error("Brak uprawnień do bazy: " + name, 403);
      }
      if (!auth::can_access_database(request, name, *tid)) {
        auth::log_audit(request, user, "migrate",
                        "Migration denied: no access to database " + name + " on server " + std::to_string(*tid), false);
        return json_error("Brak uprawnień do bazy: " + name, 403);
      }
    }
  } else {
    return json_error("Parametr 'databases' musi być listą nazw lub 'all'.", 400);
  }
  // An array with no entries, or with empty texts only, ends up here. names.front() in the job
  // title below relies on this check.
  if (names.empty()) return json_error("Wybierz co najmniej jedną bazę do migracji.", 400);
  // Source and target name are the same here, so each name is tested once as the pair it will
  // form. A single conflict refuses the whole list.
  for (const auto& name : names) {
    if (const std::string busy = pipelines::migration_conflict(*sid, name, *tid, name); !busy.empty())
      return json_error(busy, 409);
  }
  // Nor may another run, here or on another console (through any record of
  // the target's server), be writing one of the targets; each is claimed by
  // the run in its turn.
  try {
    const std::string label = repo::get_server_name(*tid).value_or("");
    // This only looks; it holds nothing afterwards. A target may still become busy before its
    // turn, which is why the run claims each one itself.
    jobs::require_targets_free(jobs::server_claim_key(*tid), names, label.empty() ? std::to_string(*tid) : label);
  } catch (const jobs::TargetBusy& e) {
    return json_error(e.what(), 409);
  }
  pipelines::SerialMigrationArgs args;
  args.source_server_id = *sid;
  args.databases = names;
  args.target_server_id = *tid;
  args.replace_if_exists = strict_flag(record, "replace_if_exists");
  args.include_roles = strict_flag(record, "include_roles");
  // One refusal covers the whole series, as roles concern the two servers and not the single
  // databases.
  if (args.include_roles && !may_take_roles(request, {*sid, *tid})) {
    auth::log_audit(request, user, "migrate", std::string("Migration of roles denied: no access to whole server."), false);
    return json_error("Brak uprawnień do wybranego serwera.", 403);
  }
  args.user = user_or_system(request);
  args.send_email_report = request_bool_flag(request, "send_email_report", true, record);
  args.send_gotify_report = request_bool_flag(request, "send_gotify_report", false, record);
  store_lang(request);
  if (!pipelines::run_serial_then_roles_seam()) return not_built_yet(request);
  const std::string job_id = "migration-" + std::to_string(now_ns());
  // The title names the first database and counts the others: three names starting with shop give
  // "migration:shop +2", one name gives "migration:shop". No "unpublished" mark is set, because
  // there is no claim to wait for.
  if (!jobs::acquire_job(job_id, "migration:" + names.front() + (names.size() > 1 ? " +" + std::to_string(names.size() - 1) : ""),
                         job_fields(request, {{"kind", "migration"}}, *tid, names))) {
    return json_error(jobs::job_slots_full_message(jobs::task_status().get_string("lang")), 409);
  }
  // The total is the number of distinct databases, after repeats and filtered names are gone.
  jobs::touch_job(job_id, {.server_name = repo::get_server_name(*tid).value_or(""),
                           .total = static_cast<long long>(names.size())});
  // No claim is captured, in contrast to the single migration; the job carries the arguments by
  // value.
  if (!pipelines::start_detached(
          [job = pipelines::SerialMigrationJob{args, job_id}] { pipelines::run_serial_migration_job(job); })) {
    // The slot must be returned before the throw, since no run exists that could end the job.
    jobs::drop_unstarted_job(job_id);
    throw HttpError(500);
  }
  if (is_scripted_caller(request)) {
    return json_response({{"ok", true},
                          {"message", config::get_text(session_lang(request),
                                                       config::counted_key(session_lang(request),
                                                                           "Serial migration started ({n} databases). Watch "
                                                                           "the monitor below.",
                                                                           static_cast<long long>(names.size())),
                                                       {{"n", std::to_string(names.size())}})}});
  }
  return multi_ui();
}

// Ties each handler to its view name. The names are plain texts, so renaming a function here does
// not rename its view.
void register_backup_routes(Router& router) {
  router.set_view("backup", &backup);
  router.set_view("backup_server", &backup_server);
  router.set_view("restore", &restore);
  router.set_view("migrate_database", &migrate_database);
  router.set_view("migrate_databases", &migrate_databases);
}

}  // namespace quorvane::web::operations
