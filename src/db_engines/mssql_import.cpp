// SQL Server adapter: script import (through the sqlcmd client or over
// ODBC with batch recovery) and the roles script import.
//
// The ODBC path runs each batch in a transaction of its own: a failed batch
// is rolled back before any remedy runs it again, so no statement is ever
// committed twice. Batches that SQL Server refuses inside a transaction run
// again in autocommit.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/mssql.hpp"

namespace quorvane::db_engines {

namespace {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string fmt_num(std::size_t v) { return std::to_string(v); }

// Throws `error` with the exception `cause` nested in it.
[[noreturn]] void fail_with_cause(const std::exception_ptr& cause, const std::string& message) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(MssqlImportError(message));
  }
}

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// Reads what the child writes on two pipes, keeping at most kKeep bytes
// of each (the rest is read and dropped so that the child never blocks).
class PipeDrain {
 public:
  static constexpr std::size_t kKeep = 1 << 20;
  PipeDrain(int out_fd, int err_fd) : fds_{out_fd, err_fd} {}
  bool done() const { return fds_[0] < 0 && fds_[1] < 0; }
  // Reads whatever arrives within `ms` milliseconds; returns early when
  // both pipes have ended.
  void drain_for(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p[2];
      int n = 0;
      int map[2];
      for (int i = 0; i < 2; ++i)
        if (fds_[i] >= 0) {
          p[n] = {fds_[i], POLLIN, 0};
          map[n++] = i;
        }
      int rc = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(left.count()));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (rc == 0) return;
      for (int k = 0; k < n; ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t got = ::read(p[k].fd, buf, sizeof buf);
        if (got > 0) {
          std::string& s = text_[map[k]];
          if (s.size() < kKeep) s.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kKeep - s.size()));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds_[map[k]] = -1;  // the Process closes the descriptor
        }
      }
    }
  }
  std::string out() const { return core::u32_to_utf8(core::utf8_to_u32(text_[0])); }
  std::string err() const { return core::u32_to_utf8(core::utf8_to_u32(text_[1])); }

 private:
  int fds_[2];
  std::string text_[2];
};

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A USE batch of a roles script: USE [name] with an optional semicolon.
std::optional<std::string> use_batch_name(std::string_view batch) {
  std::string t = core::trim(batch);
  if (t.size() < 4 || core::ascii_upper(t.substr(0, 3)) != "USE") return std::nullopt;
  std::size_t i = 3;
  if (i >= t.size() || !std::isspace(static_cast<unsigned char>(t[i]))) return std::nullopt;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  std::size_t close = t.find(']', i + 1);
  if (close == std::string::npos || close == i + 1) return std::nullopt;
  std::string name = t.substr(i + 1, close - i - 1);
  std::size_t j = close + 1;
  while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
  if (j < t.size() && t[j] == ';') ++j;
  while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
  if (j != t.size()) return std::nullopt;
  return core::trim(name);
}

// The ODBC import session: one connection and its cursor.
class ImportSession {
 public:
  ImportSession(MssqlAdapter& adapter, std::string database) : adapter_(adapter), database_(std::move(database)) {}
  void open() {
    conn_ = adapter_.connect(database_);
    setup();
  }
  void reconnect() {
    if (cur_) {
      try {
        cur_->close();
      } catch (const std::exception&) {
      }
    }
    if (conn_) {
      try {
        conn_->close();
      } catch (const std::exception&) {
      }
    }
    conn_ = adapter_.connect(database_);
    cur_.reset();
    setup();
  }
  void exec(const std::string& sql) {
    cur_->execute(sql);
    consume_odbc_results(cur_.get());
  }
  void commit() { conn_->commit(); }
  void rollback() {
    try {
      conn_->rollback();
    } catch (const std::exception&) {
    }
  }
  void rollback_if_not_autocommit() {
    try {
      if (!conn_->autocommit()) conn_->rollback();
    } catch (const std::exception&) {
    }
  }
  void set_autocommit(bool on) { conn_->set_autocommit(on); }
  // Sets the date format back to year-month-day; errors are ignored.
  void restore_ymd() {
    try {
      exec("SET DATEFORMAT ymd");
      commit();
    } catch (const std::exception&) {
      rollback();
    }
  }
  void close() {
    try {
      if (cur_) cur_->close();
    } catch (const std::exception&) {
    }
    try {
      if (conn_) conn_->close();
    } catch (const std::exception&) {
    }
  }

 private:
  void setup() {
    try {
      conn_->set_autocommit(false);
    } catch (const std::exception&) {
    }
    MssqlAdapter::apply_query_timeout(*conn_, 600);
    cur_ = conn_->cursor();
    for (const char* s : {"SET NOCOUNT ON", "SET DATEFORMAT ymd", "SET LOCK_TIMEOUT 60000"}) {
      try {
        exec(s);
        commit();
      } catch (const std::exception&) {
        rollback();
      }
    }
  }

  MssqlAdapter& adapter_;
  std::string database_;
  std::unique_ptr<odbc::Connection> conn_;
  std::unique_ptr<odbc::Cursor> cur_;
};

// The ladder of remedies for one failed batch.
class BatchRecovery {
 public:
  BatchRecovery(MssqlAdapter& adapter, ImportSession& session, const ProgressCallback& progress,
                std::vector<std::string>& skipped, const std::string& tag)
      : adapter_(adapter), s_(session), progress_(progress), skipped_(skipped), tag_(tag) {}

  void recover(const std::string& batch, std::size_t idx, std::size_t total, std::exception_ptr exc) {
    idx_ = idx;
    total_ = total;
    const std::string prefix = "MS SQL import (" + tag_ + ") batch " + fmt_num(idx) + "/" + fmt_num(total);
    const double done_pct = static_cast<double>(idx) * 100.0 / static_cast<double>(total);
    const double start_pct = static_cast<double>(idx - 1) * 100.0 / static_cast<double>(total);
    s_.rollback_if_not_autocommit();

    // Statements SQL Server refuses inside a transaction (CREATE DATABASE,
    // ALTER DATABASE, ...) run once more on their own in autocommit.
    std::string text = what_of(exc);
    if (contains(text, "(226)") || contains(text, "(574)")) {
      try {
        s_.set_autocommit(true);
        s_.exec(batch);
        s_.set_autocommit(false);
        report(done_pct, prefix + " OK (autocommit)");
        return;
      } catch (const std::exception&) {
        exc = std::current_exception();
        try {
          s_.set_autocommit(false);
        } catch (const std::exception&) {
        }
      }
    }

    text = what_of(exc);
    if (is_transient_odbc_error(text)) {
      for (int n = 1; n <= 3; ++n) {
        report(start_pct, prefix + ": reconnect " + std::to_string(n) + "/3 after link drop");
        adapter_.sleep(std::min(2 * n, 6));
        try {
          s_.reconnect();
          s_.exec(batch);
          s_.commit();
          report(done_pct, prefix + " OK (reconnect)");
          return;
        } catch (const std::exception& e) {
          s_.rollback_if_not_autocommit();
          exc = std::current_exception();
          if (!is_transient_odbc_error(e.what())) break;
        }
      }
    }
    text = what_of(exc);
    const std::string up = core::unicode_upper(batch);
    if (contains(up, "SET IDENTITY_INSERT") && contains(text, "(8106)")) {
      skip(done_pct, "Skipped invalid IDENTITY_INSERT in batch " + fmt_num(idx) + "/" + fmt_num(total));
      return;
    }
    if (contains(text, "(1088)") && contains(up, "IDENTITY_INSERT")) {
      skip(done_pct, "Skipped IDENTITY_INSERT for missing table in batch " + fmt_num(idx) + "/" + fmt_num(total) +
                         ": " + safe_err_preview(text, 160));
      return;
    }
    if (contains(text, "(241)") && contains(up, "INSERT INTO")) {
      date_repair(batch, prefix, done_pct);
      return;
    }
    if (contains(text, "(701)")) {
      statement_fallback(batch, prefix, done_pct, false);
      return;
    }
    fail_with_cause(exc, "MS SQL import failed in batch " + fmt_num(idx) + "/" + fmt_num(total) + ": " +
                             safe_err_preview(text) + "; sql: " + detail::collapsed_excerpt(batch, 220));
  }

 private:
  void report(double pct, const std::string& msg) {
    if (progress_) progress_(pct, msg);
  }
  void skip(double pct, const std::string& msg) {
    skipped_.push_back(msg);
    report(pct, msg);
  }

  // Runs `sql` under date format `f` and commits; true on success. The
  // format is set back to ymd after every dmy attempt.
  bool try_under_format(const std::string& f, const std::string& sql, bool separate) {
    bool ok = false;
    try {
      if (separate) {
        s_.exec("SET DATEFORMAT " + f + ";");
        s_.exec(sql);
      } else {
        s_.exec("SET DATEFORMAT " + f + ";\n" + sql);
      }
      s_.commit();
      ok = true;
    } catch (const std::exception&) {
      s_.rollback();
    }
    if (f == "dmy") s_.restore_ymd();
    return ok;
  }

  void date_repair(const std::string& batch, const std::string& prefix, double pct) {
    const std::string normalized = MssqlAdapter::normalize_datetime_literals_in_sql(batch);
    if (normalized != batch) {
      try {
        s_.exec(normalized);
        s_.commit();
        report(pct, prefix + " OK (normalized datetime literals)");
        return;
      } catch (const std::exception&) {
        s_.rollback();
      }
    }
    for (const char* f : {"ymd", "dmy"}) {
      if (try_under_format(f, normalized, false)) {
        report(pct, prefix + " OK (DATEFORMAT " + f + ")");
        return;
      }
    }
    statement_fallback(batch, prefix, pct, true);
  }

  void statement_fallback(const std::string& batch, const std::string& prefix, double pct, bool form241) {
    const std::string where = "MS SQL import failed in batch " + fmt_num(idx_) + "/" + fmt_num(total_);
    try {
      const auto stmts = MssqlAdapter::split_sql_statements_safe(batch);
      const std::size_t m = stmts.size();
      for (std::size_t k = 0; k < m; ++k) {
        const std::string& stmt = stmts[k];
        const std::string at = ", stmt " + fmt_num(k + 1) + "/" + fmt_num(m);
        try {
          s_.exec(stmt);
          s_.commit();
          continue;
        } catch (const std::exception& se) {
          s_.rollback();
          const std::string se_text = se.what();
          if (contains(se_text, "(241)") && contains(core::unicode_upper(stmt), "INSERT INTO")) {
            const std::string stmt_norm = MssqlAdapter::normalize_datetime_literals_in_sql(stmt);
            bool done = false;
            for (const char* f : {"ymd", "dmy"}) {
              if (try_under_format(f, stmt_norm, true)) {
                done = true;
                break;
              }
            }
            if (done) continue;
            if (form241) {
              const std::string stmt_null = MssqlAdapter::nullify_bad_date_literals_in_sql(stmt_norm);
              if (stmt_null != stmt_norm) {
                try {
                  s_.exec(stmt_null);
                  s_.commit();
                  continue;
                } catch (const std::exception&) {
                  s_.rollback();
                }
              }
            }
            skip(pct, "Skipped bad datetime row in batch " + fmt_num(idx_) + "/" + fmt_num(total_) + at +
                          " (241): " + detail::collapsed_excerpt(stmt, 260));
            continue;
          }
          if (form241) {
            std::throw_with_nested(MssqlImportError(where + at + ": " + se_text + "; sql: " +
                                                    detail::collapsed_excerpt(stmt, 260)));
          }
          if (is_transient_odbc_error(se_text)) throw;
          std::throw_with_nested(MssqlImportError(where + at + ": " + safe_err_preview(se_text) + "; sql: " +
                                                  detail::collapsed_excerpt(stmt, 260)));
        }
      }
      report(pct, prefix + (form241 ? " OK (statement fallback)" : " OK (701 fallback)"));
    } catch (const MssqlImportError& e) {
      if (core::starts_with(e.what(), "MS SQL import failed")) throw;
      fail_with_cause(std::current_exception(), where + ": " + safe_err_preview(e.what()) + "; sql: " +
                                                    detail::collapsed_excerpt(batch, 220));
    } catch (const std::exception& e) {
      fail_with_cause(std::current_exception(), where + ": " + safe_err_preview(e.what()) + "; sql: " +
                                                    detail::collapsed_excerpt(batch, 220));
    }
  }

  MssqlAdapter& adapter_;
  ImportSession& s_;
  const ProgressCallback& progress_;
  std::vector<std::string>& skipped_;
  const std::string& tag_;
  std::size_t idx_ = 0, total_ = 1;
};

// True when the database holds no user table (a failed sqlcmd run may then
// be followed by the ODBC path on a re-created, empty database).
bool target_is_empty(MssqlAdapter& adapter, const std::string& database) {
  try {
    auto conn = adapter.connect(database);
    auto cur = conn->cursor();
    cur->execute("SELECT COUNT(*) FROM sys.tables WHERE is_ms_shipped = 0");
    auto row = cur->fetch_one();
    consume_odbc_results(cur.get());
    cur->close();
    conn->close();
    if (!row || row->empty()) return false;
    const auto* n = std::get_if<std::int64_t>(&(*row)[0]);
    return n && *n == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// --- sqlcmd

namespace detail {

namespace {

// The code point at `i` (advancing `i`), or -1 for a byte that is not UTF-8.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

// Blanks sqlcmd may pass over before a command: ASCII and Unicode white
// space, the zero-width space and the byte-order mark.
bool leading_blank(UChar32 c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == 0x200B || c == 0xFEFF ||
         u_isUWhiteSpace(c);
}

std::optional<std::string> command_in_segment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t at = i;
    if (!leading_blank(next_code_point(line, at))) break;
    i = at;
  }
  line.remove_prefix(i);
  const auto written = [&] { return std::string(line.substr(0, 20)); };
  if (line.empty()) return std::nullopt;
  if (line.front() == ':' || line.substr(0, 2) == "!!") return written();
  std::size_t n = 0;
  while (n < line.size() && ((line[n] >= 'a' && line[n] <= 'z') || (line[n] >= 'A' && line[n] <= 'Z'))) ++n;
  if (n < line.size()) {
    const char next = line[n];
    if ((next >= '0' && next <= '9') || next == '_' || next == '$' || next == '@' || next == '#')
      return std::nullopt;  // a longer name
    if (static_cast<unsigned char>(next) >= 0x80) {
      std::size_t at = n;
      if (!leading_blank(next_code_point(line, at))) return std::nullopt;  // a longer name
    }
  }
  const std::string word = core::ascii_lower(std::string(line.substr(0, n)));
  if (word == "ed" || word == "reset" || word == "quit" || word == "exit") return written();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sqlcmd_command_in_line(std::string_view raw) {
  // Judged as sqlcmd reads it: without the bytes that are not UTF-8, and
  // with a bare carriage return (or a Unicode line break) starting a line.
  const std::string line = drop_invalid_utf8(raw);
  std::size_t start = 0, i = 0;
  while (i <= line.size()) {
    std::size_t at = i;
    const UChar32 c = i < line.size() ? next_code_point(line, at) : -1;
    if (i == line.size() || c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029) {
      if (auto command = command_in_segment(std::string_view(line).substr(start, i - start))) return command;
      if (i == line.size()) break;
      start = at;
    }
    i = at;
  }
  return std::nullopt;
}

}  // namespace detail

void MssqlAdapter::execute_sql_file_sqlcmd(const std::string& database, const std::string& sql_path,
                                           const ProgressCallback& progress_callback, bool force_database,
                                           const CancelCheck& cancel_check) {
  const auto client = resolve_sqlcmd();
  if (!client) throw core::RuntimeFailure("sqlcmd not found");
  const fs::path tmp = fs::temp_directory_path();
  std::optional<core::ScopedFileRemover> stripped_guard;
  std::string work = sql_path;
  if (force_database && sql_file_needs_use_strip(sql_path)) {
    fs::path stripped = core::create_unique_file(tmp, "qv_mssql_import_", ".sql");
    stripped_guard.emplace(stripped);
    write_sql_without_use(sql_path, stripped.string());
    work = stripped.string();
  }
  const double size_mb = std::max(0.001, static_cast<double>(fs::file_size(work)) / 1048576.0);
  const double estimate = std::max(30.0, size_mb / 3.0);
  const std::string message = "MS SQL import via sqlcmd (" + one_decimal(size_mb) + " MB)";
  if (progress_callback) progress_callback(2, message);

  const fs::path run_copy = core::create_unique_file(tmp, "qv_mssql_sqlcmd_", ".sql");
  core::ScopedFileRemover run_guard(run_copy);
  {
    std::ifstream in(work, std::ios::binary);
    if (!in) throw core::os_error_from_errno("cannot open " + work);
    std::ofstream out(run_copy, std::ios::binary | std::ios::trunc);
    out << "SET NOCOUNT ON;\nSET DATEFORMAT ymd;\nGO\n";
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line = detail::drop_invalid_utf8(line);
      // sqlcmd's own commands read and write the host's files, run its
      // shell or log in elsewhere: a script holding one never reaches it.
      // The check reads the very bytes the client is given.
      if (const auto command = detail::sqlcmd_command_in_line(line))
        throw core::InvalidValueError("Skrypt SQL zawiera niedozwolone polecenie sqlcmd " + *command + " (wiersz " +
                                      std::to_string(number) + ").");
      out << line << '\n';
    }
    if (in.bad()) throw detail::script_read_error(errno);
    out.flush();
    if (!out) throw core::os_error_from_errno("cannot write " + run_copy.string());
  }
  stripped_guard.reset();

  const ServerCredentials& c = credentials();
  core::ProcessOptions opts;
  // -X: the script's own shell commands (:!!, :ED) are refused; -x: no
  // $(name) in it is replaced by a scripting or environment variable.
  opts.argv = {*client, "-S", sqlcmd_server_arg(), "-U", c.username.empty() ? "sa" : c.username, "-d", database,
               "-i", run_copy.string(), "-b", "-C", "-I", "-X", "-x"};
  set_child_environment(opts, client_tool_environment({{"SQLCMDPASSWORD", c.password}}));
  opts.stdout_to = core::Redirect::pipe();
  opts.stderr_to = core::Redirect::pipe();
  // Shared with whoever registers it (a stop may signal it late).
  const auto child = std::make_shared<core::Process>(opts);
  core::Process& proc = *child;
  if (register_proc) register_proc(child);
  struct Unregister {
    MssqlAdapter& a;
    const std::shared_ptr<core::Process>& p;
    ~Unregister() {
      try {
        if (a.unregister_proc) a.unregister_proc(p);
      } catch (...) {
      }
    }
  } unregister{*this, child};

  PipeDrain drain(proc.stdout_fd(), proc.stderr_fd());
  const auto start = clock().steady_now();
  std::optional<int> code;
  for (;;) {
    // The client's end is looked at before a stop: one that has run its
    // whole script is done, whenever the stop came.
    code = proc.poll();
    if (code) break;
    if (cancel_check && cancel_check()) {
      code = end_client_for_stop(proc);
      if (code) break;
      throw core::RuntimeFailure(kCancelled);
    }
    const double elapsed = std::chrono::duration<double>(clock().steady_now() - start).count();
    if (progress_callback) progress_callback(std::min(95.0, 2.0 + (elapsed / estimate) * 93.0), message);
    drain.drain_for(1000);  // waits one second while reading both pipes
    if (drain.done()) {
      code = proc.wait(std::chrono::milliseconds(1000));
      if (code) break;
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!drain.done() && std::chrono::steady_clock::now() < until) drain.drain_for(500);
  if (!drain.done()) throw core::RuntimeFailure("sqlcmd output was not collected within 30 seconds");
  if (*code != 0) {
    // The client's standard error when it wrote anything there, else its
    // standard output; trimmed only once chosen.
    std::string detail = drain.err();
    if (detail.empty()) detail = drain.out();
    if (detail.empty()) detail = "sqlcmd exit " + std::to_string(*code);
    detail = core::trim(detail);
    std::string preview = safe_err_preview(detail, 2000);
    throw core::RuntimeFailure(preview.empty() ? "sqlcmd exit " + std::to_string(*code) : preview);
  }
  if (progress_callback) progress_callback(100, "MS SQL import done (sqlcmd)");
}

// --- script import

std::vector<std::string> MssqlAdapter::execute_sql_file(const std::string& database, const std::string& sql_path,
                                                        const ProgressCallback& progress_callback, bool force_database,
                                                        const CancelCheck& cancel_check) {
  const std::string mode = mssql_import_mode();
  const auto client = resolve_sqlcmd();
  const bool use_sqlcmd = (mode == "sqlcmd" || mode == "auto" || mode == "auto-fallback") && client.has_value();
  if (mode == "sqlcmd" && !client)
    throw MssqlImportError("QUORV_MSSQL_IMPORT=sqlcmd but sqlcmd was not found on PATH");
  if (use_sqlcmd) {
    // What a failed sqlcmd run committed stays; the ODBC path may only run
    // the script again over a database that held no table before.
    const bool may_fall_back = mode != "sqlcmd" && target_is_empty(*this, database);
    try {
      execute_sql_file_sqlcmd(database, sql_path, progress_callback, force_database, cancel_check);
      return {};
    } catch (const core::InvalidValueError&) {
      throw;  // a refused script is not run another way
    } catch (const std::exception& e) {
      if (!may_fall_back) std::throw_with_nested(MssqlImportError(std::string("MS SQL import via sqlcmd failed: ") + e.what()));
      if (progress_callback) {
        std::u32string p = core::utf8_to_u32(core::replace_all(e.what(), "\n", " "));
        if (p.size() > 180) p.resize(180);
        progress_callback(0, "sqlcmd failed, falling back to ODBC: " + core::u32_to_utf8(p));
      }
    }
    drop_database(database);
    create_database(database);
  }
  const std::string tag = use_sqlcmd ? "ODBC fallback" : "ODBC";
  auto report = [&](double pct, const std::string& msg) {
    if (progress_callback) progress_callback(pct, msg);
  };
  report(0, "MS SQL import (" + tag + "): connecting");
  ImportSession session(*this, database);
  session.open();
  report(1, "MS SQL import (" + tag + "): reading SQL");

  // Two streaming passes: one counts the batches, one runs them.
  std::size_t count = 0;
  {
    errno = 0;
    std::ifstream in(sql_path, std::ios::binary);
    if (!in) throw detail::script_open_error(sql_path);
    detail::GoBatchReader reader(in, force_database);
    while (reader.next()) ++count;
  }
  const std::size_t total = std::max<std::size_t>(1, count);
  std::vector<std::string> skipped;
  BatchRecovery recovery(*this, session, progress_callback, skipped, tag);
  errno = 0;
  std::ifstream in(sql_path, std::ios::binary);
  if (!in) throw detail::script_open_error(sql_path);
  detail::GoBatchReader reader(in, force_database);
  std::size_t idx = 0;
  while (auto batch = reader.next()) {
    ++idx;
    if (cancel_check && cancel_check()) throw MssqlImportError(kCancelled);
    const std::string prefix = "MS SQL import (" + tag + ") batch " + fmt_num(idx) + "/" + fmt_num(total);
    report(static_cast<double>(idx - 1) * 100.0 / static_cast<double>(total), prefix);
    std::exception_ptr failure;
    try {
      session.exec(*batch);
      session.commit();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      recovery.recover(*batch, idx, total, failure);
    } else {
      report(static_cast<double>(idx) * 100.0 / static_cast<double>(total), prefix + " OK");
    }
  }
  session.close();
  report(100, "MS SQL import done (" + tag + ")");
  return skipped;
}

// --- roles script import

std::vector<std::string> MssqlAdapter::execute_roles_sql_file(const std::string& sql_path) {
  auto conn = connect(std::string("master"));
  auto cur = conn->cursor();
  std::vector<std::string> warnings;
  const auto batches = split_go_batches(detail::read_script_text(sql_path), false);
  bool skip_current_db = false;
  for (const auto& batch : batches) {
    if (auto name = use_batch_name(batch)) {
      try {
        cur->execute("SELECT DB_ID(?)", {odbc::Value(*name)});
        auto row = cur->fetch_one();
        consume_odbc_results(cur.get());
        if (!row || row->empty() || odbc::is_null((*row)[0])) {
          skip_current_db = true;
          warnings.push_back("Skipped database-scoped roles import: target database '" + *name + "' does not exist.");
          continue;
        }
      } catch (const std::exception&) {
        skip_current_db = true;
        warnings.push_back("Skipped database-scoped roles import: cannot verify target database '" + *name + "'.");
        continue;
      }
      skip_current_db = false;
    } else if (skip_current_db) {
      continue;
    }
    try {
      cur->execute(batch);
      consume_odbc_results(cur.get());
      conn->commit();
    } catch (const std::exception& e) {
      try {
        conn->rollback();
      } catch (const std::exception&) {
      }
      std::throw_with_nested(core::RuntimeFailure(std::string("MS SQL import failed in roles batch: ") + e.what() +
                                                  "; sql: " + detail::collapsed_excerpt(batch, 220)));
    }
  }
  cur->close();
  conn->close();
  return warnings;
}

}  // namespace quorvane::db_engines
