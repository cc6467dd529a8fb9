// Plan start, the running-plans set and the run threads.
#include "plans/plan_start.hpp"


#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <thread>

#include "appdb/pg.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/json_read.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "plans/test_targets.hpp"
#include "plans/app_timezone.hpp"
#include "plans/plan_steps.hpp"
#include "plans/plan_validation.hpp"
#include "plans/schedule_slots.hpp"
#include "repo/server_records.hpp"

namespace quorvane::plans {

namespace {

// Guards `g_running_plans`. The four functions at the end of the file each take it for one set
// operation and release it before returning, so it is not held while a plan is started or joined.
std::mutex g_running_mutex;
std::set<int> g_running_plans;

// Run threads: ordinary threads, joined at shutdown. Ended ones are joined
// at the next start so the list stays short.
struct RunThreads {
  std::mutex mutex;
  // Each entry pairs a thread with a flag that the thread sets as its last act. The flag is shared
  // because a `std::thread` cannot be asked whether its function has returned; only a join tells,
  // and that would block on a run still at work.
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  // Destroying a joinable `std::thread` terminates the process, so the destructor joins whatever
  // is left. The object is a function-local static, so process exit waits here for runs still
  // going.
  ~RunThreads() { join_all(); }
  void join_finished() {
    std::lock_guard lock(mutex);
    for (auto it = threads.begin(); it != threads.end();) {
      // Only flagged threads are joined, so the join under the lock waits at most for a thread's
      // last instructions. Entries of runs still at work stay in the list.
      if (it->second->load()) {
        if (it->first.joinable()) it->first.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  void join_all() {
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> taken;
    {
      std::lock_guard lock(mutex);
      // The list is swapped out under the lock and joined after the lock is released, so a run
      // that takes long to end does not block a start that needs the mutex. A thread added after
      // the swap is not waited for by this call.
      taken.swap(threads);
    }
    for (auto& t : taken)
      if (t.first.joinable()) t.first.join();
  }
};

RunThreads& run_threads() {
  static RunThreads r;
  return r;
}

// Reads an id that may be stored as a number, a boolean or text. Fractions are cut toward zero
// (3.9 gives 3, -3.9 gives -3), true gives 1, and text is trimmed before it is parsed. NaN,
// infinity, null, lists and objects give nothing.
std::optional<long long> read_int(const core::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return core::parse_python_int(core::trim(v.get<std::string>()));
  return std::nullopt;
}

std::optional<long long> read_int_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::parse_python_int(core::trim(*text));
}

// Zero, an empty string, an empty list and an empty object count as false, like null. A string
// counts by its length alone, so "0" and "false" are true.
bool json_truthy(const core::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A stored JSON list; anything else (null, false, zero, empty, not JSON, not
// a list) gives the empty list.
core::json decode_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) return core::json::array();
  try {
    auto v = core::read_json(*text).value_or(core::json());
    if (!json_truthy(v) || !v.is_array()) return core::json::array();
    return v;
  } catch (const std::exception&) {
    return core::json::array();
  }
}

// Entries that cannot be read as integers are skipped, and order and duplicates are kept. `single`
// counts only when the list yields no id at all, and a `single` of 0 means none. With `single` 9,
// the list [3, "5", null] gives 3 and 5, while [] gives 9.
std::vector<long long> id_list(const std::optional<std::string>& text, std::optional<long long> single) {
  std::vector<long long> out;
  for (const auto& v : decode_list(text))
    if (auto id = read_int(v)) out.push_back(*id);
  if (out.empty() && single && *single != 0) out.push_back(*single);
  return out;
}

std::string make_job_id(int plan_id) {
  // 16 random bytes make 32 hex digits, of which the first 12 are kept, so plan 7 gets "plan-7-"
  // followed by 12 digits. The random part keeps the ids of repeated runs of one plan apart.
  auto hex = core::hex_encode(core::random_bytes(16));
  return "plan-" + std::to_string(plan_id) + "-" + hex.substr(0, 12);
}

bool cell_bool(const std::optional<std::string>& v, bool fallback) {
  // The fallback stands in for NULL only. Text other than the three listed spellings reads as
  // false, even when the fallback is true.
  if (!v) return fallback;
  return *v == "t" || *v == "true" || *v == "1";
}

// The manual start's schedule-slot mark: after today's slot time.
void mark_slot_after_manual_start(int plan_id, const std::string& schedule_type,
                                  const std::optional<std::string>& schedule_cron) {
  try {
    // `schedule_cron` is dereferenced on the strength of this check, which answers false for a
    // missing or empty value. It can also throw for an hour or minute out of range; the catch
    // below turns that into a warning, so a bad schedule does not stop a manual start.
    if (detail::manual_start_marks_slot(now_app_tz().get_local_time(), schedule_cron))
      mark_due_schedule_slot(plan_id, schedule_type, *schedule_cron);
  } catch (const std::exception& e) {
    core::log_warning("execute_plan_internal: schedule slot mark skipped for plan {}: {}", plan_id, e.what());
  }
}

// One row of `backup_plans`. The member defaults repeat the COALESCE values of the full query in
// `read_plan`, because they are what a plan gets when only the short query works. Change both
// together.
struct PlanRow {
  std::string plan_name;
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  std::optional<std::string> databases_json, servers_json, repositories_json;
  bool send_email_report = true, send_gotify_report = false, enabled = true, include_roles_backup = false;
  std::string schedule_type = "manual";
  std::optional<std::string> schedule_cron;
  std::string plan_mode = "backup";
  std::optional<std::string> test_target_server_id;
  std::string test_db_suffix = "_test";
  bool test_cleanup = true;
  std::string test_backup_selection = "latest";
  std::optional<std::string> test_backup_point;
  std::optional<std::string> test_target_servers_json;
};

std::optional<PlanRow> read_plan(appdb::PgConnection& conn, int plan_id) {
  PlanRow row;
  try {
    // The cells are read below by position, 0 to 18, in the order of this SELECT. A column added
    // in the middle shifts every index after it.
    auto r = conn.query(
        "SELECT name, server_id, repository_id, databases_json, servers_json, repositories_json, "
        "COALESCE(send_email_report, true), COALESCE(send_gotify_report, false), COALESCE(enabled, true), "
        "COALESCE(include_roles_backup, false), COALESCE(schedule_type, 'manual'), schedule_cron, "
        "COALESCE(plan_mode, 'backup'), test_target_server_id, COALESCE(test_db_suffix, '_test'), "
        "COALESCE(test_cleanup, true), COALESCE(test_backup_selection, 'latest'), test_backup_point, "
        "test_target_servers_json FROM backup_plans WHERE id=$1",
        plan_id);
    // No such plan is an empty result, not an error. Database failures other than SQLSTATE class
    // 42 leave the function as exceptions.
    if (r.empty()) return std::nullopt;
    row.plan_name = r.at(0, 0).value_or("");
    row.server_id = read_int_text(r.at(0, 1));
    row.repository_id = read_int_text(r.at(0, 2));
    row.databases_json = r.at(0, 3);
    row.servers_json = r.at(0, 4);
    row.repositories_json = r.at(0, 5);
    row.send_email_report = cell_bool(r.at(0, 6), true);
    row.send_gotify_report = cell_bool(r.at(0, 7), false);
    row.enabled = cell_bool(r.at(0, 8), true);
    row.include_roles_backup = cell_bool(r.at(0, 9), false);
    row.schedule_type = r.at(0, 10).value_or("manual");
    row.schedule_cron = r.at(0, 11);
    row.plan_mode = r.at(0, 12).value_or("backup");
    row.test_target_server_id = r.at(0, 13);
    row.test_db_suffix = r.at(0, 14).value_or("_test");
    row.test_cleanup = cell_bool(r.at(0, 15), true);
    row.test_backup_selection = r.at(0, 16).value_or("latest");
    row.test_backup_point = r.at(0, 17);
    row.test_target_servers_json = r.at(0, 18);
    return row;
  } catch (const appdb::PgError& e) {
    // An older table without the later columns.
    if (!core::starts_with(e.sqlstate(), "42")) throw;
  }
  // The row is reset so that it holds nothing but defaults before the six basic columns are
  // filled. A plan read this way therefore counts as enabled, in backup mode, with the e-mail
  // report on and Gotify and roles backup off.
  row = PlanRow{};
  auto r = conn.query(
      "SELECT name, server_id, repository_id, databases_json, servers_json, repositories_json FROM backup_plans "
      "WHERE id=$1",
      plan_id);
  if (r.empty()) return std::nullopt;
  row.plan_name = r.at(0, 0).value_or("");
  row.server_id = read_int_text(r.at(0, 1));
  row.repository_id = read_int_text(r.at(0, 2));
  row.databases_json = r.at(0, 3);
  row.servers_json = r.at(0, 4);
  row.repositories_json = r.at(0, 5);
  return row;
}

// The plan as its rights are judged: what it reads, makes, drops or fills.
StoredPlanReach plan_reach(const PlanRow& row) {
  StoredPlanReach reach;
  if (row.server_id) reach.server_id = std::to_string(*row.server_id);
  reach.servers_json = row.servers_json;
  reach.databases_json = row.databases_json;
  reach.test_target_server_id = row.test_target_server_id;
  reach.test_target_servers_json = row.test_target_servers_json;
  reach.plan_mode = row.plan_mode;
  reach.test_db_suffix = row.test_db_suffix;
  reach.include_roles_backup = row.include_roles_backup;
  return reach;
}

// Why the plan may not run as its author's plan, or nothing when it may. A
// plan acts within the rights of the user who stored it last: the
// configuration administrator (id 0) and an administrator reach everything;
// another user reaches what its permissions grant now, so an author who lost
// rights (or is gone) has the run refused. A plan stored before authors were
// recorded has none and runs as it did.
std::optional<std::string> author_refusal(appdb::PgConnection& conn, int plan_id, const PlanRow& row,
                                          const std::string& lang) {
  std::optional<long long> author;
  try {
    // The author is read by a query of its own, so a table that lacks only this column does not
    // push `read_plan` into its short form and lose the other settings.
    const auto r = conn.query("SELECT author_user_id FROM backup_plans WHERE id=$1", plan_id);
    if (!r.empty()) author = read_int_text(r.at(0, 0));
  } catch (const appdb::PgError& e) {
    if (!core::starts_with(e.sqlstate(), "42")) throw;  // an older table without the column
  }
  // A missing author and id 0 both end the check here, without a look at the users table.
  if (!author || *author == 0) return std::nullopt;
  const auto refused = [&](const std::string& user) {
    return config::get_text(lang, "The plan reaches beyond the rights of {user}, who stored it; it was not run.",
                            {{"user", user}});
  };
  // Role and permissions come from the users table at the moment of the start, not from anything
  // stored with the plan, so a change of rights takes effect at the next run.
  const auto r = conn.query("SELECT username, role, permissions FROM users WHERE id=$1", *author);
  // The author's row is gone, so there is no name to show and the message uses the id, such as
  // "#12".
  if (r.empty()) return refused("#" + std::to_string(*author));
  PlanCaller caller;
  caller.lang = lang;
  std::string role = core::ascii_lower(core::trim(r.at(0, 1).value_or("")));
  // The role is trimmed and lower-cased first, so " Admin " counts as an administrator.
  // Permissions are not read at all for one.
  caller.is_admin = role == "admin";
  if (!caller.is_admin) {
    const std::string text = core::trim(r.at(0, 2).value_or(""));
    // Blank permissions are read as an empty object, which sets neither limit on the caller. That
    // differs from text that is not a JSON object, which takes the branch below.
    const auto permissions = text.empty() ? std::optional<core::json>(core::json::object()) : core::read_json(text);
    if (!permissions || !permissions->is_object()) {
      // Rights that cannot be read grant nothing.
      caller.allowed_databases = "unreadable";
    } else {
      // A key that is absent leaves the caller's field at its default; a key that is present is
      // passed on as it is, whatever its JSON type. Its meaning is left to
      // `stored_plan_within_rights`.
      if (const auto it = permissions->find("allowed_servers"); it != permissions->end())
        caller.allowed_servers = PlanJson(*it);
      if (const auto it = permissions->find("allowed_databases"); it != permissions->end())
        caller.allowed_databases = PlanJson(*it);
    }
  }
  if (stored_plan_within_rights(plan_reach(row), caller, records_engine_lookup())) return std::nullopt;
  return refused(r.at(0, 0).value_or("#" + std::to_string(*author)));
}

}  // namespace

// ---- Helpers ----

bool detail::manual_start_marks_slot(LocalTime now_local, const std::optional<std::string>& schedule_cron) {
  // Answers whether a manual start falls at or after today's scheduled time. With hour 2 and
  // minute 30, a start at 02:30 gives true and one at 02:29 gives false. A schedule without a
  // fixed hour and minute gives false, so its slot is left unmarked.
  if (!schedule_cron || schedule_cron->empty()) return false;
  auto cron = parse_cron_time(*schedule_cron);
  if (!cron || !cron->minute || !cron->hour) return false;
  if (*cron->hour < 0 || *cron->hour > 23) throw core::InvalidValueError("hour must be in 0..23");
  if (*cron->minute < 0 || *cron->minute > 59) throw core::InvalidValueError("minute must be in 0..59");
  // Midnight of the current day in the application's local time. Both sides of the comparison are
  // local times without a zone, so `now_local` must not be passed in UTC.
  auto day = date::floor<date::days>(now_local);
  auto scheduled = day + std::chrono::hours(*cron->hour) + std::chrono::minutes(*cron->minute);
  return now_local >= scheduled;
}

std::map<std::string, long long> parse_test_target_servers_map(const core::json& raw_json,
                                                               const core::json& fallback_id) {
  // The plan editor's reader, as a plain map for the run.
  const TargetMap targets = plans::parse_test_target_servers_map(PlanJson(raw_json), PlanJson(fallback_id));
  std::map<std::string, long long> out;
  for (const auto& [engine, id] : targets.entries()) out[engine] = id;
  return out;
}

std::vector<DbPair> expand_db_pairs(const std::optional<std::string>& databases_json,
                                    const std::vector<long long>& servers_for_plan, ServerId server_id,
                                    const PlanRunServices& services) {
  std::vector<DbPair> pairs;
  // A missing, empty or literal `all` value means whole servers, and only this branch uses
  // `servers_for_plan`. An empty JSON list is something else: it falls through to the loop below
  // and gives no pairs.
  if (!databases_json || databases_json->empty() || *databases_json == "all") {
    for (long long sid : servers_for_plan) {
      // The try sits inside the loop, so a server that cannot be listed costs only its own
      // databases and the rest of the plan still runs. When every listing fails the result is
      // empty, and the caller refuses the start.
      try {
        for (const auto& name : services.list_databases_on_server(sid)) {
          if (pipelines::is_verify_artifact_database(name)) continue;
          pairs.push_back({sid, name});
        }
      } catch (const std::exception& e) {
        core::log_warning("execute_plan_internal: błąd listowania baz dla serwera {}: {}", sid, e.what());
      }
    }
    return pairs;
  }
  for (const auto& entry : decode_list(databases_json)) {
    // An entry that is not a string is turned into its JSON text and never split, so the number 42
    // names a database "42" on the plan's own server.
    std::string text = entry.is_string() ? entry.get<std::string>() : entry.dump();
    // The split is at the first colon, so database names may hold colons themselves: "3:sales" is
    // `sales` on server 3 and "3:a:b" is `a:b` on server 3. Plain "sales" goes to the plan's own
    // server.
    auto colon = entry.is_string() ? text.find(':') : std::string::npos;
    if (colon != std::string::npos) {
      std::string sid_str = text.substr(0, colon);
      std::string db_name = text.substr(colon + 1);
      ServerId sid_val = core::parse_python_int(sid_str);
      // A prefix that is not an integer is dropped and the plan's own server takes its place:
      // "x:sales" becomes `sales` on `server_id`, which may itself be null.
      if (!sid_val) sid_val = server_id;
      if (pipelines::is_verify_artifact_database(db_name)) {
        core::log_info("execute_plan_internal: pomijam bazę artefaktu weryfikacji {}", db_name);
        continue;
      }
      pairs.push_back({sid_val, db_name});
    } else {
      if (pipelines::is_verify_artifact_database(text)) {
        core::log_info("execute_plan_internal: pomijam bazę artefaktu weryfikacji {}", text);
        continue;
      }
      pairs.push_back({server_id, text});
    }
  }
  return pairs;
}

// ---- The start ----

bool execute_plan_internal(int plan_id, const std::string& user) {
  return execute_plan_internal_with_lang(plan_id, user, std::nullopt);
}

bool execute_plan_internal_with_lang(int plan_id, const std::string& user,
                                     const std::optional<std::string>& session_lang) {
  return execute_plan_internal_with_lang(plan_id, user, session_lang, nullptr);
}

// True means the run's thread was started, not that the run succeeded. Once `acquire_job` has
// succeeded, each refusal has to give the job back: `drop_unstarted_job` while it is unpublished,
// `release_job` once it is published. A new early return must do the same, or the job keeps its
// slot.
bool execute_plan_internal_with_lang(int plan_id, const std::string& user,
                                     const std::optional<std::string>& session_lang, std::string* refusal) {
  // 1. Language.
  std::string lang = session_lang.value_or("");
  // The language is the session's, else the one left in the task status, else the default. The
  // choice is written back, so a later start without a session inherits it.
  if (lang.empty()) lang = jobs::task_status().get_string("lang");
  if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
  jobs::task_status().set("lang", lang);
  // Returns false so that each refusal is a single return statement. The text is filled in only
  // when the caller passed a place for it.
  const auto refuse = [&](std::string_view key, const config::TextArgs& args = {}) {
    if (refusal) *refusal = config::get_text(lang, key, args);
    return false;
  };
  run_threads().join_finished();
  // A snapshot: the run keeps these services to its end, even if `set_plan_run_services` is called
  // meanwhile.
  const PlanRunServices services = plan_run_services();

  PlanRunContext ctx;
  std::string job_id;
  {
    // The connection lives only in this block and is closed before the thread starts, so a long
    // run does not hold it.
    auto conn = appdb::app_db_connect();
    auto row = read_plan(conn, plan_id);
    if (!row) return refuse("The plan was not found.");
    if (!row->enabled) {
      core::log_info("execute_plan_internal: plan {} ('{}') jest wyłączony – pomijam wykonanie", plan_id,
                     row->plan_name);
      return refuse("The plan is disabled.");
    }
    // An early answer that spares the work below. It does not decide between two simultaneous
    // starts, because the set can change right after the check; `add_running_plan` settles that
    // later.
    if (is_plan_running(plan_id)) {
      core::log_info("execute_plan_internal: plan {} ('{}') już działa – pomijam ponowne uruchomienie", plan_id,
                     row->plan_name);
      return refuse("The plan is already running.");
    }
    auto servers_for_plan = id_list(row->servers_json, row->server_id);
    if (servers_for_plan.empty()) {
      core::log_info("execute_plan_internal: plan {} ('{}') nie ma serwerów – pomijam wykonanie", plan_id,
                     row->plan_name);
      return refuse("The plan has no server.");
    }
    std::vector<RepoId> repositories;
    for (long long id : id_list(row->repositories_json, row->repository_id)) repositories.push_back(id);
    // A plan without repositories gets one null entry, the same default as in `PlanRunContext`, so
    // the list is never empty.
    if (repositories.empty()) repositories.push_back(std::nullopt);
    auto pairs = expand_db_pairs(row->databases_json, servers_for_plan, row->server_id, services);
    if (pairs.empty()) {
      std::string lang = jobs::task_status().get_string("lang");
      if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
      // The fields of a plan's status are written as one update under this mutex, which the other
      // status updates in this function take too.
      std::lock_guard lock(detail::plan_status_mutex());
      jobs::task_status().update(
          {{"plan_id", plan_id},
           {"plan_name", row->plan_name},
           {"running", false},
           {"error", true},
           {"message",
            "⚠️ " + config::get_text(lang, "Plan has no databases to process", {{"plan_name", row->plan_name}})},
           {"progress", 100}});
      return refuse("Plan has no databases to process", {{"plan_name", row->plan_name}});
    }
    job_id = make_job_id(plan_id);
    // What the run acts on: each server with its databases, and the test
    // restores' target servers with the scratch databases made there.
    core::json scope = core::json::array();
    for (const auto& pair : pairs) scope = jobs::merge_job_scopes(scope, jobs::job_scope(pair.server_id, {pair.db}));
    // Any mode whose name contains "test", in any case, adds its targets to the scope. This is
    // wider than the exact "test_restore" comparison that sets the job's kind below.
    if (core::ascii_lower(row->plan_mode).find("test") != std::string::npos) {
      // The same blank-suffix rule as for `ctx.test_db_suffix` further down. The two must agree,
      // or the scope would name other scratch databases than the run is given: `sales` with a
      // blank suffix is `sales_test` in both.
      const std::string suffix = core::trim(row->test_db_suffix).empty() ? std::string("_test") : row->test_db_suffix;
      const auto targets = parse_test_target_servers_map(
          row->test_target_servers_json ? core::json(*row->test_target_servers_json) : core::json(),
          row->test_target_server_id ? core::json(*row->test_target_server_id) : core::json());
      for (const auto& [engine, target] : targets) {
        std::vector<std::string> scratch;
        // Each target gets the scratch names of all pairs, whatever the engine of their source
        // server, so the scope may name more databases than the run will create there.
        for (const auto& pair : pairs) scratch.push_back(pair.db + suffix);
        scope = jobs::merge_job_scopes(scope, jobs::job_scope(target, scratch));
      }
    }
    // The job holds its slot from here, but reaches the job table only once
    // the start is sure: a schedule slot that another console claimed first
    // leaves no row behind.
    // A test-restore plan's job is typed as one wherever jobs are listed.
    const bool test_restore_plan = row->plan_mode == "test_restore";
    if (!jobs::acquire_job(job_id, row->plan_name,
                           {{"kind", test_restore_plan ? "test_restore_plan" : "plan"},
                            {"plan_id", plan_id},
                            {"phase", "starting"},
                            {"total", static_cast<long long>(pairs.size())},
                            {"done", 0},
                            {"scope", scope},
                            {"started_by", user == "scheduler" ? std::string() : user},
                            {"unpublished", true}})) {
      core::log_warning(
          "execute_plan_internal: plan {} '{}' pominięty — limit równoległych zadań ({}) lub plan już aktywny",
          plan_id, row->plan_name, jobs::max_concurrent_jobs());
      return refuse("The job limit is reached or the plan is already active.");
    }
    if (user == "scheduler") {
      // Stays false when the claim throws, so a scheduled start that cannot prove it owns the slot
      // is refused rather than risk a second run of the same slot.
      bool claimed = false;
      try {
        claimed = claim_due_schedule_slot(plan_id, row->schedule_type, row->schedule_cron);
      } catch (const std::exception& e) {
        core::log_warning("execute_plan_internal: could not claim schedule slot for plan {}: {}", plan_id, e.what());
      }
      if (!claimed) {
        jobs::drop_unstarted_job(job_id);
        return refuse("The plan's schedule slot is already taken.");
      }
    } else {
      mark_slot_after_manual_start(plan_id, row->schedule_type, row->schedule_cron);
    }
    // The author's rights, judged now: a refusal ends the job with its reason
    // before anything is read or made.
    if (const auto why = author_refusal(conn, plan_id, *row, lang)) {
      core::log_warning("execute_plan_internal: plan {} ('{}'): {}", plan_id, row->plan_name, *why);
      const std::string message = "⛔ " + *why;
      // Stamped like a failed run, before its job ends: the schedule's slot
      // is served, not tried again at every pass.
      try {
        services.stamp_last_run(plan_id);
      } catch (const std::exception& e) {
        core::log_warning("execute_plan_internal: plan {}: last run not stamped: {}", plan_id, e.what());
      }
      // The job was acquired as unpublished, so it is published first; the message and the error
      // end are then recorded on a job that can be seen.
      jobs::publish_job(job_id);
      jobs::touch_job(job_id, {.message = message, .phase = "error", .log_line = message, .tells_end = true,
                               .ends_job = true, .end_error = true});
      jobs::release_job(job_id, "error");
      {
        std::lock_guard lock(detail::plan_status_mutex());
        jobs::task_status().update({{"plan_id", plan_id},
                                    {"plan_name", row->plan_name},
                                    {"running", false},
                                    {"error", true},
                                    {"message", message},
                                    {"progress", 100}});
      }
      // `why` is already translated and holds the user's name, so it is copied as it is instead of
      // going through `refuse`, which expects a text key.
      if (refusal) *refusal = *why;
      return false;
    }
    ctx.plan_id = plan_id;
    ctx.plan_name = row->plan_name;
    ctx.user = user;
    ctx.job_id = job_id;
    // The pairs are moved only here, after the job's scope and total have been taken from them.
    // Code added below must use `ctx.db_pairs`.
    ctx.db_pairs = std::move(pairs);
    ctx.repositories_for_plan = std::move(repositories);
    ctx.server_id = row->server_id;
    ctx.repository_id = row->repository_id;
    ctx.send_email_report = row->send_email_report;
    ctx.send_gotify_report = row->send_gotify_report;
    ctx.include_roles_backup = row->include_roles_backup;
    ctx.schedule_type = row->schedule_type;
    ctx.plan_mode = row->plan_mode;
    // A blank suffix would make the scratch database the source itself.
    ctx.test_db_suffix = core::trim(row->test_db_suffix).empty() ? std::string("_test") : row->test_db_suffix;
    ctx.test_cleanup = row->test_cleanup;
    ctx.test_backup_selection = row->test_backup_selection;
    ctx.test_backup_point = row->test_backup_point;
    ctx.test_target_servers_map = parse_test_target_servers_map(
        row->test_target_servers_json ? core::json(*row->test_target_servers_json) : core::json(),
        row->test_target_server_id ? core::json(*row->test_target_server_id) : core::json());
  }

  // Checks and inserts in one locked step, so of two starts that both passed the earlier check
  // just one goes on. From here the plan stays in the set until its run completes or the thread
  // fails to start.
  if (!add_running_plan(plan_id)) {
    // Another start of the plan got here first.
    jobs::drop_unstarted_job(job_id);
    return refuse("The plan is already running.");
  }
  {
    std::lock_guard lock(detail::plan_status_mutex());
    jobs::task_status().update({{"plan_id", plan_id},
                                {"plan_name", ctx.plan_name},
                                {"message", "🔄 Wykonywanie planu: " + ctx.plan_name},
                                {"error", false},
                                {"progress", 0}});
  }
  // The lists name the plan's servers from its start (a test restore names
  // none on its way).
  try {
    std::vector<std::string> names;
    for (const auto& pair : ctx.db_pairs) {
      if (!pair.server_id) continue;
      const std::string name = repo::get_server_name(repo::RecordId(*pair.server_id)).value_or("");
      // Names are collected once each, in the order of the pairs; a pair without a server or a
      // server without a name is left out. They serve display only, so a failure here is logged
      // and the start goes on.
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (!names.empty()) jobs::touch_job(job_id, {.server_name = core::join(names, ", ")});
  } catch (const std::exception& e) {
    core::log_debug("execute_plan_internal: server names of plan {}: {}", plan_id, e.what());
  }
  // Published only now, after the last refusal that drops the job without a trace. A failure from
  // here on has to end the job with `release_job`.
  jobs::publish_job(job_id);
  jobs::maybe_persist_running_job(job_id, true);
  try {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto& threads = run_threads();
    // Held while the thread is created and listed, so a concurrent `join_finished` or `join_all`
    // sees the list either without this run or with it complete. The new thread does not take this
    // mutex here, so it can start at once.
    std::lock_guard lock(threads.mutex);
    // Everything is captured by value, because this function returns while the run is still going
    // and its locals are gone by then.
    threads.threads.emplace_back(std::thread([ctx, services, finished] {
                                   try {
                                     run_plan(ctx, services);
                                   } catch (...) {
                                   }
                                   // Set after the catch, so a run that threw is marked as ended
                                   // too. Nothing may follow it, because `join_finished` takes the
                                   // flag to mean that a join returns promptly.
                                   finished->store(true);
                                 }),
                                 finished);
  } catch (const std::exception& e) {
    core::log_error("execute_plan_internal: plan {}: could not start the run thread: {}", plan_id, e.what());
    // Without a thread there is no completion to take the plan out of the set, and each later
    // start would be refused as already running.
    remove_running_plan(plan_id);
    // The row is written already: it ends as a failed job, not a running one.
    jobs::release_job(job_id, "error");
    return refuse("The run could not be started: {error}", {{"error", e.what()}});
  }
  return true;
}

// Blocks until the listed runs have ended by themselves; it does not ask them to stop.
void join_plan_runs() { run_threads().join_all(); }

bool is_plan_running(int plan_id) {
  std::lock_guard lock(g_running_mutex);
  return g_running_plans.count(plan_id) > 0;
}

bool add_running_plan(int plan_id) {
  std::lock_guard lock(g_running_mutex);
  // `second` is false when the plan was already in the set, so the caller that gets true is the
  // one that owns the run.
  return g_running_plans.insert(plan_id).second;
}

void remove_running_plan(int plan_id) {
  std::lock_guard lock(g_running_mutex);
  // Erasing a plan that is not in the set does nothing, so a repeated removal is harmless.
  g_running_plans.erase(plan_id);
}

std::set<int> running_plans() {
  std::lock_guard lock(g_running_mutex);
  // Returns a copy made under the lock; the caller can walk it freely, but it may be out of date
  // by then.
  return g_running_plans;
}

}  // namespace quorvane::plans
