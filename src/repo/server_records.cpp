// Server records: the registered database servers of the application
// database.
#include "repo/server_records.hpp"

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::repo {

namespace {

// The first row of a one-parameter statement on a pooled connection that
// is given back before the row is interpreted.
appdb::PgResult lookup(std::string_view sql, std::int64_t id) {
  appdb::PgLease conn = appdb::app_db_pool().lease(kLookupConnectTimeoutSec);
  appdb::PgResult r = conn.query(sql, static_cast<long long>(id));
  // The result is read after this close, by the callers, so it has to hold its rows independently
  // of the connection.
  conn.close();
  return r;
}

}  // namespace

// The id is checked inside the try, so a non-integer id takes the same path as a database error:
// one warning and an empty result.
std::optional<db_engines::ServerCredentials> get_server_credentials(const RecordId& server_id) {
  try {
    appdb::PgResult r = lookup(
        "SELECT host, port, username, password, COALESCE(engine, 'postgres'), COALESCE(instance, '') "
        "FROM db_servers WHERE id=$1",
        server_id.to_int_checked());
    if (r.empty()) return std::nullopt;
    db_engines::ServerCredentials creds;
    creds.host = r.at(0, 0).value_or("");
    // A stored 5433 comes out as "5433"; NULL, 0 and text that yields no number all fall to 5432.
    std::optional<std::int64_t> port = r.at(0, 1) ? core::parse_python_int(*r.at(0, 1)) : std::nullopt;
    creds.port = std::to_string(port && *port != 0 ? *port : 5432);
    const auto& user = r.at(0, 2);
    creds.username = user && !user->empty() ? *user : "postgres";
    std::optional<std::string> token = r.bytes(0, 3);
    // Thrown only to reach the catch below, so a NULL password gives no record at all instead of
    // one with an empty password.
    if (!token) throw core::RuntimeFailure("the stored password is NULL");
    creds.password = appdb::decrypt_value(*token);
    std::string engine = r.at(0, 4).value_or("");
    // COALESCE in the query replaces NULL alone; an empty stored string is caught here.
    if (engine.empty()) engine = "postgres";
    creds.engine = core::unicode_lower(core::trim(engine));
    creds.instance = core::trim(r.at(0, 5).value_or(""));
    return creds;
  } catch (const std::exception& e) {
    core::log_warning("get_server_credentials({}): {}", server_id.display(), e.what());
    return std::nullopt;
  }
}

std::optional<std::string> get_server_name(const RecordId& server_id) {
  try {
    appdb::PgResult r = lookup("SELECT name FROM db_servers WHERE id=$1", server_id.to_int_checked());
    if (r.empty()) return std::nullopt;
    std::string name = r.at(0, 0).value_or("");
    // Id 7 gives "Serwer 7", which safe_server_name turns into "Serwer_7"; changing this wording
    // would change the folder name built for new backups of unnamed servers.
    if (name.empty()) name = "Serwer " + server_id.display();
    return core::trim(name);
  } catch (const std::exception&) {
    // Callers cannot tell a failed lookup from a missing row here, as nothing is logged.
    return std::nullopt;
  }
}

// Normalises the engine exactly as get_server_credentials does, so " MySQL " reads "mysql" from
// both; keep the two in step. It never touches the password, so an undecryptable one does not hide
// the engine.
std::optional<std::string> get_server_engine(const RecordId& server_id) {
  try {
    appdb::PgResult r =
        lookup("SELECT COALESCE(engine, 'postgres') FROM db_servers WHERE id=$1", server_id.to_int_checked());
    if (r.empty()) return std::nullopt;
    std::string engine = r.at(0, 0).value_or("");
    if (engine.empty()) engine = "postgres";
    return core::unicode_lower(core::trim(engine));
  } catch (const std::exception& e) {
    core::log_warning("get_server_engine({}): {}", server_id.display(), e.what());
    return std::nullopt;
  }
}

}  // namespace quorvane::repo
