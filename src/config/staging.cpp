// Staging directory, best-effort deletes, legacy purge and the stale sweep.
#include "config/staging.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "config/config.hpp"
#include "config/private_file.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using detail::env;
using detail::trim_ws;

fs::path legacy_folder() { return base_dir() / "temp"; }

// Modification time in seconds (links followed); nothing on an error.
std::optional<double> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

struct DirRecord {
  fs::path path;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// Bottom-up listing of the tree under `dir`; links to folders are named but
// not entered; unreadable folders are left out.
void walk(const fs::path& dir, std::vector<DirRecord>& out, bool top, bool& top_failed) {
  DirRecord rec;
  rec.path = dir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (top) top_failed = true;
    return;
  }
  std::vector<fs::path> enter;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const fs::path p = it->path();
    bool is_dir = fs::is_directory(p, sec);  // follows links
    if (is_dir) {
      rec.dirs.push_back(p.filename().string());
      if (!fs::is_symlink(p, sec)) enter.push_back(p);
    } else {
      rec.files.push_back(p.filename().string());
    }
  }
  for (const auto& sub : enter) walk(sub, out, false, top_failed);
  out.push_back(std::move(rec));
}

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool has_staging_suffix(const std::string& name) {
  const std::string lower = ascii_lower(name);
  for (const auto& suffix : staging_suffixes())
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

// Removes `dir` and everything below it as far as it can: an entry that
// cannot be removed is passed over and the rest still goes. A symbolic link
// given as `dir` is left alone (nothing behind it is touched); links below
// it are removed themselves, never followed.
void remove_tree_best_effort(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_symlink(dir, ec) || ec) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& entry : entries) {
    std::error_code eec;
    const auto st = fs::symlink_status(entry, eec);
    if (eec) continue;
    if (fs::is_directory(st)) remove_tree_best_effort(entry);
    else ::unlink(entry.c_str());
  }
  ::rmdir(dir.c_str());
}

// The path with "." and ".." parts and repeated or trailing separators
// resolved as text (links are not followed).
fs::path normalized(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

bool has_staging_prefix(const std::string& name) { return name.rfind("ozk_", 0) == 0 || name.rfind("qv_", 0) == 0; }

// `inner` is `outer` or lies below it (lexically, both made absolute).
bool contains_path(const fs::path& outer, const fs::path& inner) {
  std::error_code ec;
  fs::path o = fs::absolute(outer, ec).lexically_normal();
  fs::path i = fs::absolute(inner, ec).lexically_normal();
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // trailing separator
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& staging_suffixes() {
  static const std::vector<std::string> s = {".sql", ".ozk", ".lztmp", ".7z", ".gz", ".zip", ".bin", ".err"};
  return s;
}

fs::path app_temp_root() {
  if (auto v = env("QUORV_TEMP_DIR"); v && !trim_ws(*v).empty()) return fs::path(std::string(trim_ws(*v)));
  if (auto v = env("QUORV_DATA_DIR"); v && !trim_ws(*v).empty()) return fs::path(std::string(trim_ws(*v))) / "tmp";
  return base_dir() / "temp";
}

fs::path ensure_app_temp_env() {
  const fs::path root = app_temp_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) core::log_warning("Nie można utworzyć katalogu temp {}: {}", root.string(), ec.message());
  for (const char* var : {"TMPDIR", "TMP", "TEMP"}) ::setenv(var, root.c_str(), 0);
  return root;
}

void safe_unlink(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    bool is_link = fs::is_symlink(p, ec);
    bool is_file = fs::is_regular_file(p, ec);
    if (!is_link && !is_file) continue;
    if (::unlink(p.c_str()) != 0) {
      std::error_code err(errno, std::generic_category());
      core::log_warning("temp cleanup: nie usunięto {}: {}", p.string(), err.message());
    }
  }
}

int purge_legacy_container_temp() {
  const fs::path legacy = legacy_folder();
  const fs::path root = normalized(app_temp_root());
  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return 0;
  bool same = fs::equivalent(legacy, root, ec);
  if (ec) same = normalized(legacy) == root;
  if (same) return 0;

  // The whole listing first, then the removals.
  std::vector<std::string> names;
  for (fs::directory_iterator it(legacy, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return 0;

  int count = 0;
  for (const auto& name : names) {
    const fs::path entry = legacy / name;
    // The live staging root (or a folder holding it) is never removed.
    if (contains_path(entry, root)) continue;
    std::error_code eec;
    bool is_dir = fs::is_directory(fs::symlink_status(entry, eec));
    if (eec) continue;
    if (is_dir) remove_tree_best_effort(entry);
    else if (::unlink(entry.c_str()) != 0) continue;
    ++count;
  }
  if (count > 0)
    core::log_warning("Legacy staging cleanup: usunięto {} pozycji z {} (staging jest teraz w {})", count,
                      legacy.string(), root.string());
  return count;
}

namespace {

// The newest modification time of a folder and the entries right inside it.
std::optional<double> newest_mtime(const fs::path& dir) {
  std::optional<double> newest = mtime_of(dir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto m = mtime_of(it->path());
    if (m && (!newest || *m > *newest)) newest = m;
  }
  return newest;
}

// A migration run's private folder ("migrate_..." in the migration folder)
// left by a process that ended mid-run goes whole, dump and all, once
// neither it nor anything in it has changed within the age.
int sweep_migration_folders(const fs::path& live_root, double cutoff) {
  const fs::path dir = migration_temp_dir();
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->path().filename().string().rfind("migrate_", 0) != 0) continue;
    if (fs::is_symlink(it->path(), sec) || !fs::is_directory(it->path(), sec)) continue;
    if (contains_path(it->path(), live_root)) continue;
    const auto m = newest_mtime(it->path());
    if (m && *m <= cutoff) stale.push_back(it->path());
  }
  for (const auto& p : stale) remove_tree_best_effort(p);
  return static_cast<int>(stale.size());
}

}  // namespace

int sweep_orphaned_staging(double max_age_hours) {
  const fs::path live_root = app_temp_root();
  std::set<std::string> roots = {live_root.string(), legacy_folder().string()};
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double cutoff = now - std::max(0.0, max_age_hours) * 3600.0;
  int count = sweep_migration_folders(live_root, cutoff);
  for (const auto& root : roots) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) continue;
    std::vector<DirRecord> listing;
    bool failed = false;
    walk(root, listing, true, failed);
    if (failed) continue;
    for (const auto& rec : listing) {
      for (const auto& name : rec.files) {
        if (!has_staging_suffix(name)) continue;
        const fs::path p = rec.path / name;
        auto m = mtime_of(p);
        if (!m || *m > cutoff) continue;
        if (::unlink(p.c_str()) == 0) ++count;
      }
      for (const auto& name : rec.dirs) {
        if (!has_staging_prefix(name)) continue;
        const fs::path p = rec.path / name;
        // A folder that holds the live staging root is never removed.
        if (contains_path(p, live_root)) continue;
        auto m = mtime_of(p);
        if (!m || *m > cutoff) continue;
        // A link is never followed; the attempt still counts.
        remove_tree_best_effort(p);
        ++count;
      }
    }
  }
  if (count > 0) core::log_warning("Staging cleanup: usunięto {} osieroconych plików/katalogów temp", count);
  return count;
}

namespace {

// The newest modification time of `path` and of everything below it, links
// not followed (a link counts with its own time); nothing when it cannot be
// read. Goes at most `depth` folders down, beyond which an entry counts as
// new.
std::optional<double> newest_change_below(const fs::path& path, int depth) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  double newest = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  if (!S_ISDIR(st.st_mode)) return newest;
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const auto m = newest_change_below(it->path(), depth - 1);
    if (!m) return std::nullopt;
    newest = std::max(newest, *m);
  }
  if (ec) return std::nullopt;
  return newest;
}

// A report file a PDF rendering writes to the staging root while it draws.
bool is_report_file(const std::string& name) {
  const std::string lower = ascii_lower(name);
  return lower.rfind("quorvane-report-", 0) == 0 && lower.size() > 4 &&
         lower.compare(lower.size() - 4, 4, ".pdf") == 0;
}

// The entries of the staging root and of its run folders that a console's
// runs make.
std::vector<fs::path> own_staging_entries(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const auto st = fs::symlink_status(it->path(), sec);
    if (sec) continue;
    const bool folder_name = has_staging_prefix(name), file_name = has_staging_suffix(name) || is_report_file(name);
    if (fs::is_directory(st) ? folder_name : fs::is_symlink(st) ? folder_name || file_name : file_name)
      out.push_back(it->path());
  }
  for (const auto& [folder, prefix] : {std::pair{"restore", "run_"}, std::pair{"migration", "migrate_"}}) {
    const fs::path dir = root / folder;
    std::error_code dec;
    if (fs::is_symlink(dir, dec) || !fs::is_directory(dir, dec)) continue;
    for (fs::directory_iterator it(dir, dec), end; !dec && it != end; it.increment(dec))
      if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
  }
  return out;
}

// The name that stands for staging folder `root` among the consoles of
// this host: its real path, hashed to fit a socket name.
std::string staging_folder_name(const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  return "quorvane-staging-" + core::sha256_hex((ec ? root : real).string()).substr(0, 40);
}

// Whether this process is the only console that works in the staging
// folder `root`: it holds the folder's name in the abstract socket space,
// which the kernel frees when the process ends, so
// a console that starts again after a kill takes it back at once. A
// second console started on the same folder does not get it: its sweep
// leaves the folder to the first (the unheld work it would see may be the
// first's). Told once per folder.
bool sole_console_of(const fs::path& root) {
  const std::string name = staging_folder_name(root);
  static std::mutex mutex;
  static std::map<std::string, bool> claimed;  // guarded by mutex; the socket is kept open for good
  std::lock_guard lock(mutex);
  if (const auto it = claimed.find(name); it != claimed.end() && it->second) return true;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof address.sun_path - 1));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    claimed[name] = true;
    return true;
  }
  ::close(fd);
  if (claimed.emplace(name, false).second)
    core::log_warning("Staging folder {} is in use by another console: its earlier runs' work is left to that console",
                      root.string());
  return false;
}

}  // namespace

int remove_unheld_staging(const std::vector<fs::path>& held, double changed_before) {
  const fs::path root = normalized(app_temp_root());
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return 0;
  if (!sole_console_of(root)) return 0;
  std::vector<fs::path> held_paths;
  for (const auto& h : held)
    if (!h.empty()) held_paths.push_back(normalized(fs::absolute(h, ec)));
  int count = 0;
  for (const auto& entry : own_staging_entries(root)) {
    const fs::path p = normalized(fs::absolute(entry, ec));
    const bool is_held = std::any_of(held_paths.begin(), held_paths.end(), [&](const fs::path& h) {
      return contains_path(p, h) || contains_path(h, p);
    });
    if (is_held) continue;
    const auto changed = newest_change_below(entry, 16);
    if (!changed || *changed >= changed_before) continue;
    if (fs::is_directory(fs::symlink_status(entry, ec))) {
      remove_tree_best_effort(entry);
    } else if (::unlink(entry.c_str()) != 0) {
      continue;
    }
    std::error_code gone;
    if (fs::exists(fs::symlink_status(entry, gone))) continue;
    core::log_info("Removed staged work no job of this console holds: {}", entry.string());
    ++count;
  }
  return count;
}

fs::path migration_temp_dir() { return app_temp_root() / "migration"; }

}  // namespace quorvane::config
