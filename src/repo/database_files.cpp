#include "repo/database_files.hpp"

#include <algorithm>
#include <unordered_set>

#include "archive/backup_naming.hpp"
#include "core/case_fold.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "repo/storage_names.hpp"

namespace quorvane::repo {

namespace {

// `name` with its letters in the other case (Unicode): upper case, or
// lower case where that changes nothing.
std::string other_case(const std::string& name) {
  std::string out = core::unicode_upper(name);
  if (out == name) out = core::unicode_lower(name);
  return out;
}

}  // namespace

bool folder_ignores_case(const std::string& dir, const std::vector<std::string>& entries, const OptText& username,
                         const OptText& password) {
  // What the storage is tells, whatever script its names are written in.
  if (storage_ignores_case(dir)) return true;
  // A folder of another kind may still ignore case (a case-folding folder
  // of ext4, a file system this process does not know): it is asked.
  const std::string* probe = nullptr;
  std::string swapped;
  std::unordered_set<std::string> folded;
  for (const std::string& e : entries) {
    // Two names of one folded form: the folder keeps case.
    if (!folded.insert(core::fold_case(e)).second) return false;
    std::string other = other_case(e);
    if (other == e || probe != nullptr) continue;
    probe = &e;
    swapped = std::move(other);
  }
  if (probe == nullptr) return false;
  try {
    return r_exists(r_join(dir, swapped), username, password);
  } catch (const core::InvalidValueError&) {
    return false;
  }
}

std::string stored_database_folder(const std::vector<std::string>& entries, std::string_view db) {
  if (std::find(entries.begin(), entries.end(), db) != entries.end()) return std::string(db);
  const std::string folded = core::fold_case(db);
  for (const std::string& e : entries)
    if (core::fold_case(e) == folded) return e;
  return std::string(db);
}

std::vector<std::string> databases_in_folders(const std::string& base, const std::vector<std::string>& entries,
                                              const std::vector<std::string>& folders,
                                              const std::function<bool(const std::string&)>& is_backup,
                                              const OptText& username, const OptText& password) {
  if (!folder_ignores_case(base, entries, username, password)) return folders;
  std::vector<std::string> out;
  for (const std::string& n : folders) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    std::vector<std::string> files;
    try {
      files = r_listdir(r_join(base, n), username, password);
    } catch (const core::OsError&) {
      continue;  // the folder's own list tells
    }
    for (const std::string& f : files) {
      if (!is_backup(f)) continue;
      std::string db = archive::database_named_in_backup(f, n);
      if (std::find(out.begin(), out.end(), db) == out.end()) out.push_back(std::move(db));
    }
  }
  return out;
}

DatabaseFiles::DatabaseFiles(const std::string& parent, std::string_view db, const OptText& username,
                             const OptText& password)
    : db_(db), stored_(db_) {
  if (!r_isdir(parent, username, password)) return;
  const std::vector<std::string> entries = r_listdir(parent, username, password);
  folds_ = folder_ignores_case(parent, entries, username, password);
  if (folds_) stored_ = stored_database_folder(entries, db_);
}

std::optional<std::string> DatabaseFiles::folder_of_other_spelling() const {
  if (!folds_ || stored_ == db_) return std::nullopt;
  return stored_;
}

bool DatabaseFiles::belongs(std::string_view file) const {
  return !folds_ || archive::database_named_in_backup(file, stored_) == db_;
}

std::vector<std::string> DatabaseFiles::filter(std::vector<std::string> files) const {
  if (!folds_) return files;
  std::erase_if(files, [this](const std::string& f) { return !belongs(f); });
  return files;
}

std::optional<std::string> DatabaseFiles::held_name(const std::vector<std::string>& listing,
                                                    std::string_view spelled) const {
  if (!folds_) return std::string(spelled);
  const std::string* held = nullptr;
  if (const auto it = std::find(listing.begin(), listing.end(), spelled); it != listing.end()) {
    held = &*it;
  } else {
    const std::string folded = core::fold_case(spelled);
    for (const std::string& e : listing) {
      if (core::fold_case(e) != folded) continue;
      if (held != nullptr) return std::nullopt;
      held = &e;
    }
  }
  if (held == nullptr) return std::string(spelled);
  if (!belongs(*held)) return std::nullopt;
  return *held;
}

std::optional<std::string> DatabaseFiles::held_name_in(const std::string& folder, std::string_view spelled,
                                                       const OptText& username, const OptText& password) const {
  if (!folds_) return std::string(spelled);
  std::vector<std::string> listing;
  try {
    listing = r_listdir(folder, username, password);
  } catch (const core::OsError&) {
    // A folder that opens but does not list: which entry a spelling reaches
    // is not known, so it reaches none.
    return std::nullopt;
  }
  std::optional<std::string> held = held_name(listing, spelled);
  // A spelling that no entry answers to, neither exactly nor but for case,
  // and that still opens something: the storage folds names in a way this
  // comparison does not, so which entry it reaches is not known.
  if (held && *held == spelled && std::find(listing.begin(), listing.end(), spelled) == listing.end()) {
    try {
      if (r_exists(r_join(folder, std::string(spelled)), username, password)) return std::nullopt;
    } catch (const core::InvalidValueError&) {
      return std::nullopt;
    } catch (const core::OsError&) {
      return std::nullopt;
    }
  }
  return held;
}

}  // namespace quorvane::repo
