// POST /create_test_db: a test database from one backup file.
//
// The request checks the caller, both names and the file name, builds the
// backup's path and starts the worker (pipelines/test_database.hpp); every
// answer is a redirect, and the outcome shows in the task status. Nothing
// starts, and the status record is left to the running creation, while one
// runs.
#include <string>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/test_database.hpp"
#include "repo/repo_io.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/connections/connection_views.hpp"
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

  const std::string database = request.form_or("database");
  const std::string user = request.session().get_string("user").value_or("");
  const std::string test_name = database + "_test";

  std::string source_db, test_db;
  try {
    source_db = db_engines::pg_validate_db_name(database);
    test_db = db_engines::pg_validate_db_name(test_name);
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
  if (!appdb::active_server_selected()) return refuse(std::string("❌ ") + appdb::kNoActiveServerMessage);
  const std::optional<std::int64_t> server = appdb::active_server_id();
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

  auto folder = appdb::opt("backup_dir");
  if (!folder || folder->empty()) folder = config::get("BACKUP_DIR");
  std::string backup_path;
  try {
    backup_path = repo::r_join(*folder, source_db, *backup_file);
  } catch (const core::InvalidValueError& e) {
    return refuse(std::string("❌ ") + e.what());
  }
  pipelines::start_create_test_db(source_db, test_db, backup_path, user);
  return redirect("/dashboard");
}

}  // namespace quorvane::web::connection_views
