// Scratch folders of the tests.
//
// Every file a test writes (logs, history, reports, a program's base folder)
// goes under the test run's own folder, QUORV_TEST_TMP when it is set
// (scripts/test.sh sets it), else under the system's temporary folder; never
// into the source tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace quorvane::test_support {

// The folder a test run writes into.
inline std::filesystem::path scratch_root() {
  const char* own = std::getenv("QUORV_TEST_TMP");
  if (own && *own) return std::filesystem::path(own);
  return std::filesystem::temp_directory_path();
}

// A new folder "<prefix><random>" under the scratch root.
inline std::filesystem::path new_scratch_dir(const std::string& prefix) {
  std::random_device rd;
  for (;;) {
    const std::filesystem::path dir = scratch_root() / (prefix + std::to_string(rd()));
    if (std::filesystem::create_directories(dir)) return dir;
  }
}

// A base folder for the program or an in-process console: the source tree's
// templates and static files linked in, its own empty logs folder.
inline std::filesystem::path new_program_base(const std::string& prefix) {
  const std::filesystem::path base = new_scratch_dir(prefix);
  std::filesystem::create_directories(base / "logs");
  std::filesystem::create_directory_symlink(std::filesystem::path(QV_SOURCE_DIR) / "templates", base / "templates");
  std::filesystem::create_directory_symlink(std::filesystem::path(QV_SOURCE_DIR) / "static", base / "static");
  std::filesystem::create_directory_symlink(std::filesystem::path(QV_SOURCE_DIR) / "resources", base / "resources");
  return base;
}

}  // namespace quorvane::test_support
