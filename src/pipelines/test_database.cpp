// Test database worker: staging, extraction, re-creation and import.
#include "pipelines/test_database.hpp"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "appdb/key_history.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/base.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/pg_tools.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/history_log.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "pipelines/restore_stream.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/seven_zip_unpack.hpp"
#include "pipelines/sql_script_check.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutputLineMax = 64 * 1024;  // the rest of a longer line is dropped
constexpr const char* kHistoryType = "CreateTestDB";

// ---- Status record ----

void set_message(const std::string& message, bool to_log = true) {
  jobs::task_status().set("message", message);
  if (to_log) jobs::task_status().append_log(message);
}

std::string base_name(std::string_view path) {
  const std::string p = core::replace_all(path, "\\", "/");
  const auto cut = p.rfind('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// ---- Children ----

// The Python-style text of an argument list: ['a', 'b'].
std::string argv_text(const std::vector<std::string>& argv) {
  std::vector<std::string> quoted;
  quoted.reserve(argv.size());
  for (const auto& a : argv) quoted.push_back(core::python_repr(a));
  return "[" + core::join(quoted, ", ") + "]";
}

core::ProcessOptions child_options(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  core::ProcessOptions o;
  o.argv = argv;
  db_engines::set_child_environment(o, env);
  o.stdin_from = core::Redirect::null();
  o.new_session = true;
  return o;
}

// Runs a child to its end; its standard output is dropped and its errors go
// to the server's own standard error. A non-zero exit fails the run.
void run_checked(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::function<bool()>& should_stop = {}) {
  core::ProcessOptions o = child_options(argv, env);
  o.stdout_to = core::Redirect::null();
  o.stderr_to = core::Redirect::inherit();
  core::Process process(o);
  // A stop ends the child (a statement waiting for a server that does not
  // answer included).
  std::optional<int> rc;
  while (!(rc = process.wait(std::chrono::milliseconds(200)))) {
    if (should_stop && should_stop()) {
      process.terminate();
      throw jobs::BackupCancelled("cancelled");
    }
  }
  const int code = rc.value_or(-1);
  if (code != 0)
    throw core::RuntimeFailure("Command '" + argv_text(argv) + "' returned non-zero exit status " +
                               std::to_string(code) + ".");
}

// Reads two pipes to their ends, handing over every line as soon as it is
// complete. Throws core::OsError when a read fails.
void read_output_lines(int fd1, int fd2, const std::function<void(std::string_view)>& on_line,
                       const std::function<bool()>& should_stop) {
  struct Stream {
    int fd;
    std::string line;
    bool open;
  };
  std::vector<Stream> streams;
  for (int fd : {fd1, fd2})
    if (fd >= 0) streams.push_back({fd, {}, true});
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::vector<pollfd> pfds;
    for (const auto& s : streams)
      if (s.open) pfds.push_back({s.fd, POLLIN, 0});
    if (pfds.empty()) return;
    if (should_stop && should_stop()) throw jobs::BackupCancelled("cancelled");
    const int n = ::poll(pfds.data(), pfds.size(), 200);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::os_error_from_errno("poll");
    }
    for (const auto& p : pfds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      Stream& s = *std::find_if(streams.begin(), streams.end(), [&](const Stream& x) { return x.fd == p.fd; });
      const ssize_t got = ::read(s.fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw core::os_error_from_errno("Odczyt wyjścia importu");
      }
      if (got == 0) {
        s.open = false;
        if (!s.line.empty()) on_line(s.line);
        s.line.clear();
        continue;
      }
      for (ssize_t k = 0; k < got; ++k) {
        const char c = buffer[static_cast<std::size_t>(k)];
        if (c == '\n') {
          on_line(s.line);
          s.line.clear();
        } else if (s.line.size() < kOutputLineMax) {
          s.line.push_back(c);
        }
      }
    }
  }
}

// ---- Staging ----

// A new private folder (0700) "qv_testdb_XXXXXX" in the staging root.
fs::path make_private_staging() {
  const fs::path root = config::app_temp_root();
  fs::create_directories(root);
  std::string pattern = (root / (std::string(kTestDbStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw core::os_error_from_errno("mkdtemp " + pattern);
  return fs::path(pattern);
}

// Copies a repository file to a local file, block by block.
void copy_from_repository(const std::string& src, const fs::path& dst, const repo::OptText& user,
                          const repo::OptText& password) {
  auto in = repo::r_open(src, "rb", user, password);
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = in->read(buffer.data(), buffer.size());
    if (n == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  }
  in->close();
  out.close();
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
}

// The active repository's id when the settings name one of type S3.
std::optional<std::int64_t> active_s3_repository() {
  const auto stored = appdb::get_setting("app", "active_repository_id");
  if (!stored || !core::is_ascii_digits(core::trim(*stored))) return std::nullopt;
  const auto id = core::parse_python_int(core::trim(*stored));
  if (!id) return std::nullopt;
  if (repo::get_repository_storage_type(repo::RecordId(*id)) != "s3") return std::nullopt;
  return id;
}

// The backup as a local file: a local path as it is; an archive of an SMB
// share or an S3 bucket copied into `inbox` (a folder of the run's staging
// that the dump search never looks into) through the repository layer.
std::string local_backup_copy(const std::string& backup_path, const std::string& source_db, const fs::path& inbox) {
  const std::string file = base_name(backup_path);
  if (const auto s3 = active_s3_repository()) {
    fs::create_directories(inbox);
    const auto cfg = repo::get_repository_s3_config(repo::RecordId(*s3));
    if (!cfg) throw core::RuntimeFailure("Brak konfiguracji S3 aktywnego repozytorium.");
    const auto creds = repo::get_repository_credentials(repo::RecordId(*s3));
    const std::string key = repo::s3_backup_key(repo::RecordId(*s3), source_db, file);
    const fs::path local = inbox / file;
    repo::download_file(*cfg, creds.username.value_or(""), creds.password.value_or(""), key, local.string());
    return local.string();
  }
  if (repo::uses_smbclient_io(backup_path)) {
    fs::create_directories(inbox);
    const fs::path local = inbox / file;
    copy_from_repository(backup_path, local, appdb::opt("repo_user"), appdb::opt("repo_password"));
    return local.string();
  }
  return backup_path;
}

// An .ozk archive of an S3 bucket or an SMB share, decrypted as it
// downloads into a private payload file in `temp_dir`; nothing for a local
// path (read where it lies).
std::shared_ptr<archive::detail::DecryptedArchive> decrypt_remote_archive(const std::string& backup_path,
                                                                          const std::string& source_db,
                                                                          const fs::path& temp_dir,
                                                                          const std::vector<std::string>& keys) {
  appdb::ArchiveSourceOpener open;
  if (const auto s3 = active_s3_repository()) {
    const auto cfg = repo::get_repository_s3_config(repo::RecordId(*s3));
    if (!cfg) throw core::RuntimeFailure("Brak konfiguracji S3 aktywnego repozytorium.");
    const auto creds = repo::get_repository_credentials(repo::RecordId(*s3));
    const std::string key = repo::s3_backup_key(repo::RecordId(*s3), source_db, base_name(backup_path));
    open = [cfg = *cfg, creds, key] {
      return open_s3_archive_source(cfg, creds.username.value_or(""), creds.password.value_or(""), key);
    };
  } else if (repo::uses_smbclient_io(backup_path)) {
    open = [backup_path] {
      return open_repository_archive_source(backup_path, appdb::opt("repo_user"), appdb::opt("repo_password"));
    };
  } else {
    return nullptr;
  }
  archive::ReaderTuning tuning;
  tuning.temp_dir = temp_dir;
  return std::make_shared<archive::detail::DecryptedArchive>(appdb::decrypt_archive_trying_keys(open, keys, tuning));
}

// ---- The default server ----

struct DefaultServer {
  std::string host, port, user, password;
};

// The active server's values; never the application database's own
// cluster (appdb::kNoActiveServerMessage when no active server is set).
DefaultServer default_server() {
  appdb::assert_active_server_selected();
  auto setting = [](const char* key) -> std::optional<std::string> {
    auto v = appdb::opt(key);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  DefaultServer s;
  s.host = setting("db_host").value_or(config::get("SERVER"));
  s.port = setting("db_port").value_or("5432");
  s.user = setting("db_user").value_or("postgres");
  s.password = setting("db_password").value_or(config::get("PGPASSWORD"));
  return s;
}

// ---- One run ----

class TestDbRun {
 public:
  TestDbRun(std::string source_db, std::string test_db, std::string backup_path, std::string user)
      : source_db_(std::move(source_db)), test_db_(std::move(test_db)), backup_path_(std::move(backup_path)),
        user_(std::move(user)) {}

  // Staging and extraction; the dump file's path.
  std::string stage(const fs::path& temp_dir) {
    const std::string file = base_name(backup_path_);
    const std::string lower = core::ascii_lower(backup_path_);
    std::optional<std::string> dump_path;
    if (core::ends_with(lower, ".ozk")) {
      set_message("🗜️ " + jobs::task_msg("Decrypting .ozk backup: {file}", {{"file", file}}));
      std::string key;
      try {
        key = core::trim(appdb::backup_encryption_key());
      } catch (const core::RuntimeFailure&) {
        key.clear();
      }
      if (key.empty()) throw core::InvalidValueError("Kopia .ozk wymaga ustawienia klucza szyfrowania w Ustawieniach.");
      // The archive streams into psql: it authenticates here, before the
      // test database is touched, and no plain SQL is written.
      const auto keys = appdb::backup_key_candidates_after(key);
      if (auto payload = decrypt_remote_archive(backup_path_, source_db_, temp_dir, keys)) {
        stream_ = std::make_unique<SqlArchiveStream>(std::move(payload), kRecordedAttributesMax);
      } else {
        stream_ = std::make_unique<SqlArchiveStream>(backup_path_, keys, temp_dir, kRecordedAttributesMax);
      }
      if (auto tail = stream_->wait_ready())
        streamed_attributes_ = recorded_attributes_from_tail(std::move(*tail), stream_->tail_is_whole());
      jobs::task_status().set("progress", 20);
      return file;
    } else {
      set_message("🗜️ " + jobs::task_msg("Extracting backup: {file}", {{"file", file}}));
      seven_zip_extract(local_backup_copy(backup_path_, source_db_, temp_dir / "source"), temp_dir / "unpacked");
    }
    jobs::task_status().set("progress", 20);

    if (!dump_path) {
      dump_path = find_dump(temp_dir / "unpacked", {".sql", ".dump", ".backup", ".tar", ".gz"}, true);
      if (!dump_path) throw core::RuntimeFailure("Nie znaleziono pliku dump (.sql/.dump/.backup/.gz) w rozpakowanej kopii!");
    }
    if (core::ends_with(core::ascii_lower(*dump_path), ".gz")) {
      const std::string message =
          "🗜️ " + jobs::task_msg("Extracting gzip file: {file}", {{"file", base_name(*dump_path)}});
      set_message(message);
      core::log_info("{}", message);
      seven_zip_extract(*dump_path, temp_dir / "unpacked_gz");
      dump_path = find_dump(temp_dir / "unpacked_gz", {".sql", ".dump", ".backup", ".tar"}, false);
      if (!dump_path) throw core::RuntimeFailure("Po rozpakowaniu .gz nie znaleziono pliku .sql/.dump/.backup!");
    }
    return *dump_path;
  }

  // Re-creation of the test database and the import.
  void load(const std::string& dump_path) {
    jobs::task_status().set("progress", 30);
    const std::string preparing =
        "🧹 " + jobs::task_msg("Preparing test database: {db} (removing existing if any)", {{"db", test_db_}});
    set_message(preparing);
    core::log_info("{}", preparing);

    const DefaultServer server = default_server();
    db_engines::ServerCredentials creds;
    creds.host = server.host;
    creds.port = server.port;
    creds.username = server.user;
    creds.password = server.password;
    const std::string psql = db_engines::pg_executable("psql", creds);
    const std::string pg_restore = db_engines::pg_executable("pg_restore", creds);
    db_engines::log_pg_tool_selection(creds);
    const auto env = db_engines::pg_subprocess_env(server.password);

    const bool use_psql = stream_ || detail::loads_with_psql(dump_path);
    // A plain-SQL dump may not run programs, touch files or switch to
    // another database: checked before the test database is touched (an
    // archive's SQL on its way into psql).
    if (use_psql) {
      if (!stream_) assert_psql_script_safe(dump_path, PsqlScriptRules{false});
      assert_psql_restrict_supported(psql);
    }

    // The name is checked once more right before the first statement.
    const std::string name = db_engines::assert_not_protected_db(db_engines::pg_validate_db_name(test_db_));
    const std::vector<std::string> base = {"-U", server.user, "-h", server.host, "-p", server.port};
    auto maintenance = [&](const std::string& statement) {
      std::vector<std::string> argv = {psql};
      argv.insert(argv.end(), base.begin(), base.end());
      argv.insert(argv.end(), {"-d", "postgres", "-c", statement});
      run_checked(argv, env, stop_check_);
    };
    // The test database is made as the backup recorded its database.
    const auto warn = [](const std::string& text) {
      core::log_warning("test database: {}", text);
      const std::u32string u = core::utf8_to_u32(text);
      jobs::task_status().append_log("⚠️ " + core::u32_to_utf8(u.substr(0, kTestDbLogLineMax)));
    };
    // Statements of the attributes: the server's refusal is their text.
    const auto attribute_sql = [&](const std::string& statement) {
      std::vector<std::string> argv = {psql};
      argv.insert(argv.end(), base.begin(), base.end());
      argv.insert(argv.end(), {"-X", "-d", "postgres", "-c", statement});
      const core::RunResult r = db_engines::run_client(argv, env, std::chrono::seconds(30), false);
      if (r.timed_out || !r.exit_code || *r.exit_code != 0) {
        const std::string err = core::trim(r.err);
        throw core::RuntimeFailure(statement.substr(0, statement.find(' ', 7)) + ": " +
                                   (err.empty() ? std::string("psql failed") : err));
      }
    };
    std::optional<PgDatabaseAttributes> attributes;
    if (use_psql) {
      if (const auto recorded = stream_ ? streamed_attributes_ : read_recorded_attributes(dump_path)) {
        if (auto a = recorded_pg_attributes(*recorded)) attributes = without_code_settings(std::move(*a), warn);
      }
    }
    // Run as a job, the test database is on the job's staging list while it
    // is being made: a process killed before the import ends leaves it to
    // the sweep that closes the job as interrupted.
    struct Staged {
      std::string job_id;
      std::optional<core::json> entry;
      ~Staged() { jobs::unstage_database(job_id, entry); }
    } staged{jobs::thread_job_id(), jobs::database_staging_entry(std::nullopt, name, "test")};
    jobs::stage_database(staged.job_id, staged.entry);
    maintenance(db_engines::pg_psql_c_terminate_backends(name));
    maintenance(db_engines::pg_psql_c_drop_database(name));
    if (attributes) {
      pg_make_database(name, attributes, attribute_sql, warn);
    } else {
      maintenance(db_engines::pg_psql_c_create_database(name) + ";");
    }

    jobs::task_status().set("progress", 50);
    const std::string importing =
        "📥 " + jobs::task_msg("Importing into test database: {file}", {{"file", base_name(dump_path)}});
    jobs::task_status().set("message", importing);
    jobs::task_status().set_log(core::json::array({importing}));
    core::log_info("{}", importing);

    std::vector<std::string> argv = {use_psql ? psql : pg_restore};
    argv.insert(argv.end(), base.begin(), base.end());
    if (use_psql) {
      argv.insert(argv.end(), {"-d", name, "-v", "ON_ERROR_STOP=1"});
      for (auto& a : psql_stdin_script_arguments()) argv.push_back(std::move(a));
    } else {
      argv.insert(argv.end(), {"-d", name, "-v", dump_path});
    }
    core::ProcessOptions o = child_options(argv, env);
    if (use_psql) o.stdin_from = core::Redirect::pipe();
    o.stdout_to = core::Redirect::pipe();
    o.stderr_to = core::Redirect::pipe();
    core::Process child(o);
    std::optional<PsqlScriptFeed> feed;
    if (stream_) {
      feed.emplace(
          child, [stream = stream_.get()](char* buffer, std::size_t size) { return stream->read(buffer, size); },
          PsqlScriptRules{false});
    } else if (use_psql) {
      feed.emplace(child, fs::path(dump_path), PsqlScriptRules{false});
    }
    detail::ImportProgress progress;
    try {
      read_output_lines(
          child.stdout_fd(), child.stderr_fd(), [&](std::string_view line) { progress.on_line(line); }, stop_check_);
    } catch (...) {
      // The child and the decoder are ended before the failure is reported.
      child.terminate();
      if (stream_) stream_->stop();
      throw;
    }
    const int code = child.wait().value_or(-1);
    if (feed) feed->finish();
    if (code != 0) throw core::RuntimeFailure("Proces przywracania zakończył się kodem " + std::to_string(code));

    jobs::task_status().set("progress", 100);
    const std::string done = "✅ " + jobs::task_msg("Test database created: {db}", {{"db", test_db_}});
    set_message(done);
    core::log_info("{}", done);
    jobs::log_history(kHistoryType, source_db_, test_db_, "OK", user_);
  }

  // Ends the archive's decoder (before its staging folder goes).
  void end_stream() { stream_.reset(); }

  // The end of a creation a stop reached (the test database may be half
  // made: it is only ever a copy).
  void stopped() {
    const std::string msg = "⛔️ " + jobs::task_msg("Operation stopped.");
    jobs::task_status().update(
        {{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}, {"current_db", nullptr}});
    jobs::task_status().append_log(msg);
    core::log_warning("test database {}: {}", test_db_, msg);
    jobs::log_history(kHistoryType, source_db_, test_db_, "CANCELLED", user_);
  }

  void fail(const std::string& details) {
    const std::string msg = "❌ " + jobs::task_msg("Error creating test database {db}: {details}",
                                                  {{"db", test_db_}, {"details", details}});
    jobs::task_status().update(
        {{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}, {"current_db", nullptr}});
    jobs::task_status().append_log(msg);
    core::log_error("{}", msg);
    jobs::log_history(kHistoryType, source_db_, test_db_, "ERROR", user_);
  }

 private:
  // Unpacks into `out_dir`, a new folder of its own, under the expansion
  // bound.
  void seven_zip_extract(const std::string& archive, const fs::path& out_dir) {
    auto configured = appdb::opt("seven_zip");
    const std::string program = configured && !configured->empty() ? *configured : config::get("SEVEN_ZIP");
    std::string lang = jobs::task_status().get_string("lang");
    if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSevenZipLimit);
    const SevenZipOutcome run = unpack_with_seven_zip(program, archive, out_dir, limit, lang);
    const std::string command = argv_text({program, "e", archive, "-o" + out_dir.string(), "-y"});
    if (run.timed_out)
      throw core::RuntimeFailure("Command '" + command + "' timed out after " + std::to_string(kSevenZipLimit.count()) +
                                 " seconds");
    if (run.exit_code != 0)
      throw core::RuntimeFailure("Command '" + command + "' returned non-zero exit status " +
                                 std::to_string(run.exit_code.value_or(-1)) + ".");
  }

  std::optional<std::string> find_dump(const fs::path& dir, const std::vector<std::string>& endings,
                                       bool prefer_source) {
    const auto found = detail::choose_dump_file(detail::list_regular_files(dir), source_db_, endings, prefer_source);
    if (!found) return std::nullopt;
    return (dir / *found).string();
  }

  std::string source_db_, test_db_, backup_path_, user_;
  // A stop of everything (or of the job of this thread) ends the creation.
  std::function<bool()> stop_check_ = jobs::run_stop_check();
  // The archive's SQL on its way into psql, when the backup is one.
  std::unique_ptr<SqlArchiveStream> stream_;
  std::optional<RecordedAttributes> streamed_attributes_;
};

// ---- The worker thread ----

std::mutex g_worker_mutex;
bool g_worker_running = false;

// The thread of the last creation; a process that ends waits for it.
struct WorkerThread {
  std::thread thread;
  ~WorkerThread() {
    if (thread.joinable()) thread.join();
  }
};

WorkerThread& worker_thread() {
  static WorkerThread worker;
  return worker;
}

}  // namespace

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void run_create_test_db(const std::string& source_db_in, const std::string& test_db_in, const std::string& backup_path,
                        const std::string& user) {
  std::string source_db, test_db;
  try {
    source_db = db_engines::pg_validate_db_name(source_db_in);
    test_db = db_engines::assert_not_protected_db(db_engines::pg_validate_db_name(test_db_in));
  } catch (const std::exception& e) {
    jobs::task_status().update({{"running", false}, {"error", true}, {"message", std::string("❌ ") + e.what()}});
    return;
  }

  // One writing run per database: while a restore or a migration writes the
  // test database, here or on another console, this creation is refused.
  std::optional<jobs::TargetClaim> claim;
  try {
    claim.emplace(jobs::server_claim_key(std::nullopt), test_db, jobs::task_msg("Default server"));
  } catch (const jobs::TargetBusy& e) {
    jobs::task_status().update({{"running", false}, {"error", true}, {"message", std::string("❌ ") + e.what()}});
    return;
  }
  jobs::task_status().update({{"running", true},
                              {"message", "🧪 Tworzenie testowej bazy: " + test_db},
                              {"error", false},
                              {"progress", 0},
                              {"log", core::json::array()},
                              {"current_db", test_db}});
  TestDbRun run(source_db, test_db, backup_path, user);
  std::optional<fs::path> temp_dir;
  try {
    temp_dir = make_private_staging();
    const std::string dump_path = run.stage(*temp_dir);
    run.load(dump_path);
  } catch (const jobs::BackupCancelled&) {
    try {
      run.stopped();
    } catch (const std::exception& inner) {
      core::log_error("run_create_test_db: {}", inner.what());
    }
  } catch (const std::exception& e) {
    try {
      run.fail(e.what());
    } catch (const std::exception& inner) {
      core::log_error("run_create_test_db: {}", inner.what());
    }
  } catch (...) {
    try {
      run.fail("unknown error");
    } catch (...) {
    }
  }
  run.end_stream();
  if (temp_dir) {
    std::error_code ec;
    fs::remove_all(*temp_dir, ec);
  }
  try {
    jobs::task_status().set("running", false);
    jobs::task_status().set("current_db", nullptr);
  } catch (...) {
  }
}

bool start_create_test_db(const std::string& source_db, const std::string& test_db, const std::string& backup_path,
                          const std::string& user) {
  std::lock_guard lock(g_worker_mutex);
  if (g_worker_running) return false;
  WorkerThread& worker = worker_thread();
  if (worker.thread.joinable()) worker.thread.join();  // the last one has ended
  g_worker_running = true;
  try {
    worker.thread = std::thread([source_db, test_db, backup_path, user] {
      run_create_test_db(source_db, test_db, backup_path, user);
      std::lock_guard done(g_worker_mutex);
      g_worker_running = false;
    });
  } catch (...) {
    g_worker_running = false;
    throw;
  }
  return true;
}

bool test_db_creation_running() {
  std::lock_guard lock(g_worker_mutex);
  return g_worker_running;
}

void join_test_db_worker() {
  std::thread thread;
  {
    std::lock_guard lock(g_worker_mutex);
    thread = std::move(worker_thread().thread);
  }
  if (thread.joinable()) thread.join();
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace detail {

std::optional<std::string> choose_dump_file(const std::vector<std::string>& names, std::string_view source_db,
                                            const std::vector<std::string>& endings, bool prefer_source) {
  for (const auto& ending : endings) {
    auto ends = [&](const std::string& n) { return core::ends_with(core::ascii_lower(n), ending); };
    if (prefer_source) {
      for (const auto& n : names)
        if (core::starts_with(n, source_db) && ends(n)) return n;
    }
    for (const auto& n : names)
      if (ends(n)) return n;
  }
  return std::nullopt;
}

std::vector<std::string> list_regular_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw core::OsError("Nie można odczytać folderu " + dir.string() + ": " + ec.message(), ec.value());
  for (const auto& entry : it) {
    std::error_code sec;
    if (entry.symlink_status(sec).type() == fs::file_type::regular) names.push_back(entry.path().filename().string());
  }
  return names;
}

bool loads_with_psql(std::string_view dump_path) {
  const std::string lower = core::ascii_lower(dump_path);
  return core::ends_with(lower, ".sql") || core::ends_with(lower, ".sql.txt") || core::ends_with(lower, ".sql.gz");
}

void ImportProgress::on_line(std::string_view raw_line) {
  std::u32string line = core::utf8_to_u32(raw_line);
  while (!line.empty() && (line.back() == U' ' || line.back() == U'\t' || line.back() == U'\r' ||
                           line.back() == U'\n' || line.back() == U'\v' || line.back() == U'\f'))
    line.pop_back();
  if (line.empty()) return;
  ++lines_;
  const std::string whole = core::u32_to_utf8(line);
  const std::string head =
      line.size() > kTestDbLogLineMax ? core::u32_to_utf8(line.substr(0, kTestDbLogLineMax)) : whole;
  jobs::task_status().append_log("[restore] " + head);
  appdb::log_debug("[restore] " + whole);
  if (lines_ % 20 == 0) {
    const core::json current = jobs::task_status().get("progress");
    const std::int64_t now = current.is_number() ? current.get<std::int64_t>() : 50;
    jobs::task_status().set("progress", std::min<std::int64_t>(90, now + 1));
  }
}

}  // namespace detail

}  // namespace quorvane::pipelines
