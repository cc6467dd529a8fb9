// MySQL client command check of SQL scripts.
#include "db_engines/mysql_script_check.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/translations.hpp"
#include "core/errors.hpp"

namespace quorvane::db_engines {

namespace {

constexpr std::size_t kWordMax = 32;
constexpr std::size_t kTokenMax = 64;
constexpr std::size_t kDelimiterMax = 16;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool word_char(char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (word == n) return true;
  return false;
}

// The words the MariaDB and MySQL clients read as their own commands at the
// start of a statement (delimiter, charset and use are handled apart).
constexpr std::array<std::string_view, 24> kClientWords = {
    "?",      "clear",  "connect", "edit",   "ego",      "exit",     "go",     "help",
    "nopager", "notee", "nowarning", "pager", "print",   "prompt",   "quit",   "rehash",
    "source", "status", "system",  "tee",    "warnings", "resetconnection", "query_attributes",
    "ssl_session_data_print"};

// Character sets in which a backslash can be the second byte of a character.
constexpr std::array<std::string_view, 5> kBackslashCharsets = {"big5", "cp932", "gbk", "gb18030", "sjis"};

// SQL modes under which the client reads quotes or backslashes another way
// (the combined modes include ANSI_QUOTES).
constexpr std::array<std::string_view, 8> kQuoteModes = {"no_backslash_escapes", "ansi_quotes", "ansi",   "db2",
                                                         "maxdb",                "mssql",       "oracle", "postgresql"};

// The parts of sql_mode that change the client's reading, as the server
// tells them to the client after each statement.
struct QuoteFlags {
  bool ansi_quotes = false;
  bool no_backslash_escapes = false;
  // Restored from a variable that stored code may have written since it
  // was saved: any of the modes may hold.
  bool unknown = false;
  bool operator==(const QuoteFlags&) const = default;
};

void add_mode(QuoteFlags& flags, std::string_view mode) {
  if (mode == "no_backslash_escapes") {
    flags.no_backslash_escapes = true;
  } else if (one_of(mode, kQuoteModes)) {
    flags.ansi_quotes = true;
  }
}

// Executable comments of a version up to this one run on every server the
// console supports; a later one (or a /*M! one) may be skipped as a comment.
constexpr unsigned long kSureVersion = 50700;

// The first bytes of a two- or four-byte character of a client character
// set in which a backslash can follow them ("?": any of them).
bool lead_byte(std::string_view charset, unsigned char b) {
  if (charset == "sjis" || charset == "cp932") return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc);
  if (charset == "big5") return b >= 0xa1 && b <= 0xf9;
  return b >= 0x81 && b <= 0xfe;  // gbk, gb18030, big5's variants
}

// The second bytes of a two-byte character after a lead byte.
bool second_byte(std::string_view charset, unsigned char b) {
  if (b >= 0x40 && b <= 0x7e) return true;
  if (charset == "sjis" || charset == "cp932") return b >= 0x80 && b <= 0xfc;
  if (charset == "big5") return b >= 0xa1 && b <= 0xfe;
  return b >= 0x80 && b <= 0xfe;
}

// Bytes between the values of rows of data that the scan may pass over
// (but for the delimiter's first byte): letters, digits, '_', blanks, ',',
// '.' and ')'.
constexpr std::array<bool, 256> kPlainDataBytes() {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c)
    plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' ||
               c == '\t' || c == '\r' || c == ',' || c == '.' || c == ')';
  return plain;
}
constexpr std::array<bool, 256> kPlainDataByte = kPlainDataBytes();

// The lead and second bytes of a character set, looked up per byte.
struct WideBytes {
  std::array<bool, 256> lead{}, second{};
};
WideBytes wide_bytes(std::string_view charset) {
  WideBytes t;
  for (int b = 0; b < 256; ++b) {
    t.lead[b] = lead_byte(charset, static_cast<unsigned char>(b));
    t.second[b] = second_byte(charset, static_cast<unsigned char>(b));
  }
  return t;
}

std::string shown(char c) {
  if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) >= 0x7f) return "\\";
  return std::string("\\") + c;
}

}  // namespace

class MysqlScriptScanner {
 public:
  explicit MysqlScriptScanner(std::string lang) : lang_(std::move(lang)) {}

  void feed(std::string_view chunk) {
    const char* p = chunk.data();
    const char* const end = p + chunk.size();
    while (p < end) {
      if (plain_string_bytes()) {
        // Inside a quoted value of INSERT / REPLACE data: only a quote, a
        // backslash, a NUL or a line feed matters to the scan.
        p = skip_plain_string(p, end);
        if (p == end) break;
      } else if (plain_data_code()) {
        // Between the values of the rows: numbers, words (NULL, _binary),
        // blanks, commas and closing parentheses change nothing but the
        // last byte seen.
        const char* q = p;
        const char stop = delimiter_.front();
        while (q < end && kPlainDataByte[static_cast<unsigned char>(*q)] && *q != stop) ++q;
        if (q != p) {
          prev_ = q[-1];
          p = q;
          if (p == end) break;
        }
      }
      feed(*p++);
    }
  }

  void feed(char c) {
    if (c == '\0') refuse("The SQL script contains a NUL byte (line {line}).", {});
    server_trail_ = false;
    if (!wide_charset_.empty()) {
      if (in_quote() && wide_known_) {
        server_quoted(c);
      } else {
        check_wide(c);
      }
    }
    step(c);
    if (c == '\n') ++line_;
  }

  void finish() {
    // The script ends right after a quote that one reader takes for the
    // literal's end and the other not.
    if (!wide_charset_.empty() && in_quote() && wide_known_ && quote_maybe_end_ != server_.maybe_end)
      refuse_parting();
    switch (mode_) {
      case Mode::word:
        decide_word('\n');
        break;
      case Mode::delimiter_arg:
        set_delimiter();
        break;
      case Mode::charset_arg:
        if (charset_name_.empty()) refuse_command("charset");
        check_charset_name();
        break;
      case Mode::backslash:
        refuse_command("\\");
        break;
      default:
        break;
    }
    token_end();
  }

  std::size_t line() const { return line_; }

 private:
  enum class Mode {
    code, single_quote, double_quote, backtick, line_comment, dash_dash, dash_line, comment_open, comment_open_m,
    block_comment, word, delimiter_arg, charset_arg, backslash
  };

  // The refusal in the session's language: `key` (English) with the line
  // and `args` filled in.
  [[noreturn]] void refuse(std::string_view key, config::TextArgs args) const { refuse_line(key, std::move(args), line_); }
  [[noreturn]] void refuse_line(std::string_view key, config::TextArgs args, std::size_t line) const {
    args.emplace_back("line", std::to_string(line));
    throw core::InvalidValueError(config::get_text(lang_, key, args));
  }

  // Rows of data (INSERT, REPLACE) set nothing the scan follows: their
  // words are not looked at, which keeps the bulk of a dump cheap.
  bool plain_string_bytes() const {
    return data_statement_ && wide_charset_.empty() && !escape_next_ && !quote_maybe_end_ &&
           (mode_ == Mode::single_quote || mode_ == Mode::double_quote || mode_ == Mode::backtick);
  }
  bool plain_data_code() const {
    return data_statement_ && wide_charset_.empty() && mode_ == Mode::code && pending_.empty() && !held_;
  }

  // The first byte from `p` that is the quote, a backslash, a NUL or a line
  // feed (`end` when there is none), eight bytes at a time.
  const char* skip_plain_string(const char* p, const char* end) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto holds = [](std::uint64_t word, std::uint64_t pattern) {
      const std::uint64_t v = word ^ pattern;
      return (v - kOnes) & ~v & kHighs;
    };
    const std::uint64_t quote = kOnes * static_cast<unsigned char>(quote_);
    const std::uint64_t backslash = kOnes * static_cast<unsigned char>('\\');
    const std::uint64_t line_feed = kOnes * static_cast<unsigned char>('\n');
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (holds(word, quote) | holds(word, backslash) | holds(word, line_feed) | holds(word, 0)) break;
      p += 8;
    }
    while (p < end && *p != quote_ && *p != '\\' && *p != '\0' && *p != '\n') ++p;
    return p;
  }
  [[noreturn]] void refuse_command(const std::string& name) const {
    refuse("The SQL script contains the MySQL client command {command}, which is not allowed (line {line}).",
           {{"command", name}});
  }
  [[noreturn]] void refuse_delimiter() const {
    refuse("The SQL script contains a MySQL client command separator that is not allowed (line {line}).", {});
  }
  // A byte of statement text (or of any quote, in a character set not
  // known) read as the client reads it, byte by byte, and as a reader of
  // the multibyte character set would read it, pairing a lead byte with the
  // next: where the two could part (a backslash, a backtick or the
  // delimiter's first byte as the second byte of a character), the script
  // is refused.
  void check_wide(char c) {
    const auto b = static_cast<unsigned char>(c);
    const bool paired = after_lead_ && wide_.second[b];
    after_lead_ = !paired && wide_.lead[b];
    if (!paired) return;
    bool parts = false;
    switch (mode_) {
      case Mode::line_comment:
      case Mode::block_comment:
      case Mode::dash_line:
        return;
      case Mode::single_quote:
      case Mode::double_quote:
        parts = c == '\\';
        break;
      case Mode::backtick:
        parts = c == '`';
        break;
      default:
        parts = c == '\\' || c == '`' || c == delimiter_.front();
        break;
    }
    if (parts)
      refuse("The SQL script holds, in the client character set {charset}, a character whose second byte is {byte} "
             "(line {line}): the MySQL client may read it as two characters.",
             {{"charset", wide_charset_}, {"byte", std::string("'") + c + "'"}});
  }

  void set_wide_charset(const std::string& charset) {
    if (charset == wide_charset_) return;
    wide_charset_ = charset;
    wide_known_ = !charset.empty() && charset != "?";
    if (!charset.empty()) wide_ = wide_bytes(charset);
  }

  bool in_quote() const {
    return mode_ == Mode::single_quote || mode_ == Mode::double_quote || mode_ == Mode::backtick;
  }

  // A byte of a quoted literal as the server reads it in the client
  // character set, beside the client's byte reading (the scan's own, in
  // quoted()). The server takes a lead byte and its second byte as one
  // character; the client reads the second byte on its own, where a
  // backslash escapes the byte after it and a backtick ends a name. The two
  // may pair escapes differently inside the literal ('<lead>\a': the client
  // escapes the 'a', the server reads it as it is) without harm, since the
  // client only looks for the literal's end and passes its bytes on as they
  // are; they are refused where one of them ends the literal at a byte the
  // other does not.
  void server_quoted(char c) {
    const auto b = static_cast<unsigned char>(c);
    const bool client_leaves = quote_maybe_end_ && c != quote_;
    bool server_leaves = false;
    const bool after_lead = server_.after_lead;
    server_.after_lead = false;
    if (server_.maybe_end) {
      server_.maybe_end = false;
      server_leaves = c != quote_;  // else a doubled quote inside the literal
    } else if (server_.escape_next) {
      server_.escape_next = false;  // one byte, a lead byte too
    } else if (after_lead && wide_.second[b]) {
      server_trail_ = true;
      if ((c == '\\' && backslash_escapes()) || c == quote_) {
        part_line_ = line_;
        part_byte_ = c;
      }
    } else if (c == '\\' && backslash_escapes()) {
      server_.escape_next = true;
    } else if (c == quote_) {
      server_.maybe_end = true;
    } else {
      server_.after_lead = wide_.lead[b];
    }
    if (client_leaves != server_leaves) refuse_parting();
    if (server_leaves) {
      // The byte after the literal is statement text to both.
      after_lead_ = false;
      check_wide(c);
    }
  }

  // The readers of a quoted literal parted at the character found last
  // whose second byte the client reads as a backslash or a quote.
  [[noreturn]] void refuse_parting() const {
    const char byte = part_byte_ != 0 ? part_byte_ : '\\';
    refuse_line("The SQL script holds, in the client character set {charset}, a character whose second byte is {byte} "
                "(line {line}): the MySQL client may read it as two characters.",
                {{"charset", wide_charset_}, {"byte", std::string("'") + byte + "'"}}, part_byte_ != 0 ? part_line_ : line_);
  }

  // Whether a backslash escapes the next byte in the quote being read, as
  // the client decides it from the server's sql_mode.
  bool backslash_escapes() const {
    if (mode_ == Mode::backtick || flags_.no_backslash_escapes) return false;
    return mode_ == Mode::single_quote || !flags_.ansi_quotes;
  }

  [[noreturn]] void refuse_charset(const std::string& name) const {
    refuse("The SQL script switches the client character set to {name} (line {line}): in that character set a "
           "backslash can be the second byte of a character.",
           {{"name", name}});
  }

  void step(char c) {
    switch (mode_) {
      case Mode::code:
        code(c);
        return;
      case Mode::single_quote:
      case Mode::double_quote:
      case Mode::backtick:
        quoted(c);
        return;
      case Mode::line_comment:
        if (c == '\n') {
          mode_ = Mode::code;
          prev_ = 0;
        }
        return;
      case Mode::dash_dash:
        // "--" opens a comment before white space; at the start of a
        // statement the client may take it for one before anything else.
        held_ = false;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          mode_ = c == '\n' ? Mode::code : Mode::line_comment;
          prev_ = 0;
          return;
        }
        if (statement_empty_) {
          mode_ = Mode::dash_line;
          dash_line(c);
          return;
        }
        content();
        if (c == '-') return;  // "---": the last two may still open a comment
        mode_ = Mode::code;
        code(c);
        return;
      case Mode::dash_line:
        dash_line(c);
        return;
      case Mode::comment_open:
        if (c == '!') {
          executable_comment();
          version_next_ = true;
        } else if (c == 'M') {
          mode_ = Mode::comment_open_m;
        } else {
          block_comment(c);
        }
        return;
      case Mode::comment_open_m:
        if (c == '!') {
          executable_comment();
          uncertain_ = true;  // MySQL reads /*M! as a comment
        } else {
          block_comment(c);
        }
        return;
      case Mode::block_comment:
        if (prev_ == '*' && c == '/') {
          mode_ = Mode::code;
          prev_ = 0;
          return;
        }
        prev_ = c;
        return;
      case Mode::word:
        if (word_char(c) && word_.size() < kWordMax) {
          word_.push_back(lower(c));
          token_push(c);
          return;
        }
        decide_word(c);
        return;
      case Mode::delimiter_arg:
        if (c == '\n') {
          set_delimiter();
          prev_ = 0;
          return;
        }
        if (blank(c)) {
          if (!delimiter_arg_.empty()) delimiter_ended_ = true;
          return;
        }
        if (delimiter_ended_ || delimiter_arg_.size() >= kDelimiterMax) refuse_delimiter();
        delimiter_arg_.push_back(c);
        return;
      case Mode::charset_arg:
        if (blank(c) && charset_name_.empty()) return;
        if (word_char(c) || c == '-') {
          if (charset_name_.size() < kTokenMax) charset_name_.push_back(lower(c));
          return;
        }
        // A name the client would read otherwise (quoted, none) is refused.
        if (charset_name_.empty() || !(blank(c) || c == '\n' || c == ';')) refuse_command("charset");
        check_charset_name();
        mode_ = Mode::code;
        code(c);
        return;
      case Mode::backslash:
        if (c == 'N') {  // \N is NULL to the client, no command
          content();
          mode_ = Mode::code;
          prev_ = c;
          return;
        }
        if (c == '-') {  // the sandbox mode mysqldump's first line asks for
          mode_ = Mode::code;
          prev_ = 0;
          return;
        }
        if (c == 'C') {
          charset_name_.clear();
          mode_ = Mode::charset_arg;
          return;
        }
        refuse_command(shown(c));
    }
  }

  // A byte of statement text: the delimiter is looked for first, as the
  // client does.
  void code(char c) {
    if (pending_.empty() && c != delimiter_.front()) {
      code_plain(c);
      return;
    }
    pending_.push_back(c);
    if (delimiter_.compare(0, pending_.size(), pending_) == 0) {
      if (pending_.size() == delimiter_.size()) {
        pending_.clear();
        end_statement();
      }
      return;
    }
    // No delimiter after all: its first byte is text, the rest is read again.
    std::string again;
    again.swap(pending_);
    code_plain(again.front());
    for (std::size_t i = 1; i < again.size(); ++i) step(again[i]);
  }

  void code_plain(char c) {
    const char before = prev_;
    prev_ = c;
    if (held_ && before == '-' && c == '-') {
      mode_ = Mode::dash_dash;
      return;
    }
    if (held_ && before == '/' && c == '*') {
      mode_ = Mode::comment_open;
      return;
    }
    if (held_) content();
    switch (c) {
      case '\n':
      case ' ':
      case '\t':
      case '\r':
      case '\f':
      case '\v':
        token_end();
        return;
      case '\'':
      case '"':
      case '`':
        token_end();
        content();
        mode_element((c == '`' || (c == '"' && (flags_.ansi_quotes || flags_.unknown))) ? '`' : '\'');
        quote_ = c;
        quote_maybe_end_ = escape_next_ = false;
        server_ = {};
        part_byte_ = 0;
        mode_ = c == '\'' ? Mode::single_quote : c == '"' ? Mode::double_quote : Mode::backtick;
        return;
      case '#':
        token_end();
        mode_ = Mode::line_comment;
        return;
      case '\\':
        token_end();
        mode_ = Mode::backslash;
        return;
      case '-':
      case '/':
        // Text, unless the next byte makes it a comment.
        token_end();
        held_ = true;
        return;
      default:
        break;
    }
    if (statement_empty_ && (alpha(c) || c == '?') && !word_char(before)) {
      word_.assign(1, lower(c));
      token_push(c);
      mode_ = Mode::word;
      return;
    }
    content();
    if (word_char(c)) {
      token_push(c);
    } else {
      token_end();
      if (c != '*') mode_element(c);
    }
  }

  void quoted(char c) {
    if (quote_maybe_end_) {
      quote_maybe_end_ = false;
      if (c == quote_) {  // a doubled quote inside the string
        token_end();
        return;
      }
      mode_ = Mode::code;
      prev_ = quote_;
      code(c);
      return;
    }
    if (escape_next_) {
      escape_next_ = false;
      token_push(c);  // what the server reads: 'S\JIS' is SJIS
      return;
    }
    if (c == '\\' && flags_.unknown && mode_ != Mode::backtick)
      // Without a backslash the quote ends where it ends in every mode.
      refuse("The SQL script holds a backslash in a quoted text after restoring sql_mode from a variable that stored "
             "code may have changed (line {line}): the MySQL client may read the quote another way.",
             {});
    if (c == '\\' && backslash_escapes()) {
      escape_next_ = true;
      return;
    }
    if (c == '\\' && mode_ == Mode::double_quote && flags_.ansi_quotes && !server_trail_)
      // A client that does not follow ANSI_QUOTES (or a server that does
      // not tell it) would read an escape here.
      refuse("The SQL script holds a backslash in a double-quoted name under sql_mode ANSI_QUOTES (line {line}): not "
             "every MySQL client reads it the same way.",
             {});
    if (c == quote_) {
      token_end();
      quote_maybe_end_ = true;
      return;
    }
    if (word_char(c)) {
      token_push(c);
    } else {
      token_end();
    }
  }

  // The rest of a line begun with "--" and no blank at a statement's
  // start, which the client may read as a comment or as text: read as a
  // comment, it may hold nothing that would be a command or a quote as text.
  void dash_line(char c) {
    if (c == '\n') {
      mode_ = Mode::code;
      prev_ = 0;
      return;
    }
    if (c == '\\' || c == '\'' || c == '"' || c == '`')
      refuse("The SQL script contains an ambiguous -- comment (line {line}).", {});
  }

  void executable_comment() {
    // /*! ... */ is read by the server: statement text, as it is here.
    held_ = false;
    content();
    mode_ = Mode::code;
    prev_ = '!';
  }

  void block_comment(char c) {
    held_ = false;
    mode_ = Mode::block_comment;
    prev_ = c;
  }

  void content() {
    held_ = false;
    statement_empty_ = false;
  }

  // The first word of a statement, ended by `c`.
  void decide_word(char c) {
    if (word_ == "delimiter") {
      if (!blank(c)) refuse_delimiter();
      delimiter_arg_.clear();
      delimiter_ended_ = false;
      mode_ = Mode::delimiter_arg;
      return;
    }
    if (word_ == "charset") {
      if (!blank(c)) refuse_command(word_);
      charset_name_.clear();
      mode_ = Mode::charset_arg;
      return;
    }
    if (word_.size() < kWordMax && one_of(word_, kClientWords)) refuse_command(word_);
    // A statement (USE among them: the client sends it on).
    content();
    mode_ = Mode::code;
    prev_ = word_.back();
    code(c);
  }

  void set_delimiter() {
    if (delimiter_arg_.empty()) refuse_delimiter();
    for (char ch : delimiter_arg_) {
      const auto u = static_cast<unsigned char>(ch);
      // Marks only: the client matches letters in any case, and a word
      // would run into the first word of a statement.
      if (u < 0x21 || u >= 0x7f || word_char(ch) || ch == '\'' || ch == '"' || ch == '`' || ch == '\\' || ch == '#')
        refuse_delimiter();
    }
    delimiter_ = delimiter_arg_;
    mode_ = Mode::code;
    end_statement();
  }

  void check_charset_name() {
    if (one_of(charset_name_, kBackslashCharsets)) refuse_charset(charset_name_);
    set_wide_charset("");  // the client also sets the server's names to it
  }

  void end_statement() {
    token_end();
    ending_ = true;
    mode_element(';');
    ending_ = false;
    apply_settings();
    if (may_run_stored_code()) {
      // A trigger, routine or function may write any user variable: what
      // one saved is no longer known.
      for (auto& saved : saved_modes_) saved.second = QuoteFlags{false, false, true};
      for (auto& saved : saved_charsets_) saved.second = "?";
    }
    statement_empty_ = true;
    held_ = false;
    first_token_.clear();
    data_statement_ = false;
    sets_sql_mode_ = sets_charset_ = false;
    quote_mode_.clear();
    backslash_charset_.clear();
    prev_ = 0;
    version_next_ = uncertain_ = global_ = false;
    mode_pending_ = cs_pending_ = false;
    inner_end_ = more_statements_ = defines_code_ = false;
    selects_ = calls_ = defines_view_ = false;
    depth_ = 0;
    after_end_ = false;
  }

  // Whether the statement just read may run a trigger, a stored routine or
  // a function: all but definitions, plain SETs and the statements of a
  // dump's frame that touch no rows.
  bool may_run_stored_code() const {
    if (first_token_.empty()) return false;
    if (first_token_ == "set") return calls_ || more_statements_;
    if (first_token_ == "create") return selects_ && !defines_code_ && !defines_view_;
    static constexpr std::array<std::string_view, 14> kQuiet = {
        "delimiter", "charset", "drop", "alter", "use", "lock", "unlock", "commit", "start", "rollback", "grant", "revoke",
        "rename", "flush"};
    return !one_of(std::string_view(first_token_), kQuiet) || more_statements_;
  }

  // A statement's settings take hold after it, as the server tells the
  // client its new sql_mode only in the answer to it.
  void apply_settings() {
    const bool set = first_token_ == "set";
    // Statements sent together are read by the server one after another,
    // each under the settings the one before left, while the client (and
    // this scan) reads the whole text under the settings it had: a switch
    // of sql_mode or to a character set followed here is refused there.
    if (more_statements_ && mode_pending_ && !(pending_flags_ == flags_)) refuse_switch_among_statements();
    if (more_statements_ && cs_pending_ && !pending_charset_.empty()) refuse_switch_among_statements();
    if (set && mode_pending_ && !(pending_flags_ == flags_)) {
      // A setting that may not reach the session (a skipped comment, a
      // GLOBAL one) cannot be followed.
      if (uncertain_ || global_) refuse_sql_mode_value();
      flags_ = pending_flags_;
    }
    // The server's reading of the script: followed where one SET surely
    // reaches the session; otherwise it can only be turned on (a compound
    // statement's SET NAMES stays after it).
    std::string charset = wide_charset_;
    if (cs_pending_ && ((set && !uncertain_ && !global_ && !more_statements_) || !pending_charset_.empty()))
      charset = pending_charset_;
    if (sets_charset_ && !backslash_charset_.empty() && charset.empty()) charset = backslash_charset_;
    if (charset != wide_charset_) after_lead_ = false;
    set_wide_charset(charset);
  }

  void token_push(char c) {
    if (data_statement_) return;
    if (token_.size() < kTokenMax) {
      token_.push_back(lower(c));
    } else {
      token_long_ = true;
    }
  }

  void token_end() {
    if (token_.empty()) return;
    if (mode_ != Mode::single_quote && mode_ != Mode::double_quote && mode_ != Mode::backtick)
      mode_word(token_long_ ? std::string("?") : token_);
    if (!token_long_) take_token(token_);
    token_.clear();
    token_long_ = false;
  }

  // A statement that sets sql_mode to a quoting mode, or the client's
  // character set to one with backslash second bytes, is refused.
  void take_token(const std::string& token) {
    // Compared as a view: a literal of another length costs no byte compare.
    const std::string_view t = token;
    const bool number = t.find_first_not_of("0123456789") == std::string::npos;
    if (version_next_) {
      version_next_ = false;
      if (t[0] >= '0' && t[0] <= '9' && !(number && t.size() <= 6 && std::stoul(token) <= kSureVersion)) uncertain_ = true;
      if (number) return;
    }
    const bool quoted = mode_ == Mode::single_quote || mode_ == Mode::double_quote || mode_ == Mode::backtick;
    if (quoted && assign_ == Assign::sys_end && mode_literal_) {
      // The value of a sql_mode a SET gives: followed, not refused.
      add_mode(literal_flags_, t);
      return;
    }
    if (quoted && assign_ == Assign::cs_end && cs_literal_) {
      literal_charset_ = literal_charset_.empty() ? t : std::string("?");
      if (one_of(t, kBackslashCharsets)) backslash_charset_ = t;
      return;
    }
    if (first_token_.empty() && !number) {
      first_token_ = t;
      data_statement_ = t == "insert" || t == "replace";
      if (data_statement_) return;
    }
    if (t == "sql_mode") {
      sets_sql_mode_ = true;
      // A statement that is not a SET could set it in a way not followed.
      if (first_token_ != "set" && (flags_.ansi_quotes || flags_.no_backslash_escapes || flags_.unknown))
        refuse_sql_mode_value();
    }
    if (one_of(t, kQuoteModes)) quote_mode_ = t;
    if (!quoted && (t == "select" || t == "values")) selects_ = true;
    if (t == "character_set_client" || (first_token_ == "set" && (t == "names" || t == "charset" || t == "character")))
      sets_charset_ = true;
    if (one_of(t, kBackslashCharsets)) backslash_charset_ = t;
    if (sets_sql_mode_ && !quote_mode_.empty())
      refuse("The SQL script switches sql_mode to {mode} (line {line}): in that mode the MySQL client reads quotes and "
             "backslashes another way.",
             {{"mode", quote_mode_}});
  }

  // ---- sql_mode assignments ----
  //
  // sql_mode may be set only to one plain literal (judged by its words
  // above) or to a user variable that holds the session's own sql_mode
  // (as mysqldump saves and restores it); any other value (an expression,
  // a number, DEFAULT, another variable) is refused, since the check could
  // not tell whether it turns a quoting mode on. The statement's code is
  // read as elements: words, literals ('\'', '`'), marks and the end (';').

  [[noreturn]] void refuse_switch_among_statements() const {
    refuse("The SQL script switches sql_mode or the client character set in a statement sent together with further "
           "statements (line {line}): the server reads them under the new setting, the MySQL client under the old "
           "one.",
           {});
  }

  [[noreturn]] void refuse_sql_mode_value() const {
    refuse("The SQL script sets sql_mode to a value that cannot be judged (line {line}): only a plain literal is "
           "allowed.",
           {});
  }

  void mode_element(char mark) { mode_element(std::string(1, mark), false); }
  void mode_word(const std::string& w) { mode_element(w, true); }

  void mode_element(const std::string& element, bool word) {
    const std::string_view e = element;
    if (defines_code_) body_depth(element, word);
    if (e == ";" && !ending_) {
      inner_end_ = true;
      // What follows a row statement's end is read as a statement.
      data_statement_ = false;
    } else if (inner_end_) {
      more_statements_ = true;
    }
    if (word && e == "execute" && !defines_code_ && (inner_end_ || (first_token_ != "grant" && first_token_ != "revoke")))
      refuse("The SQL script runs a prepared statement (EXECUTE, line {line}): its text, which may switch sql_mode "
             "or the client character set, cannot be read before it runs.",
             {});
    if (word && (first_token_ == "create" || first_token_ == "alter") &&
        (e == "procedure" || e == "function" || e == "trigger" || e == "event"))
      defines_code_ = true;
    if (word && first_token_ == "create" && e == "view") defines_view_ = true;
    if (e == "(") calls_ = true;
    if (data_statement_) {
      // Rows of data: a variable written there is no longer known.
      if (e == "@") forget_variables();
      if (e == ";") mode_reset();
      return;
    }
    const bool end = e == ";";
    if (word && e == "global") global_ = true;
    switch (assign_) {
      case Assign::none:
        break;
      case Assign::sys_value:  // after "sql_mode ="
        if (e == "'") {
          assign_ = Assign::sys_end;
          literal_flags_ = {};
          mode_literal_ = first_token_ == "set";
          return;
        }
        if (e == "@") {
          assign_ = Assign::sys_var;
          return;
        }
        if (e == ":") return;  // ":="
        refuse_sql_mode_value();
      case Assign::sys_var: {
        const auto saved = word ? saved_modes_.find(element) : saved_modes_.end();
        if (saved == saved_modes_.end()) refuse_sql_mode_value();
        literal_flags_ = saved->second;
        mode_literal_ = false;
        assign_ = Assign::sys_end;
        return;
      }
      case Assign::sys_end:
        if (e != "," && !end) refuse_sql_mode_value();
        assign_ = Assign::none;
        mode_literal_ = false;
        pending_flags_ = literal_flags_;
        mode_pending_ = true;
        break;
      case Assign::cs_value:  // after "character_set_client =", NAMES, CHARACTER SET
        if (e == ":" || e == "=") return;
        assign_ = Assign::cs_end;
        literal_charset_.clear();
        cs_literal_ = false;
        if (e == "'") {
          cs_literal_ = true;
          return;
        }
        if (e == "@") {
          assign_ = Assign::cs_var;
          return;
        }
        if (word && e != "default" && e.find_first_not_of("0123456789") != std::string::npos) {
          literal_charset_ = e;
          if (one_of(e, kBackslashCharsets)) backslash_charset_ = e;
        } else {
          literal_charset_ = "?";
        }
        return;
      case Assign::cs_var: {
        const auto saved = word ? saved_charsets_.find(element) : saved_charsets_.end();
        literal_charset_ = saved == saved_charsets_.end() ? std::string("?") : saved->second;
        assign_ = Assign::cs_end;
        return;
      }
      case Assign::cs_end:
        cs_literal_ = false;
        if (word && e == "collate") {
          assign_ = Assign::cs_collate;
          return;
        }
        if (e != "," && !end) literal_charset_ = "?";
        if (e != "," && !end) return;
        assign_ = Assign::none;
        cs_pending_ = true;
        // A plain name with no backslash second bytes turns the reading
        // off; anything else keeps it on for every such character set.
        pending_charset_ =
            one_of(literal_charset_, kBackslashCharsets) || literal_charset_ == "?" ? literal_charset_ : std::string();
        break;
      case Assign::cs_collate:  // the collation's name or literal
        assign_ = Assign::cs_end;
        return;
      case Assign::var_value:  // after "@name ="
        if (e == ":") return;
        if (e == "@" && var_value_.size() < 2) {
          var_value_.push_back('@');
          return;
        }
        if (var_value_ == "@@" && word && (e == "session" || e == "local")) {
          var_value_ += "s";
          return;
        }
        if (var_value_ == "@@s" && e == ".") {
          var_value_ += ".";
          return;
        }
        if ((var_value_ == "@@" || var_value_ == "@@s.") && (e == "sql_mode" || e == "character_set_client")) {
          var_value_ = e == "sql_mode" ? "saved" : "saved_cs";
          return;
        }
        // A save in a comment the server may skip leaves the variable as
        // it was, which is not known. The server reads every value of a
        // SET before it assigns any: a save after a switch in the same SET
        // holds the setting from before it.
        if (var_value_ == "saved" && (e == "," || end) && !uncertain_) saved_modes_[assigned_var_] = flags_;
        if (var_value_ == "saved_cs" && (e == "," || end) && !uncertain_)
          saved_charsets_[assigned_var_] = wide_charset_;
        assign_ = Assign::none;
        break;
    }
    // A word after '=' or ':=' of a name: sql_mode as the session's
    // setting, "@name" as a user variable.
    if (e == "=" && !recent_.empty()) {
      std::size_t n = recent_.size();
      if (recent_[n - 1] == ":" && n > 1) --n;
      const std::string& name = recent_[n - 1];
      const bool user = n >= 2 && recent_[n - 2] == "@" && !(n >= 3 && recent_[n - 3] == "@");
      if (user) {
        forget_variable(name);
        assigned_var_ = name;
        var_value_.clear();
        assign_ = Assign::var_value;
      } else if (name == "sql_mode") {
        assign_ = Assign::sys_value;
      } else if (name == "character_set_client") {
        assign_ = Assign::cs_value;
      }
    } else if (word && !recent_.empty() &&
               (((e == "names" || e == "charset") && (recent_.back() == "set" || recent_.back() == ",")) ||
                (e == "set" && recent_.back() == "character" &&
                 (first_token_ == "set" || (recent_.size() >= 2 && recent_[recent_.size() - 2] == "set"))))) {
      // SET NAMES, SET CHARSET, SET CHARACTER SET: also inside a compound
      // statement, whose setting stays after it.
      assign_ = Assign::cs_value;
    } else if (word && !recent_.empty() && recent_.back() == "@" &&
               !(recent_.size() >= 2 && recent_[recent_.size() - 2] == "@")) {
      // Any other mention of a variable (SELECT ... INTO @v, CALL p(@v))
      // may write it.
      forget_variable(element);
    } else if (!word && (e == "'" || e == "`") && !recent_.empty() && recent_.back() == "@" &&
               !(recent_.size() >= 2 && (recent_[recent_.size() - 2] == "'" || recent_[recent_.size() - 2] == "`"))) {
      forget_variables();  // @'name', @`name`: not followed ('user'@'host' is no variable)
    }
    if (end) {
      mode_reset();
      return;
    }
    if (recent_.size() == 4) recent_.erase(recent_.begin());
    recent_.push_back(element);
  }

  // The nesting of the stored code being defined: BEGIN and CASE open,
  // END closes (END IF, END LOOP ... close what opened nothing). A ';' at
  // no depth ends the definition: what follows runs now.
  void body_depth(const std::string& e, bool word) {
    if (after_end_) {
      after_end_ = false;
      if (!(word && (e == "if" || e == "loop" || e == "while" || e == "repeat" || e == "for")) && depth_ > 0) --depth_;
    }
    if (word && (e == "begin" || e == "case")) {
      ++depth_;
    } else if (word && e == "end") {
      after_end_ = true;
    } else if (e == ";" && !ending_ && depth_ == 0) {
      defines_code_ = false;
    }
  }

  void forget_variable(const std::string& name) {
    saved_modes_.erase(name);
    saved_charsets_.erase(name);
  }
  void forget_variables() {
    saved_modes_.clear();
    saved_charsets_.clear();
  }

  void mode_reset() {
    recent_.clear();
    assign_ = Assign::none;
    mode_literal_ = cs_literal_ = false;
  }

  enum class Assign { none, sys_value, sys_var, sys_end, cs_value, cs_var, cs_end, cs_collate, var_value };
  Assign assign_ = Assign::none;
  std::vector<std::string> recent_;
  std::string assigned_var_, var_value_;
  // User variables that hold a session's sql_mode (its quoting part) or
  // client character set ("" for one without backslash second bytes).
  std::map<std::string, QuoteFlags> saved_modes_;
  std::map<std::string, std::string> saved_charsets_;
  // The quoting the client reads with now, and what the statement being
  // read sets.
  QuoteFlags flags_, pending_flags_, literal_flags_;
  bool mode_pending_ = false, mode_literal_ = false;
  // The client character set the server reads with, when it is one with
  // backslash second bytes ("?": one not known); "" otherwise.
  std::string wide_charset_, pending_charset_, literal_charset_;
  bool cs_pending_ = false, cs_literal_ = false;
  bool after_lead_ = false;  // the last byte may begin a two-byte character
  // The server's reading of the quoted literal being read, in a client
  // character set with backslash second bytes.
  struct ServerQuote {
    bool after_lead = false;   // the last byte began a two-byte character
    bool escape_next = false;  // the last byte was an escaping backslash
    bool maybe_end = false;    // the last byte was the quote
  };
  ServerQuote server_;
  WideBytes wide_;           // of wide_charset_
  bool wide_known_ = false;  // wide_charset_ names one character set
  bool server_trail_ = false;  // the byte being read is a second byte to the server
  // Where the last second byte was that the client reads as a backslash or
  // the quote (0: none in this literal).
  std::size_t part_line_ = 0;
  char part_byte_ = 0;
  // The statement's first executable comment's version is due; one of its
  // comments may be skipped by some server; it names GLOBAL.
  bool version_next_ = false, uncertain_ = false, global_ = false;
  // A ';' inside the statement the client sends (under another delimiter),
  // and statement text after it: the server runs several statements. The
  // statement defines stored code (its EXECUTE runs only when it is called).
  bool inner_end_ = false, more_statements_ = false, defines_code_ = false;
  bool ending_ = false;  // the delimiter's end of the statement is being read
  std::size_t depth_ = 0;   // the nesting inside the stored code defined
  bool after_end_ = false;  // the last word was END
  // The statement names SELECT or VALUES, has a parenthesis (a call),
  // defines a view.
  bool selects_ = false, calls_ = false, defines_view_ = false;

  std::string lang_;
  Mode mode_ = Mode::code;
  std::size_t line_ = 1;
  char prev_ = 0;
  bool held_ = false;  // the last byte was a '-' or '/' that may open a comment
  bool statement_empty_ = true;
  std::string delimiter_ = ";";
  std::string pending_;  // bytes that match the delimiter's front so far
  char quote_ = 0;
  bool quote_maybe_end_ = false, escape_next_ = false;
  std::string word_;
  std::string delimiter_arg_;
  bool delimiter_ended_ = false;
  std::string charset_name_;
  std::string token_;
  bool token_long_ = false;
  std::string first_token_;
  bool data_statement_ = false;
  bool sets_sql_mode_ = false, sets_charset_ = false;
  std::string quote_mode_, backslash_charset_;
};

// ---- MysqlScriptCheck ----

MysqlScriptCheck::MysqlScriptCheck(std::string lang) : scanner_(std::make_unique<MysqlScriptScanner>(std::move(lang))) {}
MysqlScriptCheck::~MysqlScriptCheck() = default;

void MysqlScriptCheck::feed(std::string_view chunk) { scanner_->feed(chunk); }

void MysqlScriptCheck::finish() { scanner_->finish(); }

std::size_t MysqlScriptCheck::line() const { return scanner_->line(); }

void assert_mysql_script_safe(const std::filesystem::path& sql_path, const std::string& lang) {
  std::ifstream in(sql_path, std::ios::binary);
  if (!in) throw core::os_error_from_errno("Nie można odczytać pliku SQL " + sql_path.string());
  MysqlScriptCheck check(lang);
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    check.feed(std::string_view(buffer.data(), n));
  }
  if (in.bad()) throw core::os_error_from_errno("Nie można odczytać pliku SQL " + sql_path.string());
  check.finish();
}

}  // namespace quorvane::db_engines
