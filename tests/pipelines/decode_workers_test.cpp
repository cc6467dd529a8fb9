// The pool of decoding workers that request-side archive reads share.
#include "pipelines/decode_workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quorvane::pipelines {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

class DecodeWorkersTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::set_decode_pool_size_for_tests(0); }
};

TEST_F(DecodeWorkersTest, PoolSizeFollowsProcessorsWithinTheCapAndTheMemory) {
  struct Case {
    unsigned processors;
    std::uint64_t memory;
    int size;
  } cases[] = {
      {15, 23 * kGiB, 14},  // the processors less one
      {64, 256 * kGiB, kDecodeWorkersMax},
      {1, 8 * kGiB, 2},  // at least two
      {0, 0, 2},         // nothing known
      {4, 0, 3},
      {15, 4 * kGiB, 6},  // an eighth of the memory at the allowance each
      {15, kGiB / 4, 1},  // never none
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_pool_size_for(c.processors, c.memory), c.size) << c.processors << " " << c.memory;
  EXPECT_GE(decode_pool_size(), 1);
  EXPECT_EQ(decode_workers_free(), decode_pool_size());
}

TEST_F(DecodeWorkersTest, LeasesTakeWhatIsFreeAndGiveItBackOnce) {
  detail::set_decode_pool_size_for_tests(5);
  {
    DecodeWorkers a = take_decode_workers(3);
    EXPECT_EQ(a.held(), 3);
    DecodeWorkers b = take_decode_workers();  // the rest
    EXPECT_EQ(b.held(), 2);
    DecodeWorkers none = take_decode_workers(4);
    EXPECT_EQ(none.held(), 0);
    EXPECT_EQ(none.decoders(), 1);  // still decodes, alone
    EXPECT_EQ(decode_workers_free(), 0);
    DecodeWorkers moved(std::move(a));
    EXPECT_EQ(a.held(), 0);
    EXPECT_EQ(moved.held(), 3);
    moved = take_decode_workers();  // the three go back before nothing is taken again
    EXPECT_EQ(decode_workers_free(), 3);
    b = DecodeWorkers();
    EXPECT_EQ(decode_workers_free(), 5);
    EXPECT_EQ(request_read_tuning(take_decode_workers(2)).workers, 2);
    EXPECT_EQ(request_read_tuning(DecodeWorkers()).workers, 1);
  }
  EXPECT_EQ(decode_workers_free(), 5);
  // A pool made smaller while its workers are out lends nothing until they
  // are back, and then no more than its new size.
  {
    DecodeWorkers held = take_decode_workers();
    detail::set_decode_pool_size_for_tests(2);
    EXPECT_EQ(take_decode_workers().held(), 0);
  }
  EXPECT_EQ(decode_workers_free(), 2);
}

TEST_F(DecodeWorkersTest, ReadsAtOnceNeverHoldMoreThanThePool) {
  detail::set_decode_pool_size_for_tests(4);
  std::atomic<int> out{0}, most{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const DecodeWorkers w = take_decode_workers(1 + (t + i) % 3);
        const int now = out.fetch_add(w.held()) + w.held();
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        out.fetch_sub(w.held());
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_LE(most.load(), 4);
  EXPECT_GT(most.load(), 0);
  EXPECT_EQ(decode_workers_free(), 4);
}

// A read leaves two workers for a read that starts while it runs; a small
// pool still gives each read one.
TEST_F(DecodeWorkersTest, OneReadLeavesTwoForTheNext) {
  struct Case {
    int pool;
    int first, second, third;
  } cases[] = {{14, 12, 2, 0}, {5, 3, 2, 0}, {3, 1, 1, 1}, {2, 1, 1, 0}};
  for (const Case& c : cases) {
    detail::set_decode_pool_size_for_tests(c.pool);
    const DecodeWorkers first = take_decode_workers(decode_workers_for_one_read());
    const DecodeWorkers second = take_decode_workers(decode_workers_for_one_read());
    const DecodeWorkers third = take_decode_workers(decode_workers_for_one_read());
    EXPECT_EQ(first.held(), c.first) << c.pool;
    EXPECT_EQ(second.held(), c.second) << c.pool;
    EXPECT_EQ(third.held(), c.third) << c.pool;
  }
}

}  // namespace
}  // namespace quorvane::pipelines
