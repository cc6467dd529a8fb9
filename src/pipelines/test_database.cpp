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
#include "db_engines/factory.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/pg_tools.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/history_log.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "pipelines/restore_stream.hpp"
#include "pipelines/run_moments.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/server_watch.hpp"
#include "pipelines/seven_zip_unpack.hpp"
#include "pipelines/sql_script_check.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "reports/operation_reports.hpp"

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

core::ProcessOptions child_options(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  core::ProcessOptions o;
  o.argv = argv;
  db_engines::set_child_environment(o, env);
  o.stdin_from = core::Redirect::null();
  o.new_session = true;
  return o;
}

// Reads two pipes to their ends, handing over every line as soon as it is
// complete; asks `should_stop` at least once a second and answers false as
// soon as it says stop (true at the end of the output). Throws
// core::OsError when a read fails.
bool read_output_lines(int fd1, int fd2, const std::function<void(std::string_view)>& on_line,
                       const std::function<bool()>& should_stop);

// Runs a client statement to its end beside a watch of its server (reached
// with `params`, named `label` in a failure); its standard output is
// dropped, its error output kept (its first 4 KiB). A stop ends the child
// (BackupCancelled), and so does a server that gives no sign of life for
// the watch's silence (a failure naming the server), also when the client
// gave up on it first: a statement waiting for a server that does not
// answer never holds the run. The exit code and the error output.
std::pair<int, std::string> run_watched(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env,
                                        const std::function<bool()>& should_stop,
                                        const appdb::PgConnectParams& params, const std::string& label) {
  core::ProcessOptions o = child_options(argv, env);
  o.stdout_to = core::Redirect::null();
  o.stderr_to = core::Redirect::pipe();
  core::Process process(o);
  ServerWatch watch(params, should_stop);
  std::string err;
  bool whole = false;
  try {
    whole = read_output_lines(
        -1, process.stderr_fd(),
        [&err](std::string_view line) {
          if (err.size() < 4096) err.append(line).append("\n");
        },
        [&] { return should_stop() || watch.silent(); });
  } catch (...) {
    process.terminate();
    throw;
  }
  if (!whole) {
    process.terminate();
    if (!should_stop() && watch.silent()) throw core::RuntimeFailure(silent_server_failure(label, watch.times()));
    throw jobs::BackupCancelled("cancelled");
  }
  const int code = process.wait().value_or(-1);
  // A client that failed on its own (its connection given up) asks the
  // watch whether its server went silent: then the failure names it.
  if (code != 0 && !should_stop() && watch.silent_once_known())
    throw core::RuntimeFailure(silent_server_failure(label, watch.times()));
  return {code, err};
}

// run_watched for a statement that must succeed: a non-zero exit fails the
// run (the client's error output goes to the log).
void run_checked(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::function<bool()>& should_stop, const appdb::PgConnectParams& params,
                 const std::string& label) {
  const auto [code, err] = run_watched(argv, env, should_stop, params, label);
  if (code != 0) {
    const std::string said = core::trim(err);
    if (!said.empty()) core::log_warning("test database: {}", said);
    // The client's own words, never its command line (paths and logins).
    const std::string first = said.substr(0, said.find('\n'));
    throw core::RuntimeFailure(base_name(argv.front()) + " returned non-zero exit status " + std::to_string(code) +
                               (first.empty() ? "." : ": " + core::u32_to_utf8(core::utf8_to_u32(first).substr(0, kTestDbLogLineMax))));
  }
}

bool read_output_lines(int fd1, int fd2, const std::function<void(std::string_view)>& on_line,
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
    if (pfds.empty()) return true;
    if (should_stop()) return false;
    const int n = ::poll(pfds.data(), pfds.size(), 1000);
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

// The login of a repository's files: the repository's own, else the
// settings' login of the backup folder.
std::pair<repo::OptText, repo::OptText> repository_login(const repo::RecordId& repository) {
  if (const auto effective = repo::effective_repository_id(repository)) {
    auto creds = repo::get_repository_credentials(*effective);
    return {std::move(creds.username), std::move(creds.password)};
  }
  return {appdb::opt("repo_user"), appdb::opt("repo_password")};
}

// Copies an archive source into a new local file, block by block.
void copy_to_file(archive::ArchiveSource& source, const fs::path& dst) {
  fs::create_directories(dst.parent_path());
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const std::size_t n = source.read(buffer.data(), buffer.size());
    if (n == 0) break;
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
  }
  out.close();
  if (!out) throw core::os_error_from_errno("Nie można zapisać " + dst.string());
}

bool is_s3_repository(const repo::RecordId& repository) {
  const auto effective = repo::effective_repository_id(repository);
  return effective && repo::get_repository_storage_type(*effective) == "s3";
}

// ---- The default server ----

struct DefaultServer {
  std::string host, port, user, password;
};

// The name of the server a run works on, as its record names it.
std::string run_server_name(const std::optional<std::int64_t>& id) {
  if (!id) return jobs::task_msg("Default server");
  return repo::get_server_name(repo::RecordId(*id)).value_or(std::to_string(*id));
}

// The server a test database is made on: the one the request resolved,
// else the active server as the run's settings name it; never the
// application database's own cluster (kNoActiveServerKey when none is set).
// A test database is a PostgreSQL database: a server of another engine is
// refused before any client starts.
std::int64_t test_db_server(const std::optional<std::int64_t>& given) {
  std::optional<std::int64_t> id = given;
  if (!id) id = appdb::active_server_id();
  if (!id) throw core::InvalidValueError(jobs::task_msg(appdb::kNoActiveServerKey));
  const auto engine = repo::get_server_engine(repo::RecordId(*id));
  if (!engine) throw core::RuntimeFailure("Nie można załadować parametrów serwera id=" + std::to_string(*id));
  if (db_engines::normalize_engine_name(*engine) != "postgres") {
    const std::string name = repo::get_server_name(repo::RecordId(*id)).value_or(std::to_string(*id));
    throw core::InvalidValueError(jobs::task_msg(
        "A test database is made on a PostgreSQL server only; the active server {server} is {engine}.",
        {{"server", name}, {"engine", *engine}}));
  }
  return *id;
}

// The connection values of that server, from its record.
DefaultServer default_server(const std::optional<std::int64_t>& server_id) {
  const std::int64_t id = test_db_server(server_id);
  const auto row = repo::get_server_credentials(repo::RecordId(id));
  if (!row) throw core::RuntimeFailure("Nie można załadować parametrów serwera id=" + std::to_string(id));
  return {row->host, row->port.empty() ? "5432" : row->port, row->username.empty() ? "postgres" : row->username,
          row->password};
}

// ---- One run ----

class TestDbRun {
 public:
  // `claim_key`: the server key the run's claim was taken under.
  TestDbRun(std::string source_db, std::string test_db, const TestDbArgs& args, std::string claim_key)
      : source_db_(std::move(source_db)),
        test_db_(std::move(test_db)),
        args_(args),
        user_(args.user),
        claim_key_(std::move(claim_key)) {}

  // True once a stop applies to the run (its job's, or everything's).
  bool stop_requested() const {
    return jobs::backup_cancel_requested(args_.job_id.empty() ? std::nullopt : std::optional(args_.job_id));
  }
  void check_stop() const {
    if (stop_requested()) throw jobs::BackupCancelled();
  }

  // Staging and extraction; the dump file's path.
  std::string stage(const fs::path& temp_dir) {
    const std::string file = args_.backup_file;
    const std::string lower = core::ascii_lower(file);
    const repo::RecordId repository(args_.repository_id);
    const std::optional<std::int64_t> server_id = args_.server_id;
    const repo::RecordId server = backup_folder_server(source_db_, file, server_id, repository);
    const bool s3 = is_s3_repository(repository);
    // A local or SMB backup's full path; S3 objects are read by their key.
    const ResolvedBackupFile where =
        s3 ? ResolvedBackupFile{} : resolve_backup_file(source_db_, file, server, repository, false);
    const std::string& path = where.path;
    const bool remote = s3 || repo::uses_smbclient_io(path);
    // Only a regular file is read: a folder, a fifo or a device at the
    // backup's name is refused before it is opened (a missing one fails
    // as it always has, when it is read).
    if (!s3) {
      const auto [user, password] = repository_login(repository);
      if (repo::r_exists(path, user, password) && !repo::r_isfile(path, user, password))
        throw core::OsError("Plik nie istnieje: " + path, ENOENT);
    }
    std::optional<std::string> dump_path;
    // A backup is copied into a folder of the run's staging that the dump
    // search never looks into: a local one from the file opened inside its
    // held folder (no link followed), so that the client programs read
    // that file's content and no name of the repository.
    const auto local_copy = [&]() -> std::string {
      if (s3) return materialize_backup_archive(source_db_, file, server, repository, temp_dir / "source").first;
      const auto [user, password] = repository_login(repository);
      const std::string local = (temp_dir / "source" / file).string();
      // A missing backup fails as it always has, when its client reads it:
      // the copy's name is left unmade.
      if (!remote && !repo::r_exists(path)) return local;
      copy_to_file(*open_repository_archive_source(where.root, path, user, password,
                                                   [this] { return stop_requested(); }),
                   local);
      return local;
    };
    if (core::ends_with(lower, ".ozk")) {
      set_message("🗜️ " + jobs::task_msg("Decrypting .ozk backup: {file}", {{"file", file}}));
      std::string key;
      try {
        key = core::trim(appdb::backup_encryption_key());
      } catch (const core::BackupKeyUnreadable&) {
        // Not missing: a new key would not read what was made under it.
        throw core::BackupKeyUnreadable(jobs::task_msg(appdb::kBackupKeyUnreadableMessage));
      } catch (const core::RuntimeFailure&) {
        key.clear();
      }
      if (key.empty()) throw core::InvalidValueError("Kopia .ozk wymaga ustawienia klucza szyfrowania w Ustawieniach.");
      // The archive streams into psql: it authenticates here, before the
      // test database is touched, and no plain SQL is written.
      const auto keys = appdb::backup_key_candidates_after(key);
      if (remote) {
        // Decrypted as it downloads into the run's private payload file.
        const auto should_stop = [this] { return stop_requested(); };
        const appdb::ArchiveSourceOpener open = [&]() -> std::unique_ptr<archive::ArchiveSource> {
          if (s3) return open_backup_archive_source(source_db_, file, server, repository, should_stop);
          const auto [user, password] = repository_login(repository);
          return open_repository_archive_source(path, user, password, should_stop);
        };
        archive::ReaderTuning tuning;
        tuning.temp_dir = temp_dir;
        auto payload =
            std::make_shared<archive::detail::DecryptedArchive>(appdb::decrypt_archive_trying_keys(open, keys, tuning));
        stream_ = std::make_unique<SqlArchiveStream>(std::move(payload), kRecordedAttributesMax);
      } else {
        // Read where it lies, from the file opened inside its held folder.
        held_source_ = std::make_unique<OpenBackupFile>(open_backup_inside_root(where.root, path));
        stream_ = std::make_unique<SqlArchiveStream>(held_source_->descriptor_path(), keys, temp_dir,
                                                     kRecordedAttributesMax);
      }
      if (auto tail = stream_->wait_ready())
        streamed_attributes_ = recorded_attributes_from_tail(std::move(*tail), stream_->tail_is_whole());
      jobs::task_status().set("progress", 20);
      return file;
    } else if (core::ends_with(lower, ".sql")) {
      // A plain SQL backup (an upload in import mode) is read as it is
      // restored: as SQL, with no archive step. A local one is read where it
      // lies; a remote one is copied into the run's staging first.
      const std::string local = local_copy();
      check_stop();
      dump_path = local;
    } else {
      set_message("🗜️ " + jobs::task_msg("Extracting backup: {file}", {{"file", file}}));
      // A remote backup is copied into a folder of the run's staging that
      // the dump search never looks into.
      const std::string local = local_copy();
      check_stop();
      seven_zip_extract(local, temp_dir / "unpacked");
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

    const DefaultServer server = default_server(args_.server_id);
    db_engines::ServerCredentials creds;
    creds.host = server.host;
    creds.port = server.port;
    creds.username = server.user;
    creds.password = server.password;
    watched_ = creds;
    const std::string psql = db_engines::pg_executable("psql", creds);
    const std::string pg_restore = db_engines::pg_executable("pg_restore", creds);
    db_engines::log_pg_tool_selection(creds);
    const auto env = db_engines::pg_subprocess_env(server.password);

    const bool use_psql = stream_ || detail::loads_with_psql(dump_path);
    // A plain-SQL dump may not run programs, touch files or switch to
    // another database: checked before the test database is touched (an
    // archive's SQL on its way into psql).
    if (use_psql) {
      if (!stream_) assert_psql_script_safe(dump_path, PsqlScriptRules{false, {}, {}});
      assert_psql_restrict_supported(psql);
    }

    // The name is checked once more right before the first statement.
    const std::string name = db_engines::assert_not_protected_db(db_engines::pg_validate_db_name(test_db_));
    const std::vector<std::string> base = {"-U", server.user, "-h", server.host, "-p", server.port};
    // Every statement runs beside a watch of the server: one that freezes
    // during the CREATE ends the run as it does during the import.
    const auto params = watch_params(creds);
    const std::string label = server_label();
    const auto should_stop = [this] { return stop_requested(); };
    auto maintenance = [&](const std::string& statement) {
      std::vector<std::string> argv = {psql};
      argv.insert(argv.end(), base.begin(), base.end());
      argv.insert(argv.end(), {"-d", "postgres", "-c", statement});
      run_checked(argv, env, should_stop, params, label);
    };
    // The test database is made as the backup recorded its database.
    const auto warn = [](const std::string& text) {
      core::log_warning("test database: {}", text);
      const std::u32string u = core::utf8_to_u32(text);
      jobs::task_status().append_log("⚠️ " + core::u32_to_utf8(u.substr(0, kTestDbLogLineMax)));
    };
    // Statements of the attributes: the server's refusal is their text. A
    // server found silent fails every statement after it at once, so that
    // the plain CREATE tried in its place does not wait for it again.
    std::optional<std::string> silent_failure;
    const auto attribute_sql = [&](const std::string& statement) {
      if (silent_failure) throw core::RuntimeFailure(*silent_failure);
      std::vector<std::string> argv = {psql};
      argv.insert(argv.end(), base.begin(), base.end());
      argv.insert(argv.end(), {"-X", "-d", "postgres", "-c", statement});
      std::pair<int, std::string> r;
      try {
        r = run_watched(argv, env, should_stop, params, label);
      } catch (const jobs::BackupCancelled&) {
        throw;
      } catch (const std::exception& e) {
        silent_failure = e.what();
        throw;
      }
      if (r.first != 0) {
        const std::string err = core::trim(r.second);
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
      bool left = false;  // not dropped after a stop: it stays listed
      ~Staged() {
        if (!left) jobs::unstage_database(job_id, entry);
      }
    } staged{jobs::thread_job_id(),
             jobs::database_staging_entry(jobs::staged_server(args_.server_id, creds), name, "test")};
    check_stop();
    // Whether a test database of that name is there before the run drops
    // it: a run that ends early tells whether it is gone.
    identity_creds_ = creds;
    identity_creds_.engine = "postgres";
    try {
      before_identity_ = jobs::read_database_identity(identity_creds_, name, std::chrono::seconds(5));
    } catch (const std::exception& e) {
      core::log_warning("test database: whether {} is there before is not known: {}", name, e.what());
    }
    jobs::stage_database(staged.job_id, staged.entry);
    try {
      create_and_import(name, dump_path, use_psql, attributes, psql, pg_restore, base, env, maintenance,
                        attribute_sql, warn,
                        [&] { jobs::note_database_identity(staged.job_id, staged.entry, creds); });
      // The test database holds its data: the last look for a stop (which
      // removes it); one that comes later is told as too late, and the run
      // ends as the creation it is.
      at_run_moment(RunMoment::before_swap);
      if (jobs::stop_before_point_of_no_return(
              jobs::task_msg("The stop came after database {db} was created.", {{"db", name}})))
        throw jobs::BackupCancelled();
      at_run_moment(RunMoment::after_swap);
    } catch (const std::exception&) {
      // A run that ends before its CREATE was sent (stopped or failed) made
      // nothing.
      if (!create_sent_) throw;
      // A run that ends before its test database holds its data (stopped,
      // or failed: a server that froze during the CREATE or the import
      // included) leaves no partial test database behind. One whose server
      // does not answer would hold the end: it is dropped once the server
      // answers again (its identity checked), and stays on the job's
      // staging list until then; the message says so.
      const auto listed = staged.entry ? jobs::parse_database_leftover(*staged.entry) : std::nullopt;
      const bool identified = listed && !listed->identity.empty();
      const bool silent = probe_server(watch_params(creds), kCleanupProbeLimit) == ServerSign::silent;
      if (silent && !identified) {
        // A CREATE whose answer never came: whatever its server made of it
        // cannot be told from a database made since, so it is left, and
        // the message names it.
        if (create_sent_)
          stop_note_ =
              jobs::task_msg("Left database {db}: it is not known to be the one the run made.", {{"db", name}});
      } else if (silent) {
        std::vector<std::string> argv = {psql};
        argv.insert(argv.end(), base.begin(), base.end());
        argv.insert(argv.end(), {"-d", "postgres"});
        drop_once_server_answers(watch_params(creds), std::move(argv), env, name, staged.job_id, staged.entry,
                                 jobs::keep_target_claim(claim_key_, name,
                                                         run_server_name(args_.server_id)));
        stop_note_ = jobs::task_msg("Database {db} stays on the list to be removed once its server answers.",
                                    {{"db", name}});
        staged.left = true;
      } else {
        staged.left = !remove_made_after_stop(staged.job_id, staged.entry);
      }
      throw;
    }
  }

  template <typename Maintenance, typename AttributeSql, typename Warn>
  void create_and_import(const std::string& name, const std::string& dump_path, bool use_psql,
                         std::optional<PgDatabaseAttributes>& attributes, const std::string& psql,
                         const std::string& pg_restore, const std::vector<std::string>& base,
                         const std::map<std::string, std::string>& env, Maintenance& maintenance,
                         AttributeSql& attribute_sql, Warn& warn, const std::function<void()>& created) {
    maintenance(db_engines::pg_psql_c_terminate_backends(name));
    drop_sent_ = true;
    maintenance(db_engines::pg_psql_c_drop_database(name));
    // The test database that was there is gone: a stop from here makes
    // nothing.
    at_run_moment(RunMoment::before_import);
    check_stop();
    create_sent_ = true;
    if (attributes) {
      pg_make_database(name, attributes, attribute_sql, warn);
    } else {
      maintenance(db_engines::pg_psql_c_create_database(name) + ";");
    }
    created();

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
          PsqlScriptRules{false, {}, {}});
    } else if (use_psql) {
      feed.emplace(child, fs::path(dump_path), PsqlScriptRules{false, {}, {}});
    }
    detail::ImportProgress progress;
    bool whole = false;
    // The server is watched while the client works: one that gives no sign
    // of life for the watch's silence ends the import, naming the server.
    const ServerWatch watch(watch_params(watched_), [this] { return stop_requested(); });
    try {
      whole = read_output_lines(
          child.stdout_fd(), child.stderr_fd(), [&](std::string_view line) { progress.on_line(line); },
          [&] { return stop_requested() || watch.silent(); });
    } catch (...) {
      // The child and the decoder are ended before the failure is reported.
      child.terminate();
      if (stream_) stream_->stop();
      // A read cut by the stop fails on its own terms: the run was stopped.
      if (stop_requested()) throw jobs::BackupCancelled();
      throw;
    }
    if (!whole) {
      // Stopped, or the server gone silent: the client program and the
      // decoder end first.
      child.terminate();
      if (stream_) stream_->stop();
      if (!stop_requested() && watch.silent())
        throw core::RuntimeFailure(
            silent_server_failure(server_label(), watch.times()));
      throw jobs::BackupCancelled();
    }
    const int code = child.wait().value_or(-1);
    if (feed) feed->finish();
    // A client whose decoder the stop ended exits non-zero: stopped, not failed.
    if (code != 0 && stop_requested()) throw jobs::BackupCancelled();
    if (code != 0) throw core::RuntimeFailure("Proces przywracania zakończył się kodem " + std::to_string(code));
  }

  // The end of a run whose test database holds its data: what follows (the
  // history line, the report) can only warn, and the final message names
  // what failed.
  void finish_ok() {
    // A test database of the name that was there before is gone: the one
    // made in its place could not have been created over it.
    const bool replaced = before_identity_.has_value() && drop_sent_;
    const std::string created = jobs::task_msg("Test database created: {db}", {{"db", test_db_}}) +
                                (replaced ? ". " + replaced_sentence() : "");
    jobs::EndWarnings warnings("Test database " + test_db_);
    warnings.attempt("The history line was not written: {details}",
                     [&] { jobs::log_history(kHistoryType, source_db_, test_db_, "OK", user_); });
    warnings.attempt("The report was not completed: {details}", [&] { write_test_restore_report("OK", created); });
    count_on_job(true, false);
    // The run's final message, written last with the run's end: a stop
    // that came after the test database was made is told, and no stop
    // request's line comes after it.
    const std::string done = warnings.after(jobs::with_late_stop("✅ " + created, replaced ? " " : ". "));
    jobs::task_status().update_and_log(
        {{"message", done}, {"running", false}, {"error", false}, {"progress", 100}, {"current_db", nullptr}}, done);
    core::log_info("{}", done);
    at_run_moment(RunMoment::after_end);
  }

  // Ends the archive's decoder (before its staging folder goes).
  void end_stream() { stream_.reset(); }

  // A test database is a test restore of one backup: its report (one row,
  // sent nowhere) is what the dashboard's last test restore follows.
  void test_restore_report(const std::string& status, const std::string& detail) noexcept {
    try {
      write_test_restore_report(status, detail);
    } catch (const std::exception& e) {
      core::log_warning("test database report {}: {}", test_db_, e.what());
    }
  }

  // The run's one database on its job's counters: total 1, done 1 and ok
  // or an error as it ended; a stop is neither and leaves done at 0, so
  // that its progress does not read as complete.
  void count_on_job(bool ok, bool error) const noexcept {
    if (args_.job_id.empty()) return;
    try {
      jobs::touch_job(args_.job_id,
                      {.done = ok || error ? 1 : 0, .total = 1, .ok = ok ? 1 : 0, .errors = error ? 1 : 0});
    } catch (const std::exception& e) {
      core::log_warning("test database {}: job counters: {}", test_db_, e.what());
    }
  }

  void cancelled() {
    const bool replaced = replaced_before();
    std::string text;
    if (replaced && dropped_made_) {
      text = jobs::task_msg("Operation cancelled. Incomplete database {db} removed.", {{"db", test_db_}}) + " " +
             replaced_sentence();
    } else if (replaced) {
      // What became of the run's own database comes last: a drop deferred
      // until its server answers adds its end to it.
      text = jobs::task_msg("Operation cancelled by user.") + " " + gone_sentence() +
             (stop_note_.empty() ? "" : " " + stop_note_);
    } else if (dropped_) {
      text = jobs::task_msg("Operation cancelled. Incomplete database {db} removed (was new).", {{"db", test_db_}});
    } else {
      text = jobs::task_msg("Operation cancelled by user.") + (stop_note_.empty() ? "" : " " + stop_note_);
    }
    const std::string msg = "⛔️ " + text;
    jobs::task_status().update({{"message", msg},
                                {"running", false},
                                {"error", false},
                                {"progress", 0},
                                {"current_db", nullptr},
                                {"cancel_requested", false}});
    jobs::task_status().append_log(msg);
    core::log_info("{}", msg);
    count_on_job(false, false);
    jobs::log_history(kHistoryType, source_db_, test_db_, "CANCELLED", user_);
  }

  void fail(const std::string& details) {
    // What became of the database the run made: removed, or left on the
    // list until its server answers.
    const bool replaced = replaced_before();
    std::string end_note;
    if (dropped_made_)
      end_note = jobs::task_msg(replaced ? "Incomplete database {db} removed." : "Incomplete database {db} removed (was new).",
                                {{"db", test_db_}}) +
                 (replaced ? " " + gone_sentence() : "");
    else if (replaced)
      end_note = gone_sentence() + (stop_note_.empty() ? "" : " " + stop_note_);
    else
      end_note = stop_note_;
    const std::string msg = "❌ " +
                            jobs::task_msg("Error creating test database {db}: {details}",
                                           {{"db", test_db_}, {"details", details}}) +
                            (end_note.empty() ? "" : " " + end_note);
    jobs::task_status().update(
        {{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}, {"current_db", nullptr}});
    jobs::task_status().append_log(msg);
    core::log_error("{}", msg);
    count_on_job(false, true);
    jobs::log_history(kHistoryType, source_db_, test_db_, "ERROR", user_);
  }

 private:
  // True when a test database of the name was there before the run and its
  // DROP was sent: it is gone unless the same database is still there.
  bool replaced_before() const {
    if (!before_identity_ || !drop_sent_) return false;
    try {
      return jobs::read_database_identity(identity_creds_, test_db_, std::chrono::seconds(5)) != before_identity_;
    } catch (const std::exception& e) {
      core::log_warning("test database: whether {} is still there is not known: {}", test_db_, e.what());
      return true;
    }
  }
  std::string replaced_sentence() const {
    return jobs::task_msg("It replaced the test database {db} that was there before.", {{"db", test_db_}});
  }
  // What became of the test database that was there before: replaced by
  // the one the run made, or removed with none made in its place.
  std::string gone_sentence() const {
    return create_sent_ ? replaced_sentence()
                        : jobs::task_msg("The test database {db} that was there before was removed.",
                                         {{"db", test_db_}});
  }

  // The report row of the run's one database; throws what the report throws.
  void write_test_restore_report(const std::string& status, const std::string& detail) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const nlohmann::json row = {{"db", source_db_},        {"target_db", test_db_}, {"file", args_.backup_file},
                                {"status", status},        {"detail", detail},      {"cleaned_up", false},
                                {"elapsed", elapsed}};
    reports::TestRestoreOptions o;
    o.elapsed = elapsed;
    o.plan_name = test_db_;
    o.server_id = args_.server_id ? nlohmann::json(*args_.server_id) : nlohmann::json(nullptr);
    o.repository_id = args_.repository_id ? nlohmann::json(*args_.repository_id) : nlohmann::json(nullptr);
    reports::finalize_test_restore_report(nlohmann::json::array({row}), user_, o);
  }

  // Unpacks into `out_dir`, a new folder of its own, under the expansion
  // bound.
  void seven_zip_extract(const std::string& archive, const fs::path& out_dir) {
    auto configured = appdb::opt("seven_zip");
    const std::string program = configured && !configured->empty() ? *configured : config::get("SEVEN_ZIP");
    std::string lang = jobs::task_status().get_string("lang");
    if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSevenZipLimit);
    const SevenZipOutcome run = unpack_with_seven_zip(program, archive, out_dir, limit, lang, [this] { check_stop(); });
    // The message names the backup, never the command line or a path of
    // this host.
    const std::string name = base_name(archive);
    if (run.timed_out)
      throw core::RuntimeFailure("7-Zip could not unpack " + name + ": it timed out after " +
                                 std::to_string(kSevenZipLimit.count()) + " seconds.");
    if (run.exit_code != 0)
      throw core::RuntimeFailure("7-Zip could not unpack " + name + ": it returned non-zero exit status " +
                                 std::to_string(run.exit_code.value_or(-1)) + ".");
  }

  // Ends the sessions of the test database and drops it; a session of the
  // ended import may still be closing, so a refusal is tried again. True
  // when it is gone.
  // The test database a stopped run made, dropped as its staging entry
  // names it (its identity checked, the drop not cut short by the stop);
  // true when it is gone or is left as not known to be the run's (then off
  // the list), false when the server failed to drop it (it stays listed).
  bool remove_made_after_stop(const std::string& job_id, const std::optional<core::json>& entry) {
    const auto leftover = entry ? jobs::parse_database_leftover(*entry) : std::nullopt;
    if (!leftover) return false;
    jobs::LeftoverRow row{job_id, std::nullopt};
    if (const auto record = job_id.empty() ? std::nullopt : jobs::active_job(job_id)) {
      if (const auto it = record->find("started"); it != record->end() && it->is_number())
        row.started_at = it->get<double>();
    }
    const jobs::LeftoverOutcome out = jobs::remove_database_leftover(*leftover, row);
    if (out.end == jobs::LeftoverEnd::failed) {
      stop_note_ = jobs::task_msg("Database {db} stays on the list to be removed once its server answers.",
                                  {{"db", test_db_}});
      return false;
    }
    dropped_ = out.end == jobs::LeftoverEnd::dropped || out.end == jobs::LeftoverEnd::absent;
    dropped_made_ = out.end == jobs::LeftoverEnd::dropped;
    if (!dropped_) stop_note_ = out.sentence;
    return true;
  }

  // The server the run works on as a failure names it.
  std::string server_label() const {
    return run_server_name(args_.server_id) + ", " + watched_.host + ":" + watched_.port;
  }

  std::optional<std::string> find_dump(const fs::path& dir, const std::vector<std::string>& endings,
                                       bool prefer_source) {
    const auto found = detail::choose_dump_file(detail::list_regular_files(dir), source_db_, endings, prefer_source);
    if (!found) return std::nullopt;
    return (dir / *found).string();
  }

  std::string source_db_, test_db_;
  TestDbArgs args_;
  std::string user_;
  std::string claim_key_;  // the server key of the run's claim
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool dropped_ = false;       // the run's database is gone (or was never made)
  bool dropped_made_ = false;  // the run's database was dropped after its end
  bool create_sent_ = false;   // its CREATE went to the server
  bool drop_sent_ = false;     // its DROP of a test database of the name went to the server
  // The identity of the test database of that name before the run (none:
  // there was none, or it is not known), and the server it is read on.
  std::optional<std::string> before_identity_;
  db_engines::ServerCredentials identity_creds_;
  std::string stop_note_;  // what became of an ended run's database, when not removed
  db_engines::ServerCredentials watched_;  // the server the run imports into
  // The archive's SQL on its way into psql, when the backup is one.
  std::unique_ptr<OpenBackupFile> held_source_;  // what stream_ reads, when local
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

namespace {

void create_test_db(const TestDbArgs& requested) {
  TestDbArgs args = requested;
  std::string source_db, test_db;
  try {
    source_db = db_engines::pg_validate_db_name(args.source_db);
    test_db = db_engines::assert_not_protected_db(db_engines::pg_validate_db_name(args.test_db));
    // Resolved once: the claim, the folder, the connection and the records
    // all name this server.
    args.server_id = test_db_server(args.server_id);
  } catch (const std::exception& e) {
    jobs::task_status().update({{"running", false}, {"error", true}, {"message", std::string("❌ ") + e.what()}});
    throw;
  }

  // One writing run per database: while a restore or a migration writes the
  // test database, here or on another console, this creation is refused.
  std::optional<jobs::TargetClaim> claim;
  const std::string claim_key = jobs::server_claim_key(args.server_id);
  try {
    claim.emplace(claim_key, test_db,
                  run_server_name(args.server_id));
  } catch (const jobs::TargetBusy& e) {
    jobs::task_status().update({{"running", false}, {"error", true}, {"message", std::string("❌ ") + e.what()}});
    throw core::RuntimeFailure(e.what());
  }
  jobs::task_status().update({{"running", true},
                              {"message", "🧪 Tworzenie testowej bazy: " + test_db},
                              {"error", false},
                              {"progress", 0},
                              {"log", core::json::array()},
                              {"current_db", test_db}});
  TestDbRun run(source_db, test_db, args, claim_key);
  std::optional<fs::path> temp_dir;
  std::exception_ptr failure;
  try {
    temp_dir = make_private_staging();
    // On the job's staging list before its first byte: a killed process
    // leaves the folder (and a decrypted payload in it) to the sweep.
    if (!args.job_id.empty()) jobs::add_job_staging_file(args.job_id, temp_dir->string());
    run.check_stop();
    const std::string dump_path = run.stage(*temp_dir);
    run.check_stop();
    run.load(dump_path);
    run.finish_ok();
  } catch (const jobs::BackupCancelled&) {
    failure = std::current_exception();
    try {
      run.cancelled();
    } catch (const std::exception& inner) {
      core::log_error("run_create_test_db: {}", inner.what());
    }
  } catch (const std::exception& e) {
    // An unpacking cut by the stop fails with its own error: the run was
    // stopped all the same.
    if (dynamic_cast<const archive::ReadStopped*>(&e) != nullptr ||
        dynamic_cast<const BackupReadStopped*>(&e) != nullptr || run.stop_requested()) {
      failure = std::make_exception_ptr(jobs::BackupCancelled());
      try {
        run.cancelled();
      } catch (const std::exception& inner) {
        core::log_error("run_create_test_db: {}", inner.what());
      }
    } else {
      failure = std::current_exception();
      try {
        run.fail(e.what());
      } catch (const std::exception& inner) {
        core::log_error("run_create_test_db: {}", inner.what());
      }
      run.test_restore_report("ERROR", e.what());
    }
  } catch (...) {
    failure = std::current_exception();
    try {
      run.fail("unknown error");
    } catch (...) {
    }
  }
  run.end_stream();
  if (temp_dir) {
    std::error_code ec;
    fs::remove_all(*temp_dir, ec);
    if (!ec && !args.job_id.empty()) jobs::drop_job_staging_entry(args.job_id, temp_dir->string());
  }
  try {
    jobs::task_status().set("running", false);
    jobs::task_status().set("current_db", nullptr);
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void run_create_test_db(const TestDbArgs& args) {
  repo::RepoThreadScope repo_scope;
  std::optional<jobs::JobThreadScope> job_scope;
  if (!args.job_id.empty()) job_scope.emplace(args.job_id);
  std::string final_status = "error";
  try {
    create_test_db(args);
    final_status = "ok";
  } catch (const jobs::BackupCancelled&) {
    final_status = "cancelled";
  } catch (const std::exception& e) {
    core::log_error("test database job {}: {}", args.job_id, e.what());
  } catch (...) {
    core::log_error("test database job {}: unknown error", args.job_id);
  }
  job_scope.reset();
  if (!args.job_id.empty()) jobs::release_job(args.job_id, final_status);
}

bool start_create_test_db(const TestDbArgs& args) {
  std::lock_guard lock(g_worker_mutex);
  if (g_worker_running) return false;
  WorkerThread& worker = worker_thread();
  if (worker.thread.joinable()) worker.thread.join();  // the last one has ended
  g_worker_running = true;
  try {
    worker.thread = std::thread([args] {
      run_create_test_db(args);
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
  // The run's own progress, from the 50 its import starts at: never what
  // another run left in the shared status.
  if (lines_ % 20 == 0) {
    jobs::task_status().set("progress", std::min(90, 50 + lines_ / 20));
  }
}

}  // namespace detail

}  // namespace quorvane::pipelines
