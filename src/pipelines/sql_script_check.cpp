// psql meta-command check of SQL scripts.
#include "pipelines/sql_script_check.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/errors.hpp"

namespace quorvane::pipelines {

namespace {

constexpr std::size_t kStatementKeep = 64 * 1024;
constexpr std::size_t kNameMax = 40;
constexpr std::size_t kWordMax = 64;

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Client encodings (as the server matches their names: lower case, letters
// and digits only) in which a backslash can be the second byte of a
// character, so that psql would read quotes another way than the check.
bool backslash_encoding(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "sjis",  "shiftjis", "mskanji", "win932", "windows932", "cp932", "shiftjis2004", "big5", "win950", "windows950",
      "cp950", "gbk",      "win936",  "windows936", "cp936",  "gb18030", "uhc",       "win949", "windows949", "cp949",
      "johab"};
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

class PsqlScriptScanner {
 public:
  // `pass_restrict`: \restrict and \unrestrict pass (the guard, which takes
  // them out of the stream itself, lets nothing pass but what it handled).
  PsqlScriptScanner(const PsqlScriptRules& rules, bool pass_restrict) : rules_(rules), pass_restrict_(pass_restrict) {}
  // False when a refused meta-command (or a NUL byte) was found.
  bool feed(char c) {
    if (c == '\0') {
      // psql reads lines as C strings: what follows a NUL on its line is
      // lost to it, so the script would not be read as checked.
      finding_line_ = line_;
      finding_name_ = "NUL";
      finding_nul_ = true;
      return false;
    }
    line_start_ = false;
    if (!step(c)) return false;
    if (set_config_ != SetConfig::idle && !set_config_step(c)) return false;
    if (c == '\n') ++line_;
    return true;
  }
  // Takes the front of `chunk` as feed() would, byte by byte, while it is
  // COPY data: up to the end of the chunk, or through the line feed that
  // ends the data. False when a NUL byte was found (`chunk` then starts
  // there). The data passes unchanged, so the caller copies it as a whole.
  bool feed_copy_data(std::string_view& chunk) {
    while (!chunk.empty() && mode_ == Mode::copy_data) {
      const void* feed_at = std::memchr(chunk.data(), '\n', chunk.size());
      const std::size_t line_len =
          feed_at ? static_cast<std::size_t>(static_cast<const char*>(feed_at) - chunk.data()) : chunk.size();
      if (const void* nul = std::memchr(chunk.data(), '\0', line_len)) {
        chunk.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(nul) - chunk.data()));
        return feed('\0');
      }
      line_start_ = false;
      prev_ = 0;
      // Only a line's first bytes can make it the end of the data.
      for (std::size_t i = 0; i < line_len && !copy_line_long_; ++i) {
        copy_line_.push_back(chunk[i]);
        if (copy_line_.size() > 3) copy_line_long_ = true, copy_line_.clear();
      }
      if (!feed_at) {
        chunk.remove_prefix(line_len);
        break;
      }
      chunk.remove_prefix(line_len + 1);
      if (copy_line_ == "\\." || copy_line_ == "\\.\r") mode_ = Mode::normal;
      copy_line_.clear();
      copy_line_long_ = false;
      ++line_;
    }
    return true;
  }
  bool in_copy_data() const { return mode_ == Mode::copy_data; }
  bool finish() {
    if (mode_ == Mode::meta_name) return decide_meta();
    if (mode_ == Mode::normal && !end_word()) return false;
    return statement_settings_readable();
  }
  // True at the start of a line read as statements (not inside a quote, a
  // comment or COPY data).
  bool at_line_start() const { return line_start_ && mode_ == Mode::normal; }
  std::size_t line() const { return line_; }
  ForbiddenMetaCommand finding() const {
    return {finding_line_, finding_name_, finding_nul_, finding_encoding_, finding_setting_};
  }

 private:
  enum class Mode {
    normal, line_comment, block_comment, single_quote, double_quote, dollar_tag, dollar_body,
    meta_name, meta_args, copy_data
  };

  bool step(char c) {
    switch (mode_) {
      case Mode::copy_data:
        if (c == '\n') {
          if (copy_line_ == "\\." || copy_line_ == "\\.\r") mode_ = Mode::normal;
          copy_line_.clear();
          copy_line_long_ = false;
        } else if (!copy_line_long_) {
          copy_line_.push_back(c);
          if (copy_line_.size() > 3) copy_line_long_ = true, copy_line_.clear();
        }
        prev_ = 0;
        return true;
      case Mode::line_comment:
        // psql ends a comment at a bare carriage return too.
        if (c == '\n') {
          end_line_normal();
        } else if (c == '\r') {
          mode_ = Mode::normal;
          prev_ = prev2_ = 0;
          ident_len_ = 0;
        }
        return true;
      case Mode::block_comment:
        if (prev_ == '/' && c == '*') {
          ++comment_depth_;
          prev_ = 0;
          return true;
        }
        if (prev_ == '*' && c == '/') {
          prev_ = 0;
          if (--comment_depth_ == 0) mode_ = Mode::normal;
          return true;
        }
        prev_ = c;
        return true;
      case Mode::single_quote:
        if (quote_maybe_end_) {
          quote_maybe_end_ = false;
          if (c == '\'') return true;  // '' inside the string
          mode_ = Mode::normal;
          prev_ = '\'';
          if (!end_word()) return false;
          return step(c);
        }
        if (escape_next_) {
          escape_next_ = false;
          return true;
        }
        if (escape_string_ && c == '\\') {
          escape_next_ = true;
          word_unreadable_ = true;  // the value is not what the bytes spell
          return true;
        }
        if (c == '\'') {
          quote_maybe_end_ = true;
        } else {
          word_push(c, false);
        }
        return true;
      case Mode::double_quote:
        if (quote_maybe_end_) {
          quote_maybe_end_ = false;
          if (c == '"') return true;
          mode_ = Mode::normal;
          prev_ = '"';
          if (!end_word()) return false;
          return step(c);
        }
        if (c == '"') {
          quote_maybe_end_ = true;
        } else {
          word_push(c, false);
        }
        return true;
      case Mode::dollar_tag:
        if (c == '$') {
          close_ = "$" + tag_ + "$";
          matched_ = 0;
          mode_ = Mode::dollar_body;
          return true;
        }
        if (ident_char(c) && !(tag_.empty() && c >= '0' && c <= '9') && tag_.size() < 256) {
          tag_.push_back(c);
          return true;
        }
        mode_ = Mode::normal;  // not a dollar quote ($1, a lone $)
        prev_ = '$';
        return step(c);
      case Mode::dollar_body:
        // A body's words count as the statement's (a DO block's
        // set_config('client_encoding', ...) among them).
        if (ascii_alnum(c) || c == '_') {
          word_push(c, true);
        } else if (!end_word()) {
          return false;
        }
        if (c == close_[matched_]) {
          if (++matched_ == close_.size()) {
            mode_ = Mode::normal;
            prev_ = 0;
          }
        } else {
          matched_ = (c == '$') ? 1 : 0;
        }
        return true;
      case Mode::meta_name:
        if (is_space(c) || c == '\\') {
          if (!decide_meta()) return false;
          mode_ = Mode::meta_args;
          arg_quote_ = 0;
          if (c == '\n') {
            end_line_normal();
          } else if (c == '\\') {
            start_meta();
          }
          return true;
        }
        if (meta_name_.size() < kNameMax) meta_name_.push_back(c);
        return true;
      case Mode::meta_args:
        if (c == '\n') {
          end_line_normal();
          return true;
        }
        if (arg_escape_) {
          arg_escape_ = false;
          return true;
        }
        if (arg_quote_ != 0) {
          if (arg_quote_ == '\'' && c == '\\') arg_escape_ = true;
          else if (c == arg_quote_) arg_quote_ = 0;
          return true;
        }
        if (c == '\'' || c == '"' || c == '`') {
          arg_quote_ = c;
          return true;
        }
        if (c == '\\') start_meta();  // "\\" or a second command on the line
        return true;
      case Mode::normal:
        return normal(c);
    }
    return true;
  }

  bool normal(char c) {
    if (ascii_alnum(c) || c == '_') {
      word_push(c, true);
    } else if (!end_word()) {
      return false;
    }
    const std::size_t ident_before = ident_len_;
    ident_len_ = 0;
    if (c == '\n') {
      end_line_normal();
      return true;
    }
    if (c == '-' && prev_ == '-') {
      if (!statement_.empty()) statement_.pop_back();
      mode_ = Mode::line_comment;
      return true;
    }
    if (c == '*' && prev_ == '/') {
      if (!statement_.empty()) statement_.pop_back();
      mode_ = Mode::block_comment;
      comment_depth_ = 1;
      prev_ = 0;
      return true;
    }
    if (c == '\'') {
      escape_string_ = (prev_ == 'E' || prev_ == 'e') && !ident_char(prev2_);
      // U&'...' spells characters with escapes too.
      word_unreadable_ = prev_ == '&';
      escape_next_ = false;
      quote_maybe_end_ = false;
      mode_ = Mode::single_quote;
      keep(' ');
      return true;
    }
    if (c == '"') {
      quote_maybe_end_ = false;
      word_unreadable_ = prev_ == '&';
      mode_ = Mode::double_quote;
      keep('X');
      return true;
    }
    // A dollar sign inside an identifier (a$$) belongs to it; after anything
    // else, a number included, it may open a dollar quote.
    if (c == '$' && ident_before > 0) {
      ident_len_ = ident_before + 1;
      keep(c);
      prev2_ = prev_;
      prev_ = c;
      return true;
    }
    if (c == '$') {
      tag_.clear();
      mode_ = Mode::dollar_tag;
      keep(' ');
      return true;
    }
    if (c == '\\') {
      start_meta();
      return true;
    }
    if (c == ';') {
      if (!statement_settings_readable()) return false;
      if (is_copy_from_stdin()) copy_pending_ = true;
      statement_.clear();
      end_statement_words();
      prev2_ = prev_;
      prev_ = c;
      return true;
    }
    if (ident_before > 0 && ident_char(c)) {
      ident_len_ = ident_before + 1;
    } else if (ident_char(c) && !(c >= '0' && c <= '9')) {
      ident_len_ = 1;
    }
    keep(c);
    prev2_ = prev_;
    prev_ = c;
    return true;
  }

  void keep(char c) {
    if (statement_.size() >= kStatementKeep) return;
    const char u = is_space(c) ? ' ' : upper(c);
    if (u == ' ' && (statement_.empty() || statement_.back() == ' ')) return;
    statement_.push_back(u);
  }

  bool is_copy_from_stdin() const {
    if (statement_.rfind("COPY ", 0) != 0) return false;
    return statement_.find(" FROM STDIN") != std::string::npos;
  }

  void end_line_normal() {
    ident_len_ = 0;
    line_start_ = !copy_pending_;
    mode_ = copy_pending_ ? Mode::copy_data : Mode::normal;
    copy_pending_ = false;
    copy_line_.clear();
    copy_line_long_ = false;
    keep(' ');
    prev_ = prev2_ = 0;
  }

  void start_meta() {
    mode_ = Mode::meta_name;
    meta_name_.clear();
    meta_line_ = line_;
  }

  // ---- client encoding ----
  //
  // A statement that names client_encoding (SET, SET SESSION / LOCAL,
  // set_config, ALTER ROLE / DATABASE ... SET) or is SET NAMES, and names a
  // backslash encoding or holds a value written with escapes, is refused:
  // psql would go on reading the script in that encoding.

  void word_push(char c, bool code) {
    word_code_ = code;
    if (word_.size() >= kWordMax) {
      word_long_ = true;
      return;
    }
    if (ascii_alnum(c) || (code && c == '_')) word_.push_back(lower(c));
  }

  // The end of a word of code (letters, digits and _) or of a quoted value
  // (its letters and digits, as the server matches an encoding's name).
  bool end_word() {
    const bool unreadable = word_unreadable_ && !word_code_;
    word_unreadable_ = false;
    if (word_.empty() && !unreadable) return true;
    std::string word;
    word.swap(word_);
    const bool was_code = word_code_, was_long = word_long_;
    word_code_ = false;
    word_long_ = false;
    if (was_long) return true;
    std::string name;
    for (char ch : word)
      if (ascii_alnum(ch)) name.push_back(ch);
    if (was_code && statement_first_word_.empty()) statement_first_word_ = word;
    if (statement_words_.size() < kStatementWordsKept) {
      statement_words_.push_back(name);
    } else {
      statement_words_over_ = true;
    }
    if (name == "standardconformingstrings" && !names_conforming_strings_) {
      names_conforming_strings_ = true;
      conforming_strings_line_ = line_;
    }
    if (was_code && word == "set_config" && (mode_ == Mode::normal || statement_first_word_ == "do")) {
      set_config_ = SetConfig::open;
      set_config_line_ = line_;
    }
    if (name == "clientencoding" || (was_code && statement_first_word_ == "set" && word == "names"))
      sets_encoding_ = true;
    if (backslash_encoding(name)) named_encoding_ = name;
    if (unreadable) value_unreadable_ = true;
    if (sets_encoding_ && (!named_encoding_.empty() || value_unreadable_)) {
      finding_line_ = line_;
      finding_encoding_ = named_encoding_.empty() ? "?" : named_encoding_;
      for (char& ch : finding_encoding_) ch = upper(ch);
      return false;
    }
    return true;
  }

  void end_statement_words() {
    statement_first_word_.clear();
    sets_encoding_ = value_unreadable_ = false;
    named_encoding_.clear();
    statement_words_.clear();
    statement_words_over_ = names_conforming_strings_ = false;
  }

  // ---- standard_conforming_strings and set_config ----
  //
  // With standard_conforming_strings off psql takes a backslash in any
  // literal for an escape, so the check would read quotes another way than
  // psql: a statement naming the setting passes only when it is a plain SET
  // that turns it on, and RESET ALL / DISCARD ALL (which may turn it off)
  // never pass. set_config's first argument must be one plain literal, so
  // that the setting it names is the one judged.

  bool statement_settings_readable() {
    const auto& w = statement_words_;
    bool readable = !(w.size() >= 2 && (w[0] == "reset" || w[0] == "discard") && w[1] == "all");
    std::size_t line = line_;
    if (names_conforming_strings_) {
      line = conforming_strings_line_;
      std::size_t i = 0;
      const auto next_is = [&](std::string_view word) { return i < w.size() && w[i] == word; };
      readable = readable && !statement_words_over_ && !value_unreadable_ && next_is("set");
      ++i;
      if (next_is("session") || next_is("local")) ++i;
      readable = readable && next_is("standardconformingstrings");
      ++i;
      if (next_is("to")) ++i;
      readable = readable && i + 1 == w.size() && (next_is("on") || next_is("true") || next_is("yes") || next_is("1"));
    }
    if (readable) return true;
    finding_line_ = line;
    finding_setting_ = "standard_conforming_strings";
    return false;
  }

  bool set_config_step(char c) {
    switch (set_config_) {
      case SetConfig::idle:
        return true;
      case SetConfig::open:
        if (is_space(c)) return true;
        if (c == '(') {
          set_config_ = SetConfig::first;
          return true;
        }
        break;
      case SetConfig::first:
        if (is_space(c)) return true;
        if (c == '\'') {
          set_config_ = SetConfig::literal;
          return true;
        }
        break;
      case SetConfig::literal:
        if (c == '\'') set_config_ = SetConfig::quote;
        return true;
      case SetConfig::quote:
        if (c == '\'') {
          set_config_ = SetConfig::literal;
          return true;
        }
        set_config_ = SetConfig::after;
        [[fallthrough]];
      case SetConfig::after:
        if (is_space(c)) return true;
        if (c == ',') {
          set_config_ = SetConfig::idle;
          return true;
        }
        break;
    }
    set_config_ = SetConfig::idle;
    finding_line_ = set_config_line_;
    finding_setting_ = "set_config";
    return false;
  }

  bool decide_meta() {
    if (pass_restrict_ &&
        ((meta_name_ == "connect" && rules_.allow_connect) || meta_name_ == "restrict" || meta_name_ == "unrestrict"))
      return true;
    finding_line_ = meta_line_;
    finding_name_ = meta_name_;
    return false;
  }

  PsqlScriptRules rules_;
  bool pass_restrict_ = true;
  bool line_start_ = true;
  bool finding_nul_ = false;
  Mode mode_ = Mode::normal;
  std::size_t line_ = 1;
  char prev_ = 0, prev2_ = 0;
  std::size_t ident_len_ = 0;  // characters of the identifier the last one ended, 0 outside one
  int comment_depth_ = 0;
  bool quote_maybe_end_ = false, escape_string_ = false, escape_next_ = false;
  std::string tag_, close_;
  std::size_t matched_ = 0;
  std::string statement_;
  bool copy_pending_ = false;
  std::string copy_line_;
  bool copy_line_long_ = false;
  std::string meta_name_;
  std::size_t meta_line_ = 0;
  char arg_quote_ = 0;
  bool arg_escape_ = false;
  std::size_t finding_line_ = 0;
  std::string finding_name_;
  std::string finding_encoding_;
  std::string word_;
  bool word_code_ = false, word_long_ = false, word_unreadable_ = false;
  std::string statement_first_word_;
  bool sets_encoding_ = false, value_unreadable_ = false;
  std::string named_encoding_;
  static constexpr std::size_t kStatementWordsKept = 8;
  std::vector<std::string> statement_words_;
  bool statement_words_over_ = false, names_conforming_strings_ = false;
  std::size_t conforming_strings_line_ = 0;
  enum class SetConfig { idle, open, first, literal, quote, after };
  SetConfig set_config_ = SetConfig::idle;
  std::size_t set_config_line_ = 0;
  std::string finding_setting_;
};

namespace {

std::string refusal_text(const ForbiddenMetaCommand& found) {
  if (found.nul_byte) return "Skrypt SQL zawiera bajt zerowy (wiersz " + std::to_string(found.line) + ").";
  if (found.setting == "set_config")
    return "Skrypt SQL zawiera wywołanie set_config, którego pierwszy argument nie jest zwykłym napisem (wiersz " +
           std::to_string(found.line) + ").";
  if (!found.setting.empty())
    return "Skrypt SQL zawiera zmianę " + found.setting + " (wiersz " + std::to_string(found.line) +
           "): ukośnik w napisie byłby czytany inaczej.";
  if (found.encoding == "?")
    return "Skrypt SQL zawiera zmianę kodowania klienta na wartość zapisaną sekwencjami ucieczki (wiersz " +
           std::to_string(found.line) + ").";
  if (!found.encoding.empty())
    return "Skrypt SQL zawiera zmianę kodowania klienta na " + found.encoding + " (wiersz " + std::to_string(found.line) +
           "): w tym kodowaniu ukośnik może być drugim bajtem znaku.";
  return "Skrypt SQL zawiera niedozwolone polecenie psql \\" + found.command + " (wiersz " +
         std::to_string(found.line) + ").";
}

bool key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "\restrict KEY" / "\unrestrict KEY" alone on its line, as pg_dump writes it.
bool is_restrict_line(std::string_view line) {
  for (std::string_view cmd : {std::string_view("\\restrict "), std::string_view("\\unrestrict ")}) {
    if (line.substr(0, cmd.size()) != cmd) continue;
    std::string_view key = line.substr(cmd.size());
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    if (key.empty() || key.size() > 256) return false;
    for (char c : key)
      if (!key_char(c)) return false;
    return true;
  }
  return false;
}

bool db_name_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '-');
}

// The database of a "\connect NAME", "\connect \"NAME\"" or
// "\connect -reuse-previous=on \"dbname='NAME'\"" line, NAME a plain
// database name (letters, digits, _ and -, at most 63); nothing otherwise.
std::optional<std::string> connect_line_database(std::string_view line) {
  constexpr std::string_view cmd = "\\connect ";
  if (line.substr(0, cmd.size()) != cmd) return std::nullopt;
  std::string_view arg = line.substr(cmd.size());
  while (!arg.empty() && (arg.front() == ' ' || arg.front() == '\t')) arg.remove_prefix(1);
  constexpr std::string_view reuse = "-reuse-previous=on \"dbname='";
  if (arg.substr(0, reuse.size()) == reuse && arg.size() > reuse.size() + 2 && arg.substr(arg.size() - 2) == "'\"") {
    arg = arg.substr(reuse.size(), arg.size() - reuse.size() - 2);
  } else if (arg.size() > 2 && arg.front() == '"' && arg.back() == '"') {
    arg = arg.substr(1, arg.size() - 2);
  }
  if (arg.empty() || arg.size() > 63) return std::nullopt;
  for (std::size_t i = 0; i < arg.size(); ++i)
    if (!db_name_char(arg[i], i == 0)) return std::nullopt;
  return std::string(arg);
}

constexpr std::size_t kHeldLineMax = 4096;

}  // namespace

// ---- PsqlScriptGuard ----

PsqlScriptGuard::PsqlScriptGuard(const PsqlScriptRules& rules, std::string key)
    : rules_(rules), key_(std::move(key)), scanner_(std::make_unique<PsqlScriptScanner>(rules, false)) {
  if (key_.empty() || key_.size() > 256 || !std::all_of(key_.begin(), key_.end(), key_char))
    throw core::InvalidValueError("restrict key must be 1 to 256 letters or digits");
}

PsqlScriptGuard::~PsqlScriptGuard() = default;

std::string PsqlScriptGuard::header() const { return "\\restrict " + key_ + "\n"; }

void PsqlScriptGuard::feed(std::string_view chunk, std::string& out) {
  while (!chunk.empty()) {
    if (!holding_ && scanner_->in_copy_data()) {
      // COPY data, the bulk of a dump, passes as it is: it is scanned and
      // copied a line at a time rather than a byte at a time.
      const char* from = chunk.data();
      const bool clean = scanner_->feed_copy_data(chunk);
      out.append(from, static_cast<std::size_t>(chunk.data() - from));
      if (!clean) throw core::InvalidValueError(refusal_text(scanner_->finding()));
      continue;
    }
    const char c = chunk.front();
    chunk.remove_prefix(1);
    if (holding_) {
      held_.push_back(c);
      if (c == '\n') {
        release_held(out);
      } else if (held_.size() > kHeldLineMax) {
        pass_held(out);
      }
      continue;
    }
    if (c == '\\' && scanner_->at_line_start()) {
      holding_ = true;
      held_.assign(1, c);
      continue;
    }
    pass(c, out);
  }
}

void PsqlScriptGuard::finish(std::string& out) {
  if (holding_) release_held(out);
  if (!scanner_->finish()) throw core::InvalidValueError(refusal_text(scanner_->finding()));
}

void PsqlScriptGuard::pass(char c, std::string& out) {
  if (!scanner_->feed(c)) throw core::InvalidValueError(refusal_text(scanner_->finding()));
  out.push_back(c);
}

void PsqlScriptGuard::pass_held(std::string& out) {
  holding_ = false;
  std::string held;
  held.swap(held_);
  for (char c : held) pass(c, out);
}

void PsqlScriptGuard::release_held(std::string& out) {
  std::string_view line(held_);
  const bool ends_line = !line.empty() && line.back() == '\n';
  if (ends_line) line.remove_suffix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (is_restrict_line(line)) {
    // The script's own restriction is replaced by the console's: its line
    // stays as an empty one, so that line numbers keep their meaning.
    holding_ = false;
    held_.clear();
    if (ends_line) pass('\n', out);
    return;
  }
  if (rules_.allow_connect) {
    if (auto db = connect_line_database(line)) {
      // Only the databases the run names: the script stays in its target.
      if (!rules_.connect_names.empty() &&
          std::find(rules_.connect_names.begin(), rules_.connect_names.end(), *db) == rules_.connect_names.end()) {
        ForbiddenMetaCommand found;
        found.line = scanner_->line();
        found.command = "connect";
        throw core::InvalidValueError(refusal_text(found));
      }
      const std::string to = rules_.connect_to.empty() ? *db : rules_.connect_to;
      // The console writes the name itself: a plain one only.
      for (std::size_t i = 0; i < to.size(); ++i)
        if (!db_name_char(to[i], i == 0))
          throw core::InvalidValueError("Skrypt SQL: \\connect do bazy " + to + " nie jest obsługiwany.");
      // \connect is the one meta-command a restricted psql cannot run: it
      // is lifted for that one line, written by the console itself.
      holding_ = false;
      held_.clear();
      out += "\\unrestrict " + key_ + "\n\\connect -reuse-previous=on \"dbname='" + to + "'\"\n" + header();
      if (ends_line) {
        if (!scanner_->feed('\n')) throw core::InvalidValueError(refusal_text(scanner_->finding()));
      }
      return;
    }
  }
  pass_held(out);
}

std::size_t PsqlScriptGuard::line() const { return scanner_->line(); }

std::optional<ForbiddenMetaCommand> find_forbidden_psql_meta_command(std::istream& script,
                                                                     const PsqlScriptRules& rules) {
  PsqlScriptScanner scanner(rules, true);
  std::vector<char> buffer(64 * 1024);
  while (script) {
    script.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(script.gcount());
    for (std::size_t i = 0; i < n; ++i) {
      if (!scanner.feed(buffer[i])) return scanner.finding();
    }
    if (n == 0) break;
  }
  if (!scanner.finish()) return scanner.finding();
  return std::nullopt;
}

void assert_psql_script_safe(const std::filesystem::path& sql_path, const PsqlScriptRules& rules) {
  std::ifstream in(sql_path, std::ios::binary);
  if (!in) throw core::os_error_from_errno("Nie można odczytać pliku SQL " + sql_path.string());
  // The guard's own reading, its output dropped chunk by chunk.
  PsqlScriptGuard guard(rules, "check");
  std::vector<char> buffer(64 * 1024);
  std::string out;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    out.clear();
    guard.feed(std::string_view(buffer.data(), n), out);
  }
  if (in.bad()) throw core::os_error_from_errno("Nie można odczytać pliku SQL " + sql_path.string());
  out.clear();
  guard.finish(out);
}

}  // namespace quorvane::pipelines
