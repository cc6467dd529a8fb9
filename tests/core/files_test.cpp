#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace qc = quorvane::core;

TEST(Files, AtomicWriteReplacesAndKeepsModes) {
  fs::path dir = fs::temp_directory_path() / ("qv_files_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "secret.key";
  qc::write_file_atomic(target, "first", qc::kSecretFileMode);
  qc::write_file_atomic(target, "second", qc::kSecretFileMode);
  EXPECT_EQ(qc::read_file(target), "second");
  EXPECT_FALSE(fs::exists(dir / "secret.key.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that does not exist: error, nothing left behind.
  EXPECT_THROW(qc::write_file_atomic(dir / "missing" / "x", "y"), std::exception);
  EXPECT_EQ(qc::read_file_tail(target, 3), "ond");
  EXPECT_EQ(qc::read_file_tail(target, 100), "second");
  fs::remove_all(dir);
}

TEST(Files, PathIsWithin) {
  EXPECT_TRUE(qc::path_is_within("/srv/repo", "/srv/repo/a/b"));
  EXPECT_TRUE(qc::path_is_within("/srv/repo/", "/srv/repo"));
  EXPECT_FALSE(qc::path_is_within("/srv/repo", "/srv/repo/../other"));
  EXPECT_FALSE(qc::path_is_within("/srv/repo", "/srv/repository"));
  EXPECT_TRUE(qc::path_is_within("/", "/anything"));
}
