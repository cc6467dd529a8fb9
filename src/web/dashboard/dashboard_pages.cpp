// The dashboard and charts views.
#include "web/dashboard/dashboard_pages.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "appdb/database_rights.hpp"
#include "appdb/default_server.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/translations.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dashboard/chart_cache.hpp"
#include "dashboard/chart_entries.hpp"
#include "dashboard/dashboard_data.hpp"
#include "jobs/task_status.hpp"
#include "notify/webhook_alerts.hpp"
#include "pipelines/catalogue.hpp"
#include "repo/repo_fault.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/access_guard.hpp"
#include "web/operations/job_rights.hpp"
#include "web/auth/permissions.hpp"
#include "web/code_labels.hpp"
#include "web/display.hpp"
#include "web/http.hpp"
#include "web/operations/operations_views.hpp"
#include "web/host_paths.hpp"
#include "web/page_texts.hpp"
#include "web/repository/repo_usage_routes.hpp"
#include "web/repository_choice.hpp"
#include "web/repository_fault.hpp"
#include "web/script_data.hpp"
#include "web/session.hpp"

namespace quorvane::web::dashboard_pages {

namespace db = quorvane::dashboard;
using repo::RecordId;

namespace {

// Counted in code points by bounded_name, not in bytes: 255 times "ą" passes although it takes 510
// bytes in UTF-8.
constexpr std::size_t kMaxNameChars = 255;

// The form is consulted only when arg() gives nothing, so when both carry the name the arg() value
// wins.
std::optional<std::string> request_value(Request& request, const std::string& name) {
  if (auto v = request.arg(name)) return v;
  return request.form(name);
}

// A plain decimal server id (blanks and leading zeros allowed), else nothing.
std::optional<std::int64_t> digits_server_id(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return std::nullopt;
  const std::string t = core::trim(*raw);
  if (t.empty() || !core::is_ascii_digits(t)) return std::nullopt;
  const auto first = t.find_first_not_of('0');
  // Text of zeros alone gives 0, not nothing; render_dashboard then treats 0 like a missing
  // server.
  if (first == std::string::npos) return 0;
  // Eighteen significant digits at most, so std::stoll cannot overflow: 999999999999999999 lies
  // below the 64-bit limit of about 9.22e18. Leading zeros do not count: " 007 " is trimmed, first
  // is 2 and the result is 7.
  if (t.size() - first > 18) return std::nullopt;
  return std::stoll(t.substr(first));
}

// Reads the ids from the session's permissions, as numbers or as digit texts: [2, "05", "x"] gives
// 2 and 5, the last entry being skipped. An absent list and an empty one both come back empty.
std::vector<std::int64_t> session_allowed_servers(Request& request) {
  std::vector<std::int64_t> out;
  const core::json perms = request.session().get("permissions");
  if (!perms.is_object()) return out;
  const auto it = perms.find("allowed_servers");
  if (it == perms.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_integer()) out.push_back(v.get<std::int64_t>());
    else if (v.is_string()) {
      if (auto n = digits_server_id(v.get<std::string>())) out.push_back(*n);
    }
  }
  return out;
}

// Looks at the stored value, not at the parsed ids: an array of unreadable entries, or a value of
// another type, is not empty here, so sees_every_database does not count such a user as
// unrestricted.
bool allowed_servers_empty(Request& request) {
  const core::json perms = request.session().get("permissions");
  if (!perms.is_object()) return true;
  const auto it = perms.find("allowed_servers");
  return it == perms.end() || it->is_null() || (it->is_array() && it->empty());
}

// A row without a server is a backup at a repository's top: the default
// server's.
db::AccessCheck access_check(Request& request) {
  // The check keeps a reference to the request and must not outlive it. The outer optional of
  // `top` tells whether the owner was looked up yet, the inner one whether there is an owner, so
  // the look-up happens at most once per check, at the first row without a server, even when it
  // finds none.
  return [&request, top = std::optional<std::optional<std::int64_t>>()](
             const std::string& name, const std::optional<std::int64_t>& sid) mutable {
    if (sid) return auth::can_access_database_on(request, name, sid);
    if (!top) top = auth::repository_top_owner();
    return auth::can_access_database_on(request, name, *top);
  };
}

std::string session_lang(Request& request) {
  auto lang = request.session().get_string("lang");
  return lang && !lang->empty() ? *lang : std::string(config::DEFAULT_LANGUAGE);
}

// A database NULL stays JSON null, so the page can tell it from an empty text.
core::json cell(const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); }

// Does this render see every database (the score then speaks for the installation)?
bool sees_every_database(Request& request) {
  if (auth::session_is_admin(request)) return true;
  // A user who is no administrator counts only when three things hold together: the backup section
  // is granted, no database list narrows them and no server list does. One allowed server is
  // enough to make this false.
  return auth::can_access_section(request, "can_backup_restore") && !auth::get_user_allowed_databases(request) &&
         allowed_servers_empty(request);
}

// An array of pairs rather than an object keyed by name: the order is kept, and two series of the
// same database name both survive.
core::json series_json(const std::vector<std::pair<std::string, core::json>>& charts) {
  core::json out = core::json::array();
  for (const auto& [name, series] : charts) out.push_back({{"db", name}, {"entries", series}});
  return out;
}

}  // namespace

// Builds the page section by section, most of them in a try block of their own, so that a failing
// source leaves its section empty or partly filled and the rest still shows. What escapes those
// blocks, such as an error from the cached series, reaches dashboard_view, which logs it and
// throws it on.
std::string render_dashboard(Request& request) {
  // The repository's listings are the page's: bounded as a request's.
  const repo::SmbRequestBound bound;
  const std::optional<std::string> requested_server = request_value(request, "server_id");
  std::optional<std::string> requested_repo;
  // A blank repository field counts as none; any other text is kept trimmed and goes back to the
  // page as the selection, even when no repository can be resolved from it.
  if (auto raw = request_value(request, "repository_id")) {
    std::string t = core::trim(*raw);
    if (!t.empty()) requested_repo = t;
  }
  const std::optional<std::string> selected_db = request_value(request, "database");

  std::optional<std::int64_t> effective_repo;
  try {
    effective_repo = repo::effective_repository_id(RecordId(requested_repo));
  } catch (const std::exception&) {
    // Without a usable repository the page goes on with an empty RecordId instead of failing.
    effective_repo.reset();
  }
  const RecordId repo_id = effective_repo ? RecordId(*effective_repo) : RecordId();
  const std::optional<std::int64_t> server_id = digits_server_id(requested_server);
  // Both "0" and "abc" mean that no server was given, and the page then turns to the active
  // server. This flag, not server_id alone, decides the branches below.
  const bool server_given = server_id && *server_id != 0;
  const std::vector<std::int64_t> allowed_servers = session_allowed_servers(request);

  // Databases of the server the user may work with.
  std::vector<std::string> all_databases;
  // The server whose rights filter the database list. In the active-server branch it is set before
  // the listing, so it survives a failed listing and still selects the folder for the backup list
  // further down.
  std::optional<std::int64_t> perm_server;
  try {
    if (server_given) {
      all_databases = pipelines::list_databases_on_server(RecordId(*server_id));
      perm_server = server_id;
    } else {
      // Without a server the page is of the active server, as a run is.
      perm_server = operations::resolve_listed_server();
      if (perm_server) all_databases = pipelines::list_databases_on_server(RecordId(*perm_server));
    }
  } catch (const std::exception& e) {
    core::log_warning("dashboard: błąd listowania baz: {}", e.what());
  }
  // The names come from the server itself; only those the user may work with on perm_server reach
  // the page.
  core::json databases = core::json::array();
  for (const auto& name : all_databases)
    if (auth::can_access_database(request, name, perm_server)) databases.push_back(name);
  // A second gate beside the right on each database: with allowed servers 2 and 5, a request for
  // server 3 gets an empty list whatever the database rights say.
  if (server_given && !allowed_servers.empty() &&
      std::find(allowed_servers.begin(), allowed_servers.end(), *server_id) == allowed_servers.end())
    databases = core::json::array();

  // Backup dates and the selected database's backups. A repository that
  // fails is named on the page with its fault, and not asked again.
  core::json available_dates = core::json::array();
  // Doubles as a flag: the backup list below is read only while this is empty, so the dates must
  // be fetched first.
  std::string repository_fault;
  const auto tell_fault = [&](const repo::RepositoryFault& e) {
    core::log_warning("dashboard: {}", e.what());
    repository_fault = repository_fault_line(session_lang(request), e, faulted_repository_name(repo_id));
  };
  try {
    pipelines::CatalogueAccess access;
    // The catalogue gets the user's rights as a callback and a list of servers, so the dates it
    // returns are narrowed by them.
    access.can_access_database = access_check(request);
    access.allowed_servers = allowed_servers;
    for (auto& d : pipelines::available_backup_dates(server_given ? RecordId(*server_id) : RecordId(), repo_id, access))
      available_dates.push_back(d);
  } catch (const repo::RepositoryFault& e) {
    tell_fault(e);
  } catch (const std::exception&) {
    available_dates = core::json::array();
  }
  core::json backups = core::json::array();
  core::json backups_display = core::json::array();
  try {
    // Without a server the list is of the active server's folders (where a
    // backup naming no server now lands) and of the repository's top (the
    // default server's backups), each with the right on its own server.
    std::vector<std::string> names;
    if (selected_db && !selected_db->empty() && repository_fault.empty()) {
      // With a server given only its folder is read; otherwise the active server's folder is read
      // here and the repository's top is merged in below.
      const std::optional<std::int64_t> listed = server_given ? server_id : perm_server;
      if (listed && auth::can_access_database_on(request, *selected_db, listed))
        names = pipelines::list_backups(*selected_db, RecordId(*listed), repo_id);
      // The right is asked of the top's owner, not of the active server, so a user may see one of
      // the two lists without the other.
      if (!server_given && auth::can_access_database_on(request, *selected_db, auth::repository_top_owner())) {
        for (std::string& name : pipelines::list_backups(*selected_db, RecordId(), repo_id))
          if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        // Two lists were joined, so the order has to be made again, greatest name first. With
        // crm_3 and crm_1 from the folder and crm_2 and crm_1 from the top, crm_2 is appended, the
        // second crm_1 is skipped, and the result is crm_3, crm_2, crm_1.
        std::sort(names.begin(), names.end(), std::greater<>());
      }
    }
    for (const std::string& name : names) {
      // Both arrays grow in step: backup_rows later pairs them by index, so a name must never be
      // added to one alone.
      backups.push_back(name);
      backups_display.push_back(db::backup_display_label(name));
    }
  } catch (const repo::RepositoryFault& e) {
    tell_fault(e);
  } catch (const std::exception&) {
    backups = core::json::array();
    backups_display = core::json::array();
  }

  // Series, alerts and charts from the cache.
  db::BackupSeries series = db::dashboard_backup_series(access_check(request));

  // Servers and repositories.
  core::json servers = core::json::array();
  core::json repos = core::json::array();
  std::map<std::int64_t, std::string> server_names;
  std::vector<std::string> repo_types;
  const bool is_admin = auth::session_is_admin(request);
  try {
    appdb::PgLease lease = appdb::app_db_lease();
    try {
      const appdb::PgResult r = lease.exec("SELECT id, name, host, port FROM db_servers ORDER BY name");
      for (std::size_t i = 0; i < r.rows(); ++i) {
        const std::int64_t id = std::stoll(r.at(i, 0).value_or("0"));
        // The name is recorded before the reach check: a server left out of the user's list can
        // still be named over an alert.
        server_names[id] = r.at(i, 1).value_or("");
        if (!is_admin && !auth::can_reach_server(request, id)) continue;
        servers.push_back({{"id", id}, {"name", cell(r.at(i, 1))}, {"host", cell(r.at(i, 2))}, {"port", cell(r.at(i, 3))}});
      }
    } catch (const appdb::PgError&) {
      // A failed server query costs the server list only; the repositories are still read.
      servers = core::json::array();
    }
    // The first lease is still in scope here, so this block holds two at once.
    appdb::PgLease lease2 = appdb::app_db_lease();
    const appdb::PgResult r = lease2.exec("SELECT id, name, path, storage_type FROM repositories ORDER BY name");
    for (std::size_t i = 0; i < r.rows(); ++i) {
      const std::int64_t id = std::stoll(r.at(i, 0).value_or("0"));
      // The types are collected for the recovery score, which is computed from them together with
      // the alerts.
      repo_types.push_back(db::normalized_storage_type(r.at(i, 3)));
      repos.push_back({{"id", id}, {"name", cell(r.at(i, 1))}, {"path", cell(r.at(i, 2))}});
    }
  } catch (const std::exception&) {
    // the lists keep what was read
  }

  const std::string lang = session_lang(request);
  // Names must be on the alerts before they are grouped by server. The last argument is the
  // translated label for alerts that belong to no server.
  db::set_alert_server_names(series.backup_alerts, server_names, page_text(lang, "Repository only (no server)"));
  core::json groups = series.backup_alerts.empty() ? core::json::array() : db::group_alerts_by_server(series.backup_alerts);
  // A missing member or one that is not text gives the empty text, so one odd alert does not stop
  // the page.
  const auto text_member = [](const core::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (auto& group : groups) {
    if (!group.is_object() || !group.contains("alerts") || !group["alerts"].is_array()) continue;
    for (auto& alert : group["alerts"]) {
      if (!alert.is_object()) continue;
      // The translated texts are added to the grouped alerts only; the score below is built from
      // series.backup_alerts and does not see them.
      alert["kind_text"] = alert_kind_text(lang, text_member(alert, "kind"));
      alert["level_text"] = alert_level_text(lang, text_member(alert, "level"));
    }
  }

  core::json score = db::build_dashboard_recovery_score(series.backup_alerts, series.alerts_source_merged, repo_types);
  const std::string level = score.value("level", std::string());
  // Only a warning or critical score is sent, and only from the render of a user who sees
  // everything, because a score over part of the databases would report a state the installation
  // is not in. A critical score of 42 is queued as "high" with the title "Recovery Score 42/100
  // (critical)" and the component ids as items.
  if ((level == "warning" || level == "critical") && sees_every_database(request)) {
    try {
      std::vector<core::json> items;
      for (const auto& c : score["components"]) items.push_back(c.value("id", std::string()));
      // The page never waits on the receiver: the background sender posts.
      notify::queue_webhook_alert(level == "critical" ? "high" : "medium",
                                 "Recovery Score " + std::to_string(score.value("score", 0)) + "/100 (" + level + ")",
                                 items);
    } catch (const std::exception& e) {
      // Failing to queue the alert is only logged at debug level; the page is still shown.
      appdb::log_debug(std::string("dashboard webhook score: ") + e.what());
    }
  }
  // Labels and details are written into the score object itself, which goes to the template as
  // recovery_score, so this must come before vars is built.
  for (auto& c : score["components"]) {
    c["label"] = page_text(lang, c.value("label_key", std::string()));
    c["detail_text"] = score_detail_text(lang, text_member(c, "detail"));
  }

  core::json repo_usage = core::json::array();
  try {
    // No usage data at all is treated like an empty list, and an error part way drops the entries
    // already collected.
    if (auto usage = repo::get_repo_usage()) {
      for (const auto& entry : *usage) {
        core::json j = repository::shown_usage_entry(request, entry);
        // The name is in its own column: no second copy in place of the path.
        if (!sees_host_paths(request)) j["path"] = "";
        repo_usage.push_back(std::move(j));
      }
    }
  } catch (const std::exception&) {
    repo_usage = core::json::array();
  }

  core::json recent_audit = core::json::array();
  // Administrators and holders of the log right get the ten newest entries. The same condition
  // sets show_audit below, so change both together.
  if (is_admin || auth::can_access_section(request, "can_logs")) {
    try {
      appdb::PgLease lease = appdb::app_db_lease();
      // The audit lines name every server's work: a limited user reads only
      // its own.
      const appdb::PgResult r =
          auth::is_limited_to_some_databases(request)
              ? lease.query("SELECT timestamp, user_name, action_type, details, success FROM audit_log "
                            "WHERE user_name = $1 ORDER BY timestamp DESC LIMIT 10",
                            request.session().get_string("user").value_or(""))
              : lease.exec("SELECT timestamp, user_name, action_type, details, success FROM audit_log "
                           "ORDER BY timestamp DESC LIMIT 10");
      // PostgreSQL writes a true boolean as "t"; a NULL in that column therefore shows as not
      // successful.
      for (std::size_t i = 0; i < r.rows(); ++i)
        recent_audit.push_back({{"timestamp", r.at(i, 0) ? core::json(display_stored_time(*r.at(i, 0))) : core::json()},
                                {"user_name", cell(r.at(i, 1))},
                                {"action_type", cell(r.at(i, 2))},
                                {"action_text", audit_action_text(lang, r.at(i, 2).value_or(""))},
                                {"details", cell(r.at(i, 3))},
                                {"success", r.at(i, 4).value_or("") == "t"}});
    } catch (const std::exception&) {
      recent_audit = core::json::array();
    }
  }

  core::json charts_list = series_json(series.charts_data);
  core::json backup_rows = core::json::array();
  for (std::size_t i = 0; i < backups.size(); ++i) backup_rows.push_back({{"file", backups[i]}, {"label", backups_display[i]}});
  // Any level other than critical or warning, a missing one included, reads as OK;
  // score_level_class below follows the same rule with "success".
  const std::string score_level_key = level == "critical" ? "Risk level: Critical" : level == "warning" ? "Risk level: Warning" : "Risk level: OK";

  // The values are copied in here, so later changes to the lists would not reach the page. The
  // selected server goes back as the text that was requested, not as the parsed number.
  core::json vars = {
      {"page_title_key", "Dashboard"},
      {"servers", servers},
      {"repos", repos},
      {"databases", databases},
      {"backups", backups},
      {"backups_display", backups_display},
      {"selected_db", selected_db ? core::json(*selected_db) : core::json(nullptr)},
      {"selected_server_id", requested_server.value_or("")},
      {"selected_repository_id", requested_repo.value_or("")},
      {"available_dates", available_dates},
      {"repository_fault", repository_fault},
      {"task_status", shown_paths(request, operations::visible_task_status(request))},
      // The series reach the page as JSON for its script (12 x the days of
      // backups would cost more to hand to the template engine than to send).
      {"charts_data_json", script_block_json(charts_list)},
      {"repo_usage", repo_usage},
      {"recent_audit", recent_audit},
      {"backup_alerts_by_server", groups},
      {"recovery_score", score},
      // display helpers
      {"backup_rows", backup_rows},
      {"has_charts", !charts_list.empty()},
      {"has_alerts", !groups.empty()},
      {"show_audit", is_admin || auth::can_access_section(request, "can_logs")},
      {"score_level_text", page_text(lang, score_level_key)},
      {"score_level_class", level == "critical" ? "danger" : level == "warning" ? "warning" : "success"},
      {"has_score_data", !score["backup_age_days"].is_null()},
  };
  return render_to_string(request, "dashboard.html", vars);
}

namespace {

Response dashboard_view(Request& request) {
  // A signed-in user without the dashboard right is sent to the login page too: a redirect to the
  // dashboard would lead straight back to this check.
  if (!auth::is_signed_in(request) || !auth::can_access_section(request, "can_dashboard"))
    return redirect(url_for("login"));
  try {
    return text_response(render_dashboard(request));
  } catch (const std::exception& e) {
    core::log_error("dashboard: błąd renderowania: {}", e.what());
    // Logged here and passed on unchanged, so the caller still sees the failure and no half-built
    // page is sent.
    throw;
  }
}

// A request field as text: nothing when absent or null; throws on other types.
struct InvalidField {};
std::string text_field(const core::json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return "";
  // InvalidField does not derive from std::exception, so only a handler that names it catches it;
  // dismiss_view turns it into a 400.
  if (!it->is_string()) throw InvalidField{};
  return it->get<std::string>();
}

// Refuses control characters: a tab (0x09), 0x7f and 0x85 fail, while 0xa0 passes. The empty text
// passes as well, so the caller checks for it separately.
bool bounded_name(const std::string& text) {
  const std::u32string u = core::utf8_to_u32(text);
  if (u.size() > kMaxNameChars) return false;
  for (char32_t c : u)
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return false;
  return true;
}

// Nothing stands for an alert without a server. Absent, null, blank, "none" and "null" all give
// that, and so does a boolean, list or object. A fraction is cut towards zero, so 3.7 becomes 3.
std::optional<std::int64_t> dismissal_server_id(const core::json& fields) {
  auto it = fields.find("server_id");
  if (it == fields.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Converting a double beyond the 64-bit range is undefined in C++, so infinities, NaN and
    // values over 9e18 are turned away before the cast.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!it->is_string()) return std::nullopt;
  const std::string t = core::trim(it->get<std::string>());
  if (t.empty() || t == "none" || t == "null") return std::nullopt;
  return core::parse_python_int(t);
}

Response dismiss_view(Request& request) {
  if (!auth::is_signed_in(request)) return json_error("unauthorized", 401);
  if (!auth::can_access_section(request, "can_dashboard")) return json_error("forbidden", 403);
  core::json fields = core::json::object();
  std::optional<core::json> body = request.is_json() ? request.json() : std::nullopt;
  // An empty body of any JSON type (null, {}, [], "", false, 0) counts as no fields rather than as
  // a wrong type. For a JSON request that still ends in 400, because the database name stays
  // empty; form fields are read only when the request is not JSON.
  if (body && !body->is_null() && !(body->is_object() && body->empty()) && !(body->is_array() && body->empty()) &&
      !(body->is_string() && body->get_ref<const std::string&>().empty()) && !(body->is_boolean() && !body->get<bool>()) &&
      !(body->is_number() && body->get<double>() == 0)) {
    if (!body->is_object()) return json_error("invalid", 400);
    fields = *body;
  } else if (!request.is_json()) {
    for (const char* key : {"db", "kind", "server_id"})
      if (auto v = request.form(key)) fields[key] = *v;
  }
  std::string database, kind;
  try {
    database = core::trim(text_field(fields, "db"));
    kind = core::trim(text_field(fields, "kind"));
  } catch (const InvalidField&) {
    return json_error("invalid", 400);
  }
  // Runs on the trimmed texts, so " crm " is accepted as crm. The kind must match one of the three
  // spellings exactly, which keeps arbitrary text out of the stored dismissals.
  if (database.empty() || !bounded_name(database) || (kind != "zero_size" && kind != "size_drop" && kind != "stale"))
    return json_error("invalid", 400);
  const std::optional<std::int64_t> server_id = dismissal_server_id(fields);
  // The right is asked for this database on this very server, and before the dismissal is
  // recorded.
  if (!auth::can_access_database(request, database, server_id)) return json_error("forbidden", 403);
  const std::string key = db::dismiss_backup_alert(server_id, database, kind);
  return json_response({{"ok", true}, {"key", key}});
}

Response charts_view(Request& request) {
  if (!auth::is_signed_in(request)) return redirect(url_for("login"));
  if (!auth::can_access_section(request, "can_charts")) return redirect(url_for("dashboard"));
  // The cached series go out as the database wrote them, without decoding.
  std::vector<db::VisibleText> visible;
  try {
    const auto [rows, rid] = db::fetch_chart_cache_rows();
    (void)rid;
    visible = db::visible_cache_texts(rows, access_check(request));
    // A refresh is started when this user sees nothing or when the cached rows carry no sizes; the
    // page itself still shows what was just read.
    if (visible.empty() || !db::chart_cache_rows_have_sizes(rows)) db::update_charts_cache_async();
  } catch (const std::exception& e) {
    core::log_warning("Błąd odczytu cache wykresów: {}", e.what());
    // After a failed read the page renders without data instead of failing, and a refresh is
    // requested for later visits.
    visible.clear();
    db::update_charts_cache_async();
  }
  const int drop_percent = db::parse_drop_percent_setting(appdb::opt("chart_anomaly_drop_percent"));
  const bool highlight = db::parse_highlight_setting(appdb::opt("chart_anomaly_highlight"));
  core::json vars = {{"page_title_key", "Charts"},
                     {"chart_data_json", script_block_json_text(db::series_object_text(visible))},
                     {"chart_anomaly_drop_percent", drop_percent},
                     {"chart_anomaly_highlight", highlight},
                     {"has_data", !visible.empty()},
                     {"settings_json", script_block_json(core::json{{"highlight", highlight},
                                                                               {"drop_percent", drop_percent}})}};
  return render(request, "charts.html", vars);
}

Response refresh_view(Request& request) {
  if (auto refused = auth::require_json_login(request)) return *refused;
  if (auto refused = auth::require_json_section(request, "can_charts")) return *refused;
  core::json body = request.get_json();
  // As in dismiss_view, an empty body of any JSON type means no choice was made; only a non-empty
  // body that is not an object is refused.
  const bool falsy = body.is_null() || (body.is_object() && body.empty()) || (body.is_array() && body.empty()) ||
                     (body.is_boolean() && !body.get<bool>()) || (body.is_string() && body.get_ref<const std::string&>().empty()) ||
                     (body.is_number() && body.get<double>() == 0);
  if (falsy) body = core::json::object();
  if (!body.is_object()) return json_error("invalid", 400);
  RecordId repository_id;
  if (auto it = body.find("repository_id"); it != body.end()) {
    const core::json& v = *it;
    // The id is taken by its JSON type: 3 and "3" name a repository, true becomes 1, and a
    // fraction such as 2.5 is passed on as its text. 0, "", false, null, lists and objects leave
    // the id empty, which means no repository was named.
    if (v.is_number_integer() && v.get<std::int64_t>() != 0) repository_id = RecordId(v.get<std::int64_t>());
    else if (v.is_string() && !v.get_ref<const std::string&>().empty()) repository_id = RecordId(v.get<std::string>());
    else if (v.is_number_float() && v.get<double>() != 0) repository_id = RecordId(v.dump());
    else if (v.is_boolean() && v.get<bool>()) repository_id = RecordId(1);
  }
  // Must come before the refresh, so that no background work starts for a repository that is
  // refused.
  if (auto refused = refuse_unknown_repository(request, repository_id)) return *refused;
  db::update_charts_cache_async(std::nullopt, std::nullopt, repository_id);
  // Reports only that the refresh was requested; its outcome is not waited for.
  return json_response({{"ok", true}, {"message", "Odświeżanie cache wykresów rozpoczęte w tle"}});
}

Response charts_data_view(Request& request) {
  if (auto refused = auth::require_json_login(request)) return *refused;
  if (auto refused = auth::require_json_section(request, "can_charts")) return *refused;
  const std::optional<core::json> allowed = auth::get_user_allowed_databases(request);
  // Names the user holds without a server qualifier. If the rights are present but not a list,
  // this stays empty and the filter below removes every row.
  std::set<std::string> plain_names;
  if (allowed && allowed->is_array())
    for (const auto& e : *allowed)
      if (e.is_string() && !appdb::read_database_right(e.get_ref<const std::string&>()).server_qualified)
        plain_names.insert(e.get<std::string>());
  std::string answer = "{}";
  try {
    const auto [rows, rid] = db::fetch_chart_cache_rows();
    (void)rid;
    // Looks at all cached rows, not at the visible ones as charts_view does: a user whose rights
    // hide everything does not start a refresh here.
    if (rows.empty()) db::update_charts_cache_async();
    std::vector<db::VisibleText> visible = db::visible_cache_texts(rows, access_check(request));
    // Only databases listed on a registered server, and by plain name when the user is limited.
    std::erase_if(visible, [&](const db::VisibleText& v) { return !v.server_id || (allowed && !plain_names.count(v.db)); });
    // For a user with the plain right "crm" and a server-qualified right on hr, crm on server 1
    // stays, while hr on server 1 and a crm row without a server are dropped.
    answer = db::series_object_text(visible);
  } catch (const std::exception&) {
    // A failed read still answers with status 200 and an empty object, so the caller always
    // receives valid JSON.
    answer = "{}";
  }
  return text_response(answer + "\n", 200, kJsonType);
}

}  // namespace

void register_routes(Router& router) {
  // Views are bound by endpoint name, and charts_view passes "dashboard" to url_for, so a renamed
  // endpoint must be changed there as well.
  router.set_view("dashboard", &dashboard_view);
  router.set_view("api_dismiss_backup_alert", &dismiss_view);
  router.set_view("charts", &charts_view);
  router.set_view("api_charts_refresh_cache", &refresh_view);
  router.set_view("charts_data", &charts_data_view);
}

}  // namespace quorvane::web::dashboard_pages
