// A small exFAT file system on a loop device, mounted through FUSE while the
// object lives: a folder that ignores letter case and refuses hard links.
// Needs root, a loop device and the exFAT tools (exfatprogs, exfat-fuse);
// mount() tells why it could not be made, for the test to skip.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/process.hpp"

namespace quorvane::test_support {

namespace exfat_detail {

inline std::optional<std::string> system_program(const std::string& name) {
  if (auto found = core::find_program(name)) return found->string();
  for (const char* dir : {"/usr/sbin/", "/sbin/"})
    if (auto found = core::find_program(std::string(dir) + name)) return found->string();
  return std::nullopt;
}

inline bool runs(const std::vector<std::string>& argv, std::string* out = nullptr) {
  using namespace std::chrono_literals;
  const auto r = core::run_capture(argv, {}, 60s);
  if (out) *out = r.out;
  return r.exit_code && *r.exit_code == 0;
}

}  // namespace exfat_detail

// A small exFAT image on a loop device, mounted through FUSE while alive.
class ExfatMount {
 public:
  explicit ExfatMount(const std::filesystem::path& dir) : image_(dir / "disk.img"), mount_point_(dir / "mnt") {}
  ~ExfatMount() {
    if (mounted_) exfat_detail::runs({"umount", mount_point_.string()});
    if (!loop_.empty()) exfat_detail::runs({"losetup", "-d", loop_});
  }
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  // Why the mount could not be made; empty once it is.
  std::string mount() {
    if (::geteuid() != 0) return "not root";
    const auto mkfs = exfat_detail::system_program("mkfs.exfat");
    const auto fuse = exfat_detail::system_program("mount.exfat-fuse");
    const auto losetup = exfat_detail::system_program("losetup");
    if (!mkfs || !fuse || !losetup) return "exfatprogs, exfat-fuse or losetup missing";
    std::filesystem::create_directories(mount_point_);
    if (!exfat_detail::runs({"truncate", "-s", "32M", image_.string()}) ||
        !exfat_detail::runs({*mkfs, image_.string()}))
      return "no exFAT image";
    std::string out;
    if (!exfat_detail::runs({*losetup, "-f", "--show", image_.string()}, &out)) return "no loop device";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    loop_ = out;
    if (!exfat_detail::runs({*fuse, loop_, mount_point_.string()})) return "FUSE mount refused";
    mounted_ = true;
    return {};
  }

  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::filesystem::path image_, mount_point_;
  std::string loop_;
  bool mounted_ = false;
};

}  // namespace quorvane::test_support
