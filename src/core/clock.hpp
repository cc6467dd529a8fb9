// Clock seam: the real clock and a manual one for tests.
//
// Code that keeps time-based state (caches, throttles, expiries) takes a
// Clock& so that a test can move time by hand.
#pragma once

#include <atomic>
#include <chrono>

namespace quorvane::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for intervals and time-outs.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The process's real clock.
Clock& system_clock();

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  ManualClock();
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::nanoseconds by);
  void set(std::chrono::system_clock::time_point wall);

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> steady_ns_;
};

}  // namespace quorvane::core
