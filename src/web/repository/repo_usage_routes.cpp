// Repository usage endpoint: GET /api/repo_usage.
#include "web/repository/repo_usage_routes.hpp"

#include "core/json.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_usage.hpp"
#include "web/session.hpp"

namespace quorvane::web::repository {

namespace {

// A request never starts with the repository login of an earlier request
// served on the same thread.
std::optional<Response> clear_thread_repo_context(Request&) {
  repo::clear_repo_context();
  return std::nullopt;
}

}  // namespace

Response api_repo_usage(Request& request) {
  if (!request.session().contains("user")) return json_response(core::json{{"error", "Brak autoryzacji"}}, 401);
  repo::RepoThreadScope scope;
  const std::shared_ptr<const repo::RepoUsageList> list = repo::get_repo_usage();
  core::json body = core::json::array();
  for (const auto& entry : *list) body.push_back(entry);
  return json_response(body);
}

void register_routes(Router& router) {
  router.before_request(&clear_thread_repo_context);
  router.set_view("api_repo_usage", &api_repo_usage);
}

}  // namespace quorvane::web::repository
