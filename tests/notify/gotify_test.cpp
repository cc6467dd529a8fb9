// Gotify messages against an HTTP receiver in the test process.
#include "notify/gotify.hpp"

#include <gtest/gtest.h>

#include "appdb/runtime_settings.hpp"
#include "core/log.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/http_stand_in.hpp"

namespace quorvane::notify {
namespace {

constexpr const char* kToken = "AqT0ken-s3cret";

// Each test runs with a captured log, and TearDown searches that log for the token, so a leak
// fails whichever test caused it.
class GotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level outlives the test object, so the old one is kept here and put back in
    // TearDown.
    previous_level_ = core::log_level();
    core::set_log_level(core::LogLevel::info);  // debug lines included
    capture_ = std::make_unique<core::LogCapture>();
  }
  void TearDown() override {
    // Whatever happened, the token never reached the log.
    for (const auto& line : capture_->lines()) EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
    capture_.reset();
    core::set_log_level(previous_level_);
    appdb::detail::reset_runtime_settings();
  }
  // Writes the full set of Gotify settings each time, so a value from an earlier call, such as a
  // priority, does not carry over. The defaults describe a working set-up with no priority chosen.
  void configure(const std::string& url, const std::string& token = kToken, const std::string& enabled = "1",
                 const std::string& priority = "") {
    appdb::detail::set_runtime_settings({{"gotify_enabled", enabled},
                                         {"gotify_url", url},
                                         {"gotify_token", token},
                                         {"gotify_priority", priority},
                                         {"verbose_logging", "1"}});
  }
  bool logged(const std::string& text) const { return capture_->contains(text); }

  std::unique_ptr<core::LogCapture> capture_;
  core::LogLevel previous_level_ = core::LogLevel::warning;
};

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(GotifyTest, PostsTheCutMessageWithTheTokenInItsHeaderOnly) {
  qv_test::HttpStandIn receiver;
  // Spaces around the address and the token and the repeated slashes at the end have to go: the
  // request must reach exactly /gotify/message with the bare token.
  configure(" " + receiver.url("/gotify///") + " ", std::string(" ") + kToken + " ");
  // Each letter takes two bytes, so a limit counted in bytes would keep too few characters or
  // split one. The title is cut from 300 to 200 code points, the message below from 5000 to 4000.
  const std::string title = repeat("ąęłóźż", 50);  // 300 Polish characters
  const std::string message = repeat("ż", 5000);
  ASSERT_TRUE(send_gotify_notification(title, message));

  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/gotify/message");
  EXPECT_EQ(r.header("X-Gotify-Key"), kToken);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body.find(kToken), std::string::npos);

  // The ordered parser keeps the members as sent, so the comparison covers their order as well as
  // their names.
  const auto body = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> members;
  for (const auto& item : body.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"title", "message", "priority"}));
  EXPECT_EQ(body["title"], first_code_points(title, 200));
  EXPECT_EQ(code_point_count(body["title"].get<std::string>()), 200u);
  EXPECT_EQ(code_point_count(body["message"].get<std::string>()), 4000u);
  // Neither the call nor the setting gives a priority, which leaves 5.
  EXPECT_EQ(body["priority"], 5);
  EXPECT_TRUE(logged("✅ Powiadomienie Gotify wysłane."));
}

TEST_F(GotifyTest, OnlyStatus200IsAcceptance) {
  struct Case {
    int status;
    std::string body;
    std::string warning;
  };
  // Other 2xx answers are refused too. The answer's text is cut for the log: of 300 characters,
  // 200 remain.
  const std::vector<Case> cases = {
      {201, "created", "Gotify: odpowiedź 201: created"},
      {204, "", "Gotify: odpowiedź 204: "},
      {401, std::string("{\"error\":\"bad token\"}"), "Gotify: odpowiedź 401: {\"error\":\"bad token\"}"},
      {500, repeat("x", 300), "Gotify: odpowiedź 500: " + repeat("x", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new receiver for each case, so a count of one request shows that a refusal is not retried.
    qv_test::HttpStandIn receiver;
    receiver.answer(c.status, c.body);
    configure(receiver.url());
    capture_->clear();
    EXPECT_FALSE(send_gotify_notification("t", "m"));
    EXPECT_EQ(receiver.requests().size(), 1u);
    bool exact = false;
    // The whole line is compared, because a search within it would also accept an answer that was
    // not cut.
    for (const auto& line : capture_->lines())
      if (line.message == c.warning && line.level == core::LogLevel::warning) exact = true;
    EXPECT_TRUE(exact) << c.warning;
  }
}

TEST_F(GotifyTest, PrioritiesAsGivenOrFromTheSetting) {
  struct Case {
    core::json given;
    std::string setting;
    long sent;
  };
  // The setting counts only when no priority is given: null with "3" sends 3, but "x" with "3"
  // sends 5. Fractions are cut toward zero, so -2.5 gives -2 and not -3. Values such as 12 and -4
  // pass without being limited.
  const std::vector<Case> cases = {
      {nullptr, "", 5},       {nullptr, "3", 3},      {nullptr, "abc", 5}, {"7", "", 7},
      {" 8 ", "3", 8},        {"x", "3", 5},          {12, "", 12},        {-4, "", -4},
      {7.9, "", 7},           {-2.5, "", -2},         {core::json::array(), "3", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump() + " / setting '" + c.setting + "'");
    qv_test::HttpStandIn receiver;
    configure(receiver.url(), kToken, "1", c.setting);
    ASSERT_TRUE(send_gotify_notification("t", "m", c.given));
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["priority"], c.sent);
  }
}

TEST_F(GotifyTest, NothingIsSentWhenSwitchedOffOrIncomplete) {
  qv_test::HttpStandIn receiver;
  // Longer than the log line shows: of these 100 characters 80 are quoted.
  const std::string long_title = repeat("ś", 100);

  // Address and token are usable here, so the switch alone stops the message.
  configure(receiver.url(), kToken, "0");
  EXPECT_FALSE(send_gotify_notification(long_title, "m"));
  EXPECT_TRUE(logged("Gotify: pominięto wysyłkę („" + repeat("ś", 80) +
                     "”) — powiadomienia Gotify są wyłączone w Ustawieniach."));

  // Each pair leaves one part empty after clean-up: a blank token, a blank address, and an address
  // made only of slashes.
  for (const auto& [url, token] : std::vector<std::pair<std::string, std::string>>{
           {receiver.url(), "   "}, {"  ", kToken}, {"///", kToken}}) {
    capture_->clear();
    configure(url, token);
    EXPECT_FALSE(send_gotify_notification("t", "m"));
    EXPECT_TRUE(logged("Gotify: brak URL lub tokenu — powiadomienie nie wysłane.")) << url << "|" << token;
  }
  EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(GotifyTest, OnlyWebSchemesArePosted) {
  // The last address has no scheme at all. Each of the four ends as a connection warning, not as
  // an exception.
  for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "127.0.0.1:80"}) {
    SCOPED_TRACE(url);
    capture_->clear();
    configure(url);
    EXPECT_FALSE(send_gotify_notification("t", "m"));
    bool warned = false;
    for (const auto& line : capture_->lines())
      if (line.message.rfind("Gotify: połączenie: ", 0) == 0) warned = true;
    EXPECT_TRUE(warned);
  }
}

TEST_F(GotifyTest, ARedirectElsewhereIsNotFollowed) {
  qv_test::HttpStandIn other;
  qv_test::HttpStandIn receiver;
  // The target differs only in its port, so being on the same machine is not enough to be
  // followed.
  receiver.redirect("/message", 307, other.url("/message"));
  configure(receiver.url());
  EXPECT_FALSE(send_gotify_notification("t", "m"));
  EXPECT_TRUE(other.requests().empty());  // the token never left for the other port
  bool warned = false;
  for (const auto& line : capture_->lines())
    if (line.message.rfind("Gotify: odpowiedź 307: ", 0) == 0) warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(GotifyTest, ARedirectWithinTheServerIsFollowedWithTheToken) {
  qv_test::HttpStandIn receiver;
  receiver.redirect("/message", 308, receiver.url("/v2/message"));
  configure(receiver.url());
  EXPECT_TRUE(send_gotify_notification("t", "m"));
  const auto requests = receiver.requests();
  // The first request got the redirect and the second went to the new path. A 308 requires the
  // method to be kept, hence the POST.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v2/message");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("X-Gotify-Key"), kToken);
}

TEST_F(GotifyTest, AnUntrustedCertificateIsAConnectionFailure) {
  qv_test::HttpStandIn receiver(/*tls=*/true);
  configure(receiver.url());
  EXPECT_FALSE(send_gotify_notification("t", "m"));
  // The connection fails while it is being secured, so no request, and with it no token, reaches
  // the receiver.
  EXPECT_TRUE(receiver.requests().empty());
  bool warned = false;
  for (const auto& line : capture_->lines())
    if (line.message.rfind("Gotify: połączenie: ", 0) == 0) warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(GotifyTest, AReceiverThatHoldsTheAnswerRunsIntoTheTimeLimit) {
  qv_test::HttpStandIn receiver;
  // The sender has to give up before these six seconds are over.
  receiver.hold(std::chrono::seconds(6));
  configure(receiver.url("/secret-path?x=1"));
  EXPECT_FALSE(send_gotify_notification("t", "m"));
  bool warned = false;
  for (const auto& line : capture_->lines()) {
    if (line.message.rfind("Gotify: połączenie: ", 0) == 0) {
      warned = true;
      // The reason after the prefix is kept short.
      EXPECT_LE(code_point_count(line.message), std::string("Gotify: połączenie: ").size() + 150);
    }
    // The address may carry private parts in its path or query, so no line may quote the path,
    // even when the failure concerns that address.
    EXPECT_EQ(line.message.find("secret-path"), std::string::npos) << line.message;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace quorvane::notify
