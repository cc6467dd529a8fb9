// First-run guard.
#include "web/setup/setup_guard.hpp"

#include "appdb/schema.hpp"

namespace quorvane::web::setup {

const std::set<std::string>& setup_exempt_endpoints() {
  static const std::set<std::string> endpoints = {
      "setup",
      "setup_api_unlock_reconfig",
      "setup_api_generate_encryption_key",
      "setup_api_verify_import_key",
      "setup_api_finish_import",
      "setup_api_test_postgres",
      "setup_api_test_smtp",
      "setup_api_test_gotify",
      "setup_api_test_backup_server",
      "healthz",
      "security_txt",
      "docs_public",
      "static",
  };
  return endpoints;
}

bool is_setup_needed() { return false; }

std::optional<Response> check_setup(Request& request) {
  if (setup_exempt_endpoints().count(request.endpoint())) return std::nullopt;
  if (is_setup_needed()) {
    return redirect(url_for("setup"));
  }
  (void)appdb::ensure_application_schema();
  return std::nullopt;
}

}  // namespace quorvane::web::setup
