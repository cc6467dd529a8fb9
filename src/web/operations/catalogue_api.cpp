#include "web/operations/catalogue_api.hpp"

#include <algorithm>
#include <functional>

#include "appdb/default_server.hpp"
#include "appdb/pg.hpp"
#include "config/translations.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_fault.hpp"
#include "repo/repository_records.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/http.hpp"
#include "web/operations/job_rights.hpp"
#include "web/repository_choice.hpp"
#include "web/repository_fault.hpp"
#include "web/session.hpp"

namespace quorvane::web::operations {

namespace {

using repo::RecordId;

// The server a listing is of: the one named, else the stored active one
// (resolved as a run resolves it).
std::optional<std::int64_t> query_server(const Request& request) {
  return resolve_run_server(core::parse_id(core::trim(request.arg_or("server_id"))));
}

// The raw repository value: the catalogue resolves it (given digits, else
// the active repository) in the same read as the repository's row.
RecordId query_repository(const Request& request) {
  std::optional<std::string> raw = request.arg("repository_id");
  return raw ? RecordId(*raw) : RecordId();
}

RecordId as_record(const std::optional<std::int64_t>& id) { return id ? RecordId(*id) : RecordId(); }

// A listing of a repository whose service failed its one bounded try (an
// S3 service or an SMB share that did not answer, or answered with an
// error): the page hears so at once, naming the repository and its fault,
// never an empty list as if the repository held nothing.
template <class Listing>
Response answered_listing(Request& request, Listing&& listing) {
  const repo::SmbRequestBound bound;
  try {
    return listing();
  } catch (const repo::RepositoryFault& e) {
    return repository_fault_json(request, e, query_repository(request));
  }
}

Response api_available_dates(Request& request) {
  return answered_listing(request, [&]() -> Response {
    if (auto refused = auth::require_json_login(request)) return *refused;
    const auto server = query_server(request);
    const RecordId repository = query_repository(request);
    if (auto refused = refuse_unknown_repository(request, repository)) return *refused;
    return json_response({{"dates", pipelines::available_backup_dates(as_record(server), repository,
                                                                      catalogue_access(request))}});
  });
}

Response api_databases_with_backups(Request& request) {
  return answered_listing(request, [&]() -> Response {
    if (auto refused = auth::require_json_login(request)) return *refused;
    const auto server = query_server(request);
    const RecordId repository = query_repository(request);
    if (auto refused = refuse_unknown_repository(request, repository)) return *refused;
    return json_response({{"databases", pipelines::databases_with_backups(as_record(server), repository,
                                                                          catalogue_access(request))}});
  });
}

Response api_restore_databases_for_date(Request& request) {
  return answered_listing(request, [&]() -> Response {
    if (auto refused = auth::require_json_login(request)) return *refused;
    const std::string date = core::trim(request.arg_or("date"));
    const auto server = query_server(request);
    const RecordId repository = query_repository(request);
    if (auto refused = refuse_unknown_repository(request, repository)) return *refused;
    core::json names = core::json::array();
    if (date.empty() || (server && !server_allowed(request, server))) return json_response({{"databases", names}});
    for (const std::string& db : pipelines::databases_with_backup_for_date(as_record(server), date, repository))
      if (auth::can_access_database_on(request, db, server)) names.push_back(db);
    return json_response({{"databases", names}});
  });
}

Response api_backup_files(Request& request) {
  return answered_listing(request, [&]() -> Response {
    if (auto refused = auth::require_json_login(request)) return *refused;
    // The name is read whole: " shop" and "shop " are databases of their own,
    // with folders of their own, never "shop".
    const std::string db = request.arg_or("db");
    if (core::trim(db).empty()) return json_response({{"files", core::json::array()}});
    const auto server = query_server(request);
    const RecordId repository = query_repository(request);
    if (auto refused = refuse_unknown_repository(request, repository)) return *refused;
    if (!auth::can_access_database_on(request, db, server))
      return json_error("Brak uprawnień do tej bazy danych", 403);
    std::vector<std::string> files = pipelines::list_backups(db, as_record(server), repository);
    // A listing that names no server also shows the backups kept at the
    // repository's top (the default server's), with the right on that server.
    const std::optional<std::int64_t> named = core::parse_id(core::trim(request.arg_or("server_id")));
    // (Without any server the first listing was of the top already.)
    if (server && (!named || *named <= 0) && auth::can_access_database_on(request, db, auth::repository_top_owner())) {
      for (std::string& name : pipelines::list_backups(db, RecordId(), repository))
        if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(std::move(name));
      std::sort(files.begin(), files.end(), std::greater<>());
    }
    return json_response({{"files", files}});
  });
}

Response api_list_databases(Request& request) {
  if (auto refused = auth::require_json_login(request)) return *refused;
  const std::string raw = core::trim(request.arg_or("server_id"));
  const std::optional<std::int64_t> server = raw.empty() ? resolve_run_server(std::nullopt) : core::parse_id(raw);
  core::json names = core::json::array();
  if (server && server_allowed(request, server)) {
    for (const std::string& db : pipelines::list_databases_on_server(*server))
      if (auth::can_access_database(request, db, server)) names.push_back(db);
  }
  return json_response({{"databases", names}});
}

Response api_database_exists(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_backup_restore")) return *refused;
  const std::string raw = core::trim(request.arg_or("server_id"));
  std::string name = core::trim(request.arg_or("db_name"));
  if (name.empty()) name = core::trim(request.arg_or("db"));
  const std::optional<std::int64_t> server = core::parse_id(raw);
  if (!server || name.empty()) return json_response({{"exists", false}});
  const bool admin = auth::session_is_admin(request);
  if (!admin && !server_allowed(request, server)) return json_error("Brak uprawnień do tego serwera", 403);
  // Every catalogue answer that names a database holds the user to the
  // per-database rule, this one included.
  if (!admin && !auth::can_access_database(request, name, server))
    return json_error("Brak uprawnień do tej bazy danych", 403);
  // Where the server spells it otherwise, its own spelling comes along: the
  // page names the database a replace would take, "shop" where "Shop" was
  // asked.
  const std::optional<std::string> named = pipelines::database_named_on_server_id(*server, name);
  if (!named) return json_response({{"exists", false}});
  if (*named != name) return json_response({{"exists", true}, {"name", *named}});
  return json_response({{"exists", true}});
}

Response api_list_databases_and_servers(Request& request) {
  if (!auth::is_signed_in(request) || !auth::session_is_admin(request)) return json_error("Brak uprawnień", 403);
  core::json servers = core::json::array();
  try {
    appdb::PgConnection conn = appdb::app_db_connect(5);
    appdb::PgResult r = conn.query("SELECT id, name, host, COALESCE(engine, 'postgres') FROM db_servers ORDER BY id");
    conn.close();
    for (std::size_t i = 0; i < r.rows(); ++i) {
      const std::int64_t id = core::parse_python_int(r.at(i, 0).value_or("0")).value_or(0);
      std::string name = r.at(i, 1).value_or("");
      if (name.empty()) name = "Serwer " + std::to_string(id);
      servers.push_back({{"id", id}, {"name", name}, {"host", r.at(i, 2).value_or("")},
                         {"engine", r.at(i, 3).value_or("postgres")}});
    }
  } catch (const std::exception& e) {
    core::log_warning("api_list_databases_and_servers: błąd pobierania serwerów: {}", e.what());
    return json_response({{"ok", true}, {"servers", core::json::array()}, {"databases_by_server", core::json::array()}});
  }
  // Every server is asked at once: unreachable ones cost one connect time-out together.
  std::vector<RecordId> ids;
  for (const core::json& s : servers) ids.emplace_back(s["id"].get<std::int64_t>());
  const std::vector<pipelines::ServerDatabaseListing> listings = pipelines::list_databases_on_servers(ids);
  core::json by_server = core::json::array();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    by_server.push_back({{"server_id", servers[i]["id"]},
                         {"server_name", servers[i]["name"]},
                         {"databases", listings[i].names}});
  }
  return json_response({{"ok", true}, {"servers", servers}, {"databases_by_server", by_server}});
}

}  // namespace

std::vector<std::int64_t> session_allowed_servers(const Request& request) {
  std::vector<std::int64_t> out;
  const core::json perms = request.session().get("permissions");
  if (!perms.is_object() || !perms.contains("allowed_servers")) return out;
  const core::json& list = perms["allowed_servers"];
  if (!list.is_array()) return out;
  for (const core::json& e : list) {
    if (e.is_number_integer()) {
      out.push_back(e.get<std::int64_t>());
    } else if (e.is_string()) {
      if (auto v = core::parse_python_int(core::trim(e.get<std::string>()))) out.push_back(*v);
    }
  }
  // A list of nothing but unusable entries still restricts: keep it non-empty.
  if (out.empty() && !list.empty()) out.push_back(-1);
  return out;
}

bool server_allowed(const Request& request, std::optional<std::int64_t> server_id) {
  if (!server_id) return true;
  const std::vector<std::int64_t> allowed = session_allowed_servers(request);
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), *server_id) != allowed.end();
}

pipelines::CatalogueAccess catalogue_access(const Request& request) {
  pipelines::CatalogueAccess access;
  access.allowed_servers = session_allowed_servers(request);
  const auth::SessionIdentity identity = auth::session_identity(request.session());
  // A listing without a server (none registered or stored) shows a limited
  // user nothing.
  access.can_access_database = [identity](const std::string& db, const std::optional<std::int64_t>& server) {
    return auth::can_access_database_on(identity, db, server);
  };
  return access;
}

void register_catalogue_api(Router& router) {
  router.set_view("api_available_dates", &api_available_dates);
  router.set_view("api_databases_with_backups", &api_databases_with_backups);
  router.set_view("api_restore_databases_for_date", &api_restore_databases_for_date);
  router.set_view("api_backup_files", &api_backup_files);
  router.set_view("api_list_databases", &api_list_databases);
  router.set_view("api_database_exists", &api_database_exists);
  router.set_view("api_list_databases_and_servers", &api_list_databases_and_servers);
}

}  // namespace quorvane::web::operations
