#include "db_engines/mysql.hpp"

#include "db_engines/client_env.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <mysql.h>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>
#include <unistd.h>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/mysql_script_check.hpp"
#include "db_engines/mysql_script_rename.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/preflight.hpp"

namespace quorvane::db_engines {

namespace fs = std::filesystem;

namespace {

// ---- Client-library connection ----

// The server's error for a lock wait that ran out (ER_LOCK_WAIT_TIMEOUT).
constexpr unsigned int kLockWaitTimeoutErrno = 1205;

// A short administration session in autocommit mode.
MysqlSession open_connection(const ServerCredentials& c, unsigned int timeout) {
  MysqlOpenOptions options;
  options.connect_timeout = timeout;
  options.autocommit = true;
  return MysqlSession::open(c, options);
}

// A MySQL identifier between grave accents, grave accents doubled.
std::string quote_identifier(const std::string& name) { return "`" + core::replace_all(name, "`", "``") + "`"; }

std::string local_time_text(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// ---- Client programs ----

std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& root_override() {
  static std::optional<fs::path> root;
  return root;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct ClientArgs {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

ClientArgs client_args(const ServerCredentials& c) {
  ClientArgs a;
  a.port = std::to_string(mysql_port_number(c.port));
  a.host = c.host.empty() ? "127.0.0.1" : c.host;
  a.user = c.username.empty() ? "root" : c.username;
  a.password = c.password;
  return a;
}

// Reads a pipe to its end on a thread of its own, so that much output never
// stalls the child.
class PipeCollector {
 public:
  explicit PipeCollector(int fd) : fd_(fd) {
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~PipeCollector() { join(); }
  PipeCollector(const PipeCollector&) = delete;
  PipeCollector& operator=(const PipeCollector&) = delete;
  // Waits for the end of the pipe and answers the text (invalid UTF-8
  // replaced).
  std::string text() {
    join();
    return core::u32_to_utf8(core::utf8_to_u32(data_));
  }

 private:
  void run() {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        data_.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int fd_;
  std::string data_;
  std::thread thread_;
};

void call_hook(const ProcessHook& hook, const std::shared_ptr<core::Process>& proc) {
  if (hook) hook(proc);
}

}  // namespace

namespace detail {

SessionRow mysql_session_row(const std::vector<std::string>& cells, std::chrono::system_clock::time_point now) {
  auto cell = [&](std::size_t i) { return i < cells.size() ? cells[i] : std::string(); };
  SessionRow row;
  row.pid = core::python_int(cell(0));
  const std::string db = cell(1);
  row.database = db.empty() ? "(no-db)" : db;
  row.user = cell(2);
  const std::string host = cell(3);
  row.client_address = host.substr(0, host.find(':'));
  const std::string command = cell(4);
  const std::string state = cell(5);
  row.application_name = command.empty() ? "mysql-client" : command;
  row.state = !state.empty() ? state : (!command.empty() ? command : "running");
  const std::string time_text = cell(6);
  const std::int64_t seconds = time_text.empty() ? 0 : core::python_int(time_text);
  row.started_at = local_time_text(now - std::chrono::seconds(seconds));
  return row;
}

fs::path mysql_app_root() {
  std::lock_guard lock(root_mutex());
  if (root_override()) return *root_override();
  static const fs::path root = config::base_dir();
  return root;
}

void set_mysql_app_root(std::optional<fs::path> root) {
  std::lock_guard lock(root_mutex());
  root_override() = std::move(root);
}

namespace {
std::atomic<unsigned int> g_drop_lock_wait{MysqlAdapter::kDropLockWaitSeconds};
}  // namespace

unsigned int mysql_drop_lock_wait() { return g_drop_lock_wait.load(); }

void set_mysql_drop_lock_wait(std::optional<unsigned int> seconds) {
  g_drop_lock_wait = seconds.value_or(MysqlAdapter::kDropLockWaitSeconds);
}

}  // namespace detail

std::string resolve_mysqldump() {
  const fs::path bundled = detail::mysql_app_root() / "tools" / "mysql" / "bin" / "mysqldump";
  if (is_regular(bundled)) return bundled.string();
  if (auto found = core::find_program("mysqldump")) return found->string();
  return "mysqldump";
}

std::string resolve_mysql_client() {
  // The client sits beside the dump program: replace the file name only,
  // never a "mysqldump" elsewhere in the path.
  const fs::path dump(resolve_mysqldump());
  if (dump.filename() == "mysqldump" && dump.has_parent_path()) {
    const fs::path client = dump.parent_path() / "mysql";
    if (is_regular(client)) return client.string();
  }
  if (auto found = core::find_program("mysql")) return found->string();
  return "mysql";
}

// ---- Administration ----

ConnectionTestResult MysqlAdapter::test_connection(bool quick) {
  try {
    open_connection(credentials(), quick ? 2 : 5);
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::vector<std::string> MysqlAdapter::list_databases() {
  const auto rows = open_connection(credentials(), 5).query("SHOW DATABASES");
  const std::string app_db = application_db_name();
  std::vector<std::string> names;
  for (const auto& row : rows) {
    const std::string name = row.empty() ? "" : row[0].value_or("");
    if (name == "information_schema" || name == "mysql" || name == "performance_schema" || name == "sys" ||
        name == APP_METADATA_DB || name == app_db) {
      continue;
    }
    names.push_back(name);
  }
  // Code-point order: byte order of UTF-8 is the same.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<SessionRow> MysqlAdapter::list_active_connections() {
  const auto rows = open_connection(credentials(), 5).query(
      "\n            SELECT ID, COALESCE(DB, ''), USER, HOST, COALESCE(COMMAND, ''), "
                               "COALESCE(STATE, ''), COALESCE(TIME, 0)\n"
                               "            FROM INFORMATION_SCHEMA.PROCESSLIST\n"
                               "            ORDER BY DB, USER\n            ");
  std::vector<SessionRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& c : r) cells.push_back(c.value_or(""));
    out.push_back(detail::mysql_session_row(cells, std::chrono::system_clock::now()));
  }
  return out;
}

bool MysqlAdapter::terminate_connection(long long pid) {
  // The id is an integer written in decimal: nothing but a number reaches
  // the statement.
  MysqlSession session = open_connection(credentials(), 5);
  try {
    session.exec("KILL CONNECTION " + std::to_string(pid));
  } catch (const MysqlError& e) {
    // ER_NO_SUCH_THREAD: the session has ended already.
    if (e.error_number() == 1094) return false;
    throw;
  }
  return true;
}

void MysqlAdapter::create_database(const std::string& db_name) {
  open_connection(credentials(), 5).exec("CREATE DATABASE IF NOT EXISTS " + quote_identifier(db_name));
}

namespace {

// A character set or collation name as the server writes them: letters,
// digits and "_" only, so that it may stand in the statement as it is.
bool is_charset_word(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

}  // namespace

std::optional<std::uint64_t> MysqlAdapter::database_size_estimate(const std::string& db_name) {
  try {
    MysqlSession m = open_connection(credentials(), 5);
    MysqlStatement size = m.prepare(
        "SELECT CAST(COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) AS UNSIGNED) FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = ?");
    size.execute({db_name});
    std::optional<std::uint64_t> bytes;
    if (auto row = size.fetch(); row && !row->empty()) {
      bool binary = false;
      const auto text = mysql_param_text((*row)[0], binary);
      if (text && !text->empty() && core::is_ascii_digits(*text) && text->size() < 20) bytes = std::stoull(*text);
    }
    size.close_result();
    return bytes;
  } catch (const std::exception& e) {
    core::log_debug("MySQL: size of {} not read: {}", db_name, e.what());
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> MysqlAdapter::database_charset(const std::string& db_name) {
  MysqlSession m = open_connection(credentials(), 5);
  // SHOW CREATE DATABASE takes the name as a quoted identifier: no literal
  // to build. Its text carries "CHARACTER SET x" and "COLLATE y".
  std::vector<MysqlTextRow> rows;
  try {
    rows = m.query("SHOW CREATE DATABASE " + quote_identifier(db_name));
  } catch (const std::exception&) {
    return std::nullopt;  // no such database
  }
  if (rows.empty() || rows[0].size() < 2 || !rows[0][1]) return std::nullopt;
  const std::string text = *rows[0][1];
  const auto word_after = [&](const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return std::string();
    std::size_t i = at + marker.size();
    std::string word;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) word += text[i++];
    return word;
  };
  std::string charset = word_after("CHARACTER SET ");
  std::string collation = word_after("COLLATE ");
  if (!is_charset_word(charset)) return std::nullopt;
  if (!is_charset_word(collation)) collation.clear();  // the set's default
  return std::make_pair(charset, collation);
}

void MysqlAdapter::create_database_with_charset(const std::string& db_name, const std::string& charset,
                                                const std::string& collation) {
  if (!is_charset_word(charset) || (!collation.empty() && !is_charset_word(collation))) {
    throw core::InvalidValueError("not a character set name: " + charset + " " + collation);
  }
  std::string sql = "CREATE DATABASE IF NOT EXISTS " + quote_identifier(db_name) + " CHARACTER SET " + charset;
  if (!collation.empty()) sql += " COLLATE " + collation;
  open_connection(credentials(), 5).exec(sql);
}

void MysqlAdapter::drop_database(const std::string& db_name, std::vector<std::string>* ended) {
  MysqlSession m = open_connection(credentials(), 5);
  // The server waits a day for a metadata lock by default: this session
  // waits a bounded time, after the other sessions on the database are
  // ended (their open transactions hold the locks the DROP needs).
  const unsigned int wait = std::max(1u, detail::mysql_drop_lock_wait());
  m.exec("SET SESSION lock_wait_timeout = " + std::to_string(wait));
  // The column compares without case and trailing spaces: the name is
  // matched byte for byte here, so that a session on "Shop" or "shop " is
  // never ended for a DROP of "shop".
  MysqlStatement others =
      m.prepare("SELECT ID, DB, USER FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()");
  others.execute({db_name});
  std::vector<std::pair<long long, std::string>> sessions;  // id, user
  while (auto row = others.fetch()) {
    if (row->size() < 3) continue;
    bool binary = false;
    const auto text = mysql_param_text((*row)[0], binary);
    const auto db = mysql_param_text((*row)[1], binary);
    if (!db || *db != db_name) continue;
    if (text && !text->empty() && core::is_ascii_digits(*text))
      sessions.emplace_back(std::stoll(*text), mysql_param_text((*row)[2], binary).value_or(""));
  }
  others.close_result();
  for (const auto& [id, user] : sessions) {
    try {
      m.exec("KILL CONNECTION " + std::to_string(id));
      if (ended) ended->push_back(user.empty() ? "pid " + std::to_string(id) : user);
    } catch (const std::exception& e) {
      // Already gone, or not ours to end: the bounded wait below decides.
      core::log_warning("MySQL: session {} on {} not ended: {}", id, db_name, e.what());
    }
  }
  try {
    m.exec("DROP DATABASE IF EXISTS " + quote_identifier(db_name));
  } catch (const std::exception& e) {
    if (mysql_errno(m.native()) == kLockWaitTimeoutErrno) {
      throw core::RuntimeFailure("Baza " + db_name + " jest zablokowana przez inne sesje; nie udało się jej usunąć w " +
                                 std::to_string(wait) + " s.");
    }
    throw;
  }
}

// ---- Dump and import ----

namespace {

// True when `database` holds a system-versioned table (MariaDB), whose
// history rows a plain dump leaves out. A server that cannot be asked
// answers false: the dump that follows reports its own error.
bool has_system_versioned_tables(const ServerCredentials& c, const std::string& database) {
  try {
    MysqlSession m = open_connection(c, 5);
    MysqlStatement tables = m.prepare(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'SYSTEM VERSIONED' "
        "LIMIT 1");
    tables.execute({database});
    const bool any = tables.fetch().has_value();
    tables.close_result();
    return any;
  } catch (const std::exception& e) {
    core::log_warning("MySQL: system-versioned tables of {} not read: {}", database, e.what());
    return false;
  }
}

// Whether a dump program's "--help" lists `option` (once per program path,
// the answer kept); nothing when the program cannot be run.
std::optional<bool> dump_program_has_option(const std::string& program, const std::string& option) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, bool> known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find({program, option});
    if (it != known.end()) return it->second;
  }
  try {
    const auto r =
        run_client({program, "--no-defaults", "--help"}, client_tool_environment({}), std::chrono::seconds(8));
    if (!r.exit_code || *r.exit_code != 0) return std::nullopt;
    const bool has = mysql_client_help_has_option(r.out, option);
    std::lock_guard<std::mutex> lock(mutex);
    known[{program, option}] = has;
    return has;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the dump program's standard output to its end, gives each piece to
// `observe` and writes it to `output_sql_path`; a stop asked through
// `cancel_check` (about every 400 ms) ends the program and raises
// kCancelled. The pipe is widened so that the program seldom waits for the
// console.
void pass_dump_through(core::Process& proc, const std::string& output_sql_path,
                       const std::function<void(std::string_view)>& observe, const CancelCheck& cancel_check) {
  const int in = proc.stdout_fd();
  ::fcntl(in, F_SETPIPE_SZ, 1 << 20);  // a smaller pipe only costs more wake-ups
  const int out = ::open(output_sql_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) throw core::os_error_from_errno(output_sql_path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{out};
  std::vector<char> buffer(1 << 20);
  auto asked = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (cancel_check && now - asked >= std::chrono::milliseconds(400)) {
      asked = now;
      if (cancel_check()) {
        proc.terminate(std::chrono::milliseconds(2000));
        throw core::RuntimeFailure(kCancelled);
      }
    }
    pollfd ready{in, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 400);
    if (polled < 0 && errno != EINTR) throw core::os_error_from_errno("poll");
    if (polled <= 0) continue;
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw core::os_error_from_errno("mysqldump output");
    }
    if (n == 0) return;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    observe(piece);
    for (std::size_t at = 0; at < piece.size();) {
      const ssize_t w = ::write(out, piece.data() + at, piece.size() - at);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw core::os_error_from_errno(output_sql_path);
      }
      at += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

void MysqlAdapter::export_database_sql(const std::string& database, const std::string& output_sql_path,
                                       const ProgressCallback& progress_callback, const CancelCheck& cancel_check) {
  const std::string program = resolve_mysqldump();
  const ClientArgs a = client_args(credentials());
  core::ProcessOptions options;
  options.argv = {program, "-h", a.host, "-P", a.port, "-u", a.user, "--single-transaction", "--routines",
                  "--triggers", "--events", "--", database};
  // The history of system-versioned tables is part of their data: with it
  // the dump also writes the SET that lets the import insert it. Dumps of
  // databases without such tables stay as they were.
  if (has_system_versioned_tables(credentials(), database)) {
    if (dump_program_has_option(program, "--dump-history") != true) {
      throw core::RuntimeFailure("Program " + program + " nie ma opcji --dump-history: baza " + database +
                                 " ma tabele z wersjonowaniem systemowym, których historii kopia by nie zawierała.");
    }
    options.argv.insert(options.argv.end() - 2, "--dump-history");
  }
  set_child_environment(options, client_tool_environment({{"MYSQL_PWD", a.password}}));
  if (progress_callback) progress_callback(10, "MySQL dump: " + database);

  // Create (or truncate) the output file first, so that a file error shows
  // as such before any process is started.
  {
    const int fd = ::open(output_sql_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw core::os_error_from_errno(output_sql_path);
    ::close(fd);
  }
  options.stdin_from = core::Redirect::null();
  options.stdout_to = observe_dump ? core::Redirect::pipe() : core::Redirect::to_file(output_sql_path);
  options.stderr_to = core::Redirect::pipe();

  // Shared: a stop that took the registered handle may still signal it
  // after this function has returned.
  const auto child = std::make_shared<core::Process>(options);
  core::Process& proc = *child;
  PipeCollector stderr_text(proc.stderr_fd());
  try {
    call_hook(register_proc, child);
  } catch (...) {
    proc.kill();  // never leave a dump running that nobody waits for
    throw;
  }

  std::optional<int> exit_code;
  try {
    if (observe_dump) {
      pass_dump_through(proc, output_sql_path, observe_dump, cancel_check);
      exit_code = proc.wait();  // its output has ended
    }
    while (!exit_code) {
      exit_code = proc.poll();
      if (exit_code) break;
      if (cancel_check && cancel_check()) {
        proc.terminate(std::chrono::milliseconds(2000));
        throw core::RuntimeFailure(kCancelled);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  } catch (...) {
    proc.kill();  // a failing cancel check or progress step ends the dump too
    call_hook(unregister_proc, child);
    throw;
  }
  call_hook(unregister_proc, child);

  const std::string err = stderr_text.text();
  if (*exit_code != 0) {
    if (cancel_check && cancel_check()) throw core::RuntimeFailure(kCancelled);
    const std::string message = core::trim(err.empty() ? "mysqldump exit code " + std::to_string(*exit_code) : err);
    throw core::RuntimeFailure(message);
  }
  if (progress_callback) progress_callback(100, "MySQL export completed");
}

bool mysql_client_help_has_option(std::string_view help_text, std::string_view option) {
  if (option.empty()) return false;
  for (std::size_t at = help_text.find(option); at != std::string_view::npos; at = help_text.find(option, at + 1)) {
    const std::size_t end = at + option.size();
    if (end == help_text.size() || help_text[end] == ' ' || help_text[end] == '\t' || help_text[end] == '\n' ||
        help_text[end] == '\r')
      return true;
  }
  return false;
}

bool mysql_client_help_has_sandbox(std::string_view help_text) {
  return mysql_client_help_has_option(help_text, "--sandbox");
}

void assert_mysql_client_sandbox(const std::string& program) {
  static std::mutex mutex;
  static std::map<std::string, std::string> known;  // path -> the option it lacks ("" for none)
  std::optional<std::string> missing;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find(program);
    if (it != known.end()) missing = it->second;
  }
  if (!missing) {
    bool ran = false;
    try {
      const auto r = run_client({program, "--no-defaults", "--help"}, client_tool_environment({}),
                                std::chrono::seconds(8));
      if (r.exit_code && *r.exit_code == 0) {
        ran = true;
        missing = !mysql_client_help_has_sandbox(r.out)                          ? "--sandbox"
                  : !mysql_client_help_has_option(r.out, "--binary-mode") ? "--binary-mode"
                                                                                 : "";
      }
    } catch (const std::exception&) {
      ran = false;
    }
    if (!ran) throw core::RuntimeFailure("Nie można uruchomić klienta MySQL (" + program + ") ani odczytać jego opcji.");
    std::lock_guard<std::mutex> lock(mutex);
    known[program] = *missing;
  }
  if (!missing->empty())
    throw core::RuntimeFailure("Klient MySQL (" + program + ") nie ma opcji " + *missing +
                               ": skrypty SQL uruchamia tylko klient, który ją zna.");
}

namespace {

// The client that imports a script, from a file or a stream alike.
// --binary-mode: of its own commands the client then knows only delimiter,
// \C and the sandbox's \- in a script (connect / \r would log in to
// another server with the record's password); --sandbox: it refuses those
// that reach the host (system / \!, source, tee, pager ...) whatever the
// mode; LOCAL INFILE would read the host's files for the server. Its lock waits are bounded as the DROP's are (the
// server's default is a day): a table held by another session fails the
// import instead of hanging it.
std::vector<std::string> mysql_import_argv(const std::string& program, const ClientArgs& a, const std::string& database) {
  return {program, "--binary-mode", "--sandbox", "--local-infile=0",
          "--init-command=SET SESSION lock_wait_timeout=" + std::to_string(std::max(1u, detail::mysql_drop_lock_wait())),
          "-h", a.host, "-P", a.port, "-u", a.user, "--", database};
}

// The sandboxed client set up for an import into `database` (its standard
// input is the caller's to give), the start told to `progress_callback`.
core::ProcessOptions import_options(const ServerCredentials& creds, const std::string& database,
                                    const ProgressCallback& progress_callback) {
  const std::string program = resolve_mysql_client();
  assert_mysql_client_sandbox(program);
  const ClientArgs a = client_args(creds);
  if (progress_callback) progress_callback(10, "MySQL import: " + database);
  core::ProcessOptions options;
  options.argv = mysql_import_argv(program, a, database);
  set_child_environment(options, client_tool_environment({{"MYSQL_PWD", a.password}}));
  options.stdout_to = core::Redirect::inherit();
  options.stderr_to = core::Redirect::pipe();
  return options;
}

// An import's end: a client that failed is told in its own words.
void finish_import(const std::optional<int>& exit_code, const std::string& err,
                   const ProgressCallback& progress_callback) {
  const int code = exit_code.value_or(-1);
  if (code != 0) {
    throw core::RuntimeFailure(core::trim(err.empty() ? "mysql exit code " + std::to_string(code) : err));
  }
  if (progress_callback) progress_callback(100, "MySQL import completed");
}

}  // namespace

namespace {

// Waits for an import client, ending it (killed) once `cancel_check`
// answers true; kCancelled is then raised, unless the client had already
// ended on its own, having run the whole script (its code is returned).
std::optional<int> wait_import(core::Process& proc, const CancelCheck& cancel_check) {
  if (!cancel_check) return proc.wait();
  for (;;) {
    if (const auto code = proc.wait(std::chrono::milliseconds(200))) return code;
    if (cancel_check()) {
      if (const auto code = end_client_for_stop(proc)) return code;
      throw core::RuntimeFailure(kCancelled);
    }
  }
}

// Feeds the script pulled from `reader` to the client started with
// `options` (its standard input a pipe), renamed for `database` on the way,
// and ends the client at a stop. `checked`: the whole script passed the
// check before the client started; otherwise each piece is checked as it
// goes.
void import_script(core::ProcessOptions options, const std::string& database,
                   const std::optional<std::string>& known_source, const MysqlAdapter::SqlReader& reader,
                   const ProgressCallback& progress_callback, const CancelCheck& cancel_check, bool checked) {
  options.stdin_from = core::Redirect::pipe();
  core::Process proc(options);
  PipeCollector stderr_text(proc.stderr_fd());
  std::exception_ptr read_failure;
  std::thread feeder([&] {
    const core::StdinFeedSignals signals;
    try {
      // A script not checked whole is checked piece by piece before the
      // client reads it (a refused piece ends the client like a read error).
      MysqlScriptCheck check;
      MysqlDefinitionRename rename(database, known_source);
      std::vector<char> buffer(64 * 1024);
      std::string passed;
      bool reading = true;
      // Until the end of the script, or until the client stops reading.
      while (const std::size_t n = reader(buffer.data(), buffer.size())) {
        passed.clear();
        rename.feed(std::string_view(buffer.data(), n), passed);
        if (passed.empty()) continue;
        if (!checked) check.feed(passed);
        if (!core::write_child_stdin(proc, passed)) {
          reading = false;
          break;
        }
      }
      if (reading) {
        passed.clear();
        rename.finish(passed);
        if (!passed.empty()) {
          if (!checked) check.feed(passed);
          core::write_child_stdin(proc, passed);
        }
        if (!checked) check.finish();
      }
    } catch (...) {
      read_failure = std::current_exception();
      proc.kill();
    }
    proc.close_stdin();
  });
  std::optional<int> exit_code;
  try {
    exit_code = wait_import(proc, cancel_check);
  } catch (...) {
    feeder.join();  // the killed client's pipe ends the feeder's write
    throw;
  }
  feeder.join();
  const std::string err = stderr_text.text();
  if (read_failure) std::rethrow_exception(read_failure);
  finish_import(exit_code, err, progress_callback);
}

}  // namespace

void MysqlAdapter::execute_sql_file(const std::string& database, const std::string& sql_path,
                                    const ProgressCallback& progress_callback, const CancelCheck& cancel_check) {
  const int fd = ::open(sql_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::os_error_from_errno(sql_path);
  // The whole script is read before the client starts.
  try {
    assert_mysql_script_safe(sql_path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  core::ProcessOptions options = import_options(credentials(), database, progress_callback);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const SqlReader reader = [&](char* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw core::os_error_from_errno(sql_path);
    }
  };
  import_script(std::move(options), database, import_source_database_, reader, progress_callback, cancel_check, true);
}

void MysqlAdapter::execute_sql_stream(const std::string& database, const SqlReader& reader,
                                      const ProgressCallback& progress_callback, const CancelCheck& cancel_check) {
  import_script(import_options(credentials(), database, progress_callback), database, import_source_database_,
                reader, progress_callback, cancel_check, false);
}

}  // namespace quorvane::db_engines
