// POST /create_test_db: a test database from one backup file.
//
// The request checks the caller, both names and the file name, enters the
// creation into the job registry (kind "test_database", its scope the
// active server and both databases, the signed-in user as its starter) and
// starts the worker (pipelines/test_database.hpp), which finds the backup
// as the catalogue does and releases the job; every answer is a redirect,
// and the outcome shows in the task status and the job. Nothing starts, and
// the status record is left to the running creation, while one runs.
#include <chrono>
#include <string>

#include "appdb/default_server.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/test_database.hpp"
#include "repo/server_records.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/connections/connection_views.hpp"
#include "web/operations/job_rights.hpp"
#include "web/repository_choice.hpp"
#include "web/session.hpp"

namespace quorvane::web::connection_views {

namespace {

Response refuse(const std::string& message) {
  jobs::task_status().update({{"running", false}, {"error", true}, {"message", message}});
  return redirect("/dashboard");
}

}  // namespace

Response create_test_db(Request& request) {
  if (!auth::is_signed_in(request)) return redirect("/");
  if (!auth::can_access_section(request, "can_connections")) return redirect("/dashboard");
  if (pipelines::test_db_creation_running()) return redirect("/dashboard");

  // Both names are read whole: " crm" is not "crm", and a name the engine's
  // rule would change (trim) is refused rather than taken for another.
  const std::string database = request.form_or("database");
  const std::string user = request.session().get_string("user").value_or("");
  const std::string test_name = database + "_test";

  std::string source_db, test_db;
  try {
    source_db = pipelines::validate_db_name_as_given(database, "postgres");
    pipelines::checked_database_folder(source_db);
    test_db = pipelines::validate_db_name_as_given(test_name, "postgres");
  } catch (const core::InvalidValueError& e) {
    std::string lang = request.session().get_string("lang").value_or("");
    if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
    return refuse("❌ " + config::get_text(lang, "Invalid database name.") + " " + e.what());
  }
  // The test database is ended, dropped and overwritten: never a system
  // database or the application's own.
  try {
    db_engines::assert_not_protected_db(test_db);
  } catch (const db_engines::PreflightError& e) {
    return refuse("❌ " + e.message());
  }
  // The test database goes to the active server, never to the console's own
  // cluster; the right is the right on that server.
  // Resolved once, as stored now: the right, the job, the claim and the
  // database made all name that server.
  const std::optional<std::int64_t> server = operations::resolve_run_server(std::nullopt);
  if (!server) return refuse("❌ " + operations::no_server_message(request));
  // A test database is a PostgreSQL database: the active server of another
  // engine is refused before any client starts.
  if (const auto engine = repo::get_server_engine(repo::RecordId(*server));
      engine && db_engines::normalize_engine_name(*engine) != "postgres") {
    std::string lang = request.session().get_string("lang").value_or("");
    if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
    return refuse("❌ " + config::get_text(lang,
                                          "A test database is made on a PostgreSQL server only; the active server "
                                          "{server} is {engine}.",
                                          {{"server", repo::get_server_name(repo::RecordId(*server)).value_or("")},
                                           {"engine", *engine}}));
  }
  if (!auth::effective_session_is_admin(request) &&
      (!server || !auth::can_access_database(request, source_db, server) ||
       !auth::can_access_database(request, test_db, server)))
    return refuse("❌ Brak uprawnień do tej bazy.");

  const auto backup_file = request.form("backup_file");
  if (!backup_file || backup_file->empty()) return refuse("❌ Nie wybrano pliku kopii zapasowej do przywrócenia.");
  try {
    db_engines::assert_safe_filename(*backup_file);
  } catch (const db_engines::PreflightError& e) {
    return refuse("❌ " + e.message());
  }
  // The file as named: the worker would find a padded name under its
  // trimmed spelling, another file than the one asked for.
  if (core::trim(*backup_file) != *backup_file)
    return refuse("❌ Nieprawidłowa nazwa pliku kopii (odstęp na początku lub końcu nazwy)");

  // A named repository that does not exist is refused before anything starts.
  const std::string repository_text = core::trim(request.form_or("repository_id"));
  if (auto refused = refuse_unknown_repository(request, repo::RecordId(repository_text))) return *refused;

  // The backup lies in the active server's folder of the chosen repository
  // (the active one when the form names none); the worker finds it there
  // as the catalogue does.
  pipelines::TestDbArgs args;
  args.source_db = source_db;
  args.test_db = test_db;
  args.backup_file = *backup_file;
  args.user = user;
  args.server_id = server;
  args.repository_id = operations::resolve_run_repository(
      repository_text.empty() ? std::nullopt : core::parse_id(repository_text));
  const std::string server_name =
      args.server_id ? repo::get_server_name(*args.server_id).value_or(std::to_string(*args.server_id)) : "";
  args.job_id = "testdb-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  if (!jobs::acquire_job(args.job_id, "test_database:" + source_db + (server_name.empty() ? "" : " @ " + server_name),
                         operations::job_fields(request, {{"kind", "test_database"}, {"unpublished", true}},
                                                args.server_id, {source_db, test_db})))
    return refuse("❌ " + jobs::job_slots_full_message(request.session().get_string("lang")));
  // A test database another run writes, here or on another console, is
  // refused now; the job's row is written only once it is claimed.
  try {
    args.claim = std::make_shared<jobs::TargetClaim>(jobs::server_claim_key(args.server_id), test_db,
                                                     server_name.empty() ? std::string("?") : server_name, args.job_id);
  } catch (const jobs::TargetBusy& e) {
    jobs::drop_unstarted_job(args.job_id);
    return refuse(std::string("❌ ") + e.what());
  }
  jobs::publish_job(args.job_id);
  jobs::touch_job(args.job_id, {.server_name = server_name, .current_item = test_db});
  if (!pipelines::start_create_test_db(args)) jobs::drop_unstarted_job(args.job_id);  // one started meanwhile
  return redirect("/dashboard");
}

}  // namespace quorvane::web::connection_views
