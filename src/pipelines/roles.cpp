#include "pipelines/roles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_tools.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"

namespace quorvane::pipelines {

namespace {

namespace fs = std::filesystem;

std::string backup_folder() {
  std::string dir = appdb::opt("backup_dir").value_or("");
  return dir.empty() ? config::get("BACKUP_DIR") : dir;
}

std::string dump_root(const repo::RecordId& repository_id) {
  if (repository_id.present()) {
    std::optional<std::string> p = repo::get_repository_path(repository_id);
    if (p && !p->empty()) return *p;
  }
  return backup_folder();
}

std::string local_stamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string clean_label(std::string label) {
  for (char& c : label)
    if (c == ' ' || c == '/' || c == '\\') c = '_';
  // A name of dots alone would name the folder above.
  if (label.find_first_not_of('.') == std::string::npos) label = "_" + label;
  return label;
}

// Cuts to at most `n` code points.
std::string cut_chars(const std::string& text, std::size_t n) {
  std::u32string u = core::utf8_to_u32(text);
  if (u.size() > n) u.resize(n);
  return core::u32_to_utf8(u);
}

// The application's own database server, from the runtime settings.
db_engines::ServerCredentials app_server() {
  db_engines::ServerCredentials c;
  c.engine = "postgres";
  c.host = appdb::opt("db_host").value_or("");
  c.port = std::to_string(appdb::opt_int("db_port", 5432));
  c.username = appdb::opt("db_user").value_or("postgres");
  c.password = appdb::opt("db_password").value_or("");
  return c;
}

std::string kib_text(std::uintmax_t size) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::round(static_cast<double>(size) / 1024.0 * 10.0) / 10.0);
  return buf;
}

void run_pg_dumpall(const db_engines::ServerCredentials& creds, const std::optional<long long>& server_id,
                    const std::string& file) {
  db_engines::ToolResolution tools = db_engines::pg_tools(creds, server_id);
  if (tools.selection_reason == "no_compatible_client" || tools.pg_dumpall.empty())
    throw core::RuntimeFailure(db_engines::pg_tool_selection_line(tools));
  // Created 0600 before the client writes into it: the dump holds password hashes.
  {
    const mode_t old = ::umask(077);
    std::FILE* f = std::fopen(file.c_str(), "ab");
    ::umask(old);
    if (!f) throw core::os_error_from_errno("roles dump " + file);
    std::fclose(f);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::map<std::string, std::string> env = db_engines::pg_subprocess_env(creds.password);
  core::RunResult r = db_engines::run_client({tools.pg_dumpall, "--roles-only", "-U", creds.username, "-h",
                                              creds.host, "-p", creds.port, "-f", file},
                                             env);
  if (!r.exit_code || *r.exit_code != 0) {
    std::string err = core::trim(r.err.empty() ? r.out : r.err);
    throw core::RuntimeFailure("pg_dumpall zakończył się kodem " +
                               (r.exit_code ? std::to_string(*r.exit_code) : std::string("?")) + ": " +
                               (err.empty() ? "Nieznany błąd" : err));
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<fs::path> allowed_roles_roots() {
  std::vector<fs::path> roots;
  std::error_code ec;
  auto add = [&](const std::string& base) {
    if (base.empty()) return;
    fs::path real = fs::weakly_canonical(fs::path(base) / "roles", ec);
    if (!ec) roots.push_back(real);
  };
  add(backup_folder());
  try {
    appdb::PgConnection conn = appdb::app_db_connect(5);
    appdb::PgResult r = conn.query("SELECT path FROM repositories WHERE path IS NOT NULL AND TRIM(path) <> ''");
    conn.close();
    for (std::size_t i = 0; i < r.rows(); ++i) add(core::trim(r.at(i, 0).value_or("")));
  } catch (const std::exception& e) {
    core::log_warning("restore_roles: repositories: {}", e.what());
  }
  return roots;
}

bool lies_within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

std::optional<RoleDumpResult> dump_roles(const repo::RecordId& server_id, const repo::RecordId& repository_id) {
  try {
    db_engines::ServerCredentials creds;
    std::string label;
    std::optional<long long> sid;
    if (server_id.present()) {
      std::optional<db_engines::ServerCredentials> c = repo::get_server_credentials(server_id);
      if (!c) throw core::RuntimeFailure("Nie można załadować parametrów serwera id=" + server_id.display());
      creds = *c;
      sid = server_id.to_int();
      std::string engine = core::ascii_lower(core::trim(creds.engine));
      creds.engine = engine.empty() ? "postgres" : engine;
      std::optional<std::string> name = repo::get_server_name(server_id);
      label = name && !name->empty() ? *name : "server_" + server_id.display();
    } else {
      creds = app_server();
      label = creds.host.empty() ? "default" : core::replace_all(core::replace_all(creds.host, ".", "_"), ":", "_");
    }
    label = clean_label(label);
    if (creds.engine != "postgres" && creds.engine != "mssql") {
      core::log_info("Pominięto kopię ról dla silnika {} (obsługiwany jest PostgreSQL i MS SQL).", creds.engine);
      return std::nullopt;
    }
    const fs::path folder = fs::path(dump_root(repository_id)) / "roles" / local_stamp("%Y-%m-%d") / label;
    fs::create_directories(folder);
    const std::string file =
        (folder / ("roles_" + cut_chars(label, 50) + "_" + local_stamp("%Y-%m-%d_%H-%M-%S") + ".sql")).string();
    RoleDumpResult result;
    result.engine = creds.engine;
    if (creds.engine == "mssql") {
      db_engines::MssqlAdapter adapter(creds);
      result.warnings = adapter.export_roles_sql(file);
    } else {
      run_pg_dumpall(creds, sid, file);
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size == 0) {
      core::log_warning("⚠️ Plik zrzutu ról jest pusty: {}", file);
      return std::nullopt;
    }
    core::log_info("✅ Zrzut ról zapisany: {} ({} KB)", file, kib_text(size));
    result.path = file;
    return result;
  } catch (const std::exception& e) {
    core::log_error("❌ Błąd zrzutu ról: {}", e.what());
    throw;
  }
}

std::string checked_roles_file(const std::string& roles_file_path) {
  const std::string text = core::trim(roles_file_path);
  if (text.empty()) throw core::InvalidValueError("Brak ścieżki do pliku zrzutu ról");
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(fs::path(text)).lexically_normal(), ec);
  if (ec) real = fs::absolute(fs::path(text)).lexically_normal();
  const std::string name = real.filename().string();
  if (!core::starts_with(name, "roles_") || !core::ends_with(name, ".sql"))
    throw core::InvalidValueError("Nieprawidłowy plik zrzutu ról");
  if (!fs::is_regular_file(real, ec)) throw core::InvalidValueError("Plik zrzutu ról nie istnieje: " + real.string());
  for (const fs::path& root : allowed_roles_roots())
    if (lies_within(real, root)) return real.string();
  throw core::InvalidValueError("Plik zrzutu ról poza dozwolonym katalogiem roles/");
}

RoleRestoreResult restore_roles(const std::string& roles_file_path, const repo::RecordId& target_server_id) {
  try {
    const std::string file = checked_roles_file(roles_file_path);
    db_engines::ServerCredentials creds;
    std::optional<long long> sid;
    if (target_server_id.present() || target_server_id.is_integer()) {
      std::optional<db_engines::ServerCredentials> c = repo::get_server_credentials(target_server_id);
      if (!c) throw core::RuntimeFailure("Nie można załadować parametrów serwera id=" + target_server_id.display());
      creds = *c;
      sid = target_server_id.to_int();
    } else {
      creds = app_server();
    }
    RoleRestoreResult result;
    std::string engine = core::ascii_lower(core::trim(creds.engine));
    result.engine = engine.empty() ? "postgres" : engine;
    if (result.engine == "mssql") {
      db_engines::MssqlAdapter adapter(creds);
      result.warnings = adapter.execute_roles_sql_file(file);
      return result;
    }
    std::string psql = db_engines::pg_executable("psql", creds, sid);
    core::RunResult r = db_engines::run_client(
        {psql, "-U", creds.username, "-h", creds.host, "-p", creds.port, "-d", "postgres", "-f", file},
        db_engines::pg_subprocess_env(creds.password));
    if (!r.exit_code || *r.exit_code != 0) {
      std::string err = core::trim(r.err);
      if (err.empty()) err = core::trim(r.out);
      throw core::RuntimeFailure("psql zakończył się kodem " +
                                 (r.exit_code ? std::to_string(*r.exit_code) : std::string("?")) + ": " +
                                 (err.empty() ? "Nieznany błąd" : err));
    }
    return result;
  } catch (const std::exception& e) {
    core::log_error("❌ Błąd przywracania ról: {}", e.what());
    throw;
  }
}

core::json list_role_dumps(const repo::RecordId& repository_id) {
  core::json out = core::json::array();
  try {
    const fs::path folder = fs::path(dump_root(repository_id)) / "roles";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    std::vector<std::pair<std::string, core::json>> rows;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!core::starts_with(name, "roles_") || !core::ends_with(name, ".sql")) continue;
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      const auto size = fs::file_size(it->path(), e2);
      if (e2) continue;
      struct stat st{};
      if (::stat(it->path().c_str(), &st) != 0) continue;
      std::tm tm{};
      localtime_r(&st.st_mtime, &tm);
      char date[32];
      std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
      std::vector<std::string> pieces = core::split(name.substr(0, name.size() - 4), "_");
      std::string server_name = "default";
      if (pieces.size() > 3) {
        server_name = core::join(std::vector<std::string>(pieces.begin() + 1, pieces.end() - 2), "_");
      } else if (pieces.size() == 3) {
        server_name = pieces[1];
      }
      rows.emplace_back(date, core::json{{"path", it->path().string()},
                                         {"filename", name},
                                         {"date", date},
                                         {"server_name", server_name},
                                         {"size", static_cast<std::int64_t>(size)}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& r : rows) out.push_back(std::move(r.second));
  } catch (const std::exception& e) {
    core::log_warning("Błąd listowania zrzutów ról: {}", e.what());
    return core::json::array();
  }
  return out;
}

}  // namespace quorvane::pipelines
