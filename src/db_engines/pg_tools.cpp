#include "db_engines/pg_tools.hpp"

#include "db_engines/client_env.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

extern char** environ;

namespace quorvane::db_engines {

namespace {

constexpr bool kRuntimeIsLinux =
#ifdef _WIN32
    false;
#else
    true;
#endif

std::atomic<const ClientFileSystem*> g_fs{nullptr};

const ClientFileSystem& tools_fs() {
  const ClientFileSystem* fs = g_fs.load();
  return fs ? *fs : real_client_file_system();
}

std::mutex g_task_message_lock;
TaskMessageFunction g_task_message;

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A setting's value, or the fallback when it is unset, empty or zero.
std::string setting_or(std::string_view key, const std::string& fallback) {
  const std::optional<std::string> v = appdb::opt(key);
  if (!v || v->empty() || core::trim(*v) == "0") return fallback;
  return *v;
}

// The application database's password, "" for the placeholder.
std::string app_db_password() {
  const std::string pw = config::get("PGPASSWORD");
  return config::is_placeholder(pw) ? std::string() : pw;
}

std::string stored_pg_bin() { return setting_or("pg_bin", config::get("PG_BIN")); }
std::string stored_pg_dumpall_path() { return setting_or("pg_dumpall_path", config::get("PG_DUMPALL_PATH")); }

std::string join_majors(const std::vector<int>& majors) {
  std::vector<std::string> parts;
  for (int m : majors) parts.push_back(std::to_string(m));
  return core::join(parts, ", ");
}

}  // namespace

namespace detail {

PgToolTarget pg_tool_target(const std::optional<ServerCredentials>& creds) {
  PgToolTarget t;
  if (creds && !creds->empty()) {
    t.host = non_empty(creds->host);
    t.port = non_empty(creds->port);
    t.user = non_empty(creds->username);
    t.password = non_empty(creds->password);
    return t;
  }
  const std::string app_host = config::get("SERVER");
  t.host = setting_or("db_host", app_host);
  t.port = setting_or("db_port", config::get("PG_PORT"));
  t.user = setting_or("db_user", "postgres");
  const std::optional<std::string> stored_pw = appdb::opt("db_password");
  if (stored_pw && !stored_pw->empty()) {
    t.password = stored_pw;
  } else if (*t.host == app_host) {
    // The application database's password belongs to its own host only; it
    // is never sent to another server whose stored password is empty.
    t.password = app_db_password();
  } else {
    t.password = std::string();
  }
  return t;
}

void set_pg_tools_file_system(const ClientFileSystem* fs) { g_fs.store(fs); }

}  // namespace detail

std::optional<ProgramOutput> pg_tool_version_output(const std::string& program) {
  return tools_fs().run_version(program);
}

ToolResolution pg_tools(const std::optional<ServerCredentials>& creds, std::optional<long long> server_id) {
  const detail::PgToolTarget target = detail::pg_tool_target(creds);
  ResolveToolsArgs args;
  args.base_dir = config::base_dir().string();
  args.runtime_is_linux = kRuntimeIsLinux;
  args.user_pg_bin = stored_pg_bin();
  args.user_pg_dumpall_path = stored_pg_dumpall_path();
  args.host = target.host;
  args.port = target.port;
  args.user = target.user;
  args.password = target.password;
  args.server_id = server_id;
  args.docker_lab = docker_lab_runtime();
  args.stored_pg_path_looks_windows = &stored_pg_path_looks_windows;
  return resolve_pg_tools(args, tools_fs());
}

std::string pg_executable(std::string_view name, const std::optional<ServerCredentials>& creds,
                          std::optional<long long> server_id) {
  const ToolResolution r = pg_tools(creds, server_id);
  const std::string key = core::replace_all(name, ".exe", "");
  const std::string* value = nullptr;
  if (key == "pg_dump") value = &r.pg_dump;
  if (key == "psql") value = &r.psql;
  if (key == "pg_dumpall") value = &r.pg_dumpall;
  if (key == "pg_restore") value = &r.pg_restore;
  if (key == "bin_dir") value = &r.bin_dir;
  if (value != nullptr && !value->empty()) return *value;
  return r.pg_dump;
}

std::string pg_dumpall_executable(const std::optional<ServerCredentials>& creds, std::optional<long long> server_id) {
  return pg_tools(creds, server_id).pg_dumpall;
}

std::map<std::string, std::string> pg_subprocess_env(const std::optional<std::string>& password) {
  return client_tool_environment({{"PGPASSWORD", password.value_or("")},
                                  {"PGCLIENTENCODING", "UTF8"},
                                  {"PGCONNECT_TIMEOUT", kPgClientConnectTimeout}});
}

void set_task_message_function(TaskMessageFunction fn) {
  std::lock_guard lock(g_task_message_lock);
  g_task_message = std::move(fn);
}

std::string task_message(std::string_view key, const config::TextArgs& args) {
  TaskMessageFunction fn;
  {
    std::lock_guard lock(g_task_message_lock);
    fn = g_task_message;
  }
  if (fn) return fn(key, args);
  return config::get_text(config::DEFAULT_LANGUAGE, key, args);
}

std::string pg_tool_selection_line(const ToolResolution& r) {
  if (!r.server_major) return {};
  const std::string srv = std::to_string(*r.server_major);
  const std::string avail = r.available_majors.empty() ? "-" : join_majors(r.available_majors);
  if (r.selection_reason == "no_compatible_client") {
    return task_message(kPgChoiceNoCompatible, {{"srv", srv}, {"avail", avail}});
  }
  if (r.selection_reason == "exact_major") {
    return task_message(kPgChoiceExact, {{"srv", srv}, {"client", std::to_string(r.client_major.value_or(0))}});
  }
  if (r.selection_reason == "newer_client") {
    return task_message(kPgChoiceNewer,
                        {{"srv", srv}, {"client", std::to_string(r.client_major.value_or(0))}, {"avail", avail}});
  }
  return task_message(kPgChoiceDefault, {{"client", r.client_major ? std::to_string(*r.client_major) : "?"}});
}

std::string log_pg_tool_selection(const std::optional<ServerCredentials>& creds, std::optional<long long> server_id) {
  const std::string line = pg_tool_selection_line(pg_tools(creds, server_id));
  if (!line.empty()) core::log_info("{}", line);
  return line;
}

void to_json(core::json& j, const PgClientProbe& p) {
  auto opt_int = [](const std::optional<int>& v) { return v ? core::json(*v) : core::json(nullptr); };
  j = core::json::object();
  j["server_major"] = opt_int(p.server_major);
  j["server_minor"] = opt_int(p.server_minor);
  j["client_major"] = opt_int(p.client_major);
  j["selection_reason"] = p.selection_reason;
  j["available_majors"] = p.available_majors;
  j["pg_dump"] = p.pg_dump;
  j["psql"] = p.psql;
  j["pg_dumpall"] = p.pg_dumpall;
  j["pg_restore"] = p.pg_restore;
  j["message"] = p.message;
  j["ok"] = p.ok;
}

PgClientProbe pg_probe_for_creds(const ServerCredentials& creds, std::optional<long long> server_id) {
  const ToolResolution r = pg_tools(creds, server_id);
  PgClientProbe p;
  p.message = log_pg_tool_selection(creds, server_id);
  p.server_major = r.server_major;
  p.server_minor = r.server_minor;
  p.client_major = r.client_major;
  p.selection_reason = r.selection_reason;
  p.available_majors = r.available_majors;
  p.pg_dump = r.pg_dump;
  p.psql = r.psql;
  p.pg_dumpall = r.pg_dumpall;
  p.pg_restore = r.pg_restore;
  p.ok = r.selection_reason != "no_compatible_client";
  return p;
}

ClientsDescription pg_clients_status() {
  return describe_available_clients(config::base_dir().string(), kRuntimeIsLinux, stored_pg_bin(), !kRuntimeIsLinux,
                                    tools_fs());
}

bool docker_lab_runtime() {
  const char* ignore = std::getenv("QUORV_IGNORE_CONFIG_LOCAL");
  if (ignore != nullptr && std::string_view(ignore) == "1") return true;
  std::error_code ec;
  return std::filesystem::is_regular_file(config::detail::dockerenv_path(), ec);
}

bool stored_pg_path_looks_windows(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  const std::string text = core::replace_all(*path, "\\", "/");
  return core::ascii_lower(text).find(".exe") != std::string::npos ||
         text.find("Program Files") != std::string::npos || text.find("program files") != std::string::npos;
}

}  // namespace quorvane::db_engines
