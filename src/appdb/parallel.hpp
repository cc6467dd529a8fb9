// Parallel map over a few threads.
//
// Applies one function to every item on at most `max_workers` threads
// (between 1 and the number of items), handing items out one at a time in
// input order, and returns the results in input order. A failing item is
// logged with "_map_in_threads: <error>" and leaves an empty slot; the other
// items go on. Threads are made for the call and joined before it returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/log.hpp"

namespace quorvane::appdb {

template <typename Item, typename Func>
auto map_in_threads(Func&& func, const std::vector<Item>& items, std::optional<int> max_workers)
    -> std::vector<std::optional<std::invoke_result_t<Func&, const Item&>>> {
  using Result = std::invoke_result_t<Func&, const Item&>;
  const std::vector<Item> list(items);
  const std::size_t n = list.size();
  std::vector<std::optional<Result>> results(n);
  if (n == 0) return results;
  const int wanted = max_workers.value_or(1);
  const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(wanted > 0 ? wanted : 1, n));
  std::mutex lock;
  std::size_t next = 0;
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (next >= n) return;
        i = next++;
      }
      try {
        results[i].emplace(func(list[i]));
      } catch (const std::exception& e) {
        core::log_error("_map_in_threads: {}", e.what());
      } catch (...) {
        core::log_error("_map_in_threads: {}", "unknown error");
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  try {
    for (std::size_t t = 0; t < count; ++t) threads.emplace_back(worker);
  } catch (...) {
    for (auto& t : threads) t.join();
    throw;
  }
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace quorvane::appdb
