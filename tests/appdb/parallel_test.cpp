/*
 * Pins the contract of map_in_threads: one optional result per input, in input order, whatever the
 * worker count. The lambdas may run on several threads, so they record calls through atomics or
 * under a mutex. The cases cover empty input, serial execution, real concurrency and an item that
 * throws.
 */
#include "appdb/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/log.hpp"

namespace qa = quorvane::appdb;

TEST(MapInThreads, NoItemsNoCalls) {
  std::atomic<int> calls{0};
  auto r = qa::map_in_threads([&](const int& x) { ++calls; return x; }, std::vector<int>{}, 4);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(calls.load(), 0);
}

TEST(MapInThreads, OneWorkerRunsInInputOrder) {
  // A missing, zero or negative worker count must all mean serial execution, since the exact order
  // is asserted.
  for (std::optional<int> workers : {std::optional<int>(), std::optional<int>(0), std::optional<int>(-3)}) {
    std::vector<int> order;
    std::mutex m;
    auto r = qa::map_in_threads(
        [&](const int& x) {
          std::lock_guard<std::mutex> g(m);
          order.push_back(x);
          return x * 2;
        },
        std::vector<int>{1, 2, 3, 4}, workers);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3], 8);
  }
}

TEST(MapInThreads, ManyWorkersRunTogether) {
  // Every call waits until all three have started: only possible when each
  // item has its own worker.
  std::atomic<int> started{0};
  auto r = qa::map_in_threads(
      [&](const int& x) {
        // With fewer than three workers this spin never ends, so a regression shows as a hanging
        // test, not a failed expectation.
        ++started;
        while (started.load() < 3) std::this_thread::yield();
        return x;
      },
      std::vector<int>{7, 8, 9}, 10);
  EXPECT_EQ(r, (std::vector<std::optional<int>>{7, 8, 9}));
}

TEST(MapInThreads, AFailingItemLeavesAnEmptySlot) {
  quorvane::core::LogCapture log;
  auto r = qa::map_in_threads(
      [](const std::string& s) -> std::string {
        if (s == "b") throw std::runtime_error("boom");
        return s + "!";
      },
      std::vector<std::string>{"a", "b", "c"}, 2);
  EXPECT_EQ(r, (std::vector<std::optional<std::string>>{"a!", std::nullopt, "c!"}));
  // Only "b" fails, so one line is logged and "c" is still processed.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "_map_in_threads: boom");
  EXPECT_EQ(log.lines()[0].level, quorvane::core::LogLevel::error);
}
