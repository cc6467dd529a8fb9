// Signed-cookie sessions.
#include <gtest/gtest.h>

#include "web/http.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/session.hpp"

namespace quorvane::web {
namespace {

// Nothing is stored between the two calls: the cookie carries the data itself, and verify_session
// returns it only under the secret that signed it.
TEST(Session, SignedCookieRoundTripAndTampering) {
  const core::json data = {{"user", "anna"}, {"role", "user"}, {"lang", "pl"}, {"permissions", {{"can_logs", true}}}};
  const std::string cookie = sign_session(data, "secret-1");
  EXPECT_EQ(verify_session(cookie, "secret-1"), data);
  EXPECT_FALSE(verify_session(cookie, "secret-2"));  // another secret: every session invalid
  EXPECT_FALSE(verify_session(cookie, ""));

  std::string altered = cookie;
  // The replacement depends on what position 2 already holds. Writing a fixed 'A' could leave the
  // cookie unchanged, and it would then verify correctly.
  altered[2] = altered[2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_session(altered, "secret-1"));
  // A payload swapped in under the old signature.
  const std::string other = sign_session({{"user", "admin"}, {"role", "admin"}}, "secret-1");
  // Both halves come from sign_session under the same secret, so only their pairing is wrong. The
  // cut is at the first '.', which stays with the signature half.
  const std::string forged = other.substr(0, other.find('.')) + cookie.substr(cookie.find('.'));
  EXPECT_FALSE(verify_session(forged, "secret-1"));
  // Malformed input must give an empty result and not an exception, whether the separator is
  // missing, stands alone or has nonsense around it.
  for (const char* junk : {"", ".", "abc", "abc.def", "!!!.@@@"}) EXPECT_FALSE(verify_session(junk, "secret-1")) << junk;
}

TEST(Session, ReadFromRequestCookie) {
  Request r("GET", "/logs");
  // The session sits between two other cookies, so the reader has to skip theme and stop at the
  // next semicolon.
  r.set_header("Cookie", std::string("theme=dark; session=") + sign_session({{"lang", "pl"}}, "k") + "; x=1");
  r.set_secret_key("k");
  EXPECT_EQ(r.session().get_string("lang"), "pl");
  // Loading data from the cookie does not count as a change.
  EXPECT_FALSE(r.session().modified());

  Request bad("GET", "/logs");
  bad.set_header("Cookie", "session=" + sign_session({{"user", "ola"}}, "other"));
  bad.set_secret_key("k");
  // A cookie signed with another key leaves an empty session that can still be used, not an error.
  EXPECT_TRUE(bad.session().empty());
}

// Who is signed in, and with which role, is never read from the cookie: a
// validly signed cookie without a server-side session id is signed out, and
// the authority keys it claims are dropped.
TEST(Session, CookieClaimsWithoutServerSessionAreDropped) {
  // The cases differ in the sid: absent in the first and last, too short in the second, 64
  // characters long but matching no server session in the third.
  const std::vector<core::json> claims = {
      {{"user", "admin"}, {"role", "admin"}, {"permissions", nullptr}, {"user_id", 1}, {"lang", "en"}},
      {{"user", "admin"}, {"role", "admin"}, {"sid", "short"}, {"lang", "en"}},
      {{"user", 7}, {"sid", std::string(64, 'a')}, {"lang", "en"}},
      {{"role", "admin"}, {"permissions", {{"can_settings", true}}}, {"lang", "en"}},
  };
  for (const auto& claim : claims) {
    Request r("GET", "/logs");
    r.set_header("Cookie", "session=" + sign_session(claim, "k"));
    r.set_secret_key("k");
    // Comparing the whole data catches any surviving key, sid included, while the harmless lang
    // must remain.
    EXPECT_EQ(r.session().data(), core::json({{"lang", "en"}})) << claim.dump();
    EXPECT_FALSE(auth::is_signed_in(r)) << claim.dump();
    EXPECT_FALSE(auth::session_is_admin(r)) << claim.dump();
  }
}

// The flag follows real differences: storing an equal value or erasing an absent key leaves it
// false. The changing call comes last because the flag is not reset in between.
TEST(Session, ModifiedOnlyWhenChanged) {
  Session s(core::json{{"lang", "en"}});
  s.set("lang", "en");
  EXPECT_FALSE(s.modified());
  s.erase("missing");
  EXPECT_FALSE(s.modified());
  s.set("lang", "pl");
  EXPECT_TRUE(s.modified());
}

TEST(Session, CookieHeaderFlags) {
  Session s(core::json{{"user", "a"}});
  const std::string plain = session_cookie_header(s, "k", false);
  EXPECT_NE(plain.find("HttpOnly"), std::string::npos);
  EXPECT_NE(plain.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(plain.find("Secure"), std::string::npos);
  EXPECT_EQ(plain.find("Expires"), std::string::npos);  // ends with the browser
  EXPECT_NE(session_cookie_header(s, "k", true).find("; Secure"), std::string::npos);
  Session empty;
  // An empty session still produces a header, because Max-Age=0 is what makes the browser delete
  // its cookie.
  EXPECT_NE(session_cookie_header(empty, "k", false).find("Max-Age=0"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web
