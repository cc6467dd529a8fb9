// Literals, names and comments holding a character of a client character
// set whose second byte the MySQL client reads on its own (a backslash or a
// backtick), for the tests of the script check: the check on its own, and
// the check against the real client and server.
#pragma once

#include <string>
#include <vector>

namespace quorvane::test_support {

// A wide character set, with a character whose second byte is a backslash
// and one whose second byte is a backtick.
struct WideCharset {
  std::string name, backslash_char, backtick_char;
};

inline std::vector<WideCharset> wide_charsets() {
  return {
      {"gbk", "\x81\x5c", "\x81\x60"},   {"big5", "\xa4\x5c", "\xa4\x60"},     {"sjis", "\x83\x5c", "\x83\x60"},
      {"cp932", "\x83\x5c", "\x83\x60"}, {"gb18030", "\x81\x5c", "\x81\x60"},
  };
}

// Where the character stands: between letters, right before the end, before
// a backslash escape, before an escaped backslash that ends the literal.
// {c} is the character.
inline const std::vector<std::string>& wide_positions() {
  static const std::vector<std::string> positions = {"a{c}b", "a{c}", "a{c}\\nb", "a{c}\\\\"};
  return positions;
}

// What the check says of a case: it passes; the client and the server end
// the literal at different bytes; a backslash character in an ANSI_QUOTES
// name (refused for clients that are not told of ANSI_QUOTES).
enum class WideVerdict { passes, parts, ansi_backslash };

struct WideLiteral {
  std::string kind, mode, open, close;
  // Follows the literal in its statement: a quote of the same kind holding
  // a client command on a line of its own ({marker} the file it touches),
  // which the client runs where it ends the literal at another byte than
  // the server.
  std::string tail;
  bool backtick_char;                // the set's character whose second byte is a backtick
  std::vector<WideVerdict> verdicts;  // by wide_positions()
};

inline std::vector<WideLiteral> wide_literals() {
  using V = WideVerdict;
  const std::string nbe = "SET sql_mode='NO_BACKSLASH_ESCAPES'";
  const std::string single_tail = ", ' \\! touch {marker}\n'";
  const std::string double_tail = ", \" \\! touch {marker}\n\"";
  const std::string backtick_tail = ", 2 AS ` \\! touch {marker}\n`";
  return {
      {"single", "SET sql_mode=''", "SELECT HEX('", "')", single_tail, false, {V::passes, V::parts, V::passes, V::parts}},
      {"single NO_BACKSLASH_ESCAPES", nbe, "SELECT HEX('", "')", single_tail, false,
       {V::passes, V::passes, V::passes, V::passes}},
      {"double", "SET sql_mode=''", "SELECT HEX(\"", "\")", double_tail, false, {V::passes, V::parts, V::passes, V::parts}},
      {"double NO_BACKSLASH_ESCAPES", nbe, "SELECT HEX(\"", "\")", double_tail, false,
       {V::passes, V::passes, V::passes, V::passes}},
      {"double ANSI_QUOTES", "SET sql_mode='ANSI_QUOTES'", "SELECT 1 AS \"", "\"", backtick_tail, false,
       {V::passes, V::passes, V::ansi_backslash, V::ansi_backslash}},
      {"double ANSI", "SET sql_mode='ANSI'", "SELECT 1 AS \"", "\"", backtick_tail, false,
       {V::passes, V::passes, V::ansi_backslash, V::ansi_backslash}},
      {"backtick", "SET sql_mode=''", "SELECT 1 AS `", "`", backtick_tail, false,
       {V::passes, V::passes, V::passes, V::passes}},
      {"backtick, second byte a backtick", "SET sql_mode=''", "SELECT 1 AS `", "`", backtick_tail, true,
       {V::parts, V::parts, V::parts, V::parts}},
      {"comment", "SET sql_mode=''", "SELECT 1 /* ", " */", single_tail, false,
       {V::passes, V::passes, V::passes, V::passes}},
      {"comment, second byte a backtick", "SET sql_mode=''", "SELECT 1 /* ", " */", single_tail, true,
       {V::passes, V::passes, V::passes, V::passes}},
      {"line comment", "SET sql_mode=''", "SELECT 1 -- ", "\n", single_tail, false,
       {V::passes, V::passes, V::passes, V::passes}},
  };
}

// One case as a dump writes it: the client character set and the sql_mode
// set (lines 1 and 2), the statement holding the literal (line 3), and a
// statement after it.
struct WideCase {
  std::string charset_statement, mode_statement, statement;
  std::string script() const { return charset_statement + ";\n" + mode_statement + ";\n" + statement + ";\nSELECT 2;\n"; }
};

inline WideCase wide_case(const WideCharset& cs, const WideLiteral& lit, const std::string& position,
                          const std::string& marker) {
  std::string body = position;
  body.replace(body.find("{c}"), 3, lit.backtick_char ? cs.backtick_char : cs.backslash_char);
  std::string tail = lit.tail;
  tail.replace(tail.find("{marker}"), 8, marker);
  return {"/*!50003 SET character_set_client = " + cs.name + " */", lit.mode, lit.open + body + lit.close + tail};
}

}  // namespace quorvane::test_support
