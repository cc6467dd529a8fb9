/*
 * Maps PostgreSQL client major versions to the folders that hold a matching dump program. On Linux
 * the system client root is scanned first and the search path adds to it; otherwise the bundled
 * tools come first and the Program Files folders fill gaps on request. A folder given by the user
 * is examined last and wins for its major. File and process access goes through the
 * ClientFileSystem passed in, and finished scans are kept in a mutex-guarded cache keyed by the
 * arguments.
 */
#include "db_engines/pg_client_discovery.hpp"

#include <filesystem>
#include <mutex>
#include <tuple>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_server_version.hpp"

namespace quorvane::db_engines {

namespace {

namespace fsys = std::filesystem;

constexpr const char* kLinuxPgRoot = "/usr/lib/postgresql";

// Path checks use the error_code overloads, so a path that cannot be read counts as absent and
// does not throw into a scan.
class RealClientFileSystem : public ClientFileSystem {
 public:
  bool is_regular_file(const std::string& path) const override {
    std::error_code ec;
    return fsys::is_regular_file(path, ec);
  }
  bool is_directory(const std::string& path) const override {
    std::error_code ec;
    return fsys::is_directory(path, ec);
  }
  std::vector<std::string> list_directory(const std::string& path) const override {
    std::vector<std::string> names;
    std::error_code ec;
    fsys::directory_iterator it(path, ec);
    // A failed open leaves the list empty, and a failure part-way ends the loop with the names
    // read so far. The order of names is unspecified.
    for (; !ec && it != fsys::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }
  std::optional<std::string> find_on_search_path(const std::string& name) const override {
    if (auto found = core::find_program(name)) return found->string();
    return std::nullopt;
  }
  // Nothing comes back on a time-out, a missing exit code or an exception. A non-zero exit code is
  // still returned, and read_client_major_from_dump rejects it.
  std::optional<ProgramOutput> run_version(const std::string& program) const override {
    try {
      const core::RunResult r = run_client({program, "--version"}, client_tool_environment({}), std::chrono::seconds(8));
      if (r.timed_out || !r.exit_code) return std::nullopt;
      ProgramOutput out;
      out.exit_code = *r.exit_code;
      out.out = core::u32_to_utf8(core::utf8_to_u32(r.out));
      out.err = core::u32_to_utf8(core::utf8_to_u32(r.err));
      return out;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool is_system_folder_wrapper(const std::string& program) const override {
    std::error_code ec;
    // Resolves symbolic links first, so a linked pg_dump is compared by its final target. A
    // failure gives false, which makes the caller run the program.
    const fsys::path target = fsys::canonical(program, ec);
    return !ec && target == "/usr/share/postgresql-common/pg_wrapper";
  }
};

using CacheKey = std::tuple<std::string, bool, std::string, bool>;

std::mutex g_scan_lock;
// Entries stay until reset_client_scan_cache, so a client installed after a scan stays unseen for
// the same key.
std::map<CacheKey, AvailableClients> g_scan_cache;

std::string dump_name(bool runtime_is_linux) { return runtime_is_linux ? "pg_dump" : "pg_dump.exe"; }

}  // namespace

namespace detail {
namespace {

// Records <root>/<digits>/bin under the integer of <digits> when it holds
// the dump program; the program is not run.
void record_major_folders(const std::string& root, bool runtime_is_linux, const ClientFileSystem& fs,
                          AvailableClients& found) {
  const bool windows = !runtime_is_linux;
  for (const std::string& name : fs.list_directory(root)) {
    if (!core::is_ascii_digits(name)) continue;
    const std::string candidate = join_client_path(windows, join_client_path(windows, root, name), "bin");
    if (!pg_dump_exists(candidate, runtime_is_linux, fs)) continue;
    const auto major = core::parse_python_int(name);
    // The bound keeps the cast to int in range. Assignment replaces an earlier entry of the same
    // major; "16" under the Linux root gives found[16] = "/usr/lib/postgresql/16/bin".
    if (major && *major <= 1'000'000) found[static_cast<int>(*major)] = candidate;
  }
}

// Every folder of the system's client root that holds the dump program is
// named by its major alone (an older client's "9.6" is not, and only the
// search path's program tells its major).
bool every_client_folder_recorded(const ClientFileSystem& fs) {
  for (const std::string& name : fs.list_directory(kLinuxPgRoot)) {
    if (core::is_ascii_digits(name)) continue;
    if (pg_dump_exists(join_client_path(false, join_client_path(false, kLinuxPgRoot, name), "bin"), true, fs))
      return false;
  }
  return true;
}

}  // namespace
}  // namespace detail

const ClientFileSystem& real_client_file_system() {
  static const RealClientFileSystem fs;
  return fs;
}

// An empty base returns the part alone, so a relative name does not turn into one under the root.
// A backslash counts as a closing separator only for Windows, since Linux allows it inside file
// names.
std::string join_client_path(bool windows, std::string_view base, std::string_view part) {
  if (base.empty()) return std::string(part);
  const char last = base.back();
  const bool ends_with_sep = last == '/' || (windows && last == '\\');
  std::string out(base);
  if (!ends_with_sep) out += windows ? '\\' : '/';
  out += part;
  return out;
}

namespace detail {

bool pg_dump_exists(const std::string& bin_dir, bool runtime_is_linux, const ClientFileSystem& fs) {
  return fs.is_regular_file(join_client_path(!runtime_is_linux, bin_dir, dump_name(runtime_is_linux)));
}

// For "pg_dump (PostgreSQL) 16.2 (Build 1)" the token after the one containing "PostgreSQL" is
// "16.2"; taking the last token would give "1)". Without that word the last token is used, so
// "pg_dump 15.4" gives "15.4".
std::optional<int> client_major_from_version_text(std::string_view text) {
  const std::vector<std::string> tokens = core::split_whitespace(core::trim(text));
  if (tokens.empty()) return std::nullopt;
  std::string version_token;
  bool found_word = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].find("PostgreSQL") != std::string::npos) {
      found_word = true;
      if (i + 1 >= tokens.size()) return std::nullopt;
      version_token = tokens[i + 1];
      break;
    }
  }
  if (!found_word) version_token = tokens.back();
  try {
    // The prefix is put back because only the bare version token was kept. A parser exception
    // becomes an empty result, so one odd client does not stop the scan.
    return parse_pg_version_string("PostgreSQL " + version_token).major;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> read_client_major_from_dump(const std::string& bin_dir, bool runtime_is_linux,
                                               const ClientFileSystem& fs) {
  const std::string program = join_client_path(!runtime_is_linux, bin_dir, dump_name(runtime_is_linux));
  if (!fs.is_regular_file(program)) return std::nullopt;
  const std::optional<ProgramOutput> run = fs.run_version(program);
  if (!run || run->exit_code != 0) return std::nullopt;
  // Error output is read only when standard output is wholly empty; output of blanks alone trims
  // to nothing and gives no major.
  const std::string text = core::trim(!run->out.empty() ? run->out : run->err);
  if (text.empty()) return std::nullopt;
  return client_major_from_version_text(text);
}

AvailableClients scan_bundled_tools(const std::string& base_dir, bool runtime_is_linux, const ClientFileSystem& fs) {
  const bool windows = !runtime_is_linux;
  AvailableClients found;
  const std::string root = join_client_path(windows, join_client_path(windows, base_dir, "tools"), "postgres");
  if (!fs.is_directory(root)) return found;
  const std::string single = join_client_path(windows, root, "bin");
  if (pg_dump_exists(single, runtime_is_linux, fs)) {
    // This folder's name carries no major, so the program has to be run. The numbered folders are
    // recorded afterwards and replace it on an equal major.
    if (auto major = read_client_major_from_dump(single, runtime_is_linux, fs)) found[*major] = single;
  }
  record_major_folders(root, runtime_is_linux, fs, found);
  return found;
}

AvailableClients scan_linux_pgdg(const ClientFileSystem& fs) {
  AvailableClients found;
  if (fs.is_directory(kLinuxPgRoot)) record_major_folders(kLinuxPgRoot, true, fs, found);
  if (auto on_path = fs.find_on_search_path("pg_dump")) {
    // The wrapper answers with the version of a program the folders above
    // hold, whose major is recorded when every such folder is named by its
    // major: running it (a Perl start) could then add nothing.
    if (!found.empty() && fs.is_system_folder_wrapper(*on_path) && every_client_folder_recorded(fs)) return found;
    const std::string folder = linux_parent_folder(*on_path);
    // emplace keeps a numbered folder already recorded for this major, so the search path only
    // adds a major that is missing.
    if (auto major = read_client_major_from_dump(folder, true, fs)) found.emplace(*major, folder);
  }
  return found;
}

AvailableClients scan_windows_program_files(const ClientFileSystem& fs) {
  AvailableClients found;
  // Probes fixed folder names without running anything; majors outside 9 to 19 are not found here.
  for (int major = 9; major <= 19; ++major) {
    const std::string candidate = "C:\\Program Files\\PostgreSQL\\" + std::to_string(major) + "\\bin";
    if (pg_dump_exists(candidate, false, fs)) found[major] = candidate;
  }
  return found;
}

// "/usr/bin/pg_dump" gives "/usr/bin", "/pg_dump" gives "/", and a bare "pg_dump" gives an empty
// string, which join_client_path accepts.
std::string linux_parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  // Separators closing the folder part go, unless it is made only of them.
  if (head.find_first_not_of('/') == std::string::npos) return head;
  while (head.back() == '/') head.pop_back();
  return head;
}

void reset_client_scan_cache() {
  std::lock_guard lock(g_scan_lock);
  g_scan_cache.clear();
}

}  // namespace detail

AvailableClients list_available_pg_clients(const std::string& base_dir, bool runtime_is_linux,
                                           const std::optional<std::string>& user_pg_bin,
                                           bool include_program_files, const ClientFileSystem& fs) {
  // A missing user folder and an empty one share a cache key and are both ignored below.
  const std::string user_bin = user_pg_bin.value_or("");
  const CacheKey key{base_dir, runtime_is_linux, user_bin, include_program_files};
  {
    // The lock covers the lookup and the copy of the result, not the scan, which may wait seconds
    // on a program. Two threads missing the same key may therefore both scan, and the later store
    // wins.
    std::lock_guard lock(g_scan_lock);
    auto it = g_scan_cache.find(key);
    if (it != g_scan_cache.end()) return it->second;
  }
  AvailableClients found;
  if (runtime_is_linux) {
    found = detail::scan_linux_pgdg(fs);
  } else {
    found = detail::scan_bundled_tools(base_dir, runtime_is_linux, fs);
    if (include_program_files) {
      // emplace lets a bundled client keep its major against an installed one.
      for (const auto& [major, folder] : detail::scan_windows_program_files(fs)) found.emplace(major, folder);
    }
  }
  if (!user_bin.empty() && detail::pg_dump_exists(user_bin, runtime_is_linux, fs)) {
    // Assignment makes the user's folder replace any earlier one of its major. If its version
    // cannot be read, the folder is left out without an error.
    if (auto major = detail::read_client_major_from_dump(user_bin, runtime_is_linux, fs)) found[*major] = user_bin;
  }
  {
    std::lock_guard lock(g_scan_lock);
    // An empty result is stored too, so finding no client is also remembered.
    g_scan_cache[key] = found;
  }
  return found;
}

}  // namespace quorvane::db_engines
