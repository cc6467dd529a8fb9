// One restore run: checks, private staging, unpacking, target preparation,
// import, and the success and failure ends.
#include "pipelines/restore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "appdb/default_server.hpp"
#include "appdb/key_history.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_script_check.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "db_engines/pg_driver.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/pg_tools.hpp"
#include "db_engines/preflight.hpp"
#include "db_engines/server_identity.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "core/block_hold.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/pg_target_swap.hpp"
#include "pipelines/run_moments.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "pipelines/restore_stream.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/refill_target.hpp"
#include "pipelines/server_watch.hpp"
#include "pipelines/sql_script_check.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "repo/storage_names.hpp"
#include "reports/operation_reports.hpp"
#include "reports/pdf_document.hpp"
#include "reports/report_metrics.hpp"
#include "reports/restore_report_pdf.hpp"
#include "reports/report_registry.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;
using core::json;
using db_engines::PreflightError;
using db_engines::ServerCredentials;

void to_json(json& j, const RestoreResult& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  j = json{{"repo_name", opt(r.repo_name)},
           {"source_server_name", opt(r.source_server_name)},
           {"target_server_name", opt(r.target_server_name)},
           {"source_db", r.source_db},
           {"target_db", r.target_db},
           {"file", r.file},
           {"size_kb", r.size_kb},
           {"elapsed_sec", r.elapsed_sec},
           {"tables", r.tables},
           {"rows", r.rows},
           {"status", r.status}};
}

namespace {

// ---- Real services ----


template <typename A>
class EngineTarget : public RestoreTargetAdapter {
 public:
  explicit EngineTarget(const std::optional<ServerCredentials>& creds) : adapter_(creds) {}
  template <typename... Seams>
  EngineTarget(const ServerCredentials& creds, Seams&&... seams) : adapter_(creds, std::forward<Seams>(seams)...) {}
  void drop_database(const std::string& name) override { adapter_.drop_database(name); }
  std::vector<std::string> drop_database_ending_sessions(const std::string& name) override {
    std::vector<std::string> ended;
    if constexpr (std::is_same_v<A, db_engines::MysqlAdapter>) {
      adapter_.drop_database(name, &ended);
    } else {
      adapter_.drop_database(name);
    }
    return ended;
  }
  void create_database(const std::string& name) override { adapter_.create_database(name); }
  std::optional<std::pair<std::string, std::string>> database_charset(const std::string& name) override {
    if constexpr (std::is_same_v<A, db_engines::MysqlAdapter>) {
      return adapter_.database_charset(name);
    } else {
      (void)name;
      return std::nullopt;
    }
  }
  void create_database_with_charset(const std::string& name, const std::string& charset,
                                    const std::string& collation) override {
    if constexpr (std::is_same_v<A, db_engines::MysqlAdapter>) {
      adapter_.create_database_with_charset(name, charset, collation);
    } else {
      (void)charset;
      (void)collation;
      adapter_.create_database(name);
    }
  }
  void execute_sql_file(const std::string& database, const std::string& sql_path,
                        const db_engines::ProgressCallback& progress, bool force_database) override {
    if constexpr (std::is_same_v<A, db_engines::MssqlAdapter>) {
      adapter_.execute_sql_file(database, sql_path, progress, force_database, stop_);
    } else {
      (void)force_database;
      adapter_.execute_sql_file(database, sql_path, progress, stop_);
    }
  }
  bool takes_sql_stream() const override { return std::is_same_v<A, db_engines::MysqlAdapter>; }
  void execute_sql_stream(const std::string& database, const SqlReader& reader,
                          const db_engines::ProgressCallback& progress) override {
    if constexpr (std::is_same_v<A, db_engines::MysqlAdapter>) {
      adapter_.execute_sql_stream(database, reader, progress, stop_);
    } else {
      RestoreTargetAdapter::execute_sql_stream(database, reader, progress);
    }
  }
  std::vector<std::string> list_databases() override { return adapter_.list_databases(); }
  std::optional<std::string> database_named(const std::string& name) override {
    if constexpr (std::is_same_v<A, db_engines::MssqlAdapter>) {
      return adapter_.database_named(name);
    } else {
      return db_engines::database_named_on_server(adapter_.credentials(), name, adapter_.list_databases());
    }
  }
  std::optional<std::string> mark_new_database(const std::string& name) override {
    if constexpr (std::is_same_v<A, db_engines::MysqlAdapter>) {
      // MySQL keeps no identity of its own: the run writes its proof.
      return adapter_.write_database_proof(name);
    } else {
      return database_proof(name);
    }
  }
  std::optional<std::string> database_proof(const std::string& name) override {
    if constexpr (std::is_same_v<A, db_engines::MysqlAdapter>) {
      return adapter_.database_proof(name);
    } else {
      return jobs::read_database_identity(adapter_, name);
    }
  }
  void set_import_source_database(const std::string& name) override {
    if constexpr (std::is_same_v<A, db_engines::MysqlAdapter>) adapter_.set_import_source_database(name);
  }

 private:
  A adapter_;
  // Made on the run's thread: the stop of the run's job ends the client.
  std::function<bool()> stop_ = jobs::run_stop_check();
};

const std::vector<std::string>& restorable_endings() {
  static const std::vector<std::string> v = {".7z", ".sql.7z", ".sql.gz", ".ozk", ".sql"};
  return v;
}

bool restorable(const std::string& name) {
  const std::string lower = core::ascii_lower(name);
  for (const auto& e : restorable_endings())
    if (core::ends_with(lower, e)) return true;
  return false;
}

std::string default_resolve_backup_file_path(const std::string& db, const std::string& file,
                                             const repo::RecordId& server_id, const repo::RecordId& repository_id,
                                             bool for_writing) {
  db_engines::assert_safe_filename(file);
  const auto ctx = repo::repo_begin(repository_id);
  if (!repo::ensure_repo_access(ctx.stored_root, ctx.username, ctx.password)) {
    const bool smb = repo::uses_smbclient_io(ctx.stored_root);
    throw core::OsError((smb ? "Brak dostępu do repozytorium: " : "Brak dostępu do ścieżki kopii: ") + ctx.stored_root,
                        ENOENT);
  }
  std::string path;
  if (server_id.is_none()) {
    path = repo::r_join(ctx.stored_root, db, file);
  } else {
    // A backup is read from whichever of the server's folders holds it.
    const auto folder =
        for_writing ? repo::get_server_folder_name(server_id, ctx.stored_root, true, ctx.username, ctx.password)
                    : repo::server_folder_holding(server_id, ctx.stored_root, db, file, ctx.username, ctx.password);
    path = repo::r_join(ctx.stored_root, folder.value_or(""), db, file);
  }
  // Another database's backup where the folder ignores case reads as missing.
  const std::string dir = path.substr(0, path.find_last_of("/\\"));
  return backup_path_in(ctx.stored_root, dir, db, file, ctx.username, ctx.password, for_writing);
}

std::vector<std::string> default_list_backups(const std::string& db, const repo::RecordId& server_id,
                                              const repo::RecordId& repository_id) {
  std::vector<std::string> names;
  const auto effective = repo::effective_repository_id(repository_id);
  if (effective && repo::get_repository_storage_type(*effective) == "s3") {
    try {
      const auto cfg = repo::get_repository_s3_config(*effective);
      const auto creds = repo::get_repository_credentials(*effective);
      if (!cfg) return {};
      const std::string ak = creds.username.value_or(""), sk = creds.password.value_or("");
      // Every prefix of the server is read, its earlier names' too.
      std::vector<std::string> prefixes;
      if (server_id.is_none()) prefixes.push_back(repo::object_key(*cfg, db));
      else
        for (const auto& folder : repo::s3_server_folder_names(*cfg, ak, sk, server_id))
          prefixes.push_back(repo::object_key(*cfg, folder, db));
      for (const auto& prefix : prefixes)
        for (const auto& o : repo::list_keys(cfg, ak, sk, prefix))
          if (restorable(o.name) && std::find(names.begin(), names.end(), o.name) == names.end())
            names.push_back(o.name);
    } catch (const std::exception& e) {
      core::log_warning("list_backups S3: {}", e.what());
      return {};
    }
  } else {
    try {
      const auto ctx = repo::repo_begin(repository_id);
      // A database whose folder the storage spells otherwise has none there:
      // what its spelling opens is another database's.
      if (repo::folder_name_change(ctx.stored_root, db)) return {};
      std::string folder;
      if (server_id.is_none()) {
        folder = repo::r_join(ctx.stored_root, db);
      } else {
        folder = repo::r_join(ctx.stored_root,
                              repo::get_server_folder_name(server_id, ctx.stored_root, false, ctx.username,
                                                           ctx.password)
                                  .value_or(""),
                              db);
      }
      // A folder that ignores case may hold another database's backups too.
      const auto of_database = [&](const std::string& dir) {
        return repo::DatabaseFiles(dir.substr(0, dir.find_last_of("/\\")), db, ctx.username, ctx.password);
      };
      // The folder of the server's current name may hold nothing of `db`.
      if (server_id.is_none() || repo::r_isdir(folder, ctx.username, ctx.password)) {
        const repo::DatabaseFiles files = of_database(folder);
        const ListedBackupFolder listed(ctx.stored_root, folder, ctx.username, ctx.password);
        for (const auto& n : listed.names())
          if (restorable(n) && files.belongs(n) && listed.lists(n)) names.push_back(n);
      }
      // The server's folders of its earlier names list their backups too.
      for (const auto& other : repo::server_folder_names(server_id, ctx.stored_root, ctx.username, ctx.password)) {
        const std::string dir = repo::r_join(ctx.stored_root, other, db);
        if (dir == folder || !repo::r_isdir(dir, ctx.username, ctx.password)) continue;
        const repo::DatabaseFiles files = of_database(dir);
        const ListedBackupFolder listed(ctx.stored_root, dir, ctx.username, ctx.password);
        for (const auto& n : listed.names())
          if (restorable(n) && files.belongs(n) && listed.lists(n) &&
              std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
      }
    } catch (const std::exception&) {
      return {};
    }
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

std::vector<std::string> default_list_databases_on_server(const repo::RecordId& server_id, bool /*use_cache*/) {
  const auto creds = repo::get_server_credentials(server_id);
  if (!creds) throw core::RuntimeFailure("list_databases_on_server(" + server_id.display() + "): no server record");
  auto adapter = db_engines::get_adapter(creds->engine, creds);
  std::vector<std::string> out;
  for (auto& n : adapter->list_databases())
    // Test-restore databases and a restore's scratch copies are not the
    // server's own databases.
    if (n.find("_restoretest_") == std::string::npos && n.rfind("qv_restore_", 0) != 0) out.push_back(n);
  return out;
}

RestoreServices real_services() {
  RestoreServices s;
  s.get_server_credentials = [](const repo::RecordId& id) { return repo::get_server_credentials(id); };
  s.get_server_name = [](const repo::RecordId& id) { return repo::get_server_name(id); };
  s.get_repository_name = [](const repo::RecordId& id) { return repo::get_repository_name(id); };
  s.resolve_backup_file_path = default_resolve_backup_file_path;
  s.list_backups = default_list_backups;
  s.list_databases_on_server = default_list_databases_on_server;
  s.get_default_server_id = []() -> std::optional<long long> {
    if (auto id = appdb::get_default_server_id()) return static_cast<long long>(*id);
    return std::nullopt;
  };
  s.open_backup_source = open_backup_archive_source;
  // The audit log lives in the web layer, which installs its writer at start.
  s.log_audit = [](const std::string&, const std::string& action, const std::string& details, bool success) {
    core::log_info("audit ({}{}): {}", action, success ? "" : ", failed", details);
  };
  // Report production is installed by its owner; until then no report.
  s.finalize_operation_report = [](const OperationReportRequest& r) -> std::optional<json> {
    reports::FinalizeOptions o;
    o.csv_headers = r.csv_headers;
    for (const auto& row : r.csv_rows) {
      reports::Row cells;
      for (const auto& cell : row) cells.emplace_back(reports::Cell(cell));
      o.csv_rows.push_back(std::move(cells));
    }
    o.pdf_generator = reports::make_restore_pdf_generator();
    o.lang = r.lang;
    o.server_id = r.server_id ? json(*r.server_id) : json();
    o.repository_id = r.repository_id ? json(*r.repository_id) : json();
    o.send_email_report = r.send_email_report;
    o.send_gotify_report = r.send_gotify_report;
    o.email_subject = r.email_subject;
    o.email_body = r.email_body;
    o.metadata = reports::Cell(r.metadata);
    o.filename_stem = r.filename_stem.empty() ? "raport" : r.filename_stem;
    auto written = reports::finalize_operation_report(r.operation_type, r.title, r.user, std::move(o));
    if (!written) return std::nullopt;
    return json{{"id", written->id ? json(*written->id) : json()},
                {"csv_path", written->csv_path},
                {"pdf_path", written->pdf_path},
                {"email_sent", written->email_sent},
                {"email_error", written->email_error},
                {"gotify_error", written->gotify_error}};
  };
  s.inventory_report_cells = [](const std::string& engine, const std::optional<ServerCredentials>& creds,
                                const std::string& db) {
    if (!creds) return std::pair<std::string, std::string>{"-", "-"};
    return reports::inventory_report_cells(engine, *creds, db);
  };
  s.make_adapter = [](const std::string& engine,
                      const std::optional<ServerCredentials>& creds) -> std::unique_ptr<RestoreTargetAdapter> {
    if (engine == "mysql") return std::make_unique<EngineTarget<db_engines::MysqlAdapter>>(creds);
    if (engine == "mssql") return std::make_unique<EngineTarget<db_engines::MssqlAdapter>>(creds);
    throw core::InvalidValueError("Unsupported database engine: " + engine);
  };
  // One choice gives the line, the program and the reason.
  s.pg_client = [](const ServerCredentials& creds, std::optional<long long> server_id) {
    const auto r = db_engines::pg_tools(creds, server_id);
    if (const std::string line = db_engines::pg_tool_selection_line(r); !line.empty()) core::log_info("{}", line);
    return PsqlChoice{r.psql.empty() ? r.pg_dump : r.psql, r.selection_reason, r.server_major};
  };
  return s;
}

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

// ---- Small helpers ----

const char* const kCancelPrefix = "⛔️ ";
const char* const kErrorPrefix = "❌ ";
const char* const kShieldPrefix = "🛡️ ";

std::string cut_chars(const std::string& text, std::size_t n) {
  const std::u32string u = core::utf8_to_u32(text);
  if (u.size() <= n) return text;
  return core::u32_to_utf8(std::u32string_view(u).substr(0, n));
}

std::string cut300(const std::string& text) {
  // First 300 characters (code points), never splitting one.
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < 300) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string log_time() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string out = buf;
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  return out;
}

std::string report_language() {
  try {
    const std::string v = core::ascii_lower(core::trim(appdb::opt("report_language").value_or("")));
    if (v == "pl" || v == "en") return v;
  } catch (...) {
  }
  return "pl";
}

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A private staging folder of one run (0700), removed with its content
// when the run ends, whatever the end.
class PrivateStaging {
 public:
  PrivateStaging() {
    const fs::path root = restore_temp_dir();
    fs::create_directories(root);
    std::string pattern = (root / "run_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw core::os_error_from_errno("mkdtemp " + pattern);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0700);
  }
  ~PrivateStaging() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) core::log_warning("restore staging clean-up {}: {}", dir_.string(), ec.message());
  }
  PrivateStaging(const PrivateStaging&) = delete;
  PrivateStaging& operator=(const PrivateStaging&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// What psql reports when the server's disk is full.
bool says_no_space(const std::string& line) {
  return line.find("No space left on device") != std::string::npos ||
         line.find("could not extend file") != std::string::npos;
}

// ---- One run ----

// Progress bands of a run: the download (or unpacking) of the archive and
// the import into the target.
constexpr int kDownloadFrom = 10, kDownloadTo = 30;
constexpr int kImportFrom = 70, kImportTo = 99;

// Moves a run's progress through one band as bytes pass: linearly over a
// known total, and, where the total is only estimated (the SQL an archive
// decodes into), ever slower towards the band's end so that it never stands
// still nor passes it. Shows each new whole percent once.
class BandProgress {
 public:
  BandProgress(int from, int to, std::uint64_t total, bool estimated, std::function<void(int)> show)
      : from_(from), to_(to), total_(total), estimated_(estimated), show_(std::move(show)) {}

  void add(std::uint64_t n) {
    done_ += n;
    if (total_ == 0) return;
    const double d = static_cast<double>(done_), t = static_cast<double>(total_);
    const double share = estimated_ ? d / (d + t) : std::min(1.0, d / t);
    const int p = from_ + static_cast<int>(std::floor((to_ - from_) * share));
    if (p == last_) return;
    last_ = p;
    show_(p);
  }

 private:
  int from_, to_;
  std::uint64_t total_;
  bool estimated_;
  std::function<void(int)> show_;
  std::uint64_t done_ = 0;
  int last_ = -1;
};

// A repository archive whose bytes move the download band as they arrive.
class CountedSource : public archive::ArchiveSource {
 public:
  CountedSource(std::unique_ptr<archive::ArchiveSource> inner, std::function<void(int)> show)
      : inner_(std::move(inner)), band_(kDownloadFrom, kDownloadTo, inner_->size(), false, std::move(show)) {}
  std::uint64_t size() const override { return inner_->size(); }
  std::size_t read(std::uint8_t* buffer, std::size_t n) override {
    const std::size_t got = inner_->read(buffer, n);
    band_.add(got);
    return got;
  }

 private:
  std::unique_ptr<archive::ArchiveSource> inner_;
  BandProgress band_;
};

class Run {
 public:
  Run(std::string db, std::string file, const RestoreOptions& o)
      : db_(std::move(db)), file_(std::move(file)), o_(o), svc_(restore_services()) {}

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  std::optional<RestoreResult> execute();
  // How the run ended (after execute()).
  RestoreEnd end(std::optional<RestoreResult> result) const {
    RestoreEnd e;
    e.kind = result ? RestoreEnd::Kind::ok : stopped_ ? RestoreEnd::Kind::cancelled : RestoreEnd::Kind::error;
    e.message = final_message_;
    e.target_touched = reached_drop_ && !(swaps() && !replaced()) && !removed_new_;
    e.target_filled = stopped_ && refill_.filled();
    e.result = std::move(result);
    return e;
  }

 private:
  void status(const json& values) {
    // The message that closes the run is its own final word.
    if (const auto it = values.find("running"); it != values.end() && it->is_boolean() && !it->get<bool>()) {
      if (const auto m = values.find("message"); m != values.end() && m->is_string())
        final_message_ = m->get<std::string>();
    }
    jobs::task_status().update(values);
    if (svc_.on_progress) {
      if (const auto it = values.find("progress"); it != values.end() && it->is_number_integer())
        svc_.on_progress(it->get<int>());
    }
  }
  // An end before the run's guarded steps or before the drop (a refusal,
  // a failed set-up, a stop left pending): the closing message, which is
  // also the last line of the run's log.
  void early_end(const json& values) {
    status(values);
    if (const auto m = values.find("message"); m != values.end() && m->is_string())
      jobs::task_status().append_log(m->get<std::string>());
  }
  // A progress value from any thread of the run (a client's feed, the
  // download): the shared status and the run's own job show it.
  void show_progress(int percent) {
    jobs::task_status().set("progress", percent);
    if (!job_id_.empty()) jobs::touch_job(job_id_, {.progress = percent});
    if (svc_.on_progress) svc_.on_progress(percent);
  }
  // The import band over the script's bytes: a plain file's size, or the
  // archive's size as the estimate of the SQL it decodes into.
  BandProgress import_band() {
    std::uint64_t total = 0;
    std::error_code ec;
    if (!stream_ && !sql_path_.empty()) total = fs::file_size(sql_path_, ec);
    if (ec) total = 0;
    if (stream_) total = static_cast<std::uint64_t>(std::max<long long>(1, size_kb_)) * 1024;
    return BandProgress(kImportFrom, kImportTo, total, stream_ != nullptr,
                        [this](int p) { show_progress(p); });
  }
  // A stop of this run's own job counts as much as a stop of everything.
  bool cancel_requested() const { return stop_check_(); }
  void audit(const std::string& details, bool success) { svc_.log_audit(o_.user, "restore", details, success); }

  bool probe_existed_before();
  // The target server's connection values (the active server's where the
  // record leaves one empty).
  ServerCredentials connection_values() const;
  // Steps before the guarded section; false after an early end it reported.
  bool set_up();
  // Tells the caller that the run has started (its checks passed).
  void announce_started();
  // The target server and the repository, each as given, else as the
  // request found it stored, else as the run's settings name it now: once,
  // so that the connection, the claim, the staged databases, a deferred drop
  // and every read of the repository name the same ones.
  void resolve_server_and_repository();
  void setup_connection();
  std::optional<RestoreResult> guarded();
  bool checks_before_drop();
  // Drops (MySQL, SQL Server) or prepares the target; false when a stop
  // came before the DROP, which then did not run.
  bool prepare_target();
  void remove_new_target(std::string& msg_sentence, bool for_cancel);
  // Right after the CREATE of a new MySQL or SQL Server target: its proof
  // made and read back, on the staging list and for the run's own drop. A
  // failure is logged: the target is then never dropped.
  void mark_new_target(RestoreTargetAdapter& adapter);
  // What became of the new MySQL or SQL Server target at a failure or a stop.
  enum class NewTargetEnd { dropped, deferred, left };
  // Drops the new target while it holds the run's proof (else it is left),
  // or hands it to a drop once its silent server answers, which checks the
  // proof too.
  NewTargetEnd drop_new_or_defer();
  // PostgreSQL over an existing database: the import goes into a scratch
  // copy, which takes the target's place once the import is in.
  bool swaps() const { return pg_target_ && pg_target_->swaps(); }
  bool replaced() const { return pg_target_ && pg_target_->replaced(); }
  // The run's claim of its target once more (a nested claim of its job),
  // for a clean-up that outlives the run; nothing when it cannot be had.
  std::shared_ptr<jobs::TargetClaim> held_claim() const;
  // True only when the target's server answers that there is no database
  // of the target's name (a swap's target is "unchanged" otherwise).
  bool target_known_gone() const;
  // The database the import goes into.
  const std::string& import_db() const { return pg_target_ ? pg_target_->import_db() : restore_db_; }
  // A script that goes into a copy of the target must stay in it.
  // A \connect may name only the backup's database or the target, and
  // always leads to the database the import goes into.
  PsqlScriptRules script_rules() const {
    PsqlScriptRules rules;
    rules.allow_connect = !swaps();
    rules.connect_names = {db_, restore_db_};
    rules.connect_to = import_db();
    return rules;
  }
  int import_postgres(const std::string& sql_path);
  void open_sql_stream();
  void decrypt_from_repository();
  void assert_archive_script_safe();
  std::string archive_key() const;
  std::optional<RecordedAttributes> recorded_attributes() const {
    if (stream_) return streamed_attributes_;
    return read_recorded_attributes(sql_path_);
  }
  void import_adapter(const std::string& sql_path);
  // The import of a target dropped and filled again has returned: the run's
  // last look for a stop, before the import is told complete. False when a
  // stop was taken (the target holds the whole backup all the same, and its
  // entry says so).
  bool pass_import_end();
  RestoreResult success_end(bool keep_cancel);
  void failure_end(const std::string& error_text);
  // The end of a run that a stop reached before it touched the target.
  void stopped_before_work();
  // What a stop before the target was touched says of it: an existing
  // target is unchanged.
  std::string untouched_sentence() const;
  // An existing PostgreSQL target that the import's copy is to replace is
  // on the job's staging list ("kept") from the run's first step until the
  // copy's entry takes its place: first as it stands (name_kept_target),
  // then with its identity, or off the list when there is none
  // (read_kept_target). A kill meanwhile is told as leaving it unchanged.
  void name_kept_target();
  void read_kept_target();
  // A failed run's or a stop's audit line; a failure to write it is logged.
  void audit_quietly(const std::string& details);
  // The run's history line (under the target) and its count and result row
  // on its job, once whichever way the run ends; record_end throws what the
  // history write throws, record_end_quietly logs it.
  void record_end(const char* history_status);
  void record_end_quietly(const char* history_status);
  void count_on_job(const std::string& target, const std::string& history_status);
  // The end of a run that a stop reached: a database it created is removed
  // again; one it dropped is named as possibly damaged.
  void stop_end();
  void report(const std::vector<json>& row, const std::string& subject, const std::string& body, const json& meta);
  std::vector<std::string> psql_base(const std::string& database) const {
    return {psql_, "-U", restore_creds_.username, "-h", restore_creds_.host, "-p", restore_creds_.port, "-d",
            database};
  }
  // The target server as a failure names it: its name and address.
  std::string server_label() const {
    return target_server_name_.value_or("?") + ", " + restore_creds_.host + ":" + restore_creds_.port;
  }
  std::map<std::string, std::string> pg_env() const { return db_engines::pg_subprocess_env(restore_creds_.password); }

  std::string db_, file_;
  RestoreOptions o_;
  // The server the run connects to, claims and stages its databases on, and
  // the repository it reads: resolved once when it starts (see set_up).
  std::optional<long long> target_server_id_;
  repo::RecordId repository_;
  // The request named the server (else the active one was taken).
  bool named_server_ = false;
  RestoreServices svc_;
  std::function<bool()> stop_check_ = jobs::run_stop_check();
  std::optional<jobs::TargetClaim> claim_;
  std::string claim_key_;  // the server key claim_ was taken under
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string restore_db_;
  std::string engine_ = "postgres";
  std::optional<ServerCredentials> creds_;
  std::optional<std::string> target_server_name_, repo_name_, source_server_name_;
  repo::RecordId path_server_;
  bool existed_before_ = false;
  bool reached_drop_ = false;
  bool recorded_ = false;  // the history line is written
  bool stopped_ = false;   // a stop ended the run
  bool removed_new_ = false;  // the new database the run made is removed again
  std::string final_message_;
  // The job whose staging list names the databases the run makes.
  std::string job_id_ = jobs::thread_job_id();
  // The PostgreSQL target as the run prepares it: a new database, or over
  // an existing one a scratch copy made like the target, which takes the
  // target's place only once the import is in.
  std::optional<PgTargetSwap> pg_target_;
  std::optional<json> kept_entry_;
  std::optional<json> new_entry_;
  // The proof of a new MySQL or SQL Server target ("" when the engine keeps
  // none); nothing when it was not had.
  std::optional<std::string> new_proof_;
  // A MySQL or SQL Server target dropped and filled again, on the staging
  // list while the run works on it: the sweep of a killed run tells what
  // became of it, and every other end takes it off.
  RefillTarget refill_{"restore", file_};
  bool refilled_ = false;  // an existing MySQL target was dropped for the import
  // The client's line that the import of a refilled target completed, told
  // once the run has taken its last look for a stop.
  std::string import_end_line_;
  // The data is in (imported, and swapped where it went into a copy): from
  // here on nothing undoes the run, and what fails only warns.
  bool data_in_ = false;
  // The probe told whether the target existed (it did not answer when false).
  bool existence_known_ = true;
  jobs::EndWarnings warnings_{"run_restore"};
  std::string sessions_sentence_;  // the sessions the MySQL drop ended
  bool no_space_ = false;  // the import failed for want of disk space
  ServerCredentials restore_creds_;
  std::string psql_;
  std::string archive_path_;
  std::string local_archive_;
  long long size_kb_ = 0;
  std::string sql_path_;
  std::string tables_ = "-", rows_ = "-";
  // The decrypted payload's blocks, held past the end of the payload and of
  // the staging folder below (declared first, it ends last).
  core::BlockHold payload_blocks_;
  std::unique_ptr<PrivateStaging> staging_;
  // A repository archive decrypted as it was read (its payload file lies
  // in the staging folder, so it ends first).
  std::shared_ptr<archive::detail::DecryptedArchive> payload_;
  // The archive's SQL on its way into psql (declared after the staging
  // folder, which holds its temporary payload, so that it ends first).
  std::unique_ptr<SqlArchiveStream> stream_;
  std::optional<RecordedAttributes> streamed_attributes_;
};

namespace {

// libpq's connection values for the maintenance database of a server. The
// client encoding is UTF-8 whatever the console's environment says (the
// statements carry UTF-8 names and comments).
db_engines::PgParams maintenance_params(const ServerCredentials& c) { return watch_params(c); }

}  // namespace

ServerCredentials Run::connection_values() const {
  ServerCredentials c = *creds_;
  if (c.host.empty()) c.host = appdb::opt("db_host").value_or(config::get("SERVER"));
  if (c.port.empty()) c.port = appdb::opt("db_port").value_or("5432");
  if (c.username.empty()) c.username = appdb::opt("db_user").value_or("postgres");
  return c;
}

bool Run::probe_existed_before() {
  try {
    if (engine_ == "postgres") {
      // Bounded: 5 s for connecting, the look-up and its answer together.
      const auto rows = appdb::query_within(maintenance_params(connection_values()),
                                            "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", {restore_db_},
                                            std::chrono::seconds(5), stop_check_);
      return !rows.empty();
    }
    // Read now, not from a cache: a stale list must not make an existing
    // database look new (a failed run removes what it believes it created).
    const auto names = svc_.list_databases_on_server(*target_server_id_, false);
    if (std::find(names.begin(), names.end(), restore_db_) != names.end()) return true;
    // The server may mean an existing database by this name in another
    // spelling (it folds letter case): the restore goes over that one.
    const auto named = svc_.make_adapter(engine_, creds_)->database_named(restore_db_);
    if (!named) return false;
    if (*named != restore_db_) {
      core::log_info("run_restore: {} names the existing database {} on its server", restore_db_, *named);
      restore_db_ = db_engines::assert_not_protected_db(validate_db_name_for_engine(*named, engine_));
    }
    return true;
  } catch (const std::exception& e) {
    core::log_warning("run_restore: nie można sprawdzić czy baza {} istniała przed restore: {}", restore_db_,
                      db_engines::safe_pg_error_message(e));
    existence_known_ = false;
    return true;
  }
}

// After set_up found the target's record (creds_).
void Run::setup_connection() {
  restore_creds_ = connection_values();
  if (engine_ == "postgres") {
    restore_creds_.engine = "postgres";
    const PsqlChoice choice = svc_.pg_client(restore_creds_, target_server_id_);
    psql_ = choice.psql;
    if (choice.selection_reason == "no_compatible_client") {
      throw core::RuntimeFailure(jobs::task_msg(
          "No compatible pg_dump for PostgreSQL server {srv}.x.",
          {{"srv", choice.server_major ? std::to_string(*choice.server_major) : std::string("None")}}));
    }
  }
  if (!o_.local_archive_path || o_.local_archive_path->empty()) {
    archive_path_ = svc_.resolve_backup_file_path(db_, file_, path_server_, repository_, false);
  }
}

std::optional<RestoreResult> Run::execute() {
  // A job that restores several databases is past no point of no return
  // while this one starts.
  jobs::leave_point_of_no_return();
  if (cancel_requested()) {
    early_end({{"message", kCancelPrefix + jobs::task_msg("Operation cancelled by user.")},
               {"running", false},
               {"error", true},
               {"cancel_requested", false}});
    // A stop left pending from before ends the run before it has begun:
    // nothing of it is recorded.
    recorded_ = true;
    stopped_ = true;
    return std::nullopt;
  }
  try {
    if (!set_up()) {
      record_end_quietly("ERROR");
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    // The run ends here: the status must not go on saying "running".
    early_end({{"message", kErrorPrefix + jobs::task_msg("Restore error: {details}", {{"details", e.what()}})},
               {"running", false},
               {"error", true},
               {"progress", 0}});
    record_end_quietly("ERROR");
    throw;
  }
  name_kept_target();
  announce_started();
  auto result = guarded();
  // Every way out has its line: a refusal before the drop is a failed run.
  if (!result) record_end_quietly("ERROR");
  return result;
}

void Run::announce_started() {
  if (!o_.on_started) return;
  try {
    o_.on_started();
  } catch (const std::exception& e) {
    core::log_error("run_restore: start notice: {}", e.what());
  }
}

std::string Run::untouched_sentence() const {
  if (existed_before_ && existence_known_)
    return jobs::task_msg("Operation cancelled. Database {db} is unchanged.", {{"db", restore_db_}});
  return jobs::task_msg("Operation stopped.");
}

void Run::name_kept_target() {
  if (job_id_.empty() || !existence_known_ || !existed_before_ || engine_ != "postgres") return;
  kept_entry_ = jobs::database_staging_entry(jobs::staged_server(target_server_id_, restore_creds_), restore_db_,
                                             "kept", restore_db_);
  jobs::stage_database(job_id_, kept_entry_);
}

void Run::read_kept_target() {
  if (!kept_entry_) return;
  try {
    const auto identity = jobs::read_database_identity(restore_creds_, restore_db_, std::chrono::seconds(5));
    if (identity && !identity->empty() && swaps()) {
      jobs::note_database_identity(job_id_, kept_entry_, *identity);
      pg_target_->replaces_kept_entry(kept_entry_);
      return;
    }
  } catch (const std::exception& e) {
    core::log_warning("run_restore: identity of {} not read: {}", restore_db_, db_engines::safe_pg_error_message(e));
  }
  jobs::unstage_database(job_id_, kept_entry_);
  kept_entry_.reset();
}

Run::~Run() {
  // A target still named as kept (the run ended before its copy was made)
  // is off the list with the run.
  if (!kept_entry_ || (pg_target_ && pg_target_->reached_create())) return;
  try {
    jobs::unstage_database(job_id_, kept_entry_);
  } catch (const std::exception& e) {
    core::log_warning("run_restore: staging list of job {} not updated: {}", job_id_, e.what());
  }
}

void Run::stopped_before_work() {
  stopped_ = true;
  const std::string msg = kCancelPrefix + untouched_sentence();
  status({{"message", msg}, {"running", false}, {"error", true}, {"cancel_requested", false}});
  jobs::task_status().append_log(msg);
  record_end_quietly("CANCELLED");
  audit_quietly("Restore cancelled: " + restore_db_ + " from file " + file_);
}

void Run::audit_quietly(const std::string& details) {
  try {
    audit(details, false);
  } catch (const std::exception& e) {
    core::log_error("run_restore: audit: {}", e.what());
  }
}

void Run::record_end(const char* history_status) {
  if (recorded_) return;
  recorded_ = true;
  const std::string& target = restore_db_.empty() ? db_ : restore_db_;
  count_on_job(target, history_status);
  jobs::log_history("Restore", target, file_, history_status, o_.user);
}

void Run::record_end_quietly(const char* history_status) {
  try {
    record_end(history_status);
  } catch (const std::exception& e) {
    core::log_error("run_restore: history: {}", e.what());
  }
}

void Run::count_on_job(const std::string& target, const std::string& history_status) {
  if (job_id_.empty()) return;
  const auto record = jobs::active_job(job_id_);
  if (!record) return;
  const auto count = [&](const char* key) {
    const json v = record->value(key, json());
    return v.is_number_integer() ? v.get<long long>() : 0LL;
  };
  const bool ok = history_status == "OK";
  const bool stop = history_status == "CANCELLED";
  const long long done = count("done") + 1;
  jobs::touch_job(job_id_, {.done = done,
                            .total = std::max(done, count("total")),
                            .ok = count("ok") + (ok ? 1 : 0),
                            .errors = count("errors") + (ok || stop ? 0 : 1)});
  // The run's result row: what it knows of the archive and of the data.
  json details = record->value("details", json::array());
  if (!details.is_array()) details = json::array();
  details.push_back(json{{"db", target},
                         {"status", history_status},
                         {"file", file_},
                         {"size_kb", size_kb_},
                         {"tables", tables_},
                         {"rows", rows_},
                         {"server_id", o_.server_id ? json(*o_.server_id) : json(nullptr)}});
  jobs::set_job_details(job_id_, details);
}

void Run::resolve_server_and_repository() {
  target_server_id_ = o_.server_id;
  named_server_ = o_.server_id.has_value();
  if (!target_server_id_) {
    if (o_.active_server_id) {
      target_server_id_ = o_.active_server_id;
    } else if (const auto active = appdb::active_server_id()) {
      target_server_id_ = static_cast<long long>(*active);
    }
  }
  // The run is that server's in every respect: it connects with its
  // record's address, login and engine, and names and records that server.
  o_.server_id = target_server_id_;
  if (o_.repository_id) repository_ = repo::RecordId(*o_.repository_id);
  else if (o_.active_repository_id) repository_ = repo::RecordId(*o_.active_repository_id);
  else repository_ = repo::RecordId(repo::effective_repository_id(repo::RecordId()));
}

bool Run::set_up() {
  // A named repository that is gone ends the run before anything is read.
  if (o_.repository_id) repo::require_named_repository(*o_.repository_id);
  restore_db_ = o_.target_db && !o_.target_db->empty() ? *o_.target_db : db_;
  resolve_server_and_repository();
  // Without a server the active one is meant: never the console's own
  // cluster.
  if (!target_server_id_) throw core::InvalidValueError(jobs::task_msg(appdb::kNoActiveServerKey));
  creds_ = svc_.get_server_credentials(*target_server_id_);
  if (!creds_) {
    throw core::InvalidValueError("Nie można załadować parametrów serwera id=" + std::to_string(*target_server_id_));
  }
  engine_ = core::ascii_lower(core::trim(creds_->engine));
  if (engine_.empty()) engine_ = "postgres";
  try {
    // The database named is the one restored: a name with blanks around it
    // is never trimmed into another database's.
    restore_db_ = validate_db_name_as_given(restore_db_, engine_);
  } catch (const core::InvalidValueError& e) {
    core::log_warning("run_restore: {}", e.what());
    early_end({{"message", kErrorPrefix + jobs::task_msg("Invalid database name.")},
               {"running", false},
               {"error", true},
               {"progress", 0}});
    return false;
  }
  try {
    restore_db_ = db_engines::assert_not_protected_db(restore_db_);
  } catch (const PreflightError& e) {
    core::log_error("run_restore preflight zablokował operację: [{}] {}", e.code(), e.message());
    early_end({{"message", kShieldPrefix + e.message()}, {"running", false}, {"error", true}, {"progress", 0}});
    audit("Restore blocked by preflight [" + e.code() + "]: " + e.message(), false);
    return false;
  }
  target_server_name_ = o_.server_id ? svc_.get_server_name(*o_.server_id)
                                     : std::optional<std::string>(jobs::task_msg("Default server"));
  repo_name_ = o_.repository_id ? svc_.get_repository_name(*o_.repository_id)
                                : std::optional<std::string>(kActiveRepositoryLabel);
  // Whether the target exists, and which database the server means by its
  // name: the claim below and every drop later name that database.
  existed_before_ = probe_existed_before();
  // One writing run per database: a second one is refused before it
  // changes anything.
  try {
    claim_key_ = jobs::server_claim_key(target_server_id_);
    claim_.emplace(claim_key_, restore_db_,
                   target_server_name_.value_or(o_.server_id ? "#" + std::to_string(*o_.server_id) : "?"));
  } catch (const jobs::TargetBusy& e) {
    core::log_warning("run_restore: {}", e.what());
    early_end(
        {{"message", std::string(kErrorPrefix) + e.what()}, {"running", false}, {"error", true}, {"progress", 0}});
    audit(std::string("Restore refused: ") + e.what(), false);
    return false;
  }
  const auto path_server = o_.source_server_id ? o_.source_server_id : o_.server_id;
  path_server_ = repo::RecordId(path_server);
  // A request that named no server may mean a backup kept at the
  // repository's top, where backups of the active server were written once.
  if (!named_server_ && !o_.source_server_id && (!o_.local_archive_path || o_.local_archive_path->empty()))
    path_server_ = backup_folder_server(db_, file_, path_server, repository_);
  source_server_name_ =
      path_server ? svc_.get_server_name(*path_server) : std::optional<std::string>(jobs::task_msg("Default server"));
  status({{"running", true},
          {"message", "🔄 " + jobs::task_msg("Restoring {db} from file {file}...", {{"db", restore_db_}, {"file", file_}})},
          {"error", false},
          {"progress", 0},
          {"log", json::array()},
          {"current_db", restore_db_},
          {"server_name", opt_text(target_server_name_)},
          {"repository_name", opt_text(repo_name_)},
          {"restore_db_existed_before", existed_before_},
          {"restore_db_name", restore_db_}});
  setup_connection();
  return true;
}

bool Run::checks_before_drop() {
  try {
    db_engines::assert_safe_filename(file_);
    db_engines::assert_backup_extension(file_);
    if (core::ends_with(core::ascii_lower(file_), ".ozk")) {
      std::string key = core::trim(o_.encryption_key_override.value_or(""));
      if (key.empty()) {
        try {
          key = core::trim(appdb::backup_encryption_key());
        } catch (const core::BackupKeyUnreadable&) {
          // Not missing: a new key would not read what was made under it.
          throw PreflightError("key_unreadable", jobs::task_msg(appdb::kBackupKeyUnreadableMessage));
        } catch (const core::RuntimeFailure&) {
          key.clear();
        }
      }
      if (key.empty())
        throw PreflightError("missing_key", "Odtwarzanie archiwum .ozk wymaga klucza szyfrowania (Fernet).");
    }
    if (!o_.local_archive_path || o_.local_archive_path->empty()) {
      const auto effective = repository_.to_int();
      bool present = false;
      if (effective && repo::get_repository_storage_type(*effective) == "s3") {
        // S3 keeps backups as objects: look the object up by its key.
        const auto cfg = repo::get_repository_s3_config(*effective);
        const auto rc = repo::get_repository_credentials(*effective);
        const std::string key = repo::s3_backup_key_holding(*effective, db_, file_, path_server_);
        const auto cut = key.rfind('/');
        const std::string folder = cut == std::string::npos ? std::string() : key.substr(0, cut);
        for (const auto& obj : repo::list_keys(cfg, rc.username.value_or(""), rc.password.value_or(""), folder))
          if (obj.key == key) present = true;
        if (!present) throw PreflightError("file_missing", "Plik archiwum nie istnieje: " + key);
      } else {
        repo::OptText user, password;
        if (auto ctx = repo::repo_access_context(repository_)) {
          user = ctx->username;
          password = ctx->password;
        }
        present = repo::r_exists(archive_path_, user, password);
        if (!present) throw PreflightError("file_missing", "Plik archiwum nie istnieje: " + archive_path_);
        // Only a regular file is read: a folder, a fifo or a device at the
        // backup's name is refused before it is opened.
        if (!repo::r_isfile(archive_path_, user, password))
          throw PreflightError("file_missing", "Plik nie istnieje: " + archive_path_);
      }
    }
  } catch (const PreflightError& e) {
    core::log_error("run_restore preflight (przed DROP) zablokował operację: [{}] {}", e.code(), e.message());
    early_end({{"message", kShieldPrefix + e.message()},
               {"running", false},
               {"error", true},
               {"progress", 0},
               {"cancel_requested", false}});
    audit("Restore blocked before DROP [" + e.code() + "]: " + e.message(), false);
    return false;
  }
  return true;
}

bool Run::prepare_target() {
  // The job's row names the database before anything is dropped, so a
  // process killed from here on leaves the job "interrupted", not nothing.
  const std::string job_id = jobs::thread_job_id();
  if (!job_id.empty()) jobs::persist_running_job_now(job_id, restore_db_);
  if (engine_ == "postgres") {
    // A new database is made as the backup recorded it.
    const auto recorded = [this]() -> std::optional<PgDatabaseAttributes> {
      if (const auto r = recorded_attributes()) {
        if (auto a = recorded_pg_attributes(*r))
          return without_code_settings(std::move(*a), [this](const std::string& text) { pg_target_->warn(text); });
      }
      return std::nullopt;
    };
    try {
      pg_target_->prepare(recorded);
    } catch (...) {
      // A CREATE that was not awaited may have made the database: the run's
      // end removes it through the entry it was staged with.
      reached_drop_ = pg_target_->reached_create();
      new_entry_ = pg_target_->new_entry();
      throw;
    }
    reached_drop_ = true;
    new_entry_ = pg_target_->new_entry();
  } else if (engine_ == "mssql" || engine_ == "mysql") {
    auto adapter = svc_.make_adapter(engine_, creds_);
    // A MySQL database keeps its character set and collation.
    std::optional<std::pair<std::string, std::string>> charset;
    try {
      charset = adapter->database_charset(restore_db_);
    } catch (const std::exception& e) {
      core::log_warning("run_restore: character set of {} not read: {}", restore_db_, e.what());
    }
    // A new MySQL database takes the character set the backup recorded.
    if (!charset && engine_ == "mysql") {
      if (const auto recorded = recorded_attributes()) charset = recorded_mysql_charset(*recorded);
    }
    if (!existed_before_) {
      new_entry_ = jobs::database_staging_entry(jobs::staged_server(target_server_id_, restore_creds_), restore_db_, "new");
      jobs::stage_database(job_id_, new_entry_);
    }
    // The last look for a stop before the DROP runs with it, under the
    // guard the stop request takes: a stop taken is never followed by it.
    // The target is dropped and filled again: it is on the job's list (its
    // row written) before that look, so that only the DROP holds the guard,
    // and a kill meanwhile is told.
    at_run_moment(RunMoment::before_drop);
    if (existed_before_) refill_.stage(job_id_, jobs::staged_server(target_server_id_, restore_creds_), restore_db_);
    std::vector<std::string> ended;
    if (jobs::stopped_instead_of([&] { ended = adapter->drop_database_ending_sessions(restore_db_); })) {
      if (existed_before_) refill_.withdraw();
      jobs::unstage_database(job_id_, new_entry_);
      new_entry_.reset();
      return false;
    }
    sessions_sentence_ = ended_sessions_sentence(restore_db_, std::move(ended));
    // Only a DROP that returned counts: one that failed left the target.
    reached_drop_ = true;
    if (existed_before_) refill_.mark_dropped();
    refilled_ = existed_before_ && existence_known_;
    bool made = false;
    if (charset) {
      try {
        adapter->create_database_with_charset(restore_db_, charset->first, charset->second);
        made = true;
      } catch (const std::exception& e) {
        // One this server does not know (a backup of a newer server): the
        // database is made with the server's defaults, and the log says so.
        const std::string text = restore_db_ + " created with the server's default character set: " + e.what();
        core::log_warning("run_restore: {}", text);
        jobs::task_status().append_log("⚠️ " + cut_chars(text, 300));
      }
    }
    if (!made) adapter->create_database(restore_db_);
    if (!existed_before_) mark_new_target(*adapter);
  } else {
    throw core::RuntimeFailure(jobs::task_msg("Restore target engine {engine} is not supported yet.",
                                              {{"engine", core::ascii_upper(engine_)}}));
  }
  status({{"progress", 50}});
  return true;
}

void Run::mark_new_target(RestoreTargetAdapter& adapter) {
  try {
    new_proof_ = adapter.mark_new_database(restore_db_);
    if (!new_proof_) throw core::RuntimeFailure("it is not there");
    jobs::note_database_identity(job_id_, new_entry_, *new_proof_);
  } catch (const std::exception& e) {
    new_proof_.reset();
    core::log_warning("Identity of database {} not read; a kill leaves it where it is: {}", restore_db_,
                      db_engines::safe_pg_error_message(e));
  }
}

// A server that gives no answer at once is not waited for: the database is
// dropped once it answers (its proof checked), the target claimed until
// then.
Run::NewTargetEnd Run::drop_new_or_defer() {
  if (auto probe = server_probe(restore_creds_);
      probe && new_entry_ && (*probe)(kCleanupProbeLimit, {}) == ServerSign::silent) {
    drop_leftover_once_server_answers(restore_creds_, job_id_, *new_entry_, held_claim());
    new_entry_.reset();
    return NewTargetEnd::deferred;
  }
  auto adapter = svc_.make_adapter(engine_, creds_);
  // Only the database the run made: one of that name made since, or one
  // whose proof the run could not make, stays.
  const auto there = adapter->database_proof(restore_db_);
  if (!there) return NewTargetEnd::dropped;
  if (!new_proof_ || new_proof_->empty() || *there != *new_proof_) {
    core::log_warning("run_restore: {} left: it is not known to be the one job {} made", restore_db_, job_id_);
    return NewTargetEnd::left;
  }
  adapter->drop_database(restore_db_);
  return NewTargetEnd::dropped;
}

void Run::remove_new_target(std::string& sentence, bool for_cancel) {
  try {
    if (engine_ == "postgres") {
      // A CREATE that was not awaited may have made nothing (its entry comes
      // off the list) or still be at work (its entry stays): the sentence
      // says which. Else the database goes while it has the identity the
      // entry recorded.
      if (!pg_target_->made()) {
        pg_target_->remove_made();
        new_entry_.reset();
        sentence = for_cancel
                       ? jobs::task_msg("Operation cancelled. Database {db} was not created.", {{"db", restore_db_}})
                       : std::string();
        return;
      }
      if (pg_target_->create_at_work()) {
        pg_target_->remove_made();
        const std::string& left = pg_target_->left_sentence();
        sentence = for_cancel ? jobs::task_msg("Operation cancelled.") + " " + left : left;
        return;
      }
      pg_target_->drop_or_defer(restore_db_, new_entry_);
    } else {
      switch (drop_new_or_defer()) {
        case NewTargetEnd::deferred: {
          const std::string stays = jobs::task_msg(
              "Database {db} stays on the list to be removed once its server answers.", {{"db", restore_db_}});
          sentence = for_cancel ? jobs::task_msg("Operation cancelled.") + " " + stays : stays;
          return;
        }
        case NewTargetEnd::left: {
          jobs::unstage_database(job_id_, new_entry_);
          const std::string left = jobs::task_msg("Left database {db}: it is not known to be the one the run made.",
                                                  {{"db", restore_db_}});
          sentence = for_cancel ? jobs::task_msg("Operation cancelled.") + " " + left : left;
          return;
        }
        case NewTargetEnd::dropped:
          break;
      }
    }
    jobs::unstage_database(job_id_, new_entry_);
    removed_new_ = true;
    sentence = for_cancel ? jobs::task_msg("Operation cancelled. Incomplete database {db} removed (was new).",
                                           {{"db", restore_db_}})
                          : jobs::task_msg("Removed incomplete database {db} (was new).", {{"db", restore_db_}});
  } catch (const NotTheRunsDatabase& e) {
    jobs::unstage_database(job_id_, new_entry_);
    sentence = for_cancel ? jobs::task_msg("Operation cancelled.") + " " + e.what() : e.what();
  } catch (const std::exception& e) {
    sentence = for_cancel ? jobs::task_msg("Operation cancelled. Database {db} may be damaged.", {{"db", restore_db_}})
                          : jobs::task_msg("Error cleaning up database {db}: {details}",
                                           {{"db", restore_db_}, {"details", e.what()}});
  }
}

}  // namespace

namespace {

// How long the deferred drop waits for the database's identity.
constexpr std::chrono::milliseconds kDeferredIdentityLimit{15000};

// Set once the process ends (trivially destroyed: safe to read to the last).
std::atomic<bool> g_process_ending{false};

}  // namespace

void end_deferred_drops() { g_process_ending = true; }

// The thread holds copies of what it needs.
void drop_once_server_answers(db_engines::PgParams params, std::vector<std::string> psql_base,
                              std::map<std::string, std::string> env, std::string name, std::string job_id,
                              std::optional<json> entry, std::shared_ptr<jobs::TargetClaim> claim) {
  // The claim goes with the thread's end, whichever way it ends.
  std::thread([params = std::move(params), psql_base = std::move(psql_base), env = std::move(env),
               name = std::move(name), job_id = std::move(job_id), entry = std::move(entry),
               claim = std::move(claim)] {
    // No stop waits on this thread: each try gives the server the watch's
    // time to answer, so that a distant one is dropped at the first.
    const auto until = std::chrono::steady_clock::now() + kDeferredDropLimit;
    while (!g_process_ending && probe_server(params, kWatchProbeLimit) == ServerSign::silent) {
      if (std::chrono::steady_clock::now() >= until) {
        core::log_warning("run_restore: {} left on the staging list of job {}: its server still gives no answer",
                          name, job_id);
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (g_process_ending) return;
    try {
      // Only the database the run made: one of that name made since (a
      // later run's), or one whose identity the run did not read, stays.
      const auto there = appdb::query_within(params, jobs::kPgDatabaseIdentityQuery, {name}, kDeferredIdentityLimit);
      const auto leftover = entry ? jobs::parse_database_leftover(*entry) : std::nullopt;
      const std::string recorded = leftover ? leftover->identity : std::string();
      if (there.rows() == 0 || !there.at(0, 0)) {
        core::log_info("run_restore: {} was gone once its server answered again", name);
      } else if (recorded.empty() || *there.at(0, 0) != recorded) {
        core::log_warning("run_restore: {} left: it is not known to be the one job {} made", name, job_id);
        jobs::add_to_ended_job_message(
            job_id, jobs::task_msg("Left database {db}: it is not known to be the one the run made.", {{"db", name}}));
      } else {
        drop_database_with_psql(psql_base, env, name);
        core::log_info("run_restore: {} dropped once its server answered again", name);
        // The job's message said what was known when it ended; it tells the
        // end of its database too.
        jobs::add_to_ended_job_message(
            job_id, jobs::task_msg("Database {db} was removed once its server answered again.", {{"db", name}}));
      }
      jobs::unstage_database(job_id, entry);
    } catch (const std::exception& e) {
      core::log_warning("run_restore: {} left on the staging list of job {}: {}", name, job_id, e.what());
    }
  }).detach();
}

namespace {

// One try of a deferred drop once the server answers; false while the
// database stays to be tried again.
bool settle_deferred_leftover(const std::string& job_id, const json& entry) {
  const auto leftover = jobs::parse_database_leftover(entry);
  if (!leftover) {
    core::log_warning("run_restore: a staging entry of job {} not understood; left alone", job_id);
    return true;
  }
  const jobs::LeftoverOutcome out = jobs::remove_database_leftover(*leftover, {job_id, std::nullopt});
  switch (out.end) {
    case jobs::LeftoverEnd::failed:
      return false;
    case jobs::LeftoverEnd::dropped:
      core::log_info("run_restore: {} dropped once its server answered again", leftover->database);
      jobs::add_to_ended_job_message(
          job_id, jobs::task_msg("Database {db} was removed once its server answered again.",
                                 {{"db", leftover->database}}));
      break;
    case jobs::LeftoverEnd::absent:
      core::log_info("run_restore: {} was gone once its server answered again", leftover->database);
      break;
    case jobs::LeftoverEnd::left:
    case jobs::LeftoverEnd::refused:
      if (!out.sentence.empty()) jobs::add_to_ended_job_message(job_id, core::trim(out.sentence));
      break;
  }
  jobs::unstage_database(job_id, entry);
  return true;
}

}  // namespace

void drop_leftover_once_server_answers(ServerCredentials creds, std::string job_id, json entry,
                                       std::shared_ptr<jobs::TargetClaim> claim) {
  std::thread([creds = std::move(creds), job_id = std::move(job_id), entry = std::move(entry),
               claim = std::move(claim)] {
    const auto probe = server_probe(creds);
    const auto until = std::chrono::steady_clock::now() + kDeferredDropLimit;
    while (!g_process_ending) {
      const bool answers = !probe || (*probe)(kWatchProbeLimit, {}) != ServerSign::silent;
      try {
        if (answers && !g_process_ending && settle_deferred_leftover(job_id, entry)) return;
      } catch (const std::exception& e) {
        core::log_warning("run_restore: a database of job {} not settled yet: {}", job_id, e.what());
      }
      if (std::chrono::steady_clock::now() >= until) {
        core::log_warning("run_restore: a database stays on the staging list of job {}: its server still gives no "
                          "answer",
                          job_id);
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(answers ? 5 : 1));
    }
  }).detach();
}

namespace {

std::shared_ptr<jobs::TargetClaim> Run::held_claim() const {
  if (!claim_) return nullptr;
  return jobs::keep_target_claim(claim_key_, restore_db_, target_server_name_.value_or("?"),
                                 job_id_);
}

bool Run::target_known_gone() const {
  try {
    return appdb::query_within(maintenance_params(restore_creds_),
                               "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", {restore_db_},
                               kCleanupProbeLimit)
        .empty();
  } catch (const std::exception&) {
    return false;  // no answer: nothing is known of it
  }
}

int Run::import_postgres(const std::string& sql_path) {
  auto argv = psql_base(import_db());
  for (const char* a : {"-v", "ON_ERROR_STOP=1"}) argv.emplace_back(a);
  for (auto& a : psql_stdin_script_arguments()) argv.push_back(std::move(a));
  core::ProcessOptions po;
  po.argv = argv;
  db_engines::set_child_environment(po, pg_env());
  po.stdin_from = core::Redirect::pipe();
  po.stdout_to = core::Redirect::pipe();
  po.stderr_to = core::Redirect::pipe();
  core::Process proc(po);
  // The bytes handed to psql move the import band. The band and the file
  // outlive the feed, whose thread reads through them until it is joined.
  BandProgress band = import_band();
  std::shared_ptr<std::FILE> file;
  if (!stream_) {
    std::FILE* f = std::fopen(sql_path.c_str(), "rbe");
    if (f == nullptr) throw core::os_error_from_errno("Nie można odczytać pliku SQL " + sql_path);
    file.reset(f, [](std::FILE* opened) { std::fclose(opened); });
  }
  std::optional<PsqlScriptFeed> feed;
  bool in_import = false;  // read and written by the feed's thread only
  feed.emplace(
      proc,
      [stream = stream_.get(), file, &band, &sql_path, &in_import](char* buffer, std::size_t size) -> std::size_t {
        std::size_t got = 0;
        if (stream) {
          got = stream->read(buffer, size);
        } else {
          got = std::fread(buffer, 1, size, file.get());
          if (got == 0 && std::ferror(file.get()))
            throw core::os_error_from_errno("Nie można odczytać pliku SQL " + sql_path);
        }
        band.add(got);
        if (got > 0 && !in_import) {
          in_import = true;
          at_run_moment(RunMoment::in_import);
        }
        // The whole script is out; while the server ends its work, the
        // fonts of the report that follows are read.
        if (got == 0) reports::start_report_fonts();
        return got;
      },
      script_rules());
  // The server is watched while psql works: one that gives no sign of life
  // for the watch's silence ends the import, and the run names it.
  const ServerWatch watch(maintenance_params(restore_creds_), stop_check_);
  const bool verbose = appdb::is_verbose_logging();
  const bool ended = detail::read_lines(
      proc.stdout_fd(),
      [&](const std::string& raw) {
        const std::string line = core::trim(raw);
        if (line.empty()) return;
        if (says_no_space(line)) no_space_ = true;
        jobs::task_status().append_log(cut300(line));
        if (verbose) appdb::log_debug("[" + db_ + "] " + line);
      },
      [&] { return cancel_requested() || watch.silent(); }, proc.stderr_fd());
  if (!ended) {
    // A stop, or a server gone silent, ends the client and the decoder
    // together.
    proc.terminate(std::chrono::duration_cast<std::chrono::milliseconds>(kImportTerminateGrace));
    if (stream_) stream_->stop();
    if (!cancel_requested() && watch.silent())
      throw core::RuntimeFailure(silent_server_failure(server_label(), watch.times()));
    return -1;
  }
  // A psql that ended early leaves the feed to its next write, which fails
  // quietly: the exit code says why.
  const auto rc = proc.wait();
  feed->finish();
  return rc.value_or(-1);
}

void Run::import_adapter(const std::string& sql_path) {
  auto adapter = svc_.make_adapter(engine_, creds_);
  adapter->set_import_source_database(db_);
  // A file's import moves the band by the client's own percent, a stream's
  // by the bytes handed to the client.
  // Read and written by the client's callbacks only, one at a time.
  bool in_import = false;
  const auto entering = [&in_import] {
    if (in_import) return;
    in_import = true;
    at_run_moment(RunMoment::in_import);
  };
  const db_engines::ProgressCallback progress = [this, &entering](double percent, const std::string& message) {
    if (!stream_) entering();
    if (!message.empty() && percent >= 100 && refill_.dropped()) {
      import_end_line_ = cut300(message);
    } else if (!message.empty()) {
      jobs::task_status().append_log(cut300(message));
    }
    if (!stream_ && std::isfinite(percent) && percent > 0) {
      const double share = std::min(100.0, percent) / 100.0;
      show_progress(kImportFrom + static_cast<int>(std::floor((kImportTo - kImportFrom) * share)));
    }
  };
  if (stream_) {
    BandProgress band = import_band();
    // A stop is a read error of the script: the client is ended with it.
    adapter->execute_sql_stream(
        restore_db_,
        [this, stream = stream_.get(), &band, &entering](char* buffer, std::size_t size) {
          if (cancel_requested()) throw jobs::BackupCancelled("cancelled during the import");
          const std::size_t got = stream->read(buffer, size);
          band.add(got);
          if (got > 0) entering();
          return got;
        },
        progress);
    stream_->stop();
    return;
  }
  adapter->execute_sql_file(restore_db_, sql_path, progress, true);
}

// The key an archive is opened with first: the caller's, else the backup key.
std::string Run::archive_key() const {
  std::string key = core::trim(o_.encryption_key_override.value_or(""));
  if (key.empty()) key = core::trim(appdb::backup_encryption_key());
  if (key.empty()) throw core::InvalidValueError("Przywracanie .ozk wymaga klucza szyfrowania (Fernet).");
  return key;
}

// A database that exists is dropped only for a script that its client
// would run whole: the archive is read once through the guard (psql's, or
// the MySQL client's check), its output dropped, before the target is
// touched (a new database is removed on a refusal). A MySQL archive is
// always read so, since its client would run what precedes a refusal.
void Run::assert_archive_script_safe() {
  const std::string key = archive_key();
  PsqlScriptGuard guard(script_rules(), fresh_restrict_key());
  db_engines::MysqlScriptCheck mysql_check(jobs::task_status().get_string("lang"));
  const bool mysql = engine_ == "mysql";
  std::string passed;
  archive::ReaderTuning tuning;
  tuning.temp_dir = staging_->dir();
  tuning.should_stop = stop_check_;
  const archive::SqlSink sink = [&](const std::uint8_t* p, std::size_t n) {
    if (cancel_requested()) throw jobs::BackupCancelled("cancelled during the script check");
    const std::string_view piece(reinterpret_cast<const char*>(p), n);
    if (mysql) {
      mysql_check.feed(piece);
      return;
    }
    passed.clear();
    guard.feed(piece, passed);
  };
  if (payload_) {
    archive::detail::stream_decrypted(*payload_, sink, tuning, 0, {});
  } else {
    appdb::stream_archive_trying_keys(local_archive_, appdb::backup_key_candidates_after(key), sink, tuning, 0, {});
  }
  if (mysql) {
    mysql_check.finish();
    return;
  }
  passed.clear();
  guard.finish(passed);
}

void Run::open_sql_stream() {
  const std::string key = archive_key();
  // A new database is made as the dump's last line recorded it: the end of
  // the SQL is read first (from the archive's last blocks only).
  const std::size_t tail_bytes = existed_before_ ? 0 : kRecordedAttributesMax;
  if (payload_) {
    // The payload lives as long as the run from here on.
    payload_blocks_.hold(payload_->payload_file());
    stream_ = std::make_unique<SqlArchiveStream>(payload_, tail_bytes);
  } else {
    stream_ = std::make_unique<SqlArchiveStream>(local_archive_, appdb::backup_key_candidates_after(key),
                                                 staging_->dir(), tail_bytes);
  }
  if (auto tail = stream_->wait_ready()) {
    streamed_attributes_ = recorded_attributes_from_tail(std::move(*tail), stream_->tail_is_whole());
  }
}

// A repository archive is decrypted as it downloads, into the run's private
// payload file: no copy of the archive is made, and every record has
// authenticated before any SQL is read from it. A stop ends the download.
void Run::decrypt_from_repository() {
  const std::string key = archive_key();
  const repo::RecordId repository_id = repository_;
  const auto effective = repository_.to_int();
  const bool s3 = effective && repo::get_repository_storage_type(*effective) == "s3";
  const auto should_stop = [this] { return cancel_requested(); };
  bool sized = false;
  const appdb::ArchiveSourceOpener open = [&]() {
    auto source = svc_.open_backup_source(db_, file_, path_server_, repository_id, should_stop);
    if (!sized) {
      const auto kb = static_cast<long long>(source->size() / 1024);
      size_kb_ = s3 ? std::max<long long>(1, kb) : kb;
      sized = true;
    }
    // The bytes read of the archive move the download band.
    return std::unique_ptr<archive::ArchiveSource>(
        std::make_unique<CountedSource>(std::move(source), [this](int p) { show_progress(p); }));
  };
  archive::ReaderTuning tuning;
  tuning.temp_dir = staging_->dir();
  payload_ = std::make_shared<archive::detail::DecryptedArchive>(
      appdb::decrypt_archive_trying_keys(open, appdb::backup_key_candidates_after(key), tuning));
}

std::optional<RestoreResult> Run::guarded() {
  // However the run ends, its decoder ends with it.
  struct StreamEnd {
    std::unique_ptr<SqlArchiveStream>& stream;
    ~StreamEnd() { stream.reset(); }
  } stream_end{stream_};
  // An import that ended well while a cancel was asked for counts as done;
  // the cancel stays set for a caller that restores several databases.
  bool keep_cancel = false;
  try {
    staging_ = std::make_unique<PrivateStaging>();
    // The run folder (decrypted payload, plain SQL) is on the job's staging
    // list: the sweep that closes a killed run's job removes it.
    if (!job_id_.empty()) jobs::add_job_staging_file(job_id_, staging_->dir().string());
    if (cancel_requested()) {
      stopped_before_work();
      return std::nullopt;
    }
    if (!checks_before_drop()) return std::nullopt;
    if (engine_ == "postgres")
      pg_target_.emplace(PgTargetServer{restore_creds_, target_server_id_, target_server_name_.value_or(""), psql_},
                         restore_db_, existed_before_, job_id_, stop_check_, "run_restore");
    if (pg_target_) pg_target_->hold_claim_with([this] { return held_claim(); });
    read_kept_target();
    core::log_info("Rozpoczynam przywracanie bazy {} z pliku {}", restore_db_, file_);
    status({{"progress", 10}});
    const bool caller_file = o_.local_archive_path && !o_.local_archive_path->empty();
    if (caller_file) {
      local_archive_ = *o_.local_archive_path;
      std::error_code ec;
      size_kb_ = fs::is_regular_file(local_archive_, ec)
                     ? std::max<long long>(1, static_cast<long long>(fs::file_size(local_archive_, ec) / 1024))
                     : 0;
    }
    const bool archive = core::ends_with(core::ascii_lower(core::trim(file_)), ".ozk");
    // Before anything is downloaded: an archive goes into psql only in
    // restricted mode.
    if (archive && engine_ == "postgres") assert_psql_restrict_supported(psql_);
    try {
      if (caller_file) {
        db_engines::assert_backup_file_present(local_archive_, 1);
      } else if (archive) {
        decrypt_from_repository();
      } else {
        std::tie(local_archive_, size_kb_) = materialize_backup_archive(db_, file_, path_server_, repository_,
                                                                        staging_->dir());
        db_engines::assert_backup_file_present(local_archive_, 1);
      }
    } catch (const BackupReadStopped&) {
      stopped_before_work();
      return std::nullopt;
    } catch (const PreflightError& e) {
      core::log_error("run_restore preflight lokalnego archiwum: [{}] {}", e.code(), e.message());
      early_end({{"message", kShieldPrefix + e.message()},
                 {"running", false},
                 {"error", true},
                 {"progress", 0},
                 {"cancel_requested", false}});
      audit("Restore blocked before DROP [" + e.code() + "]: " + e.message(), false);
      return std::nullopt;
    }
    // A wrong key or a damaged archive must leave the target as it is: an
    // archive streams into psql, and its decoding has authenticated the
    // archive before the target is touched; other files are unpacked first.
    if (archive && engine_ == "postgres") {
      if (existed_before_) assert_archive_script_safe();
      open_sql_stream();
    } else if (archive && engine_ == "mysql" && svc_.make_adapter(engine_, creds_)->takes_sql_stream()) {
      // The MySQL client runs each statement as it comes, in any database
      // the script names: the whole archive is checked first, new target
      // or not.
      assert_archive_script_safe();
      open_sql_stream();
    } else if (payload_) {
      sql_path_ = extract_sql_from_payload(std::move(*payload_), staging_->dir());
      payload_.reset();
    } else {
      sql_path_ = extract_sql_from_backup_file(file_, local_archive_, o_.encryption_key_override, staging_->dir());
      if (engine_ == "postgres") {
        assert_psql_script_safe(sql_path_, script_rules());
        assert_psql_restrict_supported(psql_);
      } else if (engine_ == "mysql") {
        db_engines::assert_mysql_script_safe(sql_path_, jobs::task_status().get_string("lang"));
      }
    }
    status({{"progress", 30}});
    if (cancel_requested()) {
      stopped_before_work();
      return std::nullopt;
    }
    if (!prepare_target()) {
      stopped_before_work();
      return std::nullopt;
    }
    const std::string sql_file = stream_ ? fs::path(file_).filename().string() : fs::path(sql_path_).filename().string();
    const std::string msg = "📥 " + jobs::task_msg("Importing SQL file: {file}", {{"file", sql_file}});
    status({{"progress", 70}, {"message", msg}});
    jobs::task_status().set_log(json::array({cut300(msg)}));
    at_run_moment(RunMoment::before_import);
    if (cancel_requested()) {
      stop_end();
      return std::nullopt;
    }
    int import_rc = 0;
    if (engine_ == "postgres") {
      import_rc = import_postgres(sql_path_);
    } else {
      import_adapter(sql_path_);
      if (refill_.dropped() && !pass_import_end()) {
        stop_end();
        return std::nullopt;
      }
    }
    if (import_rc != 0 && cancel_requested()) {
      stop_end();
      return std::nullopt;
    }
    if (import_rc != 0) throw core::RuntimeFailure("Import SQL zakończył się kodem " + std::to_string(import_rc));
    at_run_moment(RunMoment::before_swap);
    if (swaps()) {
      // The last look for a stop, under the guard the stop request takes:
      // one that comes later is told as too late, while the swap runs as
      // one that may still fail and leave the target as it was.
      if (jobs::stop_before_point_of_no_return(
              jobs::task_msg("The stop came while database {db} was being replaced.", {{"db", restore_db_}}))) {
        stop_end();
        return std::nullopt;
      }
      pg_target_->swap_into_target(warnings_);
      jobs::passed_point_of_no_return(
          jobs::task_msg("The stop came after database {db} was replaced.", {{"db", restore_db_}}));
      at_run_moment(RunMoment::after_swap);
    } else if (refill_.filled()) {
      // A target dropped and filled again passed its point of no return as
      // its import returned.
      at_run_moment(RunMoment::after_swap);
    } else if (!existed_before_ && reached_drop_) {
      // A new database holds all its data now: the last look for a stop
      // (which removes it); one that comes later is told as too late.
      if (jobs::stop_before_point_of_no_return(
              jobs::task_msg("The stop came after database {db} was created.", {{"db", restore_db_}}))) {
        stop_end();
        return std::nullopt;
      }
      at_run_moment(RunMoment::after_swap);
    }
    data_in_ = true;
    // A new database holds its data now and stays: off the staging list
    // before the report, which may take a while.
    // A target filled again stays on the list, marked filled, until the
    // run's final row is written: a kill before then is told what it holds.
    warnings_.attempt("The run's record was not completed: {details}",
                      [&] { jobs::unstage_database(job_id_, new_entry_); });
    keep_cancel = cancel_requested();
    try {
      std::optional<ServerCredentials> inv_creds = creds_;
      if (!inv_creds) inv_creds = restore_creds_;
      std::tie(tables_, rows_) = svc_.inventory_report_cells(engine_, inv_creds, restore_db_);
    } catch (const std::exception& e) {
      core::log_warning("restore inventory {}: {}", restore_db_, e.what());
      tables_ = rows_ = "-";
    }
  } catch (const std::exception& e) {
    // Past the point of no return a failure is a warning of a finished run.
    if (data_in_ || replaced()) {
      warnings_.add("The run's record was not completed: {details}", e.what());
      return success_end(cancel_requested());
    }
    // A step cut short by a stop (a wait for the server, a read, the
    // client) ends the run as stopped, not as failed.
    if (cancel_requested()) {
      stop_end();
    } else {
      failure_end(e.what());
    }
    return std::nullopt;
  }
  // Outside the guarded steps: nothing the end does can reach the failure
  // end, which would remove what was restored.
  return success_end(keep_cancel);
}

bool Run::pass_import_end() {
  // Whether the target existed is known unless its probe failed: the stop
  // is then told as what the run surely did.
  const char* late = existence_known_ ? "The stop came after database {db} was replaced."
                                      : "The stop came after database {db} was restored.";
  const bool stopped = refill_.pass_import_end(
      jobs::task_msg(late, {{"db", restore_db_}}), import_end_line_,
      [this](const std::string& e) { warnings_.add("The run's record was not completed: {details}", e); });
  data_in_ = !stopped;
  return !stopped;
}

void Run::stop_end() {
  stopped_ = true;
  std::string sentence;
  if (swaps() && reached_drop_ && !replaced()) {
    // The import went into a scratch copy: the target was never touched.
    const bool none_left = pg_target_->remove_made();
    sentence = existence_known_ && !target_known_gone()
                   ? jobs::task_msg("Operation cancelled. Database {db} is unchanged.", {{"db", restore_db_}})
                   : jobs::task_msg("Operation stopped.");
    if (!none_left && !pg_target_->left_sentence().empty()) sentence += " " + pg_target_->left_sentence();
  } else if (!reached_drop_) {
    sentence = untouched_sentence();
  } else if (!existed_before_) {
    remove_new_target(sentence, true);
  } else if (refill_.filled()) {
    // Taken as the import returned: the target holds the whole backup.
    sentence = jobs::task_msg("Operation cancelled.") + " " + refill_.end_sentence(restore_creds_);
  } else {
    sentence = jobs::task_msg("Operation cancelled. Database {db} may be damaged.", {{"db", restore_db_}});
    if (engine_ != "postgres") sentence += " " + refill_.end_sentence(restore_creds_);
  }
  const std::string msg = kCancelPrefix + sentence;
  core::log_warning("[{}] {}", log_time(), msg);
  status({{"message", msg}, {"running", false}, {"error", true}, {"cancel_requested", false}});
  jobs::task_status().append_log(msg);
  record_end_quietly("CANCELLED");
  audit_quietly("Restore cancelled: " + restore_db_ + " from file " + file_);
}

void Run::report(const std::vector<json>& row, const std::string& subject, const std::string& body,
                 const json& meta) {
  OperationReportRequest r;
  r.operation_type = "restore";
  r.lang = report_language();
  r.title = config::get_text(r.lang, "Restore report title", {{"db", restore_db_}});
  r.user = o_.user;
  r.csv_headers = restore_report_headers(r.lang);
  r.csv_rows = {row};
  r.server_id = o_.server_id;
  r.repository_id = o_.repository_id;
  r.send_email_report = o_.send_email_report;
  r.send_gotify_report = o_.send_gotify_report;
  r.email_subject = subject;
  r.email_body = body;
  r.metadata = meta;
  r.filename_stem = "restore_" + restore_db_;
  std::string email_error, gotify_error;
  warnings_.attempt("The report was not completed: {details}", [&] {
    const auto written = svc_.finalize_operation_report(r);
    if (written && written->is_object()) email_error = written->value("email_error", "");
    if (written && written->is_object()) gotify_error = written->value("gotify_error", "");
  });
  if (!email_error.empty()) warnings_.add("The report e-mail was not sent: {details}", email_error);
  if (!gotify_error.empty()) warnings_.add("The Gotify report was not sent: {details}", gotify_error);
}

RestoreResult Run::success_end(bool keep_cancel) {
  // The data is in: every step below can only warn.
  if (o_.local_archive_path && !o_.local_archive_path->empty()) {
    warnings_.attempt("A file of the run was not removed: {details}", [&] {
      std::error_code ec;
      if (!fs::remove(local_archive_, ec) && ec && ec != std::errc::no_such_file_or_directory)
        throw core::OsError("Nie można usunąć " + local_archive_ + ": " + ec.message(), ec.value());
    });
  }
  const double elapsed =
      std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * 100.0) / 100.0;
  const std::string elapsed_text = restore_seconds_text(elapsed);
  std::string summary =
      "✅ " + jobs::task_msg("Restored {db} from {file} in {elapsed} s.",
                            {{"db", restore_db_}, {"file", file_}, {"elapsed", elapsed_text}});
  if (replaced() || refilled_) summary += " " + jobs::task_msg("Database {db} replaced.", {{"db", restore_db_}});
  if (replaced() && !pg_target_->sessions_sentence().empty())
    summary += " " + pg_target_->sessions_sentence();
  else if (!sessions_sentence_.empty())
    summary += " " + sessions_sentence_;
  // A stop that came past the run's last look is told what the run did.
  if (const auto late = jobs::stop_refused_as_too_late()) summary += " " + *late;
  core::log_info("[{}] {}", log_time(), summary);
  warnings_.attempt("The history line was not written: {details}", [&] { record_end("OK"); });
  warnings_.attempt("The audit line was not written: {details}", [&] {
    audit("Restore completed: " + restore_db_ + " from file " + file_ + ", time: " + elapsed_text + "s", true);
  });
  const std::string lang = report_language();
  const std::vector<json> row = {opt_text(repo_name_), opt_text(source_server_name_), opt_text(target_server_name_),
                                 db_, restore_db_, file_, size_kb_, elapsed_text + " s", tables_, rows_, "OK"};
  const std::string stamp = reports::report_timestamp_now();
  report(row, config::get_text(lang, "Report subject restore", {{"db", restore_db_}, {"timestamp", stamp}}),
         config::get_text(lang, "Report body restore ok",
                          {{"repo", repo_name_.value_or("None")},
                           {"source", source_server_name_.value_or("None")},
                           {"target", target_server_name_.value_or("None")},
                           {"source_db", db_},
                           {"target_db", restore_db_},
                           {"file", file_},
                           {"size_kb", std::to_string(size_kb_)},
                           {"elapsed", elapsed_text}}),
         json{{"source_db", db_},
              {"target_db", restore_db_},
              {"file", file_},
              {"elapsed_sec", elapsed},
              {"tables", tables_},
              {"rows", rows_}});
  // The final line names what failed after the data was in, and a stop
  // that came too late after the summary was written.
  const std::string final_msg = warnings_.after(jobs::with_late_stop(summary));
  json upd = {{"message", final_msg}, {"running", false}, {"error", false}, {"progress", 100}};
  if (!keep_cancel) upd["cancel_requested"] = false;
  try {
    status(upd);
    jobs::task_status().append_log(final_msg);
  } catch (const std::exception& e) {
    core::log_error("run_restore: status: {}", e.what());
  }
  at_run_moment(RunMoment::after_end);
  if (refill_.attempted()) {
    // The row holds the final message before the refilled target leaves its
    // list: a kill at any moment after the import's end tells the target
    // filled again, by its entry or by the row's message.
    try {
      if (!job_id_.empty()) jobs::persist_running_job_now(job_id_, restore_db_);
      refill_.settle();
    } catch (const std::exception& e) {
      core::log_warning("run_restore: the staging list of {} not updated: {}", job_id_, e.what());
    }
  }
  RestoreResult r;
  r.repo_name = repo_name_;
  r.source_server_name = source_server_name_;
  r.target_server_name = target_server_name_;
  r.source_db = db_;
  r.target_db = restore_db_;
  r.file = file_;
  r.size_kb = size_kb_;
  r.elapsed_sec = elapsed;
  r.tables = tables_;
  r.rows = rows_;
  return r;
}

void Run::failure_end(const std::string& error_text) {
  std::string msg = kErrorPrefix + jobs::task_msg("Restore error: {details}", {{"details", error_text}});
  core::log_error("[{}] {}", log_time(), msg);
  // Only a database that this run created, and only once it has reached
  // the drop; an earlier failure has touched nothing.
  if (swaps() && !replaced()) {
    // The target was never touched: only the scratch copy goes.
    if (says_no_space(error_text)) no_space_ = true;
    const bool none_left = pg_target_->remove_made();
    if (no_space_) msg += " " + jobs::task_msg("The server has no space for the restored copy next to {db}.",
                                               {{"db", restore_db_}});
    if (existence_known_ && !pg_target_->replacement_unknown() && !target_known_gone())
      msg += " " + jobs::task_msg("Database {db} is unchanged.", {{"db", restore_db_}});
    if (!none_left && !pg_target_->left_sentence().empty()) msg += " " + pg_target_->left_sentence();
  } else if (!existed_before_ && (engine_ == "postgres" ? pg_target_ && pg_target_->made() : reached_drop_)) {
    std::string sentence;
    remove_new_target(sentence, false);
    msg += " " + sentence;
  } else if (existed_before_ && refill_.attempted() && engine_ != "postgres") {
    // Dropped and incomplete only once its DROP returned.
    msg += " " + refill_.end_sentence(restore_creds_);
  }
  status({{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}});
  jobs::task_status().append_log(msg);
  record_end_quietly("ERROR");
  audit_quietly("Restore error " + restore_db_ + " from file " + file_ + ": " + error_text);
  const std::string lang = report_language();
  const std::vector<json> row = {opt_text(repo_name_), opt_text(source_server_name_), opt_text(target_server_name_),
                                 db_, restore_db_, file_, size_kb_, "-", "-", "-", "Błąd: " + error_text};
  const std::string stamp = reports::report_timestamp_now();
  report(row, config::get_text(lang, "Report subject restore error", {{"db", restore_db_}, {"timestamp", stamp}}),
         config::get_text(lang, "Report body restore error",
                          {{"repo", repo_name_.value_or("None")},
                           {"source", source_server_name_.value_or("None")},
                           {"target", target_server_name_.value_or("None")},
                           {"source_db", db_},
                           {"target_db", restore_db_},
                           {"file", file_},
                           {"size_kb", std::to_string(size_kb_)},
                           {"err", error_text}}),
         json{{"source_db", db_}, {"target_db", restore_db_}, {"file", file_}, {"error", error_text}});
}

}  // namespace

std::optional<std::string> RestoreTargetAdapter::database_named(const std::string& name) {
  return db_engines::database_named_by(name, list_databases(), false);
}

std::optional<std::string> RestoreTargetAdapter::mark_new_database(const std::string&) {
  throw core::RuntimeFailure("this target keeps no proof of the databases a run makes");
}

std::optional<std::string> RestoreTargetAdapter::database_proof(const std::string&) {
  throw core::RuntimeFailure("this target keeps no proof of the databases a run makes");
}

std::unique_ptr<RestoreTargetAdapter> mssql_restore_target(const ServerCredentials& creds,
                                                           db_engines::odbc::Driver& driver, core::Clock& clock,
                                                           std::function<void(double seconds)> sleep) {
  return std::make_unique<EngineTarget<db_engines::MssqlAdapter>>(creds, driver, clock, std::move(sleep));
}

RestoreServices& restore_services() {
  static RestoreServices s = real_services();
  return s;
}

void reset_restore_services() {
  std::lock_guard lock(services_mutex());
  restore_services() = real_services();
}

fs::path restore_temp_dir() { return config::app_temp_root() / "restore"; }

std::optional<RestoreResult> run_restore(const std::string& db, const std::string& file,
                                         const RestoreOptions& options) {
  return run_restore_with_end(db, file, options).result;
}

RestoreEnd run_restore_with_end(const std::string& db, const std::string& file, const RestoreOptions& options) {
  repo::RepoThreadScope repo_scope;
  Run run(db, file, options);
  return run.end(run.execute());
}

namespace detail {

bool read_lines(int fd, const std::function<void(const std::string&)>& on_line,
                const std::function<bool()>& should_stop, int fd2) {
  struct Stream {
    int fd;
    std::string line;
    bool overflow = false;
    bool open = true;
  };
  std::vector<Stream> streams;
  if (fd >= 0) streams.push_back(Stream{fd, {}, false, true});
  if (fd2 >= 0) streams.push_back(Stream{fd2, {}, false, true});
  char buffer[65536];
  auto emit = [&](Stream& s) {
    std::string text;
    text.reserve(s.line.size());
    // Undecodable bytes are dropped.
    std::size_t i = 0;
    const std::string& in = s.line;
    while (i < in.size()) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > in.size() || !core::is_valid_utf8(std::string_view(in).substr(i, len))) {
        ++i;
        continue;
      }
      text.append(in, i, len);
      i += len;
    }
    s.line.clear();
    s.overflow = false;
    if (should_stop()) return false;
    on_line(text);
    return true;
  };
  for (;;) {
    std::vector<pollfd> pfds;
    for (auto& s : streams)
      if (s.open) pfds.push_back({s.fd, POLLIN, 0});
    if (pfds.empty()) break;
    const int n = ::poll(pfds.data(), pfds.size(), 250);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw std::system_error(err, std::generic_category(), "reading the import's output");
    }
    if (n == 0) {
      if (should_stop()) return false;
      continue;
    }
    for (auto& p : pfds) {
      // A descriptor that is not open (POLLNVAL) ends its stream: read()
      // fails on it.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      Stream& s = *std::find_if(streams.begin(), streams.end(), [&](const Stream& x) { return x.fd == p.fd; });
      const ssize_t got = ::read(s.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        s.open = false;
        if (!s.line.empty() && !emit(s)) return false;
        continue;
      }
      for (ssize_t k = 0; k < got; ++k) {
        const char c = buffer[k];
        if (c == '\n') {
          if (!emit(s)) return false;
        } else if (s.line.size() < kImportLineMax) {
          s.line.push_back(c);
        } else {
          s.overflow = true;  // the rest of an over-long line is dropped
        }
      }
    }
  }
  return true;
}

}  // namespace detail

}  // namespace quorvane::pipelines
