// Plan requests: the rules that turn the plan editor's JSON into a row.
//
// Plan creation and plan update take the whole plan JSON, apply the request
// rules in a fixed order (the first failing rule answers, nothing is
// stored) and derive the twenty columns of `backup_plans` that a plan
// definition fills. The rules read server engines through an EngineLookup
// and never touch the plan table themselves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plans/plan_model_values.hpp"
#include "plans/test_targets.hpp"

namespace quorvane::plans {

// The twenty plan columns in the order the statements bind them, each as
// the text bound to its parameter (nothing for NULL).
struct PlanColumns {
  std::string name;
  std::optional<std::string> server_id;
  std::optional<std::string> repository_id;
  std::string databases_json;
  std::optional<std::string> schedule_cron;
  std::optional<std::string> retention_days;
  std::string servers_json;
  std::string repositories_json;
  std::string retention_config_json;
  std::optional<std::string> schedule_type;
  bool send_email_report = true;
  bool send_gotify_report = false;
  bool include_roles_backup = false;
  std::optional<std::string> plan_mode;
  std::optional<std::int64_t> test_target_server_id;
  std::string test_db_suffix = "_test";
  bool test_cleanup = true;
  std::string test_backup_selection = "latest";
  std::optional<std::string> test_backup_point;
  std::optional<std::string> test_target_servers_json;

  // The values in column order, NULL as nothing.
  std::vector<std::optional<std::string>> values() const;
};

// The column names in binding order.
const std::vector<std::string>& plan_column_names();

enum class PlanWrite { create, update };

// What the rules know of the caller.
struct PlanCaller {
  std::string lang;             // language of messages of the target rules
  bool is_admin = true;         // administrators may name any server
  PlanJson allowed_servers;     // the user's allowed_servers (null: none set)
  PlanJson allowed_databases;   // the user's allowed_databases (null: none set)
};

struct PlanRulesResult {
  std::optional<PlanColumns> columns;  // set when every rule passed
  int status = 200;                    // 400 or 403 on a refusal
  std::string error;                   // the refusal text
};

// ---- Functions ----

// Applies the request rules to `body` (creation, or update with its own
// report-flag rule) and derives the columns.
PlanRulesResult apply_plan_rules(const PlanJson& body, PlanWrite mode, const PlanCaller& caller,
                                 const EngineLookup& engine_of);

// Whether every (server, database) pair that a run of the plan would expand
// from `databases` (a list of "sid:db" or "db" entries, or the text "all")
// stays within the caller's allowed_servers and allowed_databases. An entry
// without a readable server prefix belongs to `default_server`, as at run
// time. "all" passes only a caller whose databases are not restricted.
// Administrators pass always; an allowed_databases that is not a list
// grants nothing.
bool plan_databases_allowed(const PlanJson& databases, std::optional<std::int64_t> default_server,
                            const PlanCaller& caller);

// Whether the caller may have a test database made from `source_db` of
// `source_server` as `test_db` on `target_server`: both names pass the
// caller's database rights on their servers, and both servers its server
// list, as a test database made by hand asks (the source's backup is read,
// the test database dropped and filled). Administrators pass always.
bool test_database_allowed(const std::string& source_db, std::optional<std::int64_t> source_server,
                           const std::string& test_db, std::optional<std::int64_t> target_server,
                           const PlanCaller& caller);

// Whether every test database a test-restore run of the plan would make
// passes test_database_allowed: each database entry (read as the run reads
// it, `default_server` for an entry without a server) with `suffix` (the
// run's "_test" when blank) on the target of its server's engine in
// `targets`, and every target server on the caller's server list. "all"
// passes only a caller whose databases are not narrowed.
bool plan_test_databases_allowed(const PlanJson& databases, std::optional<std::int64_t> default_server,
                                 const TargetMap& targets, const std::string& suffix, const PlanCaller& caller,
                                 const EngineLookup& engine_of);

// The columns of a stored plan that say what it reads, makes, drops or fills.
struct StoredPlanReach {
  std::optional<std::string> server_id, servers_json, databases_json, test_target_server_id, test_target_servers_json;
  std::string plan_mode = "backup";
  std::string test_db_suffix = "_test";
  bool include_roles_backup = false;
};

// Whether a run of the stored plan stays within the caller's rights: every
// server it names (its server, its list, its test targets) on the caller's
// server list, every database entry within the caller's database rights,
// every test database of a test-restore plan within them too
// (plan_test_databases_allowed), and roles only for a caller whose
// databases are not narrowed. A list that cannot be read reaches beyond.
bool stored_plan_within_rights(const StoredPlanReach& plan, const PlanCaller& caller, const EngineLookup& engine_of);

}  // namespace quorvane::plans
