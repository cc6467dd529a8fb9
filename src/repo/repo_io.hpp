// Repository file operations over local folders and SMB shares.
//
// One set of operations (`r_exists`, `r_listdir`, `r_open`, `r_walk`,
// `r_copy2`, `r_move`, ...) that behaves alike on a local path and on an SMB
// path. An SMB path goes through the SMB client seam (repo/smb_client.hpp)
// on the connection of the credentials chosen for the call; a local path
// goes to the file system unchanged.
//
// Credentials: every operation takes an optional user name and password.
// An absent one comes from the calling thread's repository context (set by
// RepoContextScope or repo_prepare); a present one is used even when empty.
// The user name is trimmed, the password never is.
//
// Files written into a repository by copy, move and upload go to
// "NAME.part" first and are renamed over NAME when complete, so a truncated
// file never appears under a backup's name; a failed transfer removes the
// part file.
//
// Errors: file-system and SMB failures are core::OsError with the errno of
// the failure (ENOENT for a missing path); refused path parts and paths
// holding a NUL byte are core::InvalidValueError (r_exists and r_isdir give
// false for the latter); the SMB upload's own failures are
// core::RuntimeFailure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::repo {

using OptText = std::optional<std::string>;

// ---- Thread repository context ----

// Sets the calling thread's repository context (root and user name trimmed,
// password as given) and, for an SMB root with a user name, registers the
// SMB session.
void repo_prepare(std::string_view stored_root, const OptText& username = std::nullopt,
                  const OptText& password = std::nullopt);
// (user name, password) of the thread's context; empty texts when unset.
std::pair<std::string, std::string> get_thread_repo_creds();
// Empties the thread's context.
void clear_repo_context();

// Sets the thread's repository context for its lifetime and puts the
// previous context back when it ends, so a pooled thread never carries one
// request's credentials into the next.
class RepoContextScope {
 public:
  RepoContextScope(std::string_view stored_root, const OptText& username, const OptText& password);
  ~RepoContextScope();
  RepoContextScope(const RepoContextScope&) = delete;
  RepoContextScope& operator=(const RepoContextScope&) = delete;

 private:
  std::string root_;
  std::string username_;
  std::string password_;
  bool had_context_;
};

// ---- Paths ----

// True when the path goes through the SMB client (every SMB path).
bool uses_smbclient_io(std::string_view path);

// Joins repository path parts. SMB joins use backslashes and drop empty
// parts; local joins follow POSIX rules. A later part that is absolute
// (a local "/x", or any SMB form), has a drive prefix ("C:") or holds a ".."
// segment is refused with core::InvalidValueError. An absent part of a local
// join (the first one included) is refused too.
std::string r_join(const std::vector<OptText>& parts);
template <typename... Parts>
std::string r_join(const Parts&... parts) {
  return r_join(std::vector<OptText>{OptText(parts)...});
}

// ---- File operations ----

// An open repository file. Not shared between threads; closed by close()
// or when destroyed.
class RepoFile {
 public:
  virtual ~RepoFile() = default;
  // Up to `size` bytes; 0 at the end. Throws core::OsError.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Writes all bytes. Throws core::OsError.
  virtual void write(const char* buffer, std::size_t size) = 0;
  virtual void close() = 0;
};

// One step of a walk: a folder, its sub-folder names and its file names.
struct WalkStep {
  std::string root;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// A lazy top-down walk: nothing is read before the first next().
class RepoWalk {
 public:
  struct Impl;
  explicit RepoWalk(std::shared_ptr<Impl> impl);
  // The next step, or nothing when the walk is over. On SMB a folder that
  // cannot be listed throws core::OsError when the walk reaches it; on a
  // local path it is skipped.
  std::optional<WalkStep> next();

 private:
  std::shared_ptr<Impl> impl_;
};

bool r_exists(std::string_view path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);
bool r_isdir(std::string_view path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);
// True when the path names a file that can be read as one: a regular file
// (on a local path a link followed), never a folder, a fifo or a device, on
// a share as the share's own description and open tell it. A share that
// refuses the look-up itself (a folder that can be entered but not listed
// refuses a name it holds as one it does not) gives false too.
bool r_isfile(std::string_view path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);
void r_makedirs(std::string_view path, bool exist_ok = true, const OptText& username = std::nullopt,
                const OptText& password = std::nullopt);
std::vector<std::string> r_listdir(std::string_view path, const OptText& username = std::nullopt,
                                   const OptText& password = std::nullopt);
// One entry of a folder with what the folder's listing tells of it.
struct RepoDirEntry {
  std::string name;
  bool is_dir = false;
  // Neither a folder nor a regular file as the listing tells it.
  bool special = false;
  // The size the listing gives (on a share); nothing where it gives none.
  std::optional<std::uint64_t> size = std::nullopt;
};
// The entries of a folder with their kinds, from one listing of it: on a
// share the listing's own attributes (a share speaking SMB2 lists a fifo as
// an empty regular file: r_isfile and r_open tell it), on a local folder
// the kinds readdir gives, a link or an unknown kind looked up (followed).
// Throws as r_listdir.
std::vector<RepoDirEntry> r_list_entries(std::string_view path, const OptText& username = std::nullopt,
                                         const OptText& password = std::nullopt);
std::uint64_t r_getsize(std::string_view path, const OptText& username = std::nullopt,
                        const OptText& password = std::nullopt);
// Opens a file. Only a regular file is opened for reading, on a share too:
// anything else at the name fails with ENOENT ("Plik nie istnieje: ...").
std::unique_ptr<RepoFile> r_open(std::string_view path, std::string_view mode = "rb",
                                 const OptText& username = std::nullopt, const OptText& password = std::nullopt);
void r_remove(std::string_view path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);
RepoWalk r_walk(std::string_view path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);

// ---- Copy, move, upload ----

// Copies a file (content; a local-to-local copy also keeps permission bits
// and times). An existing destination is replaced; copying a file onto
// itself fails.
void r_copy2(std::string_view src, std::string_view dst, const OptText& username = std::nullopt,
             const OptText& password = std::nullopt);
// Moves a file. Within one share it is a rename that refuses an existing
// destination; otherwise a copy followed by deleting the source once the
// copy is complete.
void r_move(std::string_view src, std::string_view dst, const OptText& username = std::nullopt,
            const OptText& password = std::nullopt);

// Uploads the local file `local_src` into the SMB folder `dir_stored` under
// a name of its own, never replacing a file: the bytes go to the private
// file ".<first name>.<private_tag>.part", whose size must be
// `expected_size`, and it is then renamed without replacing onto
// name_for(1), name_for(2) ... until a name is free (at most `max_names`).
// Returns the name it got. On failure only the private file is removed
// (the caller's source stays); a size mismatch throws core::RuntimeFailure,
// running out of names core::RuntimeFailure, the transfer core::OsError.
// After a success, private files of other runs in the folder that have not
// changed for 12 hours (uploads cut off by a killed process) are removed.
// Credentials and the session refresh as for r_move. `notice`, when given,
// is told the private file's stored path (present true) before the first
// byte is written, and again (present false) once it is renamed or removed;
// a throw from it before the transfer stops the upload. `placed`, when
// given, is told the name the file got right after the rename, before the
// private file's notice: a run records its placed file before it stops
// naming the private one, so that a process killed in between leaves one
// or the other named (a throw from it is logged and changes nothing).
// `renaming`, when given, is told each name right before the private file
// is renamed onto it, and an empty name once no rename is to follow (before
// a failed upload removes its file), so that a process killed between the
// rename and `placed` leaves the name the file got on record; a throw from
// it stops the upload.
using PrivateUploadNotice = std::function<void(const std::string& private_stored, bool present)>;
using PlacedNotice = std::function<void(const std::string& name)>;
std::string r_upload_unique(std::string_view local_src, std::string_view dir_stored,
                            const std::function<std::string(int)>& name_for, std::string_view private_tag,
                            std::uint64_t expected_size, int max_names = 1000, const OptText& username = std::nullopt,
                            const OptText& password = std::nullopt, const PrivateUploadNotice& notice = {},
                            const PlacedNotice& placed = {}, const PlacedNotice& renaming = {});

// ---- Disk usage ----

struct DiskUsage {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
  bool operator==(const DiskUsage&) const = default;
};

// Volume figures of the volume a repository lies on; for SMB those of its
// share root, (0, 0, 0) when they cannot be had. A local query failure
// throws core::OsError.
DiskUsage r_disk_usage(std::string_view path, const OptText& username = std::nullopt,
                       const OptText& password = std::nullopt);
// Corrects a volume's used figure by the size of the backups found on it
// when the volume reports far more used space than the backups take.
DiskUsage reconcile_repo_disk_usage(std::int64_t total, std::int64_t vol_used, std::int64_t free,
                                    std::int64_t used_by_backups);

namespace detail {

// The thread context's (user name, password).
std::pair<std::string, std::string> creds();
// Credentials for one call: explicit ones where present, else the context's.
std::pair<std::string, std::string> choose_creds(const OptText& username, const OptText& password);
// UNC form of an SMB path after registering its session (when a user name
// is known); the normalised trimmed form of a local path; "" for a blank one.
std::string io_path(std::string_view path, const OptText& username = std::nullopt,
                    const OptText& password = std::nullopt);
// Absolute, lexically normalised local path.
std::string local_abs(std::string_view path);
// `\\server\share` of an SMB path; the trimmed path when it does not parse.
std::string smb_share_root(std::string_view path);
// Uploads a local file to an SMB destination (forced session refresh first,
// one retry after an authentication failure).
void upload_local_to_smb(std::string_view local_src, std::string_view dst_stored,
                         const OptText& username = std::nullopt, const OptText& password = std::nullopt);
// True for copy error texts that name an authentication failure.
bool is_auth_failure_text(std::string_view text);

}  // namespace detail

}  // namespace quorvane::repo
