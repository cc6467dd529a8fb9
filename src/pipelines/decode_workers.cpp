// The pool of decoding workers of request-side archive reads (see
// decode_workers.hpp).
#include "pipelines/decode_workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace quorvane::pipelines {

namespace {

// Keeps one process-wide count of decoding workers, sized from the host's processors and memory,
// and hands shares of it out as move-only leases. take_decode_workers raises the count and the end
// of a lease lowers it, both under the pool's mutex. No thread is started here:
// request_read_tuning passes the number on to the archive reader.
std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell; the 0 returned makes decode_pool_size_for skip
  // its memory cap.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

int host_pool_size() { return decode_pool_size_for(std::thread::hardware_concurrency(), physical_memory()); }

// The size and the workers leased; a lease gives back what it took even
// when the size changed meanwhile, so that free never passes the size.
struct Pool {
  std::mutex mutex;
  int size = host_pool_size();
  int in_use = 0;
  // Call with the mutex held. After the size shrinks, in_use may exceed it: size 4 with 6 leased
  // gives 0, not -2.
  int free() const { return std::max(0, size - in_use); }
};

Pool& pool() {
  static Pool p;
  return p;
}

// Locks the mutex itself, so a caller must not hold it.
void give_back(int n) {
  if (n <= 0) return;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.in_use -= n;
}

}  // namespace

DecodeWorkers::~DecodeWorkers() { give_back(held_); }

// Emptying the source keeps its destructor from giving the same workers back twice.
DecodeWorkers::DecodeWorkers(DecodeWorkers&& other) noexcept : held_(other.held_) { other.held_ = 0; }

DecodeWorkers& DecodeWorkers::operator=(DecodeWorkers&& other) noexcept {
  if (this != &other) {
    give_back(held_);
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

DecodeWorkers take_decode_workers(int wanted) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  // Read and raised under one lock, so two reads cannot take the same workers. With 2 free, a wish
  // for 5 gets 2.
  const int take = wanted > 0 ? std::min(wanted, p.free()) : p.free();
  p.in_use += take;
  return DecodeWorkers(take);
}

int decode_pool_size_for(unsigned processors, std::uint64_t memory_bytes) {
  int n = processors > 1 ? static_cast<int>(std::min<unsigned>(processors, 1024)) - 1 : 1;
  n = std::clamp(n, 2, kDecodeWorkersMax);
  if (memory_bytes > 0) {
    // For 8 processors and 4 GiB, n is 7 and an eighth of the memory is 512 MiB, which holds 6
    // allowances of 80 MiB, so the pool gets 6.
    const std::uint64_t held = memory_bytes / 8 / kDecodeWorkerAllowance;
    n = static_cast<int>(std::clamp<std::uint64_t>(held, 1, static_cast<std::uint64_t>(n)));
  }
  return n;
}

int decode_pool_size() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.size;
}

int decode_workers_for_one_read() { return std::max(1, decode_pool_size() - kDecodeWorkersKeptBack); }

int decode_workers_free() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.free();
}

archive::ReaderTuning request_read_tuning(const DecodeWorkers& workers) {
  archive::ReaderTuning t;
  t.single_block_in_memory = 8ull << 20;
  t.workers = workers.decoders();
  return t;
}

namespace detail {

void set_decode_pool_size_for_tests(int size) {
  const int n = size > 0 ? size : host_pool_size();
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  // in_use stays as it is, since the open leases will still subtract their share.
  p.size = n;
}

}  // namespace detail

}  // namespace quorvane::pipelines
