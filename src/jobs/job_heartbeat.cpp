#include "jobs/job_heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"

namespace quorvane::jobs {

namespace {

struct Heartbeat {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool running = false;  // guarded by mutex
  bool stop = false;     // guarded by mutex
  bool pending = false;  // guarded by mutex: a job started since the last beat
  // A process that ends without stop_job_heartbeat() still ends the thread
  // (a running std::thread may not be destroyed).
  ~Heartbeat() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      running = false;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Heartbeat& heartbeat() {
  static Heartbeat h;
  return h;
}

void beat_loop() {
  auto& h = heartbeat();
  using clock = std::chrono::steady_clock;
  const auto beat_every = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(JOB_PERSIST_INTERVAL));
  const auto sweep_every = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(JOB_SWEEP_INTERVAL));
  const auto step_every =
      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(JOB_STEP_PERSIST_INTERVAL));
  auto next_beat = clock::now() + beat_every;
  auto next_sweep = clock::now() + sweep_every;
  std::set<std::string> written;  // jobs with a row written by this thread
  for (;;) {
    bool due_beat = false;
    {
      std::unique_lock lock(h.mutex);
      // Woken at least every step interval: a step a job entered just after
      // its row was written reaches the row within it.
      h.wake.wait_until(lock, std::min({next_beat, next_sweep, clock::now() + step_every}),
                        [&] { return h.stop || h.pending; });
      if (h.stop) return;
      h.pending = false;
      due_beat = clock::now() >= next_beat;
    }
    try {
      const auto ids = active_job_ids();
      std::set<std::string> still;
      for (const auto& id : ids) {
        still.insert(id);
        // A new job is written at once; every running one at each beat.
        if (due_beat || written.count(id) == 0) maybe_persist_running_job(id, true);
        written.insert(id);
      }
      for (auto it = written.begin(); it != written.end();) it = still.count(*it) ? std::next(it) : written.erase(it);
      if (!due_beat) persist_waiting_steps();
      if (due_beat) next_beat = clock::now() + beat_every;
      if (clock::now() >= next_sweep) {
        finalize_stale_running_operation_jobs();
        next_sweep = clock::now() + sweep_every;
      }
    } catch (const std::exception& e) {
      core::log_warning("job heartbeat: {}", e.what());
    }
  }
}

}  // namespace

void start_job_heartbeat() {
  auto& h = heartbeat();
  std::lock_guard lock(h.mutex);
  if (h.running) return;
  h.stop = false;
  h.pending = true;
  h.thread = std::thread(beat_loop);
  h.running = true;
}

void stop_job_heartbeat() {
  auto& h = heartbeat();
  std::thread t;
  {
    std::lock_guard lock(h.mutex);
    if (!h.running) return;
    h.stop = true;
    h.running = false;
    t = std::move(h.thread);
  }
  h.wake.notify_all();
  if (t.joinable()) t.join();
}

void notify_job_started() {
  auto& h = heartbeat();
  {
    std::lock_guard lock(h.mutex);
    if (!h.running) return;
    h.pending = true;
  }
  h.wake.notify_all();
}

bool job_heartbeat_running() {
  auto& h = heartbeat();
  std::lock_guard lock(h.mutex);
  return h.running;
}

}  // namespace quorvane::jobs
