// Catalogue API: the read-only JSON answers the pages' scripts ask for.
//
// Backup dates, databases with backups (at all or on one date), the backup
// files of one database, the databases of one server, whether a database
// exists on a server, and for administrators every server with its
// databases. Each view checks the session itself; every view that names a
// database applies the per-database rule to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pipelines/catalogue.hpp"

namespace quorvane::web {
class Request;
class Router;
}  // namespace quorvane::web

namespace quorvane::web::operations {

// The session's allowed_servers list as integers (entries that are not
// integers are dropped); empty: every server.
std::vector<std::int64_t> session_allowed_servers(const Request& request);
// False when a non-empty allowed_servers list lacks `server_id`.
bool server_allowed(const Request& request, std::optional<std::int64_t> server_id);
// The rights of the request's user, for the catalogue walks.
pipelines::CatalogueAccess catalogue_access(const Request& request);

void register_catalogue_api(Router& router);

}  // namespace quorvane::web::operations
