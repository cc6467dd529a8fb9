// Words for internal codes.
#include "web/code_labels.hpp"

#include <map>
#include <optional>

#include "core/text.hpp"
#include "web/page_texts.hpp"

namespace quorvane::web {

namespace {

using Labels = std::map<std::string, std::string, std::less<>>;

// The label of `code` in `labels` in the page language; the code as words
// when it has none.
std::string label_of(const Labels& labels, std::string_view lang, std::string_view code) {
  // The transparent std::less<> in Labels lets find take the string_view directly, so a lookup
  // builds no temporary std::string.
  const auto it = labels.find(code);
  // This branch never calls page_text, so a code without a label reads the same in every page
  // language: "disk_full" becomes "Disk full".
  if (it == labels.end()) return code_as_words(code);
  // The English label doubles as the lookup text given to page_text, so rewording a label in one
  // of the maps also changes which translation is looked up.
  return page_text(lang, it->second);
}

// The number after "<name>=" in `text`, as written (digits only).
std::optional<std::string> number_after(std::string_view text, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  const auto at = text.find(prefix);
  // The name has to open the text or follow a comma, so the tail of a longer name does not count:
  // looking for "days" in "age_days=3" finds a match after "_" and is refused. Only the first
  // occurrence is tested.
  if (at == std::string_view::npos || (at > 0 && text[at - 1] != ',')) return std::nullopt;
  std::string digits;
  // Reading stops at the first character that is not a digit, so "critical=2,warning=5" gives "2"
  // for critical. The digits stay text, which means a long number cannot overflow.
  for (std::size_t i = at + prefix.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  if (digits.empty()) return std::nullopt;
  return digits;
}

}  // namespace

std::string code_as_words(std::string_view code) {
  std::string out = core::replace_all(std::string(code), "_", " ");
  // The range test limits the arithmetic to ASCII small letters; a leading digit, capital or
  // multi-byte character stays as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string audit_action_text(std::string_view lang, std::string_view action) {
  // Keys are matched exactly and must equal the action text given to log_audit, such as
  // "role_change" or "permission_change". The map is built once, on the first call.
  static const Labels labels = {
      {"login", "Sign-in"},
      {"login_failed", "Failed sign-in"},
      {"login_failed_rate_limit", "Sign-in refused (too many attempts)"},
      {"logout", "Sign-out"},
      {"backup", "Backup"},
      {"backup_server", "Server backup"},
      {"backup_key_view", "Backup key viewed"},
      {"delete", "Deletion"},
      {"delete_backups", "Backups deleted"},
      {"download_backup", "Backup downloaded"},
      {"download_backup_ozk", "Encrypted backup downloaded"},
      {"download_backup_prepare", "Backup download prepared"},
      {"migrate", "Migration"},
      {"password_change", "Password change"},
      {"permission_change", "Permission change"},
      {"repo_delete", "Repository deleted"},
      {"repo_update", "Repository changed"},
      {"restore", "Restore"},
      {"restore_all", "Restore of all databases"},
      {"role_change", "Role change"},
      {"roles_dump", "Roles dump"},
      {"roles_migrate", "Roles migration"},
      {"roles_restore", "Roles restore"},
      {"setup_unlock_failed", "Setup unlock failed"},
      {"setup_unlock_ok", "Setup unlocked"},
      {"setup_unlock_required", "Setup unlock required"},
      {"upload_backup_extract", "Uploaded backup unpacked"},
      {"upload_backup_restore", "Uploaded backup restored"},
      {"update", "Update"},
      {"user_block", "User blocked"},
      {"user_create", "User created"},
  };
  return label_of(labels, lang, action);
}

std::string operation_kind_text(std::string_view lang, std::string_view kind) {
  static const Labels labels = {
      {"backup", "Backup"},           {"server_backup", "Server backup"}, {"plan", "Backup plan"},
      {"restore", "Restore"},         {"restore_date", "Restore of a date"}, {"migration", "Migration"},
      {"test_restore", "Test restore"}, {"upload", "Upload"},           {"decrypt", "Decryption"},
      {"test_restore_plan", "Test restore plan"},
  };
  return label_of(labels, lang, kind);
}

std::string alert_kind_text(std::string_view lang, std::string_view kind) {
  static const Labels labels = {
      {"stale", "No recent backup"}, {"size_drop", "Backup size dropped"}, {"zero_size", "Empty backup"}};
  return label_of(labels, lang, kind);
}

std::string alert_level_text(std::string_view lang, std::string_view level) {
  static const Labels labels = {{"critical", "Critical"}, {"warning", "Warning"}};
  return label_of(labels, lang, level);
}

std::string score_detail_text(std::string_view lang, std::string_view detail) {
  static const Labels fixed = {{"no_backup_data", "No backup data"},
                               {"never", "Never"},
                               {"on", "Enabled"},
                               {"off", "Disabled"},
                               {"s3", "S3 repository"},
                               {"local_only", "Local repositories only"}};
  // The test comes before label_of because label_of answers for unknown codes too: without it
  // "age_days=3" would come back as plain words and never reach the number patterns below.
  if (fixed.find(detail) != fixed.end()) return label_of(fixed, lang, detail);
  if (const auto days = number_after(detail, "age_days")) {
    // A backup aged zero days gets its own word; "age_days=12" goes on to the next line and fills
    // {days} with "12".
    if (*days == "0") return page_text(lang, "Today");
    return page_text(lang, "{days} days ago", {{"days", *days}});
  }
  // A detail that starts with "errors=" but has no digits after it falls through and ends as words
  // at the bottom.
  if (detail.rfind("errors=", 0) == 0) {
    if (const auto n = number_after(detail, "errors")) return page_text(lang, "Errors: {count}", {{"count", *n}});
  }
  const auto critical = number_after(detail, "critical");
  const auto warning = number_after(detail, "warning");
  const auto penalty = number_after(detail, "penalty");
  // All three numbers are needed. "critical=1,warning=2,penalty=15" fills the sentence, while
  // "critical=1,warning=2" alone is shown as "Critical=1,warning=2".
  if (critical && warning && penalty)
    return page_text(lang, "Critical: {critical}, warnings: {warning}, penalty: {penalty}",
                     {{"critical", *critical}, {"warning", *warning}, {"penalty", *penalty}});
  return code_as_words(detail);
}

std::string report_layout_text(std::string_view lang, std::string_view key) {
  // Layout flags and report kinds share this one map, so a new flag must not reuse the name of a
  // kind.
  static const Labels labels = {
      {"show_logo", "Logo"},
      {"show_header_text", "Header text"},
      {"show_generated_at", "Time of generation"},
      {"show_retention_footer", "Retention note in the footer"},
      {"backup", "Backup"},
      {"test_restore", "Test restore"},
      {"migration", "Migration"},
      {"upload", "Upload"},
      {"decrypt", "Decryption"},
      {"restore", "Restore"},
  };
  return label_of(labels, lang, key);
}

}  // namespace quorvane::web
