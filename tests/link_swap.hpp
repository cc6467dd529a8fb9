// A folder exchanged for a link to another place over and over, for tests
// of writers that must never follow it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test_support {

// While alive, a thread of its own exchanges the folder `folder` with a
// link to `outside` (renameat2 RENAME_EXCHANGE, so that the name always
// exists: now the folder, now the link), at most `max_exchanges` pairs and
// for at most `max_time`. The link lies beside the folder (the exchange
// needs one file system), named after this process. Every exchange is
// undone before the thread ends: after stop(), `folder` is the folder
// again and the link is gone.
class FolderLinkSwap {
 public:
  FolderLinkSwap(std::filesystem::path folder, const std::filesystem::path& outside, int max_exchanges = 200000,
                 std::chrono::seconds max_time = std::chrono::seconds(120))
      : folder_(std::move(folder)),
        link_(folder_.parent_path() / (".swap-" + std::to_string(::getpid()) + "-" + folder_.filename().string())) {
    std::filesystem::create_directory_symlink(outside, link_);
    thread_ = std::thread([this, max_exchanges, max_time] {
      const auto until = std::chrono::steady_clock::now() + max_time;
      while (!stop_ && pairs_ < max_exchanges && std::chrono::steady_clock::now() < until) {
        if (!exchange()) break;
        std::this_thread::yield();
        // Undone at once, and retried should it fail: the folder must end
        // in its place.
        for (int attempt = 0; attempt < 100 && !exchange(); ++attempt) std::this_thread::yield();
        ++pairs_;
        std::this_thread::yield();
      }
    });
  }
  ~FolderLinkSwap() { stop(); }
  FolderLinkSwap(const FolderLinkSwap&) = delete;
  FolderLinkSwap& operator=(const FolderLinkSwap&) = delete;

  // Ends the exchanges; the folder is in its place afterwards.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove(link_, ec);
  }
  // The pairs of exchanges made (each put the link in place once).
  int pairs() const { return pairs_; }
  // The errno of an exchange that failed; 0 when none did.
  int failure() const { return failure_; }

 private:
  bool exchange() {
    if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) return true;
    failure_ = errno;
    return false;
  }

  std::filesystem::path folder_, link_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pairs_{0};
  std::atomic<int> failure_{0};
  std::thread thread_;
};

// The folder `folder` exchanged for a link to `outside` once, on demand
// (a seam calls exchange() between a check and an open), and put back in
// its place by restore() or at the latest with the object.
class FolderLinkOnce {
 public:
  FolderLinkOnce(std::filesystem::path folder, const std::filesystem::path& outside)
      : folder_(std::move(folder)),
        link_(folder_.parent_path() / (".once-" + std::to_string(::getpid()) + "-" + folder_.filename().string())) {
    std::filesystem::create_directory_symlink(outside, link_);
  }
  ~FolderLinkOnce() {
    restore();
    std::error_code ec;
    std::filesystem::remove(link_, ec);
  }
  FolderLinkOnce(const FolderLinkOnce&) = delete;
  FolderLinkOnce& operator=(const FolderLinkOnce&) = delete;

  // Puts the link at the folder's name (once: a second call changes nothing).
  void exchange() {
    if (exchanged_) return;
    ASSERT_EQ(::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    exchanged_ = true;
    ++exchanges_;
  }
  // The folder back at its name.
  void restore() {
    if (!exchanged_) return;
    if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) exchanged_ = false;
    EXPECT_FALSE(exchanged_) << std::strerror(errno);
  }
  bool exchanged() const { return exchanged_; }
  // How many times the link was put in place.
  int exchanges() const { return exchanges_; }

 private:
  std::filesystem::path folder_, link_;
  bool exchanged_ = false;
  int exchanges_ = 0;
};

// Every entry under `dir`, recursively, as paths relative to it.
inline std::vector<std::string> entries_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string());
  return out;
}

// Runs `place` (a placement that answers the name it placed, or throws)
// over and over while `folder` is exchanged for a link to `outside`: at
// least 60 times and on until one placed and one was refused, 150 times at
// the most. Each refusal must tell the link; nothing may reach `outside`.
// The names placed.
inline std::vector<std::string> place_during_link_swaps(const std::filesystem::path& folder,
                                                        const std::filesystem::path& outside,
                                                        const std::function<std::string()>& place) {
  std::vector<std::string> placed;
  int refused = 0;
  {
    FolderLinkSwap swap(folder, outside);
    for (int i = 0; i < 150 && (i < 60 || placed.empty() || refused == 0); ++i) {
      try {
        placed.push_back(place());
      } catch (const std::exception& e) {
        ++refused;
        EXPECT_NE(std::string(e.what()).find("leads out of the repository through a link"), std::string::npos)
            << e.what();
      }
    }
    swap.stop();
    EXPECT_EQ(swap.failure(), 0);
  }
  EXPECT_EQ(entries_under(outside), std::vector<std::string>{});
  return placed;
}

}  // namespace quorvane::test_support
