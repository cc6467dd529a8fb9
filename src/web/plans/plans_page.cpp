// The plans page, its form actions and the folder opener.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "config/translations.hpp"
#include "core/json_read.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/task_status.hpp"
#include "plans/app_timezone.hpp"
#include "plans/cron.hpp"
#include "plans/schedule_slots.hpp"
#include "plans/plan_model_display.hpp"
#include "repo/repo_context.hpp"
#include "web/operations/job_rights.hpp"
#include "web/auth/access_guard.hpp"
#include "web/context.hpp"
#include "web/display.hpp"
#include "web/host_paths.hpp"
#include "web/plans/folder_opener.hpp"
#include "web/auth/permissions.hpp"
#include "web/plans/plan_access.hpp"
#include "web/plans/plans_routes.hpp"

namespace quorvane::web::plan_views {

namespace {

namespace fs = std::filesystem;

// Columns an older backup_plans table may lack; ensure_plan_columns adds those missing whenever
// the plans page is opened. An existing column is left alone, so editing a type or default here
// does not change a table that already has it. Each entry is pasted into the SQL as it stands.
constexpr const char* kPlanColumns[] = {
    "servers_json TEXT",
    "repositories_json TEXT",
    "retention_config_json TEXT",
    "schedule_type VARCHAR(50) DEFAULT 'manual'",
    "send_email_report BOOLEAN DEFAULT true",
    "send_gotify_report BOOLEAN DEFAULT false",
    "include_roles_backup BOOLEAN DEFAULT false",
    "enabled BOOLEAN DEFAULT true",
    "plan_mode VARCHAR(20) DEFAULT 'backup'",
    "test_target_server_id INTEGER",
    "test_db_suffix VARCHAR(100) DEFAULT '_test'",
    "test_cleanup BOOLEAN DEFAULT true",
    "test_backup_selection VARCHAR(20) DEFAULT 'latest'",
    "test_backup_point VARCHAR(32)",
    "test_target_servers_json TEXT",
    "schedule_slot_key VARCHAR(64)",
    "author_user_id INTEGER",
};

// render_plans reads this result by column number, for example 2 for server_id, 13 for plan_mode
// and 19 for test_db_suffix. Add new columns at the end, or renumber each use. Test-restore plans
// sort first, then all are ordered by name within their group.
constexpr const char* kPlansQuery =
    "SELECT id, name, server_id, repository_id, databases_json, schedule_cron, retention_days, last_run_at, "
    "servers_json, repositories_json, schedule_type, COALESCE(retention_config_json, '{}'), COALESCE(enabled, true), "
    "COALESCE(plan_mode, 'backup'), COALESCE(test_backup_selection, 'latest'), test_backup_point, schedule_slot_key, "
    "test_target_server_id, test_target_servers_json, test_db_suffix "
    "FROM backup_plans "
    "ORDER BY CASE WHEN COALESCE(plan_mode, 'backup')='test_restore' THEN 0 ELSE 1 END, name";

// A stored UTC timestamp shown in the application zone; the stored text
// when it cannot be read (as_app_local logs why).
std::string last_run_text(const std::string& stored) {
  const auto local = quorvane::plans::as_app_local(std::string_view(stored));
  if (!local) return stored;
  return quorvane::plans::format_zoned(*local, "%Y-%m-%d %H:%M %Z");
}

// ---- Display fields of one plan ----

core::json cell(const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); }

// A stored "12" is passed to the page as the number 12. Text that is no integer stays text, so an
// odd value is shown and not lost.
core::json int_cell(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  if (auto n = core::parse_python_int(*v)) return *n;
  return *v;
}

// The schedule kind in the page language; other kinds as stored.
std::string schedule_label(const std::optional<std::string>& type, const std::string& lang) {
  // The mapped values are translation keys as well as English texts, so changing one here also
  // needs the translations changed.
  static const std::map<std::string, std::string> keys = {
      {"manual", "Manual"}, {"daily", "Daily"}, {"weekly", "Weekly"}, {"monthly", "Monthly"}, {"cron", "Cron expression"}};
  if (!type) return "";
  const auto it = keys.find(*type);
  return it == keys.end() ? *type : config::get_text(lang, it->second);
}

// The page: the column list, the form action, the listing.
void ensure_plan_columns(appdb::PgConnection& conn) {
  // The columns are added in one transaction, so a failure undoes those added with it. The error
  // is only logged, and the page goes on with the table as it is.
  try {
    conn.begin();
    for (const char* column : kPlanColumns)
      conn.exec(std::string("ALTER TABLE backup_plans ADD COLUMN IF NOT EXISTS ") + column);
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("plans: migracja kolumn backup_plans nie powiodła się: {}", e.what());
    try {
      conn.rollback();
    } catch (const std::exception&) {
    }
  }
}

// A form action refused: the plans page with the message and this status.
struct Refusal {
  int status;
  std::string message;
};

// An optional id field: empty is none; text that is not an id is refused.
std::optional<appdb::PgParam> optional_id_field(const std::string& text) {
  // The two layers of the result mean different things: an empty outer optional is a refusal, a
  // default-built parameter inside it is a field left blank. The text " 7 " gives the parameter
  // "7".
  const std::string t = core::trim(text);
  if (t.empty()) return appdb::PgParam();
  const auto id = core::parse_id(t);
  if (!id) return std::nullopt;
  return appdb::PgParam(std::to_string(*id));
}

// An empty result means go on: the action ran, or there was nothing to do. A Refusal is returned
// before the action's statement has run, so a refused form changes nothing.
std::optional<Refusal> run_form_action(Request& request, appdb::PgConnection& conn) {
  const auto form_type = request.form("form_type");
  if (!form_type) return std::nullopt;
  if (*form_type == "add_plan") {
    const std::string name = core::trim(request.form_or("name"));
    // Checked ahead of the insert so that the user gets a message naming the problem. PostgreSQL
    // text cannot hold a NUL character, so such a name could not be stored anyway.
    if (const auto fault = core::stored_text_fault(name, 200)) {
      switch (*fault) {
        case core::StoredTextFault::nul:
          return Refusal{400, "Nazwa planu nie może zawierać znaku NUL."};
        case core::StoredTextFault::not_utf8:
          return Refusal{400, "Nazwa planu nie jest poprawnym tekstem UTF-8."};
        case core::StoredTextFault::too_long:
          return Refusal{400, "Nazwa planu może mieć najwyżej 200 znaków."};
      }
    }
    const auto server_id = optional_id_field(request.form_or("server_id"));
    if (!server_id) return Refusal{400, invalid_plan_data("server_id")};
    const auto repository_id = optional_id_field(request.form_or("repository_id"));
    if (!repository_id) return Refusal{400, invalid_plan_data("repository_id")};
    // The same server rule as the plan editor: a restricted user names one of
    // the servers on the list.
    const auto server = core::parse_id(request.form_or("server_id"));
    // A restricted user must name a listed server: a field that gives no id is refused here,
    // though optional_id_field above accepts a blank one. An unrestricted user may leave the
    // server blank.
    if (!servers_on_list(restricted_servers(request), {server})) return Refusal{403, kForeignServerError};
    std::string databases = core::trim(request.form_or("databases_json", "[]"));
    // The box for all databases wins over a list sent along with it.
    if (request.form_or("databases_all") == "1") databases = "all";
    quorvane::plans::PlanJson selection = "all";
    if (databases != "all") {
      // From here on the text is known to be a JSON array, which is what the listing and the
      // rights checks expect to find in the column. The word all never reaches this parser.
      const auto list = core::read_ordered_json(databases);
      if (!list || !list->is_array()) return Refusal{400, invalid_plan_data("databases_json")};
      selection = *list;
    }
    if (!quorvane::plans::plan_databases_allowed(selection, server, plan_caller(request)))
      return Refusal{403, kForeignServerError};
    // A typed cron text sets the schedule by the plan editor's rules; a
    // text that could not run is refused with the editor's text.
    const std::string cron_text = core::trim(request.form_or("schedule_cron"));
    // With no cron text the plan is stored as manual, and the cron and slot parameters stay at
    // their default-built value.
    appdb::PgParam schedule_type("manual"), schedule_cron, slot_key;
    if (!cron_text.empty()) {
      const auto typed = quorvane::plans::schedule_from_cron_text(cron_text);
      if (!typed.schedule) return Refusal{400, typed.refusal};
      schedule_type = appdb::PgParam(typed.schedule->schedule_type);
      schedule_cron = appdb::PgParam(typed.schedule->schedule_cron);
      // A repeating text starts at its next slot, not at the one just past.
      if (typed.schedule->schedule_type == "cron") {
        // The same marking as start_cron_at_next_slot in the JSON API, but the key goes straight
        // into the INSERT, so no second statement is needed.
        if (const auto key = quorvane::plans::due_schedule_slot_key("cron", typed.schedule->schedule_cron))
          slot_key = appdb::PgParam(*key);
      }
    }
    const std::string retention_text = core::trim(request.form_or("retention_days", "30"));
    std::int64_t retention = 30;
    // Blank or unreadable text means 30 days: "14" gives 14 and "abc" gives 30. A number is taken
    // as typed, without a range check at this point.
    if (!retention_text.empty()) retention = core::parse_python_int(retention_text).value_or(30);
    const std::string email = core::ascii_lower(request.form_or("send_email_report", "true"));
    // A form without this field counts as "true" and turns the report on; a value outside these
    // four words, such as "off", turns it off.
    const bool send_email = email == "true" || email == "1" || email == "yes" || email == "on";
    // The ten values follow the column list by position. This form fills only the single server_id
    // and repository_id columns and leaves the JSON lists unset, which is why render_plans has
    // fallback names for such plans.
    conn.exec(
        "INSERT INTO backup_plans (name, server_id, repository_id, databases_json, schedule_cron, retention_days, "
        "send_email_report, schedule_type, schedule_slot_key, author_user_id)\nVALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
        "$9, $10)",
        {name, *server_id, *repository_id, databases, schedule_cron, static_cast<long long>(retention), send_email,
         schedule_type, slot_key, static_cast<long long>(plan_author_id(request))});
  } else if (*form_type == "delete_plan" || *form_type == "toggle_plan") {
    const std::string plan_text = core::trim(request.form_or("plan_id"));
    // A form without a plan id is no error: nothing runs, and form_notice stays silent for an
    // empty id as well.
    if (plan_text.empty()) return std::nullopt;
    const auto plan_id = core::parse_id(plan_text);
    if (!plan_id) return Refusal{400, invalid_plan_data("plan_id")};
    // The rights are checked on the stored row right before it is changed. An id with no row
    // passes, and the statement below then touches nothing.
    if (!stored_plan_allowed(request, *plan_id)) return Refusal{403, kForeignServerError};
    // A null enabled counts as on, so the first toggle of such a plan turns it off. form_notice
    // reads null the same way.
    conn.exec(*form_type == "delete_plan" ? "DELETE FROM backup_plans WHERE id=$1"
                                           : "UPDATE backup_plans SET enabled = NOT COALESCE(enabled, true) WHERE id=$1",
              {static_cast<long long>(*plan_id)});
  }
  return std::nullopt;
}

// The stored list columns of a listed plan that cannot be read, as the
// row's error.
std::optional<std::string> listed_plan_error(const std::optional<std::string>& databases,
                                             const std::optional<std::string>& servers,
                                             const std::optional<std::string>& repositories,
                                             const std::optional<std::string>& retention) {
  // Pairs each column's name with a pointer to its text, so that the message can name the first
  // one that fails.
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {"databases_json", &databases}, {"servers_json", &servers}, {"repositories_json", &repositories},
      {"retention_config_json", &retention}};
  for (const auto& [name, text] : columns) {
    if (!*text || core::trim(**text).empty() || core::trim(**text) == "all") continue;
    // The fault is attached to its own row, so one broken plan does not keep the page from listing
    // the others.
    if (!core::read_json(**text)) return invalid_plan_data(name);
  }
  return std::nullopt;
}

// Declared ahead because plans_page and plans_page_refusal call it before its definition. The
// later unnamed namespace in this file is the same one, so both name a single function.
Response render_plans(Request& request, appdb::PgConnection& conn, const std::optional<Refusal>& refusal);

// The notice of a form action that has run (none for a form that names no action).
void form_notice(Request& request, appdb::PgConnection& conn) {
  const std::string lang = page_language(request);
  const std::string form_type = request.form_or("form_type");
  const std::string plan_id = request.form_or("plan_id");
  if (form_type == "add_plan") {
    flash(request, config::get_text(lang, "Plan added."), "success");
  } else if (form_type == "delete_plan" && !plan_id.empty()) {
    flash(request, config::get_text(lang, "Plan deleted."), "success");
  } else if (form_type == "toggle_plan" && !plan_id.empty()) {
    // Reads the state back after the toggle, since the form says only that it should flip. No row
    // means the plan was gone by then, and the user is told so.
    const appdb::PgResult row = conn.exec("SELECT COALESCE(enabled, true) FROM backup_plans WHERE id=$1", {plan_id});
    if (row.empty()) {
      flash(request, config::get_text(lang, "The plan was not found."), "warning");
    } else {
      const bool enabled = row.at(0, 0).value_or("t") == "t";
      flash(request, config::get_text(lang, enabled ? "Plan enabled." : "Plan disabled."), "success");
    }
  }
}

}  // namespace

// Handles both showing the page and its forms. A form that succeeds ends in a redirect; a GET or a
// refused form ends in the rendered listing.
Response plans_page(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_plans")) return *refused;
  appdb::PgConnection conn = appdb::app_db_connect();
  // Must run before the listing, whose query names these columns and would fail on a table without
  // them. It leaves no transaction open, which the form action below relies on.
  ensure_plan_columns(conn);
  std::optional<Refusal> refusal;
  if (request.method() == "POST") {
    // Each action statement commits on its own (the connection is in autocommit).
    refusal = run_form_action(request, conn);
    if (!refusal) {
      // Post, redirect, get: the notice waits in the session, and a reload of
      // the page that follows repeats nothing.
      form_notice(request, conn);
      conn.close();
      // Status 303 makes the browser fetch the page with GET after the POST.
      return redirect(url_for("plans"), 303);
    }
  }
  // render_plans closes the connection, so it must not be used after this call.
  return render_plans(request, conn, refusal);
}

// Shows the full plans page with a message and an error status, for the views that refuse a plan.
// It does not check the section right itself; the caller has to do that first, as plan_run and
// plan_open_folder do.
Response plans_page_refusal(Request& request, int status, const std::string& message) {
  appdb::PgConnection conn = appdb::app_db_connect();
  return render_plans(request, conn, Refusal{status, message});
}

namespace {

Response render_plans(Request& request, appdb::PgConnection& conn, const std::optional<Refusal>& refusal) {
  const appdb::PgResult plans = conn.exec(kPlansQuery);
  const appdb::PgResult servers = conn.exec("SELECT id, name, host, port, COALESCE(engine, 'postgres') FROM db_servers ORDER BY name");
  const appdb::PgResult repos = conn.exec("SELECT id, name, path FROM repositories ORDER BY name");
  // All three results are complete by now, so the connection is given back before the slower work
  // of checking rights and building rows.
  conn.close();

  std::map<std::string, std::string> server_dict, repo_dict, repo_path_dict;
  core::json server_rows = core::json::array(), repo_rows = core::json::array();
  const bool limited = auth::is_limited_to_some_databases(request);
  for (std::size_t i = 0; i < servers.rows(); ++i) {
    const std::string id = servers.at(i, 0).value_or("");
    // The name is stored before the filter below, so a plan row can still show the name of a
    // server that the selector leaves out.
    server_dict[id] = servers.at(i, 1).value_or("");
    // A limited user's selector holds only the servers its rights reach.
    if (limited) {
      const std::optional<std::int64_t> n = core::parse_id(id);
      // For a limited user a row whose id cannot be parsed is left out, since no right could be
      // checked for it.
      if (!n || !auth::can_reach_server(request, *n)) continue;
    }
    server_rows.push_back(core::json{{"id", int_cell(servers.at(i, 0))}, {"name", cell(servers.at(i, 1))},
                                     {"host", cell(servers.at(i, 2))}, {"port", int_cell(servers.at(i, 3))},
                                     {"engine", cell(servers.at(i, 4))},
                                     {"engine_label", engine_label(servers.at(i, 4).value_or(""))}});
  }
  // Users who do not see host paths see each repository by its name.
  const bool with_paths = sees_host_paths(request);
  for (std::size_t i = 0; i < repos.rows(); ++i) {
    const std::string id = repos.at(i, 0).value_or("");
    repo_dict[id] = repos.at(i, 1).value_or("");
    // A repository 5 without a name is shown as "Repo 5".
    std::string shown = repo_dict[id].empty() ? "Repo " + id : repo_dict[id];
    repo_path_dict[id] = with_paths ? repos.at(i, 2).value_or("") : shown;
    // Without the right to see host paths, the path field carries the name, so the stored path
    // does not reach the page in these rows.
    repo_rows.push_back(core::json{{"id", int_cell(repos.at(i, 0))}, {"name", cell(repos.at(i, 1))},
                                   {"path", with_paths ? cell(repos.at(i, 2)) : core::json(shown)}});
  }

  const std::string lang = page_language(request);
  core::json plan_list = core::json::array();
  // A limited user sees only the plans within its rights (as it may only
  // change, run or delete those).
  for (std::size_t i = 0; i < plans.rows(); ++i) {
    auto at = [&](std::size_t c) { return plans.at(i, c); };
    // The column numbers follow the field order of StoredPlanLists: server, server list, test
    // target, target map, databases, mode, suffix. They must change together with kPlansQuery.
    if (limited && !plan_columns_allowed(request, {at(2), at(8), at(17), at(18), at(4), at(13), at(19)})) continue;
    const std::string plan_id = at(0).value_or("");
    core::json p = core::json::object();
    p["id"] = int_cell(at(0));
    p["name"] = cell(at(1));
    p["server_id"] = int_cell(at(2));
    p["repository_id"] = int_cell(at(3));
    p["databases_json"] = cell(at(4));
    p["schedule_cron"] = cell(at(5));
    p["retention_days"] = int_cell(at(6));
    p["last_run_at"] = at(7) ? core::json(last_run_text(*at(7))) : core::json(nullptr);
    p["servers_json"] = cell(at(8));
    p["repositories_json"] = cell(at(9));
    p["schedule_type"] = cell(at(10));
    p["schedule_label"] = schedule_label(at(10), lang);
    p["retention_config_json"] = at(11).value_or("{}");
    const auto servers_info = quorvane::plans::names_for_ids(at(8), server_dict, "Serwer ");
    // A list that cannot be parsed is logged and the row is still built from what names_for_ids
    // returned.
    if (servers_info.parse_error)
      core::log_warning("plans: błąd parsowania servers_json dla planu {}: {}", plan_id, *servers_info.parse_error);
    const auto repos_info = quorvane::plans::names_for_ids(at(9), repo_dict, "Repo ", &repo_path_dict);
    if (repos_info.parse_error)
      core::log_warning("plans: błąd parsowania repositories_json dla planu {}: {}", plan_id, *repos_info.parse_error);
    p["servers_info"] = servers_info.names;
    p["repos_info"] = repos_info.names;
    // Plans of the simple add form name one server and repository in the single-id columns only.
    if (!at(8) && at(2)) p["server_fallback"] = quorvane::plans::names_for_ids("[" + *at(2) + "]", server_dict, "Serwer ").names;
    // A single id 4 is wrapped as "[4]" so that the same lookup serves both forms. This applies
    // only when the list column is null; a stored list, even an empty one, takes precedence.
    if (!at(9) && at(3)) p["repo_fallback"] = quorvane::plans::names_for_ids("[" + *at(3) + "]", repo_dict, "Repo ").names;
    p["retention_display"] = quorvane::plans::retention_display(at(6), at(11).value_or("{}"));
    p["schedule_time_display"] = cell(quorvane::plans::schedule_time_display(at(5), at(10)));
    p["enabled_val"] = at(12).value_or("t") == "t";
    // When the scheduler starts it next, in the application zone.
    p["next_run"] = "";
    // A disabled plan keeps the empty next_run set above. For an enabled one the last run and the
    // claimed slot are passed along with the schedule.
    if (p["enabled_val"].get<bool>()) {
      if (const auto next = quorvane::plans::next_schedule_run_local(at(10), at(5), at(7), at(16)))
        p["next_run"] = quorvane::plans::datetime_text(quorvane::plans::LocalTime(*next));
    }
    p["repos_paths"] = repos_info.paths;
    // COALESCE in the query covers null only; the test here gives an empty text the default as
    // well.
    p["plan_mode_val"] = at(13) && !at(13)->empty() ? *at(13) : "backup";
    p["test_backup_selection_val"] = at(14) && !at(14)->empty() ? *at(14) : "latest";
    p["test_backup_point_val"] = cell(at(15));
    p["is_test_restore"] = p["plan_mode_val"] == "test_restore";
    // Set only when a column is broken, so the page can tell a faulty row by the presence of
    // row_error.
    if (const auto error = listed_plan_error(at(4), at(8), at(9), at(11))) p["row_error"] = *error;
    plan_list.push_back(std::move(p));
  }

  core::json vars = core::json::object();
  vars["page_title_key"] = "Backup plans";
  vars["messages"] = take_flashes(request);
  vars["plans"] = plan_list;
  // Counts the rows left after the rights filter, so a limited user with no plan in reach gets the
  // page as if there were none.
  vars["has_plans"] = !plan_list.empty();
  vars["servers"] = server_rows;
  vars["repos"] = repo_rows;
  vars["task_status"] = shown_paths(request, operations::visible_task_status(request));
  vars["gotify_enabled"] = appdb::opt_bool("gotify_enabled", false);
  vars["app_timezone"] = quorvane::plans::get_app_timezone_name();
  vars["app_now"] = quorvane::plans::format_zoned(quorvane::plans::now_app_tz(), "%Y-%m-%d %H:%M %Z");
  if (refusal) vars["plan_error"] = refusal->message;
  // A refused action shows the same page as a normal visit; only plan_error and the status differ.
  return render(request, "plans.html", vars, refusal ? refusal->status : 200);
}

}  // namespace

// Works out the folder of the plan's first repository and opens it on the machine the console runs
// on. Each outcome past the rights check is a notice and a redirect to the plans page. Texts that
// may contain the folder go through shown_folder first.
Response plan_open_folder(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_plans")) return *refused;
  const std::string plans_url = url_for("plans");
  const std::int64_t plan_id = request.view_arg_int("plan_id");
  const std::string lang = page_language(request);
  // A refusal goes back to the plans page with its reason.
  auto refused = [&](std::string why) {
    flash(request, std::move(why), "warning");
    return redirect(plans_url);
  };
  if (!stored_plan_allowed(request, plan_id)) return plans_page_refusal(request, 403, kForeignServerError);
  std::string root;
  // A user who does not see host paths is told the repository by its name,
  // as the plans list shows it, and never where its folder lies.
  const bool with_paths = sees_host_paths(request);
  std::string repository_label;
  std::vector<std::string> folder_paths;  // the folder as stored and as worked out, longest first
  // Longest first matters when one path contains another. With /data/a and /data/a/b known,
  // replacing the short one first would turn the long one into the label followed by /b and give
  // away part of the folder.
  auto hide_folder = [&](std::string path) {
    if (path.empty()) return;
    folder_paths.push_back(std::move(path));
    std::stable_sort(folder_paths.begin(), folder_paths.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  };
  // Also used on exception texts, which may quote the path. The known folders are replaced by the
  // repository's label, and shown_path_text then treats what remains.
  auto shown_folder = [&](const std::string& text) {
    if (with_paths) return text;
    std::string out = text;
    for (const std::string& path : folder_paths) out = core::replace_all(out, path, repository_label);
    return shown_path_text(request, out);
  };
  try {
    appdb::PgConnection conn = appdb::app_db_connect();
    const appdb::PgResult plan =
        conn.exec("SELECT repository_id, repositories_json FROM backup_plans WHERE id=$1", {static_cast<long long>(plan_id)});
    if (plan.empty()) return refused(config::get_text(lang, "The plan was not found."));
    std::vector<std::int64_t> repo_ids;
    if (const auto& list = plan.at(0, 1); list && !list->empty()) {
      // A broken list is not fatal: it is logged, ids already gathered are dropped, and the single
      // repository_id column is tried below.
      try {
        const core::json ids = core::read_json_or_throw(*list, "repositories_json");
        if (ids.is_array()) {
          for (const auto& id : ids) {
            std::string text;
            // Numbers are turned back into digits so that numbers and texts pass through the same
            // parse_id check. Entries of another type, or that are no id, are skipped.
            if (id.is_number_integer()) text = id.dump();
            else if (id.is_string()) text = core::trim(id.get<std::string>());
            else continue;
            if (const auto rid = core::parse_id(text)) repo_ids.push_back(*rid);
          }
        }
      } catch (const std::exception& e) {
        core::log_warning("plan_open_folder: błąd parsowania repositories_json dla planu {}: {}", plan_id, e.what());
        repo_ids.clear();
      }
    }
    if (repo_ids.empty() && plan.at(0, 0)) repo_ids.push_back(core::python_int(*plan.at(0, 0)));
    if (repo_ids.empty()) {
      core::log_warning("plan_open_folder: plan {} nie ma powiązanych repozytoriów", plan_id);
      return refused(config::get_text(lang, "The plan has no repository."));
    }
    // Only the first usable repository is opened: for [4, 7] that is 4.
    const std::int64_t primary = repo_ids.front();
    const appdb::PgResult path =
        conn.exec("SELECT path, name FROM repositories WHERE id=$1", {static_cast<long long>(primary)});
    conn.close();
    root = path.empty() ? "" : core::trim(path.at(0, 0).value_or(""));
    repository_label = path.empty() ? "" : path.at(0, 1).value_or("");
    // The label must be set before the first text passes through shown_folder, because it is what
    // replaces the path there.
    if (repository_label.empty()) repository_label = "Repo " + std::to_string(primary);
    hide_folder(root);
    if (root.empty()) {
      core::log_warning("plan_open_folder: repozytorium {} ma pustą ścieżkę", primary);
      return refused(config::get_text(lang, "The plan's repository has no folder."));
    }
    root = normalize_folder_path(root);
    // Both the stored and the normalised form are registered, since a later error may quote either
    // one.
    hide_folder(root);
    repo::ensure_repo_access(root);
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as no directory
    // and gets the message below.
    if (!fs::is_directory(root, ec)) {
      core::log_warning("plan_open_folder: ścieżka nie jest katalogiem lub nie istnieje: {}", root);
      return refused(
          config::get_text(lang, "The repository folder does not exist: {path}", {{"path", shown_folder(root)}}));
    }
  } catch (const std::exception& e) {
    // The log keeps the error in full; the user's notice gets the text after shown_folder.
    core::log_error("plan_open_folder: {}", e.what());
    return refused(
        config::get_text(lang, "The folder could not be opened: {error}", {{"error", shown_folder(e.what())}}));
  }
  // The opener gets an absolute path, so its one argument never reads as an option.
  const std::string folder = root.front() == '/' ? root : normalize_folder_path(fs::absolute(root).string());
  // Making the path absolute may have changed it, so this third form has to be registered before
  // it can appear in a notice.
  hide_folder(folder);
  const auto opener = folder_opener();
  // Without a desktop nothing can show the folder: the page says where it is.
  if (!opener->has_desktop()) {
    // This is told as information and not as a warning, because the folder was found and only the
    // desktop is lacking.
    flash(request,
          config::get_text(lang, "The plan's folder is on the console's machine: {path}",
                           {{"path", shown_folder(folder)}}),
          "info");
    return redirect(plans_url);
  }
  try {
    opener->open(folder);
  } catch (const std::exception& e) {
    // The log names the real folder, while the notice shows it in the form this user may see.
    core::log_warning("plan_open_folder: nie udało się otworzyć folderu {}: {}", folder, e.what());
    return refused(
        config::get_text(lang, "The folder could not be opened: {error}", {{"error", shown_folder(e.what())}}));
  }
  flash(request,
        config::get_text(lang, "Folder opened on the console's machine: {path}", {{"path", shown_folder(folder)}}),
        "info");
  return redirect(plans_url);
}

// Binds endpoint names to the views here and in the JSON API. The name "plans" is also what
// url_for looks up for the redirects above, so renaming it here breaks them. The manual start is
// bound separately, by register_plan_run_routes.
void register_routes(Router& router) {
  router.set_view("plans", &plans_page);
  router.set_view("api_plans_create", &api_plans_create);
  router.set_view("api_plans_get", &api_plans_get);
  router.set_view("api_plans_update", &api_plans_update);
  router.set_view("api_plans_databases", &api_plans_databases);
  router.set_view("api_plans_backup_points", &api_plans_backup_points);
  router.set_view("plan_open_folder", &plan_open_folder);
}

}  // namespace quorvane::web::plan_views
