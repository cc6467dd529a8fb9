// Check of SQL scripts before the MySQL client runs them.
//
// The MySQL client reads its own commands out of a script: a backslash and
// a letter outside quotes and comments (\r, \., \!, \T ...) and, at the
// start of a statement, a word of its own (connect, source, system, tee,
// pager ...). Some reach another server with the record's login, others the
// console's files or shell. A script from a backup or an upload is outside
// input, so it is read through once before the client gets it and refused
// at the first such command. What mysqldump itself writes passes: DELIMITER
// lines (a delimiter of at most 16 punctuation marks, no quote, backslash or
// '#' among them), the \- of its first line (the client's sandbox mode), USE
// (which the client sends on as a statement), and charset / \C to a
// character set in which no backslash hides inside a character.
//
// The scan follows the client's quoting: '...' and "..." with backslash
// escapes and doubled quotes, `...`, # and "-- " comments, /* */ comments
// (/*! and /*M! bodies are read as statements, as the server reads them),
// and the delimiter in force. The client reads quotes with the sql_mode the
// server tells it after each statement: a SET of sql_mode to one plain
// literal, or back to a variable that saved it, is followed (ANSI_QUOTES:
// double quotes are names; NO_BACKSLASH_ESCAPES: no escapes in strings),
// any other (a value not known, GLOBAL, in a comment some server skips) is
// refused. The server reads statements sent together (under another
// delimiter) one after another, each under the settings the one before
// left, while the client reads their text under the settings it had: a
// switch of sql_mode or to a backslash character set among them is refused,
// and so is EXECUTE outside the body of stored code (a prepared text may
// switch either unseen). A variable's saved sql_mode is no longer known once
// a statement that may run a trigger, a routine or a function has run (it
// may write the variable); restored from it, a backslash inside quotes is
// refused until a literal mode is set, as the quotes part only there. A SET
// reads all its values before it assigns: a save after a switch in the same
// SET holds the setting from before it. A backslash inside a double-quoted name under ANSI_QUOTES is
// refused, since a client or server that does not follow it reads an escape.
// The client's own reading does not change with SET NAMES or
// character_set_client; where the dump sets one whose second bytes can be a
// backslash or a backtick (big5, cp932, gbk, gb18030, sjis), the server
// reads a lead byte and its second byte as one character and the client
// reads them one by one. In statement text such a second byte that is a
// backslash, a backtick or the delimiter's first byte is refused (the
// client would read a command, a name or an end there). Inside a literal or
// a quoted name both readings are followed side by side and refused only
// where they end it at different bytes: '<sjis ソ>' right before its
// closing quote (the client escapes the quote with the character's second
// byte) is refused, '<sjis ソ>a' passes (the client escapes the 'a', the
// server reads it as it is, both end at the same quote, and the client
// passes the bytes on unchanged), and so do such characters under
// NO_BACKSLASH_ESCAPES, in ANSI_QUOTES names and in comments. Where the
// character set is not known, any such pair inside quotes is refused. \C
// and charset to such a character set (which change the client's reading)
// are refused. A NUL byte is refused.
// Memory stays bounded whatever the line lengths.
//
// The check is the second guard. The first is the client's binary mode
// (every client command but delimiter, \C and the sandbox's \- is then
// unknown to it and stops the run) with --sandbox and --local-infile=0.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::db_engines {

class MysqlScriptScanner;

// A script read in order, chunk by chunk.
class MysqlScriptCheck {
 public:
  // ---- Constructors ----

  // `lang`: the language of the refusals ("en" or "pl", as config::get_text
  // reads it).
  explicit MysqlScriptCheck(std::string lang = "pl");
  ~MysqlScriptCheck();
  MysqlScriptCheck(const MysqlScriptCheck&) = delete;
  MysqlScriptCheck& operator=(const MysqlScriptCheck&) = delete;

  // ---- Functions ----

  // Reads the next piece. Throws core::InvalidValueError at the first
  // refused thing, in the check's language; in Polish: "Skrypt SQL zawiera niedozwolone polecenie klienta MySQL
  // <command> (wiersz <n>).", "Skrypt SQL zawiera niedozwolony separator
  // poleceń klienta MySQL (wiersz <n>).", "Skrypt SQL zawiera zmianę sql_mode na
  // <mode> ...", "Skrypt SQL zawiera zmianę kodowania klienta na <name> ..." or
  // "Skrypt SQL zawiera bajt zerowy (wiersz <n>).", "Skrypt SQL zawiera ukośnik
  // w nazwie w cudzysłowie przy sql_mode ANSI_QUOTES ..." or "Skrypt SQL
  // zawiera w kodowaniu klienta <name> znak, którego drugim bajtem jest ..."
  void feed(std::string_view chunk);
  // The end of the script (a command on its last, unended line is refused
  // here).
  void finish();

  // ---- Getters ----

  // The line being read (1-based).
  std::size_t line() const;

 private:
  std::unique_ptr<MysqlScriptScanner> scanner_;
};

// Reads the whole file through a MysqlScriptCheck. Throws its
// core::InvalidValueError, or core::OsError when the file cannot be read.
void assert_mysql_script_safe(const std::filesystem::path& sql_path, const std::string& lang = "pl");

}  // namespace quorvane::db_engines
