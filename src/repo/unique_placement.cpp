#include "repo/unique_placement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/s3_name_claim.hpp"

namespace quorvane::repo {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor once.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close_quietly(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void close_quietly() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and throws OsError when the close reports a failure.
  void close_checked(const std::string& what) {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw core::os_error_from_errno(what);
  }

 private:
  int fd_;
};

// A new private file ".<first>.<digits>.part" in `dir`, made with O_EXCL so
// that no other placement shares it.
struct PrivateFile {
  std::string name;
  int fd = -1;
  mode_t backup_mode = 0;  // what a backup the console writes into `dir` gets
};

// The file is created as a backup file is (0644 under the process's umask),
// which gives the mode a copy takes in the end, and is private (0600) while
// it is written.
PrivateFile create_private_file(const core::HeldFolder& dir, const std::string& first) {
  const std::string shown = dir.path().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string name = fmt::format(".{}.{}{}.part", first, ns, attempt);
    const int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(dir.fd(), name.c_str(), 0);
        throw core::os_error_from_errno("cannot create a file in " + shown, err);
      }
      // A mount that maps every file to another owner refuses the change;
      // the placement still works there, so this only warns.
      if (::fchmod(fd, 0600) != 0)
        core::log_warning("cannot make {} private: {}", (dir.path() / name).string(), std::strerror(errno));
      return {name, fd, static_cast<mode_t>(st.st_mode & 0777)};
    }
    if (errno != EEXIST) throw core::os_error_from_errno("cannot create a file in " + shown);
  }
  throw core::OsError("cannot create a private file in " + shown, EEXIST);
}

// Removes an entry of a held folder when it goes out of scope unless
// released.
class HeldEntryRemover {
 public:
  HeldEntryRemover(const core::HeldFolder& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~HeldEntryRemover() {
    if (!name_.empty()) ::unlinkat(dir_.fd(), name_.c_str(), 0);
  }
  HeldEntryRemover(const HeldEntryRemover&) = delete;
  HeldEntryRemover& operator=(const HeldEntryRemover&) = delete;
  void release() { name_.clear(); }

 private:
  const core::HeldFolder& dir_;
  std::string name_;
};

// Copies the bytes of `src` into the open private file, gives it `mode` and
// syncs it; the source's own mode (a world-writable file of a FAT or exFAT
// folder, say) is not carried over. Throws OsError "copy to repository
// failed: <system text>".
void copy_into(const fs::path& src, int out_fd, mode_t mode) {
  try {
    const int in = core::open_regular_file(src, O_RDONLY);
    Descriptor in_fd(in);
    core::copy_fd_data(in, out_fd, "copy " + src.string());
    if (::fchmod(out_fd, mode) != 0) throw core::os_error_from_errno("cannot set the mode of a copy");
    if (::fsync(out_fd) != 0) throw core::os_error_from_errno("cannot sync a copy");
  } catch (const core::OsError& e) {
    throw core::OsError(fmt::format("copy to repository failed: {}", std::strerror(e.error_number())),
                        e.error_number());
  }
}

// Removes the private files that placements cut off by a killed process
// left in `dir` (".<name>.<digits>.part"): a live copy writes its file all
// the time, so one unchanged for twelve hours is nobody's. Only regular
// files of the held folder itself are looked at and removed.
void remove_abandoned_placements(const core::HeldFolder& dir) {
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(12);
  const int listed = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return;
  }
  ::rewinddir(d);
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name.size() < 8 || name.front() != '.' || !core::ends_with(name, ".part")) continue;
    const std::string inner = name.substr(1, name.size() - 6);
    const auto dot = inner.rfind('.');
    if (dot == std::string::npos || dot + 1 == inner.size() || !core::is_ascii_digits(inner.substr(dot + 1))) continue;
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > cutoff) continue;
    abandoned.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : abandoned)
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0)
      core::log_info("Removed an abandoned archive copy: {}", (dir.path() / name).string());
}

// Gives the file just renamed to `name` the mode `mode` through a
// descriptor: a link or anything but a regular file put there in between
// is left alone.
void set_mode_of_moved(const core::HeldFolder& dir, const std::string& name, mode_t mode) {
  const std::string shown = (dir.path() / name).string();
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    core::log_warning("cannot set the mode of {}: {}", shown, std::strerror(errno));
    return;
  }
  Descriptor held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    core::log_warning("cannot set the mode of {}: not a regular file", shown);
    return;
  }
  if (::fchmod(fd, mode) != 0) core::log_warning("cannot set the mode of {}: {}", shown, std::strerror(errno));
}

}  // namespace

std::string place_local_unique(const fs::path& src, const std::string& dir, const NameFor& name_for, SourceUse use,
                               int max_names, const BeforePlace& before_place) {
  const core::HeldFolder held = core::HeldFolder::open(dir);
  return place_local_unique(src, held, name_for, use, max_names, before_place);
}

std::string place_local_unique(const fs::path& src, const core::HeldFolder& dir, const NameFor& name_for,
                               SourceUse use, int max_names, const BeforePlace& before_place) {
  const PrivateFile made = create_private_file(dir, name_for(1));
  Descriptor out(made.fd);
  HeldEntryRemover remove_tmp(dir, made.name);
  // A rename replaces only the empty private file this call just made.
  const bool moved =
      use == SourceUse::move && ::renameat(AT_FDCWD, src.c_str(), dir.fd(), made.name.c_str()) == 0;
  if (moved) {
    out.close_quietly();
    // The moved file takes the folder's backup mode as a copy does; the
    // source is gone by now, so a refusal only warns.
    set_mode_of_moved(dir, made.name, made.backup_mode);
  } else {
    copy_into(src, out.get(), made.backup_mode);
    out.close_checked("cannot close " + (dir.path() / made.name).string());
  }
  for (int n = 1; n <= max_names; ++n) {
    const std::string candidate = name_for(n);
    bool placed = false;
    if (before_place) before_place(dir.path() / made.name, candidate);
    try {
      placed = core::place_no_replace(dir, made.name, candidate);
    } catch (const core::OsError& e) {
      throw core::os_error_from_errno("cannot place archive " + (dir.path() / candidate).string(), e.error_number());
    }
    if (placed) {
      remove_tmp.release();
      remove_abandoned_placements(dir);
      return candidate;
    }
  }
  throw core::RuntimeFailure("No free archive name in " + dir.path().string());
}

std::optional<std::uint64_t> placed_file_size(const core::HeldFolder& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

S3Placement upload_s3_unique(const std::optional<S3Config>& cfg, const std::string& access_key,
                             const std::string& secret_key, const std::string& local_path,
                             std::uint64_t expected_size, const NameFor& name_for,
                             const std::function<std::string(const std::string& name)>& key_for,
                             const BeforeS3Upload& before_upload, int max_names) {
  const bool conditional = s3_conditional_writes(cfg, access_key, secret_key);
  if (!cfg) throw core::RuntimeFailure("The repository has no S3 configuration");
  for (int n = 1; n <= max_names; ++n) {
    const std::string name = name_for(n);
    const std::string key = key_for(name);
    std::optional<S3NameClaim> claim;
    if (!conditional) {
      claim = S3NameClaim::try_claim(*cfg, key);
      if (!claim) continue;
    }
    if (head_object_size(cfg, access_key, secret_key, key)) continue;
    S3TransferOptions options;
    options.only_if_absent = conditional;
    if (before_upload) before_upload(name, key, options);
    try {
      put_file(cfg, access_key, secret_key, local_path, key, options);
    } catch (const S3Error& e) {
      if (!conditional || e.http_status() != 412) throw;
      continue;
    }
    const auto stored = head_object_size(cfg, access_key, secret_key, key);
    if (!stored || static_cast<std::uint64_t>(*stored) != expected_size) {
      // The key was this upload's alone (claimed, or written only where absent).
      delete_key(cfg, access_key, secret_key, key);
      throw core::RuntimeFailure(fmt::format("Backup file in repository has a wrong size: s3://{}/{} ({} of {} bytes)",
                                             cfg->bucket, key, stored.value_or(0), expected_size));
    }
    return {name, key};
  }
  throw core::RuntimeFailure("No free object name for " + name_for(1));
}

}  // namespace quorvane::repo
