/*
 * Checks the parameters and error texts of PostgreSQL connections, above all where a server
 * message is not UTF-8. Some tests hand crafted bytes and exception objects straight to the
 * helpers. Others open real loopback connections, to a closed port or to a small in-process server
 * that answers in Windows-1250, and inspect the exception pg_connect throws. PGCLIENTENCODING
 * changes the parameters, so the parameter tests clear or set it before calling.
 */
#include "db_engines/pg_connect_util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace qe = quorvane::db_engines;

namespace {

// The encodings are tried in order: UTF-8, Windows-1250, Windows-1252, Latin-1. Byte 0x83 is
// unassigned in Windows-1250, so Windows-1252 supplies "ƒ"; 0x81 is unassigned in both, so Latin-1
// turns it into U+0081, which is C2 81 in UTF-8.
TEST(DecodeMaybeBytes, Table) {
  EXPECT_EQ(qe::decode_maybe_bytes(std::nullopt), "");
  EXPECT_EQ(qe::decode_maybe_bytes(std::string("\xB9")), "ą");       // Windows-1250
  EXPECT_EQ(qe::decode_maybe_bytes(std::string("\x83")), "ƒ");       // Windows-1252
  EXPECT_EQ(qe::decode_maybe_bytes(std::string("\x81")), "\xC2\x81");  // Latin-1
  EXPECT_EQ(qe::decode_maybe_bytes(std::string("zażółć")), "zażółć");
  EXPECT_EQ(qe::decode_maybe_bytes(std::string("has\xB3o")), "hasło");
}

// A decoding failure gets a fixed message. Otherwise the first non-empty source wins: the server's
// text, the first argument, then the exception's own text.
TEST(SafePgErrorMessage, Rules) {
  EXPECT_EQ(qe::safe_pg_error_message(qe::TextDecodeError("bytes")), qe::kPgWindowsEncodingMessage);
  // The literal is split before "d" because d is a hex digit and would otherwise be read as part
  // of the \xB9 escape.
  const qe::PgDriverError with_server_text("x", std::string("ERROR:  b\xB3\xB9""d"), {"first"});
  EXPECT_EQ(qe::safe_pg_error_message(with_server_text), "ERROR:  błąd");
  const qe::PgOperationalError with_args("readable", std::nullopt, {"FATAL:  has\xB3o"});
  EXPECT_EQ(qe::safe_pg_error_message(with_args), "FATAL:  hasło");
  const qe::PgDriverError bare("own text", std::string(), {});
  EXPECT_EQ(qe::safe_pg_error_message(bare), "own text");
  EXPECT_EQ(qe::safe_pg_error_message(std::runtime_error("plain")), "plain");
  // Nothing to show at all: the error's kind.
  EXPECT_EQ(qe::safe_pg_error_message(qe::PgDriverError("", std::nullopt, {})), "PgDriverError()");
}

// The caller's client_encoding comes first, then PGCLIENTENCODING, then UTF8. The variable has to
// be cleared for the table, or a value from the surrounding shell would replace the expected
// default.
TEST(PgConnect, ClientEncodingIsAConnectionParameter) {
  ::unsetenv("PGCLIENTENCODING");
  struct Case {
    qe::PgParams given;
    std::string encoding;
  } cases[] = {
      {{{"host", "h"}}, "UTF8"},
      {{{"host", "h"}, {"client_encoding", "LATIN2"}}, "LATIN2"},
  };
  for (const auto& c : cases) {
    auto params = qe::detail::pg_connect_params(c.given);
    // The parameters are a list of pairs, which could hold the same key twice, so occurrences are
    // counted instead of stopping at the first match.
    int found = 0;
    for (const auto& [k, v] : params)
      if (k == "client_encoding") {
        ++found;
        EXPECT_EQ(v, c.encoding);
      }
    EXPECT_EQ(found, 1);
  }
  ::setenv("PGCLIENTENCODING", "WIN1250", 1);
  auto params = qe::detail::pg_connect_params({{"host", "h"}});
  EXPECT_EQ(params.back(), (std::pair<std::string, std::string>{"client_encoding", "WIN1250"}));
  ::unsetenv("PGCLIENTENCODING");
}

TEST(PgConnect, LeavesTheEnvironmentAloneAndPassesReadableFailuresUnchanged) {
  ::unsetenv("PGCLIENTENCODING");
  // Nothing listens on port 1: the refusal is plain UTF-8 text.
  try {
    qe::pg_connect({{"host", "127.0.0.1"}, {"port", "1"}, {"user", "x"}, {"dbname", "postgres"}});
    FAIL();
  } catch (const qe::PgOperationalError& e) {
    // The original text must come through: it is not the fixed encoding message, and it still
    // names the address that was tried.
    EXPECT_NE(std::string(e.what()), qe::kPgWindowsEncodingConnectError);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos);
  }
  // The encoding travels as a connection parameter. Setting the variable instead would be visible
  // to the whole process.
  EXPECT_EQ(std::getenv("PGCLIENTENCODING"), nullptr);
}

// A one-shot listener that answers every PostgreSQL start-up with an
// ErrorResponse whose message is in Windows-1250, as a Polish Windows
// server does for a failed login.
class Cp1250Server {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. Listening starts before the thread does, so a client may connect before accept is
  // reached.
  Cp1250Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, so join can return even if no
  // client came. Destroying a thread that was not joined would end the process.
  ~Cp1250Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // A stream read may deliver fewer bytes than asked for, so reading goes on until n bytes have
  // arrived; end of stream or an error gives false.
  static bool read_all(int c, char* buf, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(c, buf, n);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    for (;;) {
      char head[8];
      if (!read_all(c, head, 8)) break;
      std::uint32_t len = 0, code = 0;
      std::memcpy(&len, head, 4);
      std::memcpy(&code, head + 4, 4);
      len = ntohl(len);
      code = ntohl(code);
      if (code == 80877103 || code == 80877104) {  // SSL or GSS encryption request: refuse
        (void)::write(c, "N", 1);
        // After the refusal the client sends its next packet on the same connection, so the loop
        // goes back to reading a header.
        continue;
      }
      // The length counts itself and the code, 8 bytes already read. The rest is drained before
      // closing, since closing with unread data can reset the connection and lose the reply.
      std::string rest(len - 8, '\0');
      read_all(c, rest.data(), rest.size());
      // A field is a type byte, its text and a zero byte, and one more zero byte ends the list.
      // The zeros are added as characters because a string literal would be cut at the first one.
      const std::string fields = std::string("SFATAL") + '\0' + "C28P01" + '\0' +
                                 "Mu\xbfytkownik: b\xb3\xb9" "d uwierzytelnienia" + '\0' + '\0';
      std::string msg = "E";
      // The length covers its own 4 bytes and the fields, but not the leading "E".
      const std::uint32_t n = htonl(static_cast<std::uint32_t>(fields.size() + 4));
      msg.append(reinterpret_cast<const char*>(&n), 4);
      msg += fields;
      (void)::write(c, msg.data(), msg.size());
      break;
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(PgConnect, WindowsCodePageFailureBecomesAReadableConnectionError) {
  Cp1250Server server;
  try {
    qe::pg_connect({{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"user", "x"},
                    {"password", "y"}, {"dbname", "postgres"}, {"sslmode", "disable"}, {"gssencmode", "disable"}});
    FAIL();
  } catch (const qe::PgOperationalError& e) {
    EXPECT_EQ(std::string(e.what()), qe::kPgWindowsEncodingConnectError);
    EXPECT_EQ(qe::safe_pg_error_message(e), qe::kPgWindowsEncodingConnectError);
    // The decoding failure is kept as the cause.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    // rethrow_nested is reached only if the exception really carries a nested part; the catch
    // clauses then tell the expected cause from a different one.
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const qe::TextDecodeError&) {
      SUCCEED();
    } catch (...) {
      FAIL() << "unexpected cause";
    }
  }
}

}  // namespace

namespace {

// The caller's pairs keep their order, and missing defaults are appended, the timeout before the
// encoding. A given connect_timeout of 5 stays where it was, and no second one is added.
TEST(PgConnect, DefaultTimeoutIsAddedOnlyWhenMissing) {
  ::unsetenv("PGCLIENTENCODING");
  EXPECT_EQ(qe::detail::pg_connect_params({{"host", "h"}}),
            (qe::PgParams{{"host", "h"}, {"connect_timeout", "8"}, {"client_encoding", "UTF8"}}));
  EXPECT_EQ(qe::detail::pg_connect_params({{"connect_timeout", "5"}, {"host", "h"}}),
            (qe::PgParams{{"connect_timeout", "5"}, {"host", "h"}, {"client_encoding", "UTF8"}}));
}

}  // namespace
