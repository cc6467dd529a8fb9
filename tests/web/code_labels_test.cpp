// Words for the internal codes the pages show, in both languages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/code_labels.hpp"

namespace quorvane::web {
namespace {

// Each row of this table pairs the text a label function returned with the words a page should
// show, once in English and once in Polish. The functions are called while the table is built, so
// the loop afterwards only compares strings. The two halves of a row are independent and may use
// different codes, as where show_logo is checked in English and show_header_text in Polish. The
// closing checks try the plain conversion of a code into words on its shortest inputs.
struct LabelCase {
  std::string shown_en, shown_pl, expected_en, expected_pl;
};

TEST(CodeLabels, CodesReadAsWordsInBothLanguages) {
  // Some score details carry numbers that are placed into the text: "errors=2" becomes "Errors:
  // 2", and the three pairs of "critical=1,warning=2,penalty=25" end up in one sentence. An age of
  // 0 days is a case of its own and reads "Today".
  const std::vector<LabelCase> cases = {
      {audit_action_text("en", "login_failed"), audit_action_text("pl", "login_failed"), "Failed sign-in",
       "Nieudane logowanie"},
      {audit_action_text("en", "backup_key_view"), audit_action_text("pl", "backup_key_view"), "Backup key viewed",
       "Wyświetlenie klucza kopii"},
      {audit_action_text("en", "roles_dump"), audit_action_text("pl", "roles_dump"), "Roles dump", "Zrzut ról"},
      {operation_kind_text("en", "server_backup"), operation_kind_text("pl", "server_backup"), "Server backup",
       "Kopia serwera"},
      {operation_kind_text("en", "plan"), operation_kind_text("pl", "plan"), "Backup plan", "Plan kopii zapasowych"},
      {operation_kind_text("en", "test_restore_plan"), operation_kind_text("pl", "test_restore_plan"),
       "Test restore plan", "Plan testowego przywracania"},
      {alert_kind_text("en", "size_drop"), alert_kind_text("pl", "size_drop"), "Backup size dropped",
       "Spadek rozmiaru kopii"},
      {report_layout_text("en", "show_logo"), report_layout_text("pl", "show_header_text"), "Logo", "Tekst nagłówka"},
      {report_layout_text("en", "test_restore"), report_layout_text("pl", "migration"), "Test restore", "Migracja"},
      {score_detail_text("en", "no_backup_data"), score_detail_text("pl", "no_backup_data"), "No backup data",
       "Brak danych o kopiach"},
      {score_detail_text("en", "never"), score_detail_text("pl", "local_only"), "Never", "Tylko repozytoria lokalne"},
      {score_detail_text("en", "age_days=0"), score_detail_text("pl", "age_days=3"), "Today", "3 dni temu"},
      {score_detail_text("en", "errors=2"), score_detail_text("pl", "errors=0"), "Errors: 2", "Błędy: 0"},
      {score_detail_text("en", "critical=1,warning=2,penalty=25"),
       score_detail_text("pl", "critical=0,warning=0,penalty=0"), "Critical: 1, warnings: 2, penalty: 25",
       "Krytyczne: 0, ostrzeżenia: 0, kara: 0"},
      // A code without a label of its own still reads as words.
      {audit_action_text("en", "user_unblock"), score_detail_text("pl", "weird_value"), "User unblock", "Weird value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown_en, c.expected_en);
    EXPECT_EQ(c.shown_pl, c.expected_pl);
  }
  // An empty code must come back empty, since there is no first letter to raise.
  EXPECT_EQ(code_as_words(""), "");
  EXPECT_EQ(code_as_words("x"), "X");
}

}  // namespace
}  // namespace quorvane::web
