/*
 * Thins out old backups in the database folders directly under the configured backup folder. Dates
 * are taken from the file names; for each database the recent files are kept, then one per month
 * and one per year, and the rest are unlinked, or merely listed in a simulation. Files to keep are
 * collected by name first, and removal starts only when that set is complete. Every outcome,
 * errors included, becomes a row of database, file, type and action, so trouble with one folder or
 * file does not end the run.
 */
#include "pipelines/catalogue.hpp"
#include "pipelines/retention.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_context.hpp"

namespace quorvane::pipelines {

namespace {

namespace fs = std::filesystem;

// `name` is what gets unlinked, relative to the held folder; `path` serves the messages.
struct Candidate {
  archive::DateTime when;
  std::string name;
  fs::path path;
};

// Files with other endings, a plain .sql among them, never become candidates and so are never
// removed.
bool retention_ending(const std::string& name) {
  const std::string lower = core::ascii_lower(name);
  for (const char* ext : {".7z", ".sql.7z", ".sql.gz", ".ozk"})
    if (core::ends_with(lower, ext)) return true;
  return false;
}

// Whole days of (now - then), rounded down.
long long day_age(const archive::DateTime& now, const archive::DateTime& then) {
  using namespace std::chrono;
  auto to_tp = [](const archive::DateTime& d) {
    sys_days date = year{d.year} / month{static_cast<unsigned>(d.month)} / day{static_cast<unsigned>(d.day)};
    return date + hours{d.hour} + minutes{d.minute} + seconds{d.second} + microseconds{d.microsecond};
  };
  // floor rounds towards minus infinity: 47 hours give 1 day, and a backup dated one hour ahead
  // gives -1 and so counts as recent.
  return floor<days>(to_tp(now) - to_tp(then)).count();
}

// The names a held folder lists (no "." or "..").
std::vector<std::string> held_entry_names(const core::HeldFolder& dir) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // folder stays held for the removals. A duplicate shares its read position with the original,
  // hence the rewind before reading.
  const int listed = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) throw core::os_error_from_errno("Cannot list " + dir.path().string());
  DIR* d = ::fdopendir(listed);
  if (!d) {
    // errno is saved before close(), which may overwrite it.
    const int e = errno;
    ::close(listed);
    throw core::os_error_from_errno("Cannot list " + dir.path().string(), e);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, as the work in the loop may have set it.
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) throw core::os_error_from_errno("Cannot list " + dir.path().string(), e);
  return names;
}

}  // namespace

std::vector<std::vector<std::string>> run_retention(bool simulate, const std::string& lang,
                                                    std::optional<archive::DateTime> now_in) {
  // Read once, so all backups are judged against the same moment even in a long run.
  const archive::DateTime now = now_in ? *now_in : archive::local_now();
  const std::string t_type = config::get_text(lang, "Deleted (GFS)");
  const std::string t_action = config::get_text(lang, simulate ? "Simulation deleted" : "Deleted");
  const std::string t_error = config::get_text(lang, "Error");
  std::vector<std::vector<std::string>> deleted;

  std::string base = appdb::opt("backup_dir").value_or("");
  if (base.empty()) base = config::get("BACKUP_DIR");
  std::error_code ec;
  if (base.empty() || !fs::exists(base, ec)) return deleted;

  std::vector<std::string> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(base)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // Where the folder ignores case, one database folder holds the backups of
  // every database spelt like it: each of them is judged alone.
  const bool folds = repo::folder_ignores_case(base, entries);

  // The root is held (its own links followed) and each database folder
  // opened in it without following a link: a folder exchanged for a link
  // leads no removal out of the repository.
  std::optional<core::HeldFolder> held_base;
  try {
    held_base.emplace(core::HeldFolder::open(base));
  } catch (const core::OsError& e) {
    deleted.push_back({"", "", t_error, e.what()});
    return deleted;
  }
  for (const std::string& folder_name : entries) {
    const fs::path folder = fs::path(base) / folder_name;
    repo::ensure_repo_access(folder.string());
    std::optional<core::HeldFolder> held;
    std::vector<Candidate> found;
    try {
      try {
        held.emplace(held_base->below(folder_name, false));
      } catch (const core::OsError& e) {
        // A plain file in the root, or a folder that vanished since the listing, is passed over
        // silently. ELOOP, a link in the folder's place, is reported as a row.
        if (e.error_number() == ENOTDIR || e.error_number() == ENOENT) continue;  // no folder
        if (e.error_number() != ELOOP) throw;
        throw core::RuntimeFailure(config::get_text(
            lang, "The backup folder {folder} leads out of the repository through a link: nothing was removed there",
            {{"folder", folder.string()}}));
      }
      for (const std::string& name : held_entry_names(*held)) {
        if (!retention_ending(name)) continue;
        // A name without a recognisable date is left out and therefore stays on disk.
        if (std::optional<archive::DateTime> dt = archive::extract_backup_date(name))
          found.push_back({*dt, name, folder / name});
      }
    } catch (const std::exception& e) {
      deleted.push_back({folder_name, "", t_error, e.what()});
      continue;
    }
    std::map<std::string, std::vector<Candidate>> by_database;
    for (Candidate& c : found)
      by_database[folds ? archive::database_named_in_backup(c.name, folder_name) : folder_name].push_back(
          std::move(c));
    for (auto& [entry, candidates] : by_database) {
      // Newest first: the front is the newest backup, and the monthly and yearly choices below
      // rely on this order. A group exists only once a file was put in it, so front() has an
      // element.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Candidate& a, const Candidate& b) { return a.when > b.when; });
      std::set<std::string> keep;
      keep.insert(candidates.front().name);  // the database's newest backup always stays
      // The maps point into `candidates`, which must not be changed or reordered until their names
      // are copied into `keep`.
      std::map<std::pair<int, int>, const Candidate*> monthly;
      std::map<int, const Candidate*> yearly;
      for (const Candidate& c : candidates) {
        const long long days = day_age(now, c.when);
        // Counts calendar months, not elapsed time: from November 2024 to February 2025 it is 12 +
        // (2 - 11) = 3, and from 31 January to 1 February it is already 1.
        const int month_age = (now.year - c.when.year) * 12 + (now.month - c.when.month);
        const int year_age = now.year - c.when.year;
        if (days <= kRetentionKeepDays) {
          keep.insert(c.name);
          // Recent files skip the monthly and yearly choice, so those slots go to older backups
          // alone.
          continue;
        }
        if (month_age < kRetentionKeepMonths) {
          auto key = std::make_pair(c.when.year, c.when.month);
          auto it = monthly.find(key);
          // Keeps the latest backup of the month. With the newest seen first, the strict
          // comparison also keeps the later of two from the same day.
          if (it == monthly.end() || c.when.day > it->second->when.day) monthly[key] = &c;
        }
        if (year_age < kRetentionKeepYears) {
          auto it = yearly.find(c.when.year);
          // Here the oldest of the year wins: each earlier one replaces the last, so of March,
          // June and September, March stays. One file may fill both a month's and a year's slot.
          if (it == yearly.end() || c.when < it->second->when) yearly[c.when.year] = &c;
        }
      }
      for (const auto& [k, c] : monthly) keep.insert(c->name);
      for (const auto& [k, c] : yearly) keep.insert(c->name);
      for (const Candidate& c : candidates) {
        if (keep.count(c.name)) continue;
        try {
          // Removed from the held folder, never through its path.
          if (!simulate && ::unlinkat(held->fd(), c.name.c_str(), 0) != 0)
            throw core::os_error_from_errno("Cannot remove " + c.path.string());
          deleted.push_back({entry, c.name, t_type, t_action});
        } catch (const std::exception& e) {
          // A file that cannot be removed gets an error row and the loop goes on with the next.
          deleted.push_back({entry, c.name, t_error, e.what()});
        }
      }
    }
  }
  if (!simulate && !deleted.empty()) note_repository_change();
  return deleted;
}

}  // namespace quorvane::pipelines
