// Decoding workers of the archive reads that requests start: the SQL
// download, the prepared SQL file, the extraction on the server and the key
// probe of an upload.
//
// Such a read decodes the archive's XZ blocks on several threads. All of
// them draw their threads from one pool of the process, so that several
// reads at once run no more decoders than the host has processors to spare
// and hold no more memory than the pool's budget. A read takes what is free
// when it starts, never waiting, and gives it back when its lease ends; a
// read that finds nothing free still decodes, on its own thread alone. The
// decoders are threads of their own: a read holds only the one thread it
// came on (an HTTP worker or its job's thread), as it always did.
#pragma once

#include <cstdint>

#include "archive/ozk_archive.hpp"

namespace quorvane::pipelines {

// Memory allowed to one decoding worker: the dictionary of the writer's
// largest preset (64 MiB), its input slice and its share of the pieces that
// wait to be written in order.
inline constexpr std::uint64_t kDecodeWorkerAllowance = std::uint64_t{80} << 20;

// At most this many decoders in one process however large the host: at
// the allowance each they hold at most 1.25 GiB.
inline constexpr int kDecodeWorkersMax = 16;

// Workers taken from the pool, given back when it ends (or when another
// lease is moved into it). Holds none when default-made.
class DecodeWorkers {
 public:
  DecodeWorkers() = default;
  ~DecodeWorkers();
  DecodeWorkers(DecodeWorkers&& other) noexcept;
  DecodeWorkers& operator=(DecodeWorkers&& other) noexcept;
  DecodeWorkers(const DecodeWorkers&) = delete;
  DecodeWorkers& operator=(const DecodeWorkers&) = delete;

  // The workers held (0 when the pool had none free).
  int held() const { return held_; }
  // The decoders the read runs: the workers held, at least one.
  int decoders() const { return held_ > 0 ? held_ : 1; }

 private:
  friend DecodeWorkers take_decode_workers(int wanted);
  explicit DecodeWorkers(int held) : held_(held) {}
  int held_ = 0;
};

// Takes up to `wanted` workers (0 or less: as many as the pool has) of
// those free, without waiting.
DecodeWorkers take_decode_workers(int wanted = 0);

// Workers kept back from one read for the reads that start while it runs,
// so that a second download decodes on as many as it did before the pool.
inline constexpr int kDecodeWorkersKeptBack = 2;

// What one read asks of the pool: all of it but kDecodeWorkersKeptBack, at
// least one.
int decode_workers_for_one_read();

// The pool's size for a host of `processors` (0: unknown) and
// `memory_bytes` of physical memory (0: unknown): the processors less one,
// at least two, at most kDecodeWorkersMax, and no more than an eighth of the
// memory holds at kDecodeWorkerAllowance each (at least one).
int decode_pool_size_for(unsigned processors, std::uint64_t memory_bytes);

// The pool's size on this host, and how many of its workers are free now.
int decode_pool_size();
int decode_workers_free();

// Reading tuning of a request-side archive read decoding on `workers`: a
// single block above 8 MiB goes through the reader's private file.
archive::ReaderTuning request_read_tuning(const DecodeWorkers& workers);

namespace detail {
// Tests: gives the pool `size` workers (0: this host's size again); leases
// held meanwhile give theirs back into the new pool.
void set_decode_pool_size_for_tests(int size);
}  // namespace detail

}  // namespace quorvane::pipelines
