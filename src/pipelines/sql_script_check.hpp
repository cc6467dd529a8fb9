// Check of SQL scripts before psql runs them.
//
// psql treats a backslash outside quotes, comments and COPY data as the
// start of a meta-command, and some meta-commands run programs on the
// console's host (\! , \copy ... program, \o |cmd) or read and write its
// files (\i, \o, \w). A script from a backup is outside input, so before
// psql runs one it is read through once and refused unless every
// meta-command in it is one that pg_dump itself writes: \connect, \restrict
// or \unrestrict (a load that must stay in its one database refuses
// \connect as well). The scan follows psql's quoting: single-quoted strings
// (E'' strings with backslash escapes), double-quoted identifiers,
// dollar-quoted bodies, -- and nested /* */ comments, and the data lines of
// COPY ... FROM stdin up to "\.". Anything it cannot tell apart counts as a
// meta-command: the check fails closed. Memory stays bounded whatever the
// line lengths. A -- comment ends at a line feed or at a bare carriage
// return, as psql ends it; a NUL byte (which psql's line reading would
// silently cut) is refused. psql reads the script in the client encoding,
// and in some (SJIS, BIG5, GBK, GB18030, UHC, JOHAB, SHIFT_JIS_2004) a
// backslash or a quote can be the second byte of a character: a statement
// that sets client_encoding (SET, SET NAMES, set_config, ALTER ... SET) to
// one of them, under any of the server's names for it, or to a value
// written with escapes, is refused.
//
// The check is the second guard. The first is psql's restricted mode:
// PsqlScriptGuard turns a script, fed to it in chunks, into what psql reads
// on its standard input: the console's own "\restrict <key>" line first, the
// script's own \restrict / \unrestrict lines taken out, and every
// meta-command checked on the way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace quorvane::pipelines {

// The first refused meta-command: its 1-based line and its name as written
// (cut to 40 bytes).
struct ForbiddenMetaCommand {
  std::size_t line = 0;
  std::string command;
  bool nul_byte = false;  // a NUL byte, not a meta-command ("NUL")
  // A switch of the client encoding, not a meta-command: the encoding in
  // capitals ("SJIS"), "?" for a value written with escapes.
  std::string encoding;
  // A statement after which quotes would be read another way, not a
  // meta-command: "standard_conforming_strings" (a change other than a
  // plain SET to on, RESET ALL, DISCARD ALL) or "set_config" (its first
  // argument not one plain literal).
  std::string setting;
};

// ---- Functions ----

// What a script may hold besides \restrict and \unrestrict.
struct PsqlScriptRules {
  // \connect (which switches the database the rest of the script runs in).
  bool allow_connect = true;
  // With \connect allowed: the databases a "\connect NAME" line may name
  // (any when empty), and the database the console's own \connect goes to
  // instead of NAME (NAME itself when empty). A script then never reaches
  // another database of the server, the console's own included.
  std::vector<std::string> connect_names;
  std::string connect_to;
};

// Scans the script; nothing when every meta-command is allowed.
std::optional<ForbiddenMetaCommand> find_forbidden_psql_meta_command(std::istream& script,
                                                                     const PsqlScriptRules& rules = {});

// Reads the file as PsqlScriptGuard does (its output dropped). Throws
// core::InvalidValueError "Skrypt SQL zawiera niedozwolone polecenie psql
// \<name> (wiersz <n>)." for a refused meta-command ("Skrypt SQL zawiera
// bajt zerowy (wiersz <n>)." for a NUL byte, "Skrypt SQL zawiera zmianę
// kodowania klienta na <ENC> (wiersz <n>): ..." for an encoding switch,
// "Skrypt SQL zawiera zmianę standard_conforming_strings (wiersz <n>): ..."
// and "Skrypt SQL zawiera wywołanie set_config, ..." for the statements
// after which quotes would be read another way),
// core::OsError when the file cannot be read.
void assert_psql_script_safe(const std::filesystem::path& sql_path, const PsqlScriptRules& rules = {});

class PsqlScriptScanner;

// A script on its way into psql, fed in order, chunk by chunk; memory stays
// bounded whatever the line lengths. Its rules are stricter than
// find_forbidden_psql_meta_command's: a \restrict or \unrestrict counts only
// alone on its line (it is then replaced by an empty line), and \connect
// (where the rules allow it) only as "\connect NAME", "\connect \"NAME\"" or
// "\connect -reuse-previous=on \"dbname='NAME'\"" alone on its line with a
// plain database name: the guard lifts the restriction around that one line
// with a \connect of its own writing. Every other meta-command is refused.
class PsqlScriptGuard {
 public:
  // ---- Constructors ----

  // `key`: the restriction key (1 to 256 letters or digits; a fresh random
  // one per run). Throws core::InvalidValueError for another key.
  PsqlScriptGuard(const PsqlScriptRules& rules, std::string key);
  ~PsqlScriptGuard();
  PsqlScriptGuard(const PsqlScriptGuard&) = delete;
  PsqlScriptGuard& operator=(const PsqlScriptGuard&) = delete;

  // ---- Functions ----

  // "\restrict <key>\n": what psql must read before the script.
  std::string header() const;
  // Appends what psql may read of `chunk` to `out` (a line starting with a
  // backslash is held until its end). Throws core::InvalidValueError (the
  // texts of assert_psql_script_safe) at the first refused meta-command.
  void feed(std::string_view chunk, std::string& out);
  // The end of the script: appends what was held and makes the last check.
  void finish(std::string& out);

  // ---- Getters ----

  // The script's line being read (1-based).
  std::size_t line() const;

 private:
  void pass(char c, std::string& out);
  void pass_held(std::string& out);
  void release_held(std::string& out);

  PsqlScriptRules rules_;
  std::string key_;
  std::unique_ptr<PsqlScriptScanner> scanner_;
  bool holding_ = false;
  std::string held_;
};

}  // namespace quorvane::pipelines
