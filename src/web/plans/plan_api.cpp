// The plan editor's JSON API.
#include <algorithm>
#include <map>
#include <set>

#include "appdb/pg.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pipelines/catalogue.hpp"
#include "plans/plan_model.hpp"
#include "plans/plan_validation.hpp"
#include "plans/schedule_slots.hpp"
#include "archive/backup_naming.hpp"
#include "repo/repo_fault.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/context.hpp"
#include "web/plans/plan_access.hpp"
#include "web/plans/plans_routes.hpp"
#include "web/repository_fault.hpp"
#include "web/session.hpp"

namespace quorvane::web::plan_views {

namespace {

using quorvane::plans::PlanJson;

// Upper bound on the points in one answer. The points are taken newest first, so it is the oldest
// that drop out.
constexpr std::size_t kMaxBackupPoints = 300;

// The request body as the plan JSON, its members in the order sent; a body
// that is not JSON (or nests too deep) is answered with a JSON error.
std::optional<Response> plan_body(Request& request, PlanJson& body) {
  // An empty result means the body was filled and the view goes on; a response means the view must
  // return it. Another content type gets 415, unreadable JSON 400, and in both cases body stays as
  // it was.
  if (!request.is_json())
    return json_error("Did not attempt to load JSON data because the request Content-Type was not 'application/json'.",
                      415);
  auto parsed = core::read_ordered_json(request.body());
  if (!parsed) return json_error("Failed to decode JSON object.", 400);
  body = std::move(*parsed);
  return std::nullopt;
}

// The values are bound by position, so values() must give them in the order of
// plan_column_names(), from which the two SQL builders below number their placeholders.
std::vector<appdb::PgParam> column_params(const quorvane::plans::PlanColumns& columns) {
  std::vector<appdb::PgParam> params;
  for (const auto& v : columns.values()) params.emplace_back(v);
  return params;
}

// For names a and b this gives "a=$1, b=$2". The column names go into the SQL unquoted; they come
// from the plan model's own list and not from the request body.
std::string column_assignments() {
  std::string out;
  const auto& names = quorvane::plans::plan_column_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i] + "=$" + std::to_string(i + 1);
  }
  return out;
}

// For names a and b this gives "INSERT INTO backup_plans (a, b) VALUES ($1, $2) RETURNING id". The
// caller needs the returned id to record the author and the slot.
std::string column_insert() {
  const auto& names = quorvane::plans::plan_column_names();
  std::string cols, marks;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) {
      cols += ", ";
      marks += ", ";
    }
    cols += names[i];
    marks += "$" + std::to_string(i + 1);
  }
  return "INSERT INTO backup_plans (" + cols + ") VALUES (" + marks + ") RETURNING id";
}

// A repeating cron text starts at its next slot, not at the one just past
// (as the plans page's add form does): the due slot is marked served.
void start_cron_at_next_slot(appdb::PgConnection& conn, std::int64_t plan_id,
                             const quorvane::plans::PlanColumns& columns) {
  // Other schedule kinds, and a cron plan without a text, leave schedule_slot_key untouched.
  if (columns.schedule_type != "cron" || !columns.schedule_cron) return;
  std::optional<std::string> key;
  try {
    // The plan row is already written when this runs, so a text that raises InvalidValueError only
    // leaves the slot unmarked and does not undo the save.
    key = quorvane::plans::due_schedule_slot_key("cron", *columns.schedule_cron);
  } catch (const core::InvalidValueError&) {
    return;
  }
  // No key means there is no slot to mark, and the column keeps its value.
  if (key) conn.exec("UPDATE backup_plans SET schedule_slot_key=$1 WHERE id=$2", {*key, static_cast<long long>(plan_id)});
}

// The one who stores a plan is its author: its runs act within that user's
// rights (an administrator's plan keeps its meaning).
void record_author(appdb::PgConnection& conn, std::int64_t plan_id, const Request& request) {
  // Runs inside the caller's transaction, so a failure here undoes the plan's write as well. The
  // author's id may be looked up over a separate leased connection, outside that transaction.
  conn.exec("UPDATE backup_plans SET author_user_id=$1 WHERE id=$2",
            {static_cast<long long>(plan_author_id(request)), static_cast<long long>(plan_id)});
}

Response json_of(const PlanJson& value, int status = 200) { return json_response(core::json(value), status); }

// A JSON integer, or a text holding a decimal integer.
std::optional<std::int64_t> entry_int(const core::json& entry) {
  // Both 5 and "5" give 5; 5.0, true and null give nothing.
  if (entry.is_number_integer()) return entry.get<std::int64_t>();
  if (entry.is_string()) return core::parse_python_int(entry.get_ref<const std::string&>());
  return std::nullopt;
}

// Makes the key under which a server is answered. A text is used without its quotes, so the
// entries 3 and "3" share the key "3".
std::string entry_text(const core::json& entry) { return entry.is_string() ? entry.get<std::string>() : entry.dump(); }

bool truthy(const core::json& v) { return quorvane::plans::json_truthy(PlanJson(v)); }

// The server ids a helper request names (an entry that is not an id stays
// as nothing, which no allowed list holds).
std::vector<std::optional<std::int64_t>> requested_ids(const core::json& list) {
  std::vector<std::optional<std::int64_t>> ids;
  for (const auto& e : list) {
    // Signed numbers are split off first because is_number_integer is true for unsigned ones too.
    // An unsigned number above INT64_MAX matches none of the typed branches and ends as nothing in
    // the last one.
    if (e.is_number_integer() && !e.is_number_unsigned()) ids.push_back(e.get<std::int64_t>());
    else if (e.is_number_unsigned() && e.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      ids.push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
    else if (e.is_string()) ids.push_back(core::parse_id(e.get_ref<const std::string&>()));
    else ids.push_back(std::nullopt);
  }
  return ids;
}

}  // namespace

// Checks the section right, the body and the plan rules before a connection is opened, so a
// refused request writes nothing. After that the insert, the author and the first slot form one
// transaction.
Response api_plans_create(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_plans")) return *refused;
  PlanJson body;
  if (auto refused = plan_body(request, body)) return std::move(*refused);
  const auto result = quorvane::plans::apply_plan_rules(body, quorvane::plans::PlanWrite::create, plan_caller(request),
                                                        quorvane::plans::records_engine_lookup());
  // Missing columns are how apply_plan_rules reports a refusal; the error text and status are then
  // the ones it chose.
  if (!result.columns) return json_error(result.error, result.status);
  appdb::PgConnection conn = appdb::app_db_connect();
  try {
    conn.begin();
    const appdb::PgResult r = conn.exec(column_insert(), column_params(*result.columns));
    // The insert returns one row with the new id. A null id would throw here and be handled by the
    // catch below like a failed statement.
    const std::int64_t id = std::stoll(r.at(0, 0).value());
    record_author(conn, id, request);
    // Needs the id from the insert and must come before the commit, so that the plan is never
    // visible without its slot already marked.
    start_cron_at_next_slot(conn, id, *result.columns);
    conn.commit();
    conn.close();
    return json_response(core::json{{"ok", true}, {"message", "Plan utworzony pomyślnie"}, {"plan_id", id}});
  } catch (const std::exception& e) {
    // The rollback can itself fail, for instance on a lost connection. That second error is
    // dropped so that the first one still gets logged and answered.
    try {
      conn.rollback();
    } catch (const std::exception&) {
    }
    conn.close();
    core::log_error("api_plans_create: {}", e.what());
    return json_error(std::string("Błąd tworzenia planu: ") + e.what(), 500);
  }
}

// Follows the same path as api_plans_create, with two differences: the rights to the stored plan
// are checked before the body is read, and the slot is marked only when the schedule has changed.
Response api_plans_update(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_plans")) return *refused;
  const std::int64_t plan_id = request.view_arg_int("plan_id");
  // The stored plan's servers first, then the new ones (apply_plan_rules).
  if (!stored_plan_allowed(request, plan_id)) return json_error(kForeignServerError, 403);
  PlanJson body;
  if (auto refused = plan_body(request, body)) return std::move(*refused);
  const auto result = quorvane::plans::apply_plan_rules(body, quorvane::plans::PlanWrite::update, plan_caller(request),
                                                        quorvane::plans::records_engine_lookup());
  // The stored row has not been touched at this point, so a refused change leaves the plan as it
  // was.
  if (!result.columns) return json_error(result.error, result.status);
  appdb::PgConnection conn = appdb::app_db_connect();
  try {
    conn.begin();
    auto params = column_params(*result.columns);
    // The id goes last and must land on $21 in the UPDATE below, which holds only while
    // plan_column_names() has exactly 20 entries. A new plan column means changing that number
    // too.
    params.emplace_back(static_cast<long long>(plan_id));
    // The schedule as stored before this change: a new cron text starts at
    // its next slot; an unchanged one keeps its claim.
    const appdb::PgResult before = conn.exec(
        "SELECT schedule_type, schedule_cron FROM backup_plans WHERE id=$1 FOR UPDATE", {static_cast<long long>(plan_id)});
    // The SELECT above locked the row until the commit, so the schedule it read is the one this
    // statement replaces. Run the other way round, it would read the new schedule and find no
    // change.
    const appdb::PgResult r =
        conn.exec("UPDATE backup_plans SET " + column_assignments() + " WHERE id=$21", params);
    // stored_plan_allowed lets an unknown id through, so a plan that does not exist is found out
    // here, by an UPDATE that touches no row.
    if (r.affected() == 0) {
      conn.rollback();
      conn.close();
      return json_error("Plan nie istnieje", 404);
    }
    // Each update rewrites the author, so the plan then runs within the rights of the user who
    // last saved it here.
    record_author(conn, plan_id, request);
    // A plan on "0 2 * * *" that only gets a new name keeps its claimed slot. Changing the text to
    // "0 3 * * *", or the kind from daily to cron, marks the slot again; a change to another kind
    // is ignored by start_cron_at_next_slot.
    if (before.rows() == 1 && (before.at(0, 0) != result.columns->schedule_type ||
                               before.at(0, 1) != result.columns->schedule_cron))
      start_cron_at_next_slot(conn, plan_id, *result.columns);
    conn.commit();
    conn.close();
    return json_response(core::json{{"ok", true}, {"message", "Plan zaktualizowany pomyślnie"}});
  } catch (const std::exception& e) {
    try {
      conn.rollback();
    } catch (const std::exception&) {
    }
    conn.close();
    core::log_error("api_plans_update: {}", e.what());
    return json_error(std::string("Błąd aktualizacji planu: ") + e.what(), 500);
  }
}

Response api_plans_get(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_plans")) return *refused;
  const std::int64_t plan_id = request.view_arg_int("plan_id");
  // The rights come before the readability check, so a user who may not see the plan is not told
  // which of its columns is broken.
  if (!stored_plan_allowed(request, plan_id)) return json_error(kForeignServerError, 403);
  // A broken column is answered with 400 and its name before build_plan_record has to work with
  // it.
  if (const auto column = unreadable_plan_column(plan_id)) return json_error(invalid_plan_data(*column), 400);
  appdb::PgConnection conn = appdb::app_db_connect();
  try {
    const appdb::PgResult r = conn.exec(quorvane::plans::kPlanReadSql, {static_cast<long long>(plan_id)});
    conn.close();
    if (r.empty()) return json_error("Plan nie znaleziony", 404);
    quorvane::plans::StoredPlanRow row;
    // Copies by position, so kPlanReadSql must select its columns in the order of StoredPlanRow
    // and at least as many as that holds.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = r.at(0, i);
    const PlanJson plan = quorvane::plans::build_plan_record(row, quorvane::plans::records_engine_lookup());
    PlanJson answer = PlanJson::object();
    answer["ok"] = true;
    answer["plan"] = plan;
    return json_of(answer);
  } catch (const std::exception& e) {
    conn.close();
    core::log_error("api_plans_get: {}", e.what());
    return json_error(std::string("Błąd pobierania planu: ") + e.what(), 500);
  }
}

// Answers the same names in two forms: a flat list of server and name pairs, and a map from server
// to names. The server rights are checked for the request as a whole, the database rights name by
// name.
Response api_plans_databases(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_plans")) return *refused;
  const core::json body = request.get_json();
  if (!truthy(body)) return json_error("Brak danych", 400);
  // A body or server_ids of the wrong shape is thrown to the caller of the view, unlike empty
  // data, which gets a JSON answer.
  if (!body.is_object()) throw core::InvalidValueError("api_plans_databases: the body is not an object");
  const core::json server_ids = body.value("server_ids", core::json::array());
  core::json all = core::json::array();
  core::json by_server = core::json::object();
  // An absent or empty server list is not an error; both result members come back empty, so the
  // editor always finds them.
  if (!truthy(server_ids)) return json_response(core::json{{"databases", all}, {"databases_by_server", by_server}});
  if (!server_ids.is_array()) throw core::InvalidValueError("api_plans_databases: server_ids is not a list");
  // One server off the list refuses the whole request; the others are not answered in part. A
  // restricted user's entries that are not ids are refused here too.
  if (!servers_on_list(restricted_servers(request), requested_ids(server_ids))) return json_error(kForeignServerError, 403);
  for (const auto& entry : server_ids) {
    const std::string key = entry_text(entry);
    const auto id = entry_int(entry);
    // For a user without a server list, an entry that is no integer gets an empty list under its
    // own key and the remaining servers are still read.
    if (!id) {
      core::log_warning("api_plans_databases: błąd dla serwera {}: invalid literal for int() with base 10: {}", key,
                        entry.dump());
      by_server[key] = core::json::array();
      continue;
    }
    std::vector<std::string> dbs = pipelines::list_databases_on_server(repo::RecordId(*id), true);
    // A limited user is shown only the databases its rights reach.
    if (auth::is_limited_to_some_databases(request))
      std::erase_if(dbs, [&](const std::string& name) { return !auth::can_access_database(request, name, *id); });
    by_server[key] = dbs;
    // The entry is echoed as it was sent, number or text. For [3, "3"] the map has one key "3",
    // while the flat list holds that server's databases twice.
    for (const auto& name : dbs) all.push_back(core::json{{"server_id", entry}, {"name", name}});
  }
  return json_response(core::json{{"databases", all}, {"databases_by_server", by_server}});
}

// Collects the times at which backups exist for the chosen servers, databases and repositories.
// The input is first brought into plain lists, then each combination is listed, and the times are
// merged, sorted and cut to the limit.
Response api_plans_backup_points(Request& request) {
  if (auto refused = auth::require_json_section(request, "can_plans")) return *refused;
  core::json body = request.get_json();
  // An empty body becomes an empty object, which has no servers and so ends in the empty answer
  // below.
  if (!truthy(body)) body = core::json::object();
  if (!body.is_object()) throw core::InvalidValueError("api_plans_backup_points: the body is not an object");
  // A member that is missing and one that is present but empty are treated alike: both give the
  // fallback.
  auto member = [&](const char* key, core::json fallback) {
    const auto it = body.find(key);
    return it == body.end() || !truthy(*it) ? fallback : *it;
  };
  const core::json server_ids = member("servers", core::json::array());
  const core::json repository_ids = member("repositories", core::json::array());
  const core::json scope_value = member("db_scope", "all");
  // Case and outer spaces do not matter, so " Selected " is read as selected. A value that is not
  // a text counts as all, and so does any word other than selected in the tests below.
  const std::string db_scope = core::ascii_lower(core::trim(scope_value.is_string() ? scope_value.get<std::string>() : "all"));
  const core::json selected = member("databases", core::json::array());
  if (!server_ids.is_array() || server_ids.empty()) return json_response(core::json{{"points", core::json::array()}});
  if (!servers_on_list(restricted_servers(request), requested_ids(server_ids))) return json_error(kForeignServerError, 403);

  std::vector<repo::RecordId> repos;
  // Without a repository list, one default-built RecordId is put in so that the loop over
  // repositories runs once. An entry that is neither a number nor a text gives the same
  // default-built id.
  if (repository_ids.is_array() && !repository_ids.empty()) {
    for (const auto& r : repository_ids) {
      if (r.is_number_integer()) repos.emplace_back(r.get<std::int64_t>());
      else if (r.is_string()) repos.emplace_back(r.get<std::string>());
      else repos.emplace_back();
    }
  } else {
    repos.emplace_back();
  }

  // Sorts the chosen entries by server. "3:sales" is filed under 3 as "sales", and "3:a:b" as
  // "a:b", because only the first colon splits. Entries without a colon, a number before it or a
  // name after it are skipped.
  std::map<std::int64_t, std::vector<std::string>> selected_by_server;
  if (db_scope == "selected" && selected.is_array()) {
    for (const auto& e : selected) {
      if (!e.is_string()) continue;
      const std::string& text = e.get_ref<const std::string&>();
      const auto colon = text.find(':');
      if (colon == std::string::npos) continue;
      const auto sid = core::parse_python_int(text.substr(0, colon));
      if (!sid) continue;
      // The name after the colon as it stands, as the plan's run reads it.
      const std::string db = text.substr(colon + 1);
      if (db.empty()) continue;
      selected_by_server[*sid].push_back(db);
    }
  }

  // The repositories' listings are the answer's: bounded as a request's,
  // and a repository that fails is told with its fault, never as one
  // without backup points.
  const repo::SmbRequestBound bound;
  // The set merges equal times from different databases and repositories. It also sorts them, and
  // with texts of a fixed date and time layout that order is the order in time.
  std::set<std::string> points;
  for (const auto& entry : server_ids) {
    const auto sid = entry_int(entry);
    if (!sid) continue;
    std::vector<std::string> db_list;
    // In the selected scope a server without chosen entries keeps an empty list and adds no
    // points; it does not fall back to all its databases.
    if (db_scope == "selected") {
      if (auto it = selected_by_server.find(*sid); it != selected_by_server.end()) db_list = it->second;
    } else {
      db_list = pipelines::list_databases_on_server(repo::RecordId(*sid), true);
    }
    // A limited user is told the backup times of the databases its rights
    // reach only, as the editor's database list shows only those.
    if (auth::is_limited_to_some_databases(request))
      std::erase_if(db_list, [&](const std::string& name) { return !auth::can_access_database(request, name, *sid); });
    // One listing is made for each database and repository of each server: 2 servers with 10
    // databases each and 3 repositories make 60 listings.
    for (const auto& db : db_list) {
      for (const auto& repo_id : repos) {
        std::vector<std::string> backups;
        try {
          backups = pipelines::list_backups(db, repo::RecordId(*sid), repo_id);
        } catch (const repo::RepositoryFault& e) {
          // Ends the whole request, dropping the points found so far. This handler must stand
          // before the general one, which would otherwise pass over the fault and leave a shorter
          // list with no sign of it.
          return repository_fault_json(request, e, repo_id);
        } catch (const std::exception&) {
          // Another failure skips just this database in this repository; the rest are still
          // listed.
          continue;
        }
        for (const auto& name : backups)
          if (const auto dt = archive::parse_backup_datetime(std::string_view(name)))
            {
            std::string iso = archive::format_datetime(*dt);
            // The date part YYYY-MM-DD fills positions 0 to 9, so position 10 is the separator
            // before the time. A change to what format_datetime returns would break this line.
            iso[10] = 'T';
            points.insert(iso);
          }
      }
    }
  }
  core::json list = core::json::array();
  // Walks the sorted set from its end, so the newest point comes first and the limit cuts off the
  // oldest.
  for (auto it = points.rbegin(); it != points.rend() && list.size() < kMaxBackupPoints; ++it) {
    std::string label = *it;
    // The label shows the separator as a space again for reading, while value keeps the T form.
    if (const auto t = label.find('T'); t != std::string::npos) label[t] = ' ';
    list.push_back(core::json{{"value", *it}, {"label", label}});
  }
  return json_response(core::json{{"points", list}});
}

}  // namespace quorvane::web::plan_views
