#include "appdb/startup.hpp"

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"

namespace quorvane::appdb {

void run_database_startup() {
  create_database_if_not_exists();
  ensure_application_schema();
  load_runtime_settings();
  sync_backup_encryption_key_with_fernet();
}

}  // namespace quorvane::appdb
