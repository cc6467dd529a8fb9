#include "pipelines/roles.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <system_error>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_tools.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/server_watch.hpp"
#include "pipelines/sql_script_check.hpp"
#include "repo/repo_access.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"

namespace quorvane::pipelines {

namespace {

namespace fs = std::filesystem;

std::string backup_folder() {
  std::string dir = appdb::opt("backup_dir").value_or("");
  return dir.empty() ? config::get("BACKUP_DIR") : dir;
}

// Limit of pg_dumpall and psql (their connection attempts: PGCONNECT_TIMEOUT).
constexpr auto kRolesClientLimit = std::chrono::seconds(600);
// Seconds a dump waits for a free file name before it gives up.
constexpr int kNameAttempts = 5;

std::mutex g_seam_mutex;
detail::RolesClientRunner g_runner;
const core::Clock* g_clock = nullptr;
detail::RolesSleep g_sleep;

// Most of a client's error output kept.
constexpr std::size_t kClientErrKeep = 65536;

// A client program (standard output to nowhere) within `limit`, ended at
// once when `give_up` says so: the result then has no exit code, and
// timed_out only when the limit ended it.
core::RunResult run_client_until(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
  core::ProcessOptions options;
  options.argv = argv;
  db_engines::set_child_environment(options, env);
  options.stdout_to = core::Redirect::null();
  options.stderr_to = core::Redirect::pipe();
  core::Process process(options);
  core::RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto over = [&] { return std::chrono::steady_clock::now() >= deadline; };
  const bool whole = detail::read_lines(
      process.stderr_fd(),
      [&](const std::string& line) {
        if (result.err.size() < kClientErrKeep) result.err += line + "\n";
      },
      [&] { return over() || give_up(); });
  if (whole) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    result.exit_code = process.wait(std::max(left, std::chrono::milliseconds(0)));
    if (result.exit_code) return result;
  }
  process.terminate();
  result.timed_out = over();
  return result;
}

// A roles client: a test's runner when one is set, else the program, ended
// early when `give_up` says so.
core::RunResult run_roles_client(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 const std::function<bool()>& give_up) {
  detail::RolesClientRunner runner;
  {
    std::lock_guard lock(g_seam_mutex);
    runner = g_runner;
  }
  const std::chrono::milliseconds limit = kRolesClientLimit;
  if (runner) return runner(argv, env, limit);
  return run_client_until(argv, env, limit, give_up);
}

// psql on a roles script, read in restricted mode (a test's runner gets the
// script as a -f argument).
core::RunResult run_roles_script(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                                 const fs::path& script, const PsqlScriptRules& rules) {
  detail::RolesClientRunner runner;
  {
    std::lock_guard lock(g_seam_mutex);
    runner = g_runner;
  }
  if (runner) {
    argv.push_back("-f");
    argv.push_back(script.string());
    return runner(argv, env, kRolesClientLimit);
  }
  return run_psql_script(std::move(argv), env, script, rules, kRolesClientLimit);
}

std::chrono::system_clock::time_point roles_now() {
  std::lock_guard lock(g_seam_mutex);
  return (g_clock ? *g_clock : core::system_clock()).now();
}

// Sleeps until the clock has passed into its next whole second.
void wait_for_next_second() {
  const auto now = roles_now();
  const auto next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  detail::RolesSleep sleep;
  {
    std::lock_guard lock(g_seam_mutex);
    sleep = g_sleep;
  }
  if (sleep) {
    sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

bool is_remote_root(const std::string& path) {
  const std::string t = core::ascii_lower(core::trim(path));
  return repo::is_smb_path(t) || core::starts_with(t, "s3://");
}

std::map<std::string, std::string> roles_client_env(const std::string& password) {
  std::map<std::string, std::string> env = db_engines::pg_subprocess_env(password);
  env["PGCONNECT_TIMEOUT"] = "30";
  return env;
}

// The folder a dump is written under: the repository's path when it is a
// local folder, else the first local one of backup_dir and BACKUP_DIR (an
// SMB or S3 address is never a local folder name).
std::string dump_root(const repo::RecordId& repository_id) {
  std::string chosen;
  if (repository_id.present()) {
    // A named repository that is gone throws: its dumps never go elsewhere.
    std::optional<std::string> p = repo::names_repository(repository_id) ? repo::named_repository_root(repository_id)
                                                                         : repo::get_repository_path(repository_id);
    if (p && !p->empty()) chosen = *p;
  }
  if (chosen.empty()) chosen = backup_folder();
  if (!is_remote_root(chosen)) return chosen;
  for (const std::string& c : {appdb::opt("backup_dir").value_or(""), config::get("BACKUP_DIR")}) {
    if (!core::trim(c).empty() && !is_remote_root(c)) {
      core::log_warning("Zrzut ról: {} nie jest folderem lokalnym, zapis do {}", chosen, c);
      return c;
    }
  }
  throw core::RuntimeFailure("Brak lokalnego folderu na zrzut ról");
}


std::string local_stamp(const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(roles_now());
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

// The active database server of the runtime settings, the application
// database's values standing in for empty ones. The application database's
// password goes only to its own host, never to another one whose stored
// password is empty.
db_engines::ServerCredentials app_server() {
  db_engines::ServerCredentials c;
  c.engine = "postgres";
  const std::string app_host = config::get("SERVER");
  c.host = appdb::opt("db_host").value_or(app_host);
  c.port = std::to_string(appdb::opt_int("db_port", 5432));
  c.username = appdb::opt("db_user").value_or("postgres");
  if (std::optional<std::string> pw = appdb::opt("db_password")) {
    c.password = *pw;
  } else if (c.host == app_host) {
    const std::string app_pw = config::get("PGPASSWORD");
    if (!config::is_placeholder(app_pw)) c.password = app_pw;
  }
  return c;
}

// A pg_dumpall that did not end well; logged under its own heading.
class DumpallFailure : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

std::string argv_text(const std::vector<std::string>& argv) {
  std::vector<std::string> quoted;
  quoted.reserve(argv.size());
  for (const auto& a : argv) quoted.push_back(core::python_repr(a));
  return "[" + core::join(quoted, ", ") + "]";
}

std::string dump_file_name(const fs::path& folder, const std::string& label) {
  return (folder / ("roles_" + cut_chars(label, 50) + "_" + local_stamp("%Y-%m-%d_%H-%M-%S") + ".sql")).string();
}

// Gives the finished NAME.part of the held folder its final name. Should
// the name have been taken meanwhile, the dump takes the next free second's
// name instead.
std::string publish_dump(const core::HeldFolder& held, const std::string& part, std::string file,
                         const fs::path& folder, const std::string& label) {
  for (int attempt = 0;; ++attempt) {
    if (core::place_no_replace(held, part, fs::path(file).filename().string())) return file;
    if (attempt + 1 >= kNameAttempts) throw core::RuntimeFailure("Nazwa pliku zrzutu ról jest zajęta: " + file);
    wait_for_next_second();
    file = dump_file_name(folder, label);
  }
}

// The record of the server a dump was made of lies in a tree of its own
// beside the dumps: ROOT/roles/.servers/<date>/<label>/NAME.json for the
// dump ROOT/roles/<date>/<label>/NAME, so that a dump's folder holds the
// dumps alone.
constexpr const char* kServerRecordsFolder = ".servers";
constexpr std::size_t kServerRecordMax = 4096;

std::optional<fs::path> server_record_path(const fs::path& dump) {
  const fs::path label = dump.parent_path(), date = label.parent_path(), roles = date.parent_path();
  if (roles.filename() != "roles" || label.filename().empty() || date.filename().empty()) return std::nullopt;
  return roles / kServerRecordsFolder / date.filename() / label.filename() / (dump.filename().string() + ".json");
}

// Writes the record of the server the published dump `dump` was made of,
// inside its folder held from the root down: written as a private part
// file, then renamed over any record of that name (one left by a removed
// dump of the same name is no record of this one). Throws on failure.
void record_dump_server(const std::string& root, const fs::path& dump, long long server_id) {
  const std::optional<fs::path> record = server_record_path(dump);
  if (!record) throw core::RuntimeFailure("Zrzut ról poza folderem roles/: " + dump.string());
  const core::HeldFolder held = hold_folder_inside_root(root, record->parent_path().string(), 0700);
  const std::string name = record->filename().string();
  const std::string part = name + ".part";
  const std::string text = core::json{{"server_id", server_id}, {"file", dump.filename().string()}}.dump();
  ::unlinkat(held.fd(), part.c_str(), 0);
  const int fd = ::openat(held.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw core::os_error_from_errno("roles dump record " + part);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written || ::renameat(held.fd(), part.c_str(), held.fd(), name.c_str()) != 0) {
    const int failed = written ? errno : saved;
    ::unlinkat(held.fd(), part.c_str(), 0);
    errno = failed;
    throw core::os_error_from_errno("roles dump record " + record->string());
  }
}

std::string kib_text(std::uintmax_t size) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::round(static_cast<double>(size) / 1024.0 * 10.0) / 10.0);
  return buf;
}

// Most of a client's error output written to the log.
constexpr std::size_t kClientErrLogMax = 2000;

// `file` exists already, 0600 (claimed by dump_roles): the dump holds
// password hashes. The server (named `name` in a failure) is watched while
// pg_dumpall works: one that gives no sign of life for the watch's silence
// ends the dump.
void run_pg_dumpall(const db_engines::ServerCredentials& creds, const std::optional<long long>& server_id,
                    const std::string& name, const std::string& file) {
  const std::string selection = db_engines::log_pg_tool_selection(creds, server_id);
  db_engines::ToolResolution tools = db_engines::pg_tools(creds, server_id);
  if (tools.selection_reason == "no_compatible_client") {
    if (!selection.empty()) throw core::RuntimeFailure(selection);
    throw core::RuntimeFailure(jobs::task_msg(
        "No compatible pg_dump for PostgreSQL server {srv}.x.",
        {{"srv", tools.server_major ? std::to_string(*tools.server_major) : std::string("None")}}));
  }
  if (tools.pg_dumpall.empty()) throw core::RuntimeFailure(selection.empty() ? "Brak programu pg_dumpall" : selection);
  const std::vector<std::string> argv = {tools.pg_dumpall, "--roles-only", "-U", creds.username, "-h",
                                         creds.host, "-p", creds.port, "-f", file};
  const ServerWatch watch(watch_params(creds));
  core::RunResult r = run_roles_client(argv, roles_client_env(creds.password), [&watch] { return watch.silent(); });
  if (!r.err.empty()) core::log_warning("pg_dumpall: {}", core::trim(r.err.substr(0, kClientErrLogMax)));
  if (!r.exit_code && !r.timed_out && watch.silent())
    throw DumpallFailure(
        silent_server_failure(watch_label(name, creds.host, creds.port), watch.times(), WatchedWork::dump));
  if (r.timed_out)
    throw DumpallFailure("Command '" + argv_text(argv) + "' timed out after " +
                         std::to_string(kRolesClientLimit.count()) + " seconds");
  if (!r.exit_code || *r.exit_code != 0)
    throw DumpallFailure("Command '" + argv_text(argv) + "' returned non-zero exit status " +
                         std::to_string(r.exit_code.value_or(-1)) + ".");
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
    core::log_debug("roles dump roots: repositories unavailable: {}", e.what());
  }
  return roots;
}

// The identifier of an ALTER ROLE line as written (quoted or plain).
std::optional<std::string> altered_role(const std::string& line) {
  static const std::string head = "ALTER ROLE ";
  if (!core::starts_with(line, head)) return std::nullopt;
  std::size_t i = head.size();
  std::string name;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size(); ++i) {
      if (line[i] == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          name += '"';
          ++i;
          continue;
        }
        return name;
      }
      name += line[i];
    }
    return std::nullopt;
  }
  while (i < line.size() && line[i] != ' ' && line[i] != ';') name += line[i++];
  return core::ascii_lower(name);
}

// A 0600 copy of a roles file in a private folder, in which the ALTER ROLE
// lines of `login` lose their PASSWORD clause. Removed with its folder.
struct PrivateRolesCopy {
  fs::path dir;
  fs::path path;
  bool dropped = false;
  PrivateRolesCopy(const std::string& source, const std::string& login) {
    std::string templ = (fs::temp_directory_path() / "qv_roles_XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw core::os_error_from_errno("mkdtemp");
    dir = templ;
    path = dir / "roles.sql";
    std::ifstream in(source, std::ios::binary);
    if (!in) throw core::os_error_from_errno("roles file " + source);
    const mode_t old = ::umask(077);
    std::ofstream out(path, std::ios::binary);
    ::umask(old);
    if (!out) throw core::os_error_from_errno("roles copy");
    const std::string plain_login = core::ascii_lower(login);
    std::string line;
    while (std::getline(in, line)) {
      auto name = altered_role(line);
      // Unquoted names fold to lower case; quoted ones compare as written.
      if (name && (*name == login || *name == plain_login)) {
        const std::size_t at = line.find(" PASSWORD '");
        if (at != std::string::npos) {
          std::size_t end = at + 11;
          while (end < line.size()) {
            if (line[end] == '\'' && end + 1 < line.size() && line[end + 1] == '\'') {
              end += 2;
              continue;
            }
            if (line[end] == '\'') break;
            ++end;
          }
          line = line.substr(0, at) + line.substr(std::min(end + 1, line.size()));
          dropped = true;
        }
      }
      out << line << '\n';
    }
    if (!out.flush()) throw core::os_error_from_errno("roles copy");
  }
  ~PrivateRolesCopy() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  PrivateRolesCopy(const PrivateRolesCopy&) = delete;
  PrivateRolesCopy& operator=(const PrivateRolesCopy&) = delete;
};

// The job a dump made outside any job runs as (a request of its own): its
// partial file is on this job's staging list, so that a console killed
// meanwhile removes it when it starts again. It holds no slot; its end is
// its message.
class OwnRolesJob {
 public:
  OwnRolesJob(const std::optional<long long>& server_id, const std::string& label)
      : id_("roles-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(::getpid())) {
    jobs::acquire_job(id_, "roles:" + label, {{"kind", "roles_dump"}, {"takes_slot", false}, {"scope", jobs::job_scope(server_id)}});
  }
  ~OwnRolesJob() {
    if (!ended_) end("error", "❌ " + jobs::task_msg("Roles backup failed: {details}", {{"details", "?"}}));
  }
  OwnRolesJob(const OwnRolesJob&) = delete;
  OwnRolesJob& operator=(const OwnRolesJob&) = delete;

  const std::string& id() const { return id_; }
  void end(const std::string& status, const std::string& message) noexcept {
    if (ended_) return;
    ended_ = true;
    try {
      // The end and its line reach the row in one write, before the record
      // shows them: a console killed from here on leaves that end.
      jobs::touch_job(id_, {.message = message,
                            .log_line = message,
                            .tells_end = true,
                            .ends_job = true,
                            .end_error = status == "error"});
      jobs::release_job(id_, status);
    } catch (const std::exception& e) {
      core::log_warning("roles dump job {}: {}", id_, e.what());
    }
  }

 private:
  std::string id_;
  bool ended_ = false;
};

// A private folder (0700) under the staging root for the client's own
// output, removed with everything in it.
struct PrivateDumpFolder {
  fs::path dir;
  PrivateDumpFolder() {
    const fs::path root = config::app_temp_root();
    fs::create_directories(root);
    std::string templ = (root / "qv_roles_dump_XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw core::os_error_from_errno("mkdtemp " + root.string());
    dir = templ;
  }
  ~PrivateDumpFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  PrivateDumpFolder(const PrivateDumpFolder&) = delete;
  PrivateDumpFolder& operator=(const PrivateDumpFolder&) = delete;
};

// Copies the finished client output `from` into the claimed NAME.part open
// as `fd`, 0600 and synced; the bytes copied.
std::uintmax_t fill_part(const fs::path& from, int fd, const std::string& shown) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw core::os_error_from_errno("roles dump " + from.string());
  std::uint64_t copied = 0;
  try {
    if (::ftruncate(fd, 0) != 0) throw core::os_error_from_errno("roles dump " + shown);
    copied = core::copy_fd_data(in, fd, "roles dump " + shown);
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
  if (::fchmod(fd, 0600) != 0) throw core::os_error_from_errno("roles dump " + shown);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw core::os_error_from_errno("roles dump " + shown);
  return copied;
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
  std::optional<OwnRolesJob> own_job;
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
      label = role_dump_label(server_id);
    } else {
      creds = app_server();
      label = clean_label(creds.host.empty() ? "default"
                                             : core::replace_all(core::replace_all(creds.host, ".", "_"), ":", "_"));
    }
    if (creds.engine != "postgres" && creds.engine != "mssql") {
      core::log_info("Pominięto kopię ról dla silnika {} (obsługiwany jest PostgreSQL i MS SQL).", creds.engine);
      return std::nullopt;
    }
    const std::string root = dump_root(repository_id);
    const fs::path folder = fs::path(root) / "roles" / local_stamp("%Y-%m-%d") / label;
    // The folders are made (0700) and held from the root down, no link
    // followed: the dump is made, written and named inside the held folder,
    // so a folder exchanged for a link meanwhile takes nothing out of the
    // repository. A link on the way fails the dump before anything is
    // written.
    const core::HeldFolder held = hold_folder_inside_root(root, folder.string(), 0700);
    // The name is claimed by creating NAME.part (0600, exclusive): a name
    // taken by an earlier dump, or by one still being written, waits for the
    // next second.
    std::string file, part;
    int part_fd = -1;
    for (int attempt = 1;; ++attempt) {
      file = dump_file_name(folder, label);
      part = fs::path(file).filename().string() + ".part";
      struct stat taken {};
      if (::fstatat(held.fd(), fs::path(file).filename().c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throw core::os_error_from_errno("roles dump " + file);
        part_fd = ::openat(held.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (part_fd >= 0) break;
        if (errno != EEXIST) throw core::os_error_from_errno("roles dump " + (folder / part).string());
      }
      if (attempt >= kNameAttempts) throw core::RuntimeFailure("Nazwa pliku zrzutu ról jest zajęta: " + file);
      wait_for_next_second();
    }
    struct CloseFd {
      int& fd;
      ~CloseFd() {
        if (fd >= 0) ::close(fd);
      }
    } close_part{part_fd};
    // The partial file is on the job's staging list from its first byte: a
    // console killed meanwhile removes it when it starts again.
    std::string job = jobs::thread_job_id();
    if (job.empty()) {
      own_job.emplace(sid, label);
      job = own_job->id();
    }
    const fs::path part_path = folder / part;
    std::error_code canonical_ec;
    const fs::path listed = fs::canonical(part_path, canonical_ec);
    const core::json entry = jobs::roles_part_staging_entry(
        canonical_ec ? fs::absolute(part_path).lexically_normal().string() : listed.string());
    jobs::add_job_staging_entry(job, entry);
    // Written as NAME.part and renamed once complete: a failed dump never
    // stands as a good one, and an existing dump is never replaced. The
    // entry goes once the file is gone or has its final name. The part is
    // removed from the held folder, never through its path.
    struct PartGuard {
      const core::HeldFolder& held;
      std::string name;
      std::string job;
      core::json entry;
      ~PartGuard() {
        struct stat st {};
        if (!name.empty()) ::unlinkat(held.fd(), name.c_str(), 0);
        if (name.empty() || ::fstatat(held.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          jobs::drop_job_staging_entry(job, entry);
      }
    } guard{held, part, job, entry};
    // The client writes into a private staging folder of its own (it opens
    // its file by a path); the finished dump is then copied into the held
    // NAME.part.
    const PrivateDumpFolder staging;
    const fs::path written = staging.dir / part;
    const int written_fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (written_fd < 0) throw core::os_error_from_errno("roles dump " + written.string());
    ::close(written_fd);
    RoleDumpResult result;
    result.engine = creds.engine;
    if (creds.engine == "mssql") {
      db_engines::MssqlAdapter adapter(creds);
      result.warnings = adapter.export_roles_sql(written.string());
      fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      const std::optional<std::string> name = sid ? repo::get_server_name(server_id) : std::nullopt;
      run_pg_dumpall(creds, sid, name.value_or(jobs::task_msg("Default server")), written.string());
    }
    const std::uintmax_t size = fill_part(written, part_fd, part_path.string());
    if (::close(std::exchange(part_fd, -1)) != 0) throw core::os_error_from_errno("roles dump " + part_path.string());
    if (size == 0) {
      core::log_warning("⚠️ Plik zrzutu ról jest pusty: {}", file);
      if (own_job)
        own_job->end("error", "❌ " + jobs::task_msg("Roles backup failed: {details}",
                                                    {{"details", "plik zrzutu ról jest pusty"}}));
      return std::nullopt;
    }
    file = publish_dump(held, part, file, folder, label);
    guard.name.clear();
    // Which server the dump belongs to is its record, never its folder's
    // name (two server records may share one). A dump left without a record
    // is one only administrators reach.
    if (sid) {
      try {
        record_dump_server(root, fs::path(file), *sid);
      } catch (const std::exception& e) {
        core::log_warning("⚠️ Zrzut ról bez rekordu serwera: {}: {}", file, e.what());
        result.warnings.push_back(std::string("Zrzut ról bez rekordu serwera: ") + e.what());
      }
    }
    core::log_info("✅ Zrzut ról zapisany: {} ({} KB)", file, kib_text(size));
    result.path = file;
    if (own_job) own_job->end("ok", "✅ " + jobs::task_msg("Roles backup created: {path}", {{"path", file}}));
    return result;
  } catch (const DumpallFailure& e) {
    core::log_error("❌ Błąd pg_dumpall --roles-only: {}", e.what());
    if (own_job) own_job->end("error", "❌ " + jobs::task_msg("Roles backup failed: {details}", {{"details", e.what()}}));
    throw;
  } catch (const std::exception& e) {
    core::log_error("❌ Błąd zrzutu ról: {}", e.what());
    if (own_job) own_job->end("error", "❌ " + jobs::task_msg("Roles backup failed: {details}", {{"details", e.what()}}));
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
    // No id, or the id 0: the default connection.
    const std::optional<std::int64_t> given = target_server_id.to_int();
    const bool registered = target_server_id.present() && !(given && *given == 0);
    if (registered) {
      std::optional<db_engines::ServerCredentials> c = repo::get_server_credentials(target_server_id);
      if (!c) throw core::InvalidValueError("Nie można załadować parametrów serwera id=" + target_server_id.display());
      creds = *c;
      sid = given;
    } else {
      // The default connection is the active server's; a roles script never
      // falls back to the application database's cluster.
      appdb::assert_active_server_selected();
      creds = app_server();
    }
    RoleRestoreResult result;
    std::string engine = core::ascii_lower(core::trim(creds.engine));
    result.engine = engine.empty() ? "postgres" : engine;
    core::log_info("Rozpoczynam przywracanie ról z pliku: {} na serwer: {}:{}", file, creds.host, creds.port);
    if (result.engine == "mssql") {
      db_engines::MssqlAdapter adapter(creds);
      result.warnings = adapter.execute_roles_sql_file(file);
      core::log_info("✅ Role przywrócone pomyślnie z pliku: {}", file);
      return result;
    }
    // Every other engine goes through psql; a registered server of another
    // engine gets no password of its record.
    db_engines::ServerCredentials client;
    client.host = creds.host;
    client.port = creds.port;
    client.username = creds.username;
    if (!registered || result.engine == "postgres") client.password = creds.password;
    PsqlScriptRules rules;
    rules.allow_connect = false;
    assert_psql_script_safe(file, rules);
    // The role psql logs in as keeps its password: its PASSWORD clause is
    // left out of a private copy of the file.
    PrivateRolesCopy copy(file, client.username);
    if (copy.dropped) core::log_warning("restore_roles: pominięto hasło roli logowania {}", client.username);
    db_engines::log_pg_tool_selection(client, sid);
    std::string psql = db_engines::pg_executable("psql", client, sid);
    core::RunResult r = run_roles_script({psql, "-X", "-U", client.username, "-h", client.host, "-p", client.port,
                                          "-d", "postgres"},
                                         roles_client_env(client.password), copy.path, rules);
    if (r.timed_out) throw core::RuntimeFailure("psql przekroczył limit czasu (600 s)");
    if (!r.exit_code || *r.exit_code != 0) {
      // The output as captured, line breaks and all.
      const std::string err = !r.err.empty() ? r.err : !r.out.empty() ? r.out : std::string("Nieznany błąd");
      core::log_error("❌ Błąd psql przy przywracaniu ról: {}", err);
      throw core::RuntimeFailure("psql zakończył się kodem " +
                                 (r.exit_code ? std::to_string(*r.exit_code) : std::string("?")) + ": " + err);
    }
    core::log_info("✅ Role przywrócone pomyślnie z pliku: {}", file);
    return result;
  } catch (const std::exception& e) {
    core::log_error("❌ Błąd przywracania ról: {}", e.what());
    throw;
  }
}

RolesTransfer migrate_roles(long long source_server_id, long long target_server_id, const RolesAuditFn& audit) {
  RolesTransfer out;
  auto engine_of = [](long long id) {
    std::optional<std::string> e;
    try {
      e = repo::get_server_engine(repo::RecordId(id));
    } catch (const std::exception&) {
    }
    const std::string v = core::ascii_lower(core::trim(e.value_or("")));
    return v.empty() ? std::string("postgres") : v;
  };
  auto name_of = [](long long id) {
    std::optional<std::string> n;
    try {
      n = repo::get_server_name(repo::RecordId(id));
    } catch (const std::exception&) {
    }
    return n && !n->empty() ? *n : std::to_string(id);
  };
  auto write_audit = [&](const std::string& details, bool success) {
    try {
      if (audit) audit("roles_migrate", details, success);
    } catch (const std::exception& e) {
      core::log_error("migrate_roles: audit: {}", e.what());
    }
  };
  try {
    const std::string se = engine_of(source_server_id);
    const std::string te = engine_of(target_server_id);
    if (se != te) {
      out.failure = RolesTransfer::Failure::engines_differ;
      out.error = "Migracja ról między różnymi silnikami nie jest jeszcze obsługiwana (" + se + " → " + te + ").";
      return out;
    }
    std::optional<RoleDumpResult> dump = dump_roles(repo::RecordId(source_server_id), repo::RecordId());
    if (!dump || dump->path.empty()) {
      out.failure = RolesTransfer::Failure::no_dump;
      out.error = "Nie udało się utworzyć zrzutu ról ze źródłowego serwera.";
      return out;
    }
    RoleRestoreResult restored = restore_roles(dump->path, repo::RecordId(target_server_id));
    if (!restored.ok) {
      out.failure = RolesTransfer::Failure::restore_failed;
      out.error = "Błąd przywracania ról na serwer docelowy.";
      return out;
    }
    out.warnings = dump->warnings;
    out.warnings.insert(out.warnings.end(), restored.warnings.begin(), restored.warnings.end());
    write_audit("Roles migrated " + name_of(source_server_id) + " → " + name_of(target_server_id), true);
    out.ok = true;
    return out;
  } catch (const std::exception& e) {
    core::log_error("_migrate_roles_internal: {}", e.what());
    write_audit(std::string("Error migrating roles: ") + e.what(), false);
    out.failure = RolesTransfer::Failure::error;
    out.error = e.what();
    return out;
  }
}

std::string role_dump_label(const repo::RecordId& server_id) {
  std::optional<std::string> name = repo::get_server_name(server_id);
  return clean_label(name && !name->empty() ? *name : "server_" + server_id.display());
}

std::optional<std::int64_t> role_dump_server(const std::string& dump_path) {
  const fs::path dump(dump_path);
  const std::optional<fs::path> record = server_record_path(dump);
  if (!record) return std::nullopt;
  const int fd = ::open(record->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= kServerRecordMax) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  const auto doc = core::read_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto id = doc->find("server_id");
  const auto file = doc->find("file");
  // The record names its own dump: one copied to another name proves nothing.
  if (id == doc->end() || !id->is_number_integer() || file == doc->end() || !file->is_string() ||
      file->get<std::string>() != dump.filename().string())
    return std::nullopt;
  return id->get<std::int64_t>();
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
      if (name.find("roles_") == std::string::npos || !core::ends_with(name, ".sql")) continue;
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
      std::vector<std::string> pieces = core::split(core::replace_all(name, ".sql", ""), "_");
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
    core::log_error("Błąd listowania zrzutów ról: {}", e.what());
    return core::json::array();
  }
  return out;
}

namespace detail {

void set_roles_client_runner(RolesClientRunner runner) {
  std::lock_guard lock(g_seam_mutex);
  g_runner = std::move(runner);
}

void set_roles_clock(const core::Clock* clock, RolesSleep sleep) {
  std::lock_guard lock(g_seam_mutex);
  g_clock = clock;
  g_sleep = std::move(sleep);
}

}  // namespace detail

}  // namespace quorvane::pipelines
