// Folder names a storage would not keep as they are spelt.
//
// A database's backups lie in a folder named after it. Some storages keep
// no such name as given: Windows' naming rules, which an SMB share and the
// FAT family of file systems (exFAT, FAT, NTFS) follow, drop trailing
// blanks and dots, and refuse or replace the characters `"*:<>?\|` and the
// control characters. A backup of "shop " placed there would land in, or
// be read from, the folder of "shop", so such a database gets no folder on
// that storage at all: the name is refused before anything is written.
//
// Leading blanks are kept by these storages and are not refused. The same
// storages ignore letter case (storage_ignores_case); what follows from it
// for a database's folder is the business of repo/database_files.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::repo {

// Why a storage that follows Windows' naming rules would not keep `name` as
// it is spelt ("it ends with a blank", "it holds the character ':'" ...);
// nothing when it would.
std::optional<std::string> windows_name_change(std::string_view name);

// True when the storage holding `path` follows Windows' naming rules: an
// SMB path, or a local path on a mounted file system of the FAT family,
// NTFS, a FUSE block device (exfat-fuse, ntfs-3g) or an SMB mount. A local
// path that does not exist yet is judged by its nearest existing folder.
bool storage_follows_windows_names(const std::string& path);

// True when the storage holding `path` ignores letter case, as its kind
// tells: the storages that follow Windows' naming rules (an SMB share, and
// local folders on the FAT family, NTFS or exFAT, also through FUSE, and on
// SMB mounts) compare names without case, in every script (Cyrillic, Greek,
// fullwidth letters, not ASCII alone). S3 and ordinary Linux file systems
// keep case.
bool storage_ignores_case(const std::string& path);

// Why the storage holding the folder `parent` would not keep the folder
// name `name` below it as spelt; nothing when it would (S3 and local file
// systems such as ext4 keep every name a path component may hold).
std::optional<std::string> folder_name_change(const std::string& parent, std::string_view name);

}  // namespace quorvane::repo
