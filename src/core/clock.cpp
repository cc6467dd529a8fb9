/*
 * Serves real time from one shared, stateless object and manual time from two nanosecond counters.
 * The counters start at the real clocks' readings, and the manual getters rebuild time points from
 * them. Advancing moves both counters, while setting touches the wall counter alone.
 */
#include "core/clock.hpp"

namespace quorvane::core {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& system_clock() {
  // Built once at the first call, even with several threads, so every caller gets the same object.
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock()
    : wall_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()),
      steady_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count()) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  wall_ns_ += by.count();
  steady_ns_ += by.count();
}

void ManualClock::set(std::chrono::system_clock::time_point wall) {
  // The steady counter stays put, so a jump of the wall clock does not stretch or shorten measured
  // intervals.
  wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
}

}  // namespace quorvane::core
