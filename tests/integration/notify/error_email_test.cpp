// Report and error e-mail through the loopback test SMTP server (STARTTLS
// with AUTH, its own CA); received messages land as files in its folder.
#include "notify/error_email.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace quorvane::notify {
namespace {

namespace fs = std::filesystem;

// An unset variable reads as an empty string, which is what SetUp tests for; building a
// std::string straight from the null pointer getenv returns would be undefined behaviour.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One delivered message in two views: the envelope is the server's JSON record of the session
// (from, to, user, secure), and raw is the message text byte for byte.
struct Received {
  core::json envelope;
  std::string raw;
};

// Scans the mail folder for a JSON envelope whose "to" list holds the recipient, then loads the
// .eml file with the same stem. Directory order is unspecified and the first match wins, so
// callers need an address that no other message was sent to.
std::optional<Received> received_for(const std::string& recipient) {
  for (const auto& entry : fs::directory_iterator(env("QUORV_TEST_SMTP_MAILDIR"))) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    // With exceptions turned off, a file that is not valid JSON gives a discarded value and is
    // passed over on the next line instead of ending the test with a throw.
    core::json envelope = core::json::parse(in, nullptr, false);
    if (envelope.is_discarded() || !envelope.contains("to")) continue;
    for (const auto& to : envelope["to"])
      if (to == recipient) {
        auto eml = entry.path();
        eml.replace_extension(".eml");
        // Binary mode keeps the CRLF pairs as they are on disk; the header and part searches below
        // depend on them.
        std::ifstream body(eml, std::ios::binary);
        std::stringstream ss;
        ss << body.rdbuf();
        return Received{envelope, ss.str()};
      }
  }
  // Tests of refused mail take this empty result as their evidence that nothing was delivered.
  return std::nullopt;
}

std::string unique_address() { return "e" + core::hex_encode(core::random_bytes(6)) + "@x.test"; }

// The decoded content of the base64 part that follows `marker`.
std::string part_after(const std::string& raw, const std::string& marker) {
  const auto at = raw.find(marker);
  if (at == std::string::npos) return "";
  // The blank line after the marker ends the part's own headers; the 4 steps over its two CRLF
  // pairs to the first byte of content.
  const auto start = raw.find("\r\n\r\n", at) + 4;
  // The next boundary line starts with two hyphens. A hyphen is not in the standard base64
  // alphabet, so this cannot match inside the encoded data.
  const auto end = raw.find("\r\n--", start);
  std::string b64;
  // The encoded text is wrapped over several lines, so the line breaks are dropped before
  // decoding.
  for (char c : raw.substr(start, end - start))
    if (c != '\r' && c != '\n') b64 += c;
  return core::base64_decode(b64);
}

// Runtime settings, configuration and log level outlive a single test, so this fixture resets them
// around it. A test calls configure first and may then change single settings before it sends.
class ErrorEmailSmtp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_SMTP_HOST").empty() || env("QUORV_TEST_SMTP_MAILDIR").empty())
      GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
    config::detail::reset_for_tests();
    config::set("EMAIL_PASS", "");
    previous_level_ = core::log_level();
  }
  // googletest runs TearDown even when SetUp skipped, so nothing here may rely on SetUp having
  // finished.
  void TearDown() override {
    core::set_log_level(previous_level_);
    appdb::detail::reset_runtime_settings();
    config::detail::reset_for_tests();
  }
  // Installs a complete set of mail settings pointing at the test server's STARTTLS port. Values
  // are strings, the port and the verbose flag included, and `to` may hold several addresses
  // separated by commas.
  void configure(const std::string& to, const std::string& password, const std::string& verbose = "0") {
    appdb::detail::set_runtime_settings({{"smtp_server", env("QUORV_TEST_SMTP_HOST")},
                                         {"smtp_port", env("QUORV_TEST_SMTP_STARTTLS_PORT")},
                                         {"email_from", "Quorvane <quorvane@x.test>"},
                                         {"email_to", to},
                                         {"email_user", env("QUORV_TEST_SMTP_USER")},
                                         {"email_pass", password},
                                         {"smtp_ca_file", env("QUORV_TEST_SMTP_CA_FILE")},
                                         {"verbose_logging", verbose}});
  }
  // The initial value matters when SetUp skips before it reads the current level, because TearDown
  // still sets the level from this field.
  core::LogLevel previous_level_ = core::LogLevel::warning;
};

TEST_F(ErrorEmailSmtp, DeliversTheReportWithItsCsvAndPdfToEveryRecipient) {
  const std::string a = unique_address(), b = unique_address();
  configure(a + ", " + b, env("QUORV_TEST_SMTP_PASSWORD"));
  const std::string csv = "Baza;Plik\r\nklienci;klienci.ozk\r\n";
  // The explicit length is needed because the data holds a NUL: 9 bytes up to the first line feed,
  // 3 binary bytes and 6 for the trailer make 18. Without it the string would stop after 9.
  const std::string pdf("%PDF-1.4\n\x00\xff\xfe%%EOF\n", 18);
  ASSERT_TRUE(send_error_email("Raport kopii – błędy", "Treść raportu\nz błędami.",
                               {MailAttachment{"raport.csv", csv, "text", "csv"},
                                MailAttachment{"raport.pdf", pdf, "application", "pdf"}}));
  const auto got_a = received_for(a);
  const auto got_b = received_for(b);
  ASSERT_TRUE(got_a.has_value());
  ASSERT_TRUE(got_b.has_value());
  // The envelope carries the bare address, while the From header checked below keeps the display
  // name as well.
  EXPECT_EQ(got_a->envelope["from"], "quorvane@x.test");
  EXPECT_EQ(got_a->envelope["user"], env("QUORV_TEST_SMTP_USER"));  // logged in
  EXPECT_EQ(got_a->envelope["secure"], true);                         // after STARTTLS

  const std::string& raw = got_a->raw;
  // Cutting at the first blank line leaves the top-level headers alone, so the absence checks
  // below are not affected by the headers of the parts.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_EQ(head.rfind("Subject: ", 0), 0u);
  EXPECT_LT(head.find("\r\nFrom: Quorvane <quorvane@x.test>"), head.find("\r\nTo: " + a + ", " + b));
  EXPECT_NE(head.find("Content-Type: multipart/mixed"), std::string::npos);
  EXPECT_EQ(head.find("Date:"), std::string::npos);
  EXPECT_EQ(head.find("Message-ID:"), std::string::npos);

  const auto text_at = raw.find("Content-Type: text/plain");
  const auto csv_at = raw.find("Content-Type: text/csv");
  const auto pdf_at = raw.find("Content-Type: application/pdf");
  ASSERT_NE(text_at, std::string::npos);
  ASSERT_NE(csv_at, std::string::npos);
  ASSERT_NE(pdf_at, std::string::npos);
  EXPECT_LT(text_at, csv_at);
  EXPECT_LT(csv_at, pdf_at);
  // The search starts at the part's own Content-Type, so a file name that appears earlier in the
  // message does not count.
  EXPECT_NE(raw.find("attachment; filename=\"raport.csv\"", csv_at), std::string::npos);
  EXPECT_NE(raw.find("attachment; filename=\"raport.pdf\"", pdf_at), std::string::npos);
  EXPECT_EQ(part_after(raw, "Content-Type: text/plain"), "Treść raportu\nz błędami.");
  EXPECT_EQ(part_after(raw, "Content-Type: text/csv"), csv);
  // Comparing decoded bytes shows that the NUL and the bytes above 0x7f came through unchanged.
  EXPECT_EQ(part_after(raw, "Content-Type: application/pdf"), pdf);
}

// Server, plan and database names reach the report's subject and its file
// names: a name with line breaks, tabs or other control characters is sent,
// to the configured recipient alone, with one clean Subject line.
TEST_F(ErrorEmailSmtp, NamesWithControlCharactersAreSentWithCleanHeaders) {
  // Each control character becomes one space, so CR LF leaves two: "plan\r\nCc:" turns into "plan
  // Cc:". In the last pair ESC gives one space, and 0x7f with 0x01 gives two. Its literal is split
  // because "\x01end" would take the e as another hex digit.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"pg\nBcc: srvname@evil.test", "pg Bcc: srvname@evil.test"},
      {"plan\r\nCc: plan@evil.test", "plan  Cc: plan@evil.test"},
      {"a\rTo: r@evil.test", "a To: r@evil.test"},
      {"tab\there\vand\fform", "tab here and form"},
      {"esc\x1b[0m\x7f\x01" "end", "esc [0m  end"},
  };
  for (const auto& [name, clean] : names) {
    SCOPED_TRACE(name);
    const std::string to = unique_address();
    configure(to, env("QUORV_TEST_SMTP_PASSWORD"));
    std::string failure;
    ASSERT_TRUE(send_error_email("[Backup] Raport " + name, "Serwer " + name,
                                 {MailAttachment{"raport_" + name + ".csv", "a,b\r\n", "text", "csv"}}, &failure))
        << failure;
    const auto got = received_for(to);
    ASSERT_TRUE(got.has_value());
    // Comparing the whole list shows that an address embedded in the name did not become a second
    // recipient.
    EXPECT_EQ(got->envelope["to"], core::json::array({to}));
    const std::string head = got->raw.substr(0, got->raw.find("\r\n\r\n"));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "Subject: [Backup] Raport " + clean);
    // The leading CRLF makes these match at the start of a line, since the same words rightly stay
    // inside the Subject text. The last one includes "r@" because a genuine To header is present,
    // and its address starts with e.
    for (const char* header : {"\r\nBcc:", "\r\nCc:", "\r\nTo: r@"}) EXPECT_EQ(got->raw.find(header), std::string::npos);
    EXPECT_NE(got->raw.find("filename=\"raport_" + clean + ".csv\""), std::string::npos);
    // The body is not a header, so the name keeps its control characters there.
    EXPECT_EQ(part_after(got->raw, "Content-Type: text/plain"), "Serwer " + name);
  }
}

TEST_F(ErrorEmailSmtp, ARefusedLoginIsAnAuthorisationError) {
  const std::string to = unique_address();
  configure(to, "wrong-password-xyz");
  core::set_log_level(core::LogLevel::info);
  // Copies the current settings, switches verbose logging on and installs the whole list again, so
  // the rest of what configure set stays in force.
  appdb::detail::set_runtime_settings([&] {
    auto t = *appdb::runtime_settings();
    for (auto& [k, v] : t)
      if (k == "verbose_logging") v = "1";
    return t;
  }());
  core::LogCapture capture;
  EXPECT_FALSE(send_error_email("s", "b"));
  EXPECT_FALSE(received_for(to).has_value());
  bool auth_line = false;
  // The loop does not stop at the authorisation line, because the password check has to cover the
  // remaining lines too.
  for (const auto& line : capture.lines()) {
    if (line.message.rfind("❌ Błąd autoryzacji SMTP: ", 0) == 0) auth_line = true;
    EXPECT_EQ(line.message.find("wrong-password-xyz"), std::string::npos) << line.message;
  }
  EXPECT_TRUE(auth_line);
  EXPECT_TRUE(capture.contains("DEBUG: user='" + env("QUORV_TEST_SMTP_USER") + "'"));
}

// Reads a real log file, so the check for the password covers the text as it is written to disk.
TEST_F(ErrorEmailSmtp, VerboseLogNamesTheLoginNeverThePassword) {
  const auto dir = core::unique_path(fs::temp_directory_path(), "qv-maillog-", "");
  fs::create_directories(dir);
  core::setup_logging(dir / "app.log");
  core::set_log_level(core::LogLevel::info);
  const std::string to = unique_address();
  configure(to, env("QUORV_TEST_SMTP_PASSWORD"), "1");
  EXPECT_TRUE(send_error_email("s", "b"));
  std::ifstream in(dir / "app.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  EXPECT_NE(log.find("User=" + env("QUORV_TEST_SMTP_USER")), std::string::npos) << log;
  EXPECT_NE(log.find("Próba logowania SMTP: user='" + env("QUORV_TEST_SMTP_USER") + "'"), std::string::npos);
  EXPECT_NE(log.find("Hasło z bazy: ***, używam: ***"), std::string::npos);
  EXPECT_NE(log.find("✅ E-mail wysłany pomyślnie do " + to), std::string::npos);
  EXPECT_EQ(log.find(env("QUORV_TEST_SMTP_PASSWORD")), std::string::npos);
  // Logging is set up again with an empty path before the folder is deleted, so that app.log is no
  // longer its target.
  core::setup_logging({});
  fs::remove_all(dir);
}

TEST_F(ErrorEmailSmtp, AReceivingPortIsRefusedWithoutConnecting) {
  const std::string to = unique_address();
  configure(to, env("QUORV_TEST_SMTP_PASSWORD"));
  // Only the port differs from a working setup, so the failure can be put down to it.
  appdb::detail::set_runtime_settings([&] {
    auto t = *appdb::runtime_settings();
    for (auto& [k, v] : t)
      if (k == "smtp_port") v = "993";
    return t;
  }());
  core::LogCapture capture;
  EXPECT_FALSE(send_error_email("s", "b"));
  // The wording tells a refusal of the port from a failed connection, which would also return
  // false and deliver nothing.
  EXPECT_TRUE(capture.contains("Błąd SMTP: Port 993 is for receiving mail"));
  EXPECT_FALSE(received_for(to).has_value());
}

}  // namespace
}  // namespace quorvane::notify
