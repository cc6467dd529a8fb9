// Words for the internal codes that pages show.
//
// Audit actions, operation kinds, backup-alert kinds, recovery-score details
// and report-layout keys are codes that scripts, filters and exports read;
// a page shows each as its label in the page language, from the translation
// table. A code without a label of its own is shown as words (underscores
// as blanks, first letter capital), never as the bare code.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::web {

// ---- Functions ----

// An audit-log action ("login_failed", "roles_dump" ...).
std::string audit_action_text(std::string_view lang, std::string_view action);

// An operation's kind ("backup", "server_backup", "plan", "test_restore_plan" ...).
std::string operation_kind_text(std::string_view lang, std::string_view kind);

// A backup alert's kind ("stale", "size_drop", "zero_size").
std::string alert_kind_text(std::string_view lang, std::string_view kind);

// An alert level ("critical", "warning").
std::string alert_level_text(std::string_view lang, std::string_view level);

// The detail of a recovery-score factor: "no_backup_data", "never",
// "age_days=<n>", "on", "off", "errors=<n>", "s3", "local_only",
// "critical=<a>,warning=<b>,penalty=<p>".
std::string score_detail_text(std::string_view lang, std::string_view detail);

// A report-layout key: the common flags ("show_logo" ...) and the report
// kinds ("backup", "test_restore", "migration", "upload", "decrypt").
std::string report_layout_text(std::string_view lang, std::string_view key);

// The code as words: "backup_key_view" gives "Backup key view".
std::string code_as_words(std::string_view code);

}  // namespace quorvane::web
