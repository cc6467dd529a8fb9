// Linked into every test program: unless a test run names the base folder
// itself, the program's logs, history, reports and data go to a base folder
// of this process under the scratch root (removed when the process ends),
// never into the source tree the tests are built from.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "test_scratch.hpp"

namespace {

class ScratchBase {
 public:
  ScratchBase() {
    const char* named = std::getenv("QUORV_BASE_DIR");
    if (named && *named) return;
    base_ = quorvane::test_support::new_program_base("qv-test-base-");
    owner_ = ::getpid();
    ::setenv("QUORV_BASE_DIR", base_.c_str(), 1);
  }
  ~ScratchBase() {
    // A forked child leaving through exit() does not take the folder along.
    if (base_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  ScratchBase(const ScratchBase&) = delete;
  ScratchBase& operator=(const ScratchBase&) = delete;

 private:
  std::filesystem::path base_;
  pid_t owner_ = 0;
};

const ScratchBase scratch_base;

}  // namespace
