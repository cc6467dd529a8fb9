// Placing a file on a real exFAT file system mounted through FUSE, which
// takes neither a hard link nor a rename that refuses to replace. Needs
// root, a loop device and the exFAT tools (exfatprogs, exfat-fuse); skipped
// without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "exfat_mount.hpp"
#include "placement_seam.hpp"
#include "test_scratch.hpp"

namespace fs = std::filesystem;
namespace qc = quorvane::core;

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
    quorvane::test_support::ExfatMount disk(dir);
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
