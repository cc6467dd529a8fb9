#include "web/auth/login_throttle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvane::web::auth {

namespace {
// How often, at most, the whole record is swept of aged-out addresses.
constexpr double kSweepInterval = 60.0;
}  // namespace

LoginThrottle::LoginThrottle(const core::Clock& clock) : clock_(clock) {}

double LoginThrottle::now_seconds() const {
  using namespace std::chrono;
  return duration<double>(clock_.now().time_since_epoch()).count();
}

RateLimitVerdict LoginThrottle::check_rate_limit(const std::string& ip) {
  const double now = now_seconds();
  std::lock_guard lock(mutex_);
  auto it = login_attempts_.find(ip);
  if (it == login_attempts_.end()) return {};
  auto& times = it->second;
  std::erase_if(times, [now](double t) { return !(now - t < LOCKOUT_DURATION); });
  if (static_cast<int>(times.size()) >= MAX_LOGIN_ATTEMPTS) {
    const double oldest = *std::min_element(times.begin(), times.end());
    const double wait = std::trunc(LOCKOUT_DURATION - (now - oldest));
    return {false, std::max(0, static_cast<int>(wait))};
  }
  if (times.empty()) login_attempts_.erase(it);
  return {};
}

void LoginThrottle::record_login_attempt(const std::string& ip, bool success) {
  std::lock_guard lock(mutex_);
  if (success) {
    login_attempts_.erase(ip);
    return;
  }
  const double now = now_seconds();
  login_attempts_[ip].push_back(now);
  if (now - last_sweep_ >= kSweepInterval) sweep_locked(now);
}

void LoginThrottle::sweep_locked(double now) {
  last_sweep_ = now;
  std::erase_if(login_attempts_, [now](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(),
                        [now](double t) { return now - t < LOCKOUT_DURATION; });
  });
}

std::vector<double> LoginThrottle::failures(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  auto it = login_attempts_.find(ip);
  return it == login_attempts_.end() ? std::vector<double>{} : it->second;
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

LoginThrottle& login_throttle() {
  static LoginThrottle instance;
  return instance;
}

}  // namespace quorvane::web::auth
