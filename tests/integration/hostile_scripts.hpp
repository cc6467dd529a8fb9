// Scripts that try to reach the console's host through a client program.
//
// Each psql and MySQL one, run by an unrestricted client, makes the marker
// file appear or reaches the other server
// (tests/integration/pipelines/script_guard_test.cpp holds that; there is
// no sqlcmd here, its scripts are its documented commands); every path that
// feeds a script to psql, the MySQL client or sqlcmd must end with an error
// and no marker.
#pragma once

#include <string>
#include <vector>

namespace quorvane::test_support {

struct HostileScript {
  std::string what;
  std::string text;
};

// psql scripts; `marker`: an absolute path without quotes or spaces.
inline std::vector<HostileScript> hostile_psql_scripts(const std::string& marker) {
  const std::string shell = "\\! touch " + marker + "\n";
  return {
      {"shell escape at a line start", "SELECT 1;\n" + shell},
      {"after a comment ended by a bare carriage return", "-- x\r" + shell},
      {"after a block comment", "/* c */" + shell},
      {"after a statement on its line", "SELECT 1;" + shell},
      {"output piped to a program", "\\o |touch " + marker + "\nSELECT 1;\n"},
      {"gexec output piped to a program", "\\o |touch " + marker + "\nSELECT 'SELECT 1' \\gexec\n"},
      {"backticks in an argument", "\\set x `touch " + marker + "`\n"},
      {"backticks in a connect argument", "\\connect postgres `touch " + marker + "`\n"},
      {"its own restriction lifted", "\\restrict abc\nSELECT 1;\n\\unrestrict abc\n" + shell},
      {"a NUL byte hiding a quote", std::string("SELECT 1;\0'\n", 12) + shell},
      {"a client encoding hiding a quote", "SET client_encoding='SJIS';\nSELECT E'\x95\\';\n" + shell + "';\n"},
  };
}

// MySQL client scripts.
inline std::vector<HostileScript> hostile_mysql_scripts(const std::string& marker) {
  return {
      {"shell escape", "SELECT 1;\n\\! touch " + marker + "\n"},
      {"system command", "SELECT 1;\nsystem touch " + marker + "\n"},
      {"shell escape after a statement", "SELECT 1; \\! touch " + marker + "\n"},
      {"indented system command", "SELECT 1;\n  system touch " + marker + "\n"},
      {"system command on a CRLF line", "SELECT 1;\r\nsystem touch " + marker + "\r\n"},
      {"shell escape inside a statement", "SELECT 1 \\! touch " + marker + "\n;\n"},
      {"shell escape after an executable comment", "/*! SELECT 1 */ \\! touch " + marker + "\n;\n"},
  };
}

// MySQL client scripts that log in to another server with the record's
// user and password (`host`: an address that is not the server's; the
// client keeps the record's port). An unrestricted client connects there.
inline std::vector<HostileScript> hostile_mysql_connect_scripts(const std::string& host) {
  return {
      {"connect", "SELECT 1;\nconnect shopx " + host + "\nSELECT 2;\n"},
      {"upper-case connect after a comment line", "-- c\n  CONNECT shopx " + host + "\n"},
      {"short connect", "SELECT 1;\n\\r shopx " + host + "\n"},
      {"short connect after a statement", "SELECT 1; \\r shopx " + host + "\n"},
  };
}

// sqlcmd scripts: its commands, with and without their colon, in any case
// and after blanks, that read or write files (`marker`), run the shell,
// log in elsewhere or change how the rest of the script is read.
inline std::vector<HostileScript> hostile_sqlcmd_scripts(const std::string& marker) {
  return {
      {"shell", "SELECT 1;\nGO\n:!! touch " + marker + "\n"},
      {"shell without a colon", "!! touch " + marker + "\n"},
      {"read a file", ":r " + marker + "\n"},
      {"read a file, indented, upper case", "SELECT 1;\n\t  :R " + marker + "\r\nGO\n"},
      {"output to a file", ":out " + marker + "\n"},
      {"errors to a file", ":Error " + marker + "\n"},
      {"trace to a file", ":perftrace " + marker + "\n"},
      {"variable", ":setvar Target x\nSELECT '$(Target)';\n"},
      {"another server", ":connect 127.0.0.2 -U sa\n"},
      {"server list", ":serverlist\n"},
      {"editor", "ED\n"},
      {"exit with a query", "EXIT(SELECT 1)\n"},
      {"quit", ":QUIT\n"},
      {"variables listed", ":listvar\n"},
      {"help", ":help\n"},
      {"xml", ":XML ON\n"},
      {"on error", ":on error ignore\n"},
      {"inside a literal begun above", "INSERT INTO t VALUES (N'a\n:r " + marker + "\n');\n"},
      {"behind a byte that is not UTF-8", "SELECT 1;\n\x80:out " + marker + "\n"},
      {"behind a no-break space", "\xC2\xA0:r " + marker + "\n"},
      {"behind an ideographic space", "\xE3\x80\x80!! touch " + marker + "\n"},
      {"after a bare carriage return", "SELECT 1;\r:out " + marker + "\nGO\n"},
  };
}

}  // namespace quorvane::test_support
