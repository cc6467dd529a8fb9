/*
 * Probes the configured server, then runs database creation, schema, runtime settings and archive
 * key in that fixed order. The start-up entry point turns failures into false, while the
 * background one lets exceptions reach its caller.
 */
#include "appdb/startup.hpp"

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "core/log.hpp"

namespace quorvane::appdb {

namespace {

constexpr int kReachTimeoutSec = 5;

}  // namespace

bool application_database_reachable() {
  try {
    app_db_connect(kReachTimeoutSec);
    return true;
  } catch (const std::exception&) {
    // The database may be missing while its server answers.
  }
  try {
    // Needs only the server, so a first start, when the database does not exist yet, still counts
    // as reachable and goes on to create it.
    app_server_maintenance_connect(kReachTimeoutSec);
    return true;
  } catch (const std::exception& e) {
    core::log_warning(
        "Baza aplikacji jest niedostępna przy starcie ({}). Panel działa, ale klucz szyfrowania kopii zapasowych "
        "nie zostanie użyty, dopóki nie da się go zapisać w bazie.",
        e.what());
    return false;
  }
}

bool prepare_application_database() {
  try {
    if (!app_db_configured()) return false;
    if (!application_database_reachable()) return false;
    create_database_if_not_exists();
    // Without a finished schema the settings and the key are left alone, since both rely on its
    // tables.
    if (!ensure_application_schema()) return false;
    load_runtime_settings();
    sync_backup_encryption_key_with_fernet();
    return true;
  } catch (const std::exception& e) {
    core::log_warning("Przygotowanie bazy aplikacji: {}", e.what());
    return false;
  }
}

void run_database_startup() {
  if (!app_db_configured()) return;
  create_database_if_not_exists();
  ensure_application_schema();
  load_runtime_settings();
  sync_backup_encryption_key_with_fernet();
}

}  // namespace quorvane::appdb
