// Shared helpers of the plan tests: a zone set by hand (no settings store),
// zoned times from local wall-clock texts, and an environment variable
// guard.
#pragma once

#include <gtest/gtest.h>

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

// "2025-03-30 03:00:00" as local wall-clock time of `zone` (earliest in a
// repeat; `latest` picks the second pass).
inline quorvane::plans::ZonedTime local_at(const std::string& zone, const std::string& text, bool latest = false) {
  std::istringstream in(text);
  date::local_time<std::chrono::microseconds> lt;
  in >> date::parse("%Y-%m-%d %H:%M:%S", lt);
  EXPECT_FALSE(in.fail()) << text;
  return quorvane::plans::ZonedTime(date::locate_zone(zone), lt,
                                    latest ? date::choose::latest : date::choose::earliest);
}

}  // namespace qv_test
