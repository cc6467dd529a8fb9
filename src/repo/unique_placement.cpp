#include "repo/unique_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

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
  fs::path path;
  int fd = -1;
  mode_t backup_mode = 0;  // what a backup the console writes into `dir` gets
};

// The file is created as a backup file is (0644 under the process's umask),
// which gives the mode a copy takes in the end, and is private (0600) while
// it is written.
PrivateFile create_private_file(const std::string& dir, const std::string& first) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path path = fs::path(dir) / fmt::format(".{}.{}{}.part", first, ns, attempt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw core::os_error_from_errno("cannot create a file in " + dir, err);
      }
      // A mount that maps every file to another owner refuses the change;
      // the placement still works there, so this only warns.
      if (::fchmod(fd, 0600) != 0)
        core::log_warning("cannot make {} private: {}", path.string(), std::strerror(errno));
      return {path, fd, static_cast<mode_t>(st.st_mode & 0777)};
    }
    if (errno != EEXIST) throw core::os_error_from_errno("cannot create a file in " + dir);
  }
  throw core::OsError("cannot create a private file in " + dir, EEXIST);
}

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
// the time, so one unchanged for twelve hours is nobody's.
void remove_abandoned_placements(const std::string& dir) {
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(12);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 8 || name.front() != '.' || !core::ends_with(name, ".part")) continue;
    const std::string inner = name.substr(1, name.size() - 6);
    const auto dot = inner.rfind('.');
    if (dot == std::string::npos || dot + 1 == inner.size() || !core::is_ascii_digits(inner.substr(dot + 1))) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    const auto changed = fs::last_write_time(it->path(), fec);
    if (fec || changed > cutoff) continue;
    if (fs::remove(it->path(), fec)) core::log_info("Removed an abandoned archive copy: {}", it->path().string());
  }
}

// Gives the file just renamed to `path` the mode `mode` through a
// descriptor: a link or anything but a regular file put there in between
// is left alone.
void set_mode_of_moved(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    core::log_warning("cannot set the mode of {}: {}", path.string(), std::strerror(errno));
    return;
  }
  Descriptor held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    core::log_warning("cannot set the mode of {}: not a regular file", path.string());
    return;
  }
  if (::fchmod(fd, mode) != 0)
    core::log_warning("cannot set the mode of {}: {}", path.string(), std::strerror(errno));
}

}  // namespace

std::string place_local_unique(const fs::path& src, const std::string& dir, const NameFor& name_for, SourceUse use,
                               int max_names, const BeforePlace& before_place) {
  const PrivateFile made = create_private_file(dir, name_for(1));
  const fs::path& tmp = made.path;
  Descriptor out(made.fd);
  core::ScopedFileRemover remove_tmp(tmp);
  // A rename replaces only the empty private file this call just made.
  const bool moved = use == SourceUse::move && ::rename(src.c_str(), tmp.c_str()) == 0;
  if (moved) {
    out.close_quietly();
    // The moved file takes the folder's backup mode as a copy does; the
    // source is gone by now, so a refusal only warns.
    set_mode_of_moved(tmp, made.backup_mode);
  } else {
    copy_into(src, out.get(), made.backup_mode);
    out.close_checked("cannot close " + tmp.string());
  }
  for (int n = 1; n <= max_names; ++n) {
    const std::string candidate = name_for(n);
    const fs::path target = fs::path(dir) / candidate;
    bool placed = false;
    if (before_place) before_place(tmp, candidate);
    try {
      placed = core::place_no_replace(tmp, target);
    } catch (const core::OsError& e) {
      throw core::os_error_from_errno("cannot place archive " + target.string(), e.error_number());
    }
    if (placed) {
      remove_tmp.release();
      remove_abandoned_placements(dir);
      return candidate;
    }
  }
  throw core::RuntimeFailure("No free archive name in " + dir);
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
