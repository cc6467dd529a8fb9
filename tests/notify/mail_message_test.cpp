#include "notify/mail_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "notify/password_reset_email.hpp"
#include "notify/smtp_session.hpp"

namespace quorvane::notify {
namespace {

// The decoded body of a single-part message rendered by render_message.
std::string decoded_body(const std::string& rendered) {
  const auto start = rendered.find("\r\n\r\n");
  std::string b64;
  for (char c : rendered.substr(start + 4))
    if (c != '\r' && c != '\n') b64 += c;
  return core::base64_decode(b64);
}

TEST(MailMessage, SinglePartHasHeadersInOrderAndUtf8Body) {
  MailMessage m{"Raport", "Backup <backup@example.test>", "a@example.test", "Zażółć\n", {}};
  const std::string text = render_message(m);
  const auto subject = text.find("Subject: Raport\r\n");
  const auto from = text.find("From: Backup <backup@example.test>\r\n");
  const auto to = text.find("To: a@example.test\r\n");
  ASSERT_NE(subject, std::string::npos);
  EXPECT_LT(subject, from);
  EXPECT_LT(from, to);
  EXPECT_NE(text.find("Content-Type: text/plain; charset=\"utf-8\""), std::string::npos);
  EXPECT_EQ(decoded_body(text), "Zażółć\n");
  EXPECT_EQ(text.find("multipart"), std::string::npos);
}

TEST(MailMessage, NonAsciiSubjectIsEncodedWord) {
  const std::string encoded = encode_header_text("Quorvane – przywracanie dostępu do konta");
  EXPECT_EQ(encoded.rfind("=?utf-8?b?", 0), 0u);
  EXPECT_EQ(encoded.find_first_of("\xe2"), std::string::npos);
  EXPECT_EQ(encode_header_text("plain ascii"), "plain ascii");
}

TEST(MailMessage, LongNonAsciiSubjectSplitsOnCharacterBoundaries) {
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "ł";
  const std::string encoded = encode_header_text(subject);
  std::string decoded;
  std::size_t pos = 0;
  while ((pos = encoded.find("=?utf-8?b?", pos)) != std::string::npos) {
    const auto end = encoded.find("?=", pos + 10);
    const std::string word = core::base64_decode(encoded.substr(pos + 10, end - pos - 10));
    EXPECT_NE(static_cast<unsigned char>(word[0]) & 0xC0, 0x80) << "word starts inside a character";
    decoded += word;
    pos = end;
  }
  EXPECT_EQ(decoded, subject);
}

TEST(MailMessage, LineBreaksInAddressHeadersAreRefused) {
  const std::vector<MailMessage> bad = {
      {"s", "f@example.test\nBcc: x@example.test", "t@example.test", "", {}},
      {"s", "f@example.test", "t@example.test\r", "", {}},
  };
  for (const auto& m : bad) EXPECT_THROW(render_message(m), core::InvalidValueError);
}

// A name with a direction override reaches the subject, the body and the
// file names drawn as it is spelt: the controls are spaces there.
TEST(MailMessage, DirectionControlsInNamesAndTheBodyBecomeSpaces) {
  const std::string name = "\u202Egnp.exe\u2066x\u2069\u200F";
  EXPECT_EQ(header_safe_text(name), " gnp.exe x  ");
  MailMessage m{"Raport " + name, "Backup " + name + " <f@example.test>", "t@example.test", "Baza " + name + "\nOK",
                {{"raport_" + name + ".csv", "a", "text", "csv"}}};
  const std::string text = render_message(m);
  const std::string head = text.substr(0, text.find("\r\n\r\n"));
  EXPECT_NE(head.find("Subject: " + encode_header_text("Raport  gnp.exe x  ")), std::string::npos) << head;
  for (const char* control : {"\u202E", "\u2066", "\u2069", "\u200F"}) EXPECT_EQ(text.find(control), std::string::npos);
  // The body, as it was encoded (one part without attachments).
  m.attachments.clear();
  const std::string single = render_message(m);
  std::string encoded = single.substr(single.find("base64\r\n\r\n") + 10);
  encoded.erase(std::remove(encoded.begin(), encoded.end(), '\r'), encoded.end());
  encoded.erase(std::remove(encoded.begin(), encoded.end(), '\n'), encoded.end());
  EXPECT_EQ(core::base64_decode(encoded), "Baza  gnp.exe x  \nOK");
}

// Names reach the subject, the display names and the attachment file names;
// every control character in them becomes a space, so that each header stays
// one line and adds nothing.
TEST(MailMessage, ControlCharactersInNamesBecomeSpaces) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"pg\nBcc: srvname@evil.test", "pg Bcc: srvname@evil.test"},
      {"pg\r\nBcc: a@evil.test", "pg  Bcc: a@evil.test"},
      {"pg\rX-Injected: 1", "pg X-Injected: 1"},
      {"a\tb\vc\fd", "a b c d"},
      {std::string("nul\0x", 5), "nul x"},
      {"esc\x1b[31mred\x7f", "esc [31mred "},
      {"zażółć\u0085\u2028\u2029koniec", "zażółć   koniec"},
      {"\u009b2J", " 2J"},
  };
  for (const auto& [name, clean] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(header_safe_text(name), clean);
    MailMessage m{"Raport " + name, "Backup " + name + " <f@example.test>", "t@example.test", "body",
                  {{"raport_" + name + ".csv", "a", "text", "csv"}}};
    std::string text;
    ASSERT_NO_THROW(text = render_message(m));
    const std::string head = text.substr(0, text.find("\r\n\r\n"));
    // Every header line is a known header or the folded rest of one.
    for (const auto& line : core::split(head, "\r\n")) {
      const bool known = line.rfind("Subject: ", 0) == 0 || line.rfind("From: ", 0) == 0 ||
                         line.rfind("To: ", 0) == 0 || line.rfind("MIME-Version: ", 0) == 0 ||
                         line.rfind("Content-Type: ", 0) == 0 || line.rfind(" ", 0) == 0;
      EXPECT_TRUE(known) << line;
    }
    for (const char* bad : {"\nBcc", "\rX-Injected", "\r\nBcc"}) EXPECT_EQ(text.find(bad), std::string::npos);
    for (const auto c : text) {
      const bool control = c != '\r' && c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
      EXPECT_FALSE(control) << int(c);
    }
    EXPECT_EQ(envelope_recipients(m.to), (std::vector<std::string>{"t@example.test"}));
  }
}

TEST(MailMessage, AttachmentsMakeMultipartWithTextFirst) {
  MailMessage m{"R", "f@example.test", "t@example.test", "body",
                {{"r.csv", "a,b\n", "text", "csv"}, {"r.pdf", "%PDF", "application", "pdf"}}};
  const std::string text = render_message(m);
  const auto plain = text.find("Content-Type: text/plain");
  const auto csv = text.find("Content-Type: text/csv");
  const auto pdf = text.find("Content-Type: application/pdf");
  ASSERT_NE(text.find("multipart/mixed"), std::string::npos);
  EXPECT_LT(plain, csv);
  EXPECT_LT(csv, pdf);
  EXPECT_NE(text.find("filename=\"r.csv\""), std::string::npos);
  MailMessage broken = m;
  broken.attachments[0].sub_type = "csv\r\nX: y";
  EXPECT_THROW(render_message(broken), core::InvalidValueError);
}

TEST(MailMessage, EnvelopeAddresses) {
  EXPECT_EQ(envelope_address("Backup <b@example.test>"), "b@example.test");
  EXPECT_EQ(envelope_address("  b@example.test "), "b@example.test");
  EXPECT_EQ(envelope_recipients("a@x.test, B <b@x.test>,,"), (std::vector<std::string>{"a@x.test", "b@x.test"}));
}

TEST(PasswordResetMessage, BodyLinesAreFixed) {
  const auto m = password_reset_message("f@example.test", "u@example.test", "https://h:8445/reset_password?token=ab", "jan");
  EXPECT_EQ(m.subject, "Quorvane – przywracanie dostępu do konta");
  EXPECT_EQ(m.to, "u@example.test");
  EXPECT_EQ(m.body,
            "Witaj jan,\n\nOtrzymujesz tę wiadomość, ponieważ zgłoszono żądanie przywrócenia dostępu do konta w "
            "Quorvane Backup Console.\n\nKliknij poniższy link, aby ustawić nowe hasło (link jest ważny 1 godzinę):\n\n"
            "https://h:8445/reset_password?token=ab\n\nJeśli to nie Ty zgłaszałeś/aś tę prośbę, zignoruj ten e-mail.\n\n"
            "—\nQuorvane Backup Console\n");
}

TEST(SmtpConnection, PortRules) {
  bool ran = false;
  for (const char* port : {"110", "143", "993", " 995"}) {
    try {
      smtp_connection("127.0.0.1", port, 1, [&](SmtpSession&) { ran = true; });
      FAIL() << port;
    } catch (const SmtpError& e) {
      EXPECT_EQ(std::string(e.what()), "Port " + core::trim(port) +
                                           " is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or 465 "
                                           "(SSL) to send mail.");
    }
  }
  EXPECT_THROW(smtp_connection("127.0.0.1", "abc", 1, [&](SmtpSession&) { ran = true; }), core::InvalidValueError);
  EXPECT_FALSE(ran);
  smtp_connection("127.0.0.1", "587", 1, [&](SmtpSession& s) {
    ran = true;
    EXPECT_EQ(s.port(), 587);
    EXPECT_FALSE(s.implicit_tls());
  });
  EXPECT_TRUE(ran);
  smtp_connection("127.0.0.1", "465", 1, [&](SmtpSession& s) { EXPECT_TRUE(s.implicit_tls()); });
}

TEST(SmtpConnection, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]", "LOCALHOST"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"mail.example.test", "10.0.0.1", "::2", "", "128.0.0.1"}) EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace quorvane::notify
