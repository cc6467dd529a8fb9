// The setup wizard's views: the page, the unlock of a configured
// installation, the key generation and the connection tests.
#pragma once

#include <optional>
#include <string>

#include "config/restart_config.hpp"
#include "notify/smtp_session.hpp"
#include "web/http.hpp"

namespace quorvane::web::setup {

// Sets the views of the setup endpoints (their rules are registered early).
void register_routes(Router& router);

// Writes the configuration a restart reads (config_local, app_pg.json) from
// the values in force and the running installation key, then the key file
// and the container hint. Throws what the writers throw; a key file failure
// becomes core::RuntimeFailure with the stored-but-no-key-file text.
void persist_config_local_for_service_restart();

// The same files for `values` (its `fernet_key` the key to keep), written
// before the process takes them over, so that a failure switches nothing.
void persist_restart_files(const config::RestartConfigValues& values);

// The restart values of a connection that is not in force yet, with `key`.
config::RestartConfigValues restart_values_for(const std::string& host, const std::string& port,
                                               const std::string& password, const std::string& user,
                                               const std::string& key);

// Makes an adopted configuration permanent and live: the configuration file,
// the runtime settings, the schema. Nothing on success, else the translated
// "Could not save configuration after import: {details}".
std::optional<std::string> setup_bind_runtime_after_import(const std::string& lang);

// The wizard page: first-run form, unlock gate or reconfiguration form,
// with `error` shown and `extra` variables laid over the computed ones.
Response render_setup_template(Request& request, const std::optional<std::string>& error,
                               const core::json& extra);

// Registers the backup source server the form asks for (nothing with
// `skip`); its outcome reaches only the log.
void insert_setup_backup_server_if_requested(const Request& request, bool skip);

// The submission of the wizard form (POST /setup).
Response setup_submit(Request& request);

// ---- Views ----

Response setup_page(Request& request);
Response setup_api_unlock_reconfig(Request& request);
Response setup_api_generate_encryption_key(Request& request);
Response setup_api_test_postgres(Request& request);
Response setup_api_test_backup_server(Request& request);
Response setup_api_verify_import_key(Request& request);
Response setup_api_test_smtp(Request& request);
Response setup_api_test_gotify(Request& request);

// The SMTP options of the wizard's test (tests: their CA and TLS port);
// nothing restores the default.
void detail_set_smtp_test_options(std::optional<notify::SmtpOptions> options);
Response setup_api_finish_import(Request& request);

}  // namespace quorvane::web::setup
