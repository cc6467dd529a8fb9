// Settings page: the registered database servers with a live status, the
// repositories, the accounts and the application settings, with the forms
// that add, change and delete them, and the endpoint that stores the
// application settings.
//
// The page shows no stored secret: server and repository passwords and the
// SMTP password are never read for it, and the archive key and the Gotify
// token appear only as the mask "(ustawione)", and so does whatever follows
// the host of the alert webhook's address (its path and query carry the
// receiver's secret). A stored secret goes only to the endpoint it was
// stored for: a changed server address, SMTP host or port, Gotify server or
// webhook host needs the secret typed again. Accounts are created and
// deleted by administrators only; the last administrator and one's own
// account cannot be deleted, and a deleted account's sessions end.
#pragma once

#include <string>

#include "web/http.hpp"

namespace quorvane::web::settings_page {

inline constexpr const char* kSecretMask = "(ustawione)";

// GET and POST "/settings".
Response settings(Request& request);
// POST "/settings_update".
Response settings_update(Request& request);

// Swaps the views above in for their endpoints.
void register_routes(Router& router);

// The stored value of a chart-anomaly threshold typed as digits: clamped to
// 1..99 (however many digits); nothing for text that is not digits alone.
std::optional<std::string> clamp_drop_percent(std::string_view typed);

// After the record of server `id` was deleted: when it was the active
// server's, the next page says that no active server is set now, and this
// console's runtime settings no longer name it.
void note_server_deleted(Request& request, std::string_view id);

// The SMB server and share of a path ("//server/share", lower-cased), or
// the empty text for a local path: a stored repository password goes only
// to the target it was stored for.
std::string smb_share_of(std::string_view path);

// A webhook address as the page shows it: scheme, host and port as they are,
// user information, path, query and fragment replaced by one
// "/(ustawione)". An address with nothing after its host is shown as it
// is; one without "://" is shown as the mask alone.
std::string masked_webhook_url(std::string_view url);

// "Podaj hasło dla zmienionego adresu serwera."
inline constexpr const char* kRetypeSecret = "Podaj hasło dla zmienionego adresu serwera.";

}  // namespace quorvane::web::settings_page
