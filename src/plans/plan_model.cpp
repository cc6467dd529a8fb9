/*
 * Turns one database row, all cells as text, into the JSON record the plan editor loads. The
 * statement, the Col indexes and StoredPlanRow form one contract: a cell is found by position
 * alone. build_plan_record first reads the single ids, because the server list, the repository
 * list and the test targets fall back on them, then settles databases and retention, and takes the
 * schedule from schedule_fields_from_cron. The engine lookup is used only when no per-engine test
 * targets are stored. Apart from a broken server or repository list, which throws, unreadable
 * cells end in a default.
 */
#include "plans/plan_model.hpp"

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace quorvane::plans {

// The order of the columns must stay that of Col, and their number that of StoredPlanRow. The
// COALESCE defaults are repeated as fallbacks in build_plan_record, so a change to one needs the
// other.
const char* const kPlanReadSql =
    "SELECT id, name, server_id, repository_id, databases_json, schedule_cron, retention_days, servers_json, "
    "repositories_json, schedule_type, retention_config_json, COALESCE(send_email_report, true), "
    "COALESCE(send_gotify_report, false), COALESCE(enabled, true), COALESCE(include_roles_backup, false), "
    "COALESCE(plan_mode, 'backup'), test_target_server_id, COALESCE(test_db_suffix, '_test'), "
    "COALESCE(test_cleanup, true), COALESCE(test_backup_selection, 'latest'), test_backup_point, "
    "test_target_servers_json FROM backup_plans WHERE id=$1";

namespace {

// Positions in the select list, counted from 0 (kId) to 21 (kTestTargetServersJson). A new column
// needs its name at the same place here and a wider StoredPlanRow.
enum Col {
  kId, kName, kServerId, kRepositoryId, kDatabasesJson, kScheduleCron, kRetentionDays, kServersJson,
  kRepositoriesJson, kScheduleType, kRetentionConfigJson, kSendEmail, kSendGotify, kEnabled, kIncludeRoles,
  kPlanMode, kTestTargetServerId, kTestDbSuffix, kTestCleanup, kTestBackupSelection, kTestBackupPoint,
  kTestTargetServersJson
};

// PostgreSQL writes booleans as "t" and "f" in text form; a text other than "t" or "true" reads as
// false, and the fallback serves NULL alone.
bool pg_bool(const std::optional<std::string>& v, bool fallback) {
  if (!v) return fallback;
  return *v == "t" || *v == "true";
}

// A cell that is not an integer is kept as text, so a caller has to check the JSON type before
// taking a number from it.
PlanJson pg_int(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  if (const auto n = core::parse_python_int(*v)) return *n;
  return *v;
}

// A stored 0 counts as no id, just like NULL.
bool present_id(const PlanJson& v) { return !v.is_null() && !(v.is_number() && v.get<std::int64_t>() == 0); }

// The decoded list column, or the single-id column as a list, or [].
PlanJson id_list(const std::optional<std::string>& json_text, const PlanJson& single) {
  // A stored "[]" is returned as an empty list; the single id steps in only when the column is
  // NULL or empty.
  if (json_text && !json_text->empty()) return core::read_ordered_json_or_throw(*json_text, "repositories_json");
  if (present_id(single)) return PlanJson::array({single});
  return PlanJson::array();
}

std::string two_digits(const std::string& field) { return field.size() == 1 ? "0" + field : field; }

std::string text_or(const std::optional<std::string>& v, const char* fallback) {
  return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace

// The defaults go in first, so an early return still gives a complete record. "30 2 * * 4" gives
// "02:30", weekday 4 and day 1.
PlanJson schedule_fields_from_cron(const std::optional<std::string>& cron) {
  PlanJson out = PlanJson::object();
  out["schedule_time"] = "02:00";
  out["schedule_weekday"] = 0;
  out["schedule_day"] = 1;
  if (!cron || cron->empty()) return out;
  const auto fields = core::split_whitespace(*cron);
  // Cron puts the minute before the hour, so the fields are swapped here.
  if (fields.size() >= 2) out["schedule_time"] = two_digits(fields[1]) + ":" + two_digits(fields[0]);
  if (fields.size() >= 5) {
    if (fields[4] != "*") {
      const auto n = core::parse_python_int(fields[4]);
      if (!n) return out;
      out["schedule_weekday"] = *n;
    }
    if (fields[2] != "*") {
      const auto n = core::parse_python_int(fields[2]);
      if (!n) return out;
      out["schedule_day"] = *n;
    }
  }
  return out;
}

PlanJson build_plan_record(const StoredPlanRow& row, const EngineLookup& engine_of) {
  const PlanJson server_id = pg_int(row[kServerId]);
  const PlanJson repository_id = pg_int(row[kRepositoryId]);
  const PlanJson target_id = pg_int(row[kTestTargetServerId]);
  const PlanJson servers = id_list(row[kServersJson], server_id);

  // Test targets: the stored map, else the legacy target over the servers' engines.
  TargetMap targets = parse_test_target_servers_map(
      row[kTestTargetServersJson] ? PlanJson(*row[kTestTargetServersJson]) : PlanJson(nullptr), target_id);
  // Without the default entry, a map that held nothing else counts as empty and is filled from the
  // servers' engines below.
  targets.erase(kDefaultTargetKey);
  // The legacy target is given to each engine found among the servers: target 7 with servers of
  // two engines yields two entries, both 7. The integer check protects the get below, since pg_int
  // may have returned a text.
  if (targets.empty() && present_id(target_id) && target_id.is_number_integer() && json_truthy(servers)) {
    const PlanJson ids = servers.is_array() ? servers : PlanJson::array();
    for (const std::string& engine : engines_for_server_ids(ids, engine_of)) targets.set(engine, target_id.get<std::int64_t>());
  }

  const PlanJson repositories = id_list(row[kRepositoriesJson], repository_id);

  std::string db_scope = "all";
  PlanJson databases = PlanJson::array();
  // The column holds either the bare word "all" or a JSON document. Text that does not decode
  // leaves the scope at "all", whereas a decoded "[]" gives "selected" with no databases.
  if (row[kDatabasesJson] && !row[kDatabasesJson]->empty() && *row[kDatabasesJson] != "all") {
    if (auto decoded = core::read_ordered_json(*row[kDatabasesJson])) {
      databases = std::move(*decoded);
      db_scope = "selected";
    }
  }

  PlanJson retention = "simple";
  PlanJson retention_config = PlanJson::object();
  if (row[kRetentionConfigJson] && !row[kRetentionConfigJson]->empty()) {
    const PlanJson doc = core::read_ordered_json(*row[kRetentionConfigJson]).value_or(PlanJson());
    if (doc.is_object()) {
      // doc is const, and operator[] on a const JSON value must not be given a missing key, hence
      // the contains checks.
      retention = doc.contains("type") ? doc["type"] : PlanJson("simple");
      retention_config = doc.contains("config") ? doc["config"] : PlanJson::object();
    }
  }
  // Null, an empty object and falsy values such as 0 or "" all mean no usable configuration. The
  // kind is reset together with it, so the pair stays consistent: retention_days 14 gives simple
  // retention of 14 days, and NULL or 0 gives 30.
  if (retention_config.is_null() || (retention_config.is_object() && retention_config.empty()) ||
      (!retention_config.is_object() && !json_truthy(retention_config))) {
    retention = "simple";
    const PlanJson days = pg_int(row[kRetentionDays]);
    retention_config = {{"type", "days"}, {"value", json_truthy(days) ? days : PlanJson(30)}};
  }

  // PlanJson keeps insertion order, so the order of these assignments is the order of the members
  // in the record.
  PlanJson plan = PlanJson::object();
  plan["id"] = pg_int(row[kId]);
  plan["name"] = row[kName].value_or("");
  plan["servers"] = servers;
  plan["repositories"] = repositories;
  plan["db_scope"] = db_scope;
  plan["databases"] = databases;
  plan["schedule"] = text_or(row[kScheduleType], "manual");
  const PlanJson schedule = schedule_fields_from_cron(row[kScheduleCron]);
  plan["schedule_time"] = schedule["schedule_time"];
  plan["schedule_weekday"] = schedule["schedule_weekday"];
  plan["schedule_day"] = schedule["schedule_day"];
  plan["retention"] = retention;
  plan["retention_config"] = retention_config;
  plan["send_email_report"] = pg_bool(row[kSendEmail], true);
  plan["send_gotify_report"] = pg_bool(row[kSendGotify], false);
  plan["include_roles_backup"] = pg_bool(row[kIncludeRoles], false);
  plan["enabled"] = pg_bool(row[kEnabled], true);
  plan["plan_mode"] = text_or(row[kPlanMode], "backup");
  plan["test_target_server_id"] = target_id;
  plan["test_target_servers"] = targets.to_json();
  plan["test_db_suffix"] = text_or(row[kTestDbSuffix], "_test");
  plan["test_cleanup"] = pg_bool(row[kTestCleanup], true);
  plan["test_backup_selection"] = text_or(row[kTestBackupSelection], "latest");
  plan["test_backup_point"] = row[kTestBackupPoint] ? PlanJson(*row[kTestBackupPoint]) : PlanJson(nullptr);
  return plan;
}

}  // namespace quorvane::plans
