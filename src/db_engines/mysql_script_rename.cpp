/*
 * Runs each chunk of a dump through one lexer that copies bytes on as it reads them and swaps a
 * back-quoted qualifier where a definition is being read. feed queues bytes and process scans
 * them, keeping back a tail too short to judge; finish drains that tail, so it comes last and
 * chunks must arrive in script order. Words met outside quotes and comments go to end_word, which
 * settles from a statement's opening words whether renaming is on. The source name comes from the
 * constructor or a header comment, both through set_source.
 */
#include "db_engines/mysql_script_rename.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

// The header is one of the dump's first lines.
constexpr std::size_t kHeaderWithin = 8192;
// A comment line longer than this is dropped as a header candidate, not cut, so a clipped name
// cannot become the source.
constexpr std::size_t kCommentKept = 1024;
constexpr std::size_t kDelimiterLineKept = 256;
// Enough for the longest keyword compared; word_length_ keeps the true length of longer words.
constexpr std::size_t kWordKept = 16;
// A definition names its kind within its first words.
constexpr std::size_t kHeadWords = 32;

// Bytes from 0x80 up count as word bytes, so a UTF-8 name stays one word.
bool word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

std::string quoted(const std::string& name) { return "`" + core::replace_all(name, "`", "``") + "`"; }

bool one_of(const std::string& word, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return word == w; });
}

}  // namespace

// A known source works from the first byte; a header found later replaces it.
MysqlDefinitionRename::MysqlDefinitionRename(std::string target, std::optional<std::string> known_source)
    : target_(std::move(target)), known_source_(std::move(known_source)) {
  if (known_source_) set_source(*known_source_);
}

// "-- Host: db1    Database: shop" gives "shop"; a trailing carriage return is cut, and an empty
// name counts as no header.
std::optional<std::string> MysqlDefinitionRename::header_database(std::string_view line) {
  constexpr std::string_view host = "-- Host: ";
  constexpr std::string_view database = "    Database: ";
  if (line.substr(0, host.size()) != host) return std::nullopt;
  const std::size_t at = line.find(database, host.size());
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(at + database.size());
  if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool MysqlDefinitionRename::renamable_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (const char c : name) {
    if (c == '\'' || c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return name.find("*/") == std::string_view::npos;
}

// An empty quoted_source_ is the off switch, while source_ is recorded either way. The length
// limit also bounds how many bytes process has to hold back.
void MysqlDefinitionRename::set_source(const std::string& name) {
  source_ = name;
  quoted_source_.clear();
  if (name.empty() || name == target_ || !renamable_name(target_) || name.size() > 256) return;
  quoted_source_ = quoted(name);
  quoted_target_ = quoted(target_);
}

void MysqlDefinitionRename::start_statement() {
  words_ = 0;
  decided_ = false;
  renaming_ = false;
  in_word_ = false;
}

// CREATE DEFINER=`a`@`b` PROCEDURE counts CREATE, DEFINER, PROCEDURE and turns renaming on at the
// third. Once decided_ is set, words in the body change nothing.
void MysqlDefinitionRename::end_word() {
  in_word_ = false;
  if (decided_) return;
  // Version numbers of /*!50001 ... */ and other numbers are no words.
  if (std::all_of(word_.begin(), word_.end(), [](unsigned char c) { return std::isdigit(c); })) return;
  const bool whole = word_length_ == word_.size();
  if (words_ == 0) {
    if (whole && word_ == "CREATE") {
      words_ = 1;
      return;
    }
    decided_ = true;
    // The state changes here, so process reads the rest of the line as the new delimiter and not
    // as SQL.
    if (whole && word_ == "DELIMITER" && !versioned_) {
      state_ = State::delimiter_line;
      line_.clear();
    }
    return;
  }
  ++words_;
  if (whole && one_of(word_, {"VIEW", "TRIGGER", "EVENT", "FUNCTION", "PROCEDURE"})) {
    decided_ = true;
    renaming_ = !quoted_source_.empty();
  } else if (whole && one_of(word_, {"TABLE", "DATABASE", "SCHEMA", "INDEX", "SEQUENCE", "USER", "ROLE", "SERVER",
                                      "TABLESPACE", "PACKAGE", "LOGFILE", "UNIQUE", "FULLTEXT", "SPATIAL"})) {
    // Settles the statement without renaming: a column called event in a CREATE TABLE cannot turn
    // it on.
    decided_ = true;
  } else if (words_ > kHeadWords) {
    decided_ = true;
  }
}

void MysqlDefinitionRename::feed(std::string_view in, std::string& out) {
  pending_.append(in);
  process(false, out);
}

void MysqlDefinitionRename::finish(std::string& out) {
  process(true, out);
  if (in_word_) end_word();
}

void MysqlDefinitionRename::process(bool at_end, std::string& out) {
  const std::string& p = pending_;
  std::size_t i = 0;
  while (i < p.size()) {
    const auto c = static_cast<unsigned char>(p[i]);
    const std::size_t left = p.size() - i;
    switch (state_) {
      case State::code: {
        const std::size_t need = std::max({std::size_t{4}, delimiter_.size(), quoted_source_.size() + 1});
        if (!at_end && left < need) goto wait;
        // Tested before word bytes because $ is one: in END$$ the delimiter would otherwise be
        // swallowed by the word.
        if (p.compare(i, delimiter_.size(), delimiter_) == 0) {
          if (in_word_) {
            end_word();
            // In "DELIMITER;" the word ends right here and the semicolon belongs to the delimiter
            // line.
            if (state_ != State::code) continue;
          }
          out += delimiter_;
          i += delimiter_.size();
          start_statement();
          continue;
        }
        if (word_byte(c)) {
          if (!in_word_) {
            in_word_ = true;
            word_.clear();
            word_length_ = 0;
          }
          if (word_.size() < kWordKept) word_ += static_cast<char>(std::toupper(c));
          ++word_length_;
          out += static_cast<char>(c);
          ++i;
          continue;
        }
        if (in_word_) {
          end_word();
          continue;  // the byte is read again in the state the word left
        }
        const char next = left > 1 ? p[i + 1] : '\0';
        if (c == '`') {
          const std::size_t n = quoted_source_.size();
          // The dot tells a qualifier from a plain name; left > n keeps the look at it inside the
          // buffer at the end of the script.
          if (renaming_ && left > n && p.compare(i, n, quoted_source_) == 0 && p[i + n] == '.') {
            out += quoted_target_;
            i += n;
            continue;
          }
          state_ = State::backtick;
        } else if (c == '\'') {
          state_ = State::single_quote;
          escaped_ = false;
        } else if (c == '"') {
          state_ = State::double_quote;
          escaped_ = false;
        } else if (c == '#') {
          state_ = State::line_comment;
          comment_kept_ = false;
        } else if (c == '-' && next == '-' && (left == 2 || static_cast<unsigned char>(p[i + 2]) <= ' ')) {
          state_ = State::line_comment;
          comment_kept_ = !header_seen_ && consumed_ + i < kHeaderWithin;
          comment_.clear();
          out += "--";
          i += 2;
          continue;
        } else if (c == '/' && next == '*') {
          const bool bang = left > 2 && p[i + 2] == '!';
          const bool maria = left > 3 && p[i + 2] == 'M' && p[i + 3] == '!';
          // The body is scanned on as code, so a definition inside it is recognised. A second
          // opening within it is read as a plain comment.
          if (!versioned_ && (bang || maria)) {
            const std::size_t n = bang ? 3 : 4;
            out.append(p, i, n);
            i += n;
            versioned_ = true;
            continue;
          }
          out += "/*";
          i += 2;
          state_ = State::block_comment;
          continue;
        } else if (c == '*' && next == '/' && versioned_) {
          out += "*/";
          i += 2;
          versioned_ = false;
          continue;
        }
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      case State::single_quote:
      case State::double_quote: {
        const char quote = state_ == State::single_quote ? '\'' : '"';
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == static_cast<unsigned char>(quote)) {
          state_ = State::code;
        }
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      case State::backtick:
        if (c == '`') state_ = State::code;
        out += static_cast<char>(c);
        ++i;
        continue;
      case State::line_comment:
        out += static_cast<char>(c);
        ++i;
        if (c == '\n') {
          state_ = State::code;
          if (comment_kept_) {
            if (auto name = header_database("--" + comment_)) {
              header_seen_ = true;
              set_source(*name);
            }
          }
          comment_kept_ = false;
        } else if (comment_kept_) {
          if (comment_.size() < kCommentKept) {
            comment_ += static_cast<char>(c);
          } else {
            comment_kept_ = false;
          }
        }
        continue;
      case State::block_comment:
        if (c == '*' && left < 2 && !at_end) goto wait;
        if (c == '*' && left > 1 && p[i + 1] == '/') {
          out += "*/";
          i += 2;
          state_ = State::code;
          continue;
        }
        out += static_cast<char>(c);
        ++i;
        continue;
      case State::delimiter_line:
        out += static_cast<char>(c);
        ++i;
        if (c == '\n') {
          const std::string text = core::trim(line_);
          const std::size_t end = text.find_first_of(" \t");
          const std::string delimiter = text.substr(0, end);
          // An empty delimiter would match everywhere without advancing the scan, so the old one
          // stays.
          if (!delimiter.empty()) delimiter_ = delimiter;
          state_ = State::code;
          start_statement();
        } else if (line_.size() < kDelimiterLineKept) {
          line_ += static_cast<char>(c);
        }
        continue;
    }
  }
wait:
  // Keeps offsets absolute across chunks for the header's distance limit.
  consumed_ += i;
  pending_.erase(0, i);
}

}  // namespace quorvane::db_engines
