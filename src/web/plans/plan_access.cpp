/*
 * Answers two questions about a stored plan: may this session touch it, and can its columns be
 * read. The views first ask for the verdict by plan id; stored_plan_allowed loads one row and
 * hands its columns to plan_columns_allowed, which the plans page calls directly on rows it has
 * already listed. That check turns the row into a list of server ids and a database selection,
 * then tests both against the rights plan_caller copied out of the session. Ids that cannot be
 * read travel as empty optionals, so that a server list refuses them instead of skipping them.
 * Nothing is kept between calls; the session and the backup_plans row are read afresh.
 */
#include "web/plans/plan_access.hpp"

#include <algorithm>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "core/json_read.hpp"
#include "config/translations.hpp"
#include "core/text.hpp"
#include "web/auth/permissions.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/session.hpp"

namespace quorvane::web::plan_views {

namespace {

// The unsigned case comes first because the JSON library also answers is_number_integer for
// unsigned numbers. A value above INT64_MAX, such as 9223372036854775808, gives nothing instead of
// wrapping to a negative id. Fractions, booleans and null give nothing too.
std::optional<std::int64_t> id_of(const core::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return core::parse_id(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A list column: nothing stored is an empty list, an unreadable one nullopt.
std::optional<core::json> list_column(const std::optional<std::string>& text) {
  if (!text || core::trim(*text).empty()) return core::json::array();
  // Readable text need not be a list: {} or 5 comes back as a value here, so callers test is_array
  // themselves.
  return core::read_json(*text);
}

}  // namespace

quorvane::plans::PlanCaller plan_caller(const Request& request) {
  quorvane::plans::PlanCaller caller;
  const auto lang = request.session().get_string("lang");
  caller.lang = lang && !lang->empty() ? *lang : config::DEFAULT_LANGUAGE;
  caller.is_admin = auth::session_is_admin(request);
  // The lists are copied for non-administrators only. A key missing from the permissions leaves
  // its list as PlanCaller starts it, and plan_columns_allowed takes a null database list as no
  // limit.
  if (!caller.is_admin) {
    const core::json permissions = request.session().get("permissions");
    if (permissions.is_object()) {
      if (const auto it = permissions.find("allowed_servers"); it != permissions.end())
        caller.allowed_servers = quorvane::plans::PlanJson(*it);
      if (const auto it = permissions.find("allowed_databases"); it != permissions.end())
        caller.allowed_databases = quorvane::plans::PlanJson(*it);
    }
  }
  return caller;
}

// Tries three sources in order: a non-negative user_id in the session, the users row with the
// session's user name, and last the role. The database is asked only when the session holds no
// usable id.
std::int64_t plan_author_id(const Request& request) {
  const core::json id = request.session().get("user_id");
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return id.get<std::int64_t>();
  const auto user = request.session().get_string("user");
  if (user && !user->empty()) {
    auto conn = appdb::app_db_lease();
    const auto r = conn.query("SELECT id FROM users WHERE username=$1", *user);
    if (!r.empty() && r.at(0, 0))
      if (const auto found = core::parse_id(*r.at(0, 0))) return *found;
  }
  // Reached only after the name lookup, so an administrator who has a users row is recorded under
  // that row's id and not as 0.
  return auth::session_is_admin(request) ? 0 : -1;
}

std::vector<std::int64_t> restricted_servers(const Request& request) {
  return operations::session_allowed_servers(request);
}

// With allowed {1, 2}, the ids {2} pass, while {2, 3} and {2, nothing} fail. An empty ids list
// passes whatever is allowed, because there is no entry to fail.
bool servers_on_list(const std::vector<std::int64_t>& allowed, const std::vector<std::optional<std::int64_t>>& ids) {
  if (allowed.empty()) return true;
  return std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
    return id && std::find(allowed.begin(), allowed.end(), *id) != allowed.end();
  });
}

bool stored_plan_allowed(const Request& request, std::int64_t plan_id) {
  if (!auth::is_limited_to_some_databases(request)) return true;
  auto conn = appdb::app_db_connect();
  const appdb::PgResult r = conn.exec(
      "SELECT server_id, servers_json, test_target_server_id, test_target_servers_json, databases_json, plan_mode, "
      "test_db_suffix FROM backup_plans WHERE id=$1",
      {static_cast<long long>(plan_id)});
  // The result stays readable after the connection is closed, so the connection is not held while
  // the rights are worked out.
  conn.close();
  if (r.empty()) return true;
  // Seven optional texts are matched to StoredPlanLists by position alone. The SELECT, this list
  // and the struct must keep one order; two swapped columns would still compile and the wrong
  // values would be checked.
  return plan_columns_allowed(request,
                              {r.at(0, 0), r.at(0, 1), r.at(0, 2), r.at(0, 3), r.at(0, 4), r.at(0, 5), r.at(0, 6)});
}

bool stored_plan_roles_allowed(const Request& request, std::int64_t plan_id) {
  if (auth::session_is_admin(request)) return true;
  auto conn = appdb::app_db_connect();
  const appdb::PgResult r = conn.exec(
      "SELECT COALESCE(include_roles_backup, false), server_id, servers_json FROM backup_plans WHERE id=$1",
      {static_cast<long long>(plan_id)});
  conn.close();
  // Booleans arrive as the texts "t" and "f". Only "t" leads on to the server checks.
  if (r.empty() || r.at(0, 0).value_or("f") != "t") return true;
  std::vector<std::optional<std::int64_t>> ids;
  // A server_id that is not an id is pushed as nothing, and has_value below then refuses the plan.
  // Only the plan's source servers are gathered here, not its test-restore targets.
  if (r.at(0, 1)) ids.push_back(core::parse_id(*r.at(0, 1)));
  const auto servers = list_column(r.at(0, 2));
  if (!servers || !servers->is_array()) return false;
  for (const auto& s : *servers) ids.push_back(id_of(s));
  return std::all_of(ids.begin(), ids.end(), [&](const std::optional<std::int64_t>& id) {
    return id.has_value() && auth::can_access_whole_server(request, *id);
  });
}

// Works in three stages, each able to refuse: the servers named, the database entries, and for a
// test-restore plan the databases it would create. A list that is needed and cannot be read
// refuses the plan at once.
bool plan_columns_allowed(const Request& request, const StoredPlanLists& plan) {
  const std::vector<std::int64_t> allowed = restricted_servers(request);
  const quorvane::plans::PlanCaller caller = plan_caller(request);
  // A null or an empty array means no database limit. Another value, even one that is not an
  // array, counts as a limit and sends the plan through the full check.
  const bool databases_limited = !caller.is_admin && !caller.allowed_databases.is_null() &&
                                 !(caller.allowed_databases.is_array() && caller.allowed_databases.empty());
  if (allowed.empty() && !databases_limited && !auth::is_limited_to_some_databases(request)) return true;
  std::vector<std::optional<std::int64_t>> ids;
  std::optional<std::int64_t> server_id;
  // The parsed id is also kept in server_id, because the database checks further down need the
  // plan's own server.
  if (plan.server_id) ids.push_back(server_id = core::parse_id(*plan.server_id));
  if (plan.test_target_server_id) ids.push_back(core::parse_id(*plan.test_target_server_id));
  const auto servers = list_column(plan.servers_json);
  if (!servers || !servers->is_array()) return false;
  for (const auto& s : *servers) ids.push_back(id_of(s));
  // This column holds an object of engine to server id, not a list, so list_column does not fit. A
  // null id is pushed as nothing, which a restricted server list refuses.
  if (plan.test_target_servers_json && !core::trim(*plan.test_target_servers_json).empty()) {
    const auto targets = core::read_json(*plan.test_target_servers_json);
    if (!targets) return false;
    if (targets->is_object())
      for (const auto& [engine, id] : targets->items()) ids.push_back(id.is_null() ? std::nullopt : id_of(id));
  }
  // With no server list this passes even when some ids are unreadable; a user limited only by
  // databases is judged by the stages below.
  if (!servers_on_list(allowed, ids)) return false;
  // The database entries, read as a run reads them.
  quorvane::plans::PlanJson databases = "all";
  // The bare word all is not JSON, so it must be recognised before the parser sees it. Null and
  // blank text also keep the "all" set above.
  if (const auto& text = plan.databases_json; text && !core::trim(*text).empty() && core::trim(*text) != "all") {
    const auto list = core::read_ordered_json(*text);
    if (!list || !list->is_array()) return false;
    databases = *list;
  }
  if (!quorvane::plans::plan_databases_allowed(databases, server_id, caller)) return false;
  // A plan without a stored mode counts as a backup and is done here; only test_restore goes on to
  // the target databases.
  if (plan.plan_mode.value_or("backup") != "test_restore") return true;
  // The test databases a run would drop and fill, on their target servers.
  const quorvane::plans::TargetMap targets = quorvane::plans::parse_test_target_servers_map(
      plan.test_target_servers_json ? quorvane::plans::PlanJson(*plan.test_target_servers_json)
                                    : quorvane::plans::PlanJson(nullptr),
      plan.test_target_server_id ? quorvane::plans::PlanJson(*plan.test_target_server_id)
                                 : quorvane::plans::PlanJson(nullptr));
  // A missing suffix becomes "_test", the same default the plans page gives the test_db_suffix
  // column.
  return quorvane::plans::plan_test_databases_allowed(databases, server_id, targets,
                                                      plan.test_db_suffix.value_or("_test"), caller,
                                                      quorvane::plans::records_engine_lookup());
}

std::optional<std::string> unreadable_plan_column(std::int64_t plan_id) {
  auto conn = appdb::app_db_connect();
  const appdb::PgResult r = conn.exec(
      "SELECT databases_json, servers_json, repositories_json, retention_config_json, test_target_servers_json "
      "FROM backup_plans WHERE id=$1",
      {static_cast<long long>(plan_id)});
  conn.close();
  if (r.empty()) return std::nullopt;
  // The names stand in the order of the SELECT, since index c picks both the value and the name to
  // report. A new column has to be added in both places and to the loop's bound of 5.
  static const char* kColumns[] = {"databases_json", "servers_json", "repositories_json", "retention_config_json",
                                   "test_target_servers_json"};
  for (std::size_t c = 0; c < 5; ++c) {
    const auto& text = r.at(0, c);
    if (!text || core::trim(*text).empty()) continue;
    // Only databases_json, at index 0, may hold the bare word all. In the other columns that word
    // is reported as unreadable.
    if (c == 0 && core::trim(*text) == "all") continue;
    // Tests only that the text parses, not that it has the right shape. With servers_json holding
    // [1, and a broken retention column as well, the answer is servers_json, because the first
    // fault ends the search.
    if (!core::read_json(*text)) return std::string(kColumns[c]);
  }
  return std::nullopt;
}

std::string invalid_plan_data(const std::string& column) { return "Nieprawidłowe dane planu: " + column; }

}  // namespace quorvane::web::plan_views
