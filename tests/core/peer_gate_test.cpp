// The peer gate: how many request workers may hold a pass of one peer, and
// who is not bound at all.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/peer_gate.hpp"

namespace quorvane::core {
namespace {

class PeerGateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_peer_gate(); }
  void TearDown() override { reset_peer_gate(); }
};

// A pass held by another request worker; `take` tells whether it was given.
struct HeldElsewhere {
  explicit HeldElsewhere(const std::string& peer) {
    worker = std::thread([this, peer] {
      const RequestPathScope on_path;
      PeerPass pass = enter_peer(peer);
      std::unique_lock lock(mutex);
      given = pass.admitted();
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return leave; });
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  ~HeldElsewhere() {
    {
      std::lock_guard lock(mutex);
      leave = true;
      cv.notify_all();
    }
    worker.join();
  }
  std::thread worker;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, leave = false, given = false;
};

TEST_F(PeerGateTest, RequestWorkersPastTheBoundGetNoPass) {
  ASSERT_EQ(peer_limit(), 2u);
  HeldElsewhere first("s3:a"), second("s3:a");
  EXPECT_TRUE(first.given);
  EXPECT_TRUE(second.given);
  EXPECT_EQ(peer_waiters("s3:a"), 2u);
  {
    const RequestPathScope on_path;
    EXPECT_FALSE(enter_peer("s3:a").admitted());
    // Another peer is not held up by this one.
    EXPECT_TRUE(enter_peer("s3:b").admitted());
  }
  // Off a request's path (a run, the scheduler) nothing is bound.
  EXPECT_TRUE(enter_peer("s3:a").admitted());
  EXPECT_EQ(peer_waiters("s3:a"), 2u);
}

TEST_F(PeerGateTest, APassHeldByTheThreadCoversItsFurtherCallsAndEndsWithIt) {
  set_peer_limit(1);
  {
    const RequestPathScope on_path;
    PeerPass outer = enter_peer("smtp:mail:25");
    ASSERT_TRUE(outer.admitted());
    PeerPass inner = enter_peer("smtp:mail:25");
    EXPECT_TRUE(inner.admitted());
    EXPECT_EQ(peer_waiters("smtp:mail:25"), 1u);
    HeldElsewhere other("smtp:mail:25");
    EXPECT_FALSE(other.given);
  }
  EXPECT_EQ(peer_waiters("smtp:mail:25"), 0u);
  HeldElsewhere later("smtp:mail:25");
  EXPECT_TRUE(later.given);
}

TEST_F(PeerGateTest, AStopRequestIsSeenEverywhereUntilReset) {
  EXPECT_FALSE(process_stop_requested());
  request_process_stop();
  bool seen = false;
  std::thread([&] { seen = process_stop_requested(); }).join();
  EXPECT_TRUE(seen);
  reset_peer_gate();
  EXPECT_FALSE(process_stop_requested());
}

}  // namespace
}  // namespace quorvane::core
