// Which database a backup file in a repository folder belongs to.
//
// A backup lies in the folder named after its database. Where the storage
// ignores letter case (an SMB share, exFAT, FAT, NTFS), the folders of
// "shop" and "Shop", or of "мир" and "МИР", are one folder that may hold
// both databases' backups; there a file belongs to the database its name
// records (archive::database_named_in_backup), so that lists, downloads,
// deletions and retention of one never reach the other's. Where the storage
// keeps letter case, every file of the folder belongs to its database, as
// always.
//
// Whether a folder ignores case is known from what the storage is
// (repo/storage_names.hpp: storage_ignores_case), in every script; a folder
// of another kind is also asked: a name of its listing written in the other
// letter case is looked up. Names are compared as a storage that ignores
// case may compare them: in their folded form (core/case_fold.hpp).
//
// A file name a request spells is judged by the entry the folder holds:
// where the folder ignores case, "shop_x.ozk" opens "Shop_x.ozk", so the
// rule above is applied to the entry of the folder's listing, never to the
// spelling (held_name).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/repo_io.hpp"

namespace quorvane::repo {

// True when `dir` (whose listing is `entries`) ignores letter case: its
// storage is of a kind that does, or it answers one of its names written in
// the other letter case. The latter is not asked (false) where it cannot
// tell (no name with a letter) or where two names of the listing differ in
// case only.
bool folder_ignores_case(const std::string& dir, const std::vector<std::string>& entries,
                         const OptText& username = std::nullopt, const OptText& password = std::nullopt);

// The folder of `parent`'s listing that the database `db` uses: `db` when
// listed so, else the listed name of its folded form, else `db`.
std::string stored_database_folder(const std::vector<std::string>& entries, std::string_view db);

// The databases whose backups the database folders `folders` of `base`
// (listed as `entries`) hold: each folder's name and, where `base` ignores
// case, every other database the folder's backup files (those `is_backup`
// takes) name, after the folder it lies in. A folder that cannot be listed
// adds only its own name.
std::vector<std::string> databases_in_folders(const std::string& base, const std::vector<std::string>& entries,
                                              const std::vector<std::string>& folders,
                                              const std::function<bool(const std::string&)>& is_backup,
                                              const OptText& username = std::nullopt,
                                              const OptText& password = std::nullopt);

// What tells a folder's files apart, read once for a database folder under
// `parent` (a server folder or a repository root).
class DatabaseFiles {
 public:
  // Lists `parent`; throws core::OsError when it cannot be listed.
  DatabaseFiles(const std::string& parent, std::string_view db, const OptText& username = std::nullopt,
                const OptText& password = std::nullopt);
  // True when `file` of the database's folder belongs to the database.
  bool belongs(std::string_view file) const;
  // The files of `files` that belong to the database, order kept.
  std::vector<std::string> filter(std::vector<std::string> files) const;
  // The name under which the database's folder, listed as `listing`, holds
  // the file a request spells `spelled`. Where the folder keeps case: the
  // spelling itself (an exact lookup). Where it ignores case: the listed
  // entry that is `spelled` exactly, else the one equal to it but for
  // letter case, else the spelling (no such file); nothing when that entry
  // belongs to another database, or when several entries differ from the
  // spelling in case only (which one the storage opens is not known).
  // Case is compared in the folded form.
  std::optional<std::string> held_name(const std::vector<std::string>& listing, std::string_view spelled) const;
  // held_name over the listing of the database's folder `folder`; nothing
  // when that folder ignores case and cannot be listed (which entry a
  // spelling opens is not known), and nothing also when the spelling,
  // answered by no entry, still opens something or cannot be probed.
  std::optional<std::string> held_name_in(const std::string& folder, std::string_view spelled,
                                          const OptText& username = std::nullopt,
                                          const OptText& password = std::nullopt) const;
  bool ignores_case() const { return folds_; }
  // Where the folder ignores case and the parent holds no folder spelt as
  // the database but one of another spelling of its folded form ("МИР" for
  // "мир"): that folder, which the storage may take for the database's own.
  // A backup of the database there would lie among another database's.
  std::optional<std::string> folder_of_other_spelling() const;

 private:
  std::string db_;
  std::string stored_;
  bool folds_ = false;
};

}  // namespace quorvane::repo
