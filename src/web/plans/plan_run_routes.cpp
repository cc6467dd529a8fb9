// Manual plan start.
#include "web/plans/plan_run_routes.hpp"

#include "config/translations.hpp"
#include "core/text.hpp"
#include "plans/plan_start.hpp"
#include "web/auth/access_guard.hpp"
#include "web/context.hpp"
#include "web/display.hpp"
#include "web/http.hpp"
#include "web/plans/plan_access.hpp"
#include "web/plans/plans_routes.hpp"
#include "web/session.hpp"

namespace quorvane::web::plan_runs {

// Passes the click through its gates in order: section right, a usable id, rights to the plan,
// rights to its roles, readable columns. Only then is the plan started.
Response plan_run(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_plans")) return *refused;
  const auto& args = request.view_args();
  auto it = args.find("plan_id");
  auto plan_id = it == args.end() ? std::nullopt : core::parse_python_int(it->second);
  // The start takes an int, so the id must lie between 0 and 2147483647 before the cast below;
  // 2147483648 just leads back to the plans page.
  if (!plan_id || *plan_id < 0 || *plan_id > 2147483647) return redirect("/plans");
  if (!plan_views::stored_plan_allowed(request, *plan_id))
    return plan_views::plans_page_refusal(request, 403, plan_views::kForeignServerError);
  // Asked separately because a user may reach the plan's databases and still lack the right to a
  // whole server.
  if (!plan_views::stored_plan_roles_allowed(request, *plan_id))
    return plan_views::plans_page_refusal(request, 403, plan_views::kForeignServerError);
  if (const auto column = plan_views::unreadable_plan_column(*plan_id))
    return plan_views::plans_page_refusal(request, 400, plan_views::invalid_plan_data(*column));
  const std::string user = request.session().get_string("user").value_or("");
  auto lang = request.session().get_string("lang");
  // The plans page says what came of the click: started, or why not.
  std::string refusal;
  // The start fills refusal with its reason. If it declines without one, the general text below is
  // shown, so the user is not left with an empty notice.
  if (quorvane::plans::execute_plan_internal_with_lang(static_cast<int>(*plan_id), user, lang, &refusal)) {
    flash(request, config::get_text(page_language(request), "Plan run started. Watch it under Operations."), "success");
  } else {
    flash(request, refusal.empty() ? config::get_text(page_language(request), "The plan was not started.") : refusal,
          "warning");
  }
  return redirect("/plans");
}

void register_plan_run_routes(Router& router) { router.set_view("plan_run", &plan_run); }

}  // namespace quorvane::web::plan_runs
