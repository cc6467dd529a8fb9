// Settings actions: the connection tests, server deletion and key view that
// the settings page calls. Every action checks the login and the settings
// section before it reads any field; the JSON tests answer
// {"status": "OK"|"ERROR", "message": ...}.
#pragma once

#include "web/http.hpp"

namespace quorvane::web::settings_actions {

// POST "/test_server": the typed server values through the engine adapter.
Response test_server(Request& request);
// POST "/delete_server/<int:server_id>".
Response delete_server(Request& request);
// POST "/api/test_gotify": one test message to the stored Gotify server.
Response api_test_gotify(Request& request);
// GET "/api/get_backup_key": the archive key, for administrators; audited.
Response api_get_backup_key(Request& request);

// GET "/backup_settings": a dump of the application database, downloaded.
Response backup_settings(Request& request);
// POST "/restore_settings": runs an uploaded dump in one transaction.
Response restore_settings(Request& request);

// POST "/api/test_webhook": one test alert to the typed or stored webhook.
Response api_test_webhook(Request& request);
// POST "/test_email": one test message with the typed or stored SMTP values.
Response test_email(Request& request);

// POST "/test_repo": the typed repository values (folder, SMB or S3).
Response test_repo(Request& request);
// GET "/api/backup_name_preview": the file name a backup taken now gets.
Response api_backup_name_preview(Request& request);

// POST "/upload_certificates": the console's TLS certificate and key.
Response upload_certificates(Request& request);

// POST "/upload_report_branding": header, colour, language, logo and the
// report layout.
Response upload_report_branding(Request& request);

// GET "/api/pg_clients": the installed PostgreSQL client versions.
Response api_pg_clients(Request& request);
// POST "/api/pg_tool_probe": the client a registered or typed server would
// be backed up with.
Response api_pg_tool_probe(Request& request);

// Swaps the views above in for their endpoints.
void register_routes(Router& router);

}  // namespace quorvane::web::settings_actions
