// Single-database test restore and its psql commands.
#include "plans/test_restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "appdb/key_history.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/pg_tools.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "notify/code_point_cut.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/client_sessions.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/restore_stream.hpp"
#include "pipelines/server_watch.hpp"
#include "pipelines/seven_zip_unpack.hpp"
#include "pipelines/sql_script_check.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "reports/report_metrics.hpp"

namespace quorvane::plans {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The text with invalid UTF-8 sequences dropped.
std::string drop_invalid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > in.size() || !core::is_valid_utf8(in.substr(i, len))) {
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

std::string cut(const std::string& text, std::size_t n) { return notify::first_code_points(text, n); }

// How a client program ended: "exit N", or, for a negative code, the
// signal that ended it ("ended by signal 9 (SIGKILL)"), never a time-out.
std::string client_end(int code) {
  if (code >= 0) return "exit " + std::to_string(code);
  const char* name = ::sigabbrev_np(-code);
  return "ended by signal " + std::to_string(-code) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

// The failure of psql's `what` ("drop of shop_test") that ended with
// `code` and said `err`.
std::string psql_failure(const std::string& what, int code, const std::string& err) {
  const std::string said = cut(core::trim(err), 300);
  if (code < 0) return "psql " + what + " " + client_end(code) + (said.empty() ? std::string() : ": " + said);
  return "psql " + what + " failed (" + client_end(code) + "): " + said;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

double now_seconds() { return jobs::now_epoch(); }

// A private folder of one call under the staging root, removed at the end.
class WorkDir {
 public:
  explicit WorkDir(std::string job_id) {
    auto root = config::app_temp_root();
    fs::create_directories(root);
    for (int attempt = 0; attempt < 8 && path_.empty(); ++attempt) {
      auto dir = root / ("qv_testrestore_" + core::hex_encode(core::random_bytes(8)));
      if (fs::create_directory(dir)) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        path_ = dir;
      }
    }
    if (path_.empty()) throw core::RuntimeFailure("cannot create a work folder under " + root.string());
    // On the job's staging list: a process killed mid-run leaves no plain
    // SQL or decrypted payload behind once the job is closed as interrupted.
    if (job_id.empty()) job_id = jobs::thread_job_id();
    if (!job_id.empty()) jobs::add_job_staging_file(job_id, path_.string());
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

core::json base_result(const std::string& db, const std::string& target_db, const std::string& file,
                       const std::string& status, const std::string& detail) {
  core::json r = core::json::object();
  r["db"] = db;
  r["target_db"] = target_db;
  r["file"] = file;
  r["status"] = status;
  r["detail"] = detail;
  return r;
}

std::string lang_of_task() {
  auto lang = jobs::task_status().get_string("lang");
  return lang.empty() ? std::string("en") : lang;
}

std::string backup_dir_setting() {
  auto dir = appdb::opt("backup_dir");
  if (dir && !core::trim(*dir).empty()) return *dir;
  return config::get("BACKUP_DIR");
}

std::string loopback_hint(const std::string& host) {
  if (!db_engines::docker_lab_runtime()) return {};
  auto h = core::ascii_lower(core::trim(host));
  if (h != "localhost" && h != "127.0.0.1" && h != "::1") return {};
  return "Inside the container \"localhost\" is the container itself: use the database service's name or the "
         "container host's alias instead.";
}

bool plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A SQL Server test target through the engine adapter: the scratch
// database is dropped and created by the adapter, the script imported with
// its USE statements skipped so that everything lands in the scratch
// database, and the inventory read over the adapter's own connections.
class AdapterMssqlTarget : public TestTargetAdapter {
 public:
  explicit AdapterMssqlTarget(std::unique_ptr<db_engines::MssqlAdapter> adapter) : adapter_(std::move(adapter)) {
    if (!adapter_) throw core::InvalidValueError("no SQL Server adapter");
  }
  std::pair<bool, std::string> test_connection() override {
    auto result = adapter_->test_connection(true);
    return {result.first, result.second};
  }
  void drop_database(const std::string& name) override { adapter_->drop_database(name); }
  void create_database(const std::string& name) override { adapter_->create_database(name); }
  void execute_sql_file(const std::string& name, const std::string& sql_path,
                        const std::function<void(std::optional<double>, const std::string&)>& progress,
                        const CancelCheck& cancel_check) override {
    db_engines::ProgressCallback forward;
    if (progress) forward = [&progress](double pct, const std::string& message) { progress(pct, message); };
    db_engines::CancelCheck cancel;
    if (cancel_check) cancel = [&cancel_check] { return cancel_check(); };
    adapter_->execute_sql_file(name, sql_path, forward, true, cancel);
  }
  std::optional<core::json> inventory(const std::string& name) override {
    auto inv = reports::collect_database_inventory("mssql", adapter_->credentials(), name,
                                                   reports::mssql_adapter_connector(*adapter_));
    return core::json{{"tables", inv.tables ? core::json(*inv.tables) : core::json(nullptr)},
                      {"rows", inv.rows ? core::json(*inv.rows) : core::json(nullptr)},
                      {"rows_approx", inv.rows_approx},
                      {"detail", inv.detail}};
  }
  std::optional<std::string> database_identity(const std::string& name) override {
    return jobs::read_database_identity(*adapter_, name, std::chrono::seconds(5));
  }

 private:
  std::unique_ptr<db_engines::MssqlAdapter> adapter_;
};

}  // namespace

// ---- psql meta-command check ----

// Both forms use the restore's own script check, so that a test restore and
// a restore refuse the same scripts.
namespace {

std::optional<std::string> written_form(const std::optional<pipelines::ForbiddenMetaCommand>& found) {
  if (!found) return std::nullopt;
  return "\\" + found->command;
}

}  // namespace

std::optional<std::string> find_disallowed_psql_meta_command(std::string_view script) {
  std::istringstream in{std::string(script)};
  return written_form(pipelines::find_forbidden_psql_meta_command(in));
}

std::optional<std::string> find_disallowed_psql_meta_command_in_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::OsError("cannot read " + path, errno);
  auto found = pipelines::find_forbidden_psql_meta_command(in);
  if (in.bad()) throw core::OsError("cannot read " + path, errno);
  return written_form(found);
}

// ---- Inventory and SQL Server target ----

core::json collect_test_database_inventory(const std::string& engine, const db_engines::ServerCredentials& creds,
                                           const std::string& db, TestTargetAdapter* mssql_adapter) {
  core::json inv = {{"tables", nullptr}, {"rows", nullptr}, {"rows_approx", true}, {"detail", ""}};
  auto e = core::ascii_lower(core::trim(engine));
  if (e.empty()) e = "postgres";
  if (e != "postgres" && e != "postgresql" && e != "pg") {
    // Another engine is measured by its own catalogue: over the target's
    // connection when it has one, else through the report inventory.
    try {
      if (mssql_adapter && e == "mssql") {
        if (auto own = mssql_adapter->inventory(db)) return *own;
      }
      auto measured = reports::collect_database_inventory(e, creds, db);
      inv["tables"] = measured.tables ? core::json(*measured.tables) : core::json(nullptr);
      inv["rows"] = measured.rows ? core::json(*measured.rows) : core::json(nullptr);
      inv["rows_approx"] = measured.rows_approx;
      inv["detail"] = measured.detail;
    } catch (const std::exception& ex) {
      core::log_warning("collect_database_inventory({}/{}): {}", engine, db, ex.what());
      inv["detail"] = cut(ex.what(), 200);
    }
    return inv;
  }
  try {
    auto conn = appdb::PgConnection::open({{"host", creds.host},
                                           {"port", creds.port},
                                           {"user", creds.username},
                                           {"password", creds.password},
                                           {"dbname", db},
                                           {"connect_timeout", "10"}});
    // A database just restored has no statistics yet: gathered first, the
    // catalogue's row counts are those of the data (exact for tables of up
    // to the sample's size, close estimates beyond).
    try {
      conn.exec("ANALYZE");
    } catch (const std::exception& ex) {
      core::log_warning("collect_database_inventory({}/{}): ANALYZE: {}", engine, db, ex.what());
    }
    auto r = conn.exec(
        "SELECT count(*), COALESCE(sum(GREATEST(c.reltuples, 0)), 0)::bigint FROM pg_catalog.pg_class c "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') "
        "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%'");
    inv["tables"] = std::stoll(r.at(0, 0).value_or("0"));
    inv["rows"] = std::stoll(r.at(0, 1).value_or("0"));
  } catch (const std::exception& ex) {
    core::log_warning("collect_database_inventory({}/{}): {}", engine, db, ex.what());
    inv["detail"] = cut(ex.what(), 200);
  }
  return inv;
}

std::unique_ptr<TestTargetAdapter> make_mssql_test_target(const db_engines::ServerCredentials& creds) {
  auto adapter = db_engines::get_adapter("mssql", creds);
  auto* mssql = dynamic_cast<db_engines::MssqlAdapter*>(adapter.get());
  if (!mssql) throw core::RuntimeFailure("no SQL Server adapter");
  adapter.release();
  return make_mssql_test_target(std::unique_ptr<db_engines::MssqlAdapter>(mssql));
}

std::unique_ptr<TestTargetAdapter> make_mssql_test_target(std::unique_ptr<db_engines::MssqlAdapter> adapter) {
  return std::make_unique<AdapterMssqlTarget>(std::move(adapter));
}

// ---- psql commands ----

PsqlTarget::PsqlTarget(std::string psql, const db_engines::ServerCredentials& creds, std::string label)
    : psql_(std::move(psql)),
      creds_(creds),
      label_(std::move(label)),
      user_(creds.username),
      host_(creds.host),
      port_(creds.port),
      env_(db_engines::pg_subprocess_env(creds.password)) {}

PsqlTarget::Captured PsqlTarget::run(const std::string& database, const std::vector<std::string>& extra,
                                     std::chrono::milliseconds limit, const char* what) {
  core::ProcessOptions options;
  options.argv = {psql_, "-U", user_, "-h", host_, "-p", port_, "-d", database};
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  db_engines::set_child_environment(options, env_);
  options.stdout_to = core::Redirect::pipe();
  options.stderr_to = core::Redirect::pipe();
  core::Process proc(options);
  auto output = proc.communicate(limit);
  if (output.timed_out || !output.exit_code)
    throw core::RuntimeFailure(std::string("psql ") + what + " timed out after " +
                               std::to_string(limit.count() / 1000) + " s");
  return {*output.exit_code, drop_invalid_utf8(output.out), drop_invalid_utf8(output.err)};
}

PsqlTarget::Captured PsqlTarget::probe() { return run("postgres", {"-c", "SELECT 1"}, 15s, "connection probe"); }

void PsqlTarget::prepare(const std::string& target_db) {
  run("postgres", {"-c", db_engines::pg_psql_c_terminate_backends(target_db)}, 10s, "connection ending");
  auto dropped = run("postgres", {"-c", db_engines::pg_psql_c_drop_database(target_db)}, 30s, "drop");
  if (dropped.exit_code != 0)
    throw core::RuntimeFailure(psql_failure("drop of " + target_db, dropped.exit_code, dropped.err));
  auto created = run("postgres", {"-c", db_engines::pg_psql_c_create_database(target_db)}, 30s, "create");
  if (created.exit_code != 0)
    throw core::RuntimeFailure(psql_failure("create of " + target_db, created.exit_code, created.err));
}

bool PsqlTarget::drop(const std::string& target_db, bool terminate_first) {
  if (terminate_first)
    run("postgres", {"-c", db_engines::pg_psql_c_terminate_backends(target_db)}, 10s, "connection ending");
  return run("postgres", {"-c", db_engines::pg_psql_c_drop_database(target_db)}, 30s, "drop").exit_code == 0;
}

namespace {

// A script's \connect leads to the test database whatever it names: the
// script never reaches another database of the server.
pipelines::PsqlScriptRules stay_in(const std::string& target_db) {
  pipelines::PsqlScriptRules rules;
  rules.connect_to = target_db;
  return rules;
}

}  // namespace

std::pair<int, std::string> PsqlTarget::import(const std::string& target_db, const std::string& sql_path,
                                               const std::string& err_path, const CancelCheck& cancel_check,
                                               std::chrono::milliseconds poll) {
  return import_fed(
      target_db,
      [&](core::Process& proc) {
        return std::make_unique<pipelines::PsqlScriptFeed>(proc, fs::path(sql_path), stay_in(target_db));
      },
      err_path, cancel_check, poll);
}

std::pair<int, std::string> PsqlTarget::import(const std::string& target_db, pipelines::PsqlScriptFeed::Reader reader,
                                               const std::string& err_path, const CancelCheck& cancel_check,
                                               std::chrono::milliseconds poll) {
  return import_fed(
      target_db,
      [&](core::Process& proc) {
        return std::make_unique<pipelines::PsqlScriptFeed>(proc, std::move(reader), stay_in(target_db));
      },
      err_path, cancel_check, poll);
}

std::pair<int, std::string> PsqlTarget::import_fed(
    const std::string& target_db,
    const std::function<std::unique_ptr<pipelines::PsqlScriptFeed>(core::Process&)>& make_feed,
    const std::string& err_path, const CancelCheck& cancel_check, std::chrono::milliseconds poll) {
  struct RemoveFile {
    std::string path;
    ~RemoveFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_err{err_path};
  int rc = 0;
  {
    pipelines::assert_psql_restrict_supported(psql_);
    // psql's server session carries a tag of its own, so that it can be
    // ended on the server once psql is ended before its end.
    const std::string tag = pipelines::client_session_tag();
    core::ProcessOptions options;
    options.argv = {psql_, "-U", user_, "-h", host_, "-p", port_, "-d", target_db, "-v", "ON_ERROR_STOP=1"};
    for (auto& a : pipelines::psql_stdin_script_arguments()) options.argv.push_back(std::move(a));
    db_engines::set_child_environment(options, pipelines::with_session_tag(env_, tag));
    options.stdin_from = core::Redirect::pipe();
    options.stdout_to = core::Redirect::null();
    options.stderr_to = core::Redirect::to_file(err_path);
    core::Process proc(options);
    // psql opens its session before it reads its script: the session is
    // found by its tag before the script (which may rename it) is fed, and
    // is ended later by its process, whatever it is named by then.
    session_left_ = false;
    const auto own = pipelines::find_tagged_session(pipelines::watch_params(creds_), tag, [&] {
      return !proc.finished() && !(cancel_check && cancel_check());
    });
    const auto feed = make_feed(proc);
    const auto end_session = [&] {
      const auto params = pipelines::watch_params(creds_);
      const bool ended = own ? pipelines::end_client_session(params, *own)
                             : pipelines::end_tagged_sessions(params, tag);
      if (!ended) session_left_ = true;
    };
    // The server is watched while psql works: one that gives no sign of
    // life for the watch's silence ends the import, naming the server.
    const pipelines::ServerWatch watch(pipelines::watch_params(creds_), cancel_check);
    for (;;) {
      if (cancel_check && cancel_check()) {
        proc.terminate(5000ms);
        end_session();
        throw jobs::BackupCancelled("CANCELLED");
      }
      if (watch.silent()) {
        proc.terminate(5000ms);
        throw core::RuntimeFailure(pipelines::silent_server_failure(label_, watch.times()));
      }
      auto code = proc.wait(poll);
      if (code) {
        rc = *code;
        break;
      }
    }
    // A psql ended by a signal (its feed's failure, a stop) may leave its
    // statement at work on the server.
    if (rc < 0) end_session();
    feed->finish();
  }
  std::string tail;
  try {
    std::ifstream in(err_path, std::ios::binary);
    if (in) {
      in.seekg(0, std::ios::end);
      const auto size = static_cast<long long>(in.tellg());
      const long long from = std::max<long long>(0, size - 4000);
      in.seekg(from);
      std::string bytes(static_cast<std::size_t>(size - from), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<std::size_t>(in.gcount()));
      tail = drop_invalid_utf8(bytes);
    }
  } catch (...) {
    tail.clear();
  }
  return {rc, tail};
}

// ---- The test restore ----

core::json run_test_restore_single(const TestRestoreRequest& req, const PlanRunServices& services) {
  const std::string& db = req.db;
  auto cb = [&req](int pct, const std::string& msg) {
    if (req.progress_callback) req.progress_callback(static_cast<double>(pct), msg);
    if (req.cancel_check && req.cancel_check()) throw jobs::BackupCancelled("CANCELLED");
  };

  // Names: both valid, different, and the scratch one not protected.
  std::string target_db;
  try {
    const std::string source = db_engines::pg_validate_db_name(db);
    target_db = db_engines::pg_validate_db_name(db + req.suffix);
    if (core::ascii_lower(target_db) == core::ascii_lower(source))
      throw core::InvalidValueError("The test database name must differ from the source database (" + source + ")");
    db_engines::assert_not_protected_db(target_db);
  } catch (const std::exception& e) {
    return base_result(db, db + req.suffix, "-", "ERROR", e.what());
  }

  const std::string lang = lang_of_task();
  auto backups = services.list_backups(db, req.source_server_id, req.repo_id);
  const std::string no_backup = config::get_text(lang, "No backup found for {db}", {{"db", db}});
  if (backups.empty()) return base_result(db, target_db, "-", "NO_BACKUP", no_backup);
  auto picked = services.pick_backup_for_restore(backups, req.backup_selection, req.backup_point);
  if (!picked || picked->empty()) return base_result(db, target_db, "-", "NO_BACKUP", no_backup);
  const std::string latest_file = *picked;
  if (!plain_file_name(latest_file))
    return base_result(db, target_db, latest_file, "ERROR", "Invalid backup file name: " + latest_file);

  std::optional<db_engines::ServerCredentials> creds;
  if (req.target_server_id) creds = services.get_server_credentials(*req.target_server_id);
  if (!creds || creds->empty())
    return base_result(db, target_db, latest_file, "ERROR",
                       "Cannot load test server credentials (id=" +
                           (req.target_server_id ? std::to_string(*req.target_server_id) : std::string("None")) + ")");
  const std::string host = creds->host, port = creds->port;
  std::string engine = core::ascii_lower(core::trim(creds->engine.empty() ? std::string("postgres") : creds->engine));
  const std::string hint = loopback_hint(host);
  const std::string psql = services.psql_executable(*creds, req.target_server_id);
  try {
    db_engines::log_pg_tool_selection(*creds, req.target_server_id);
  } catch (const std::exception& e) {
    core::log_warning("test_restore: psql selection for server {}: {}", req.target_server_id.value_or(0), e.what());
  }

  // Where the archive lies, read through the repository layer.
  std::string bdir;
  if (req.repo_id) bdir = repo::named_repository_root(*req.repo_id).value_or("");
  if (bdir.empty()) bdir = backup_dir_setting();
  const bool s3 = req.repo_id && repo::get_repository_storage_type(*req.repo_id) == "s3";
  auto repo_ctx = repo::repo_begin(req.repo_id ? repo::RecordId(*req.repo_id) : repo::RecordId(), bdir);
  std::string archive_path;
  // Read from whichever of the server's folders holds it (its earlier
  // names' too); a bucket's key is looked up the same way when fetched.
  const std::optional<std::string> server_folder =
      !req.source_server_id ? std::nullopt
      : s3 ? repo::get_server_folder_name(*req.source_server_id, bdir, false, repo_ctx.username, repo_ctx.password)
           : repo::server_folder_holding(*req.source_server_id, bdir, db, latest_file, repo_ctx.username,
                                         repo_ctx.password);
  const std::string db_folder = req.source_server_id ? repo::r_join(bdir, server_folder, db) : repo::r_join(bdir, db);
  if (s3) {
    archive_path = repo::r_join(db_folder, latest_file);
  } else {
    // The entry the folder holds under the name and the readers' link rule,
    // as a restore opens it: a name or folder that leads out of the
    // repository, or an entry of another database, reads as missing.
    try {
      archive_path =
          pipelines::backup_path_in(bdir, db_folder, db, latest_file, repo_ctx.username, repo_ctx.password, false);
    } catch (const db_engines::PreflightError&) {
      return base_result(db, target_db, latest_file, "ERROR", "Archive not found: " + repo::r_join(db_folder, latest_file));
    }
  }
  if (!s3 && !repo::r_exists(archive_path, repo_ctx.username, repo_ctx.password))
    return base_result(db, target_db, latest_file, "ERROR", "Archive not found: " + archive_path);
  // Only a regular file is read: a folder, a fifo or a device at the name is
  // refused before it is opened.
  if (!s3 && !repo::r_isfile(archive_path, repo_ctx.username, repo_ctx.password))
    return base_result(db, target_db, latest_file, "ERROR", "Plik nie istnieje: " + archive_path);

  const double start = now_seconds();
  auto elapsed_now = [&] { return round2(now_seconds() - start); };
  std::unique_ptr<TestTargetAdapter> mssql;
  std::optional<std::string> target_name;
  try {
    if (req.target_server_id) target_name = services.get_server_name(*req.target_server_id);
  } catch (const std::exception& e) {
    core::log_warning("test_restore: name of server {}: {}", *req.target_server_id, e.what());
  }
  PsqlTarget pg(psql, *creds,
                (req.target_server_id ? target_name.value_or("?") : jobs::task_msg("Default server")) + ", " + host +
                    ":" + port);
  bool prepared = false;  // the scratch database may exist from here on
  // The test database is on the job's staging list from before it is made
  // until this call ends (dropped or kept): a process killed in between
  // leaves it to the sweep that closes the job as interrupted.
  struct StagedTestDatabase {
    std::string job_id;
    std::optional<core::json> entry;
    bool left = false;  // a drop failed: it stays listed
    void stage() { jobs::stage_database(job_id, entry); }
    // Right after its CREATE: the entry carries the database's identity.
    void made(const db_engines::ServerCredentials& server) { jobs::note_database_identity(job_id, entry, server); }
    // The same, read through the target's own connection.
    void made(TestTargetAdapter& target, const std::string& name) {
      try {
        if (const auto identity = target.database_identity(name))
          jobs::note_database_identity(job_id, entry, *identity);
      } catch (const std::exception& e) {
        core::log_warning("test_restore: identity of {} not read: {}", name, e.what());
      }
    }
    std::string recorded() const { return entry ? entry->value("identity", std::string()) : std::string(); }
    ~StagedTestDatabase() {
      if (!left) jobs::unstage_database(job_id, entry);
    }
  } staged{req.job_id.empty() ? jobs::thread_job_id() : req.job_id,
           jobs::database_staging_entry(jobs::staged_server(req.target_server_id, *creds), target_db, "test")};
  // Only the database the run made is dropped: one of that name whose
  // identity is not the one recorded after the CREATE (made since, or never
  // identified) is left, off the staging list, and the result tells so.
  std::string cleanup_note;
  auto not_the_runs = [&](const std::optional<std::string>& now) {
    if (!now || (!staged.recorded().empty() && *now == staged.recorded())) return false;
    cleanup_note = jobs::task_msg("Left database {db}: it is not known to be the one the run made.", {{"db", target_db}});
    core::log_warning("test_restore cleanup: {} left: it is not known to be the one job {} made", target_db,
                      staged.job_id);
    return true;
  };
  auto told = [&](core::json r) {
    if (!cleanup_note.empty()) r["cleanup_note"] = cleanup_note;
    return r;
  };
  // The server key of the run's claim (below), read once: a clean-up that
  // outlives the run claims under it again.
  const std::string claim_key = jobs::server_claim_key(req.target_server_id);
  // What a stopped run leaves is told by its result: the test database it
  // made (over one of that name that was there before, or not), and
  // whether it was removed.
  bool made = false, replaced_existing = false, importing = false, imported = false, removed = false;
  std::string deferred_note;  // the drop waits for a silent server
  auto drop_scratch_once = [&](bool terminate_first) -> bool {
    try {
      if (engine == "mssql") {
        if (!mssql) mssql = services.make_mssql_target(*creds);
        const auto now = mssql->database_identity(target_db);
        if (not_the_runs(now)) return false;
        if (now) mssql->drop_database(target_db);
        return true;
      }
      // A server that does not answer would hold the drop for its whole
      // limit: the database is dropped once it answers again, and stays on
      // the job's staging list until then.
      const auto params = pipelines::watch_params(*creds);
      if (pipelines::probe_server(params, pipelines::kCleanupProbeLimit) == pipelines::ServerSign::silent) {
        core::log_warning("test_restore cleanup of {}: its server gives no answer", target_db);
        staged.left = true;
        deferred_note = jobs::task_msg("Database {db} stays on the list to be removed once its server answers.",
                                       {{"db", target_db}});
        pipelines::drop_once_server_answers(
            params, {psql, "-U", creds->username, "-h", host, "-p", port, "-d", "postgres"},
            db_engines::pg_subprocess_env(creds->password), target_db, staged.job_id, staged.entry,
            jobs::keep_target_claim(claim_key, target_db, host + ":" + port,
                                    req.job_id));
        return false;
      }
      if (not_the_runs(jobs::read_database_identity(*creds, target_db, std::chrono::seconds(5)))) return false;
      if (pg.drop(target_db, terminate_first)) return true;
      staged.left = true;
      return false;
    } catch (const std::exception& e) {
      core::log_warning("test_restore cleanup of {}: {}", target_db, e.what());
      staged.left = true;
      return false;
    }
  };
  auto drop_scratch = [&](bool terminate_first) {
    const bool dropped = drop_scratch_once(terminate_first);
    if (dropped) removed = true;
    return dropped;
  };
  // The sentence of a stopped run's test database that stays: left
  // incomplete by a stop in its import, or whole after it; and whether it
  // replaced a test database of that name.
  auto kept_after_stop = [&](core::json& r) {
    if (!made || removed) return;
    std::string note;
    // The stopped import's server session that could not be ended is said.
    const auto with_session = [&](std::string text) {
      if (!pg.session_left()) return text;
      return text + " " +
             jobs::task_msg("The server session of its import could not be ended and may still be at work.");
    };
    if (!cleanup_note.empty()) {
      note = cleanup_note;
    } else if (!deferred_note.empty()) {
      note = deferred_note;
    } else {
      // A stop early in the import may come before its first table: a
      // test database that holds none is told empty, not incomplete.
      bool holds_tables = importing;
      if (importing && !imported) {
        try {
          const core::json inv = services.collect_database_inventory(engine, *creds, target_db, mssql.get());
          if (inv.value("tables", core::json()).is_number_integer()) holds_tables = inv["tables"].get<long long>() > 0;
        } catch (const std::exception& e) {
          core::log_warning("test_restore: tables of {} not read: {}", target_db, e.what());
        }
      }
      const char* key =
          imported       ? "Test database {db} is kept with the whole backup: the stop came after its import."
          : holds_tables ? "Test database {db} is left incomplete: the stop came during its import."
          : importing    ? "Test database {db} is left empty: the stop came before the import made its first table."
                         : "Test database {db} is left empty: the stop came before its import.";
      note = jobs::task_msg(key, {{"db", target_db}});
      if (replaced_existing)
        note += " " + jobs::task_msg("It replaced the test database {db} that was there before.", {{"db", target_db}});
    }
    r["kept_note"] = with_session(note);
  };
  // Whether a database of the test name is there before the run makes it;
  // not known counts as not there.
  auto there_before = [&](const std::function<std::optional<std::string>()>& identity) {
    try {
      return identity().has_value();
    } catch (const std::exception& e) {
      core::log_warning("test_restore: whether {} was there before is not known: {}", target_db, e.what());
      return false;
    }
  };

  // One writing run per database: a test restore into a database that
  // another run writes (here or on another console) is refused before it
  // ends a session, drops or creates anything. Held until the clean-up of
  // a failure has ended too.
  std::optional<jobs::TargetClaim> claim;
  try {
    try {
      claim.emplace(claim_key, target_db, host + ":" + port, req.job_id);
    } catch (const jobs::TargetBusy& e) {
      return base_result(db, target_db, latest_file, "ERROR", e.what());
    }
    cb(2, "Connecting to test target " + host + ":" + port);
    core::log_info("test_restore: {} → {} on {} {}:{} (engine={})", db, target_db, engine, host, port, engine);
    if (engine == "mssql") {
      mssql = services.make_mssql_target(*creds);
      auto [ok, message] = mssql->test_connection();
      if (!ok) {
        std::string detail = message + (hint.empty() ? "" : " " + hint);
        auto r = base_result(db, target_db, latest_file, "ERROR", cut(detail, 300));
        r["elapsed"] = elapsed_now();
        return r;
      }
      cb(4, "Preparing " + target_db);
      replaced_existing = there_before([&] { return mssql->database_identity(target_db); });
      staged.stage();
      prepared = true;
      mssql->drop_database(target_db);
      mssql->create_database(target_db);
      made = true;
      staged.made(*mssql, target_db);
    } else if (engine == "postgres") {
      auto probe = pg.probe();
      if (probe.exit_code != 0) {
        // A signal is told as one, whatever psql wrote before it.
        std::string detail = probe.exit_code < 0  ? psql_failure("connection probe", probe.exit_code, probe.err)
                             : !probe.err.empty() ? probe.err
                             : !probe.out.empty() ? probe.out
                                                  : "psql probe failed";
        if (!hint.empty()) detail += " " + hint;
        auto r = base_result(db, target_db, latest_file, "ERROR", cut(detail, 300));
        r["elapsed"] = elapsed_now();
        return r;
      }
      replaced_existing =
          there_before([&] { return jobs::read_database_identity(*creds, target_db, std::chrono::seconds(5)); });
      staged.stage();
      prepared = true;
      pg.prepare(target_db);
      made = true;
      staged.made(*creds);
    } else {
      return base_result(db, target_db, latest_file, "ERROR",
                         config::get_text(lang, "Test restore target engine {engine} is not supported yet.",
                                          {{"engine", core::ascii_upper(engine)}}));
    }

    WorkDir work(req.job_id);
    cb(6, "Extracting archive");
    // The archive on the local disk: as it lies, or fetched into the work
    // folder with the repository's login (SMB) or from the bucket (S3). An
    // archive of a bucket or a share is not fetched: it is decrypted as it
    // downloads, into the work folder's private payload file.
    std::string local_archive = archive_path;
    std::optional<pipelines::OpenBackupFile> held;  // a local archive, open
    const bool ozk = core::ends_with(core::ascii_lower(latest_file), ".ozk");
    std::shared_ptr<archive::detail::DecryptedArchive> payload;
    archive::ReaderTuning tuning;
    tuning.temp_dir = work.path();
    // A stop ends the unpacking between two blocks.
    tuning.should_stop = req.cancel_check;
    if (ozk && (s3 || repo::is_smb_path(archive_path))) {
      const std::string key = appdb::backup_encryption_key();
      if (key.empty()) throw core::InvalidValueError("OZK requires encryption key");
      appdb::ArchiveSourceOpener open;
      if (s3) {
        auto cfg = repo::get_repository_s3_config(*req.repo_id);
        if (!cfg) throw core::RuntimeFailure("Archive not found: " + archive_path);
        auto login = repo::get_repository_credentials(*req.repo_id);
        const std::string object = repo::s3_backup_key_holding(
            *req.repo_id, db, latest_file,
            req.source_server_id ? repo::RecordId(*req.source_server_id) : repo::RecordId());
        open = [cfg = *cfg, login, object] {
          return pipelines::open_s3_archive_source(cfg, login.username.value_or(""), login.password.value_or(""),
                                                   object);
        };
      } else {
        open = [&] {
          return pipelines::open_repository_archive_source(archive_path, repo_ctx.username, repo_ctx.password);
        };
      }
      payload = std::make_shared<archive::detail::DecryptedArchive>(
          appdb::decrypt_archive_trying_keys(open, appdb::backup_key_candidates_after(key), tuning));
    } else if (s3) {
      auto cfg = repo::get_repository_s3_config(*req.repo_id);
      if (!cfg) throw core::RuntimeFailure("Archive not found: " + archive_path);
      auto login = repo::get_repository_credentials(*req.repo_id);
      local_archive = (work.path() / ("fetched_" + latest_file)).string();
      repo::download_file(*cfg, login.username.value_or(""), login.password.value_or(""),
                          repo::s3_backup_key_holding(*req.repo_id, db, latest_file,
                                              req.source_server_id ? repo::RecordId(*req.source_server_id)
                                                                   : repo::RecordId()),
                          local_archive);
    } else if (repo::is_smb_path(archive_path)) {
      local_archive = (work.path() / ("fetched_" + latest_file)).string();
      repo::r_copy2(archive_path, local_archive, repo_ctx.username, repo_ctx.password);
    } else if (!s3) {
      // A local archive is read from the file opened inside its held
      // folder, no link followed: an .ozk through its descriptor, any other
      // copied from it into the work folder, so that no client program
      // opens a name of the repository.
      held.emplace(pipelines::open_backup_inside_root(bdir, archive_path));
      if (ozk) {
        local_archive = held->descriptor_path();
      } else {
        local_archive = (work.path() / ("fetched_" + latest_file)).string();
        const int out = ::open(local_archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) throw core::os_error_from_errno("open " + local_archive);
        try {
          core::copy_fd_data(held->fd(), out, "copy " + archive_path + " to " + local_archive);
        } catch (...) {
          ::close(out);
          throw;
        }
        if (::close(out) != 0) throw core::os_error_from_errno("close " + local_archive);
      }
    }
    std::string sql_path;
    bool sql_in_repository = false;  // the backup's own file: read, never removed
    // An archive into PostgreSQL streams from its decoder into psql, no plain
    // SQL written; it has authenticated before the import starts.
    std::unique_ptr<pipelines::SqlArchiveStream> stream;
    if (engine == "postgres" && core::ends_with(core::ascii_lower(latest_file), ".ozk")) {
      const std::string key = appdb::backup_encryption_key();
      if (key.empty()) throw core::InvalidValueError("OZK requires encryption key");
      if (payload) {
        stream = std::make_unique<pipelines::SqlArchiveStream>(payload, 0);
      } else {
        stream = std::make_unique<pipelines::SqlArchiveStream>(local_archive, appdb::backup_key_candidates_after(key),
                                                               work.path(), 0);
      }
      stream->wait_ready();
    } else if (core::ends_with(core::ascii_lower(latest_file), ".ozk")) {
      const std::string key = appdb::backup_encryption_key();
      if (key.empty()) throw core::InvalidValueError("OZK requires encryption key");
      sql_path = (work.path() / ("test_restore_" + db + ".sql")).string();
      if (payload) {
        archive::detail::extract_decrypted(std::move(*payload), sql_path, tuning);
        payload.reset();
      } else {
        appdb::extract_archive_trying_keys(local_archive, sql_path, appdb::backup_key_candidates_after(key), tuning);
      }
      fs::permissions(sql_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    } else if (core::ends_with(core::ascii_lower(latest_file), ".sql")) {
      // A plain SQL backup (an upload in import mode) is read as SQL, as a
      // restore reads it: no archive step. One of a local repository is
      // read where it lies and never removed.
      sql_path = local_archive;
      sql_in_repository = local_archive == archive_path;
    } else {
      const fs::path unpack = work.path() / "unpacked";
      const fs::path copy = work.path() / latest_file;
      if (fs::path(local_archive) != copy) core::copy_file_data(local_archive, copy, core::CopyExisting::replace);
      std::string seven = appdb::opt("seven_zip").value_or("");
      if (core::trim(seven).empty()) seven = config::get("SEVEN_ZIP");
      if (core::trim(seven).empty()) seven = "7z";
      const auto run = pipelines::unpack_with_seven_zip(seven, copy, unpack, 300s, lang, [&req] {
        if (req.cancel_check && req.cancel_check()) throw jobs::BackupCancelled("CANCELLED");
      });
      if (run.timed_out || !run.exit_code)
        throw core::RuntimeFailure("7-Zip timed out after 300 s on " + latest_file);
      if (*run.exit_code != 0) {
        // 7-Zip's words name the work folder's copy: the message names the
        // backup alone, no path of this host.
        const std::string said =
            core::replace_all(core::trim(run.err.empty() ? run.out : run.err), (work.path() / "").string(), "");
        throw core::RuntimeFailure("7-Zip failed on " + latest_file + " (" + client_end(*run.exit_code) +
                                   "): " + cut(said, 300));
      }
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(unpack)) {
        // Only a regular file, never a link 7-Zip made to one elsewhere.
        std::error_code sec;
        if (core::ends_with(core::ascii_lower(entry.path().filename().string()), ".sql") &&
            entry.symlink_status(sec).type() == fs::file_type::regular)
          names.push_back(entry.path().filename().string());
      }
      if (names.empty()) throw core::OsError("No .sql file found in archive", ENOENT);
      std::sort(names.begin(), names.end());
      sql_path = (unpack / names.front()).string();
      std::error_code ec;
      fs::remove(copy, ec);
    }

    if (engine == "postgres" && !stream) {
      if (auto meta = find_disallowed_psql_meta_command_in_file(sql_path))
        throw core::RuntimeFailure("The SQL script contains the psql meta-command " + *meta +
                                   ", which a restore does not run");
    }
    cb(12, "Starting SQL import");
    importing = true;
    int rc = 0;
    std::string err_tail;
    if (engine == "mssql") {
      auto progress = [&cb](std::optional<double> percent, const std::string& message) {
        if (!message.empty()) jobs::task_status().append_log(cut(message, 300));
        double p = percent && std::isfinite(*percent) ? std::clamp(*percent, 0.0, 100.0) : 0.0;
        cb(12 + static_cast<int>(std::trunc(p * 0.86)), message);
      };
      mssql->execute_sql_file(target_db, sql_path, progress, req.cancel_check);
    } else {
      const std::string err_path = (work.path() / ("test_restore_" + db + "_psql.err")).string();
      auto outcome =
          stream ? pg.import(
                       target_db,
                       [s = stream.get()](char* buffer, std::size_t size) { return s->read(buffer, size); }, err_path,
                       req.cancel_check)
                 : pg.import(target_db, sql_path, err_path, req.cancel_check);
      rc = outcome.first;
      err_tail = outcome.second;
    }
    if (stream) {
      stream.reset();
    } else if (!sql_in_repository) {
      std::error_code ec;
      fs::remove(sql_path, ec);
    }
    const double elapsed = elapsed_now();
    // A client ended by a stop exits non-zero: the run was stopped, not failed.
    if (rc != 0 && req.cancel_check && req.cancel_check()) throw jobs::BackupCancelled("CANCELLED");
    if (rc != 0) {
      if (req.cleanup) drop_scratch(false);
      prepared = false;
      made = false;  // a failure tells its database as it always has
      auto r =
          base_result(db, target_db, latest_file, "ERROR", "restore " + client_end(rc) + ": " + cut(err_tail, 300));
      r["elapsed"] = elapsed;
      return told(r);
    }
    imported = true;
    core::json tables_n = nullptr, rows_n = nullptr;
    bool cancelled = false;
    try {
      cb(96, "Collecting inventory for " + target_db);
      auto inv = services.collect_database_inventory(engine, *creds, target_db, mssql.get());
      tables_n = inv.value("tables", core::json());
      rows_n = inv.value("rows", core::json());
    } catch (const jobs::BackupCancelled& e) {
      cancelled = true;
      core::log_warning("test_restore inventory {}: {}", target_db, e.what());
    } catch (const std::exception& e) {
      core::log_warning("test_restore inventory {}: {}", target_db, e.what());
    }
    // The restored database is verified: the run's last look for a stop.
    // One that comes later (during the clean-up) is too late for this
    // database, and the clean-up runs whatever comes.
    if (!cancelled && !req.job_id.empty() &&
        jobs::stop_before_point_of_no_return_of(
            req.job_id, jobs::task_msg("The stop came after database {db} was restored.", {{"db", target_db}})))
      cancelled = true;
    bool cleaned_up = false;
    if (req.cleanup) {
      if (!cancelled) {
        try {
          cb(98, "Cleaning up " + target_db);
        } catch (const jobs::BackupCancelled& e) {
          cancelled = true;
          core::log_warning("test_restore cleanup of {}: {}", target_db, e.what());
        }
      }
      cleaned_up = drop_scratch(true);
      prepared = false;
    }
    if (cancelled) throw jobs::BackupCancelled("CANCELLED");
    // The database is verified: a stop from here on is for the databases
    // that follow, and this one is counted as the OK it is told.
    if (req.progress_callback) req.progress_callback(100.0, db + " OK");
    // A test database of the name that was there before is gone: replaced
    // by this one, or removed with it by the clean-up.
    std::string replaced_note;
    if (replaced_existing)
      replaced_note = jobs::task_msg(cleaned_up ? "The test database {db} that was there before was removed."
                                                : "It replaced the test database {db} that was there before.",
                                     {{"db", target_db}});
    auto r = base_result(db, target_db, latest_file, "OK", replaced_note);
    if (!replaced_note.empty()) r["kept_note"] = replaced_note;
    r["elapsed"] = elapsed;
    r["cleaned_up"] = cleaned_up;
    r["tables"] = tables_n;
    r["rows"] = rows_n;
    return told(r);
  } catch (const jobs::BackupCancelled&) {
    // The stopped import's session may outlive psql: the drop ends what is
    // still connected to the test database first.
    if (req.cleanup && prepared) drop_scratch(true);
    auto r = base_result(db, target_db, latest_file, "CANCELLED", "CANCELLED");
    r["elapsed"] = elapsed_now();
    kept_after_stop(r);
    return told(r);
  } catch (const std::exception& e) {
    if (req.cleanup && prepared) drop_scratch(true);
    // An unpacking or a stream ended by the stop fails with its own error:
    // the run was stopped all the same.
    const bool stopped = dynamic_cast<const archive::ReadStopped*>(&e) != nullptr ||
                         dynamic_cast<const pipelines::BackupReadStopped*>(&e) != nullptr ||
                         (req.cancel_check && req.cancel_check());
    auto r = stopped ? base_result(db, target_db, latest_file, "CANCELLED", "CANCELLED")
                     : base_result(db, target_db, latest_file, "ERROR", cut(e.what(), 800));
    r["elapsed"] = elapsed_now();
    if (stopped) kept_after_stop(r);
    return told(r);
  }
}

}  // namespace quorvane::plans
