#include "db_engines/base.hpp"

namespace quorvane::db_engines {

bool ServerCredentials::empty() const {
  return engine.empty() && host.empty() && port.empty() && username.empty() && password.empty() &&
         instance.empty() && driver.empty();
}

void to_json(core::json& j, const SessionRow& row) {
  auto text = [](const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); };
  j = core::json::array({row.pid, row.database, text(row.user), text(row.client_address), text(row.application_name),
                         text(row.state), text(row.started_at)});
}

DatabaseAdapter::DatabaseAdapter(std::optional<ServerCredentials> credentials)
    : credentials_(credentials ? std::move(*credentials) : ServerCredentials{}) {}

}  // namespace quorvane::db_engines
