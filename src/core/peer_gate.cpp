/*
 * Counts the request threads that hold a pass of each peer and refuses the next one at the limit
 * instead of making it wait. A thread-local map keeps how many passes a thread holds, and a
 * process-wide map under a mutex keeps the places taken. Only a thread's first pass of a peer,
 * taken on a request path, uses a place. Releasing a pass undoes both counts, so it must happen on
 * the thread that entered.
 */
#include "core/peer_gate.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace quorvane::core {

namespace {

constexpr std::size_t kDefaultPeerLimit = 2;

thread_local bool t_on_request_path = false;
// The peers whose passes this thread holds, with how many it holds.
thread_local std::map<std::string, int> t_held;

struct GateState {
  std::mutex mutex;
  std::map<std::string, std::size_t> waiting;
  std::atomic<std::size_t> limit{kDefaultPeerLimit};
};

GateState& state() {
  static GateState* s = new GateState();  // lives as long as the process
  return *s;
}

std::atomic<bool> g_stop{false};

std::map<std::string, int>& held() { return t_held; }

}  // namespace

// The earlier value is kept so that the end of a nested scope does not unmark the outer one.
RequestPathScope::RequestPathScope() : previous_(t_on_request_path) { t_on_request_path = true; }
RequestPathScope::~RequestPathScope() { t_on_request_path = previous_; }

PeerPass::PeerPass(PeerPass&& other) noexcept
    : peer_(std::move(other.peer_)), counted_(other.counted_), admitted_(other.admitted_) {
  // The emptied source returns nothing when destroyed, so each place is given back once.
  other.counted_ = false;
  other.admitted_ = false;
}

PeerPass& PeerPass::operator=(PeerPass&& other) noexcept {
  if (this != &other) {
    // Gives back the pass held so far; overwriting it would leave its place taken for good.
    release();
    peer_ = std::move(other.peer_);
    counted_ = other.counted_;
    admitted_ = other.admitted_;
    other.counted_ = false;
    other.admitted_ = false;
  }
  return *this;
}

PeerPass::~PeerPass() { release(); }

void PeerPass::release() {
  if (!admitted_) return;
  admitted_ = false;
  auto& mine = held();
  // With two nested passes the count goes 2, 1 and the entry stays; the last release brings it to
  // 0 and removes it.
  if (auto it = mine.find(peer_); it != mine.end() && --it->second <= 0) mine.erase(it);
  if (!counted_) return;
  counted_ = false;
  GateState& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.waiting.find(peer_); it != s.waiting.end() && --it->second == 0) s.waiting.erase(it);
}

PeerPass enter_peer(const std::string& peer) {
  auto& mine = held();
  // Looked up before the limit, so a nested call is not refused because of the place its own
  // thread holds.
  if (auto it = mine.find(peer); it != mine.end()) {
    ++it->second;
    return PeerPass(peer, false);
  }
  bool counted = false;
  if (t_on_request_path) {
    GateState& s = state();
    std::lock_guard lock(s.mutex);
    std::size_t& n = s.waiting[peer];
    // With a limit of 2, counts 0 and 1 are admitted and a third thread gets an empty pass. Check
    // and increment share one lock, so two threads cannot both take the last place.
    if (n >= std::max<std::size_t>(1, s.limit.load())) {
      if (n == 0) s.waiting.erase(peer);
      return PeerPass();
    }
    ++n;
    counted = true;
  }
  mine[peer] = 1;
  return PeerPass(peer, counted);
}

bool on_request_path() { return t_on_request_path; }

std::size_t peer_limit() { return std::max<std::size_t>(1, state().limit.load()); }
// Lowering the limit withdraws no pass; newcomers are refused until enough holders leave.
void set_peer_limit(std::size_t limit) { state().limit.store(std::max<std::size_t>(1, limit)); }

std::size_t peer_waiters(const std::string& peer) {
  GateState& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.waiting.find(peer);
  return it == s.waiting.end() ? 0 : it->second;
}

void request_process_stop() { g_stop.store(true); }
bool process_stop_requested() { return g_stop.load(); }

// The thread-local counts are not touched, so call this while no pass is alive.
void reset_peer_gate() {
  GateState& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.waiting.clear();
  }
  s.limit.store(kDefaultPeerLimit);
  g_stop.store(false);
}

}  // namespace quorvane::core
