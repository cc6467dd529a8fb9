// SMTP sessions against the loopback test server (plain, STARTTLS and
// implicit TLS listeners; received messages land as files in its mail folder).
#include "notify/smtp_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "notify/password_reset_email.hpp"

namespace quorvane::notify {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for an unset variable. SetUp's skip test relies on that, and std::atoi
// turns an empty port into 0.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The envelope says how the message came in (addresses, login, encryption); raw is the message
// itself, headers and encoded body.
struct Received {
  core::json envelope;
  std::string raw;
};

// The message the server received for `recipient`, if any.
std::optional<Received> received_for(const std::string& recipient) {
  // The iterator throws if the folder cannot be opened, so this is for use after SetUp has found
  // the variable set.
  for (const auto& entry : fs::directory_iterator(env("QUORV_TEST_SMTP_MAILDIR"))) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    // Malformed JSON yields a discarded value rather than an exception, and the scan moves on to
    // the next file.
    core::json envelope = core::json::parse(in, nullptr, false);
    if (envelope.is_discarded() || !envelope.contains("to")) continue;
    for (const auto& to : envelope["to"])
      if (to == recipient) {
        // Envelope and message share a stem and differ in extension, so the path of one leads to
        // the other.
        auto eml = entry.path();
        eml.replace_extension(".eml");
        std::ifstream body(eml, std::ios::binary);
        std::stringstream ss;
        ss << body.rdbuf();
        return Received{envelope, ss.str()};
      }
  }
  return std::nullopt;
}

// A new random address per message lets a test say that nothing arrived, even though the folder
// keeps earlier mail.
std::string unique_recipient() {
  return "r" + core::hex_encode(core::random_bytes(6)) + "@example.test";
}

// For messages with a single base64 body: all that follows the first blank line is content, with
// no part boundary to look for. The line breaks of the encoding are removed before decoding.
std::string decoded_body(const std::string& raw) {
  const auto start = raw.find("\r\n\r\n");
  std::string b64;
  for (char c : raw.substr(start + 4))
    if (c != '\r' && c != '\n') b64 += c;
  return core::base64_decode(b64);
}

// Holds the server's address, the valid login and options that trust its CA. Tests that need a
// failure copy the options and change one field, which leaves the working set intact.
class SmtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_SMTP_HOST").empty() || env("QUORV_TEST_SMTP_MAILDIR").empty())
      GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
    host = env("QUORV_TEST_SMTP_HOST");
    user = env("QUORV_TEST_SMTP_USER");
    password = env("QUORV_TEST_SMTP_PASSWORD");
    options.ca_file = env("QUORV_TEST_SMTP_CA_FILE");
    // The test server's TLS listener is not on a fixed port, so the session has to be told which
    // port expects TLS from the first byte.
    options.implicit_tls_port = std::atoi(env("QUORV_TEST_SMTP_TLS_PORT").c_str());
  }
  // Subject and body hold characters outside ASCII, so a delivery also exercises the header and
  // body encoding.
  MailMessage message(const std::string& to) {
    return MailMessage{"Próba – test", "Quorvane <sender@example.test>", to, "treść wiadomości\n", {}};
  }
  std::string host, user, password;
  SmtpOptions options;
};

TEST_F(SmtpServerTest, DeliversOverEachTransport) {
  struct Case {
    const char* name;
    std::string port;
    bool with_login;
    bool secure;
  };
  // The last column is the encryption expected in the envelope. It follows from the port and not
  // from the login: STARTTLS is used even when nobody logs in.
  const std::vector<Case> cases = {
      {"starttls with login", env("QUORV_TEST_SMTP_STARTTLS_PORT"), true, true},
      {"implicit tls with login", env("QUORV_TEST_SMTP_TLS_PORT"), true, true},
      {"starttls without login", env("QUORV_TEST_SMTP_STARTTLS_PORT"), false, true},
      {"plain without login", env("QUORV_TEST_SMTP_PLAIN_PORT"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = unique_recipient();
    // The callback works on the open session, with the login before the message. The folder is
    // searched after smtp_connection has returned.
    smtp_connection(host, c.port, 10, [&](SmtpSession& s) {
      if (c.with_login) s.login(user, password);
      // The recipient is given with a display name, yet received_for looks for the bare address,
      // so a match shows that the address was taken out for the envelope.
      s.send_message(message("Odbiorca <" + to + ">"));
    }, options);
    auto got = received_for(to);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->envelope["from"], "sender@example.test");
    EXPECT_EQ(got->envelope["secure"], c.secure);
    // Without a login the server records a null user, which separates an anonymous delivery from
    // one under an unexpected name.
    if (c.with_login) EXPECT_EQ(got->envelope["user"], user);
    else EXPECT_TRUE(got->envelope["user"].is_null());
    // A non-ASCII subject travels as an RFC 2047 encoded word, here UTF-8 in base64.
    EXPECT_NE(got->raw.find("Subject: =?utf-8?b?"), std::string::npos);
    EXPECT_EQ(decoded_body(got->raw), "treść wiadomości\n");
  }
}

// Callers tell failures apart by exception type, so each refusal is checked for its type and for
// leaving no message behind. A fresh recipient per step keeps the steps independent.
TEST_F(SmtpServerTest, RefusalsHaveTheirKinds) {
  const std::string starttls = env("QUORV_TEST_SMTP_STARTTLS_PORT");
  const std::string plain = env("QUORV_TEST_SMTP_PLAIN_PORT");

  // A wrong password is the server's refusal of the login.
  std::string to = unique_recipient();
  // The exception comes from login and leaves the callback at once, so send_message is not
  // reached.
  EXPECT_THROW(smtp_connection(host, starttls, 10, [&](SmtpSession& s) {
    s.login(user, "wrong-password");
    s.send_message(message(to));
  }, options), SmtpAuthenticationError);
  EXPECT_FALSE(received_for(to));

  // A server standing for a remote one that offers no STARTTLS never gets
  // the password over the plain connection.
  SmtpOptions remote = options;
  remote.plain_login_to_loopback = false;
  to = unique_recipient();
  EXPECT_THROW(smtp_connection(host, plain, 10, [&](SmtpSession& s) {
    s.login(user, password);
    s.send_message(message(to));
  }, remote), SmtpNotSupportedError);
  EXPECT_FALSE(received_for(to));

  // Certificate checks stay on: without the test CA the handshake fails,
  // which is not an SMTP error.
  SmtpOptions untrusted = options;
  untrusted.ca_file.clear();
  to = unique_recipient();
  // Written out instead of EXPECT_THROW so that the wrong kind gets its own message. The SmtpError
  // handler stands first: if a connect failure were made a kind of SmtpError, it would be caught
  // there and fail the test.
  try {
    smtp_connection(host, starttls, 10, [&](SmtpSession& s) { s.send_message(message(to)); }, untrusted);
    FAIL() << "untrusted certificate accepted";
  } catch (const SmtpError&) {
    FAIL() << "certificate failure reported as an SMTP error";
  } catch (const SmtpConnectError&) {
  }
  EXPECT_FALSE(received_for(to));
}

// The pair shows that verify succeeds after a good login, and that a bad password surfaces as an
// authentication error with no message involved.
TEST_F(SmtpServerTest, VerifyChecksTheLoginWithoutSending) {
  const std::string starttls = env("QUORV_TEST_SMTP_STARTTLS_PORT");
  EXPECT_NO_THROW(smtp_connection(host, starttls, 10, [&](SmtpSession& s) {
    s.login(user, password);
    s.verify();
  }, options));
  EXPECT_THROW(smtp_connection(host, starttls, 10, [&](SmtpSession& s) {
    s.login(user, "nope");
    s.verify();
  }, options), SmtpAuthenticationError);
}

TEST_F(SmtpServerTest, NothingListeningIsAConnectFailure) {
  // Port 1 on loopback is not served.
  EXPECT_THROW(smtp_connection(host, "1", 5, [&](SmtpSession& s) { s.send_message(message(unique_recipient())); }, options),
               SmtpConnectError);
}

TEST_F(SmtpServerTest, PasswordResetMailArrivesWithTheLink) {
  SmtpParameters p;
  p.server = host;
  p.port = env("QUORV_TEST_SMTP_STARTTLS_PORT");
  p.sender = "Quorvane <noreply@example.test>";
  p.login = user;
  p.password = password;
  // The reset mail takes its own parameter struct, so the test CA has to be handed over here; the
  // fixture's options are not passed to it.
  p.ca_file = options.ca_file;
  const std::string to = unique_recipient();
  const std::string link = "https://console.example.test:8445/reset_password?token=0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(send_password_reset_email(p, to, link, "jan"));
  auto got = received_for(to);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->envelope["user"], user);
  const std::string body = decoded_body(got->raw);
  // "Witaj jan,\n" is 11 bytes long, so this compares the whole greeting line with its line feed.
  EXPECT_EQ(body.substr(0, 11), "Witaj jan,\n");
  // The link must stand alone between blank lines, with nothing attached to either end of it.
  EXPECT_NE(body.find("\n\n" + link + "\n\n"), std::string::npos);

  // The same without a password: sent without logging in.
  p.password.clear();
  const std::string to2 = unique_recipient();
  ASSERT_TRUE(send_password_reset_email(p, to2, link, "jan"));
  EXPECT_TRUE(received_for(to2)->envelope["user"].is_null());

  // A receiving port is refused before anything is opened; false, no throw.
  p.port = "993";
  EXPECT_FALSE(send_password_reset_email(p, unique_recipient(), link, "jan"));
}

}  // namespace
}  // namespace quorvane::notify
