// Configuration values: defaults, environment, literal file, container file.
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>

#include "config/docker_app_pg.hpp"
#include "config/literal_file.hpp"
#include "config/private_file.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using detail::env;
using detail::trim_ws;

// Builds one table of named configuration values and serves it to concurrent readers.
// load_configuration fills a local map from defaults and the environment, overlays the literal
// file when that is allowed, then moves the map into g_values under g_mutex. In container mode it
// applies the container file last, through the same setters that run-time callers use. The getters
// take a shared lock and return copies, so a result stays valid after a later change. Until the
// first load the table is empty and lookups give their "unknown name" result. The folder functions
// do not use the table; they work from the environment and the program's location.
std::shared_mutex g_mutex;
// std::less<> makes the comparison transparent, so find() accepts a string_view without building a
// std::string for each lookup.
std::map<std::string, LiteralValue, std::less<>> g_values;

// Guards only the two paths below and is separate from g_mutex. Their accessors return copies, so
// no file system call runs while this lock is held.
std::mutex g_seam_mutex;
fs::path g_dockerenv = "/.dockerenv";
fs::path g_linux_pg_root = "/usr/lib/postgresql";

// The error_code overload does not throw, so a path that cannot be examined counts as absent and a
// search moves on to its next candidate.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Follows symbolic links, so a link to a file passes, while a folder of the same name does not.
bool is_regular_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Decimal integer as Python's int() reads text; the error quotes the text.
std::int64_t parse_port(const std::string& name, const std::string& text) {
  // Callers choose the name that appears in the error: loading passes the environment variable, so
  // the user sees which variable to correct, while get_int passes the value's own name and
  // swallows the error.
  auto v = core::parse_python_int(text);
  if (!v)
    throw core::InvalidValueError(
        fmt::format("{}: invalid literal for int() with base 10: {}", name, core::python_repr(text)));
  return *v;
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc/self/exe the working directory stands in for the program's folder.
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

#ifndef _WIN32
fs::path linux_pg_root() {
  std::lock_guard lock(g_seam_mutex);
  return g_linux_pg_root;
}

// PostgreSQL major folders under the Debian layout, highest major first.
std::vector<std::string> linux_pg_bin_dirs() {
  const fs::path root = linux_pg_root();
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  // A missing or unreadable root sets ec, which ends the loop at once and leaves the list empty.
  // Stepping with increment(ec) keeps an error in mid-listing from throwing.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only names made of one to six digits count, so "16" is taken while "9.6" and "common" are
    // skipped. The length limit also keeps std::stol below within the range of long.
    if (name.empty() || name.size() > 6 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    fs::path bin = it->path() / "bin";
    if (exists_quietly(bin)) found.emplace_back(std::stol(name), bin.string());
  }
  // Compares the numbers, not the names: 17, 16, 9 come out in that order, whereas sorting the
  // text downwards would put "9" first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}
#endif

std::string join(const fs::path& a, const char* b) { return (a / b).string(); }

void put(std::map<std::string, LiteralValue, std::less<>>& m, const std::string& name, LiteralValue v) {
  m[name] = std::move(v);
}

}  // namespace

bool is_placeholder(std::string_view value) { return value == SECRET_PLACEHOLDER; }

// ---------------------------------------------------------------- folders

fs::path base_dir() {
  // Read on every call, so a change of the variable takes effect at once. A blank value counts as
  // not set.
  if (auto v = env("QUORV_BASE_DIR"); v && !trim_ws(*v).empty()) {
    std::error_code ec;
    // A relative value is anchored to the working directory and dot parts are folded, so
    // "/opt/a/../b" becomes "/opt/b". If that fails, the trimmed text is used as it stands.
    fs::path p = fs::absolute(fs::path(std::string(trim_ws(*v))), ec);
    return ec ? fs::path(std::string(trim_ws(*v))) : p.lexically_normal();
  }
  // The search runs once, on the first call that finds no override, and its result is kept for the
  // life of the process. Folders created later do not change it.
  static const fs::path found = detail::locate_base_dir(executable_dir(), QV_SOURCE_ROOT, QV_BUILD_ROOT);
  return found;
}

void check_base_dir() {
  const fs::path base = base_dir();
  std::error_code ec;
  // Stricter than the search in locate_base_dir, which also accepts a folder holding just
  // resources/ and can end with the program's own folder. Such a result is rejected here.
  if (!fs::is_directory(base / "templates", ec))
    throw core::RuntimeFailure("Brak folderu templates/ w folderze bazowym " + base.string() +
                               " (ustaw QUORV_BASE_DIR na folder z templates/, static/ i resources/).");
}

namespace detail {

fs::path locate_base_dir(const fs::path& exe_dir, const fs::path& source_root, const fs::path& build_root) {
  std::error_code ec;
  auto has_templates = [&](const fs::path& p) { return fs::is_directory(p / "templates", ec); };
  // Resolves symbolic links and dot parts as far as the path exists. The containment test below
  // compares path text only, so both sides need this same form.
  auto canonical = [](const fs::path& p) {
    std::error_code e;
    fs::path c = fs::weakly_canonical(p, e);
    return e ? p.lexically_normal() : c;
  };
  // A program inside its own build folder: the source root that build
  // recorded, wherever the build folder lies.
  if (!build_root.empty() && !source_root.empty()) {
    const fs::path exe = canonical(exe_dir);
    const fs::path build = canonical(build_root);
    auto rel = exe.lexically_relative(build);
    // For a build root /src/build, a program in /src/build/bin gives "bin" and one directly in it
    // gives ".", so both count as inside. A program in /opt/app gives a path starting with "..",
    // which means outside. An empty result means the two paths cannot be related.
    if (!rel.empty() && *rel.begin() != ".." && has_templates(source_root)) return canonical(source_root);
  }
  // An installed program: <prefix>/bin/quorvane reads <prefix>/share/quorvane.
  const fs::path installed = canonical(exe_dir / ".." / QV_INSTALL_DATA_DIR);
  if (has_templates(installed)) return installed;
  // A folder holding the program next to (or below) its resources.
  for (fs::path p = exe_dir; !p.empty(); p = p.parent_path()) {
    if (has_templates(p) || fs::is_directory(p / "resources", ec)) return p;
    // The parent of the root folder is the root itself, so without this stop the loop would never
    // end. A relative path ends by becoming empty instead.
    if (p == p.root_path()) break;
  }
  return exe_dir;
}

}  // namespace detail

fs::path data_dir() {
  // Unlike base_dir(), the value is trimmed but not made absolute, so a relative path is resolved
  // against the working directory at the time of use.
  if (auto v = env("QUORV_DATA_DIR"); v && !trim_ws(*v).empty()) return fs::path(std::string(trim_ws(*v)));
  return base_dir() / "data";
}

fs::path log_dir() { return base_dir() / "logs"; }

fs::path config_local_path() { return base_dir() / "config_local"; }

std::string programdata_config_local_path() {
  // The Linux build has no machine-wide copy; a value set by the file wins.
  std::shared_lock lock(g_mutex);
  auto it = g_values.find("PROGRAMDATA_CONFIG_LOCAL_PATH");
  return it == g_values.end() ? std::string() : it->second.to_text();
}

// ---------------------------------------------------------- container test

bool ignore_config_local() {
  // Either condition is enough. A value that is not a true word does not switch container mode off
  // when the marker file exists.
  if (core::is_true_word(env("QUORV_IGNORE_CONFIG_LOCAL").value_or(""))) return true;
  return is_regular_quietly(detail::dockerenv_path());
}

void write_config_local(const fs::path& path, std::string_view text) { detail::write_private_file(path, text); }

// ---------------------------------------------------------------- loading

void load_configuration() {
  // Everything is collected here first. If a port or the literal file is rejected, the exception
  // leaves g_values as it was, and readers see the previous values until the final move.
  std::map<std::string, LiteralValue, std::less<>> values;
  const fs::path base = base_dir();
  auto text_value = [&](const char* name, const char* var, const std::string& fallback) {
    put(values, name, LiteralValue::of_text(env(var).value_or(fallback)));
  };
  // The fallback is text as well, so defaults and environment values pass through the same parser
  // and both end up stored as integers.
  auto port_value = [&](const char* name, const char* var, const char* fallback) {
    std::string text = env(var).value_or(fallback);
    put(values, name, LiteralValue::of_int(parse_port(var, text)));
  };

  text_value("SERVER", "QUORV_SERVER", "127.0.0.1");
  text_value("PGPASSWORD", "QUORV_PGPASSWORD", SECRET_PLACEHOLDER);
  port_value("PG_PORT", "QUORV_PG_PORT", "5432");
  text_value("PG_ADMIN_USER", "QUORV_PG_ADMIN_USER", "postgres");
  text_value("DB_NAME", "QUORV_DB_NAME", "Quorvane");
  text_value("USERNAME", "QUORV_USERNAME", "admin");
  text_value("PASSWORD", "QUORV_PASSWORD", SECRET_PLACEHOLDER);

  const fs::path tools = base / "tools";
#ifdef _WIN32
  text_value("BACKUP_DIR", "QUORV_BACKUP_DIR", "C:\\Quorvane\\Backups");
  const std::string pg_bin_default = detail::first_existing(
      {join(tools / "postgres", "bin"), "C:\\Program Files\\PostgreSQL\\17\\bin", "C:\\Program Files\\PostgreSQL\\16\\bin",
       "C:\\Program Files\\PostgreSQL\\15\\bin", "C:\\Program Files\\PostgreSQL\\14\\bin"},
      "C:\\Program Files\\PostgreSQL\\17\\bin");
  text_value("PG_BIN", "QUORV_PG_BIN", pg_bin_default);
  // Taken from the table after the environment was applied, so the pg_dumpall search below follows
  // an overridden PG_BIN.
  const fs::path pg_bin = values["PG_BIN"].text;
  const std::string dumpall_default = detail::first_existing(
      {join(tools / "postgres" / "bin", "pg_dumpall.exe"), join(pg_bin, "pg_dumpall.exe"),
       "C:\\Program Files\\PostgreSQL\\17\\bin\\pg_dumpall.exe", "C:\\Program Files\\PostgreSQL\\16\\bin\\pg_dumpall.exe",
       "C:\\Program Files\\PostgreSQL\\15\\bin\\pg_dumpall.exe", "C:\\Program Files\\PostgreSQL\\14\\bin\\pg_dumpall.exe"},
      "C:\\Program Files\\PostgreSQL\\17\\bin\\pg_dumpall.exe");
  text_value("PG_DUMPALL_PATH", "QUORV_PG_DUMPALL_PATH", dumpall_default);
  const std::string seven_zip_default = detail::first_existing(
      {join(tools / "7zip", "7z.exe"), "C:\\Program Files\\7-Zip\\7z.exe", "C:\\Program Files (x86)\\7-Zip\\7z.exe"},
      "C:\\Program Files\\7-Zip\\7z.exe");
#else
  // Linux: the backup folder lies in the data folder, and the client tools
  // are found where Debian installs them.
  text_value("BACKUP_DIR", "QUORV_BACKUP_DIR", (data_dir() / "backups").string());
  // Listed once and used for both PG_BIN and pg_dumpall, so both searches prefer the highest
  // installed major version.
  std::vector<std::string> pg_dirs = linux_pg_bin_dirs();
  std::vector<std::string> bin_candidates = {join(tools / "postgres", "bin")};
  bin_candidates.insert(bin_candidates.end(), pg_dirs.begin(), pg_dirs.end());
  // The bundled tools folder comes first, then the installed versions. If none exists the value is
  // still a path, the "17" folder under the root, so PG_BIN may name a folder that is not there.
  text_value("PG_BIN", "QUORV_PG_BIN", detail::first_existing(bin_candidates, join(linux_pg_root() / "17", "bin")));
  // Must follow the PG_BIN step, since it reads the final value. With QUORV_PG_BIN=/opt/pg/bin and
  // no candidate present, PG_DUMPALL_PATH becomes /opt/pg/bin/pg_dumpall.
  const fs::path pg_bin = values["PG_BIN"].text;
  std::vector<std::string> dumpall_candidates = {join(tools / "postgres" / "bin", "pg_dumpall"),
                                                 join(tools / "postgres" / "bin", "pg_dumpall.exe"),
                                                 join(pg_bin, "pg_dumpall"), join(pg_bin, "pg_dumpall.exe")};
  for (const auto& d : pg_dirs) dumpall_candidates.push_back(join(d, "pg_dumpall"));
  text_value("PG_DUMPALL_PATH", "QUORV_PG_DUMPALL_PATH",
             detail::first_existing(dumpall_candidates, join(pg_bin, "pg_dumpall")));
  std::string on_path = detail::find_on_path({"7z", "7za", "7zz"});
  // An empty on_path is skipped by first_existing. With no 7-Zip found the value is the bare name
  // "7z" rather than a path.
  const std::string seven_zip_default =
      detail::first_existing({join(tools / "7zip", "7z"), join(tools / "7zip", "7z.exe"), on_path},
                             on_path.empty() ? "7z" : on_path);
#endif
  text_value("SEVEN_ZIP", "QUORV_SEVEN_ZIP", seven_zip_default);
  text_value("SMTP_SERVER", "QUORV_SMTP_SERVER", DEFAULT_SMTP_SERVER);
  port_value("SMTP_PORT", "QUORV_SMTP_PORT", "25");
  text_value("EMAIL_FROM", "QUORV_EMAIL_FROM", "quorvane@quorvane.local");
  text_value("EMAIL_TO", "QUORV_EMAIL_TO", "admin@quorvane.local");
  text_value("EMAIL_USER", "QUORV_EMAIL_USER", "smtp-user");
  text_value("EMAIL_PASS", "QUORV_EMAIL_PASS", SECRET_PLACEHOLDER);
  text_value("FERNET_KEY", "QUORV_FERNET_KEY", SECRET_PLACEHOLDER);

  put(values, "PROGRAMDATA_CONFIG_LOCAL_PATH", LiteralValue::of_text(""));

  // The literal file (outside a container). Its values apply only when the
  // whole file has been read without error.
  const fs::path first = config_local_path();
  if (!ignore_config_local() && is_regular_quietly(first)) {
    // Entries of the file replace defaults and environment values alike, and names not yet in the
    // table are added. A parse error propagates from here before anything is published.
    for (auto& [name, value] : read_config_local(first.string())) values[name] = std::move(value);
    const std::string copy = values["PROGRAMDATA_CONFIG_LOCAL_PATH"].to_text();
    // The copy is created only when it is absent; an existing one is not refreshed from the
    // literal file.
    if (!copy.empty() && !is_regular_quietly(copy)) {
      try {
        std::error_code ec;
        fs::path parent = fs::path(copy).parent_path();
        if (!parent.empty()) fs::create_directories(parent, ec);
        std::ifstream in(first, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        // Written only if the folder step and the opening of the source succeeded, so a failed
        // read does not leave an empty copy behind.
        if (in && !ec) detail::write_private_file(copy, ss.str());
      } catch (const core::OsError&) {
        // The copy is a convenience; the values read stay applied.
      }
    }
  } else if (!ignore_config_local()) {
    const std::string copy = values["PROGRAMDATA_CONFIG_LOCAL_PATH"].to_text();
    if (!copy.empty() && is_regular_quietly(copy))
      for (auto& [name, value] : read_config_local(copy)) values[name] = std::move(value);
  }

  {
    // The lock covers just the move, so slow file work above does not block readers.
    std::unique_lock lock(g_mutex);
    g_values = std::move(values);
  }
  // Has to run after the move, which would otherwise overwrite its values, and outside the lock
  // above, because it calls set() and set_value(), which lock g_mutex themselves.
  if (ignore_config_local()) apply_docker_app_pg_file();
}

// ---------------------------------------------------------------- access

std::string get(std::string_view name) {
  std::shared_lock lock(g_mutex);
  auto it = g_values.find(name);
  // An unknown name and a value whose text is empty look the same here; has() or get_value() tells
  // them apart.
  return it == g_values.end() ? std::string() : it->second.to_text();
}

int get_int(std::string_view name, int fallback) {
  std::shared_lock lock(g_mutex);
  auto it = g_values.find(name);
  if (it == g_values.end()) return fallback;
  const LiteralValue& v = it->second;
  if (v.kind == LiteralValue::Kind::integer || v.kind == LiteralValue::Kind::boolean) {
    // Values are held in 64 bits. One that does not fit an int, such as 3000000000, gives the
    // fallback instead of being cut down.
    if (v.integer < INT_MIN || v.integer > INT_MAX) return fallback;
    return static_cast<int>(v.integer);
  }
  if (v.kind == LiteralValue::Kind::text) {
    try {
      // Text is converted at each read, so a port stored through set() as "5433" still reads as
      // 5433. Text that is no integer, or is out of range, ends at the fallback.
      std::int64_t n = parse_port(std::string(name), v.text);
      if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
    } catch (const core::InvalidValueError&) {
    }
  }
  return fallback;
}

std::optional<LiteralValue> get_value(std::string_view name) {
  std::shared_lock lock(g_mutex);
  auto it = g_values.find(name);
  if (it == g_values.end()) return std::nullopt;
  return it->second;
}

bool has(std::string_view name) {
  std::shared_lock lock(g_mutex);
  return g_values.find(name) != g_values.end();
}

void set(std::string_view name, std::string value) { set_value(name, LiteralValue::of_text(std::move(value))); }

// Changes the table only, not the environment or any file. A later load_configuration() replaces
// the whole table, so the change survives only if one of the sources also holds it.
void set_value(std::string_view name, LiteralValue value) {
  std::unique_lock lock(g_mutex);
  auto it = g_values.find(name);
  if (it == g_values.end()) g_values.emplace(std::string(name), std::move(value));
  else it->second = std::move(value);
}

// ---------------------------------------------------------------- detail

namespace detail {

void set_dockerenv_path(fs::path path) {
  std::lock_guard lock(g_seam_mutex);
  g_dockerenv = std::move(path);
}

fs::path dockerenv_path() {
  std::lock_guard lock(g_seam_mutex);
  return g_dockerenv;
}

void set_linux_pg_root(fs::path path) {
  std::lock_guard lock(g_seam_mutex);
  g_linux_pg_root = std::move(path);
}

std::string first_existing(const std::vector<std::string>& candidates, const std::string& fallback) {
  for (const auto& c : candidates) {
    // Lets callers pass an unsuccessful search result, such as the empty string from find_on_path,
    // without testing it first.
    if (c.empty()) continue;
    if (exists_quietly(c)) return c;
  }
  return fallback;
}

std::string find_on_path(const std::vector<std::string>& names) {
  std::string path = env("PATH").value_or("");
  // The order of names outranks the order of folders: a "7z" in the last PATH folder wins over a
  // "7za" in the first.
  for (const auto& name : names) {
    std::size_t start = 0;
    // With PATH "/usr/bin::/bin" the pieces are "/usr/bin", "" and "/bin". The last piece has no
    // colon, so its end is the text length, and start then moves one past it and ends the loop.
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      // POSIX reads an empty PATH entry as the working directory; here it is skipped, so that
      // folder is not searched implicitly.
      if (!dir.empty()) {
        fs::path candidate = fs::path(dir) / name;
        // The regular-file test is needed because access() with X_OK also succeeds on folders that
        // may be entered.
        if (is_regular_quietly(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      }
      start = end + 1;
    }
  }
  return "";
}

void reset_for_tests() {
  // Defaults do not come back by themselves; load_configuration() must run again. The two
  // replaceable paths keep whatever was set.
  std::unique_lock lock(g_mutex);
  g_values.clear();
}

}  // namespace detail
}  // namespace quorvane::config
