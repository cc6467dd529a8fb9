// Backup files in and out of repositories: the upload of a backup file,
// downloads of archives as stored or as SQL, the SQL size, prepared
// one-time SQL downloads, extraction on the server, and the clean-up,
// clearing and deletion views of repository management.
//
// Every view checks the session, the section right and the database right
// itself. Archives of SMB and S3 repositories are first copied, streamed,
// into a private folder of the staging root; decrypted SQL is answered from
// an open file whose name is already gone, so no copy of it stays on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "repo/record_id.hpp"
#include "web/http.hpp"

namespace quorvane::web::repository {

// Sets the views of all these routes, the audit of the archive jobs and the
// prepared-download sweeper (unless background services are off).
void register_archive_routes(Router& router);

Response download_ozk_file(Request& request);
Response download_ozk_sql(Request& request);
Response api_ozk_sql_size(Request& request);
Response api_prepare_ozk_sql(Request& request);
Response api_prepare_ozk_sql_status(Request& request);
Response download_prepared_sql(Request& request);
Response api_extract_ozk(Request& request);
Response api_repository_upload_backup(Request& request);
// The upload's refusals on the header alone (section rights; a user limited
// to some servers or databases unless the query names mode=extract_sql).
std::optional<Response> refuse_upload_before_body(Request& request);

inline constexpr const char* kOutsideUploadRefused = "Brak uprawnień do wgrywania kopii spoza konsoli.";

// The clean-up page and the clear remove every backup file of a repository
// for a user whose rights are not narrowed; a user narrowed to some servers
// or databases removes (and the page counts) only the files that deleting
// them one by one would reach, and a user without a right on databases is
// refused.
Response cleanup_repository(Request& request);
Response api_repository_clear(Request& request);
Response api_repository_delete_backups(Request& request);

// ---- Shared pieces ----

// A name that reaches no backup of its database: another database's file
// where the folder ignores case, or a link leading out of its folder. Its
// text names the path the storage tried, so it is answered by the name as
// asked only.
bool is_missing_backup(const std::exception& e);

// The server id as a number: present (not empty, not 0) and its trimmed text
// all digits; nothing otherwise.
std::optional<std::int64_t> numeric_id(const repo::RecordId& id);
// "12" or "None".
std::string id_or_none(const std::optional<std::int64_t>& id);

}  // namespace quorvane::web::repository
