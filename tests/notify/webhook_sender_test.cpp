// The alert webhook sender's request and answer handling, against an HTTP
// receiver in the test process. The application database is out of reach
// here (nothing listens on its port), so there is no saved throttle state
// and saving it fails; the throttle itself is tested against PostgreSQL.
#include <gtest/gtest.h>

#include "appdb/appdb_test_support.hpp"
#include "core/log.hpp"
#include "notify/http_stand_in.hpp"
#include "notify/webhook_alerts.hpp"

namespace quorvane::notify {
namespace {

// Each test points the settings at a local receiver, sends one or more alerts, then checks the
// returned flag, the requests that arrived and the lines logged. The path holds a secret-looking
// part because webhook URLs often carry their credential there. TearDown searches the captured log
// for it after every test, so a new test that uses this path gets the leak check for free.
constexpr const char* kHookPath = "/hooks/T0KEN-in-path";

// Tests share one log capture and the process-wide runtime settings, so call configure() before
// sending. Those that assert on lines from one particular send clear the capture just before it.
class WebhookSenderTest : public qv_test::AppdbEnvironment {
 protected:
  void SetUp() override {
    AppdbEnvironment::SetUp();
    // A key, so that saving the state gets as far as the (unreachable) database.
    appdb::detail::set_installation_key_for_tests(std::string("ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM="));
    // Read before the level is changed, so that TearDown can put back what was there.
    previous_level_ = core::log_level();
    core::set_log_level(core::LogLevel::info);
    capture_ = std::make_unique<core::LogCapture>();
  }
  void TearDown() override {
    // Checks the lines still held at the end of the test; those dropped by an earlier clear() are
    // not seen here.
    for (const auto& line : capture_->lines()) {
      EXPECT_EQ(line.message.find("T0KEN"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("q=s3cret"), std::string::npos) << line.message;
    }
    // Undoes SetUp in reverse: the capture goes first, then the level, and the base class last.
    capture_.reset();
    core::set_log_level(previous_level_);
    AppdbEnvironment::TearDown();
  }
  void configure(const std::string& url, const std::string& format = "generic", const std::string& enabled = "1") {
    appdb::detail::set_runtime_settings({{"alert_webhook_enabled", enabled},
                                         {"alert_webhook_url", url},
                                         {"alert_webhook_format", format},
                                         {"verbose_logging", "1"}});
  }
  // rfind with position 0 matches only at the start of the line. The level must be exactly
  // warning, so the same text logged at another level does not count.
  bool logged_prefix(const std::string& prefix) const {
    for (const auto& line : capture_->lines())
      if (line.message.rfind(prefix, 0) == 0 && line.level == core::LogLevel::warning) return true;
    return false;
  }
  // Keeps just the sender's own lines, so that a test can demand silence from it while other code
  // logs.
  std::vector<std::string> notify_lines() const {
    std::vector<std::string> out;
    for (const auto& line : capture_->lines())
      if (line.message.rfind("Webhook", 0) == 0 || line.message.rfind("✅ Webhook", 0) == 0)
        out.push_back(line.message);
    return out;
  }

  std::unique_ptr<core::LogCapture> capture_;
  core::LogLevel previous_level_ = core::LogLevel::warning;
};

TEST_F(WebhookSenderTest, PostsTheChosenFormAsJson) {
  qv_test::HttpStandIn receiver;
  receiver.answer(204);
  // The blanks around the URL and the format name must be trimmed, or the request would not arrive
  // in the Slack form.
  configure(" " + receiver.url(std::string(kHookPath) + "?q=s3cret") + " ", " Slack ");
  EXPECT_TRUE(send_webhook_alert("HIGH", "Plan nocny zakończony z błędami", std::vector<core::json>{"db1", 2}));
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kHookPath);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // No header of the sender's own making may begin with X-.
  for (const auto& [name, value] : r.headers) EXPECT_NE(name.rfind("X-", 0), 0u) << name;
  const auto body = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(body["text"], "*Quorvane* — Plan nocny zakończony z błędami");
  // Items follow the summary on a line of their own, joined by a comma and a blank; the number 2
  // is written as text.
  EXPECT_EQ(body["attachments"][0]["text"], "Plan nocny zakończony z błędami\ndb1, 2");
  // The level went in as "HIGH" and appears in lower case.
  EXPECT_EQ(body["attachments"][0]["footer"], "Quorvane · high");
  const std::string ts = body["attachments"][0]["ts"];
  EXPECT_EQ(ts.back(), 'Z');
  // The parser refuses the trailing Z, so it is taken off first.
  EXPECT_TRUE(parse_alert_time(ts.substr(0, ts.size() - 1)).has_value()) << ts;
  // Accepted although the state could not be saved.
  EXPECT_TRUE(logged_prefix("Webhook: nie udało się zapisać stanu alertu: "));
  EXPECT_TRUE(capture_->contains("✅ Webhook alert został wysłany."));
}

TEST_F(WebhookSenderTest, StatusesBelow300AreAcceptance) {
  struct Case {
    int status;
    bool accepted;
    std::string body;
    std::string warning;
  };
  // 299 and 300 sit on either side of the limit. With an empty body the warning still ends in its
  // colon and blank, and a body of 250 characters is cut to 200.
  const std::vector<Case> cases = {
      {200, true, "", ""},
      {204, true, "", ""},
      {299, true, "", ""},
      {300, false, "", "Webhook: odpowiedź 300: "},
      {404, false, "no_team", "Webhook: odpowiedź 404: no_team"},
      {500, false, std::string(250, 'e'), "Webhook: odpowiedź 500: " + std::string(200, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    qv_test::HttpStandIn receiver;
    receiver.answer(c.status, c.body);
    configure(receiver.url(kHookPath));
    capture_->clear();
    EXPECT_EQ(send_webhook_alert("info", "s"), c.accepted);
    // A refused alert is not sent again.
    EXPECT_EQ(receiver.requests().size(), 1u);
    if (!c.accepted) {
      bool exact = false;
      // The whole line is compared because a prefix test would also pass on a body that was not
      // cut.
      for (const auto& line : notify_lines()) exact = exact || line == c.warning;
      EXPECT_TRUE(exact) << c.warning;
    }
  }
}

TEST_F(WebhookSenderTest, NothingLeavesWhenSwitchedOffOrWithoutUrl) {
  qv_test::HttpStandIn receiver;
  // First the switch is off with a usable URL, then the URL is blank with the switch on. Either
  // alone must stop the alert, without a word in the log.
  configure(receiver.url(kHookPath), "generic", "no");
  EXPECT_FALSE(send_webhook_alert("critical", "s"));
  configure("   ");
  EXPECT_FALSE(send_webhook_alert("critical", "s"));
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_TRUE(notify_lines().empty());
}

TEST_F(WebhookSenderTest, OnlyWebSchemesArePosted) {
  // The last one has no scheme at all and must not be completed to an HTTP address.
  for (const std::string url : {"ftp://127.0.0.1/hooks/T0KEN", "file:///tmp/T0KEN", "hooks.example.test/T0KEN"}) {
    SCOPED_TRACE(url);
    capture_->clear();
    configure(url);
    EXPECT_FALSE(send_webhook_alert("high", "s"));
    EXPECT_TRUE(logged_prefix("Webhook: połączenie: "));
  }
}

// A redirect is followed only within the configured URL's scheme, host and
// port; one to another port or another host name is not followed, and the
// alert counts as not sent.
TEST_F(WebhookSenderTest, RedirectsStayWithinTheConfiguredOrigin) {
  qv_test::HttpStandIn target;
  qv_test::HttpStandIn receiver;
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    receiver.redirect(kHookPath, status, receiver.url("/moved"));
    configure(receiver.url(kHookPath));
    // The receiver keeps its requests across the rounds, so growth is measured: one for the hook
    // path and one for the target of the redirect.
    const std::size_t before = receiver.requests().size();
    EXPECT_TRUE(send_webhook_alert("info", "s"));
    ASSERT_EQ(receiver.requests().size(), before + 2);
    EXPECT_EQ(receiver.requests().back().path, "/moved");
    // By common HTTP client practice a POST becomes a GET after 301, 302 or 303, while 307 and 308
    // must keep the method.
    EXPECT_EQ(receiver.requests().back().method, status == 307 || status == 308 ? "POST" : "GET");

    std::string by_name = receiver.url("/moved");
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    for (const std::string& away : {target.url("/moved"), by_name}) {
      SCOPED_TRACE(away);
      receiver.redirect(kHookPath, status, away);
      const std::size_t seen = receiver.requests().size();
      capture_->clear();
      EXPECT_FALSE(send_webhook_alert("info", "s"));
      // The localhost address leads back to this receiver, so a followed redirect would show here
      // as a second extra request.
      EXPECT_EQ(receiver.requests().size(), seen + 1);
      EXPECT_TRUE(target.requests().empty());
      EXPECT_TRUE(logged_prefix("Webhook: odpowiedź " + std::to_string(status) + ": "));
    }
  }

  qv_test::HttpStandIn elsewhere;
  elsewhere.redirect(kHookPath, 302, "file:///etc/passwd");
  configure(elsewhere.url(kHookPath));
  capture_->clear();
  EXPECT_FALSE(send_webhook_alert("info", "s"));
  EXPECT_TRUE(logged_prefix("Webhook: odpowiedź 302: "));
}

TEST_F(WebhookSenderTest, ARedirectLoopEndsAfterFiveHops) {
  qv_test::HttpStandIn receiver;
  receiver.redirect(kHookPath, 307, receiver.url(kHookPath));
  configure(receiver.url(kHookPath));
  EXPECT_FALSE(send_webhook_alert("info", "s"));
  // The first request plus five followed redirects make six; the next redirect ends the send as a
  // connection failure.
  EXPECT_EQ(receiver.requests().size(), 6u);
  EXPECT_TRUE(logged_prefix("Webhook: połączenie: "));
}

TEST_F(WebhookSenderTest, TheTimeLimitCoversTheWholeRequest) {
  qv_test::HttpStandIn receiver;
  // The sender's limit is not set from here, so this hold has to stay longer than it. The query in
  // the URL lets TearDown check that the timeout message does not repeat it.
  receiver.hold(std::chrono::seconds(6));
  configure(receiver.url(std::string(kHookPath) + "?q=s3cret"));
  EXPECT_FALSE(send_webhook_alert("high", "s"));
  EXPECT_TRUE(logged_prefix("Webhook: połączenie: "));
}

TEST_F(WebhookSenderTest, AnUntrustedCertificateIsAConnectionFailure) {
  qv_test::HttpStandIn receiver(/*tls=*/true);
  configure(receiver.url(kHookPath));
  EXPECT_FALSE(send_webhook_alert("high", "s"));
  // The handshake fails before any request is written, so the secret path never reaches the
  // receiver.
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_TRUE(logged_prefix("Webhook: połączenie: "));
}

}  // namespace
}  // namespace quorvane::notify
