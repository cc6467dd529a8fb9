// psql meta-command check of SQL scripts.
#include "pipelines/sql_script_check.hpp"

#include <fstream>
#include <vector>

#include "core/errors.hpp"

namespace quorvane::pipelines {

namespace {

constexpr std::size_t kStatementKeep = 64 * 1024;
constexpr std::size_t kNameMax = 40;

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

class Scanner {
 public:
  explicit Scanner(const PsqlScriptRules& rules) : rules_(rules) {}
  // False when a refused meta-command was found.
  bool feed(char c) {
    if (!step(c)) return false;
    if (c == '\n') ++line_;
    return true;
  }
  bool finish() {
    if (mode_ == Mode::meta_name) return decide_meta();
    return true;
  }
  ForbiddenMetaCommand finding() const { return {finding_line_, finding_name_}; }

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
        if (c == '\n') end_line_normal();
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
          return step(c);
        }
        if (escape_next_) {
          escape_next_ = false;
          return true;
        }
        if (escape_string_ && c == '\\') {
          escape_next_ = true;
          return true;
        }
        if (c == '\'') quote_maybe_end_ = true;
        return true;
      case Mode::double_quote:
        if (quote_maybe_end_) {
          quote_maybe_end_ = false;
          if (c == '"') return true;
          mode_ = Mode::normal;
          prev_ = '"';
          return step(c);
        }
        if (c == '"') quote_maybe_end_ = true;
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
      escape_next_ = false;
      quote_maybe_end_ = false;
      mode_ = Mode::single_quote;
      keep(' ');
      return true;
    }
    if (c == '"') {
      quote_maybe_end_ = false;
      mode_ = Mode::double_quote;
      keep('X');
      return true;
    }
    if (c == '$' && !ident_char(prev_) && prev_ != '$') {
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
      if (is_copy_from_stdin()) copy_pending_ = true;
      statement_.clear();
      prev2_ = prev_;
      prev_ = c;
      return true;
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

  bool decide_meta() {
    if ((meta_name_ == "connect" && rules_.allow_connect) || meta_name_ == "restrict" || meta_name_ == "unrestrict")
      return true;
    finding_line_ = meta_line_;
    finding_name_ = meta_name_;
    return false;
  }

  PsqlScriptRules rules_;
  Mode mode_ = Mode::normal;
  std::size_t line_ = 1;
  char prev_ = 0, prev2_ = 0;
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
};

}  // namespace

std::optional<ForbiddenMetaCommand> find_forbidden_psql_meta_command(std::istream& script,
                                                                     const PsqlScriptRules& rules) {
  Scanner scanner(rules);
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
  if (auto found = find_forbidden_psql_meta_command(in, rules)) {
    throw core::InvalidValueError("Skrypt SQL zawiera niedozwolone polecenie psql \\" + found->command +
                                  " (wiersz " + std::to_string(found->line) + ").");
  }
  if (in.bad()) throw core::os_error_from_errno("Nie można odczytać pliku SQL " + sql_path.string());
}

}  // namespace quorvane::pipelines
