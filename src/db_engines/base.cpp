/*
 * Turns a stored JSON record into server credentials, and a session row into the JSON array that
 * is passed on. Both conversions are free functions found through the JSON library's
 * argument-dependent lookup, so they must stay in the namespace of their types.
 */
#include "db_engines/base.hpp"

namespace quorvane::db_engines {

bool ServerCredentials::empty() const {
  return engine.empty() && host.empty() && port.empty() && username.empty() && password.empty() &&
         instance.empty() && driver.empty();
}

// Every field is assigned, so values already in `creds` are replaced, and a record that is no
// object clears them all.
void from_json(const core::json& j, ServerCredentials& creds) {
  auto field = [&](const char* name) -> std::string {
    if (!j.is_object() || !j.contains(name) || j.at(name).is_null()) return {};
    const core::json& v = j.at(name);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return v.dump();
  };
  creds.engine = field("engine");
  creds.host = field("host");
  creds.port = field("port");
  creds.username = field("username");
  creds.password = field("password");
  creds.instance = field("instance");
  creds.driver = field("driver");
}

// Readers depend on the positions: pid is element 0 and the start time element 6.
void to_json(core::json& j, const SessionRow& row) {
  auto text = [](const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); };
  j = core::json::array({row.pid, row.database, text(row.user), text(row.client_address), text(row.application_name),
                         text(row.state), text(row.started_at)});
}

// Without credentials the adapter holds an empty record, so credentials() can be called on every
// adapter.
DatabaseAdapter::DatabaseAdapter(std::optional<ServerCredentials> credentials)
    : credentials_(credentials ? std::move(*credentials) : ServerCredentials{}) {}

}  // namespace quorvane::db_engines
