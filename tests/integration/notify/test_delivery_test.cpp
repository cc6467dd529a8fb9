// SMTP test deliveries against the loopback test server.
#include "notify/test_delivery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace quorvane::notify {
namespace {

namespace fs = std::filesystem;

// Empty when the variable is unset, which SetUp uses to skip the test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Envelope and raw text of the message the server received for `recipient`.
std::optional<std::pair<core::json, std::string>> received_for(const std::string& recipient) {
  for (const auto& entry : fs::directory_iterator(env("QUORV_TEST_SMTP_MAILDIR"))) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    // Parsing without exceptions lets the scan pass over a file that does not hold valid JSON.
    core::json envelope = core::json::parse(in, nullptr, false);
    if (envelope.is_discarded() || !envelope.contains("to")) continue;
    for (const auto& to : envelope["to"])
      if (to == recipient) {
        // The message text lies beside its envelope under the same stem with the extension .eml.
        auto eml = entry.path();
        eml.replace_extension(".eml");
        std::ifstream body(eml, std::ios::binary);
        std::stringstream ss;
        ss << body.rdbuf();
        // Tests read the envelope as first and the raw message as second.
        return std::make_pair(envelope, ss.str());
      }
  }
  return std::nullopt;
}

// The mail folder is shared by the tests, so a random address is what ties a received message to
// one delivery.
std::string unique_recipient() { return "t" + core::hex_encode(core::random_bytes(6)) + "@example.test"; }

// SetUp fills base with a delivery that works apart from its recipient. Tests copy it, set `to`
// and alter what they are about, so base stays valid for the next copy.
class SmtpTestDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_SMTP_HOST").empty() || env("QUORV_TEST_SMTP_MAILDIR").empty())
      GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
    base.host = env("QUORV_TEST_SMTP_HOST");
    base.port = std::atoi(env("QUORV_TEST_SMTP_STARTTLS_PORT").c_str());
    base.timeout_seconds = 10;
    base.user = env("QUORV_TEST_SMTP_USER");
    base.password = env("QUORV_TEST_SMTP_PASSWORD");
    base.from = "sender@example.test";
    base.subject = "[Test] Quorvane – 2026-12-27 05:00:00";
    base.body = "To jest testowy e-mail.";
    base.options.ca_file = env("QUORV_TEST_SMTP_CA_FILE");
    // Names the port on which the server expects TLS at once; the first test also delivers to it.
    base.options.implicit_tls_port = std::atoi(env("QUORV_TEST_SMTP_TLS_PORT").c_str());
  }
  SmtpTestDelivery base;
};

TEST_F(SmtpTestDeliveryTest, DeliversOverStartTlsAndImplicitTlsToEveryRecipient) {
  // The port is the sole difference between the two rounds, and both must end up logged in and
  // encrypted.
  for (const int port : {base.port, base.options.implicit_tls_port}) {
    SCOPED_TRACE(port);
    auto d = base;
    d.port = port;
    const std::string a = unique_recipient(), b = unique_recipient();
    d.to = a + ", " + b;
    const auto result = smtp_test_delivery(d);
    ASSERT_TRUE(result.ok()) << result.details;
    const auto got = received_for(a);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(received_for(b).has_value());
    EXPECT_EQ(got->first["user"], base.user);
    EXPECT_EQ(got->first["secure"], true);
    EXPECT_EQ(got->first["from"], "sender@example.test");
    const std::string& raw = got->second;
    // Both recipients stand in one To header, in the order given.
    EXPECT_NE(raw.find("To: " + a + ", " + b + "\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Date:"), std::string::npos);
    EXPECT_EQ(raw.find("Message-ID:"), std::string::npos);
    // The charset is declared even though this body is plain ASCII.
    EXPECT_NE(raw.find("charset=\"utf-8\""), std::string::npos);
  }
}

TEST_F(SmtpTestDeliveryTest, FailuresFallIntoTheirClasses) {
  struct Case {
    const char* name;
    std::function<void(SmtpTestDelivery&)> change;
    SmtpTestFailure expected;
  };
  // Each entry breaks one thing in a working delivery. A refused port and a missing STARTTLS count
  // as smtp failures, while a closed port and a rejected certificate count as network failures. A
  // line break in the sender is neither, and lands in unexpected.
  const std::vector<Case> cases = {
      {"wrong password", [](SmtpTestDelivery& d) { d.password = "not-the-password"; },
       SmtpTestFailure::authentication},
      {"mail-reading port", [](SmtpTestDelivery& d) { d.port = 995; }, SmtpTestFailure::smtp},
      {"remote server without STARTTLS gets no password",
       [](SmtpTestDelivery& d) {
         d.port = std::atoi(env("QUORV_TEST_SMTP_PLAIN_PORT").c_str());
         d.options.plain_login_to_loopback = false;
       },
       SmtpTestFailure::smtp},
      {"nothing listens", [](SmtpTestDelivery& d) { d.port = 1; }, SmtpTestFailure::network},
      {"untrusted certificate", [](SmtpTestDelivery& d) { d.options.ca_file.clear(); }, SmtpTestFailure::network},
      {"line break in a header", [](SmtpTestDelivery& d) { d.from = "a@example.test\nBcc: x@example.test"; },
       SmtpTestFailure::unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's change from reaching the next.
    auto d = base;
    d.to = unique_recipient();
    c.change(d);
    const auto result = smtp_test_delivery(d);
    // The details are printed on a mismatch, since the class alone does not say what went wrong.
    EXPECT_EQ(result.failure, c.expected) << result.details;
    EXPECT_FALSE(result.details.empty());
    // Details are text for people to read, so the account's password must not turn up in them.
    EXPECT_EQ(result.details.find(base.password), std::string::npos);
    EXPECT_FALSE(received_for(d.to).has_value());
  }
  // The table compares classes only; this repeats the port case to check the wording, which has to
  // name the port and the reason.
  auto d = base;
  d.port = 995;
  d.to = unique_recipient();
  EXPECT_NE(smtp_test_delivery(d).details.find("Port 995 is for receiving mail"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::notify
