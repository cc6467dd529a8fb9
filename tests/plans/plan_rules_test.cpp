// The request rules of plan creation and update, and the plan read record.
#include <gtest/gtest.h>

#include <map>

#include "plans/plan_model.hpp"
#include "plans/plan_validation.hpp"

namespace quorvane::plans {
namespace {

using J = PlanJson;

// Runs request bodies through the rules for creating and updating plans, and stored rows through
// the builder of the read record. with() makes a body, rules() applies the rules to it and
// columns() unwraps an accepted result, while row_with() makes a row for the reading side. Both
// sides ask this lookup for a server's engine, so no database is needed: ids 1 and 3 are
// PostgreSQL, 4 is MySQL, 2 is SQL Server, and others are unknown. Which message a body with
// several errors gets depends on the order of the rules.
EngineLookup fake_engines() {
  // Static, so the returned function can use the map after this call has ended, without capturing
  // it.
  static const std::map<std::int64_t, std::string> engines = {{1, "postgres"}, {3, "postgres"}, {4, "mysql"},
                                                              {2, "mssql"}};
  return [](std::int64_t id) -> std::optional<std::string> {
    const auto it = engines.find(id);
    if (it == engines.end()) return std::nullopt;
    return it->second;
  };
}

// The default caller passes as an administrator, so tests of rights must set is_admin to false. An
// empty language becomes en, because some refusals are worded in the caller's language and are
// compared as exact text.
PlanRulesResult rules(const std::string& body, PlanWrite mode = PlanWrite::create, PlanCaller caller = {}) {
  if (caller.lang.empty()) caller.lang = "en";
  return apply_plan_rules(J::parse(body), mode, caller, fake_engines());
}

// A refusal is recorded as a test failure with its message, and default columns are returned so
// that the caller's comparisons can still run. ASSERT_TRUE could not be used here, as it needs a
// function that returns void.
PlanColumns columns(const std::string& body, PlanWrite mode = PlanWrite::create) {
  const auto r = rules(body, mode);
  EXPECT_TRUE(r.columns) << body << " -> " << r.error;
  return r.columns.value_or(PlanColumns{});
}

// Adds members to a body that is valid by itself, so that a refusal can come only from what was
// added. The comma is written only when there are members, since a trailing one would not parse.
std::string with(const std::string& members) {
  return R"({"name": "P", "servers": [1], "repositories": [1])" + (members.empty() ? "" : ", " + members) + "}";
}

TEST(PlanRules, RefusalsInRuleOrder) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Order matters where a body breaks several rules: a blank name is reported before the missing
  // servers, and missing servers before missing repositories. Empty bodies of either kind count as
  // no data, while a filled array is a wrong type. Server 2 is refused as a target because it is
  // SQL Server and the plan's server 1 is PostgreSQL. The long texts are one character over their
  // limits: 201, 101 and 21.
  const std::vector<Case> cases = {
      {"{}", 400, "Brak danych"},
      {"[]", 400, "Brak danych"},
      {"null", 400, "Brak danych"},
      {R"({"name": "P"})", 400, "Wybierz co najmniej jeden serwer"},
      {R"({"name": "   "})", 400, "Podaj nazwę planu"},
      {R"({"name": "P", "servers": [], "repositories": []})", 400, "Wybierz co najmniej jeden serwer"},
      {R"({"name": "P", "servers": [1]})", 400, "Wybierz co najmniej jedno repozytorium"},
      {with(R"("plan_mode": "test_restore", "schedule": "manual", "test_backup_selection": " SPECIFIC ",
               "test_target_server_id": 3)"),
       400, "Wybierz datę i godzinę kopii dla ręcznej weryfikacji"},
      {with(R"("plan_mode": "test_restore", "test_target_servers": {"postgres": 2})"), 400,
       "Test target server must be the same engine type (POSTGRES)"},
      {with(R"("schedule": "daily", "schedule_time": "25:70")"), 400, "Nieprawidłowa godzina harmonogramu (GG:MM)"},
      {with(R"("schedule": "weekly", "schedule_weekday": 7)"), 400, "Nieprawidłowy dzień tygodnia (0-6)"},
      {with(R"("schedule": "monthly", "schedule_day": 32)"), 400, "Nieprawidłowy dzień miesiąca (1-31)"},
      // Values of other JSON types are refused by name, never a failure of the server.
      {"[1]", 400, "Nieprawidłowe dane planu: body"},
      {"\"plan\"", 400, "Nieprawidłowe dane planu: body"},
      {R"({"name": 5, "servers": [1], "repositories": [1]})", 400, "Nieprawidłowe dane planu: name"},
      {R"({"name": null})", 400, "Nieprawidłowe dane planu: name"},
      {R"({"name": "P", "servers": 5, "repositories": [1]})", 400, "Nieprawidłowe dane planu: servers"},
      {R"({"name": "P", "servers": "1", "repositories": [1]})", 400, "Nieprawidłowe dane planu: servers"},
      {R"({"name": "P", "servers": [1], "repositories": {"a": 1}})", 400, "Nieprawidłowe dane planu: repositories"},
      {with(R"("retention_config": [1])"), 400, "Nieprawidłowe dane planu: retention_config"},
      {with(R"("retention_config": null)"), 400, "Nieprawidłowe dane planu: retention_config"},
      {with(R"("retention_config": {"value": "10"})"), 400, "Nieprawidłowe dane planu: retention_config"},
      {with(R"("retention": "gfs", "retention_config": {"daily": 1.5})"), 400,
       "Nieprawidłowe dane planu: retention_config"},
      {with(R"("test_backup_selection": 3)"), 400, "Nieprawidłowe dane planu: test_backup_selection"},
      {with(R"("schedule": {"a": 1})"), 400, "Nieprawidłowe dane planu: schedule"},
      {with(R"("schedule_weekday": [1])"), 400, "Nieprawidłowe dane planu: schedule_weekday"},
      {with(R"("db_scope": "selected", "databases": "1:shop")"), 400, "Nieprawidłowe dane planu: databases"},
      // Texts longer than their columns hold are refused with the limit.
      {R"({"name": ")" + std::string(201, 'n') + R"(", "servers": [1], "repositories": [1]})", 400,
       "Nazwa planu może mieć najwyżej 200 znaków."},
      {with(R"("test_db_suffix": ")" + std::string(101, 's') + "\""), 400,
       "Nieprawidłowe dane planu: test_db_suffix (najwyżej 100 znaków)"},
      {with(R"("plan_mode": ")" + std::string(21, 'm') + "\""), 400,
       "Nieprawidłowe dane planu: plan_mode (najwyżej 20 znaków)"},
      // A NUL would cut a text where it is stored: refused, never cut.
      {R"({"name": "nightly\u0000x", "servers": [1], "repositories": [1]})", 400,
       "Nazwa planu nie może zawierać znaku NUL."},
      {with(R"("test_db_suffix": "_t\u0000")"), 400, "Nieprawidłowe dane planu: test_db_suffix (znak NUL)"},
  };
  for (const auto& c : cases) {
    const auto r = rules(c.body);
    // A refused body must yield no columns, so that a caller has nothing to store by mistake.
    EXPECT_FALSE(r.columns) << c.body;
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
}

TEST(PlanRules, ANameOfTwoHundredCharactersFits) {
  std::string name;
  // Each ż is two bytes, so the name has 400 bytes but 200 characters: the limit must count
  // characters.
  for (int i = 0; i < 200; ++i) name += "ż";
  EXPECT_EQ(columns(R"({"name": ")" + name + R"(", "servers": [1], "repositories": [1]})").name, name);
}

TEST(PlanRules, DefaultsOfAMinimalBody) {
  // The blanks around the name are there to be trimmed. Everything not sent has to come from the
  // defaults checked below.
  const PlanColumns c = columns(R"({"name": " P ", "servers": [1], "repositories": [1]})");
  EXPECT_EQ(c.name, "P");
  // The single id columns hold the first entry of each list as text, next to the full lists
  // further down.
  EXPECT_EQ(c.server_id, "1");
  EXPECT_EQ(c.repository_id, "1");
  // A plan for all databases stores this bare word, not a JSON list.
  EXPECT_EQ(c.databases_json, "all");
  EXPECT_EQ(c.schedule_cron, std::nullopt);
  EXPECT_EQ(c.retention_days, "30");
  EXPECT_EQ(c.servers_json, "[1]");
  EXPECT_EQ(c.repositories_json, "[1]");
  // The stored text is compared character by character, so the spaces after colons and commas
  // count as well.
  EXPECT_EQ(c.retention_config_json, R"({"type": "simple", "config": {}})");
  EXPECT_EQ(c.schedule_type, "manual");
  EXPECT_TRUE(c.send_email_report);
  EXPECT_FALSE(c.send_gotify_report);
  EXPECT_FALSE(c.include_roles_backup);
  EXPECT_EQ(c.plan_mode, "backup");
  EXPECT_EQ(c.test_target_server_id, std::nullopt);
  EXPECT_EQ(c.test_db_suffix, "_test");
  EXPECT_TRUE(c.test_cleanup);
  EXPECT_EQ(c.test_backup_selection, "latest");
  EXPECT_EQ(c.test_backup_point, std::nullopt);
  EXPECT_EQ(c.test_target_servers_json, std::nullopt);
  // Values and column names are matched by position, so a column added to one must be added to the
  // other.
  EXPECT_EQ(c.values().size(), plan_column_names().size());
}

TEST(PlanRules, ReportFlagsOnCreateAndUpdate) {
  struct Case {
    std::string members;
    bool email_create, gotify_create, email_update, gotify_update;
  };
  // A missing member takes the default in both modes: email on, gotify off. Null does so only on
  // creation; on update it switches the email report off. The text "false" is not empty and
  // therefore counts as true, while the number 0 counts as false.
  const std::vector<Case> cases = {
      {"", true, false, true, false},
      {R"("send_email_report": null, "send_gotify_report": null)", true, false, false, false},
      {R"("send_email_report": true, "send_gotify_report": true)", true, true, true, true},
      {R"("send_email_report": false)", false, false, false, false},
      {R"("send_email_report": 0)", false, false, false, false},
      {R"("send_email_report": "false", "send_gotify_report": "false")", true, true, true, true},
  };
  for (const auto& c : cases) {
    const PlanColumns created = columns(with(c.members));
    EXPECT_EQ(created.send_email_report, c.email_create) << c.members;
    EXPECT_EQ(created.send_gotify_report, c.gotify_create) << c.members;
    // The same body goes through the update rules, so a difference between the two results can
    // come only from the mode.
    const PlanColumns updated = columns(with(c.members), PlanWrite::update);
    EXPECT_EQ(updated.send_email_report, c.email_update) << c.members;
    EXPECT_EQ(updated.send_gotify_report, c.gotify_update) << c.members;
  }
}

TEST(PlanRules, ConversionsOfSingleFields) {
  // Null switches the cleanup off, although leaving the member out keeps it on.
  EXPECT_FALSE(columns(with(R"("test_cleanup": null)")).test_cleanup);
  // Trimmed and put in lower case. No backup point is demanded here, because that rule applies to
  // plans in test_restore mode.
  EXPECT_EQ(columns(with(R"("test_backup_selection": " SPECIFIC ")")).test_backup_selection, "specific");
  // Unknown, empty and null selections are not refused but fall back to latest.
  for (const char* v : {R"("other")", R"("")", "null"})
    EXPECT_EQ(columns(with(std::string(R"("test_backup_selection": )") + v)).test_backup_selection, "latest") << v;
  EXPECT_EQ(columns(with(R"("test_target_server_id": "12")")).test_target_server_id, 12);
  EXPECT_EQ(columns(with(R"("test_target_server_id": "abc")")).test_target_server_id, std::nullopt);
  // Text must be a whole number to count, so "12.7" gives no server, while the JSON number 12.7 in
  // the next line is cut to 12.
  EXPECT_EQ(columns(with(R"("test_target_server_id": "12.7")")).test_target_server_id, std::nullopt);
  EXPECT_EQ(columns(with(R"("test_target_server_id": 12.7)")).test_target_server_id, 12);
  EXPECT_EQ(columns(with(R"("test_db_suffix": "")")).test_db_suffix, "_test");
  EXPECT_EQ(columns(with(R"("test_db_suffix": "_v")")).test_db_suffix, "_v");
  EXPECT_EQ(columns(with(R"("test_backup_point": "")")).test_backup_point, std::nullopt);
  EXPECT_EQ(columns(with(R"("test_backup_point": "2026-12-01T02:00:00")")).test_backup_point, "2026-12-01T02:00:00");
  // The first server is taken as sent, not the lowest id, and a text id is accepted like a number.
  EXPECT_EQ(columns(R"({"name": "P", "servers": ["3", 1], "repositories": [1]})").server_id, "3");
}

TEST(PlanRules, RolesOnlyWithPostgres) {
  // Servers 4 and 2 are MySQL and SQL Server, so the flag is dropped without a refusal.
  EXPECT_FALSE(columns(R"({"name": "P", "servers": [4, 2], "repositories": [1], "include_roles_backup": true})")
                   .include_roles_backup);
  // One PostgreSQL server is enough, and it need not come first in the list.
  EXPECT_TRUE(columns(R"({"name": "P", "servers": [4, 3], "repositories": [1], "include_roles_backup": true})")
                  .include_roles_backup);
  EXPECT_FALSE(columns(R"({"name": "P", "servers": [3], "repositories": [1], "include_roles_backup": 0})")
                   .include_roles_backup);
}

// Roles are a whole server's work: a caller narrowed to some databases may not
// take them along, on creation or update; a caller with every database of its
// servers, and an administrator, may.
TEST(PlanRules, RolesRefusedToACallerNarrowedToSomeDatabases) {
  PlanCaller narrowed;
  narrowed.is_admin = false;
  narrowed.allowed_databases = J::parse(R"(["shop"])");
  PlanCaller whole_servers;
  whole_servers.is_admin = false;
  whole_servers.allowed_servers = J::parse("[1]");
  // An empty list restricts nothing, so this caller is bound to server 1 but may use every
  // database on it.
  whole_servers.allowed_databases = J::array();
  // Both bodies choose the same permitted database and differ only in the roles flag, so the flag
  // alone must cause the refusal.
  const std::string with_roles = with(R"("db_scope": "selected", "databases": ["shop"], "include_roles_backup": true)");
  const std::string without_roles = with(R"("db_scope": "selected", "databases": ["shop"])");
  for (const PlanWrite mode : {PlanWrite::create, PlanWrite::update}) {
    const auto refused = rules(with_roles, mode, narrowed);
    EXPECT_FALSE(refused.columns);
    // Missing rights answer with 403, while errors in the body itself answer with 400.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error, "Brak uprawnień do wybranego serwera.");
    // Without the roles the narrowed caller may store the plan, so it is not shut out altogether.
    const auto plain = rules(without_roles, mode, narrowed);
    ASSERT_TRUE(plain.columns) << plain.error;
    EXPECT_FALSE(plain.columns->include_roles_backup);
    const auto whole = rules(with_roles, mode, whole_servers);
    ASSERT_TRUE(whole.columns) << whole.error;
    EXPECT_TRUE(whole.columns->include_roles_backup);
    const auto admin = rules(with_roles, mode);
    ASSERT_TRUE(admin.columns) << admin.error;
    EXPECT_TRUE(admin.columns->include_roles_backup);
  }
}

TEST(PlanRules, DatabasesAndRetention) {
  // An empty selection stays an empty list; turning it into all would back up every database
  // instead of none.
  EXPECT_EQ(columns(with(R"("db_scope": "selected", "databases": [])")).databases_json, "[]");
  // Only the first colon of an entry separates the server, so 1:a:b has to be kept whole. The
  // scope ALL in capitals does not discard the given list.
  EXPECT_EQ(columns(with(R"("db_scope": "ALL", "databases": ["1:shop", "1:a:b"])")).databases_json,
            R"(["1:shop", "1:a:b"])");
  EXPECT_EQ(columns(with(R"("db_scope": "selected", "databases": ["1:sklep żółw"])")).databases_json,
            R"(["1:sklep \u017c\u00f3\u0142w"])");
  EXPECT_EQ(columns(with(R"("retention_config": {"type": "count", "value": 10})")).retention_days, "10");
  const PlanColumns gfs = columns(with(R"("retention": "gfs", "retention_config": {"daily": 14, "monthly": 6, "yearly": 1})"));
  // The column needs one number of days, so months count as 30 and years as 365: 14 + 6 * 30 + 1 *
  // 365 = 559.
  EXPECT_EQ(gfs.retention_days, "559");
  EXPECT_EQ(gfs.retention_config_json, R"({"type": "gfs", "config": {"daily": 14, "monthly": 6, "yearly": 1}})");
  // The same sum over the defaults of 7 daily, 12 monthly and 3 yearly copies: 7 + 360 + 1095 =
  // 1462.
  EXPECT_EQ(columns(with(R"("retention": "gfs")")).retention_days, "1462");
}

TEST(PlanRules, SchedulesAndTestRestorePlans) {
  const PlanColumns weekly = columns(R"({"name": " P ", "servers": [1], "repositories": [1], "schedule": "weekly",
                                          "schedule_time": "23:45", "schedule_weekday": 4})");
  EXPECT_EQ(weekly.schedule_cron, "45 23 * * 4");
  EXPECT_EQ(weekly.schedule_type, "weekly");
  // A scheduled verification may leave the point to be chosen later.
  const PlanColumns scheduled = columns(with(R"("plan_mode": "test_restore", "schedule": "daily",
      "test_backup_selection": "specific", "test_target_server_id": 3)"));
  // A single target id is also stored as a map by engine. The plan's only server is PostgreSQL, so
  // server 3 is filed under postgres.
  EXPECT_EQ(scheduled.test_target_servers_json, R"({"postgres": 3})");
  EXPECT_EQ(scheduled.test_target_server_id, 3);
  // Outside test-restore mode the map is not stored and the single id stays.
  const PlanColumns backup = columns(with(R"("test_target_servers": {"postgres": 3}, "test_target_server_id": 2)"));
  EXPECT_EQ(backup.test_target_servers_json, std::nullopt);
  EXPECT_EQ(backup.test_target_server_id, 2);
}

TEST(PlanRules, RestrictedUsersNameOnlyTheirServers) {
  PlanCaller restricted;
  restricted.is_admin = false;
  // Ids appear as a number and as a text on purpose: both forms must match, in the rights and in
  // the request.
  restricted.allowed_servers = J::parse(R"([1, "3"])");
  EXPECT_TRUE(rules(R"({"name": "P", "servers": [1, "3"], "repositories": [9]})", PlanWrite::create, restricted).columns);
  // One foreign server is enough to refuse the whole plan, even next to a permitted one.
  const auto other = rules(R"({"name": "P", "servers": [1, 4], "repositories": [9]})", PlanWrite::create, restricted);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.error, "Brak uprawnień do wybranego serwera.");
  const auto target = rules(with(R"("plan_mode": "test_restore", "test_target_servers": {"postgres": 7})"),
                            PlanWrite::update, restricted);
  EXPECT_EQ(target.status, 400);  // 7 is no registered PostgreSQL server: the target rule answers first
  // Now server 3 is a valid target of the right engine but outside the caller's list, so the
  // rights rule is reached and answers.
  restricted.allowed_servers = J::parse("[1]");
  EXPECT_EQ(rules(with(R"("plan_mode": "test_restore", "test_target_server_id": 3)"), PlanWrite::create, restricted).status,
            403);
  restricted.allowed_servers = J::array();  // an empty list restricts nothing
  EXPECT_TRUE(rules(R"({"name": "P", "servers": [4], "repositories": [9]})", PlanWrite::create, restricted).columns);
}

TEST(PlanRules, DatabaseEntriesStayWithinTheCallersServersAndDatabases) {
  // Limited by server alone: any database of server 1 is allowed.
  PlanCaller servers_only;
  servers_only.is_admin = false;
  servers_only.allowed_servers = J::parse("[1]");
  // Limited by database: shopdb counts on server 1 alone, while logs has no server prefix and
  // counts on any.
  PlanCaller databases_only;
  databases_only.is_admin = false;
  databases_only.allowed_databases = J::parse(R"(["1:shopdb", "logs"])");
  // Copied after is_admin was cleared, so this caller is restricted too. The rights here are a
  // text instead of a list, which must grant nothing, unlike an empty list, which restricts
  // nothing.
  PlanCaller malformed = databases_only;
  malformed.allowed_databases = J::parse(R"("shopdb")");
  PlanCaller qualified = databases_only;
  qualified.allowed_databases = J::parse(R"(["1:shop", "eu:logs"])");
  // The list names a server that the case does not use: an administrator's lists are not applied.
  PlanCaller admin;
  admin.allowed_servers = J::parse("[9]");
  struct Case {
    const char* name;
    const PlanCaller* caller;
    const char* databases;
    // The server assumed for an entry without a readable server prefix.
    std::optional<std::int64_t> default_server;
    bool allowed;
  };
  // A prefix counts as a server only when it is a number. So x:db is a plain name on the plan's
  // server, and the right eu:logs is a plain name valid on server 3. In 2:1:shop the server is 2
  // and the database is called 1:shop, which the right to shop on server 1 does not cover.
  const std::vector<Case> cases = {
      {"prefix of another server", &servers_only, R"(["2:secretdb"])", 1, false},
      {"own prefix and plain names", &servers_only, R"(["1:a", "b"])", 1, true},
      {"plain name on a foreign default server", &servers_only, R"(["b"])", 2, false},
      {"plain name without any server", &servers_only, R"(["b"])", std::nullopt, false},
      {"unreadable prefix falls back to the plan's server", &servers_only, R"(["x:db"])", 1, true},
      {"all of a listed server", &servers_only, R"("all")", 1, true},
      {"listed pair", &databases_only, R"(["1:shopdb"])", 1, true},
      {"listed name, default server", &databases_only, R"(["shopdb"])", 1, true},
      {"listed name on another server", &databases_only, R"(["shopdb"])", 2, false},
      {"name listed without a server", &databases_only, R"(["7:logs", "logs"])", 3, true},
      {"unlisted", &databases_only, R"(["1:other"])", 1, false},
      {"all", &databases_only, R"("all")", 1, false},
      {"a number entry", &databases_only, R"([12])", 1, false},
      {"a list that is no list grants nothing", &malformed, R"(["shopdb"])", 1, false},
      {"administrators", &admin, R"(["2:secretdb"])", 1, true},
      // A qualified right is its server's database, never a name elsewhere.
      {"qualified right on its server", &qualified, R"(["1:shop"])", 2, true},
      {"qualified right as a name on another server", &qualified, R"(["2:1:shop"])", 1, false},
      {"qualified right as a name on the plan's server", &qualified, R"(["1:shop"])", std::nullopt, true},
      {"a colon name is plain", &qualified, R"(["3:eu:logs"])", 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_databases_allowed(J::parse(c.databases), c.default_server, *c.caller), c.allowed) << c.name;

  // The creation rules refuse such a plan with the server error, storing nothing.
  const auto refused = rules(R"({"name": "P", "servers": [1], "repositories": [9], "db_scope": "selected",
                                 "databases": ["1:a", "2:secretdb"]})",
                             PlanWrite::create, servers_only);
  EXPECT_FALSE(refused.columns);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error, "Brak uprawnień do wybranego serwera.");
  // No databases are named, which means all of them, and a caller limited to some databases may
  // not ask for that.
  EXPECT_EQ(rules(R"({"name": "P", "servers": [1], "repositories": [9]})", PlanWrite::update, databases_only).status,
            403);
}

// ---- The plan read record ----

StoredPlanRow row_with(std::initializer_list<std::pair<int, std::optional<std::string>>> cells) {
  // Cells are addressed by column position, so the numbers in the tests must follow the column
  // order of the stored row. Judging by the results, 2 and 3 hold the single server and
  // repository, 4 the databases, 6 the retention days, 7 the server list, 10 the retention config,
  // 16 the single target and 21 the target map.
  StoredPlanRow row;
  row[0] = "5";
  row[1] = "Nightly";
  for (const auto& [index, value] : cells) row[index] = value;
  return row;
}

TEST(PlanRead, RowWithOnlyANameGivesTheDefaults) {
  // No cell is given beyond the id and the name that row_with() fills in, so the other fields must
  // come from defaults.
  const J plan = build_plan_record(row_with({}), fake_engines());
  const J expected = J::parse(R"({
    "id": 5, "name": "Nightly", "servers": [], "repositories": [], "db_scope": "all", "databases": [],
    "schedule": "manual", "schedule_time": "02:00", "schedule_weekday": 0, "schedule_day": 1,
    "retention": "simple", "retention_config": {"type": "days", "value": 30},
    "send_email_report": true, "send_gotify_report": false, "include_roles_backup": false, "enabled": true,
    "plan_mode": "backup", "test_target_server_id": null, "test_target_servers": {}, "test_db_suffix": "_test",
    "test_cleanup": true, "test_backup_selection": "latest", "test_backup_point": null})");
  // Whole records are compared, so a field that is added, dropped or renamed fails here as well.
  EXPECT_EQ(plan, expected);
}

TEST(PlanRead, DerivedFields) {
  // Without a stored list the single server column supplies it, turned from text into a number.
  EXPECT_EQ(build_plan_record(row_with({{2, "4"}}), fake_engines())["servers"], J::parse("[4]"));
  // A stored list wins even when it is empty; the single column is used only where there is no
  // list.
  EXPECT_EQ(build_plan_record(row_with({{2, "4"}, {7, "[]"}}), fake_engines())["servers"], J::array());
  EXPECT_EQ(build_plan_record(row_with({{3, "2"}}), fake_engines())["repositories"], J::parse("[2]"));

  // An empty list means that databases were selected and none is left, which must not read back as
  // all.
  const J selected = build_plan_record(row_with({{4, "[]"}}), fake_engines());
  EXPECT_EQ(selected["db_scope"], "selected");
  EXPECT_EQ(selected["databases"], J::array());
  EXPECT_EQ(build_plan_record(row_with({{4, "all"}}), fake_engines())["db_scope"], "all");
  // An unreadable databases cell falls back to all instead of failing.
  EXPECT_EQ(build_plan_record(row_with({{4, "nope"}}), fake_engines())["db_scope"], "all");

  // Servers 1 and 2 bring two engines and the single target 9 is entered under both, although the
  // lookup does not know 9: reading does not check the target.
  const J spread = build_plan_record(row_with({{7, "[1, 2]"}, {16, "9"}}), fake_engines());
  EXPECT_EQ(spread["test_target_servers"], J::parse(R"({"mssql": 9, "postgres": 9})"));
  EXPECT_EQ(spread["test_target_server_id"], 9);
  // Without servers there are no engines to file the target under, so the map stays empty.
  EXPECT_EQ(build_plan_record(row_with({{16, "9"}}), fake_engines())["test_target_servers"], J::object());
  // A map with the key __default__ is not used as stored. It is built again from the single
  // target, which gives 9 and not 4.
  EXPECT_EQ(build_plan_record(row_with({{7, "[1]"}, {16, "9"}, {21, R"({"__default__": 4})"}}), fake_engines())
                ["test_target_servers"],
            J::parse(R"({"postgres": 9})"));

  // A gfs document with an empty config counts as no document, so the plan reads as simple, with
  // the 14 days of its column.
  const J gfs_empty = build_plan_record(row_with({{6, "14"}, {10, R"({"type": "gfs", "config": {}})"}}), fake_engines());
  EXPECT_EQ(gfs_empty["retention"], "simple");
  EXPECT_EQ(gfs_empty["retention_config"], J::parse(R"({"type": "days", "value": 14})"));
  // One period is enough to keep the type gfs, and the missing ones are not filled in.
  const J gfs = build_plan_record(row_with({{10, R"({"type": "gfs", "config": {"daily": 3}})"}}), fake_engines());
  EXPECT_EQ(gfs["retention"], "gfs");
  EXPECT_EQ(gfs["retention_config"], J::parse(R"({"daily": 3})"));

  EXPECT_EQ(build_plan_record(row_with({{15, ""}, {17, ""}, {19, ""}}), fake_engines())["plan_mode"], "backup");
  EXPECT_EQ(build_plan_record(row_with({{17, ""}}), fake_engines())["test_db_suffix"], "_test");
  EXPECT_EQ(build_plan_record(row_with({{19, ""}}), fake_engines())["test_backup_selection"], "latest");
  EXPECT_EQ(build_plan_record(row_with({{11, "f"}, {13, "f"}}), fake_engines())["enabled"], false);

  // A broken server list throws, unlike a broken databases cell, so callers must be ready for an
  // exception from this function.
  EXPECT_THROW(build_plan_record(row_with({{7, "not json"}}), fake_engines()), std::exception);
}

TEST(PlanRead, ScheduleFromCron) {
  struct Case {
    std::optional<std::string> cron;
    std::string time;
    int weekday, day;
  };
  // The defaults are 02:00, weekday 0 and day 1. A single field is too short to give a time, while
  // three fields give the time alone. In 5 7 12 * x the unreadable weekday costs the day as well:
  // it stays 1, although 12 could be read.
  const std::vector<Case> cases = {
      {"15 21 * * 4", "21:15", 4, 1}, {"0 3 31 * *", "03:00", 0, 31}, {"0 2 * * *", "02:00", 0, 1},
      {"30 14 * * *", "14:30", 0, 1}, {"5", "02:00", 0, 1},          {"5 7 1", "07:05", 0, 1},
      {"5 7 * * x", "07:05", 0, 1},   {"5 7 12 * x", "07:05", 0, 1}, {std::nullopt, "02:00", 0, 1},
      {"", "02:00", 0, 1},
  };
  for (const auto& c : cases) {
    const J f = schedule_fields_from_cron(c.cron);
    EXPECT_EQ(f["schedule_time"], c.time) << c.cron.value_or("-");
    EXPECT_EQ(f["schedule_weekday"], c.weekday) << c.cron.value_or("-");
    EXPECT_EQ(f["schedule_day"], c.day) << c.cron.value_or("-");
  }
}

}  // namespace
}  // namespace quorvane::plans
