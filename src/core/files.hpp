// File helpers: whole-file reads, tails, atomic small-file writes, the one
// copy of file data and scratch names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core {

inline constexpr std::filesystem::perms kSecretFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Reads a whole file as bytes. Throws OsError.
std::string read_file(const std::filesystem::path& path);

// Reads at most the last `max_bytes` bytes of a file (whole lines are the
// caller's concern). Throws OsError.
std::string read_file_tail(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Writes `data` to "<path>.tmp" (created with `mode`, fsynced) and renames
// it over `path` in one step. On failure the .tmp file is removed and
// OsError is thrown. Use mode 0600 for secrets.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);

// ---- Opening a file that must be a regular one ----

// Opens `path` (a link is followed) with `flags` only when it is a regular
// file (a name O_CREAT makes is made with `create_mode`):
// the open itself is non-blocking, so that a fifo or a device at that name
// never holds the call, and the kind is read from the open descriptor, so
// that nothing can be put in the file's place between the check and the
// use. Returns the descriptor, in blocking mode, close-on-exec. Throws
// OsError: the open's own errno, EISDIR for a folder, and ENOENT with the
// text "Plik nie istnieje: <path>" for anything else that is not a regular
// file.
int open_regular_file(const std::filesystem::path& path, int flags = 0, unsigned create_mode = 0600);

// True when `path` names a regular file (a link is followed). Never blocks
// on what it names and never throws.
bool is_regular_file_at(const std::filesystem::path& path);

// ---- Copies of data ----

// What a copy does when its destination exists.
enum class CopyExisting { fail, replace };

// Copies every byte from `in_fd` (from its current offset to its end) to
// `out_fd` (at its current offset): copy_file_range first, sendfile where
// the kernel refuses it for these files, a read/write loop where both are
// refused. A short transfer is continued, never taken for an error, and a
// failure keeps the system's errno: a full disk throws OsError with ENOSPC
// ("... No space left on device"). `what` names the copy in the message.
// Returns the bytes copied.
std::uint64_t copy_fd_data(int in_fd, int out_fd, std::string_view what);

// Copies the content of the file `src` to `dst`, created with `mode`
// (replacing an existing file only with CopyExisting::replace), and fsyncs
// it. On failure a `dst` this call made is removed and OsError with the
// failing call's errno is thrown, its text
// "copy <src> to <dst> failed: <system text>". Returns the bytes copied.
std::uint64_t copy_file_data(const std::filesystem::path& src, const std::filesystem::path& dst,
                             CopyExisting existing = CopyExisting::fail,
                             std::filesystem::perms mode = kSecretFileMode);

// ---- Folders held open ----

// A folder held by an open descriptor: the names below it are reached
// through the descriptor, so that a folder renamed or exchanged for a link
// after it was opened changes nothing of what is written in it. Move-only;
// the descriptor is closed with the object.
class HeldFolder {
 public:
  // Opens the folder `root`; the links of its own path are followed (a
  // repository may be mounted through one). Throws OsError with the open's
  // errno.
  static HeldFolder open(const std::filesystem::path& root);

  // The folder `relative` below this one (plain names: "." and ".." are
  // refused with EINVAL), each folder on the way reached without following
  // a link: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
  // kernel has it, else openat with O_NOFOLLOW | O_DIRECTORY name by name.
  // `create` makes the missing folders (mkdirat in the held parent, mode
  // `mode` under the umask, 0755 unless told). Throws OsError: ELOOP when a
  // name on the way is a link, ENOTDIR when it is something else than a
  // folder, else the call's errno.
  HeldFolder below(const std::filesystem::path& relative, bool create, unsigned mode = 0755) const;

  // Opens the entry `name` (a plain name) of this folder for reading, a
  // link at the name not followed, only when it is a regular file, as
  // open_regular_file does (non-blocking open, kind read from the open
  // descriptor). Returns the descriptor, in blocking mode, close-on-exec.
  // Throws OsError: ELOOP for a link, EISDIR for a folder, ENOENT with the
  // text "Plik nie istnieje: <path>" for anything else that is not a
  // regular file, else the open's errno.
  int open_regular_file(const std::string& name) const;

  int fd() const { return fd_; }
  // The path the folder was opened by, for messages only.
  const std::filesystem::path& path() const { return path_; }

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

 private:
  HeldFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// ---- Placing a file without replacing one ----

// The system calls a placement makes, each answering like the system (-1
// and errno on failure); both names are relative to the folder descriptor
// `dir` (AT_FDCWD for the placement by paths). A test swaps them
// (PlacementCallsOverride) to play a file system that refuses some of them.
struct PlacementCalls {
  std::function<int(int dir, const char* from, const char* to)> link;
  std::function<int(int dir, const char* from, const char* to)> rename_no_replace;
  // A rename that replaces, as renameat(2).
  std::function<int(int dir, const char* from, const char* to)> rename;
};

// The calls of the system.
PlacementCalls system_placement_calls();

// While alive, placements of this process use `calls`.
class PlacementCallsOverride {
 public:
  explicit PlacementCallsOverride(PlacementCalls calls);
  ~PlacementCallsOverride();
  PlacementCallsOverride(const PlacementCallsOverride&) = delete;
  PlacementCallsOverride& operator=(const PlacementCallsOverride&) = delete;

 private:
  PlacementCalls previous_;
};

// Gives the file `from` the name `to` unless `to` exists, on any file
// system: a hard link where the file system takes one, else a rename that
// refuses to replace (RENAME_NOREPLACE), else an exclusive create of an
// empty `to` that a rename of `from` then replaces (the folder synced).
// Returns false, `from` kept as it was, when `to` exists. `to` never holds a
// part of the data: on a failure `from` stays, a `to` this call made is
// removed, and OsError with the failing call's errno is thrown. Both names are on one file system: across two, link() answers
// EXDEV and nothing is tried (the caller brings the file beside `to`).
bool place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same inside the held folder `dir`: `from` and `to` are plain names
// of entries of that folder, and every call is made relative to its
// descriptor (linkat, renameat2, openat with O_NOFOLLOW, renameat), so
// that the file is placed in the folder that was opened whatever its path
// leads to by now. Throws OsError (EINVAL for a name that is not plain).
bool place_no_replace(const HeldFolder& dir, const std::string& from, const std::string& to);

// Removes a file or empty folder, ignoring every error. Returns true when
// something was removed.
bool remove_quietly(const std::filesystem::path& path) noexcept;

// A new, not yet existing path "<dir>/<prefix><random><suffix>".
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view prefix,
                                  std::string_view suffix);

// Creates a new empty file with a unique name in `dir` (O_EXCL, mode 0600)
// and returns its path.
std::filesystem::path create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix);

// Lexically normalised `candidate` lies inside (or equals) normalised `root`.
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// Removes a file when it goes out of scope unless released.
class ScopedFileRemover {
 public:
  explicit ScopedFileRemover(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScopedFileRemover() {
    if (!path_.empty()) remove_quietly(path_);
  }
  ScopedFileRemover(const ScopedFileRemover&) = delete;
  ScopedFileRemover& operator=(const ScopedFileRemover&) = delete;
  void release() { path_.clear(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::core
