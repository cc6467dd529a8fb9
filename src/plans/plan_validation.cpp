/*
 * Turns a plan request into the column values of a plan row, or into one refusal with a status and
 * a message. apply_plan_rules runs its rules in order, returns at the first that fails and fills
 * PlanColumns near the end, so a refused request carries no columns. The rights questions go to
 * plan_databases_allowed and plan_test_databases_allowed, which apply_plan_rules asks about a
 * request and stored_plan_within_rights about a saved plan, so both are judged by the same
 * matching. Server engines come in through the caller's lookup, and no mutable state is kept
 * between calls.
 */
#include "plans/plan_validation.hpp"

#include "appdb/database_rights.hpp"
#include "core/json_read.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "plans/cron.hpp"

namespace quorvane::plans {

namespace {

const PlanJson kNull = nullptr;

// The body member, or the default when absent (a present null stays null).
PlanJson member_or(const PlanJson& body, const char* key, PlanJson fallback) {
  // Because a present null comes back as null, the rules below must cope with it: {"schedule":
  // null} does not turn into "manual" but passes text_or_null and ends as a NULL schedule_type.
  const auto it = body.find(key);
  return it == body.end() ? std::move(fallback) : *it;
}

// Leaves `columns` unset, which is what tells a refusal from a pass; status and text alone do not
// carry the row.
PlanRulesResult refuse(int status, std::string message) {
  PlanRulesResult r;
  r.status = status;
  r.error = std::move(message);
  return r;
}

PlanRulesResult invalid(const std::string& field) { return refuse(400, "Nieprawidłowe dane planu: " + field); }

// Characters of a UTF-8 text, as the database counts a VARCHAR's length.
std::size_t character_count(const std::string& text) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "ż" is C5 BC: C5 is
  // counted, BC is not, so the letter adds one character though it takes two bytes.
  for (const unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

// The first text column holding a NUL or longer than its column holds,
// refused with its limit; nothing when every one fits.
std::optional<PlanRulesResult> refuse_too_long(const PlanColumns& c) {
  // `limits` and `texts` are matched by index, so a column added to one needs its partner at the
  // same position in the other. Index 0 must stay the name, since the loop gives it messages of
  // its own.
  const std::pair<const char*, std::size_t> limits[] = {{"name", 200},          {"schedule_cron", 100},
                                                        {"schedule_type", 50},  {"plan_mode", 20},
                                                        {"test_db_suffix", 100}, {"test_backup_point", 32}};
  const std::optional<std::string> texts[] = {c.name,      c.schedule_cron,  c.schedule_type,
                                              c.plan_mode, c.test_db_suffix, c.test_backup_point};
  for (std::size_t i = 0; i < std::size(limits); ++i) {
    // An unset column is stored as NULL and has no text to measure.
    if (!texts[i]) continue;
    // A NUL would end the value where it is stored, cutting it silently.
    if (texts[i]->find('\0') != std::string::npos) {
      if (i == 0) return refuse(400, "Nazwa planu nie może zawierać znaku NUL.");
      return refuse(400, "Nieprawidłowe dane planu: " + std::string(limits[i].first) + " (znak NUL)");
    }
    // The limit itself still fits: a name of 200 characters passes, one of 201 is refused.
    if (character_count(*texts[i]) <= limits[i].second) continue;
    if (i == 0) return refuse(400, "Nazwa planu może mieć najwyżej 200 znaków.");
    return refuse(400, "Nieprawidłowe dane planu: " + std::string(limits[i].first) + " (najwyżej " +
                           std::to_string(limits[i].second) + " znaków)");
  }
  return std::nullopt;
}

bool text_or_null(const PlanJson& v) { return v.is_null() || v.is_string(); }

// Serves ids as well as plain texts such as the schedule and the plan mode; a JSON null becomes an
// SQL NULL rather than the text "null".
std::optional<std::string> text_of_optional(const PlanJson& v) {
  if (v.is_null()) return std::nullopt;
  return json_id_text(v);
}

// Decimal text of a 128-bit sum, for which std::to_string has no overload. Zero is answered first
// because the digit loop would leave an empty text for it.
std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating the lowest value directly would overflow, so one is added before the negation and
  // given back afterwards in unsigned arithmetic: -5 becomes -(-4) + 1 = 5.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u != 0) {
    // Digits come out lowest first and go in at the front: 402 builds "2", "02", "402".
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + out : out;
}

// An integer member of the retention document, or nothing when it is not one.
std::optional<std::int64_t> retention_member(const PlanJson& config, const char* key, std::int64_t fallback) {
  // Only an absent member takes the fallback. A present null, text or fraction yields nothing, and
  // apply_plan_rules then refuses the whole retention_config instead of storing a guessed value.
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Same id in any of the forms a permissions list holds (number or text).
bool id_listed(const PlanJson& list, std::int64_t id) {
  // Booleans are passed over, so a `true` in the list never stands for id 1. An entry that does
  // not read as a number is skipped and grants nothing.
  for (const auto& e : list)
    if (const auto n = json_to_int(e); n && *n == id && !e.is_boolean()) return true;
  return false;
}

// Whether a rights list grants `db` on `server` (nothing: no server known):
// a plain entry of that name, or a qualified entry of that server.
bool right_listed(const PlanJson& list, const std::string& db, std::optional<std::int64_t> server) {
  for (const auto& e : list) {
    if (!e.is_string()) continue;
    const appdb::DatabaseRightEntry entry = appdb::read_database_right(e.get_ref<const std::string&>());
    // Names are compared exactly, case included.
    if (entry.database != db) continue;
    // A plain entry "sales" grants that name on any server, even when the server is unknown. A
    // qualified entry needs a known server that it names, so with no server it cannot grant.
    if (!entry.server_qualified || (server && appdb::names_server(entry, *server))) return true;
  }
  return false;
}

// Whether the caller's rights name some databases only (an empty list or none
// at all grants every database).
bool databases_narrowed(const PlanCaller& caller) {
  // A value that is neither null nor a list also counts as narrowed. The callers then refuse it
  // because it is not a list, so a malformed rights value closes access instead of opening it.
  const PlanJson& dbs = caller.allowed_databases;
  return !dbs.is_null() && !(dbs.is_array() && dbs.empty());
}

// A database entry of a plan read as the run's expansion reads it: "sid:db"
// names its server, anything else is `default_server`'s.
std::pair<std::optional<std::int64_t>, std::string> read_database_entry(const PlanJson& entry,
                                                                         std::optional<std::int64_t> default_server) {
  // An entry that is not text is taken by its JSON form, so the number 5 is the database name "5"
  // on the default server.
  std::string db = entry.is_string() ? entry.get<std::string>() : entry.dump();
  std::optional<std::int64_t> sid = default_server;
  if (entry.is_string()) {
    // Splits at the first colon only. With default server 7, "3:sales" gives (3, "sales"), "3:a:b"
    // gives (3, "a:b"), and "x:sales" gives (7, "sales"): a prefix that is not a number is dropped
    // and the default server stays.
    if (const auto colon = db.find(':'); colon != std::string::npos) {
      if (const auto prefix = core::parse_python_int(db.substr(0, colon))) sid = *prefix;
      db = db.substr(colon + 1);
    }
  }
  return {sid, db};
}

// Whether `db` on `server` passes the caller's server list and database
// rights (an allowed_databases that is not a list grants nothing).
bool database_allowed(const PlanCaller& caller, const std::string& db, std::optional<std::int64_t> server) {
  if (caller.is_admin) return true;
  // A missing or empty server list sets no limit. Once there is one, an unknown server fails as
  // well, since it cannot be shown to be on the list.
  if (caller.allowed_servers.is_array() && !caller.allowed_servers.empty() &&
      (!server || !id_listed(caller.allowed_servers, *server)))
    return false;
  if (!databases_narrowed(caller)) return true;
  return caller.allowed_databases.is_array() && right_listed(caller.allowed_databases, db, server);
}

}  // namespace

bool plan_databases_allowed(const PlanJson& databases, std::optional<std::int64_t> default_server,
                            const PlanCaller& caller) {
  if (caller.is_admin) return true;
  const bool servers_limited = caller.allowed_servers.is_array() && !caller.allowed_servers.empty();
  const PlanJson& dbs = caller.allowed_databases;
  const bool databases_limited = databases_narrowed(caller);
  // Null and the empty text mean the same as "all" here.
  const bool all = databases.is_null() || (databases.is_string() && (databases.get_ref<const std::string&>() == "all" ||
                                                                     databases.get_ref<const std::string&>().empty()));
  // The server list is not consulted for "all", because no entry names a server. A caller has to
  // check the plan's own servers separately, as apply_plan_rules and stored_plan_within_rights
  // both do before asking.
  if (all) return !databases_limited;
  // Any other text or an object is not a readable selection and is refused, even for a caller
  // without limits.
  if (!databases.is_array()) return false;
  if (databases_limited && !dbs.is_array()) return false;
  for (const auto& entry : databases) {
    const auto [sid, db] = read_database_entry(entry, default_server);
    // An entry without a prefix and without a default server has no id to look up, so it fails for
    // a caller limited to certain servers.
    if (servers_limited && (!sid || !id_listed(caller.allowed_servers, *sid))) return false;
    if (databases_limited && !right_listed(dbs, db, sid)) return false;
  }
  return true;
}

bool test_database_allowed(const std::string& source_db, std::optional<std::int64_t> source_server,
                           const std::string& test_db, std::optional<std::int64_t> target_server,
                           const PlanCaller& caller) {
  // The source and the test database are judged separately, each name with its own server; a right
  // to the source alone is not enough.
  return database_allowed(caller, source_db, source_server) && database_allowed(caller, test_db, target_server);
}

bool plan_test_databases_allowed(const PlanJson& databases, std::optional<std::int64_t> default_server,
                                 const TargetMap& targets, const std::string& suffix, const PlanCaller& caller,
                                 const EngineLookup& engine_of) {
  if (caller.is_admin) return true;
  // Every target in the map must be on the server list, including one for an engine that none of
  // the plan's databases uses.
  const bool servers_limited = caller.allowed_servers.is_array() && !caller.allowed_servers.empty();
  if (servers_limited)
    for (const auto& [engine, id] : targets.entries())
      if (!id_listed(caller.allowed_servers, id)) return false;
  // Returns before the source servers are looked at, so this check does not replace
  // plan_databases_allowed; both callers here run that one first.
  if (!databases_narrowed(caller)) return true;
  // Narrowed rights name no database of "all": nothing to make passes.
  if (!databases.is_array()) return false;
  // A blank suffix is "_test" at run time (the run never makes the source itself).
  const std::string run_suffix = core::trim(suffix).empty() ? std::string("_test") : suffix;
  for (const auto& entry : databases) {
    // The source server decides the engine, and the engine picks the target from the map, so the
    // entry has to be split before its target can be found.
    const auto [sid, db] = read_database_entry(entry, default_server);
    const auto target =
        test_target_server_for_source(sid ? PlanJson(*sid) : PlanJson(nullptr), &targets, engine_of);
    if (!target || *target == 0) continue;  // the run makes nothing for this entry
    // With suffix "_test", an entry "3:sales" whose target is server 9 needs rights to "sales" on
    // server 3 and to "sales_test" on server 9. One failing entry refuses the whole plan.
    if (!test_database_allowed(db, sid, db + run_suffix, *target, caller)) return false;
  }
  return true;
}

bool stored_plan_within_rights(const StoredPlanReach& plan, const PlanCaller& caller, const EngineLookup& engine_of) {
  if (caller.is_admin) return true;
  // Keeps two cases apart: a NULL or blank column is an empty list that names no servers, while
  // text that cannot be parsed gives nothing and leads to a refusal.
  const auto list_of = [](const std::optional<std::string>& text) -> std::optional<core::json> {
    if (!text || core::trim(*text).empty()) return core::json::array();
    return core::read_json(*text);
  };
  // Ids that cannot be read are kept as empty elements instead of being dropped, so that a caller
  // with a server list is refused for them below.
  std::vector<std::optional<std::int64_t>> ids;
  std::optional<std::int64_t> server_id;
  // The plan's own server is both checked as a named server and kept as the default for database
  // entries without a prefix.
  if (plan.server_id) ids.push_back(server_id = core::parse_id(*plan.server_id));
  if (plan.test_target_server_id) ids.push_back(core::parse_id(*plan.test_target_server_id));
  const auto servers = list_of(plan.servers_json);
  // Refuses any caller but an administrator, even one with no limits set, because the reach of an
  // unreadable list is unknown.
  if (!servers || !servers->is_array()) return false;
  for (const auto& s : *servers) ids.push_back(s.is_boolean() ? std::nullopt : json_to_int(PlanJson(s)));
  if (plan.test_target_servers_json && !core::trim(*plan.test_target_servers_json).empty()) {
    const auto targets = core::read_json(*plan.test_target_servers_json);
    if (!targets) return false;
    if (targets->is_object())
      for (const auto& [engine, id] : targets->items())
        ids.push_back(id.is_boolean() ? std::nullopt : json_to_int(PlanJson(id)));
  }
  if (caller.allowed_servers.is_array() && !caller.allowed_servers.empty())
    for (const auto& id : ids)
      if (!id || !id_listed(caller.allowed_servers, *id)) return false;
  // The database entries, read as a run reads them.
  PlanJson databases = "all";
  // A blank column and the bare word "all" keep the default set above. The word has to be
  // recognised before parsing, since all without quotes is not valid JSON.
  if (const auto& text = plan.databases_json; text && !core::trim(*text).empty() && core::trim(*text) != "all") {
    const auto list = core::read_ordered_json(*text);
    if (!list || !list->is_array()) return false;
    databases = *list;
  }
  if (!plan_databases_allowed(databases, server_id, caller)) return false;
  if (plan.plan_mode == "test_restore") {
    // The map is rebuilt from the two stored target columns, so a plan that holds only the single
    // target id is checked too.
    const TargetMap targets = parse_test_target_servers_map(
        plan.test_target_servers_json ? PlanJson(*plan.test_target_servers_json) : PlanJson(nullptr),
        plan.test_target_server_id ? PlanJson(*plan.test_target_server_id) : PlanJson(nullptr));
    if (!plan_test_databases_allowed(databases, server_id, targets, plan.test_db_suffix, caller, engine_of))
      return false;
  }
  // Roles are a whole server's work.
  return !(plan.include_roles_backup && databases_narrowed(caller));
}

// The order here must match plan_column_names element by element, since name and value are tied by
// position alone. A new column goes into both lists at the same place.
std::vector<std::optional<std::string>> PlanColumns::values() const {
  // Flags are bound as the texts "true" and "false" and are never NULL.
  auto flag = [](bool b) { return std::optional<std::string>(b ? "true" : "false"); };
  std::optional<std::string> target_id;
  if (test_target_server_id) target_id = std::to_string(*test_target_server_id);
  return {name,          server_id,          repository_id,          databases_json,
          schedule_cron, retention_days,     servers_json,           repositories_json,
          retention_config_json, schedule_type, flag(send_email_report), flag(send_gotify_report),
          flag(include_roles_backup), plan_mode, target_id,           test_db_suffix,
          flag(test_cleanup), test_backup_selection, test_backup_point, test_target_servers_json};
}

const std::vector<std::string>& plan_column_names() {
  // Built on the first call and shared afterwards, so the returned reference stays valid for the
  // life of the program.
  static const std::vector<std::string> names = {
      "name",           "server_id",         "repository_id",        "databases_json",
      "schedule_cron",  "retention_days",    "servers_json",         "repositories_json",
      "retention_config_json", "schedule_type", "send_email_report",  "send_gotify_report",
      "include_roles_backup", "plan_mode",    "test_target_server_id", "test_db_suffix",
      "test_cleanup",   "test_backup_selection", "test_backup_point", "test_target_servers_json"};
  return names;
}

PlanRulesResult apply_plan_rules(const PlanJson& body, PlanWrite mode, const PlanCaller& caller,
                                 const EngineLookup& engine_of) {
  // R1: a body that counts as true.
  if (!json_truthy(body)) return refuse(400, "Brak danych");
  if (!body.is_object()) return invalid("body");

  // R2: every field with its default.
  const PlanJson name_value = member_or(body, "name", "");
  if (!name_value.is_string()) return invalid("name");
  // Trimmed before both the empty check and the length check: "   " is refused as a missing name,
  // and surrounding spaces do not count towards the 200 characters.
  const std::string name = core::trim(name_value.get_ref<const std::string&>());
  const PlanJson servers = member_or(body, "servers", PlanJson::array());
  const PlanJson db_scope = member_or(body, "db_scope", "all");
  const PlanJson databases = member_or(body, "databases", PlanJson::array());
  const PlanJson repositories = member_or(body, "repositories", PlanJson::array());
  const PlanJson schedule = member_or(body, "schedule", "manual");
  const PlanJson schedule_time = member_or(body, "schedule_time", "02:00");
  const PlanJson schedule_weekday = member_or(body, "schedule_weekday", nullptr);
  const PlanJson schedule_day = member_or(body, "schedule_day", nullptr);
  const PlanJson retention = member_or(body, "retention", "simple");
  const PlanJson retention_config = member_or(body, "retention_config", PlanJson::object());
  const PlanJson plan_mode = member_or(body, "plan_mode", "backup");
  const PlanJson include_roles = member_or(body, "include_roles_backup", false);
  const PlanJson test_db_suffix = member_or(body, "test_db_suffix", "_test");
  const PlanJson test_cleanup = member_or(body, "test_cleanup", true);
  const PlanJson selection_value = member_or(body, "test_backup_selection", "latest");
  const PlanJson test_backup_point = member_or(body, "test_backup_point", nullptr);
  const PlanJson target_id_value = member_or(body, "test_target_server_id", nullptr);

  // These type checks come before the rules that read the values, so later reads of a text cannot
  // meet a member of another type.
  if (!text_or_null(schedule)) return invalid("schedule");
  for (const auto* key : {"schedule_weekday", "schedule_day"}) {
    const PlanJson v = member_or(body, key, nullptr);
    if (!v.is_null() && !v.is_string() && !v.is_number_integer()) return invalid(key);
  }
  if (!text_or_null(retention)) return invalid("retention");
  if (!retention_config.is_object()) return invalid("retention_config");
  if (!text_or_null(plan_mode)) return invalid("plan_mode");
  // A value that does not count as true passes whatever its type, because the default replaces it
  // later. Only a value that counts as true is read as text, so only that one must be a string.
  if (json_truthy(test_db_suffix) && !test_db_suffix.is_string()) return invalid("test_db_suffix");
  if (json_truthy(selection_value) && !selection_value.is_string()) return invalid("test_backup_selection");
  if (json_truthy(test_backup_point) && !test_backup_point.is_string()) return invalid("test_backup_point");
  // Any db_scope other than the exact text "all" makes the `databases` list decide, and then it
  // must be a list.
  const bool all_databases = db_scope.is_string() && db_scope.get_ref<const std::string&>() == "all";
  if (!all_databases && !databases.is_array()) return invalid("databases");

  // R3: the test backup selection.
  std::string selection = json_truthy(selection_value) ? selection_value.get<std::string>() : "latest";
  selection = core::ascii_lower(core::trim(selection));
  // An unknown selection is not refused but becomes "latest": " Specific " is read as "specific",
  // "newest" as "latest".
  if (selection != "latest" && selection != "specific") selection = "latest";

  // R4: the single target id.
  std::optional<std::int64_t> target_id;
  // A value that does not read as an integer leaves the target unset, just as null does.
  if (!target_id_value.is_null()) target_id = json_to_int(target_id_value);

  // R5 (creation) or the update's own report-flag rule.
  bool send_email = true, send_gotify = false;
  const auto email_it = body.find("send_email_report");
  const auto gotify_it = body.find("send_gotify_report");
  // The two modes differ only on a present null: creation takes the default, so a null
  // send_email_report stays on, while an update reads null as any other value and switches it off.
  if (mode == PlanWrite::create) {
    send_email = email_it == body.end() || email_it->is_null() ? true : json_truthy(*email_it);
    send_gotify = gotify_it == body.end() || gotify_it->is_null() ? false : json_truthy(*gotify_it);
  } else {
    send_email = email_it == body.end() ? true : json_truthy(*email_it);
    send_gotify = gotify_it == body.end() ? false : json_truthy(*gotify_it);
  }

  // R6 to R8: name, servers, repositories.
  if (name.empty()) return refuse(400, "Podaj nazwę planu");
  // The calls to front() on servers and repositories further down depend on empty lists having
  // been turned away here; front() on an empty list is undefined.
  if (!json_truthy(servers)) return refuse(400, "Wybierz co najmniej jeden serwer");
  if (!servers.is_array()) return invalid("servers");
  if (!json_truthy(repositories)) return refuse(400, "Wybierz co najmniej jedno repozytorium");
  if (!repositories.is_array()) return invalid("repositories");

  // R9: per-engine test targets.
  const bool test_restore = plan_mode.is_string() && plan_mode.get_ref<const std::string&>() == "test_restore";
  std::optional<std::string> targets_json;
  // Only a test restore fills the per-engine map. In other modes the column stays NULL and the
  // single target id is kept as the request gave it.
  if (test_restore) {
    NormalizedTargets t = normalize_test_restore_targets(body, servers, caller.lang, engine_of);
    if (t.error && !t.error->empty()) return refuse(400, *t.error);
    targets_json = t.map_json;
    // Replaces the id read from the request, so the rights checks and the stored columns use the
    // normalized target.
    target_id = t.legacy_id;
  }

  // Servers and test targets of a restricted user stay within the user's list.
  if (!caller.is_admin && caller.allowed_servers.is_array() && !caller.allowed_servers.empty()) {
    // An entry that is a boolean or not a number is collected as an empty id, which the loop below
    // answers with 403 for a restricted caller.
    std::vector<std::optional<std::int64_t>> named;
    for (const auto& s : servers) named.push_back(s.is_boolean() ? std::nullopt : json_to_int(s));
    if (target_id) named.push_back(target_id);
    if (targets_json) {
      // The map is read back from the very text that will be stored, so the targets checked are
      // the ones a later reader of the column gets.
      const TargetMap stored = parse_test_target_servers_map(PlanJson(*targets_json));
      for (const auto& entry : stored.entries()) named.push_back(entry.second);
    }
    for (const auto& id : named)
      if (!id || !id_listed(caller.allowed_servers, *id)) return refuse(403, "Brak uprawnień do wybranego serwera.");
  }
  // So does every database entry, with the server a run would take it from.
  if (!plan_databases_allowed(all_databases ? PlanJson("all") : databases,
                              servers.empty() || servers.front().is_boolean() ? std::nullopt : json_to_int(servers.front()),
                              caller))
    return refuse(403, "Brak uprawnień do wybranego serwera.");
  // And every test database a test restore would drop and fill, on its
  // target server, as a test database made by hand.
  if (test_restore) {
    const TargetMap targets = parse_test_target_servers_map(targets_json ? PlanJson(*targets_json) : PlanJson(nullptr),
                                                            target_id ? PlanJson(*target_id) : PlanJson(nullptr));
    // Uses the same fallback as the stored test_db_suffix column below; if the two differed, the
    // rights would be checked for other database names than the plan holds.
    const std::string suffix = json_truthy(test_db_suffix) ? test_db_suffix.get<std::string>() : "_test";
    if (!plan_test_databases_allowed(
            all_databases ? PlanJson("all") : databases,
            servers.empty() || servers.front().is_boolean() ? std::nullopt : json_to_int(servers.front()), targets,
            suffix, caller, engine_of))
      return refuse(403, "Brak uprawnień do wybranego serwera.");
  }

  // R10: a manual verification needs its backup point.
  if (test_restore && schedule.is_string() && schedule.get_ref<const std::string&>() == "manual" &&
      selection == "specific" && !json_truthy(test_backup_point))
    return refuse(400, "Wybierz datę i godzinę kopii dla ręcznej weryfikacji");

  // A scheduled plan must name a time and day that exist.
  if (auto refusal = schedule_refusal(schedule, schedule_time, schedule_weekday, schedule_day))
    return refuse(400, *refusal);
  // A typed cron text sets the schedule itself.
  std::optional<TypedSchedule> typed;
  // The text is taken from schedule_cron only for this schedule type; in other types that member
  // is ignored.
  if (schedule.is_string() && schedule.get_ref<const std::string&>() == "cron") {
    const PlanJson text = member_or(body, "schedule_cron", "");
    if (!text.is_string()) return invalid("schedule_cron");
    auto result = schedule_from_cron_text(core::trim(text.get_ref<const std::string&>()));
    if (!result.schedule) return refuse(400, result.refusal);
    // Once set, this takes precedence for both schedule_cron and schedule_type, so the stored type
    // is the one derived from the text.
    typed = std::move(result.schedule);
  }

  // R11: roles only with PostgreSQL.
  const std::set<std::string> engines = engines_for_server_ids(servers, engine_of);
  bool roles = json_truthy(include_roles);
  // Without a PostgreSQL server the flag is dropped silently instead of refused. This comes before
  // the rights check, so a narrowed caller who ticks roles on other engines is not turned away for
  // it.
  if (roles && !engines.contains("postgresql") && !engines.contains("postgres") && !engines.contains("pg")) roles = false;
  // Roles are a whole server's work (a dump holds its roles' password
  // hashes): a caller whose databases are narrowed may not take them along,
  // as a backup of the server refuses them to such a user.
  if (roles && !caller.is_admin && databases_narrowed(caller)) return refuse(403, "Brak uprawnień do wybranego serwera.");

  // R12: derived columns.
  PlanColumns c;
  // Anything but the exact text "simple", a null included, is counted by the daily, monthly and
  // yearly members.
  const bool simple = retention.is_string() && retention.get_ref<const std::string&>() == "simple";
  if (simple) {
    const auto value = retention_member(retention_config, "value", 30);
    if (!value) return invalid("retention_config");
    c.retention_days = std::to_string(*value);
  } else {
    const auto daily = retention_member(retention_config, "daily", 7);
    const auto monthly = retention_member(retention_config, "monthly", 12);
    const auto yearly = retention_member(retention_config, "yearly", 3);
    if (!daily || !monthly || !yearly) return invalid("retention_config");
    // A month counts as 30 days and a year as 365, so the defaults give 7 + 12 * 30 + 3 * 365 =
    // 1462. The sum is done in 128 bits because large 64-bit members would overflow once
    // multiplied.
    c.retention_days = int128_text(static_cast<__int128>(*daily) + static_cast<__int128>(*monthly) * 30 +
                                   static_cast<__int128>(*yearly) * 365);
  }
  c.name = name;
  // The single id columns hold the first list element, while the complete lists go into
  // servers_json and repositories_json. The order of the request therefore matters: the first
  // server is also the default for database entries without a prefix.
  c.server_id = text_of_optional(servers.front());
  c.repository_id = text_of_optional(repositories.front());
  // Stored as the bare word, not as a JSON string; stored_plan_within_rights compares the column
  // with exactly that word before it tries to parse a list.
  c.databases_json = all_databases ? std::string("all") : core::python_json_dump(databases, true);
  c.schedule_cron = typed ? std::optional<std::string>(typed->schedule_cron)
                          : generate_cron_from_schedule(schedule, schedule_time, schedule_weekday, schedule_day);
  c.servers_json = core::python_json_dump(servers, true);
  c.repositories_json = core::python_json_dump(repositories, true);
  // Keeps the retention type and settings as they were sent, beside the single day count in
  // retention_days, which no longer shows how it was made up.
  PlanJson retention_doc = PlanJson::object();
  retention_doc["type"] = retention;
  retention_doc["config"] = retention_config;
  c.retention_config_json = core::python_json_dump(retention_doc, true);
  c.schedule_type = typed ? std::optional<std::string>(typed->schedule_type) : text_of_optional(schedule);
  c.send_email_report = send_email;
  c.send_gotify_report = send_gotify;
  c.include_roles_backup = roles;
  c.plan_mode = text_of_optional(plan_mode);
  c.test_target_server_id = target_id;
  c.test_db_suffix = json_truthy(test_db_suffix) ? test_db_suffix.get<std::string>() : "_test";
  c.test_cleanup = json_truthy(test_cleanup);
  c.test_backup_selection = selection;
  if (json_truthy(test_backup_point)) c.test_backup_point = test_backup_point.get<std::string>();
  c.test_target_servers_json = targets_json;
  // Runs last because it measures the derived values, such as a generated cron text, which do not
  // exist while the request members are being checked.
  if (auto refused = refuse_too_long(c)) return *refused;
  PlanRulesResult ok;
  ok.columns = std::move(c);
  return ok;
}

}  // namespace quorvane::plans
