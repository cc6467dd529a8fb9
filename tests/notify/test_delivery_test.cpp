// Gotify test deliveries against an HTTP receiver in the test process.
#include "notify/test_delivery.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "notify/http_stand_in.hpp"

namespace quorvane::notify {
namespace {

// The tests send deliveries with this token to a receiver on the local machine and compare both
// ends: what arrived there and the outcome handed back. The value is distinctive so that a plain
// text search shows where it went. It must arrive in the request header, and it must not turn up
// in a refused answer's body or in the details of a failure.
constexpr const char* kToken = "GtT0ken-s3cret";

// Only the base URL differs between deliveries, so a test that needs another limit changes the
// returned struct. The Polish letters and the dash make the text take more bytes than characters.
GotifyTestDelivery delivery_to(const std::string& base) {
  GotifyTestDelivery d;
  d.base_url = base;
  d.token = kToken;
  d.priority = 7;
  d.title = "Quorvane – Powiadomienie testowe";
  d.message = "Wiadomość testowa";
  d.timeout_seconds = 2;
  return d;
}

TEST(GotifyTestDelivery, PostsTheMessageWithTheTokenInItsHeader) {
  qv_test::HttpStandIn gotify;
  gotify.answer(200, "{\"id\":1}");
  const auto result = gotify_test_delivery(delivery_to(gotify.url("/base")));
  EXPECT_EQ(result.outcome, GotifyTestOutcome::delivered);
  const auto requests = gotify.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The message path is added after a path already in the base URL: "/base" becomes
  // "/base/message".
  EXPECT_EQ(requests[0].path, "/base/message");
  EXPECT_EQ(requests[0].header("X-Gotify-Key"), kToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            "{\"title\":\"Quorvane – Powiadomienie testowe\",\"message\":\"Wiadomość testowa\",\"priority\":7}");
}

TEST(GotifyTestDelivery, EveryOtherStatusIsARefusalWithTheCutBody) {
  struct Case {
    int status;
    std::string body;
    std::string expected_body;
  };
  // 400 characters go in and 250 come back, which pins the length of the cut.
  const std::string long_body(400, 'x');
  // Even 204 is a refusal here, since 200 is the answer that counts as delivered. In the last case
  // the receiver echoes the token, and the result must show *** in its place.
  const std::vector<Case> cases = {
      {204, "", ""},
      {401, "", ""},
      {500, long_body, std::string(250, 'x')},
      {400, std::string("token ") + kToken + " wrong", "token *** wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    qv_test::HttpStandIn gotify;
    gotify.answer(c.status, c.body);
    const auto result = gotify_test_delivery(delivery_to(gotify.url()));
    EXPECT_EQ(result.outcome, GotifyTestOutcome::refused);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.expected_body);
  }
}

TEST(GotifyTestDelivery, RedirectsStayOnTheFirstOrigin) {
  qv_test::HttpStandIn first;
  qv_test::HttpStandIn elsewhere;
  // With 200 waiting there, a redirect that was followed by mistake would show up as delivered.
  elsewhere.answer(200);
  // Another port is another origin: the token is not carried there, and the
  // redirect answer is the result.
  first.redirect("/message", 302, elsewhere.url("/message"));
  auto result = gotify_test_delivery(delivery_to(first.url()));
  EXPECT_EQ(result.outcome, GotifyTestOutcome::refused);
  EXPECT_EQ(result.status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());

  // Within the origin the redirect is followed (307 keeps the POST).
  qv_test::HttpStandIn same;
  same.answer(200);  // (an answer set later would drop the redirect)
  same.redirect("/old/message", 307, same.url("/new/message"));
  result = gotify_test_delivery(delivery_to(same.url("/old")));
  EXPECT_EQ(result.outcome, GotifyTestOutcome::delivered);
  const auto requests = same.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/new/message");
  EXPECT_EQ(requests[1].header("X-Gotify-Key"), kToken);
}

TEST(GotifyTestDelivery, NoAnswerIsAFailureWithoutTheToken) {
  const std::vector<std::string> bases = {
      "gotify.example.test",           // no scheme
      "ftp://127.0.0.1:1",             // another scheme
      "http://127.0.0.1:1",            // nothing listens
      "http://nonexistent.invalid",    // the name does not resolve
  };
  // None of these addresses yields an HTTP answer, so each must end as failed with some
  // explanation.
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    const auto result = gotify_test_delivery(delivery_to(base));
    EXPECT_EQ(result.outcome, GotifyTestOutcome::failed);
    EXPECT_FALSE(result.details.empty());
    // The limit counts characters while size() counts bytes, and one UTF-8 character takes up to
    // four.
    EXPECT_LE(result.details.size(), kGotifyErrorChars * 4);
    EXPECT_EQ(result.details.find(kToken), std::string::npos);
  }

  // An answer slower than the limit is a failure too; a self-signed
  // certificate is never trusted.
  qv_test::HttpStandIn slow;
  slow.hold(std::chrono::milliseconds(5000));
  auto d = delivery_to(slow.url());
  d.timeout_seconds = 1;
  EXPECT_EQ(gotify_test_delivery(d).outcome, GotifyTestOutcome::failed);

  qv_test::HttpStandIn tls(true);
  // The receiver would answer 200, so the failure can only come from the certificate.
  tls.answer(200);
  EXPECT_EQ(gotify_test_delivery(delivery_to(tls.url())).outcome, GotifyTestOutcome::failed);
}

// The text is trimmed, read as a decimal integer and held within 0 to 10; what is not an integer
// gives 5. So "010" is 10 and not octal 8, "1 0" gives 5, and numbers too long for a long end at
// the limit of their sign.
TEST(GotifyTestDelivery, PriorityTextsAsTyped) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"12", 10}, {"-4", 0},  {" 7 ", 7}, {"abc", 5}, {"7.5", 5}, {"", 5}, {"   ", 5},
      {"+3", 3},  {"-0", 0},  {"010", 10}, {"0", 0}, {"123456789012345678901234567890", 10},
      {"-123456789012345678901234567890", 0}, {"1 0", 5}, {"+", 5},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(gotify_test_priority(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace quorvane::notify
