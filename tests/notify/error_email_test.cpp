// Report and error e-mail: parameter resolution and the failures that end
// the call before any connection.
#include "notify/error_email.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appdb/appdb_test_support.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace quorvane::notify {
namespace {

// Gives each test a fresh configuration with a complete mail set-up except for the password, so a
// saved setting can be told from its configured fallback by the value that comes out.
class ErrorEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::detail::reset_for_tests();
    config::set("SMTP_SERVER", "mail.config.test");
    config::set("SMTP_PORT", "25");
    config::set("EMAIL_FROM", "from@config.test");
    config::set("EMAIL_TO", "to@config.test");
    // The spaces are deliberate: the login taken from the configuration has to be trimmed as well.
    config::set("EMAIL_USER", "  config-user  ");
    config::set("EMAIL_PASS", "");
    capture_ = std::make_unique<core::LogCapture>();
  }
  void TearDown() override {
    capture_.reset();
    appdb::detail::reset_runtime_settings();
    config::detail::reset_for_tests();
  }
  std::unique_ptr<core::LogCapture> capture_;
};

TEST_F(ErrorEmailTest, ParametersFromSettingsElseConfiguration) {
  struct Case {
    std::string name;
    appdb::RuntimeSettingsTable saved;
    ErrorEmailParameters expected;
  };
  // Expected values run server, port, sender, recipients, login, password, whether a password
  // setting was saved, CA file. A blank login falls back to the configured one, and so does port
  // "0", which gives 25. A blank password still counts as saved, while the placeholder marker
  // counts as not saved.
  const std::vector<Case> cases = {
      {"nothing saved",
       {},
       {"mail.config.test", "25", "from@config.test", "to@config.test", "config-user", "", false, ""}},
      {"saved values, login and password trimmed",
       {{"smtp_server", "mail.saved.test"}, {"smtp_port", "587"}, {"email_from", "f@s.test"},
        {"email_to", "a@x.test, b@x.test"}, {"email_user", " u "}, {"email_pass", " p "}},
       {"mail.saved.test", "587", "f@s.test", "a@x.test, b@x.test", "u", "p", true, ""}},
      {"blank login and password settings",
       {{"email_user", "   "}, {"email_pass", "   "}},
       {"mail.config.test", "25", "from@config.test", "to@config.test", "config-user", "", true, ""}},
      {"password neither saved nor configured (the runtime default is the marker)",
       {{"email_pass", config::SECRET_PLACEHOLDER}},
       {"mail.config.test", "25", "from@config.test", "to@config.test", "config-user", "", false, ""}},
      {"saved port zero", {{"smtp_port", "0"}},
       {"mail.config.test", "25", "from@config.test", "to@config.test", "config-user", "", false, ""}},
      {"CA file for the server certificate", {{"smtp_ca_file", " /etc/qv/ca.pem "}},
       {"mail.config.test", "25", "from@config.test", "to@config.test", "config-user", "", false, "/etc/qv/ca.pem"}},
  };
  ::unsetenv("QUORV_SMTP_CA_FILE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = c.saved;
    table.emplace_back("verbose_logging", "0");
    // This replaces the table of the case before: the third case expects the configured server
    // again although the second had saved another.
    appdb::detail::set_runtime_settings(table);
    const auto p = resolve_error_email_parameters();
    EXPECT_EQ(p.server, c.expected.server);
    EXPECT_EQ(p.port, c.expected.port);
    EXPECT_EQ(p.sender, c.expected.sender);
    EXPECT_EQ(p.recipients, c.expected.recipients);
    EXPECT_EQ(p.login, c.expected.login);
    EXPECT_EQ(p.password, c.expected.password);
    EXPECT_EQ(p.password_setting_set, c.expected.password_setting_set);
    EXPECT_EQ(p.ca_file, c.expected.ca_file);
  }
}

TEST_F(ErrorEmailTest, FailuresBeforeAnyConnection) {
  // Nothing listens on this port, so the last case fails at the connection itself and no mail can
  // leave the machine.
  const std::string closed = std::to_string(qv_test::closed_local_port());
  struct Case {
    std::string name;
    appdb::RuntimeSettingsTable saved;
    std::vector<MailAttachment> attachments;
    // The beginning of the first logged line, not all of it, since the reason after it can vary.
    std::string first_line;
  };
  const appdb::RuntimeSettingsTable account = {{"smtp_server", "127.0.0.1"}, {"smtp_port", closed},
                                               {"email_user", "u"},          {"email_pass", "s3cret-pass"}};
  // Overrides values in a copy of the account. Only keys the account already has are changed;
  // another key would be dropped without notice.
  auto with = [&](appdb::RuntimeSettingsTable extra) {
    auto t = account;
    for (auto& e : extra)
      for (auto& a : t)
        if (a.first == e.first) a.second = e.second;
    return t;
  };
  // The cases before the last must fail on their own check. If one got past it, the closed port
  // would turn its message into SmtpConnectError and the prefix would not match.
  const std::vector<Case> cases = {
      {"blank password", with({{"email_pass", "  "}}), {}, "Brak loginu lub hasła SMTP w ustawieniach e-mail"},
      {"empty login", with({{"email_user", " "}}), {}, "Brak loginu lub hasła SMTP w ustawieniach e-mail"},
      {"receiving port", with({{"smtp_port", "993"}}), {},
       "Błąd SMTP: Port 993 is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or 465 (SSL) to send mail."},
      {"port that is no number", with({{"smtp_port", "smtp"}}), {}, "Błąd wysyłki e-mail: InvalidValueError: "},
      {"attachment without a name", account, {MailAttachment{"", "x", "text", "csv"}},
       "Błąd wysyłki e-mail: InvalidValueError: "},
      {"attachment without a type", account, {MailAttachment{"a.csv", "x", "", "csv"}},
       "Błąd wysyłki e-mail: InvalidValueError: "},
      {"nothing listening", account, {}, "Błąd wysyłki e-mail: SmtpConnectError: "},
  };
  // The configured login would otherwise stand in for the blank one, and the "empty login" case
  // would not lack a login.
  config::set("EMAIL_USER", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = c.saved;
    table.emplace_back("verbose_logging", "0");
    appdb::detail::set_runtime_settings(table);
    // Cleared so that lines[0] is the first line of this case.
    capture_->clear();
    EXPECT_FALSE(send_error_email("Raport", "treść", c.attachments));
    const auto lines = capture_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, core::LogLevel::error);
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].message.rfind(c.first_line, 0), 0u) << lines[0].message;
    // The password must stay out of each line, the trace included.
    for (const auto& line : lines) EXPECT_EQ(line.message.find("s3cret-pass"), std::string::npos) << line.message;
    if (c.first_line.rfind("Błąd wysyłki e-mail: ", 0) == 0) {
      EXPECT_EQ(lines.size(), 2u);  // the trace follows
    }
  }
  // The sender is blank in both places while the recipient is still configured, so one missing
  // address is enough. Login and password are blank here too, and the address message has to
  // appear all the same.
  appdb::detail::set_runtime_settings({{"email_from", ""}, {"verbose_logging", "0"}});
  config::set("EMAIL_FROM", "");
  capture_->clear();
  EXPECT_FALSE(send_error_email("Raport", "treść"));
  EXPECT_TRUE(capture_->contains("Brak adresu nadawcy lub odbiorcy w ustawieniach e-mail"));
}

TEST_F(ErrorEmailTest, FileAttachmentsCarryTheWholeFile) {
  const auto dir = core::unique_path(std::filesystem::temp_directory_path(), "qv-mail-", "");
  std::filesystem::create_directories(dir);
  // The length is given because the text holds a zero byte, at which a plain C string would end: 8
  // + 1 + 1 + 1 + 7 = 18. The space after \xff also ends the hex escape.
  const std::string bytes("%PDF-1.4\n\0\xff binary", 18);
  // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
  // file is read back.
  std::ofstream(dir / "raport.pdf", std::ios::binary) << bytes;
  const auto a = file_attachment(dir / "raport.pdf", "application", "pdf");
  EXPECT_EQ(a.filename, "raport.pdf");
  EXPECT_EQ(a.content, bytes);
  EXPECT_EQ(a.main_type + "/" + a.sub_type, "application/pdf");
  // A missing file throws instead of giving an empty attachment.
  EXPECT_THROW(file_attachment(dir / "missing.csv", "text", "csv"), core::OsError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::notify
