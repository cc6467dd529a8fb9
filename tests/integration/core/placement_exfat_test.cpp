// Placing a file on a real exFAT file system mounted through FUSE, which
// takes neither a hard link nor a rename that refuses to replace. Needs
// root, a loop device and the exFAT tools (exfatprogs, exfat-fuse); skipped
// without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "placement_seam.hpp"
#include "test_scratch.hpp"

namespace fs = std::filesystem;
namespace qc = quorvane::core;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> system_program(const std::string& name) {
  if (auto found = qc::find_program(name)) return found->string();
  for (const char* dir : {"/usr/sbin/", "/sbin/"})
    if (auto found = qc::find_program(std::string(dir) + name)) return found->string();
  return std::nullopt;
}

bool runs(const std::vector<std::string>& argv, std::string* out = nullptr) {
  const auto r = qc::run_capture(argv, {}, 60s);
  if (out) *out = r.out;
  return r.exit_code && *r.exit_code == 0;
}

// A small exFAT image on a loop device, mounted through FUSE while alive.
class ExfatMount {
 public:
  explicit ExfatMount(const fs::path& dir) : image_(dir / "disk.img"), mount_point_(dir / "mnt") {}
  ~ExfatMount() {
    if (mounted_) runs({"umount", mount_point_.string()});
    if (!loop_.empty()) runs({"losetup", "-d", loop_});
  }
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  // Why the mount could not be made; empty once it is.
  std::string mount() {
    if (::geteuid() != 0) return "not root";
    const auto mkfs = system_program("mkfs.exfat"), fuse = system_program("mount.exfat-fuse");
    const auto losetup = system_program("losetup");
    if (!mkfs || !fuse || !losetup) return "exfatprogs, exfat-fuse or losetup missing";
    fs::create_directories(mount_point_);
    if (!runs({"truncate", "-s", "32M", image_.string()}) || !runs({*mkfs, image_.string()}))
      return "no exFAT image";
    std::string out;
    if (!runs({*losetup, "-f", "--show", image_.string()}, &out)) return "no loop device";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    loop_ = out;
    if (!runs({*fuse, loop_, mount_point_.string()})) return "FUSE mount refused";
    mounted_ = true;
    return {};
  }

  const fs::path& path() const { return mount_point_; }

 private:
  fs::path image_, mount_point_;
  std::string loop_;
  bool mounted_ = false;
};

}  // namespace

TEST(PlacementOnExfat, TheFileIsPlacedAndATakenNameKept) {
  const fs::path dir = quorvane::test_support::new_scratch_dir("qv_exfat_");
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_dir{dir};
  {
    ExfatMount disk(dir);
    if (const std::string why = disk.mount(); !why.empty()) GTEST_SKIP() << why;
    const fs::path folder = disk.path();
    std::string data;
    for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 19);
    // What the file system refuses, so that the claimed name is what places.
    qc::write_file_atomic(folder / ".probe.part", "probe");
    ASSERT_NE(::link((folder / ".probe.part").c_str(), (folder / "probe").c_str()), 0);
    EXPECT_EQ(errno, EPERM);
    ASSERT_NE(::renameat2(AT_FDCWD, (folder / ".probe.part").c_str(), AT_FDCWD, (folder / "probe").c_str(),
                          RENAME_NOREPLACE),
              0);

    quorvane::test_support::expect_placed_then_taken_name_kept(folder, data);
    EXPECT_FALSE(fs::exists(folder / "probe"));
  }
}
