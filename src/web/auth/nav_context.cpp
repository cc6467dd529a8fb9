// Page navigation context: the values every rendered page receives about
// the signed-in user, the sections they may open, the version, the update
// status and the add-a-server banner.
#include <cstdlib>
#include <exception>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/text.hpp"
#include "update/app_updater.hpp"
#include "update/update_checker.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/permissions.hpp"
#include "web/context.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web::auth {

namespace {
template <class Connection>
std::int64_t count_servers_on(Connection& conn) {
  const auto r = conn.query("SELECT COUNT(*) FROM db_servers");
  if (r.empty() || !r.at(0, 0)) return 0;
  return core::parse_python_int(*r.at(0, 0)).value_or(0);
}
}  // namespace

std::int64_t count_servers(appdb::PgConnection& conn) { return count_servers_on(conn); }
std::int64_t count_servers(appdb::PgLease& conn) { return count_servers_on(conn); }

void inject_nav_permissions(Request& request, PageContext& context) {
  auto& v = context.values;
  const auto& session = request.session();
  std::string lang = session.get_string("lang").value_or("");
  if (lang != "en" && lang != "pl") lang = config::DEFAULT_LANGUAGE;
  v["lang"] = lang;
  // The wizard keeps the chosen user in the configuration store.
  const std::string pg_user = config::get("PG_ADMIN_USER");
  v["default_pg_user"] = pg_user.empty() ? std::string("postgres") : pg_user;
  v["app_version"] = config::APP_VERSION;
  v["distribution_channel"] = config::distribution_channel();
  v["ui_icon_skin"] = "e06";

  if (!session.contains("user")) {
    for (const auto& section : PERMISSION_SECTIONS) v[std::string(section.key)] = false;
    v["can_operations"] = false;
    v["current_user_id"] = nullptr;
    v["app_update"] = nullptr;
    if (v.contains("needs_server_onboarding")) v.erase("needs_server_onboarding");
    return;
  }

  const SessionIdentity identity = session_identity(session);
  for (const auto& section : PERMISSION_SECTIONS)
    v[std::string(section.key)] = can_access_section(identity, section.key);
  v["can_operations"] = v["can_dashboard"].get<bool>() || v["can_plans"].get<bool>() ||
                        v["can_backup_restore"].get<bool>();
  v["current_user_id"] = session.contains("user_id") ? session.get("user_id") : core::json(nullptr);

  try {
    // Pages never wait on the network: the cached status (a miss starts a
    // background refresh) and a readiness answer at most 30 s old.
    update::ojson status = update::cached_update_status();
    status["apply"] = update::cached_probe_apply(status);
    if (auto job = update::get_update_job()) status["apply_job"] = std::move(*job);
    // A section shows for any text, an empty one too: the badge of a failed
    // check is there only when a check failed.
    if (const auto it = status.find("check_error"); it != status.end() && it->is_string() && it->get<std::string>().empty())
      status.erase(it);
    v["app_update"] = core::json(status);
  } catch (const std::exception&) {
    v["app_update"] = nullptr;
  }

  bool onboarding = false;
  if (v["can_settings"].get<bool>() && !session.get_bool("dismiss_server_onboarding")) {
    try {
      auto conn = appdb::app_db_lease();
      onboarding = count_servers(conn) == 0;
    } catch (const std::exception&) {
      onboarding = false;
    }
  }
  v["needs_server_onboarding"] = onboarding;
}

void install_nav_context() { add_context_provider(&inject_nav_permissions); }

}  // namespace quorvane::web::auth
