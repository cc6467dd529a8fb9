#include "pipelines/catalogue.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/preflight.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"

namespace quorvane::pipelines {

namespace {

struct CachedList {
  std::chrono::steady_clock::time_point stored;
  std::vector<std::string> names;
};

std::mutex g_cache_lock;
std::map<std::int64_t, CachedList> g_cache;

bool restorable_name(const std::string& name) {
  const std::string lower = core::ascii_lower(name);
  for (const char* ext : {".7z", ".sql.gz", ".ozk", ".sql"})
    if (core::ends_with(lower, ext)) return true;
  return false;
}

}  // namespace

bool is_verify_artifact_database(std::string_view name, std::string_view suffix) {
  if (name.empty() || suffix.empty()) return false;
  static const char* const kSystem[] = {"postgres", "template0", "template1", "master", "model", "msdb", "tempdb",
                                        "mysql", "information_schema", "performance_schema", "sys"};
  for (const char* s : kSystem)
    if (name == s) return false;
  if (name == db_engines::application_db_name()) return false;
  return core::ends_with(name, suffix);
}

std::vector<std::string> list_databases_on_server(const repo::RecordId& server_id, bool use_cache) {
  const auto id = server_id.to_int();
  if (!id) return {};
  if (use_cache) {
    std::lock_guard lock(g_cache_lock);
    const auto it = g_cache.find(*id);
    if (it != g_cache.end() && std::chrono::steady_clock::now() - it->second.stored <= kServerDbListCacheTtl)
      return it->second.names;
  }
  try {
    const auto credentials = repo::get_server_credentials(repo::RecordId(*id));
    if (!credentials) return {};
    auto adapter = db_engines::get_adapter(credentials->engine, *credentials);
    std::vector<std::string> names;
    for (auto& name : adapter->list_databases())
      if (!name.empty() && !is_verify_artifact_database(name)) names.push_back(std::move(name));
    std::lock_guard lock(g_cache_lock);
    g_cache[*id] = CachedList{std::chrono::steady_clock::now(), names};
    return names;
  } catch (const std::exception& e) {
    core::log_warning("list_databases_on_server({}): {}", *id, e.what());
    return {};
  }
}

std::vector<std::string> list_backups(std::string_view db, const repo::RecordId& server_id,
                                      const repo::RecordId& repository_id) {
  std::optional<std::int64_t> server;
  if (server_id.is_integer() || server_id.is_digits())
    if (const auto n = server_id.to_int(); n && *n > 0) server = n;
  const repo::RecordId repo_param = repository_id.is_digits() ? repository_id : repo::RecordId();
  const auto effective = repo::effective_repository_id(repo_param);
  if (effective && repo::get_repository_storage_type(repo::RecordId(*effective)) == "s3") {
    // The objects under the repository prefix, the server's folder and the database.
    try {
      const repo::RecordId id(*effective);
      const auto cfg = repo::get_repository_s3_config(id);
      if (!cfg) throw core::InvalidValueError("the repository has no S3 configuration");
      const repo::RepositoryCredentials keys = repo::get_repository_credentials(id);
      std::vector<std::optional<std::string>> parts;
      if (server) parts.push_back(repo::get_server_folder_name(repo::RecordId(*server), "", true));
      parts.emplace_back(std::string(db));
      const std::string prefix = repo::object_key(*cfg, parts);
      std::vector<std::string> names;
      for (const auto& object : repo::list_keys(*cfg, keys.username.value_or(""), keys.password.value_or(""), prefix))
        if (restorable_name(object.name)) names.push_back(object.name);
      std::sort(names.begin(), names.end(), std::greater<>());
      return names;
    } catch (const std::exception& e) {
      core::log_warning("list_backups S3: {}", e.what());
      return {};
    }
  }
  const auto context = repo::repo_access_context(effective ? repo::RecordId(*effective) : repo::RecordId());
  if (!context) return {};
  std::string folder;
  if (server) {
    const auto server_folder = repo::get_server_folder_name(repo::RecordId(*server), context->stored_root, false,
                                                            context->username, context->password);
    folder = repo::r_join(context->stored_root, server_folder.value_or(""), std::string(db));
  } else {
    folder = repo::r_join(context->stored_root, std::string(db));
  }
  if (!repo::r_isdir(folder, context->username, context->password)) return {};
  std::vector<std::string> names;
  for (auto& name : repo::r_listdir(folder, context->username, context->password))
    if (restorable_name(name)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

namespace detail {
void reset_server_db_list_cache() {
  std::lock_guard lock(g_cache_lock);
  g_cache.clear();
}
}  // namespace detail

}  // namespace quorvane::pipelines
