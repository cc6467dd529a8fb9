/*
 * Walks a repository folder tree and hands each backup file to a visitor as it is found. The root
 * is listed once, its folders are filtered and sorted, and each is then read either as a database
 * folder or, with the "server_" prefix, as a parent of database folders. One running count passes
 * through the whole walk, and a false from the visitor ends all levels at once. A folder that
 * cannot be listed is logged and the walk goes on with the next.
 */
#include "reports/report_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "archive/backup_naming.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/database_files.hpp"

namespace quorvane::reports {

namespace {

// One match is enough, so ".sql.7z" names are already accepted through ".7z"; ".sql.gz" needs its
// own entry.
constexpr std::array<std::string_view, 4> kBackupExts = {".ozk", ".7z", ".sql.7z", ".sql.gz"};

}  // namespace

bool is_backup_name(std::string_view name) {
  return std::any_of(kBackupExts.begin(), kBackupExts.end(),
                     [&](std::string_view ext) { return core::ends_with(name, ext); });
}

namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// stat() follows symbolic links, so a link counts like its target.
bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_regular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry names of a folder in listing order ("." and ".." left out), or
// the error text of a failed listing.
struct Listing {
  std::vector<std::string> names;
  std::optional<std::string> error;
};
Listing list_dir(const std::string& path) {
  Listing out;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    const int err = errno;
    out.error = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
    return out;
  }
  // readdir returns null both at the end and on failure, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.names.push_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    // A listing that broke off midway is dropped whole, so a Listing with an error carries no
    // names.
    out.names.clear();
    out.error = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
  }
  return out;
}

// Sorting makes the folder order independent of the file system's listing order. Files inside a
// database folder are not sorted.
std::vector<std::string> kept_folders(const std::string& parent, const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (is_dir(join(parent, n)) && !scan_skips_folder(n)) kept.push_back(n);
  }
  std::sort(kept.begin(), kept.end());  // byte order: code-point order for UTF-8
  return kept;
}

long long size_kb_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Integer division: 1023 bytes give 0, 1536 bytes give 1.
  return static_cast<long long>(st.st_size) / 1024;
}

// Hands on the backup files of one database folder; false when the visitor
// asked to stop.
// Where the parent folder ignores case (`folds`), each file counts for the
// database its name records.
bool visit_database_folder(const std::string& db_path, const std::string& database, const ScanVisitor& visit,
                           std::size_t& count, std::optional<std::int64_t> server_id = std::nullopt,
                           bool folds = false) {
  const Listing listing = list_dir(db_path);
  if (listing.error) {
    core::log_debug("_scan_repo_files: listdir({}): {}", db_path, *listing.error);
    // True means "go on": an unreadable folder contributes no records but does not end the walk.
    return true;
  }
  for (const auto& name : listing.names) {
    if (!is_backup_name(name)) continue;
    const std::string full = join(db_path, name);
    if (!is_regular(full)) continue;
    // Counted before the call, so the record at which the visitor stops is included in the total.
    ++count;
    const std::string owner = folds ? archive::database_named_in_backup(name, database) : database;
    if (!visit(ScanRecord{owner, name, size_kb_of(full), server_id})) return false;
  }
  return true;
}

}  // namespace

// "server_12_main" leaves "12_main", cut at the underscore to "12", so the id is 12. With no
// second underscore, as in "server_7", the whole rest is taken. "server_main" gives no id.
std::optional<std::int64_t> server_folder_id(std::string_view folder_name) {
  if (!core::starts_with(folder_name, "server_")) return std::nullopt;
  std::string_view rest = folder_name.substr(7);
  const std::size_t end = rest.find('_');
  const std::string_view digits = rest.substr(0, end);
  // Eighteen digits fit in 64 bits, so std::stoll cannot overflow.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(std::string(digits));
}

bool scan_skips_folder(std::string_view name) {
  return core::starts_with(name, "_") || core::starts_with(core::ascii_lower(std::string(name)), "role");
}

std::size_t scan_repo_files(const std::string& root_path, const ScanVisitor& visit) {
  std::size_t count = 0;
  if (!is_dir(root_path)) {
    core::log_warning("_scan_repo_files: ścieżka nie istnieje lub nie jest katalogiem: {}", root_path);
    return 0;
  }
  const Listing top = list_dir(root_path);
  if (top.error) {
    core::log_warning("_scan_repo_files: brak dostępu do katalogu {}: {}", root_path, *top.error);
    return 0;
  }
  const std::vector<std::string> folders = kept_folders(root_path, top.names);
  if (folders.empty()) {
    core::log_info("_scan_repo_files: brak podkatalogów (lub wszystkie pominięte) w {}", root_path);
    return 0;
  }
  // Decided from the full listing, before the folder filter, and passed down to the database
  // folders directly under the root.
  const bool root_folds = repo::folder_ignores_case(root_path, top.names);
  for (const auto& name : folders) {
    const std::string top_path = join(root_path, name);
    // The prefix alone selects the layout: a "server_main" folder is still read as a parent of
    // database folders, and its records carry no server id.
    if (core::starts_with(name, "server_")) {
      const Listing sub = list_dir(top_path);
      if (sub.error) {
        core::log_debug("_scan_repo_files: listdir({}): {}", top_path, *sub.error);
        continue;
      }
      const bool folds = repo::folder_ignores_case(top_path, sub.names);
      for (const auto& db : kept_folders(top_path, sub.names)) {
        if (!visit_database_folder(join(top_path, db), db, visit, count, server_folder_id(name), folds)) return count;
      }
    } else if (!visit_database_folder(top_path, name, visit, count, std::nullopt, root_folds)) {
      return count;
    }
  }
  return count;
}

}  // namespace quorvane::reports
