/*
 * Runs an archive decoder on a worker thread and hands its SQL to a reader through a ring of fixed
 * size. Both constructors start the same loop, `run`, and differ only in what they decode. The
 * ring, the tail and the flags are shared under one mutex, and each change wakes the waiters of
 * the single condition variable. The decoder waits while the ring is full and the reader while it
 * is empty. A failure is stored by the worker and rethrown on the thread that calls wait_ready or
 * read.
 */
#include "pipelines/restore_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "appdb/key_history.hpp"
#include "archive/ozk_archive.hpp"
#include "core/errors.hpp"
#include "jobs/cancellation.hpp"

namespace quorvane::pipelines {

namespace {

// Unwinds the decoder once the stream has been stopped.
struct StreamStopped {};

constexpr const char* kStoppedText = "Odczyt archiwum został przerwany.";

}  // namespace

SqlArchiveStream::SqlArchiveStream(std::filesystem::path archive, std::vector<std::string> keys,
                                   std::filesystem::path temp_dir, std::size_t tail_bytes, std::size_t buffer_bytes)
    : ring_(std::max<std::size_t>(buffer_bytes, 1)) {
  // The thread starts in the constructor's body, when all members it touches are already
  // initialised. run_stop_check() is evaluated here, on the constructing thread, and its result is
  // carried into the new one.
  thread_ = std::thread([this, archive = std::move(archive), keys = std::move(keys), temp_dir = std::move(temp_dir),
                         tail_bytes, stop = jobs::run_stop_check()] {
    archive::ReaderTuning tuning;
    tuning.temp_dir = temp_dir;
    tuning.should_stop = stop;
    run([&](const archive::SqlSink& sink, const archive::detail::SqlTailSink& on_tail) {
      appdb::stream_archive_trying_keys(archive, keys, sink, tuning, tail_bytes, on_tail);
    });
  });
}

SqlArchiveStream::SqlArchiveStream(std::shared_ptr<const archive::detail::DecryptedArchive> payload,
                                   std::size_t tail_bytes, std::size_t buffer_bytes)
    : ring_(std::max<std::size_t>(buffer_bytes, 1)) {
  thread_ = std::thread([this, payload = std::move(payload), tail_bytes, stop = jobs::run_stop_check()] {
    archive::ReaderTuning tuning;
    tuning.should_stop = stop;
    run([&](const archive::SqlSink& sink, const archive::detail::SqlTailSink& on_tail) {
      archive::detail::stream_decrypted(*payload, sink, tuning, tail_bytes, on_tail);
    });
  });
}

SqlArchiveStream::~SqlArchiveStream() {
  // Stopping must precede the join: a decoder waiting for room in a full ring would otherwise
  // never wake.
  stop();
  if (thread_.joinable()) thread_.join();
}

void SqlArchiveStream::run(const Decode& decode) {
  const archive::detail::SqlTailSink on_tail = [&](const std::optional<std::string>& tail, bool whole) {
    std::lock_guard guard(lock_);
    if (stopped_) throw StreamStopped{};
    tail_ = tail;
    tail_whole_ = whole;
    ready_ = true;
    changed_.notify_all();
  };
  const archive::SqlSink sink = [&](const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [&] { return stopped_ || buffered_ < ring_.size(); });
      if (stopped_) throw StreamStopped{};
      // Into the free stretch after the waiting bytes (up to the ring's end).
      const std::size_t tail = (head_ + buffered_) % ring_.size();
      // `room` is the contiguous space at `tail`. In a ring of 10 with head_ 3 and 4 bytes
      // waiting, tail is 7 and room 3; the other 3 free bytes, at the front, are filled by the
      // next round.
      const std::size_t room = tail >= head_ && buffered_ < ring_.size() ? ring_.size() - tail : head_ - tail;
      const std::size_t n = std::min({size, room, ring_.size() - buffered_});
      std::memcpy(ring_.data() + tail, data, n);
      buffered_ += n;
      data += n;
      size -= n;
      changed_.notify_all();
    }
  };
  std::exception_ptr failure;
  try {
    decode(sink, on_tail);
  } catch (const StreamStopped&) {
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard guard(lock_);
  failure_ = failure;
  ended_ = true;
  // Set at the end as well, so wait_ready also wakes when decoding fails or stops before the tail
  // was told.
  ready_ = true;
  changed_.notify_all();
}

std::optional<std::string> SqlArchiveStream::wait_ready() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return ready_; });
  if (failure_) std::rethrow_exception(failure_);
  if (stopped_) throw core::RuntimeFailure(kStoppedText);
  return tail_;
}

std::size_t SqlArchiveStream::read(char* buffer, std::size_t size) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return stopped_ || buffered_ > 0 || ended_; });
  if (stopped_) throw core::RuntimeFailure(kStoppedText);
  // Bytes decoded before a failure are still delivered; the failure is thrown once the ring is
  // empty.
  if (buffered_ == 0) {
    if (failure_) std::rethrow_exception(failure_);
    return 0;
  }
  std::size_t done = 0;
  while (done < size && buffered_ > 0) {
    // Each round copies up to the ring's end at most, so wrapped data takes a second one. Fewer
    // bytes than asked for do not mean the end.
    const std::size_t n = std::min({size - done, buffered_, ring_.size() - head_});
    std::memcpy(buffer + done, ring_.data() + head_, n);
    done += n;
    head_ = (head_ + n) % ring_.size();
    buffered_ -= n;
  }
  changed_.notify_all();
  return done;
}

void SqlArchiveStream::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
  buffered_ = 0;
  changed_.notify_all();
}

bool SqlArchiveStream::tail_is_whole() const {
  std::lock_guard guard(lock_);
  return tail_whole_;
}

}  // namespace quorvane::pipelines
