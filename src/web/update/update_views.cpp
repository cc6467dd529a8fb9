/*
 * Answers the browser's questions about the in-app update by passing them to the updater and
 * wrapping the result in JSON. Each handler asks its access guard first and returns the guard's
 * response as it is when there is one. The check and the start turn exceptions into a logged
 * warning and a 500 answer with "ok" false. The job itself is kept by the updater, so the handlers
 * share no state here.
 */
#include "web/update/update_views.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/text.hpp"
#include "update/app_updater.hpp"
#include "update/update_checker.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/session.hpp"

namespace quorvane::web::update_views {

namespace upd = quorvane::update;

namespace {

// Used by the two handlers that catch; the exception's own text becomes the "error" member the
// browser receives.
Response failure(const std::exception& e) {
  return json_response(core::json{{"ok", false}, {"error", e.what()}}, 500);
}

}  // namespace

Response api_app_update_check(Request& request) {
  if (auto refused = auth::require_json_login(request)) return *refused;
  // A fresh read of the manifest is asked for by those who may apply an
  // update; anyone else gets the record in force. Either way the answer
  // never waits for the release server: the read runs in the background and
  // "checking" says so.
  const bool force = core::trim(request.arg("refresh").value_or("")) == "1" &&
                     auth::can_access_section(request, "can_settings");
  try {
    // `force` needs "1" exactly, blanks around it aside; "true" gives the plain answer. The
    // section permission is looked up only when a refresh was asked for.
    upd::ojson status = upd::update_status_now(force);
    // The readiness probe reads the status, so it has to run before the status is moved into the
    // answer below.
    status["apply"] = upd::probe_apply(status);
    // Without a job the member is left out altogether, unlike api_app_update_job, which answers an
    // explicit null.
    if (auto job = upd::get_update_job()) status["apply_job"] = std::move(*job);
    upd::ojson answer = upd::ojson::object();
    answer["ok"] = true;
    answer["update"] = std::move(status);
    return json_response(core::json(answer));
  } catch (const std::exception& e) {
    core::log_warning("api_app_update_check: {}", e.what());
    return failure(e);
  }
}

Response api_app_update_apply(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_settings")) return *refused;
  try {
    upd::ojson job = upd::start_in_app_update(true);
    // The fixed job id stands in when the returned job carries no "id", so the audit entry names a
    // job either way.
    const std::string id = job.value("id", std::string(upd::UPDATE_JOB_ID));
    // Written after the start has returned: a start that throws leaves no audit entry saying that
    // a job was started.
    auth::log_audit(request, request.session().get_string("user"), "update",
                    std::string("Started in-app update job ") + id, true);
    return json_response(core::json{{"ok", true}, {"job", core::json(job)}});
  } catch (const std::exception& e) {
    core::log_warning("api_app_update_apply: {}", e.what());
    return failure(e);
  }
}

Response api_app_update_job(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_settings")) return *refused;
  auto job = upd::get_update_job();
  // A poll with no job is still a success: "ok" is true and "job" is null, which the browser has
  // to tell from a running one.
  return json_response(core::json{{"ok", true}, {"job", job ? core::json(*job) : core::json(nullptr)}});
}

// Only view names are tied to handlers here; paths and HTTP methods are not part of this table, so
// a renamed view must be renamed wherever its name is used.
void register_routes(Router& router) {
  router.set_view("api_app_update_check", &api_app_update_check);
  router.set_view("api_app_update_apply", &api_app_update_apply);
  router.set_view("api_app_update_job", &api_app_update_job);
}

}  // namespace quorvane::web::update_views
