// Literal configuration file reader: tokenizer, statement parser and the
// evaluation of literal expressions. Nothing in the file is executed.
#include "config/literal_file.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/errors.hpp"

namespace quorvane::config {
namespace {

using core::InvalidValueError;

// ---------------------------------------------------------------- tokens

enum class Tok { name, number, string, op, end_statement };

// One lexical unit. A string's quotes and raw prefix are gone by the time the parser sees it, so
// the two flags are all it can still tell about how the string was written. The line is the one
// where the token begins.
struct Token {
  Tok type;
  std::string text;       // name, number text, operator; string: decoded value
  bool is_bytes = false;  // string: a byte string
  bool is_fstring = false;
  int line = 0;
  bool indented = false;  // first token of an indented logical line
};

[[noreturn]] void syntax_error(const std::string& path, int line, const std::string& what) {
  throw InvalidValueError(fmt::format("Syntax error in {}: line {}: {}", path, line, what));
}

// Writes one code point as one to four bytes. U8_APPEND leaves the length alone for a value it
// cannot encode, so such a value would add nothing; read_string therefore rejects surrogates and
// values above 0x10FFFF before calling this.
void append_utf8(std::string& out, UChar32 cp) {
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, cp, err);
  (void)err;
  out.append(buf, static_cast<std::size_t>(len));
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// True, False and None are left out on purpose: parse_atom turns them into constants, and
// parse_statements has its own message for assigning to them.
const std::set<std::string>& keywords() {
  static const std::set<std::string> k = {
      "and",   "as",   "assert", "async", "await",  "break",  "class",    "continue", "def",  "del",
      "elif",  "else", "except", "finally", "for",  "from",   "global",   "if",       "import", "in",
      "is",    "lambda", "nonlocal", "not", "or",   "pass",   "raise",    "return",   "try",  "while",
      "with",  "yield"};
  return k;
}

// Splits the text into tokens and marks the end of each logical line, so that the parser needs no
// knowledge of line breaks, comments or indentation. It holds a view of the text and a reference
// to the path, both of which must outlive it.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, const std::string& path) : s_(text), path_(path) {}

  // Each round looks at the character at i_ and either skips it or lets one read_ method consume a
  // whole token. A line break ends a statement only outside brackets and only after a token, so "A
  // = [1,\n2]\n" gives one end_statement and blank lines give none.
  std::vector<Token> run() {
    std::vector<Token> out;
    bool at_line_start = true;
    int depth = 0;
    bool statement_open = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (at_line_start && depth == 0) {
        // Indentation before a statement: blank and comment lines are fine.
        std::size_t j = i_;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\f')) ++j;
        // A blank or comment line leaves pending_indent_ alone, so its indentation can never count
        // as that of a block.
        if (j >= s_.size() || s_[j] == '\n' || s_[j] == '\r' || s_[j] == '#') {
          i_ = j;
          at_line_start = false;
          continue;
        }
        // An indented line belongs to the block of a compound statement;
        // the statement parser decides whether one is open.
        pending_indent_ = j != i_ && !statement_open;
        i_ = j;
        at_line_start = false;
        continue;
      }
      if (c == '\r' || c == '\n') {
        // A carriage return with a line feed is one line break; counting both would shift each
        // later line number in the error messages.
        if (c == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++i_;
        ++i_;
        if (depth == 0 && statement_open) {
          out.push_back({Tok::end_statement, "", false, false, line_});
          statement_open = false;
        }
        ++line_;
        at_line_start = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\f') { ++i_; continue; }
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
        continue;
      }
      if (c == '\\') {
        // Explicit line joining: a backslash must end the line.
        std::size_t j = i_ + 1;
        if (j < s_.size() && (s_[j] == '\n' || s_[j] == '\r')) {
          if (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n') ++j;
          i_ = j + 1;
          ++line_;
          // line_ has already moved on, so one is taken off to report the line that holds the
          // backslash.
          if (i_ >= s_.size()) syntax_error(path_, line_ - 1, "unexpected end of file after line continuation");
          continue;
        }
        syntax_error(path_, line_, "unexpected character after line continuation character");
      }
      // Reached only when a real token starts here. Blanks, comments and line breaks have all
      // continued the loop above, so they never open a statement.
      statement_open = true;
      // Strings, with their prefixes.
      std::size_t p = i_;
      while (p < s_.size() && p - i_ < 2 && std::isalpha(static_cast<unsigned char>(s_[p]))) ++p;
      // Up to two letters are looked at, and they count as a prefix only if a quote follows
      // directly. Otherwise i_ has not moved and the same letters are read again as a name.
      if (p < s_.size() && (s_[p] == '\'' || s_[p] == '"') && valid_prefix(s_.substr(i_, p - i_))) {
        push(out, read_string(std::string(s_.substr(i_, p - i_)), p));
        continue;
      }
      // A sign is never part of the number; it becomes an operator token that parse_unary handles.
      // A dot starts a number only before a digit, so ".5" is a number and "..." is left to
      // read_op.
      if (std::isdigit(static_cast<unsigned char>(c)) ||
          (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
        push(out, read_number());
        continue;
      }
      // A byte of 0x80 or more begins a multi-byte character; read_name decodes it and decides
      // whether it may stand in a name.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
        push(out, read_name());
        continue;
      }
      push(out, read_op(depth));
    }
    // Line breaks inside brackets do not end a statement, so one unclosed bracket swallows the
    // rest of the file. The line of the outermost open bracket is more use to the reader than the
    // last line.
    if (depth > 0) syntax_error(path_, open_line_, "unexpected end of file (a bracket is not closed)");
    // Closes a last line that has no line break. parse_statements searches for end_statement
    // without a bounds check, so every token must have one somewhere after it.
    if (statement_open) out.push_back({Tok::end_statement, "", false, false, line_});
    return out;
  }

 private:
  // The indentation flag goes to the first token after it was set and is then cleared. The
  // end_statement tokens are added directly and never carry it.
  void push(std::vector<Token>& out, Token t) {
    t.indented = pending_indent_;
    pending_indent_ = false;
    out.push_back(std::move(t));
  }

  // Case does not matter, and the empty prefix stands for a plain quoted string. A pair such as
  // "ur" is refused and then read as a name.
  static bool valid_prefix(std::string_view p) {
    std::string l;
    for (char c : p) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::set<std::string> ok = {"", "r", "u", "b", "br", "rb", "f", "fr", "rf"};
    return ok.count(l) > 0;
  }

  // ASCII characters are tested directly and others through their Unicode identifier properties,
  // with a stricter set for the first character than for the rest. The bytes are kept as written,
  // so two names match only when they are identical byte for byte.
  Token read_name() {
    std::size_t start = i_;
    bool first = true;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x80) {
        if (std::isalpha(c) || c == '_' || (!first && std::isdigit(c))) { ++i_; first = false; continue; }
        break;
      }
      UChar32 cp;
      int32_t idx = static_cast<int32_t>(i_);
      U8_NEXT(reinterpret_cast<const uint8_t*>(s_.data()), idx, static_cast<int32_t>(s_.size()), cp);
      if (cp < 0 || !u_hasBinaryProperty(cp, first ? UCHAR_XID_START : UCHAR_XID_CONTINUE))
        syntax_error(path_, line_, "invalid character in identifier");
      i_ = static_cast<std::size_t>(idx);
      first = false;
    }
    return {Tok::name, std::string(s_.substr(start, i_ - start)), false, false, line_};
  }

  // Checks the form of the number and returns its text unchanged, underscores included;
  // number_value converts it later and relies on the checks made here.
  Token read_number() {
    std::size_t start = i_;
    int line = line_;
    auto digits_with_underscores = [&](auto is_digit) -> bool {
      // One or more digits with single underscores between them.
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size()) {
        if (is_digit(s_[i_])) { ++i_; continue; }
        // An underscore is taken only together with the digit after it. "1_000" is read whole,
        // while "1__0" stops at the first underscore and the callers' next test reports it.
        if (s_[i_] == '_' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1])) { i_ += 2; continue; }
        break;
      }
      return true;
    };
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    // strchr also finds the terminating null of its list, so a null character has to be excluded
    // separately.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && std::strchr("xXoObB", s_[i_ + 1]) && s_[i_ + 1] != '\0') {
      char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_ + 1])));
      i_ += 2;
      // One underscore may follow the base prefix, as in "0x_ff".
      if (i_ < s_.size() && s_[i_] == '_') ++i_;
      bool ok;
      if (kind == 'x') ok = digits_with_underscores([](char c) { return is_hex(c); });
      else if (kind == 'o') ok = digits_with_underscores([](char c) { return c >= '0' && c <= '7'; });
      else ok = digits_with_underscores([](char c) { return c == '0' || c == '1'; });
      // Anything that could continue the literal makes it invalid. In "0b102" the digits end after
      // "10", and the "2" is an error rather than the start of a new token.
      if (!ok || (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')))
        syntax_error(path_, line, "invalid number literal");
      return {Tok::number, std::string(s_.substr(start, i_ - start)), false, false, line};
    }
    bool is_float = false;
    bool int_part = digits_with_underscores(dec);
    if (i_ < s_.size() && s_[i_] == '_') syntax_error(path_, line, "invalid decimal literal");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      is_float = true;
      // Digits are needed on at least one side of the dot: "1." and ".5" both pass.
      if (i_ < s_.size() && dec(s_[i_])) digits_with_underscores(dec);
      else if (!int_part) syntax_error(path_, line, "invalid decimal literal");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t save = i_;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits_with_underscores(dec)) {
        i_ = save;
        syntax_error(path_, line, "invalid decimal literal");
      }
      is_float = true;
    }
    bool imag = false;
    if (i_ < s_.size() && (s_[i_] == 'j' || s_[i_] == 'J')) { ++i_; imag = true; }
    // Keeps "12abc" from being split into a number and a name.
    if (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
      syntax_error(path_, line, "invalid decimal literal");
    std::string text(s_.substr(start, i_ - start));
    // Only plain integers are tested. "007" is refused, while "00", "0_0", "007.5" and "007j"
    // pass.
    if (!is_float && !imag && text.size() > 1 && text[0] == '0') {
      for (char c : text)
        if (c != '0' && c != '_')
          syntax_error(path_, line, "leading zeros in decimal integer literals are not permitted");
    }
    return {Tok::number, text, false, false, line};
  }

  // Longer operators are tried first, otherwise "**=" would come out as "**" and "=" and look like
  // an assignment. depth belongs to run and is changed here for brackets. Only their number is
  // tracked; whether "(" is closed by ")" rather than "]" is tested by the Parser where it parses
  // an expression.
  Token read_op(int& depth) {
    static const char* three[] = {"**=", "//=", ">>=", "<<=", "..."};
    static const char* two[] = {"==", "!=", "<=", ">=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
                                "@=", "**", "//", "<<", ">>", "->", ":="};
    for (const char* t : three)
      if (s_.substr(i_, 3) == t) { i_ += 3; return {Tok::op, t, false, false, line_}; }
    for (const char* t : two)
      if (s_.substr(i_, 2) == t) { i_ += 2; return {Tok::op, t, false, false, line_}; }
    char c = s_[i_];
    if (!std::strchr("()[]{},:;=+-*/%&|^~<>.@", c) || c == '\0')
      syntax_error(path_, line_, fmt::format("invalid character '{}'", c));
    if (c == '(' || c == '[' || c == '{') {
      // Remembered for the outermost bracket only, for the message about a bracket that is never
      // closed.
      if (depth == 0) open_line_ = line_;
      ++depth;
    }
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) syntax_error(path_, line_, fmt::format("unmatched '{}'", c));
      --depth;
    }
    ++i_;
    return {Tok::op, std::string(1, c), false, false, line_};
  }

  // Starts at the opening quote and returns the decoded content: UTF-8 for text, plain byte values
  // for a byte string. The token and the errors carry the line where the string began, even when
  // it spans several.
  Token read_string(const std::string& prefix, std::size_t quote_pos) {
    int line = line_;
    bool raw = false, bytes = false, fstr = false;
    for (char c : prefix) {
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == 'r') raw = true;
      if (l == 'b') bytes = true;
      if (l == 'f') fstr = true;
    }
    char q = s_[quote_pos];
    // An empty string "" is two quotes without a third, so it is not triple; the loop then meets
    // the closing quote at once and returns an empty value.
    bool triple = s_.substr(quote_pos, 3) == std::string(3, q);
    i_ = quote_pos + (triple ? 3 : 1);
    std::string value;
    while (true) {
      if (i_ >= s_.size()) syntax_error(path_, line, "unterminated string literal");
      char c = s_[i_];
      // Inside a triple-quoted string one or two quotes in a row are ordinary content; three are
      // needed to close it.
      if (c == q && (!triple || s_.substr(i_, 3) == std::string(3, q))) {
        i_ += triple ? 3 : 1;
        break;
      }
      if (c == '\n' || c == '\r') {
        if (!triple) syntax_error(path_, line, "unterminated string literal");
        if (c == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++i_;
        ++i_;
        ++line_;
        // Each kind of line break is stored as a single line feed, so the value does not depend on
        // the line endings of the file.
        value += '\n';
        continue;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) syntax_error(path_, line, "unterminated string literal");
        char e = s_[i_ + 1];
        // For r'\'' the value is two characters, a backslash and a quote, and the second quote
        // does not close the string.
        if (raw) {
          // Escapes stay as written; the backslash only keeps the next
          // character from ending the string.
          value += '\\';
          ++i_;
          if (e == '\r' || e == '\n') {
            if (e == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++i_;
            ++i_;
            ++line_;
            value += '\n';
          } else {
            value += e;
            ++i_;
          }
          continue;
        }
        // From here on i_ is past the escape letter, so each case reads any further digits
        // starting at i_.
        i_ += 2;
        switch (e) {
          // A backslash before a line break joins the lines: neither character reaches the value,
          // but the line is still counted.
          case '\n': ++line_; break;
          case '\r':
            if (i_ < s_.size() && s_[i_] == '\n') ++i_;
            ++line_;
            break;
          case '\\': value += '\\'; break;
          case '\'': value += '\''; break;
          case '"': value += '"'; break;
          case 'a': value += '\a'; break;
          case 'b': value += '\b'; break;
          case 'f': value += '\f'; break;
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case 'v': value += '\v'; break;
          case 'x': {
            if (i_ + 2 > s_.size() || !is_hex(s_[i_]) || !is_hex(s_[i_ + 1]))
              syntax_error(path_, line, "truncated \\xXX escape");
            unsigned v = static_cast<unsigned>(std::stoul(std::string(s_.substr(i_, 2)), nullptr, 16));
            i_ += 2;
            // In a byte string \xe9 is the single byte E9; in text it is the code point U+00E9,
            // which takes two bytes in UTF-8.
            if (bytes) value += static_cast<char>(v);
            else append_utf8(value, static_cast<UChar32>(v));
            break;
          }
          case 'u':
          case 'U':
          case 'N': {
            if (bytes) {  // not escapes in a byte string
              value += '\\';
              value += e;
              break;
            }
            UChar32 cp = 0;
            if (e == 'N') {
              if (i_ >= s_.size() || s_[i_] != '{') syntax_error(path_, line, "malformed \\N character escape");
              auto close = s_.find('}', i_);
              if (close == std::string_view::npos) syntax_error(path_, line, "malformed \\N character escape");
              std::string name(s_.substr(i_ + 1, close - i_ - 1));
              UErrorCode err = U_ZERO_ERROR;
              cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
              // ICU keeps formal names and name aliases apart, so a name not found among the first
              // is looked up among the second before it is refused.
              if (U_FAILURE(err)) {
                err = U_ZERO_ERROR;
                cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
              }
              if (U_FAILURE(err) || name.empty()) syntax_error(path_, line, "unknown Unicode character name");
              i_ = close + 1;
            } else {
              std::size_t n = e == 'u' ? 4 : 8;
              // The length is tested first, because the digit loop below indexes straight into the
              // text.
              if (i_ + n > s_.size()) syntax_error(path_, line, fmt::format("truncated \\{} escape", e));
              for (std::size_t k = 0; k < n; ++k)
                if (!is_hex(s_[i_ + k])) syntax_error(path_, line, fmt::format("truncated \\{} escape", e));
              unsigned long v = std::stoul(std::string(s_.substr(i_, n)), nullptr, 16);
              // Eight hex digits can exceed the signed UChar32, so the range is tested before the
              // cast.
              if (v > 0x10FFFF) syntax_error(path_, line, "illegal Unicode character");
              cp = static_cast<UChar32>(v);
              i_ += n;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) syntax_error(path_, line, "a lone surrogate cannot be stored as UTF-8");
            append_utf8(value, cp);
            break;
          }
          default:
            if (e >= '0' && e <= '7') {
              unsigned v = static_cast<unsigned>(e - '0');
              // At most three octal digits belong to the escape. "\1234" gives 1*8+2 = 10, then
              // 10*8+3 = 83, which is "S", followed by an ordinary "4".
              for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
                v = v * 8 + static_cast<unsigned>(s_[i_++] - '0');
              if (bytes) {
                // Three digits reach 511, but a byte ends at 255, which is \377. Text accepts the
                // whole range as code points.
                if (v > 0xFF) syntax_error(path_, line, "octal escape out of range in a byte string");
                value += static_cast<char>(v);
              } else {
                append_utf8(value, static_cast<UChar32>(v));
              }
            } else {
              // An unknown escape keeps its backslash.
              value += '\\';
              // Steps back onto the character after the backslash, so the next round copies it
              // like any other and the ASCII test for byte strings still applies to it.
              --i_;
            }
        }
        continue;
      }
      if (bytes && static_cast<unsigned char>(c) >= 0x80)
        syntax_error(path_, line, "bytes can only contain ASCII literal characters");
      // Text is copied byte by byte; parse_config_local has already checked that the whole file is
      // valid UTF-8, so multi-byte characters stay whole.
      value += c;
      ++i_;
    }
    return {Tok::string, value, bytes, fstr, line};
  }

  std::string_view s_;
  const std::string& path_;
  // Byte offset of the next unread character. Each read_ method leaves it just past its token.
  std::size_t i_ = 0;
  int line_ = 1;
  int open_line_ = 1;
  // Set by run when a statement starts on an indented line, and consumed by the next push.
  bool pending_indent_ = false;
};

// ------------------------------------------------------------ expressions

struct Node {
  // "other" marks syntax that parses but can never be a literal, such as a comparison or an index.
  // It is the default, so a node that nobody labels is refused by the Evaluator.
  enum class Kind { constant, name, list, tuple, set, mapping, unary, binary, call, other };
  Kind kind = Kind::other;
  LiteralValue value;  // constant
  std::string text;    // name; unary/binary operator; call: callee name
  bool signed_number_operand = false;
  bool is_fstring = false;
  // The layout depends on the kind: a mapping alternates key and value, a binary holds left and
  // right, and a call holds the callee first and then its arguments.
  std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

// Recursive-descent parser for one expression within the tokens from begin up to, but not
// including, end. It builds nodes even for expressions that are not literals, so that bad syntax
// and a non-literal value give different errors. It may stop before the end of the range, so the
// caller has to test done(). The tokens and the path are held by reference.
class Parser {
 public:
  Parser(const std::vector<Token>& toks, std::size_t begin, std::size_t end, const std::string& path, int line)
      : t_(toks), i_(begin), end_(end), path_(path), line_(line) {}

  bool done() const { return i_ >= end_; }
  // Bounded by end_ and not by the size of the vector, so the parser can never look into the next
  // statement. Returns null past the end, which is_op and is_kw treat as no match.
  const Token* peek(std::size_t ahead = 0) const { return i_ + ahead < end_ ? &t_[i_ + ahead] : nullptr; }
  bool is_op(const char* op, std::size_t ahead = 0) const {
    auto* t = peek(ahead);
    return t && t->type == Tok::op && t->text == op;
  }
  bool is_kw(const char* kw) const {
    auto* t = peek();
    return t && t->type == Tok::name && t->text == kw;
  }
  // Reports the line of the current token, or the line of the statement when the tokens have run
  // out.
  [[noreturn]] void fail(const std::string& what) const {
    syntax_error(path_, peek() ? peek()->line : line_, what);
  }
  void expect(const char* op) {
    if (!is_op(op)) fail(fmt::format("'{}' expected", op));
    ++i_;
  }

  // A comma-separated expression list; a bare list becomes a tuple.
  NodePtr parse_expression_list() {
    // "1, 2" and "1," both give a tuple, the second with one item; without a comma the expression
    // itself is returned.
    auto first = parse_test();
    if (!is_op(",")) return first;
    auto tup = std::make_unique<Node>();
    tup->kind = Node::Kind::tuple;
    tup->kids.push_back(std::move(first));
    while (is_op(",")) {
      ++i_;
      if (done() || starts_terminator()) break;
      tup->kids.push_back(parse_test());
    }
    return tup;
  }

  NodePtr parse_test() {
    if (is_kw("lambda")) fail("lambda is not allowed");
    auto n = parse_or();
    // A conditional expression is parsed in full to check its syntax, but its node keeps the kind
    // "other" and so is never a value.
    if (is_kw("if")) {
      ++i_;
      auto other = std::make_unique<Node>();
      other->kids.push_back(std::move(n));
      other->kids.push_back(parse_or());
      if (!is_kw("else")) fail("'else' expected");
      ++i_;
      other->kids.push_back(parse_test());
      return other;
    }
    return n;
  }

 private:
  bool starts_terminator() const {
    return is_op(")") || is_op("]") || is_op("}") || is_op("=") || is_op(":") || is_op(";");
  }

  // Puts the operands under a node that keeps the default kind "other". This is how the logical,
  // comparison, power, index and attribute forms are all marked as non-literal.
  NodePtr wrap_other(NodePtr a, NodePtr b) {
    auto n = std::make_unique<Node>();
    n->kids.push_back(std::move(a));
    if (b) n->kids.push_back(std::move(b));
    return n;
  }

  // The loosest binding level. parse_or calls parse_and, then parse_not, parse_comparison and
  // parse_binary, so each level gets operands in which the tighter operators are already grouped.
  NodePtr parse_or() {
    auto n = parse_and();
    while (is_kw("or")) { ++i_; n = wrap_other(std::move(n), parse_and()); }
    return n;
  }
  NodePtr parse_and() {
    auto n = parse_not();
    while (is_kw("and")) { ++i_; n = wrap_other(std::move(n), parse_not()); }
    return n;
  }
  NodePtr parse_not() {
    if (is_kw("not")) { ++i_; return wrap_other(parse_not(), nullptr); }
    return parse_comparison();
  }
  NodePtr parse_comparison() {
    auto n = parse_binary(0);
    while (true) {
      if (is_op("<") || is_op(">") || is_op("==") || is_op(">=") || is_op("<=") || is_op("!=") || is_kw("in")) {
        ++i_;
      } else if (is_kw("is")) {
        ++i_;
        // "is not" is one operator; "not" is consumed here so that it is not parsed as part of the
        // right operand.
        if (is_kw("not")) ++i_;
      } else if (is_kw("not") && peek(1) && peek(1)->type == Tok::name && peek(1)->text == "in") {
        i_ += 2;
      } else {
        break;
      }
      n = wrap_other(std::move(n), parse_binary(0));
    }
    return n;
  }

  // Binary operators by precedence level: | ^ & << >> + - * / // % @
  NodePtr parse_binary(int level) {
    // Ordered from loosest to tightest; the index is the level passed in, and past the last row
    // parse_unary takes over.
    static const std::vector<std::vector<const char*>> levels = {
        {"|"}, {"^"}, {"&"}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "//", "%", "@"}};
    if (level >= static_cast<int>(levels.size())) return parse_unary();
    auto n = parse_binary(level + 1);
    while (true) {
      const char* found = nullptr;
      for (const char* op : levels[static_cast<std::size_t>(level)])
        if (is_op(op)) found = op;
      if (!found) break;
      ++i_;
      auto b = std::make_unique<Node>();
      b->kind = Node::Kind::binary;
      b->text = found;
      b->kids.push_back(std::move(n));
      // The right operand is parsed one level tighter and the loop then goes on, which groups to
      // the left: "1 - 2 - 3" becomes (1 - 2) - 3.
      b->kids.push_back(parse_binary(level + 1));
      n = std::move(b);
    }
    return n;
  }

  // Signs nest, so "--5" parses as a unary inside a unary. The Evaluator then refuses it, because
  // it accepts a sign only directly before a number.
  NodePtr parse_unary() {
    if (is_op("+") || is_op("-") || is_op("~")) {
      std::string op = peek()->text;
      ++i_;
      auto u = std::make_unique<Node>();
      u->kind = Node::Kind::unary;
      u->text = op;
      u->kids.push_back(parse_unary());
      return u;
    }
    return parse_power();
  }

  // The power operator binds tighter than a sign on its left but accepts one on its right, so
  // "-2**2" is -(2**2) and "2**-1" parses. Either way the result is not a literal.
  NodePtr parse_power() {
    auto n = parse_trailers(parse_atom());
    if (is_op("**")) {
      ++i_;
      return wrap_other(std::move(n), parse_unary());
    }
    return n;
  }

  NodePtr parse_trailers(NodePtr n) {
    while (true) {
      if (is_op("(")) {
        ++i_;
        auto call = std::make_unique<Node>();
        call->kind = Node::Kind::call;
        // Only a bare name is recorded as the callee. For "x.set()" the text stays empty, so the
        // Evaluator cannot mistake it for set().
        if (n->kind == Node::Kind::name) call->text = n->text;
        call->kids.push_back(std::move(n));
        while (!is_op(")")) {
          // Stars and argument names are dropped but the argument itself is kept as a child.
          // "set(x=1)" therefore has two children and does not pass for the empty set.
          if (is_op("*") || is_op("**")) ++i_;
          if (peek() && peek()->type == Tok::name && is_op("=", 1)) i_ += 2;
          call->kids.push_back(parse_test());
          if (!is_op(",")) break;
          ++i_;
        }
        expect(")");
        n = std::move(call);
      } else if (is_op("[")) {
        ++i_;
        auto sub = wrap_other(std::move(n), parse_subscript());
        expect("]");
        n = std::move(sub);
      } else if (is_op(".")) {
        ++i_;
        if (!peek() || peek()->type != Tok::name) fail("name expected after '.'");
        ++i_;
        n = wrap_other(std::move(n), nullptr);
      } else {
        return n;
      }
    }
  }

  NodePtr parse_subscript() {
    // Index or slice: [a], [a:b], [a:b:c], [a, b]
    auto n = std::make_unique<Node>();
    // The loop cannot run past the statement: once the tokens are used up, parse_test fails.
    while (!is_op("]")) {
      if (is_op(":")) { ++i_; continue; }
      if (is_op(",")) { ++i_; continue; }
      n->kids.push_back(parse_test());
    }
    return n;
  }

  // Parses the smallest units: numbers, strings, names and bracketed displays. Any other token,
  // such as a stray operator, is a syntax error.
  NodePtr parse_atom() {
    auto* t = peek();
    if (!t) fail("unexpected end of statement");
    if (t->type == Tok::number) {
      ++i_;
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::constant;
      n->value = number_value(t->text, t->line);
      return n;
    }
    if (t->type == Tok::string) {
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::constant;
      bool bytes = t->is_bytes;
      std::string joined;
      // Neighbouring strings are joined into one constant, so 'a' "b" is "ab". One f-string among
      // them marks the whole constant, which the Evaluator then refuses.
      while (peek() && peek()->type == Tok::string) {
        if (peek()->is_bytes != bytes) fail("cannot mix bytes and nonbytes literals");
        if (peek()->is_fstring) n->is_fstring = true;
        joined += peek()->text;
        ++i_;
      }
      n->value = bytes ? LiteralValue::of_bytes(joined) : LiteralValue::of_text(joined);
      return n;
    }
    if (t->type == Tok::name) {
      ++i_;
      auto n = std::make_unique<Node>();
      if (t->text == "True" || t->text == "False") {
        n->kind = Node::Kind::constant;
        n->value = LiteralValue::of_bool(t->text == "True");
      } else if (t->text == "None") {
        // None sets no value: the default LiteralValue stands for it.
        n->kind = Node::Kind::constant;
      } else if (keywords().count(t->text)) {
        // Steps back so that fail reports the line of the keyword and not that of the token after
        // it.
        --i_;
        fail(fmt::format("invalid use of keyword '{}'", t->text));
      } else {
        n->kind = Node::Kind::name;
        n->text = t->text;
      }
      return n;
    }
    if (t->type == Tok::op) {
      if (t->text == "...") {
        ++i_;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::constant;
        n->value = LiteralValue::ellipsis_value();
        return n;
      }
      if (t->text == "(") {
        ++i_;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::tuple;
        // "()" is the empty tuple, and "(1,)" becomes a tuple of one further down.
        if (is_op(")")) { ++i_; return n; }
        auto first = parse_test();
        // Parentheses around a single expression add no node, so "(-1)" evaluates exactly like
        // "-1".
        if (is_op(")")) { ++i_; return first; }  // parenthesised expression
        n->kids.push_back(std::move(first));
        while (is_op(",")) {
          ++i_;
          if (is_op(")")) break;
          n->kids.push_back(parse_test());
        }
        if (is_kw("for")) fail("comprehensions are not allowed");
        expect(")");
        return n;
      }
      if (t->text == "[") {
        ++i_;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::list;
        // The test at the top of the loop accepts both an empty list and a comma before the
        // closing bracket.
        while (!is_op("]")) {
          n->kids.push_back(parse_test());
          if (is_kw("for")) fail("comprehensions are not allowed");
          if (!is_op(",")) break;
          ++i_;
        }
        expect("]");
        return n;
      }
      if (t->text == "{") {
        ++i_;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::mapping;
        // Empty braces are a mapping. With content, the token after the first expression decides:
        // a colon means a mapping, anything else a set.
        if (is_op("}")) { ++i_; return n; }
        auto first = parse_test();
        if (is_op(":")) {
          ++i_;
          n->kids.push_back(std::move(first));
          n->kids.push_back(parse_test());
          while (is_op(",")) {
            ++i_;
            if (is_op("}")) break;
            n->kids.push_back(parse_test());
            expect(":");
            n->kids.push_back(parse_test());
          }
        } else {
          n->kind = Node::Kind::set;
          n->kids.push_back(std::move(first));
          while (is_op(",")) {
            ++i_;
            if (is_op("}")) break;
            n->kids.push_back(parse_test());
          }
        }
        if (is_kw("for")) fail("comprehensions are not allowed");
        expect("}");
        return n;
      }
    }
    fail(fmt::format("unexpected '{}'", t->text));
  }

  // Converts the text that read_number has accepted, so it does not check the form again. The
  // value is never negative, because a sign is a token of its own.
  LiteralValue number_value(const std::string& raw, int line) const {
    std::string s;
    for (char c : raw)
      if (c != '_') s += c;
    char last = static_cast<char>(std::tolower(static_cast<unsigned char>(s.back())));
    if (last == 'j') {
      s.pop_back();
      return LiteralValue::of_complex(0.0, std::strtod(s.c_str(), nullptr));
    }
    int base = 10;
    std::size_t skip = 0;
    if (s.size() > 1 && s[0] == '0') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
      if (p == 'x') base = 16, skip = 2;
      if (p == 'o') base = 8, skip = 2;
      if (p == 'b') base = 2, skip = 2;
    }
    // The base is tested as well, because in "0x1E" the letter E is a hex digit and not an
    // exponent.
    bool is_float = base == 10 && s.find_first_of(".eE") != std::string::npos;
    if (is_float) return LiteralValue::of_real(std::strtod(s.c_str(), nullptr));
    // strtoull reports overflow only through errno and does not clear an older error, so it is
    // reset first.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str() + skip, nullptr, base);
    // The largest value accepted is 9223372036854775807. The sign is applied later, so
    // -9223372036854775808 is out of range too, and the negation in the Evaluator cannot overflow.
    if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
      throw InvalidValueError(fmt::format("Integer out of range in {}: line {}", path_, line));
    return LiteralValue::of_int(static_cast<std::int64_t>(v));
  }

  const std::vector<Token>& t_;
  std::size_t i_;
  std::size_t end_;
  const std::string& path_;
  int line_;
};

// ------------------------------------------------------------ statements

struct Statement {
  // "assign" is a single name with a value, "constant" a bare literal such as a leading
  // description string, and "unsupported" any other statement. The last is recorded rather than
  // thrown, so a syntax error anywhere in the file is reported before it.
  enum class Kind { assign, constant, unsupported };
  Kind kind = Kind::unsupported;
  int line = 0;
  std::string target;
  // Set only for an assignment; null for the other kinds.
  NodePtr value;
};

bool is_number_kind(const LiteralValue& v) {
  return v.kind == LiteralValue::Kind::integer || v.kind == LiteralValue::Kind::real ||
         v.kind == LiteralValue::Kind::complex;
}

// Decides what may be a set member or a mapping key. Tuples are searched to any depth, so (1, [2])
// is refused because of the list inside it.
bool hashable(const LiteralValue& v) {
  using K = LiteralValue::Kind;
  if (v.kind == K::list || v.kind == K::set || v.kind == K::mapping) return false;
  if (v.kind == K::tuple)
    for (const auto& item : v.items)
      if (!hashable(item)) return false;
  return true;
}

// Turns the nodes of one statement into a LiteralValue. It accepts a fixed set of forms and throws
// for the rest; names are not looked up here, which is why [A] is refused even when A was assigned
// earlier.
class Evaluator {
 public:
  Evaluator(const std::string& path, int line) : path_(path), line_(line) {}

  LiteralValue eval(const Node& n) const {
    using K = Node::Kind;
    switch (n.kind) {
      case K::constant:
        if (n.is_fstring) not_literal();
        return n.value;
      case K::list:
      case K::tuple: {
        std::vector<LiteralValue> items;
        for (const auto& k : n.kids) items.push_back(eval(*k));
        return LiteralValue::of_items(n.kind == K::list ? LiteralValue::Kind::list : LiteralValue::Kind::tuple,
                                      std::move(items));
      }
      case K::set: {
        std::vector<LiteralValue> items;
        // Repeated members are dropped, and the first of them keeps its place.
        for (const auto& k : n.kids) add_unique(items, eval(*k));
        return LiteralValue::of_items(LiteralValue::Kind::set, std::move(items));
      }
      case K::mapping: {
        std::vector<LiteralValue> items;
        // Keys and values alternate in one flat list, keys at the even positions. For {'a': 1,
        // 'b': 2, 'a': 3} the last value wins but the key keeps its first position, giving a: 3,
        // b: 2.
        for (std::size_t i = 0; i + 1 < n.kids.size(); i += 2) {
          LiteralValue key = eval(*n.kids[i]);
          LiteralValue value = eval(*n.kids[i + 1]);
          if (!hashable(key)) not_literal();
          bool replaced = false;
          for (std::size_t j = 0; j < items.size(); j += 2)
            if (items[j] == key) { items[j + 1] = value; replaced = true; }
          if (!replaced) { items.push_back(std::move(key)); items.push_back(std::move(value)); }
        }
        return LiteralValue::of_items(LiteralValue::Kind::mapping, std::move(items));
      }
      case K::call:
        // A call without arguments has the callee as its only child. This is the one call
        // accepted, since empty braces already mean a mapping.
        if (n.text == "set" && n.kids.size() == 1) return LiteralValue::of_items(LiteralValue::Kind::set, {});
        not_literal();
      case K::unary: {
        if (n.text == "~") not_literal();
        // The operand must be a number constant, which rules out a second sign and a sign before a
        // sum.
        LiteralValue v = plain_number(*n.kids[0]);
        if (n.text == "-") {
          if (v.kind == LiteralValue::Kind::integer) {
            v.integer = -v.integer;
          } else {
            // Both parts change sign, so "-2j" gets a real part of -0.0.
            v.real = -v.real;
            v.imag = -v.imag;
          }
        }
        return v;
      }
      case K::binary: {
        // Only a real number plus or minus an imaginary number.
        if (n.text != "+" && n.text != "-") not_literal();
        // Only the left side may carry a sign: "-1+2j" is accepted, "1+-2j" is not. For "3-4j" the
        // left is 3 and the right 0+4j, which gives a real part of 3 - 0.0 = 3 and an imaginary
        // part of -4.
        LiteralValue left = signed_number(*n.kids[0]);
        LiteralValue right = plain_number(*n.kids[1]);
        if (left.kind == LiteralValue::Kind::complex || right.kind != LiteralValue::Kind::complex) not_literal();
        // real ± (0.0 + imag j): the real part is left ± 0.0, so that a
        // negative zero comes out as the arithmetic gives it.
        double re = left.kind == LiteralValue::Kind::integer ? static_cast<double>(left.integer) : left.real;
        re = n.text == "+" ? re + right.real : re - right.real;
        double im = n.text == "+" ? right.imag : -right.imag;
        return LiteralValue::of_complex(re, im);
      }
      default: not_literal();
    }
  }

 private:
  LiteralValue plain_number(const Node& n) const {
    if (n.kind != Node::Kind::constant || !is_number_kind(n.value)) not_literal();
    return n.value;
  }
  LiteralValue signed_number(const Node& n) const {
    if (n.kind == Node::Kind::unary) return eval(n);
    return plain_number(n);
  }
  // Compares with each member kept so far, which preserves the order of the file without needing
  // an ordering or a hash of the values.
  void add_unique(std::vector<LiteralValue>& items, LiteralValue v) const {
    if (!hashable(v)) not_literal();
    for (const auto& existing : items)
      if (existing == v) return;
    items.push_back(std::move(v));
  }
  [[noreturn]] void not_literal() const {
    throw InvalidValueError(fmt::format("Not a literal value in {}: line {}", path_, line_));
  }
  const std::string& path_;
  int line_;
};

bool is_name(const Token& t, std::initializer_list<const char*> words) {
  if (t.type != Tok::name) return false;
  for (const char* w : words)
    if (t.text == w) return true;
  return false;
}

// Sorts the tokens into statements, in the order of the file, and checks their syntax. Nothing is
// evaluated here, and it relies on each logical line being closed by an end_statement.
std::vector<Statement> parse_statements(const std::vector<Token>& toks, const std::string& path) {
  std::vector<Statement> out;
  std::size_t i = 0;
  // The previous logical line opened or continued a compound statement
  // ("if ...:", "def ...:", "try:" ...): its indented block and its further
  // clauses ("else:", "except ...:") are part of that one statement.
  bool compound_open = false;
  while (i < toks.size()) {
    // One logical line; statements split at ';' (only legal at depth 0).
    std::size_t line_end = i;
    while (toks[line_end].type != Tok::end_statement) ++line_end;
    const Token& head = toks[i];
    // Lines of a block and further clauses are skipped whole. Their statement was already recorded
    // as unsupported, so the contents are not parsed.
    if (head.indented || (compound_open && is_name(head, {"elif", "else", "except", "finally"}))) {
      if (!compound_open) syntax_error(path, head.line, "unexpected indent");
      i = line_end + 1;
      continue;
    }
    compound_open = false;
    // Only the head line is recorded, so parse_config_local later reports the line where the
    // compound statement starts.
    if (is_name(head, {"if", "while", "for", "try", "with", "def", "class", "async"})) {
      Statement st;
      st.line = head.line;
      out.push_back(std::move(st));  // unsupported
      compound_open = true;
      i = line_end + 1;
      continue;
    }
    std::size_t s = i;
    while (s < line_end) {
      std::size_t e = s;
      while (e < line_end && !(toks[e].type == Tok::op && toks[e].text == ";")) ++e;
      // An empty part is an error, as in "A = 1;; B = 2", but a semicolon at the end of the line
      // is fine because the loop ends before looking for another part.
      if (e == s) syntax_error(path, toks[s].line, "invalid syntax");
      // A statement's line is the line of its first token (a statement after
      // ';' may start below the line where the logical line began).
      const int line = toks[s].line;
      Statement st;
      st.line = line;
      const Token& first = toks[s];
      // The three exceptions can begin an expression, so they go on to the Parser, which has its
      // own errors for "lambda" and "await".
      if (first.type == Tok::name && keywords().count(first.text) && first.text != "not" &&
          first.text != "lambda" && first.text != "await") {
        st.kind = Statement::Kind::unsupported;  // import, def, if, del, pass ...
      } else {
        // Find '=' and augmented/annotated forms at depth 0.
        int depth = 0;
        std::vector<std::size_t> equals;
        bool other_assign = false;
        // Only signs outside brackets count, so the "=" in "f(a=1)" and the ":" in "{'a': 1}" are
        // ignored. Any other operator that ends in "=" and is not a comparison, such as "+=" or
        // ":=", marks the statement as unsupported.
        for (std::size_t k = s; k < e; ++k) {
          const Token& t = toks[k];
          if (t.type != Tok::op) continue;
          if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
          else if (t.text == ")" || t.text == "]" || t.text == "}") --depth;
          else if (depth == 0 && t.text == "=") equals.push_back(k);
          else if (depth == 0 && (t.text == ":" || (t.text.size() >= 2 && t.text.back() == '=' &&
                                                    t.text != "==" && t.text != "!=" && t.text != "<=" &&
                                                    t.text != ">=")))
            other_assign = true;
        }
        std::size_t value_begin = equals.empty() ? s : equals.back() + 1;
        // Every part must be a valid expression; the last one is the value.
        std::size_t part_begin = s;
        std::vector<std::pair<std::size_t, std::size_t>> parts;
        // "A = B = 1" has its equals signs at positions 1 and 3 and gives the parts "A" and "B",
        // with the value starting at 4. Both parts are checked for syntax although a chained
        // assignment ends up unsupported.
        for (std::size_t eq : equals) { parts.push_back({part_begin, eq}); part_begin = eq + 1; }
        NodePtr value;
        if (!other_assign) {
          for (auto [b, en] : parts) {
            if (b == en) syntax_error(path, line, "invalid syntax");
            Parser p(toks, b, en, path, line);
            p.parse_expression_list();
            if (!p.done()) p.fail("invalid syntax");
          }
          if (value_begin == e) syntax_error(path, line, "invalid syntax");
          Parser p(toks, value_begin, e, path, line);
          value = p.parse_expression_list();
          if (!p.done()) p.fail("invalid syntax");
        }
        // Has to be tested first: for these forms nothing was parsed and value is null, which the
        // test for a bare constant below would dereference.
        if (other_assign) {
          st.kind = Statement::Kind::unsupported;
        } else if (equals.size() == 1 && equals[0] == s + 1 && toks[s].type == Tok::name) {
          // These three are not in keywords(), so they get this far as ordinary names and must be
          // refused here.
          if (toks[s].text == "True" || toks[s].text == "False" || toks[s].text == "None")
            syntax_error(path, line, fmt::format("cannot assign to {}", toks[s].text));
          st.kind = Statement::Kind::assign;
          st.target = toks[s].text;
          st.value = std::move(value);
        } else if (equals.empty() && value->kind == Node::Kind::constant && !value->is_fstring) {
          st.kind = Statement::Kind::constant;
        } else {
          st.kind = Statement::Kind::unsupported;
        }
      }
      out.push_back(std::move(st));
      s = e < line_end ? e + 1 : e;
    }
    i = line_end + 1;
  }
  return out;
}

// U8_NEXT yields a negative value for an ill-formed sequence, including overlong forms and encoded
// surrogates. Empty text is valid.
bool valid_utf8(std::string_view s) {
  int32_t i = 0;
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

// Checks the encoding, builds the tokens and statements, and only then evaluates, so no value is
// computed from a file with a syntax error. The result lists each name once, in the order of its
// first assignment.
Assignments parse_config_local(std::string_view text, const std::string& path) {
  if (!valid_utf8(text)) throw InvalidValueError(fmt::format("Invalid UTF-8 text in {}", path));
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    int line = 1;
    // Counts lines as the Tokenizer does: a lone carriage return is a line break, and one followed
    // by a line feed is counted only at the line feed.
    for (std::size_t k = 0; k < nul; ++k)
      if (text[k] == '\n' || (text[k] == '\r' && (k + 1 >= text.size() || text[k + 1] != '\n'))) ++line;
    syntax_error(path, line, "source text cannot contain null bytes");
  }
  // A byte order mark would otherwise reach read_name as the first character of a name and be
  // refused.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Token> toks = Tokenizer(text, path).run();
  std::vector<Statement> statements = parse_statements(toks, path);
  Assignments collected;
  // Returns a pointer into collected, so it must be used before the next emplace_back, which may
  // move the entries.
  auto find = [&](const std::string& name) -> LiteralValue* {
    for (auto& [n, v] : collected)
      if (n == name) return &v;
    return nullptr;
  };
  for (const auto& st : statements) {
    if (st.kind == Statement::Kind::constant) continue;
    if (st.kind == Statement::Kind::unsupported)
      throw InvalidValueError(fmt::format("Unsupported config statement in {}: line {}", path, st.line));
    LiteralValue value;
    // A value that is just a name copies what that name holds at this point. After "A = 1; B = A;
    // A = 2" the result is A = 2 and B = 1.
    if (st.value->kind == Node::Kind::name) {
      LiteralValue* earlier = find(st.value->text);
      if (!earlier)
        throw InvalidValueError(fmt::format("Unknown name '{}' in {}: line {}", st.value->text, path, st.line));
      value = *earlier;
    } else {
      value = Evaluator(path, st.line).eval(*st.value);
    }
    // A second assignment replaces the value in place, so the name keeps its earlier position.
    if (LiteralValue* existing = find(st.target)) *existing = std::move(value);
    else collected.emplace_back(st.target, std::move(value));
  }
  return collected;
}

// Reads the whole file in binary mode, so the parser sees the exact bytes and handles the line
// endings itself.
Assignments read_config_local(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::os_error_from_errno("Cannot read " + path);
  std::ostringstream ss;
  // An empty file sets the fail bit on ss but not the bad bit on in, so it is not an error and
  // simply yields no assignments.
  ss << in.rdbuf();
  if (in.bad()) throw core::os_error_from_errno("Cannot read " + path);
  return parse_config_local(ss.str(), path);
}

}  // namespace quorvane::config
