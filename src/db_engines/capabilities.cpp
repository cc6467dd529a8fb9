/*
 * Decides by engine name first and by PostgreSQL version second, and reports a refusal as an
 * exception whose named values fill the placeholders of its template. The names given here must
 * therefore match those in the template texts.
 */
#include "db_engines/capabilities.hpp"

#include <algorithm>

#include "config/version.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"

namespace quorvane::db_engines {

void assert_backup_engine_supported(std::optional<std::string_view> engine, std::optional<int> pg_server_major,
                                    const std::optional<std::vector<int>>& available_pg_majors) {
  const std::string name = normalize_engine_name(engine);
  const bool supported = config::supported_backup_engines().count(name) != 0;
  if (!supported) {
    throw EngineCapabilityError("unsupported_engine", kUnsupportedEngineTemplate,
                                {{"engine", core::unicode_upper(name)}, {"app_version", config::APP_VERSION}});
  }
  // An unknown server version is no reason to refuse: without a major the version check is
  // skipped.
  if (name != "postgres" || !pg_server_major) return;

  std::vector<int> candidates;
  if (available_pg_majors && !available_pg_majors->empty()) {
    candidates = *available_pg_majors;
  } else {
    candidates = config::bundled_pg_majors();
  }
  for (int major : candidates) {
    // One client at least as new as the server is enough: with clients 14 and 17, server 16 passes
    // and server 18 is refused.
    if (major >= *pg_server_major) return;
  }
  // Sorted only for the message, on the local copy; the caller's list keeps its order.
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> texts;
  for (int major : candidates) texts.push_back(std::to_string(major));
  throw EngineCapabilityError("pg_requires_app_update", kPgRequiresAppUpdateTemplate,
                              {{"server_major", std::to_string(*pg_server_major)},
                               {"app_version", config::APP_VERSION},
                               {"available", core::join(texts, ", ")}});
}

}  // namespace quorvane::db_engines
