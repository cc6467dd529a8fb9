// The application database's own dump (download) and restore (upload).
//
// Both are for administrators only: the dump holds every password hash and
// every encrypted secret, and a restore rewrites the accounts. The dump is
// pg_dump's plain SQL with DROP ... IF EXISTS before each object, written to
// NAME.part (0600, folder 0700) and renamed once complete. A restore runs in
// one transaction that stops at the first error, so a failing file changes
// nothing, and a file holding psql meta-commands other than those pg_dump
// writes is refused before psql sees it. Restores run one at a time.
//
// The runs and the sign-ins are live state, never part of a dump's past:
// the dump leaves out the rows of the job table (whose staging lists name
// databases a sweep may drop), of the sessions and of the password-reset
// links, and a restore keeps the job and session tables as they are now
// (moved aside in the restore's transaction, the file's copies dropped, and
// moved back before it commits) and empties the reset links, so that an
// older dump that holds such rows brings none of them back either. The
// archive keys in force before a restore are written, under the
// installation key, in the restore's own transaction beside the restored
// key history (and folded into it once it is readable), so that neither a
// dump older than a key change nor another installation's dump loses an
// archive key, even when the console stops right after the commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <date/tz.h>

#include "appdb/installation_key.hpp"
#include "appdb/key_history.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "config/staging.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_tools.hpp"
#include "notify/code_point_cut.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/sql_script_check.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/context.hpp"
#include "web/display.hpp"
#include "web/session.hpp"
#include "web/settings_actions/settings_actions.hpp"

namespace quorvane::web::settings_actions {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::minutes kChildLimit{10};
constexpr std::size_t kRestoreAnswerChars = 2000;

// The tables whose current rows a restore keeps, and the one it empties.
constexpr const char* kLiveTables[] = {"operation_jobs", "web_sessions"};
constexpr const char* kEmptiedTables[] = {"password_reset_tokens"};
// Where the live tables wait while the file runs; it exists only inside the
// restore's transaction.
constexpr const char* kKeepSchema = "quorvane_restore_keep";

// The statements before the file: the live tables, locked against writers
// until the restore commits, move out of the file's way.
std::string restore_prologue() {
  std::string sql = std::string("CREATE SCHEMA ") + kKeepSchema + ";\nDO $qv_keep$ BEGIN\n";
  for (const char* table : kLiveTables) {
    sql += std::string("  IF pg_catalog.to_regclass('public.") + table + "') IS NOT NULL THEN\n";
    sql += std::string("    LOCK TABLE public.") + table + " IN ACCESS EXCLUSIVE MODE;\n";
    sql += std::string("    ALTER TABLE public.") + table + " SET SCHEMA " + kKeepSchema + ";\n";
    sql += "  END IF;\n";
  }
  sql += "END $qv_keep$;\n";
  return sql;
}

// The statements after the file: the file's copies of the live tables go
// and the kept tables come back (a table the database did not have stays
// empty), the emptied tables lose every row, the holding schema goes.
std::string restore_epilogue() {
  std::string sql = "\n;\nDO $qv_keep$ BEGIN\n";
  for (const char* table : kLiveTables) {
    sql += std::string("  IF pg_catalog.to_regclass('") + kKeepSchema + "." + table + "') IS NOT NULL THEN\n";
    sql += std::string("    DROP TABLE IF EXISTS public.") + table + " CASCADE;\n";
    sql += std::string("    ALTER TABLE ") + kKeepSchema + "." + table + " SET SCHEMA public;\n";
    sql += std::string("  ELSIF pg_catalog.to_regclass('public.") + table + "') IS NOT NULL THEN\n";
    sql += std::string("    DELETE FROM public.") + table + ";\n";
    sql += "  END IF;\n";
  }
  for (const char* table : kEmptiedTables) {
    sql += std::string("  IF pg_catalog.to_regclass('public.") + table + "') IS NOT NULL THEN\n";
    sql += std::string("    DELETE FROM public.") + table + ";\n";
    sql += "  END IF;\n";
  }
  sql += "END $qv_keep$;\n";
  sql += std::string("DROP SCHEMA ") + kKeepSchema + ";\n";
  return sql;
}

// Signed in, the backup-and-restore section, and an administrator; the
// refusal redirect otherwise.
std::optional<Response> require_admin_page(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_backup_restore")) return refused;
  if (!auth::session_is_admin(request)) return redirect("/dashboard");
  return std::nullopt;
}

bool is_remote_folder(const std::string& folder) {
  const std::string l = core::ascii_lower(core::trim(folder));
  return l.rfind("//", 0) == 0 || l.rfind("\\\\", 0) == 0 || l.rfind("smb://", 0) == 0 || l.rfind("s3://", 0) == 0;
}

fs::path dump_folder() {
  std::string folder = core::trim(appdb::opt("backup_dir").value_or(""));
  if (folder.empty()) folder = config::get("BACKUP_DIR");
  // pg_dump writes to a local file: a share or a bucket is no place for it.
  if (folder.empty() || is_remote_folder(folder)) return config::data_dir() / "_quorvan";
  return fs::path(folder) / "_quorvan";
}

void make_private_folder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

db_engines::ServerCredentials app_db_credentials(const appdb::AppDbTarget& t) {
  db_engines::ServerCredentials c;
  c.engine = "postgres";
  c.host = t.host;
  c.port = t.port;
  c.username = t.user;
  c.password = t.password;
  return c;
}

std::vector<std::string> connection_arguments(const appdb::AppDbTarget& t) {
  return {"-h", t.host, "-U", t.user, "-p", t.port, "-d", t.dbname};
}

std::string failure_text(const std::vector<std::string>& argv, const core::RunResult& run) {
  if (run.timed_out || !run.exit_code)
    return "Polecenie " + argv.front() + " przekroczyło limit czasu " + std::to_string(kChildLimit.count()) + " min";
  return "Polecenie " + argv.front() + " zakończyło się kodem " + std::to_string(*run.exit_code);
}

std::string local_stamp() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const date::zoned_time local{date::current_zone(), now};
  return date::format("%Y-%m-%d_%H-%M-%S", local);
}

// Writes `pieces` one after the other to `path` (replaced), readable by the
// owner only.
void write_private_file(const fs::path& path, std::initializer_list<std::string_view> pieces) {
  std::error_code ec;
  fs::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw core::OsError("Nie można zapisać pliku " + path.string(), errno);
  for (const std::string_view bytes : pieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        throw core::OsError("Nie można zapisać pliku " + path.string(), err);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0) throw core::OsError("Nie można zapisać pliku " + path.string(), errno);
}

// The statements that keep `keys` (encrypted under the installation key)
// in the restored settings, run in the restore's transaction after the
// file. Throws when they cannot be written (the restore is then refused).
std::string kept_keys_statements(const std::vector<std::string>& keys) {
  const auto installation = appdb::installation_key();
  if (!installation) throw core::RuntimeFailure("Brak klucza instalacji: przywracanie wstrzymane.");
  const std::vector<std::string> list = appdb::history_with_replaced(keys, {}, {});
  const std::string token = installation->cipher.encrypt(core::json(list).dump());
  const std::string hex = core::hex_encode(token);
  // The file may have emptied the search path (as pg_dump's output does);
  // the settings' change trigger names its table without a schema.
  return std::string("SELECT pg_catalog.set_config('search_path', 'public, pg_catalog', false);\n") +
         "DELETE FROM public.settings WHERE category = 'app' AND key = '" +
         appdb::kKeptKeyHistorySetting + "';\nINSERT INTO public.settings (category, key, value) VALUES ('app', '" +
         appdb::kKeptKeyHistorySetting + "', pg_catalog.decode('" + hex + "', 'hex'));\n";
}

// After a restore: the kept keys join the restored history, where the
// installation key reads it (a history it cannot read stays as it is, and
// the kept keys beside it); true when the archive key in force before is no
// longer the archive key.
bool keep_earlier_archive_keys(const std::vector<std::string>& earlier) {
  std::string current;
  try {
    const auto installation = appdb::installation_key();
    if (!installation) return false;
    auto conn = appdb::app_db_connect(8);
    conn.begin();
    auto rows = conn.query("SELECT key, value FROM settings WHERE category = $1 AND key IN ($2, $3, $4) FOR UPDATE",
                           "app", "backup_encryption_key", "backup_encryption_key_history",
                           appdb::kKeptKeyHistorySetting);
    std::optional<std::string> stored, history, kept;
    bool history_unreadable = false;
    for (std::size_t i = 0; i < rows.rows(); ++i) {
      const std::string name = rows.at(i, 0).value_or("");
      std::optional<std::string> text;
      try {
        if (auto token = rows.bytes(i, 1)) text = core::trim(installation->cipher.decrypt(*token));
      } catch (const std::exception&) {
      }
      if (name == "backup_encryption_key") stored = text;
      else if (name == appdb::kKeptKeyHistorySetting) kept = text;
      else if (!(history = text)) history_unreadable = true;
    }
    current = stored && !stored->empty() ? *stored : core::trim(installation->key);
    if (kept && !history_unreadable) {
      const auto before = history ? appdb::parse_key_history(*history) : std::vector<std::string>{};
      const auto merged = appdb::history_with_replaced(appdb::parse_key_history(*kept), before, current);
      conn.query(
          "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) ON CONFLICT (category, key) DO UPDATE "
          "SET value = EXCLUDED.value",
          "app", "backup_encryption_key_history",
          appdb::PgParam::bytes(installation->cipher.encrypt(core::json(merged).dump())));
      conn.query("DELETE FROM settings WHERE category = $1 AND key = $2", "app", appdb::kKeptKeyHistorySetting);
    } else if (history_unreadable) {
      core::log_warning(
          "restore_settings: przywrócona historia kluczy archiwów nie odszyfrowuje się kluczem instalacji; "
          "wcześniejsze klucze zostają obok niej");
    }
    conn.commit();
  } catch (const std::exception& e) {
    core::log_error("restore_settings: historia kluczy archiwów nie została uzupełniona: {}", e.what());
  }
  return !earlier.empty() && !current.empty() && core::trim(earlier.front()) != current;
}

std::mutex& restore_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Response backup_settings(Request& request) {
  if (auto refused = require_admin_page(request)) return *refused;
  const fs::path folder = dump_folder();
  make_private_folder(folder);
  const std::string name = "Quorvane_settings_" + local_stamp() + ".sql";
  const fs::path target = folder / name;
  fs::path part = target;
  part += ".part";
  std::error_code ec;
  fs::remove(part, ec);

  const auto t = appdb::app_db_target();
  std::vector<std::string> argv = {db_engines::pg_executable("pg_dump", app_db_credentials(t))};
  for (auto& a : connection_arguments(t)) argv.push_back(std::move(a));
  for (const char* a : {"--clean", "--if-exists"}) argv.emplace_back(a);
  for (const char* table : kLiveTables) argv.push_back(std::string("--exclude-table-data=public.") + table);
  for (const char* table : kEmptiedTables) argv.push_back(std::string("--exclude-table-data=public.") + table);
  argv.emplace_back("-f");
  argv.push_back(part.string());
  // The file is private from its first byte.
  write_private_file(part, {});
  const auto run = db_engines::run_client(argv, db_engines::pg_subprocess_env(t.password), kChildLimit);
  if (run.timed_out || !run.exit_code || *run.exit_code != 0) {
    const std::string failure = failure_text(argv, run);
    core::log_error("backup_settings pg_dump: {}", failure);
    fs::remove(part, ec);
    return text_response("Błąd tworzenia kopii: " + (core::trim(run.err).empty() ? failure : run.err), 500,
                         "text/plain; charset=utf-8");
  }
  if (!fs::is_regular_file(part)) return text_response("Błąd: plik nie został utworzony.", 500, "text/plain; charset=utf-8");
  fs::rename(part, target);
  SendFileOptions options;
  options.as_attachment = true;
  options.download_name = name;
  options.conditional = false;
  return send_file(request, target, options);
}

Response restore_settings(Request& request) {
  if (auto refused = require_admin_page(request)) return *refused;
  const UploadedFile* upload = request.file("settings_file");
  if (upload == nullptr || upload->filename.empty() || !core::ends_with(core::ascii_lower(upload->filename), ".sql"))
    return redirect("/settings#section-app");

  std::lock_guard<std::mutex> one_at_a_time(restore_mutex());
  const fs::path root = config::app_temp_root();
  fs::create_directories(root);
  // Named for this restore alone: consoles sharing one staging folder
  // never read, replace or remove each other's upload.
  const fs::path staging = root / ("restore_quorvan_" + core::hex_encode(core::random_bytes(8)) + ".sql");
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{staging};

  const std::vector<std::string> earlier_keys = appdb::archive_keys_in_force();
  std::string kept_keys;
  try {
    kept_keys = kept_keys_statements(earlier_keys);
  } catch (const std::exception& e) {
    core::log_error("restore_settings: {}", e.what());
    return text_response(e.what(), 500, "text/plain; charset=utf-8");
  }
  write_private_file(staging, {restore_prologue(), upload->content, restore_epilogue(), kept_keys});
  try {
    pipelines::assert_psql_script_safe(staging);
  } catch (const core::InvalidValueError& e) {
    return text_response(e.what(), 400, "text/plain; charset=utf-8");
  }

  const auto t = appdb::app_db_target();
  std::vector<std::string> argv = {db_engines::pg_executable("psql", app_db_credentials(t)), "-X", "-q", "-v",
                                   "ON_ERROR_STOP=1", "--single-transaction"};
  for (auto& a : connection_arguments(t)) argv.push_back(std::move(a));
  core::RunResult run;
  try {
    run = pipelines::run_psql_script(argv, db_engines::pg_subprocess_env(t.password), staging, {}, kChildLimit, false);
  } catch (const core::InvalidValueError& e) {
    return text_response(e.what(), 400, "text/plain; charset=utf-8");
  } catch (const core::RuntimeFailure& e) {
    core::log_error("restore_settings psql: {}", e.what());
    return text_response(notify::first_code_points(e.what(), kRestoreAnswerChars), 500, "text/plain; charset=utf-8");
  }
  if (run.timed_out || !run.exit_code || *run.exit_code != 0) {
    const std::string text = core::trim(run.err).empty() ? failure_text(argv, run) : run.err;
    core::log_error("restore_settings psql: {}", text);
    return text_response(notify::first_code_points(text, kRestoreAnswerChars), 500, "text/plain; charset=utf-8");
  }

  // The restored tables replace what every cache holds.
  appdb::ensure_application_schema(true);
  appdb::invalidate_setting_cache();
  appdb::app_db_pool().clear();
  session_store().forget_cache();
  if (keep_earlier_archive_keys(earlier_keys))
    flash(request,
          config::get_text(page_language(request),
                           "The archive key was replaced: the previous key is kept for older backups."),
          "info");
  appdb::load_runtime_settings();
  return redirect("/settings#section-app");
}

}  // namespace quorvane::web::settings_actions
