// Shared helpers of the plan tests: a zone set by hand (no settings store),
// zoned times from local wall-clock texts, and an environment variable
// guard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "plans/app_timezone.hpp"

namespace qv_test {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The application zone fixed to `zone` through the setting reader.
class ZoneFixture : public ::testing::Test {
 protected:
  void use_zone(std::optional<std::string> zone) {
    quorvane::plans::detail::set_timezone_setting_reader([zone] { return zone; });
  }
  void SetUp() override { use_zone("Europe/Warsaw"); }
  void TearDown() override { quorvane::plans::detail::set_timezone_setting_reader({}); }
};

// "YYYY-MM-DD HH:MM:SS" as a local wall-clock time; nothing for other text.
// Read field by field: date::parse trips GCC 12's -Wmaybe-uninitialized at -O2.
inline std::optional<date::local_seconds> local_seconds_of(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      static_cast<std::size_t>(used) != text.size())
    return std::nullopt;
  const date::year_month_day day{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!day.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  return date::local_days{day} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
}

// "2025-03-30 03:00:00" as local wall-clock time of `zone` (earliest in a
// repeat; `latest` picks the second pass).
inline quorvane::plans::ZonedTime local_at(const std::string& zone, const std::string& text, bool latest = false) {
  const auto lt = local_seconds_of(text);
  EXPECT_TRUE(lt.has_value()) << text;
  return quorvane::plans::ZonedTime(date::locate_zone(zone), date::local_time<std::chrono::microseconds>(lt.value_or(date::local_seconds{})),
                                    latest ? date::choose::latest : date::choose::earliest);
}

}  // namespace qv_test
