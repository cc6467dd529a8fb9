// Rights of a restricted user over stored plans, and stored plans that
// cannot be read.
//
// A user whose permissions name `allowed_servers` or `allowed_databases` may
// read, change, run or delete a stored plan only when every server the plan
// touches (its server, its server list and its test-restore targets) is on
// that list and every database entry it would run stays within the user's
// rights; a plan whose lists cannot be read counts as reaching beyond them.
// Views call these checks before they read the request's body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plans/plan_validation.hpp"
#include "web/http.hpp"

namespace quorvane::web::plan_views {

inline constexpr const char* kForeignServerError = "Brak uprawnień do wybranego serwera.";

// ---- Functions ----

// What the plan rules know of the session's user: language, role and lists.
quorvane::plans::PlanCaller plan_caller(const Request& request);

// The id recorded as the author of a plan the session stores: the users
// row of the signed-in user (0 for the configuration administrator, -1, a
// user no row holds, when a user's id cannot be found). A plan runs within
// its author's rights. Throws on database failures.
std::int64_t plan_author_id(const Request& request);

// The servers of the session's allowed list; empty: not restricted.
std::vector<std::int64_t> restricted_servers(const Request& request);
// Whether every id is on `allowed` (an empty `allowed` allows all; an id
// that is not a number never is on it).
bool servers_on_list(const std::vector<std::int64_t>& allowed, const std::vector<std::optional<std::int64_t>>& ids);
// Whether the stored plan `plan_id` touches only servers the session may
// use; true also when the plan does not exist (the view answers that).
// Throws on database failures.
bool stored_plan_allowed(const Request& request, std::int64_t plan_id);
// Whether the session may run the stored plan `plan_id` as it is stored:
// a plan that takes its servers' roles along (a dump holds their password
// hashes) only with the right to each whole server, as a backup of a server
// asks. True when the plan does not exist or takes no roles. Throws on
// database failures.
bool stored_plan_roles_allowed(const Request& request, std::int64_t plan_id);
// The stored columns of a plan that name servers and databases.
// A test-restore plan (plan_mode) reaches the test databases its suffix names too.
struct StoredPlanLists {
  std::optional<std::string> server_id, servers_json, test_target_server_id, test_target_servers_json, databases_json;
  std::optional<std::string> plan_mode, test_db_suffix;
};
// The same test on columns already read (a plan list reads them all at once).
bool plan_columns_allowed(const Request& request, const StoredPlanLists& plan);
// The first stored list of the plan that cannot be read as JSON (its
// column name), or nothing when all can (or the plan does not exist).
std::optional<std::string> unreadable_plan_column(std::int64_t plan_id);
// "Nieprawidłowe dane planu: <column>".
std::string invalid_plan_data(const std::string& column);

}  // namespace quorvane::web::plan_views
