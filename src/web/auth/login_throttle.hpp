// Failed-login record and the sign-in throttle.
//
// The times of failed sign-ins are kept per client address, in memory only.
// After MAX_LOGIN_ATTEMPTS failures within LOCKOUT_DURATION seconds an
// address is refused until the oldest of them ages out. The sign-in view
// checks and records in one step (begin_attempt), so that simultaneous
// guesses cannot all pass the check before any is recorded; a successful
// sign-in clears only the failures of that user name from that address. Addresses whose failures have all aged out are swept,
// so the record stays bounded by the addresses active in the last window.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace quorvane::web::auth {

inline constexpr int MAX_LOGIN_ATTEMPTS = 5;
inline constexpr int LOCKOUT_DURATION = 300;  // seconds

struct RateLimitVerdict {
  bool allowed = true;
  int wait_seconds = 0;  // 0 when allowed
};

class LoginThrottle {
 public:
  // `max_attempts` failures within LOCKOUT_DURATION lock a key out.
  explicit LoginThrottle(const core::Clock& clock = core::system_clock(), int max_attempts = MAX_LOGIN_ATTEMPTS);

  // Prunes the address's failures older than the window and decides.
  // Never records a failure.
  RateLimitVerdict check_rate_limit(const std::string& ip);

  // success false: appends now to the address's failures; success true:
  // removes the address's entry.
  void record_login_attempt(const std::string& ip, bool success = false);

  // One step under the lock: decides like check_rate_limit and, when
  // allowed, records the attempt as a failure of `username` already.
  RateLimitVerdict begin_attempt(const std::string& ip, const std::string& username);
  // The attempt begun for `username` succeeded: removes that name's
  // failures from the address (other names' failures stay).
  void attempt_succeeded(const std::string& ip, const std::string& username);

  // Test view: the failure times kept for an address (seconds since epoch).
  std::vector<double> failures(const std::string& ip) const;
  std::size_t tracked_addresses() const;
  void clear();

 private:
  double now_seconds() const;
  void sweep_locked(double now);

  const core::Clock& clock_;
  const int max_attempts_;
  mutable std::mutex mutex_;
  struct Failure {
    double time;
    std::string username;
  };
  RateLimitVerdict decide_locked(const std::string& ip, double now);
  std::map<std::string, std::vector<Failure>> login_attempts_;
  double last_sweep_ = 0.0;
};

// The process's record, shared by all request threads.
LoginThrottle& login_throttle();

// A count of events per key within a sliding window (the password-reset
// requests per address and per client).
class WindowCounter {
 public:
  WindowCounter(int limit, double window_seconds, const core::Clock& clock = core::system_clock());
  // Counts one event for `key` and tells whether it is within the limit
  // (events over the limit are not counted).
  bool allow(const std::string& key);
  void clear();

 private:
  int limit_;
  double window_;
  const core::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::vector<double>> events_;
  double last_sweep_ = 0.0;
};

}  // namespace quorvane::web::auth
