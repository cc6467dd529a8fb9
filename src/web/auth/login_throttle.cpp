/*
 * Keeps event times per key in memory and refuses a key that has too many recent ones.
 * LoginThrottle does this for sign-ins: begin_attempt decides and records under one lock, and
 * attempt_succeeded later takes the entries of that name back. WindowCounter applies the same
 * window to plain events. Public methods that touch the maps take the mutex themselves, while the
 * helpers ending in _locked expect it held, because std::mutex cannot be locked twice by one
 * thread.
 */
#include "web/auth/login_throttle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvane::web::auth {

namespace {
// How often, at most, the whole record is swept of aged-out addresses.
constexpr double kSweepInterval = 60.0;
}  // namespace

LoginThrottle::LoginThrottle(const core::Clock& clock, int max_attempts)
    : clock_(clock), max_attempts_(max_attempts) {}

double LoginThrottle::now_seconds() const {
  using namespace std::chrono;
  return duration<double>(clock_.now().time_since_epoch()).count();
}

// Prunes first, then counts what is left. With a limit of 5 and failures at 1000, 1010, 1020, 1030
// and 1040, a call at 1100 is refused with a wait of 300 - 100 = 200. At 1300 the first failure is
// exactly 300 old and is dropped, so four remain and the address is allowed.
RateLimitVerdict LoginThrottle::decide_locked(const std::string& ip, double now) {
  auto it = login_attempts_.find(ip);
  if (it == login_attempts_.end()) return {};
  auto& entries = it->second;
  std::erase_if(entries, [now](const Failure& f) { return !(now - f.time < LOCKOUT_DURATION); });
  if (static_cast<int>(entries.size()) >= max_attempts_) {
    double oldest = entries.front().time;
    // The front entry need not be the oldest: begin_attempt reads the clock before it takes the
    // lock, so threads can append out of order.
    for (const auto& f : entries) oldest = std::min(oldest, f.time);
    const double wait = std::trunc(LOCKOUT_DURATION - (now - oldest));
    return {false, std::max(0, static_cast<int>(wait))};
  }
  if (entries.empty()) login_attempts_.erase(it);
  return {};
}

RateLimitVerdict LoginThrottle::check_rate_limit(const std::string& ip) {
  const double now = now_seconds();
  std::lock_guard lock(mutex_);
  return decide_locked(ip, now);
}

void LoginThrottle::record_login_attempt(const std::string& ip, bool success) {
  std::lock_guard lock(mutex_);
  if (success) {
    login_attempts_.erase(ip);
    return;
  }
  const double now = now_seconds();
  // Stored with an empty name, so attempt_succeeded for a non-empty user name leaves it in place.
  login_attempts_[ip].push_back({now, std::string()});
  if (now - last_sweep_ >= kSweepInterval) sweep_locked(now);
}

RateLimitVerdict LoginThrottle::begin_attempt(const std::string& ip, const std::string& username) {
  const double now = now_seconds();
  std::lock_guard lock(mutex_);
  const RateLimitVerdict verdict = decide_locked(ip, now);
  // A refused attempt is not recorded, so retrying during a lockout does not prolong it.
  if (!verdict.allowed) return verdict;
  login_attempts_[ip].push_back({now, username});
  if (now - last_sweep_ >= kSweepInterval) sweep_locked(now);
  return verdict;
}

void LoginThrottle::attempt_succeeded(const std::string& ip, const std::string& username) {
  std::lock_guard lock(mutex_);
  auto it = login_attempts_.find(ip);
  if (it == login_attempts_.end()) return;
  std::erase_if(it->second, [&](const Failure& f) { return f.username == username; });
  if (it->second.empty()) login_attempts_.erase(it);
}

void LoginThrottle::sweep_locked(double now) {
  last_sweep_ = now;
  std::erase_if(login_attempts_, [now](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(),
                        [now](const Failure& f) { return now - f.time < LOCKOUT_DURATION; });
  });
}

std::vector<double> LoginThrottle::failures(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  std::vector<double> times;
  if (auto it = login_attempts_.find(ip); it != login_attempts_.end())
    for (const auto& f : it->second) times.push_back(f.time);
  return times;
}

std::size_t LoginThrottle::tracked_addresses() const {
  std::lock_guard lock(mutex_);
  return login_attempts_.size();
}

void LoginThrottle::clear() {
  std::lock_guard lock(mutex_);
  login_attempts_.clear();
  last_sweep_ = 0.0;
}

WindowCounter::WindowCounter(int limit, double window_seconds, const core::Clock& clock)
    : limit_(limit), window_(window_seconds), clock_(clock) {}

// Refused events are not stored. With a limit of 3 and a window of 60, events at 100, 110 and 120
// pass, one at 130 is refused, and one at 160 passes because the first has aged out.
bool WindowCounter::allow(const std::string& key) {
  using namespace std::chrono;
  const double now = duration<double>(clock_.now().time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  if (now - last_sweep_ >= kSweepInterval) {
    last_sweep_ = now;
    std::erase_if(events_, [&](const auto& e) {
      return std::none_of(e.second.begin(), e.second.end(), [&](double t) { return now - t < window_; });
    });
  }
  auto& times = events_[key];
  std::erase_if(times, [&](double t) { return !(now - t < window_); });
  if (static_cast<int>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

void WindowCounter::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  last_sweep_ = 0.0;
}

// Built on the first call, with the default clock and limit; the language makes that
// initialization thread-safe.
LoginThrottle& login_throttle() {
  static LoginThrottle instance;
  return instance;
}

}  // namespace quorvane::web::auth
