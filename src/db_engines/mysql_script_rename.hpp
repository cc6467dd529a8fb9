// A MySQL dump loaded into a database of another name.
//
// mysqldump writes a database without CREATE DATABASE / USE, so its tables
// land in whatever database the client is given. The definitions the server
// keeps as text do not: a view's body names the stored functions it calls
// with their database (`shop`.`total`()), and routine, trigger and event
// bodies keep the qualifiers their authors wrote (`shop`.`orders`). Loaded
// under another name, such an object would read, or fail to find, the
// source database. MysqlDefinitionRename passes a script through unchanged
// except for one thing: in CREATE ... VIEW / TRIGGER / EVENT / FUNCTION /
// PROCEDURE statements, the back-quoted source name written as a qualifier
// (followed by ".") becomes the back-quoted target name. Data rows, string
// literals, comments and every other statement keep their bytes.
//
// The source is the database the dump's header names ("-- Host: ...
// Database: shop", which mysqldump writes for every dump), else the one the
// caller knows. The scan follows the client's lexing (quotes, comments,
// versioned comments, DELIMITER); memory stays bounded whatever the script.
// A target name that could read differently inside a string or a comment
// (quotes, backslashes, line breaks, "*/") turns the rename off, so that no
// misreading of a script can ever let the inserted name change what runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db_engines {

class MysqlDefinitionRename {
 public:
  // `target`: the database the script runs into; `known_source`: the
  // database it was dumped from, when the caller knows it.
  MysqlDefinitionRename(std::string target, std::optional<std::string> known_source);

  // Appends to `out` what the client is to read of `in` (a chunk of the
  // script, in order); a few bytes may wait for the next chunk.
  void feed(std::string_view in, std::string& out);
  // The end of the script: what still waits is appended to `out`.
  void finish(std::string& out);

  // The database whose qualifiers are renamed, once known.
  const std::optional<std::string>& source() const { return source_; }

  // The source name of a mysqldump header line ("-- Host: h    Database:
  // name", line break not included); nothing for another line.
  static std::optional<std::string> header_database(std::string_view line);
  // True when `name`, back-quoted, reads the same inside a string, a
  // comment or an identifier.
  static bool renamable_name(std::string_view name);

 private:
  enum class State { code, single_quote, double_quote, backtick, line_comment, block_comment, delimiter_line };

  void process(bool at_end, std::string& out);
  void end_word();
  void set_source(const std::string& name);
  void start_statement();

  std::string target_;
  std::optional<std::string> known_source_;
  std::optional<std::string> source_;
  bool header_seen_ = false;
  std::string quoted_source_;  // empty: no rename
  std::string quoted_target_;

  std::string pending_;         // bytes not yet scanned
  State state_ = State::code;
  bool escaped_ = false;        // after a backslash in a string
  bool versioned_ = false;      // inside /*! ... */ (its text is SQL)
  std::string delimiter_ = ";";
  std::size_t consumed_ = 0;    // bytes scanned so far
  std::string comment_;         // a leading -- line, for the header
  bool comment_kept_ = false;
  std::string line_;            // the DELIMITER line
  std::string word_;            // the word being read (its first bytes)
  bool in_word_ = false;
  std::size_t word_length_ = 0;
  // The statement being read: how many words it has begun with, whether
  // its kind is known, and whether it is a definition whose qualifiers are
  // renamed.
  std::size_t words_ = 0;
  bool decided_ = false;
  bool renaming_ = false;
};

}  // namespace quorvane::db_engines
