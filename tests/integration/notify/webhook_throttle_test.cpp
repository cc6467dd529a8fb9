// The alert webhook throttle against the test PostgreSQL: the state of the
// last accepted alert in the settings store, judged on a hand-moved clock.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "appdb/settings.hpp"
#include "core/clock.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "notify/http_stand_in.hpp"
#include "notify/webhook_alerts.hpp"

namespace quorvane::notify {
namespace {

using namespace std::chrono_literals;

// Each test gets a database schema, a clock that moves when told to and a local HTTP receiver in
// place of the real webhook. The throttle's state lives in two settings, the level and the time of
// the last accepted alert.
class WebhookThrottle : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    // A skip in the base class returns from its own SetUp only, so without this check the schema
    // would be created with no database to work on.
    if (IsSkipped()) return;
    create_current_schema();
    appdb::detail::set_installation_key_for_tests(std::string("ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM="));
    // The clock starts at the present time and then stands still, so an age such as 3599 seconds
    // is exact however slowly the test runs.
    clock_.set(std::chrono::system_clock::now());
    detail::set_webhook_clock(&clock_);
    receiver_ = std::make_unique<qv_test::HttpStandIn>();
    receiver_->answer(204);
    // Comes after the receiver is started, because the URL is taken from it.
    appdb::detail::set_runtime_settings({{"alert_webhook_enabled", "true"},
                                         {"alert_webhook_url", receiver_->url("/hook")},
                                         {"alert_webhook_format", "generic"},
                                         {"verbose_logging", "0"}});
  }
  void TearDown() override {
    // The webhook code holds a pointer to a member of this fixture, so it is cleared before the
    // fixture is destroyed.
    detail::set_webhook_clock(nullptr);
    receiver_.reset();
    AppdbPgTest::TearDown();
  }
  // Counts requests that reached the receiver, whatever it answered.
  std::size_t sent() const { return receiver_->requests().size(); }
  // Puts the store in the state that an accepted alert of this level and time would leave.
  void store(const std::string& level, const std::string& at) {
    appdb::set_setting("alerts", "last_alert_level", std::string_view(level));
    appdb::set_setting("alerts", "last_alert_sent_at", std::string_view(at));
  }

  core::ManualClock clock_;
  std::unique_ptr<qv_test::HttpStandIn> receiver_;
};

TEST_F(WebhookThrottle, AnAcceptedAlertIsRememberedInTheStore) {
  ASSERT_TRUE(send_webhook_alert("High", "Plan zakończony z błędami"));
  EXPECT_EQ(sent(), 1u);
  // The level was sent as "High" and is stored in lower case.
  EXPECT_EQ(appdb::get_setting("alerts", "last_alert_level"), "high");
  const auto at = appdb::get_setting("alerts", "last_alert_sent_at");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, alert_time_text(clock_.now()));
  // The stored time carries no zone mark; the test of unreadable times below shows that text with
  // one is not accepted.
  EXPECT_EQ(at->find('Z'), std::string::npos);

  // At 10 minutes both alerts are held back, critical too, as it ranks no higher than high.
  // Another 50 minutes make exactly 60, which passes, so the refused attempts did not restart the
  // hour.
  clock_.advance(10min);
  EXPECT_FALSE(send_webhook_alert("high", "again"));
  EXPECT_FALSE(send_webhook_alert("critical", "same rank"));
  EXPECT_EQ(sent(), 1u);
  clock_.advance(50min);  // exactly an hour after the accepted one
  EXPECT_TRUE(send_webhook_alert("high", "an hour later"));
  EXPECT_EQ(sent(), 2u);
}

TEST_F(WebhookThrottle, OnlyAHigherLevelPassesWithinTheHour) {
  struct Case {
    std::string stored_level;
    std::chrono::seconds age;
    std::string level;
    bool passes;
  };
  // The hour ends at 3600 seconds: at 3599 an info after a high is still held back. A stored level
  // is compared without regard to case, and an unknown one ranks below low. A negative age, a time
  // ahead of the clock, still counts as within the hour.
  const std::vector<Case> cases = {
      {"medium", 600s, "high", true},      {"medium", 600s, "warning", false}, {"high", 600s, "critical", false},
      {"high", 3599s, "info", false},      {"high", 3600s, "info", true},      {"info", 600s, "notice", false},
      {"info", 600s, "medium", true},      {"whatever", 60s, "low", true},     {"HIGH", 60s, "critical", false},
      {"low", -600s, "low", false},        {"low", -600s, "medium", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_level + " " + std::to_string(c.age.count()) + "s ago, then " + c.level);
    // Writing both settings anew in each round wipes out what an alert accepted in the previous
    // round left behind.
    store(c.stored_level, alert_time_text(clock_.now() - c.age));
    const std::size_t before = sent();
    EXPECT_EQ(send_webhook_alert(c.level, "s"), c.passes);
    EXPECT_EQ(sent() - before, c.passes ? 1u : 0u);
  }
}

// The stored level is critical and two of the times lie far ahead, so an info would be held back
// if they were read as times. That it passes shows the text was discarded.
TEST_F(WebhookThrottle, AnUnreadableStoredTimeDoesNotThrottle) {
  for (const std::string at : {"2999-01-01T00:00:00Z", "2999-01-01T00:00:00+00:00", "wczoraj"}) {
    SCOPED_TRACE(at);
    store("critical", at);
    const std::size_t before = sent();
    EXPECT_TRUE(send_webhook_alert("info", "s"));
    EXPECT_EQ(sent(), before + 1);
  }
}

TEST_F(WebhookThrottle, ARefusedAlertLeavesTheStateAsItWas) {
  // Two hours is past the limit, so the throttle has no part in the refusal that follows.
  store("medium", alert_time_text(clock_.now() - 2h));
  receiver_->answer(500, "down");
  EXPECT_FALSE(send_webhook_alert("high", "s"));
  EXPECT_EQ(appdb::get_setting("alerts", "last_alert_level"), "medium");
  receiver_->answer(200);
  // Had the failed attempt been recorded as high, this alert of the same level would now be held
  // back.
  EXPECT_TRUE(send_webhook_alert("high", "s"));  // tried again at once
  EXPECT_EQ(appdb::get_setting("alerts", "last_alert_level"), "high");
}

TEST_F(WebhookThrottle, AStateSavedElsewhereIsNeverHiddenByTheCache) {
  // Absent values are cached for a while...
  EXPECT_EQ(appdb::get_setting("alerts", "last_alert_level"), std::nullopt);
  EXPECT_EQ(appdb::get_setting("alerts", "last_alert_sent_at"), std::nullopt);
  // ...while another instance of the console (or the one before a restart)
  // records an accepted alert straight in the table.
  auto conn = db();
  // Plain SQL goes around set_setting, so this process gets no notice of the change; the value is
  // encrypted first, as the table holds encrypted bytes.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"last_alert_level", "critical"}, {"last_alert_sent_at", alert_time_text(clock_.now() - 5min)}})
    conn.query("INSERT INTO settings (category, key, value) VALUES ('alerts', $1, $2)", key,
               appdb::PgParam::bytes(appdb::encrypt_value(value)));
  // A critical alert five minutes old outranks this one. A throttle relying on the cached absence
  // would find no earlier alert and send it.
  EXPECT_FALSE(send_webhook_alert("high", "s"));
  EXPECT_EQ(sent(), 0u);
}

TEST_F(WebhookThrottle, TwoCallersAtOnceMakeOneRequest) {
  receiver_->hold(200ms);  // the first request is still open when the second caller arrives
  // The latch lets both threads go together, so that neither has finished before the other begins.
  std::latch start(2);
  // Both threads may add to this counter, so it is atomic; it is read after both have been joined.
  std::atomic<int> accepted{0};
  auto caller = [&] {
    start.arrive_and_wait();
    if (send_webhook_alert("high", "plan failed")) ++accepted;
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  // If both callers judged the empty state before either alert was recorded, there would be two
  // acceptances and two requests.
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(sent(), 1u);
}

}  // namespace
}  // namespace quorvane::notify
