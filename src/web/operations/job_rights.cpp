#include "web/operations/job_rights.hpp"

#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_values.hpp"
#include "jobs/task_status.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"
#include "web/auth/permissions.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web::operations {

namespace {

// Keys of the shared record that say nothing of any one operation.
constexpr const char* kNeutralKeys[] = {"lang", "active_jobs_count"};

}  // namespace

core::json job_fields(const Request& request, core::json fields, std::optional<std::int64_t> server_id,
                      const std::vector<std::string>& databases) {
  return job_fields_with_scope(request, std::move(fields), server_scope(server_id, databases));
}

std::optional<std::int64_t> resolve_run_server(std::optional<long long> given) {
  if (given && *given > 0) return *given;
  appdb::refresh_runtime_settings();
  return resolve_listed_server();
}

std::optional<std::int64_t> resolve_listed_server() {
  const std::optional<std::int64_t> active = appdb::active_server_id();
  // The settings may have been loaded before the record was deleted: the
  // record itself decides.
  if (!active || !repo::get_server_name(repo::RecordId(*active))) return std::nullopt;
  return active;
}

std::string no_server_message(const Request& request) {
  return appdb::no_active_server_message(request.session().get_string("lang").value_or(""));
}

std::optional<std::int64_t> resolve_run_repository(std::optional<long long> given) {
  if (given && *given > 0) return *given;
  appdb::check_stored_settings(true);
  return repo::effective_repository_id(repo::RecordId());
}

core::json server_scope(std::optional<std::int64_t> server_id, const std::vector<std::string>& databases) {
  // A run passes the server it resolved; a scope naming no server is shown
  // only to users whose rights are not narrowed.
  return jobs::job_scope(server_id, databases);
}

core::json job_fields_with_scope(const Request& request, core::json fields, const core::json& scope) {
  if (!fields.is_object()) fields = core::json::object();
  fields["scope"] = jobs::normalize_job_scope(scope);
  fields["started_by"] = request.session().get_string("user").value_or("");
  return fields;
}

jobs::JobFilter visible_jobs(const Request& request) {
  auth::SessionIdentity identity = auth::session_identity(request.session());
  if (!auth::is_limited_to_some_databases(identity)) return {};
  return [identity = std::move(identity)](const core::json& record) { return auth::can_access_job(identity, record); };
}

bool may_see_job(const Request& request, const core::json& record) {
  return auth::can_access_job(auth::session_identity(request.session()), record);
}

core::json visible_task_status(const Request& request) {
  core::json whole = jobs::task_status().copy();
  const jobs::JobFilter keep = visible_jobs(request);
  if (!keep) return whole;
  core::json shown = {{"running", false}, {"message", ""},         {"error", false},
                      {"progress", 0},    {"server_name", ""},     {"repository_name", ""},
                      {"log", core::json::array()}, {"cancel_requested", false}, {"plan_id", nullptr},
                      {"plan_name", nullptr}};
  for (const char* key : kNeutralKeys)
    if (whole.contains(key)) shown[key] = whole[key];
  // The newest running job of the user's tells its own story; when none
  // runs, the newest one that ended tells how it ended, as the whole record
  // keeps the last run's end for those who see every job.
  const std::vector<std::string> ids = jobs::active_job_ids(keep);
  std::optional<core::json> record = ids.empty() ? std::nullopt : jobs::active_job(ids.back());
  const bool running = record.has_value();
  if (!running) {
    for (core::json& ended : jobs::recent_jobs()) {
      if (!keep(ended)) continue;
      record = std::move(ended);
      break;
    }
  }
  if (!record) return shown;
  using jobs::values::member;
  shown["running"] = running;
  if (!running) {
    const core::json status = member(*record, "status");
    shown["error"] = status.is_string() && status != "ok" && status != "finished";
  }
  shown["message"] = member(*record, "message").is_string() ? member(*record, "message") : core::json("");
  const core::json progress = member(*record, "progress");
  shown["progress"] = progress.is_number() ? progress : core::json(0);
  shown["server_name"] = member(*record, "server_name").is_string() ? member(*record, "server_name") : core::json("");
  shown["plan_id"] = member(*record, "plan_id");
  core::json log = member(*record, "log");
  if (!log.is_array()) log = core::json::array();
  if (log.size() > jobs::TASK_STATUS_LOG_MAX)
    log = core::json(std::vector<core::json>(log.end() - static_cast<std::ptrdiff_t>(jobs::TASK_STATUS_LOG_MAX), log.end()));
  shown["log"] = std::move(log);
  if (running && jobs::backup_cancel_requested(ids.back())) shown["cancel_requested"] = true;
  return shown;
}

}  // namespace quorvane::web::operations
