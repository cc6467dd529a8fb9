// Backup progress helpers.
#include "pipelines/backup_progress.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/log.hpp"
#include "jobs/task_status.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the size of a growing file, or elapsed time alone, into progress values on background
// threads. Each thread loops until its StopSignal is set, and sleeps on that signal between ticks.
// The file poller carries a PollerState from tick to tick, so an estimate raised once stays
// raised. An owner sets the signal first and then calls join_for, because HelperThread itself
// never asks its body to stop.
void StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // The flag changed under the mutex, so a waiter cannot miss it between testing the predicate and
  // going to sleep.
  cv_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

struct HelperThread::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

HelperThread::HelperThread(std::string name, std::function<void()> body) : shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  thread_ = std::make_unique<std::thread>([shared, name = std::move(name), body = std::move(body)] {
    // Linux refuses thread names over 15 characters, so "backup-file-progress" shows as
    // "backup-file-pro".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // An exception leaving a thread's function would terminate the process; caught here, it still
    // lets done be set below.
    try {
      body();
    } catch (const std::exception& e) {
      core::log_debug("{}: {}", name, e.what());
    } catch (...) {
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->done = true;
    }
    shared->cv.notify_all();
  });
}

bool HelperThread::join_for(std::chrono::milliseconds timeout) {
  // An empty handle counts as ended, which includes one whose earlier wait timed out and detached
  // the thread.
  if (!thread_) return true;
  bool done;
  {
    std::unique_lock lock(shared_->mutex);
    done = shared_->cv.wait_for(lock, timeout, [this] { return shared_->done; });
  }
  if (done) {
    thread_->join();
  } else {
    thread_->detach();  // it owns its state jointly and ends after its tick
  }
  // Must follow the join or detach: destroying a joinable std::thread terminates the process.
  thread_.reset();
  return done;
}

HelperThread::~HelperThread() {
  if (thread_ && thread_->joinable()) thread_->detach();
}

PollerState make_poller_state(int progress_start, int progress_end, std::int64_t estimate_bytes) {
  PollerState s;
  s.progress_start = progress_start;
  s.progress_end = progress_end;
  s.estimate_bytes = estimate_bytes;
  // At least 1, so the ratio never divides by zero and a negative estimate does not wrap to a huge
  // unsigned value.
  s.effective_estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(estimate_bytes, 1));
  return s;
}

int poller_progress(PollerState& s, std::uint64_t current, double elapsed) {
  const int span = std::max(1, s.progress_end - s.progress_start);
  int progress;
  if (current > 0 && s.estimate_bytes > 0) {
    // Past 92% the estimate grows to 1.18 times the size: with 1000 estimated and 950 written it
    // becomes about 1121, which gives 38 in the band 5..45.
    if (static_cast<double>(current) > static_cast<double>(s.effective_estimate) * 0.92) {
      s.effective_estimate =
          std::max<std::uint64_t>(s.effective_estimate, static_cast<std::uint64_t>(static_cast<double>(current) * 1.18));
    }
    // The cap matters for files of a few bytes, where truncation undoes the raise: 5 * 1.18
    // becomes 5 again, a ratio of 1.
    const double ratio = std::min(0.98, static_cast<double>(current) / static_cast<double>(s.effective_estimate));
    progress = s.progress_start + static_cast<int>(ratio * span);
  } else if (current > 0) {
    // Without an estimate the larger of two guesses wins: 100 MiB after 120 s gives 8 by size and
    // 10 by time, so start + 10.
    const long long by_size = std::min<long long>(span - 1, 2 + 3 * static_cast<long long>(current / 41943040ULL));
    const long long by_time = std::min<long long>(span - 1, static_cast<long long>(elapsed / 12.0));
    progress = s.progress_start + static_cast<int>(std::max(by_size, by_time));
  } else {
    progress = s.progress_start + static_cast<int>(std::min(4.0, std::floor(elapsed / 10.0)));
  }
  // The upper bound is applied last, so progress_end itself is never returned.
  return std::min(s.progress_end - 1, std::max(s.progress_start, progress));
}

HelperThread poll_growing_file_progress(const fs::path& output_path, std::shared_ptr<StopSignal> stop,
                                        int progress_start, int progress_end, std::int64_t estimate_bytes,
                                        MessageBuilder message_builder, ProgressEmitter on_progress) {
  auto body = [output_path, stop, state = make_poller_state(progress_start, progress_end, estimate_bytes),
               message_builder = std::move(message_builder), on_progress = std::move(on_progress)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_msg_at;
    // The poller's own last message: a tick without a new one passes it on,
    // never what another run wrote into the shared status.
    std::optional<std::string> last_msg;
    while (!stop->is_set()) {
      try {
        std::error_code ec;
        std::uint64_t current = 0;
        // A missing file or a failed size query leaves current at 0, and the tick then advances by
        // time only.
        if (fs::exists(output_path, ec)) {
          const auto size = fs::file_size(output_path, ec);
          if (!ec) current = size;
        }
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const int progress = poller_progress(state, current, elapsed);
        auto& ts = jobs::task_status();
        ts.set("progress", progress);
        std::string msg;
        // With ticks 1.5 s apart, the 2 s limit rebuilds the message on about every second tick,
        // but on each one while the file is empty.
        if (message_builder && (!last_msg_at || now - *last_msg_at >= 2s || current == 0)) {
          last_msg_at = now;
          msg = message_builder(current, progress, state.effective_estimate);
          if (!msg.empty()) {
            ts.set("message", msg);
            last_msg = msg;
          }
        }
        if (on_progress) {
          try {
            on_progress(progress, last_msg);
          } catch (...) {
          }
        }
      } catch (...) {
        // a failed tick just ends
      }
      // Waiting on the signal instead of sleeping lets set() end the loop without sitting out the
      // interval.
      stop->wait_for(1500ms);
    }
  };
  return HelperThread("backup-file-progress", std::move(body));
}

HelperThread start_upload_pulse(std::shared_ptr<StopSignal> stop, std::function<std::string()> message,
                                ProgressEmitter emit) {
  auto body = [stop, message = std::move(message), emit = std::move(emit)] {
    const auto start = std::chrono::steady_clock::now();
    while (!stop->is_set()) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      // 65 s gives 93; from 160 s on the value stays at 98.
      const int progress = 90 + static_cast<int>(std::min<long long>(8, elapsed / 20));
      // Nothing is caught here: a throwing callback ends the pulse, and HelperThread absorbs the
      // exception.
      emit(progress, message());
      stop->wait_for(3000ms);
    }
  };
  return HelperThread("backup-upload-progress", std::move(body));
}

}  // namespace quorvane::pipelines
