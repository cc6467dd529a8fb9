// Freeing a large file's blocks off the caller's path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvane::core {

// A descriptor of a file its owner is about to remove: the name then goes
// at once, and the system frees the file's blocks (a large file's take a
// noticeable time) when the hold ends, on a thread of its own. O_NONBLOCK
// keeps a special file put in its place from holding the open.
class BlockHold {
 public:
  BlockHold() = default;
  BlockHold(const BlockHold&) = delete;
  BlockHold& operator=(const BlockHold&) = delete;
  ~BlockHold() { release(); }
  void hold(const std::filesystem::path& file) {
    release();
    if (!file.empty()) fd_ = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }
  // Closes at once instead (the name could not be removed).
  void drop() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  void release() noexcept {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    try {
      std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
  int fd_ = -1;
};

}  // namespace quorvane::core
