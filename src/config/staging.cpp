// Staging directory, best-effort deletes, legacy purge and the stale sweep.
#include "config/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
#include <fstream>
#include <mutex>
#include <optional>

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

fs::path configured_staging_folder() {
  if (auto v = env("QUORV_TEMP_DIR"); v && !trim_ws(*v).empty()) return fs::path(std::string(trim_ws(*v)));
  if (auto v = env("QUORV_DATA_DIR"); v && !trim_ws(*v).empty()) return fs::path(std::string(trim_ws(*v))) / "tmp";
  return base_dir() / "temp";
}

fs::path app_temp_root() { return configured_staging_folder() / kOwnStagingFolder; }

bool own_staging_folder_marked(const fs::path& folder) {
  std::error_code ec;
  const fs::path marker = folder / kOwnStagingMarker;
  return !fs::is_symlink(folder, ec) && fs::is_directory(folder, ec) && !fs::is_symlink(marker, ec) &&
         fs::is_regular_file(marker, ec);
}

fs::path ensure_own_staging_folder() {
  const fs::path root = app_temp_root();
  std::error_code ec;
  const bool made = fs::create_directories(root, ec);
  if (ec) {
    core::log_warning("Nie można utworzyć katalogu temp {}: {}", root.string(), ec.message());
    return root;
  }
  if (own_staging_folder_marked(root)) return root;
  // A folder of this name that holds something and no mark was not made
  // here: the console works in it, and its sweeps leave it alone.
  if (!made && !fs::is_empty(root, ec)) {
    core::log_warning("Staging folder {} has no mark of this console: its sweeps leave it alone", root.string());
    return root;
  }
  std::ofstream(root / kOwnStagingMarker)
      << "Quorvane's own staging folder: its work files lie here, and its sweeps look nowhere else.\n";
  return root;
}

fs::path ensure_app_temp_env() {
  const fs::path root = ensure_own_staging_folder();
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
    for (fs::directory_iterator it(dir, dec), end; !dec && it != end; it.increment(dec)) {
      const std::string name = it->path().filename().string();
      std::error_code sec;
      const bool file = !fs::is_directory(fs::symlink_status(it->path(), sec)) && !sec;
      if (name.rfind(prefix, 0) == 0 || (file && has_staging_suffix(name))) out.push_back(it->path());
    }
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

// A claim on a staging folder by this process: its name in the abstract
// socket space (per host and network namespace) and an flock on a lock
// file in the folder itself (seen by consoles in other containers that
// share the folder's volume). The kernel frees both when the process ends,
// so a console that starts again after a kill takes the folder back at once.
struct FolderClaim {
  int socket_fd = -1;
  int lock_fd = -1;
  bool held() const { return socket_fd >= 0 && lock_fd >= 0; }
  void release() {
    if (lock_fd >= 0) ::close(lock_fd);
    if (socket_fd >= 0) ::close(socket_fd);
    lock_fd = socket_fd = -1;
  }
};

FolderClaim claim_folder(const fs::path& root, const std::string& name) {
  FolderClaim claim;
  claim.socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (claim.socket_fd < 0) return claim;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t used = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), used);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
  if (::bind(claim.socket_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    claim.release();
    return claim;
  }
  claim.lock_fd = ::open((root / kOwnStagingLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim.lock_fd < 0 || ::flock(claim.lock_fd, LOCK_EX | LOCK_NB) != 0) claim.release();
  return claim;
}

std::mutex g_claims_mutex;
std::map<std::string, bool> g_claimed;  // guarded by g_claims_mutex; a held claim is kept for good

// Whether this process is the only console that works in the staging
// folder `root`. A second console started on the same folder does not get
// it: its sweep leaves the folder to the first (the unheld work it would
// see may be the first's). Told once per folder. With `keep` false a claim
// taken here is released before the call returns (a folder this console
// only looks at once).
bool sole_console_of(const fs::path& root, bool keep = true) {
  const std::string name = staging_folder_name(root);
  std::lock_guard lock(g_claims_mutex);
  if (const auto it = g_claimed.find(name); it != g_claimed.end() && it->second) return true;
  FolderClaim claim = claim_folder(root, name);
  if (claim.held()) {
    if (keep) g_claimed[name] = true;
    else claim.release();
    return true;
  }
  if (g_claimed.emplace(name, false).second)
    core::log_warning("Staging folder {} is in use by another console: its earlier runs' work is left to that console",
                      root.string());
  return false;
}

}  // namespace

namespace {

std::mutex g_holds_mutex;
std::optional<std::vector<fs::path>> g_last_holds;  // guarded by g_holds_mutex

// One sweep of the console's own staging folder: what the console's runs
// make there, unchanged since `changed_before`, on no hold. Nothing outside
// the marked folder is looked at; a folder another live console works in
// is left to it.
int sweep_own_folder(const fs::path& own_root, const std::vector<fs::path>& held, double changed_before,
                     const char* why, bool keep_claim = true) {
  const fs::path root = normalized(own_root);
  std::error_code ec;
  if (root.empty() || !own_staging_folder_marked(root)) return 0;
  // Taken before the look so that no other console starts working there meanwhile; a
  // released claim ends with the sweep.
  if (!sole_console_of(root, keep_claim)) return 0;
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
    core::log_info("{}: {}", why, entry.string());
    ++count;
  }
  return count;
}

}  // namespace

int remove_unheld_staging(const std::vector<fs::path>& held, double changed_before) {
  {
    std::lock_guard lock(g_holds_mutex);
    g_last_holds = held;
  }
  return sweep_own_folder(app_temp_root(), held, changed_before, "Removed staged work no job of this console holds");
}

namespace {

double startup_cutoff(double max_age_hours) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - std::max(0.0, max_age_hours) * 3600.0;
}

std::optional<std::vector<fs::path>> last_holds() {
  std::lock_guard lock(g_holds_mutex);
  return g_last_holds;
}

}  // namespace

int sweep_orphaned_staging(double max_age_hours, const std::vector<fs::path>& held) {
  const double cutoff = startup_cutoff(max_age_hours);
  const int count = sweep_own_folder(app_temp_root(), held, cutoff, "Removed stale staged work");
  if (count > 0) core::log_warning("Staging cleanup: usunięto {} osieroconych plików/katalogów temp", count);
  return count;
}

int sweep_orphaned_staging(double max_age_hours) {
  const auto held = last_holds();
  if (!held) {
    core::log_info("Staging cleanup: the live jobs' work is not known yet; nothing removed");
    return 0;
  }
  return sweep_orphaned_staging(max_age_hours, *held);
}

int purge_legacy_container_temp(double max_age_hours) {
  const fs::path own = legacy_folder() / kOwnStagingFolder;
  const fs::path root = normalized(app_temp_root());
  std::error_code ec;
  if (!own_staging_folder_marked(own)) return 0;
  bool same = fs::equivalent(own, root, ec);
  if (ec) same = normalized(own) == root;
  if (same) return 0;  // the live root: its own sweeps look after it
  auto held = last_holds();
  if (!held) return 0;
  // The live root (or a folder holding it) is never removed.
  held->push_back(root);
  const int count = sweep_own_folder(own, *held, startup_cutoff(max_age_hours),
                                     "Removed stale staged work from the former staging folder", false);
  if (count > 0)
    core::log_warning("Legacy staging cleanup: usunięto {} pozycji z {} (staging jest teraz w {})", count,
                      own.string(), root.string());
  return count;
}

void forget_staging_holds() {
  std::lock_guard lock(g_holds_mutex);
  g_last_holds.reset();
}

fs::path migration_temp_dir() { return app_temp_root() / "migration"; }

}  // namespace quorvane::config
