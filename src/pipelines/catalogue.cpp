// Backup catalogue.
#include "pipelines/catalogue.hpp"

#include "core/log.hpp"
#include "db_engines/factory.hpp"
#include "repo/server_records.hpp"

namespace quorvane::pipelines {

std::vector<std::string> list_databases_on_server(const repo::RecordId& server_id, bool /*use_cache*/) {
  try {
    const auto creds = repo::get_server_credentials(server_id);
    if (!creds) return {};
    auto adapter = db_engines::get_adapter(creds->engine, *creds);
    return adapter->list_databases();
  } catch (const std::exception& e) {
    core::log_warning("list_databases_on_server({}): {}", server_id.display(), e.what());
    return {};
  }
}

}  // namespace quorvane::pipelines
