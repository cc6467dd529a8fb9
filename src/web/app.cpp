// The web application's load sequence and mounting.
#include "web/app.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "appdb/startup.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dashboard/chart_cache.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_heartbeat.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/jobs_schema.hpp"
#include "jobs/history_log.hpp"
#include "plans/app_timezone.hpp"
#include "pipelines/migration.hpp"
#include "pipelines/migration_serial.hpp"
#include "pipelines/restore.hpp"
#include "plans/plan_run.hpp"
#include "plans/scheduler.hpp"
#include "reports/pdf_report_util.hpp"
#include "reports/report_retention.hpp"
#include "reports/report_schema.hpp"
#include "reports/operation_reports.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/dashboard/dashboard_pages.hpp"
#include "web/general/general_pages.hpp"
#include "web/general/history_pages.hpp"
#include "web/general/log_pages.hpp"
#include "web/connections/connection_views.hpp"
#include "web/update/update_views.hpp"
#include "web/error_pages.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/plans/plan_run_routes.hpp"
#include "web/operations/backup_routes.hpp"
#include "pipelines/backup_seams.hpp"
#include "repo/record_id.hpp"
#include "pipelines/roles.hpp"
#include "pipelines/backup_workers.hpp"
#include "web/reports/report_views.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/plans/plans_routes.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/repository/repo_usage_routes.hpp"
#include "web/settings/settings_routes.hpp"
#include "web/settings_actions/settings_actions.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"
#include "web/setup/setup_routes.hpp"

namespace quorvane::web {

namespace fs = std::filesystem;

namespace {

std::mutex g_startup_mutex;
std::condition_variable g_startup_done;
int g_startup_running = 0;

// The start-up work counts as running from before its thread starts until
// the thread's last step.
void mark_startup_work_begun() {
  std::lock_guard lock(g_startup_mutex);
  ++g_startup_running;
}

void mark_startup_work_ended() {
  {
    std::lock_guard lock(g_startup_mutex);
    --g_startup_running;
  }
  g_startup_done.notify_all();
}

Router& router_instance() {
  static Router router;
  return router;
}

std::string local_time_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void start_background_services() {
  if (!detail::background_services_enabled(std::getenv("QUORV_SKIP_BACKGROUND"))) return;
  try {
    plans::start_backup_scheduler();
    dashboard::init_charts_cache();
  } catch (const std::exception& e) {
    core::log_warning("Startup: {}", e.what());
  }
}

}  // namespace

// The routes reach the restore and roles pipelines through slots of their
// own (the pipelines sit below the web layer and below each other).
void connect_operation_pipelines() {
  pipelines::set_run_restore([](const pipelines::RestoreArgs& a) -> std::optional<core::json> {
    pipelines::RestoreOptions o;
    o.user = a.user;
    o.server_id = a.server_id;
    o.repository_id = a.repository_id;
    o.target_db = a.target_db;
    o.source_server_id = a.source_server_id;
    o.active_server_id = a.active_server_id;
    o.active_repository_id = a.active_repository_id;
    o.send_email_report = a.send_email_report;
    o.send_gotify_report = a.send_gotify_report;
    o.on_started = a.on_started;
    auto result = pipelines::run_restore(a.database, a.file_name, o);
    if (!result) return std::nullopt;
    core::json j;
    pipelines::to_json(j, *result);
    return j;
  });
  pipelines::set_dump_roles([](long long server_id, const std::optional<long long>& repository_id)
                                -> std::optional<core::json> {
    auto dump = pipelines::dump_roles(repo::RecordId(server_id),
                                      repository_id ? repo::RecordId(*repository_id) : repo::RecordId());
    if (!dump) return std::nullopt;
    return core::json{{"path", dump->path}, {"warnings", dump->warnings}, {"engine", dump->engine}};
  });
  operations::OperationSlots slots;
  slots.run_restore_all = [](const std::string& date, const std::string& user, std::optional<std::int64_t> source,
                             std::optional<std::int64_t> target, std::optional<std::int64_t> repository,
                             std::optional<std::vector<std::string>> databases, bool email, bool gotify) {
    pipelines::RestoreAllOptions o;
    o.user = user;
    o.source_server_id = source;
    o.target_server_id = target;
    o.repository_id = repository;
    if (databases) o.databases = *databases;
    o.send_email_report = email;
    o.send_gotify_report = gotify;
    pipelines::run_restore_all(date, o);
  };
  slots.run_restore = [](const std::string& db, const std::string& file, const std::string& user,
                         std::optional<std::int64_t> server, std::optional<std::int64_t> repository,
                         const std::string& target_db, std::optional<std::int64_t> source_server, bool email,
                         bool gotify) {
    pipelines::RestoreOptions o;
    o.user = user;
    o.server_id = server;
    o.repository_id = repository;
    if (!target_db.empty()) o.target_db = target_db;
    o.source_server_id = source_server;
    o.send_email_report = email;
    o.send_gotify_report = gotify;
    return pipelines::run_restore(db, file, o).has_value();
  };
  slots.enforce_restore_same_server = [](const std::optional<std::string>& source,
                                         const std::optional<std::string>& target,
                                         const std::optional<std::string>& lang) {
    return pipelines::enforce_restore_same_server(source ? core::json(*source) : core::json(),
                                                  target ? core::json(*target) : core::json(), lang);
  };
  slots.run_migration = [](std::int64_t sid, const std::string& source_db, std::int64_t tid,
                           const std::string& target_db, bool replace, const std::string& user, bool email,
                           bool gotify, bool include_roles) {
    pipelines::MigrationRequest r;
    r.source_server_id = sid;
    r.source_db = source_db;
    r.target_server_id = tid;
    r.target_db_name = target_db;
    r.replace_if_exists = replace;
    r.user = user;
    r.send_email_report = email;
    r.send_gotify_report = gotify;
    r.include_roles = include_roles;
    return pipelines::run_migration(r);
  };
  slots.run_migration_serial = [](std::int64_t sid, const std::vector<std::string>& databases, std::int64_t tid,
                                  bool replace, const std::string& user, bool email, bool gotify,
                                  bool include_roles) {
    pipelines::SerialMigrationRequest r;
    r.source_server_id = sid;
    r.databases = databases;
    r.target_server_id = tid;
    r.replace_if_exists = replace;
    r.user = user;
    r.send_email_report = email;
    r.send_gotify_report = gotify;
    r.include_roles = include_roles;
    return pipelines::run_migration_serial(r);
  };
  operations::set_operation_slots(std::move(slots));
  pipelines::set_migration_audit(
      [](const std::string& user, const std::string& action, const std::string& details, bool success) {
        auth::log_audit(user, action, details, success);
      });
  // The routes' workers: the migration, then the roles when asked for.
  pipelines::set_migration_workers(
      [](const pipelines::MigrationArgs& a) {
        operations::MigrationWork w;
        w.sid = a.source_server_id;
        w.tid = a.target_server_id;
        w.source_db = a.source_db;
        w.target_db_name = a.target_db_name;
        w.replace_if_exists = a.replace_if_exists;
        w.user = a.user;
        w.send_email_report = a.send_email_report;
        w.send_gotify_report = a.send_gotify_report;
        w.include_roles = a.include_roles;
        return operations::run_then_roles(w);
      },
      [](const pipelines::SerialMigrationArgs& a) {
        operations::MigrationWork w;
        w.sid = a.source_server_id;
        w.tid = a.target_server_id;
        w.databases_list = a.databases;
        w.replace_if_exists = a.replace_if_exists;
        w.user = a.user;
        w.send_email_report = a.send_email_report;
        w.send_gotify_report = a.send_gotify_report;
        w.include_roles = a.include_roles;
        return operations::run_serial_then_roles(w);
      });
}

Router& app_router() { return router_instance(); }

namespace detail {

std::string choose_session_secret() {
  if (const char* env = std::getenv("QUORV_SECRET_KEY"); env && *env) return env;
  if (!appdb::app_db_configured()) {
    // The setup wizard serves alone: there is no store to share yet.
    core::log_warning("⚠️ Nie udało się zapisać klucza sesji w ustawieniach: baza aplikacji jest niedostępna. Sesje "
                      "mogą być nieważne po restarcie aplikacji.");
    return core::hex_encode(core::random_bytes(32));
  }
  // Every console of the database uses the one stored secret. A console that
  // cannot read or store it serves no sign-in: a secret of its own would
  // sign sessions that the other consoles refuse.
  const auto refuse = [](const std::string& why) {
    core::log_error("❌ Klucz sesji nie jest dostępny ({}). Logowanie jest wyłączone do ponownego uruchomienia "
                    "aplikacji: klucz tylko w pamięci nie byłby przyjmowany przez inne konsole tej bazy.",
                    why);
    return std::string();
  };
  appdb::SettingRead seen = appdb::read_setting("app", "flask_secret_key");
  if (seen.state == appdb::SettingReadState::found) return seen.value;
  if (seen.state == appdb::SettingReadState::read_failed) return refuse("baza aplikacji nie odpowiada");
  if (seen.state == appdb::SettingReadState::undecryptable)
    return refuse("zapisany klucz nie daje się odszyfrować kluczem instalacji");
  // None stored: this console's secret goes in only where none is stored yet,
  // and what is stored afterwards, whoever wrote it, is the secret.
  const std::string secret = core::hex_encode(core::random_bytes(32));
  bool written = false;
  try {
    written = appdb::set_setting_if_unchanged("app", "flask_secret_key", secret, seen);
  } catch (const std::exception& e) {
    return refuse(std::string("zapis: ") + e.what());
  }
  const appdb::SettingRead stored = appdb::read_setting("app", "flask_secret_key");
  if (stored.state != appdb::SettingReadState::found) return refuse("odczyt po zapisie");
  if (written && stored.value == secret)
    core::log_warning(
        "⚠️ SECRET_KEY nie został ustawiony w zmiennych środowiskowych. Wygenerowano trwały klucz i zapisano go w "
        "ustawieniach aplikacji.");
  return stored.value;
}

void ensure_history_file(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  std::ofstream out(path, std::ios::binary);
  if (!out) throw core::os_error_from_errno("history.csv " + path);
  out << general::kHistoryHeading << "\n";
  out.flush();
  if (!out) throw core::os_error_from_errno("history.csv " + path);
}

bool background_services_enabled(const char* skip_value) {
  return !(skip_value && std::string_view(skip_value) == "1");
}

bool retention_configured(const std::string& value) {
  // An empty or blank value stands for "0": no retention.
  const std::string text = core::trim(value);
  if (text.empty()) return false;
  const auto days = core::parse_python_int(text);
  return days && *days > 0;
}

}  // namespace detail

bool wait_for_startup_work(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_startup_mutex);
  return g_startup_done.wait_for(lock, limit, [] { return g_startup_running == 0; });
}

void run_application_startup() {
  try {
    // Without a configured application database the wizard serves alone.
    if (!appdb::app_db_configured()) return;
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema();
    appdb::load_runtime_settings();
    appdb::sync_backup_encryption_key_with_fernet();
    jobs::hydrate_recent_jobs_from_db();
    jobs::start_job_heartbeat();
    try {
      const auto value = appdb::opt("report_retention_days");
      if (detail::retention_configured(value.value_or("0"))) reports::run_report_retention_job();
    } catch (const std::exception&) {
      // A failing retention logs for itself; the clean-up still runs.
    }
    try {
      // The console's own staging was swept as the stale rows were closed
      // (hydrate_recent_jobs_from_db); the former container folder is not.
      config::purge_legacy_container_temp();
    } catch (const std::exception& e) {
      core::log_warning("Staging cleanup at startup: {}", e.what());
    }
  } catch (const std::exception& e) {
    core::log_warning("Startup init (background): {}", e.what());
  } catch (...) {
    core::log_warning("Startup init (background): unknown error");
  }
}

void register_early_routes(Router& router) {
  router.before_request(&setup::check_setup);
  // A request that matches no rule gets the layout's 404/405 page.
  router.before_request(&answer_routing_failure);
  add_route_table(router, 0, kEarlyRouteCount);
  setup::register_routes(router);
}

void register_remaining_routes(Router& router, const std::function<void()>& install_page_context) {
  // "/cleanup_repository/<int:repo_id>", then the template-context hook, the
  // rules up to "/favicon.ico", the status-500 handler and the last rules.
  const auto& table = route_table();
  std::size_t favicon = kEarlyRouteCount;
  while (favicon < table.size() && table[favicon].endpoint != "favicon") ++favicon;
  add_route_table(router, kEarlyRouteCount, kEarlyRouteCount + 1);
  if (install_page_context) install_page_context();
  add_route_table(router, kEarlyRouteCount + 1, favicon + 1);
  router.set_error_handler(&general::internal_error);
  add_route_table(router, favicon + 1, table.size());
  add_static_route(router);
  general::register_routes(router);
  general::register_log_routes(router);
  general::register_history_routes(router);
  auth::register_routes(router);
  repository::register_routes(router);
  operations::register_routes(router);
  plan_views::register_routes(router);
  plan_runs::register_plan_run_routes(router);
  operations::register_catalogue_api(router);
  operations::register_multi_routes(router);
  operations::register_backup_routes(router);
  // Backups, repository file actions and plan runs ask the dashboard's
  // worker to rebuild the chart cache.
  pipelines::set_chart_refresh([](const std::optional<std::string>& db, const std::optional<long long>& server_id,
                                  const std::optional<long long>& repository_id) {
    dashboard::update_charts_cache_async(db, server_id, repo::RecordId(repository_id));
  });
  {
    plans::PlanRunServices services = plans::plan_run_services();
    services.update_charts_cache = [](const std::string& db, plans::ServerId server_id, plans::RepoId repository_id) {
      dashboard::update_charts_cache_async(db, server_id, repo::RecordId(repository_id));
    };
    plans::set_plan_run_services(std::move(services));
  }
  dashboard_pages::register_routes(router);
  report_pages::register_routes(router);
  connection_views::register_routes(router);
  settings_page::register_routes(router);
  settings_actions::register_routes(router);
  update_views::register_routes(router);
  // Bodies of everything but the public rules are read only for a valid session.
  require_sign_in_for_bodies(router);
  repository::register_archive_routes(router);
  connect_operation_pipelines();
}

void load_application() {
  // Configuration (a port that is not a number stops here).
  config::load_configuration();
  // A base folder without templates/ cannot serve a page.
  config::check_base_dir();

  // Log and report folders; a failure stops before any log line.
  const fs::path log_dir = config::log_dir();
  fs::create_directories(log_dir);
  fs::create_directories(log_dir / "reports");

  // Staging folders.
  const fs::path temp_root = config::ensure_app_temp_env();
  {
    std::error_code ec;
    fs::create_directories(temp_root / "restore", ec);
    fs::create_directories(temp_root / "migration", ec);
  }

  // The log file and the start records.
  const fs::path log_path = log_dir / "app.log";
  {
    std::error_code ec;
    if (!fs::exists(log_path, ec)) std::ofstream(log_path, std::ios::app);
  }
  {
    // A log file that cannot be opened for appending stops the start.
    std::ofstream probe(log_path, std::ios::app | std::ios::binary);
    if (!probe) throw core::os_error_from_errno("app.log " + log_path.string());
  }
  core::setup_logging(log_path);
  core::log_warning("==================================================");
  core::log_warning("Aplikacja Quorvane uruchomiona");
  core::log_warning("Logi zapisywane do: {}", fs::absolute(log_path).string());
  {
    std::ofstream out(log_path, std::ios::app | std::ios::binary);
    if (out) {
      out << local_time_text() << " - START - Aplikacja Quorvane uruchomiona (log_dir: "
          << fs::absolute(log_dir).string() << ")\n";
    }
  }

  // Installation key: resolution, mismatch warning, cipher self-test.
  appdb::resolve_installation_key_at_start();

  // The schema steps of the modules above the application database.
  appdb::set_schema_extension("reports", [] { reports::ensure_reports_schema(); });
  appdb::set_schema_extension("jobs", [] { jobs::ensure_operation_jobs_schema(); });
  appdb::set_schema_extension("sessions", [] { ensure_sessions_schema(); });
  // Retention runs write their audit entry through the audit log; the
  // partial test-restore report of a stale job comes from the reports.
  reports::set_report_audit_function(
      [](const std::string& user, const std::string& action, const std::string& details, bool success) {
        auth::log_audit(user, action, details, success);
      });
  jobs::set_test_restore_report_function(
      [](const core::json& rows, const std::string& user, const jobs::TestRestoreReportOptions& o) {
        reports::TestRestoreOptions options;
        options.send_email_report = o.send_email_report;
        options.elapsed = o.elapsed;
        options.lang = o.lang;
        options.plan_name = o.plan_name;
        options.plan_id = o.plan_id;
        if (o.server_id) options.server_id = *o.server_id;
        if (o.repository_id) options.repository_id = *o.repository_id;
        options.send_gotify_report = o.send_gotify_report;
        reports::finalize_test_restore_report(rows, user, options);
      });
  // Restore runs write their audit entries through the audit log.
  pipelines::restore_services().log_audit = [](const std::string& user, const std::string& action,
                                               const std::string& details, bool success) {
    auth::log_audit(user, action, details, success);
  };
  // Report PDFs show their generation time in the application time zone.
  reports::set_report_time_source(
      [] { return plans::format_zoned(plans::now_app_tz(), "%Y-%m-%d %H:%M:%S"); });

  // The application database and its schema before the first setting is
  // read or written, so that a key generated below is stored before use.
  appdb::prepare_application_database();

  // Session secret.
  set_secret_key(detail::choose_session_secret());

  Router& router = router_instance();
  set_current_router(&router);
  register_early_routes(router);

  // History file, then the background start-up work.
  detail::ensure_history_file((log_dir / "history.csv").string());
  jobs::set_history_path(log_dir / "history.csv");
  mark_startup_work_begun();
  std::thread([] {
    run_application_startup();
    mark_startup_work_ended();
  }).detach();

  register_remaining_routes(router, [] { auth::install_nav_context(); });

  start_background_services();
}

void install(HttpServer& server) {
  Router& router = router_instance();
  set_current_router(&router);
  server.mount(router, secret_key());
}

}  // namespace quorvane::web
