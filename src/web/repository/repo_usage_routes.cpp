// Repository usage endpoint: GET /api/repo_usage.
#include "web/repository/repo_usage_routes.hpp"

#include "core/json.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_usage.hpp"
#include "web/host_paths.hpp"
#include "web/session.hpp"

namespace quorvane::web::repository {

namespace {

// A request never starts with the repository login of an earlier request
// served on the same thread.
std::optional<Response> clear_thread_repo_context(Request&) {
  repo::clear_repo_context();
  // No answer is returned, so the request goes on to its view.
  return std::nullopt;
}

}  // namespace

Response api_repo_usage(Request& request) {
  if (!request.session().contains("user")) return json_response(core::json{{"error", "Brak autoryzacji"}}, 401);
  repo::RepoThreadScope scope;
  // The shared pointer keeps this list alive until the loop is done, even if the usage data is
  // replaced meanwhile.
  const std::shared_ptr<const repo::RepoUsageList> list = repo::get_repo_usage();
  // Starts as an array so that an empty list is sent as [] and not as null.
  core::json body = core::json::array();
  for (const auto& entry : *list) body.push_back(shown_usage_entry(request, entry));
  return json_response(body);
}

core::json shown_usage_entry(const Request& request, const repo::RepoUsageEntry& entry) {
  core::json out;
  repo::to_json(out, entry);
  if (sees_host_paths(request)) return out;
  // A name equal to the path would give the path away, so the id stands in: entry 7 with "/mnt/b"
  // as both becomes "Repo 7".
  const std::string name =
      entry.name.empty() || entry.name == entry.path ? "Repo " + std::to_string(entry.id) : entry.name;
  out["name"] = name;
  out["path"] = name;
  return out;
}

void register_routes(Router& router) {
  router.before_request(&clear_thread_repo_context);
  router.set_view("api_repo_usage", &api_repo_usage);
}

}  // namespace quorvane::web::repository
