// Backup run: the PostgreSQL dump, the adapter dump and the dump checks.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "archive/ozk_archive.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/version.hpp"
#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/capabilities.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/mysql_script_check.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "db_engines/pg_tools.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup_progress.hpp"
#include "pipelines/backup_seams.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "pipelines/run_context.hpp"
#include "pipelines/server_watch.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string cut_code_points(const std::string& text, std::size_t max) {
  const std::u32string u = core::utf8_to_u32(text);
  if (u.size() <= max) return text;
  return core::u32_to_utf8(std::u32string_view(u).substr(0, max));
}

// Drops bytes that are not valid UTF-8.
std::string drop_invalid_utf8(const std::string& raw) {
  if (core::is_valid_utf8(raw)) return raw;
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len && i + len <= raw.size() && core::is_valid_utf8(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// "dbname='...'" with quotes and backslashes escaped: the name is only a
// database name, never a connection string of its own.
std::string dbname_conninfo(const std::string& db) {
  std::string out = "dbname='";
  for (char c : db) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Keeps a registered child registered for exactly as long as it lives here.
struct ProcRegistration {
  jobs::ProcessHandle proc;
  std::optional<std::string> job_id;
  ProcRegistration(jobs::ProcessHandle p, std::optional<std::string> j) : proc(std::move(p)), job_id(std::move(j)) {
    jobs::register_cancelable_proc(proc, job_id);
  }
  ~ProcRegistration() { jobs::unregister_cancelable_proc(proc, job_id); }
};

// True when `fd` has bytes, or its end, within `wait`.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  // Another failure of the wait is left to the read, which tells it.
  return n > 0 || (n < 0 && errno != EINTR);
}

// Ends a dump's client, by force when it does not end.
void end_client(core::Process& proc) {
  try {
    if (!proc.finished()) proc.terminate(2000ms);
  } catch (...) {
    try {
      proc.kill();
    } catch (...) {
    }
  }
}

struct PollerGuard {
  std::shared_ptr<StopSignal> stop;
  HelperThread thread;
  std::chrono::milliseconds timeout;
  ~PollerGuard() {
    stop->set();
    thread.join_for(timeout);
  }
};

}  // namespace

// The database's size in bytes (0 when it cannot be read) and its
// attributes, or why they could not be read.
struct DatabaseFacts {
  std::int64_t size_bytes = 0;
  std::optional<core::json> attributes;
  std::exception_ptr attributes_failure;
};

// The dump's lookups, shared with the helper threads that make them: a
// thread still busy when its run stops waiting (a set-up that failed)
// finishes on its own.
struct DumpLookups {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool tools_done = false;
    std::optional<db_engines::ToolResolution> tools;
    std::exception_ptr tools_failure;
    bool database_done = false;
    DatabaseFacts database;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool tools_begun = false;
  HelperThread tools_thread;
  HelperThread database_thread;
};

std::int64_t pg_dump_size_estimate(std::int64_t db_size_bytes) {
  if (db_size_bytes <= 0) return 0;
  return std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(db_size_bytes) * 4.0), 268435456);
}

int dump_display_percent(int progress) {
  const int value = static_cast<int>((progress - 5) / 40.0 * 100.0);
  return std::min(98, std::max(1, value));
}

int adapter_progress_value(double percent) {
  return std::min(45, std::max(5, static_cast<int>(percent * 0.45)));
}

namespace {

// The server a dump works on, watched while it does: one that gives no sign
// of life for the watch's silence ends the dump, and the run fails naming
// it. A server of an engine the watch does not probe is not watched.
class DumpWatch {
 public:
  DumpWatch(const BackupRunContext& ctx, const std::optional<db_engines::ServerCredentials>& server) {
    if (!server) return;
    label_ = watch_label(ctx.server_name.value_or(jobs::task_msg("Default server")), server->host, server->port);
    if (auto probe = server_probe(*server))
      watch_.emplace(std::move(*probe), [signals = ctx.signals] { return signals->cancelled(); }, ServerWatchTimes{},
                     watch_key(*server));
  }
  bool silent() const { return watch_ && watch_->silent(); }
  // Throws the run's failure once the server has gone silent.
  void check() const {
    if (silent())
      throw core::RuntimeFailure(silent_server_failure(label_, watch_->times(), WatchedWork::dump));
  }
  // For a dump's client that failed on its own (a connection that timed
  // out, say): while its server has given no answer, the watch is left to
  // tell whether it lives, and a silent server is the run's failure, named
  // as the watch names it, never the client's bare words.
  void check_failed_client() const {
    if (!watch_) return;
    if (watch_->silent_once_known()) check();
  }

 private:
  std::string label_;
  mutable std::optional<ServerWatch> watch_;
};

// Where the database being backed up is.
struct SourceTarget {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string db;
};

SourceTarget source_target(const BackupRunContext& ctx) {
  return {ctx.host, ctx.port, ctx.dbuser, ctx.pg_password, ctx.args.db};
}

// The PostgreSQL server a dump reads, as its watch probes it.
db_engines::ServerCredentials source_server(const BackupRunContext& ctx) {
  db_engines::ServerCredentials c;
  c.engine = "postgres";
  c.host = ctx.host;
  c.port = ctx.port;
  c.username = ctx.dbuser;
  c.password = ctx.pg_password;
  return c;
}

// A session on the database being backed up, with a short connect time-out.
auto source_session(const SourceTarget& t) {
  const int port = static_cast<int>(core::python_int(t.port));
  return db_engines::pg_connect({{"host", t.host},
                                 {"port", std::to_string(port)},
                                 {"user", t.user},
                                 {"password", t.password},
                                 {"dbname", t.db},
                                 {"connect_timeout", "8"}});
}

template <typename Session>
std::int64_t pg_database_size_bytes(Session& session, const std::string& db) {
  auto rows = session.exec("SELECT pg_database_size($1)", {db});
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) return 0;
  return std::stoll(*rows.rows[0][0]);
}

template <typename Session>
std::optional<core::json> pg_database_attributes(Session& session, const std::string& db) {
  auto rows = session.exec(pg_database_attributes_query(db));
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) return std::nullopt;
  auto parsed = core::read_json(*rows.rows[0][0]);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// What the database is, recorded as the dump's last line, so that a restore
// into a new database makes it the same. A dump that came out empty stays
// empty (the checks refuse it), and one whose database cannot be read
// stays as it is: the restore then makes a plain database.
void record_attributes(const BackupRunContext& ctx, const std::string& engine,
                       const std::function<std::optional<core::json>()>& read) {
  std::error_code ec;
  if (!ctx.local_sql_path || fs::file_size(*ctx.local_sql_path, ec) == 0 || ec) return;
  std::optional<core::json> attributes;
  try {
    attributes = read();
  } catch (const std::exception& e) {
    core::log_warning("Backup {}: database attributes not recorded: {}", ctx.args.db, e.what());
    return;
  }
  if (!attributes || !attributes->is_object()) return;
  append_recorded_attributes(*ctx.local_sql_path, engine, *attributes);
}

MessageBuilder dump_progress_message(const std::string& db) {
  return [db](std::uint64_t current, int progress, std::uint64_t) {
    return "📥 " + jobs::task_msg("Dumping database: {db}: {size} ({percent}%)",
                                  {{"db", db},
                                   {"size", format_byte_size(static_cast<long long>(current))},
                                   {"percent", std::to_string(dump_display_percent(progress))}});
  };
}

// Waits until `done` holds, looking at the run's stop (and the watch over
// the server, when there is one) every tenth of a second.
template <typename Done>
void wait_for_lookup(const BackupRunContext& ctx, const DumpLookups& lookups, Done done,
                     const DumpWatch* watch = nullptr) {
  auto& shared = *lookups.shared;
  std::unique_lock lock(shared.mutex);
  while (!shared.cv.wait_for(lock, 100ms, [&] { return done(shared); })) {
    lock.unlock();
    if (ctx.signals->cancelled()) throw jobs::BackupCancelled("cancelled before pg_dump");
    if (watch) watch->check();
    lock.lock();
  }
}

// The client chosen for the server: the one the set-up's lookup found, else
// chosen now. Throws what the choice throws.
db_engines::ToolResolution dump_tools(const BackupRunContext& ctx, std::optional<std::int64_t> sid) {
  if (!ctx.dump_lookups || !ctx.dump_lookups->tools_begun) return db_engines::pg_tools(ctx.creds, sid);
  wait_for_lookup(ctx, *ctx.dump_lookups, [](const DumpLookups::Shared& s) { return s.tools_done; });
  const auto& shared = *ctx.dump_lookups->shared;
  std::lock_guard lock(ctx.dump_lookups->shared->mutex);
  if (shared.tools_failure) std::rethrow_exception(shared.tools_failure);
  return *shared.tools;
}

// Reads the database's size and attributes over one session.
DatabaseFacts read_database_facts(const SourceTarget& target) {
  DatabaseFacts facts;
  try {
    auto session = source_session(target);
    try {
      facts.size_bytes = pg_database_size_bytes(session, target.db);
    } catch (const std::exception& e) {
      core::log_debug("pg_database_size failed for {}: {}", target.db, e.what());
    }
    try {
      facts.attributes = pg_database_attributes(session, target.db);
    } catch (...) {
      facts.attributes_failure = std::current_exception();
    }
    session.close();
  } catch (const std::exception& e) {
    core::log_debug("pg_database_size failed for {}: {}", target.db, e.what());
    facts.attributes_failure = std::current_exception();
  }
  return facts;
}

// The facts the set-up's lookup read (the dump's own snapshot is taken as
// it starts), else read now.
DatabaseFacts dump_database_facts(const BackupRunContext& ctx, const DumpWatch* watch = nullptr) {
  if (!ctx.dump_lookups) return read_database_facts(source_target(ctx));
  wait_for_lookup(ctx, *ctx.dump_lookups, [](const DumpLookups::Shared& s) { return s.database_done; }, watch);
  std::lock_guard lock(ctx.dump_lookups->shared->mutex);
  return ctx.dump_lookups->shared->database;
}

std::optional<core::json> dump_database_attributes(const BackupRunContext& ctx) {
  DatabaseFacts facts = dump_database_facts(ctx);
  if (facts.attributes_failure) std::rethrow_exception(facts.attributes_failure);
  return std::move(facts.attributes);
}

void start_dump_lookups(BackupRunContext& ctx, const std::optional<db_engines::ServerCredentials>& creds) {
  auto lookups = std::make_shared<DumpLookups>();
  auto shared = lookups->shared;
  if (!pg_dump_override()) {
    std::optional<long long> sid;
    if (has_server(ctx.args.server_id)) sid = ctx.args.server_id.to_int();
    lookups->tools_begun = true;
    lookups->tools_thread = HelperThread("backup-pg-tools", [shared, creds, sid] {
      std::optional<db_engines::ToolResolution> tools;
      std::exception_ptr failure;
      try {
        tools = db_engines::pg_tools(creds, sid);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->tools = std::move(tools);
        shared->tools_failure = failure;
        shared->tools_done = true;
      }
      shared->cv.notify_all();
    });
  }
  // One session for both: the size sizes the progress and the archive's
  // streaming, the attributes go into the dump's last line.
  lookups->database_thread = HelperThread("backup-db-facts", [shared, target = source_target(ctx)] {
    DatabaseFacts facts = read_database_facts(target);
    {
      std::lock_guard lock(shared->mutex);
      shared->database = std::move(facts);
      shared->database_done = true;
    }
    shared->cv.notify_all();
  });
  ctx.dump_lookups = std::move(lookups);
}

}  // namespace

void begin_dump_lookups(BackupRunContext& ctx, const std::optional<db_engines::ServerCredentials>& creds) {
  try {
    start_dump_lookups(ctx, creds);
  } catch (const std::system_error& e) {
    // No thread to spare: the dump stage looks them up itself.
    core::log_warning("backup: lookups before the dump run in turn: {}", e.what());
    ctx.dump_lookups.reset();
  }
}

void settle_dump_lookups(BackupRunContext& ctx) {
  if (!ctx.dump_lookups) return;
  // One deadline for both: the threads own what they use, so a run that
  // ends early waits for them no longer than for one.
  const auto deadline = std::chrono::steady_clock::now() + 5000ms;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  ctx.dump_lookups->tools_thread.join_for(left());
  ctx.dump_lookups->database_thread.join_for(left());
}

void pg_dump_stage(BackupRunContext& ctx) {
  const auto& db = ctx.args.db;
  auto& ts = jobs::task_status();
  // Built in two steps: GCC 12 reads the conditional's empty branch as an
  // uninitialised value at -O2 (a false -Wmaybe-uninitialized).
  std::optional<std::int64_t> sid;
  if (has_server(ctx.args.server_id)) sid = ctx.args.server_id.to_int();
  std::string program;
  if (const auto override_program = pg_dump_override()) {
    program = *override_program;
  } else {
    const auto tools = dump_tools(ctx, sid);
    const std::string line = db_engines::pg_tool_selection_line(tools);
    if (!line.empty()) {
      core::log_info("{}", line);
      ts.append_log(line);
    }
    try {
      db_engines::assert_backup_engine_supported("postgres", tools.server_major, tools.available_majors);
    } catch (const db_engines::EngineCapabilityError& e) {
      config::TextArgs args(e.fmt().begin(), e.fmt().end());
      throw core::RuntimeFailure(jobs::task_msg(e.message_key(), args));
    }
    if (tools.selection_reason == "no_compatible_client") {
      if (!line.empty()) throw core::RuntimeFailure(line);
      throw core::RuntimeFailure(jobs::task_msg("No compatible pg_dump for PostgreSQL server {srv}.x.",
                                                {{"srv", tools.server_major ? std::to_string(*tools.server_major) : "?"}}));
    }
    program = tools.pg_dump;
  }

  ctx.signals->emit(2, "📥 " + jobs::task_msg("Dumping database: {db} (starting...)", {{"db", db}}));
  const DumpWatch watch(ctx, source_server(ctx));
  const std::int64_t database_size = dump_database_facts(ctx, &watch).size_bytes;
  const std::int64_t estimate = pg_dump_size_estimate(database_size);

  auto stop = std::make_shared<StopSignal>();
  auto signals = ctx.signals;
  PollerGuard poller{stop,
                     poll_growing_file_progress(*ctx.local_sql_path, stop, 5, 45, estimate, dump_progress_message(db),
                                                [signals](int p, const std::optional<std::string>& m) {
                                                  signals->emit(p, m);
                                                }),
                     5000ms};

  core::ProcessOptions options;
  options.argv = {program, "-U", ctx.dbuser, "-h", ctx.host, "-p", ctx.port, "-d", dbname_conninfo(db)};
  options.stdin_from = core::Redirect::null();
  options.stdout_to = core::Redirect::to_file(*ctx.local_sql_path);
  options.stderr_to = core::Redirect::pipe();
  db_engines::set_child_environment(options, db_engines::pg_subprocess_env(ctx.pg_password));
  auto proc = std::make_shared<core::Process>(options);
  // The dump's file exists now: its archive is made as it grows. Its
  // expected size is the estimate's four times the database without the
  // progress bar's floor, so that a dump that stays small is not first
  // compressed for the large archives' form and then again for its own.
  begin_growing_archive(ctx, database_size > 0 ? database_size * 4 : 0);
  bool cancelled = false;
  bool silent = false;
  {
    ProcRegistration registration(proc, ctx.signals->job_id());
    std::string pending;
    char buffer[4096];
    auto take_line = [&](std::string raw) {
      const std::string line = core::trim(drop_invalid_utf8(raw));
      if (!line.empty()) {
        ctx.stderr_lines.push_back(line);
        ts.append_log("[" + db + "] " + cut_code_points(line, 300));
        appdb::log_debug("[" + db + "] " + line);
      }
      return ctx.signals->cancelled();
    };
    bool stop_reading = false;
    while (!stop_reading) {
      // A quiet pg_dump is asked after four times a second: a stop, or its
      // server gone silent, ends it.
      if (!readable_within(proc->stderr_fd(), 250ms)) {
        if (ctx.signals->cancelled()) break;
        silent = watch.silent();
        if (silent) break;
        continue;
      }
      const ssize_t n = ::read(proc->stderr_fd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t pos;
      while (!stop_reading && (pos = pending.find_first_of("\r\n")) != std::string::npos) {
        std::string raw = pending.substr(0, pos);
        std::size_t skip = 1;
        if (pending[pos] == '\r' && pos + 1 < pending.size() && pending[pos + 1] == '\n') skip = 2;
        pending.erase(0, pos + skip);
        stop_reading = take_line(std::move(raw));
      }
      // bound a line without an end
      if (pending.size() > (1u << 20)) stop_reading = take_line(std::exchange(pending, {}));
    }
    if (!stop_reading && !silent && !pending.empty()) take_line(pending);
    if (ctx.signals->cancelled()) {
      cancelled = true;
      end_client(*proc);
    } else if (silent) {
      end_client(*proc);
    } else {
      ctx.process_returncode = proc->wait().value_or(-1);
    }
  }
  proc->close_pipes();
  if (cancelled) throw jobs::BackupCancelled("cancelled during pg_dump");
  if (silent) watch.check();
  poller.stop->set();
  poller.thread.join_for(5000ms);
  if (ctx.signals->cancelled()) throw jobs::BackupCancelled("cancelled after pg_dump");
  if (ctx.process_returncode != 0) watch.check_failed_client();
  if (ctx.process_returncode == 0) record_attributes(ctx, "postgres", [&] { return dump_database_attributes(ctx); });
  if (ctx.growing_archive) {
    if (ctx.process_returncode == 0) {
      ctx.growing_archive->input_complete();
    } else {
      ctx.growing_archive.reset();
    }
  }
  ctx.signals->emit(45);
}

void adapter_dump_stage(BackupRunContext& ctx) {
  const auto& db = ctx.args.db;
  auto& ts = jobs::task_status();
  const std::string key = ctx.server_engine == "mssql" ? "Dumping MS SQL database: {db}" : "Dumping MySQL database: {db}";
  const std::string dump_msg = "📥 " + jobs::task_msg(key, {{"db", db}});
  ctx.signals->emit(5, dump_msg);
  ts.append_log(dump_msg);
  auto exporter = make_sql_exporter(ctx.server_engine, ctx.creds);
  if (!exporter) {
    throw core::RuntimeFailure(core::ascii_upper(ctx.server_engine) + " adapter does not support export_database_sql");
  }
  auto stop = std::make_shared<StopSignal>();
  auto signals = ctx.signals;
  const auto job_id = ctx.signals->job_id();
  std::optional<db_engines::MysqlScriptCheck> mysql_check;
  if (ctx.server_engine == "mysql") mysql_check.emplace(jobs::task_status().get_string("lang"));
  std::uint64_t checked_bytes = 0;
  {
    PollerGuard poller{stop,
                       poll_growing_file_progress(
                           *ctx.local_sql_path, stop, 5, 45, 0,
                           [db](std::uint64_t current, int progress, std::uint64_t) {
                             return "📥 " + jobs::task_msg("Dumping database: {db}: {size} ({percent}%)",
                                                           {{"db", db},
                                                            {"size", format_byte_size(static_cast<long long>(current))},
                                                            {"percent", std::to_string(dump_display_percent(progress))}});
                           },
                           [signals](int p, const std::optional<std::string>& m) { signals->emit(p, m); }),
                       3000ms};
    // The adapter shares its child with the registry: a stop that took the
    // handle a moment before the dump ended still holds a live object.
    exporter->register_proc = [job_id](const jobs::ProcessHandle& p) { jobs::register_cancelable_proc(p, job_id); };
    exporter->unregister_proc = [job_id](const jobs::ProcessHandle& p) { jobs::unregister_cancelable_proc(p, job_id); };
    auto progress = [signals](double percent, const std::string& message) {
      signals->check_cancel();
      const int pct = adapter_progress_value(percent);
      std::optional<std::string> msg;
      if (!message.empty()) {
        msg = cut_code_points(message, 300);
        jobs::task_status().append_log(*msg);
      }
      // Never backwards from what this run showed; another run's progress in
      // the shared status is not this run's.
      signals->emit(std::max(pct, signals->last_progress()), msg);
    };
    if (mysql_check) {
      // The dump is checked with the restore's own check as it streams to
      // its file, and compressed as the file grows: from its first byte
      // when the tables are large (a dump is about their size), else once
      // the file is past the parallel form's threshold.
      exporter->observe_dump = [&mysql_check, &checked_bytes](std::string_view piece) {
        mysql_check->feed(piece);
        checked_bytes += piece.size();
      };
      const auto tables = exporter->database_size_estimate(db);
      begin_growing_archive(ctx, tables ? static_cast<std::int64_t>(std::min<std::uint64_t>(*tables, INT64_MAX)) : 0);
    }
    // The adapter's client is ended as it is stopped when its server goes
    // silent.
    const DumpWatch watch(ctx, ctx.creds);
    try {
      exporter->export_database_sql(db, ctx.local_sql_path->string(), progress,
                                    [signals, &watch] { return signals->cancelled() || watch.silent(); });
    } catch (const jobs::BackupCancelled&) {
      throw;
    } catch (const core::RuntimeFailure& e) {
      // "CANCELLED" from the adapter is a cancel only when one was asked for.
      if (core::ascii_upper(e.what()).find("CANCELLED") != std::string::npos) {
        if (signals->cancelled()) throw jobs::BackupCancelled("cancelled during SQL export");
        watch.check();
      }
      watch.check_failed_client();
      throw;
    }
  }
  ctx.signals->check_cancel();
  if (mysql_check) {
    // A dump the restore's own check would refuse is no backup: the run
    // ends with its reason before an archive is published. An exporter
    // that did not pass the whole file through the check has it read here.
    std::error_code ec;
    const auto size = fs::file_size(*ctx.local_sql_path, ec);
    if (!ec && size == checked_bytes) {
      mysql_check->finish();
    } else {
      db_engines::assert_mysql_script_safe(*ctx.local_sql_path, jobs::task_status().get_string("lang"));
    }
    record_attributes(ctx, "mysql", [&] { return exporter->database_attributes(db); });
    if (ctx.growing_archive) ctx.growing_archive->input_complete();
  }
  ctx.process_returncode = 0;
}

void dump_checks(BackupRunContext& ctx) {
  if (ctx.signals->cancelled()) throw jobs::BackupCancelled("cancelled");
  ctx.elapsed_dump = round2(now_seconds() - ctx.start_dump);
  core::log_info("📥 Zrzut bazy {} trwał {}", ctx.args.db, core::format_seconds(ctx.elapsed_dump));
  if (ctx.process_returncode != 0) {
    if (!ctx.stderr_lines.empty()) {
      const std::size_t from = ctx.stderr_lines.size() > 3 ? ctx.stderr_lines.size() - 3 : 0;
      throw core::RuntimeFailure(
          core::join(std::vector<std::string>(ctx.stderr_lines.begin() + static_cast<long>(from), ctx.stderr_lines.end()),
                     "; "));
    }
    throw core::RuntimeFailure("dump exit code: " + std::to_string(ctx.process_returncode));
  }
  std::error_code ec;
  const auto size = fs::file_size(*ctx.local_sql_path, ec);
  if (ec) throw core::OsError(ec.message() + ": '" + ctx.local_sql_path->string() + "'", ec.value());
  if (size == 0) {
    throw core::RuntimeFailure(jobs::task_msg("Backup dump file is empty for database: {db}", {{"db", ctx.args.db}}));
  }
  if (ctx.server_engine == "mssql" && size < 512) {
    core::log_warning("MS SQL dump for {} is very small ({} bytes) — database may be empty or export incomplete",
                      ctx.args.db, size);
  }
  ctx.original_size = size;
  ctx.result = "OK";
}

}  // namespace quorvane::pipelines
