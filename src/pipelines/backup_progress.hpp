// Backup progress helpers: the dump-file poller and the upload pulse.
//
// While a dump is written, neither pg_dump nor an adapter tells how far it
// is; the poller watches the dump file grow from its own thread and turns
// its size (with or without an estimate) and the elapsed time into a value
// inside a band of the 0..100 scale, a message and a call of the run's
// emitter. The pulse does the same for an SMB upload by elapsed time alone.
//
// Each helper thread shares its state with its owner through a shared
// pointer, so a thread still busy when its owner stops waiting (a slow size
// query on the staging disk) finishes its tick safely on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane::pipelines {

// (current bytes, progress, effective estimate) -> message ("" keeps it).
using MessageBuilder = std::function<std::string(std::uint64_t, int, std::uint64_t)>;
using ProgressEmitter = std::function<void(int, const std::optional<std::string>&)>;

// A stop signal shared between a helper thread and its owner.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits up to `timeout`; true when the signal is set.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A helper thread that may be waited for with a time-out and is left to
// finish on its own afterwards.
class HelperThread {
 public:
  HelperThread() = default;
  HelperThread(std::string name, std::function<void()> body);
  HelperThread(HelperThread&&) = default;
  HelperThread& operator=(HelperThread&&) = default;
  ~HelperThread();
  // True when the thread ended within `timeout` (it is then joined).
  bool join_for(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<std::thread> thread_;
};

// ---- The poller's arithmetic (one tick, no thread) ----

struct PollerState {
  int progress_start = 5;
  int progress_end = 45;
  std::int64_t estimate_bytes = 0;
  std::uint64_t effective_estimate = 1;
};

PollerState make_poller_state(int progress_start, int progress_end, std::int64_t estimate_bytes);
// The progress for a file of `current` bytes `elapsed` seconds after the
// start; raises the effective estimate when the file nears it.
int poller_progress(PollerState& state, std::uint64_t current, double elapsed);

// ---- Functions ----

// Starts the poller thread "backup-file-progress" over `output_path`; it
// ticks about every 1.5 s until `stop` is set.
HelperThread poll_growing_file_progress(const std::filesystem::path& output_path, std::shared_ptr<StopSignal> stop,
                                        int progress_start, int progress_end, std::int64_t estimate_bytes = 0,
                                        MessageBuilder message_builder = {}, ProgressEmitter on_progress = {});

// The SMB upload pulse "backup-upload-progress": 90 + min(8, elapsed/20 s)
// about every 3 s until `stop` is set.
HelperThread start_upload_pulse(std::shared_ptr<StopSignal> stop, std::function<std::string()> message,
                                ProgressEmitter emit);

}  // namespace quorvane::pipelines
