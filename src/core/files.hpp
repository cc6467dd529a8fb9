// File helpers: whole-file reads, tails, atomic small-file writes and
// scratch names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core {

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

inline constexpr std::filesystem::perms kSecretFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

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
