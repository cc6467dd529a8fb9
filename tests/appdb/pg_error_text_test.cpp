// The severity prefix libpq puts before a server's message.
#include <gtest/gtest.h>

#include "appdb/pg.hpp"

namespace {

TEST(PgErrorText, SeverityPrefixIsStrippedOnlyAtTheStart) {
  // With an empty severity the English ERROR, FATAL and PANIC prefixes are still stripped; a
  // localized one such as BŁĄD is matched through the severity value. The colon must be followed
  // by two spaces, and a prefix with no text after it stays whole, so stripping never leaves an
  // empty message.
  struct Case {
    const char* message;
    const char* severity;
    const char* shown;
  } cases[] = {
      {"ERROR:  must be owner of table users", "", "must be owner of table users"},
      {"FATAL:  terminating connection", "", "terminating connection"},
      {"PANIC:  x", "", "x"},
      {"BŁĄD:  musisz być właścicielem tabeli users", "BŁĄD", "musisz być właścicielem tabeli users"},
      {"ERROR:  relation \"t\" does not exist\nLINE 1: SELECT * FROM t", "ERROR",
       "relation \"t\" does not exist\nLINE 1: SELECT * FROM t"},
      {"connection to server failed: FATAL:  password authentication failed", "",
       "connection to server failed: FATAL:  password authentication failed"},
      {"ERROR: one space only", "", "ERROR: one space only"},
      {"ERROR:  ", "", "ERROR:  "},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorvane::appdb::detail::strip_severity(c.message, c.severity), c.shown) << c.message;
}

}  // namespace
