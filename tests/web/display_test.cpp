// Display and redirect helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "plans/app_timezone.hpp"
#include "web/display.hpp"
#include "web/http.hpp"

namespace quorvane::web {
namespace {

// The display helpers turn durations, byte counts, epochs and stored timestamps into page text,
// and the last test checks where a redirect back may lead. The time tests share a fixture that
// replaces the reader of the application zone and takes it out again after each test. One of them
// also changes the TZ of the process, so it has to restore that itself. The redirect test
// registers its own router as the current one, because the fallback address is looked up by
// endpoint name.
TEST(FormatSeconds, Table) {
  // Hours and minutes are split off first and only the remaining seconds are rounded, so 119.6 is
  // 1 minute and 59.6 seconds and shows "1min 60s". Halves go to the even number: 2.5 gives 2 and
  // 3.5 gives 4. The split rounds down, so -1 becomes -1 hour plus 3599 seconds.
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0h 0min 0s"},      {59.4, "0h 0min 59s"},    {59.5, "0h 0min 60s"},   {2.5, "0h 0min 2s"},
      {3.5, "0h 0min 4s"},    {90061, "25h 1min 1s"},   {119.6, "0h 1min 60s"},  {-1, "-1h 59min 59s"},
      {3661, "1h 1min 1s"},
  };
  for (const auto& [sec, text] : cases) EXPECT_EQ(format_seconds(sec), text) << sec;
}

TEST(DisplaySizes, BytesCarryTheirUnit) {
  // Units step by 1024 and stop at TiB, so 3 << 50 shows as 3072.0 TiB. Negative counts show as
  // zero.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {5 * 1024 * 1024, "5.0 MiB"},
      {270553174016, "252.0 GiB"},
      {std::int64_t(3) << 50, "3072.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(display_bytes(bytes), text) << bytes;
}

// The application zone comes from the stored setting; each case names its own.
class DisplayTime : public ::testing::Test {
 protected:
  void use_zone(std::string zone) {
    // The lambda keeps its own copy of the zone, since it is called long after use_zone has
    // returned.
    plans::detail::set_timezone_setting_reader([zone] { return std::optional<std::string>(zone); });
  }
  void TearDown() override { plans::detail::set_timezone_setting_reader({}); }
};

TEST_F(DisplayTime, EpochsInTheApplicationZone) {
  struct Case {
    const char* zone;
    std::optional<double> epoch;
    const char* text;
  };
  // A missing, zero or negative epoch means no time and shows as empty text, and so does one too
  // large for a calendar date, such as 1e300.
  const std::vector<Case> cases = {
      {"Europe/Warsaw", 1798339295.314783, "2026-12-27 03:41:35"},  // winter, UTC+1, fraction dropped
      {"Europe/Warsaw", 1782986400.999999, "2026-07-02 12:00:00"},  // summer, UTC+2, never rounded up
      {"America/New_York", 1798339295.0, "2026-12-26 21:41:35"},    // behind UTC, the day before
      {"America/New_York", 1782986400.0, "2026-07-02 06:00:00"},
      {"UTC", 1798339295.5, "2026-12-27 02:41:35"},
      {"Europe/Warsaw", std::nullopt, ""},
      {"Europe/Warsaw", 0.0, ""},
      {"Europe/Warsaw", -5.0, ""},
      {"Europe/Warsaw", 1e300, ""},
  };
  for (const auto& c : cases) {
    use_zone(c.zone);
    EXPECT_EQ(display_epoch(c.epoch), c.text) << c.zone << " " << c.epoch.value_or(-1);
  }
}

TEST_F(DisplayTime, StoredTimestampsAreUtc) {
  struct Case {
    const char* zone;
    const char* stored;
    const char* text;
  };
  // A timestamp without an offset is taken as UTC, one with an offset is converted from it. Warsaw
  // changes its clocks at 01:00 UTC on both dates: on 25 October 00:30 UTC is 02:30 at +2 and
  // 01:30 UTC is 02:30 at +1, so two stored times share one text.
  const std::vector<Case> cases = {
      {"Europe/Warsaw", "2026-12-27 02:41:35.314783", "2026-12-27 03:41:35"},  // audit column as read
      {"Europe/Warsaw", "2026-12-27T23:30:00", "2026-12-28 00:30:00"},         // report record, next day
      {"Europe/Warsaw", "2026-07-01T10:00:00Z", "2026-07-01 12:00:00"},
      {"Europe/Warsaw", "2026-07-01T10:00:00+02:00", "2026-07-01 10:00:00"},
      {"Europe/Warsaw", "2026-03-29 01:30:00", "2026-03-29 03:30:00"},  // the spring change
      {"Europe/Warsaw", "2026-10-25 00:30:00", "2026-10-25 02:30:00"},  // first 02:30 of the autumn change
      {"Europe/Warsaw", "2026-10-25 01:30:00", "2026-10-25 02:30:00"},  // ... and the second
      {"Asia/Kolkata", "2026-12-27 00:00:00", "2026-12-27 05:30:00"},
      {"Europe/Warsaw", "", ""},
      {"Europe/Warsaw", "not a time", "not a time"},  // shown as stored, nothing lost
  };
  for (const auto& c : cases) {
    use_zone(c.zone);
    EXPECT_EQ(display_stored_time(c.stored), c.text) << c.zone << " " << c.stored;
  }
}

TEST_F(DisplayTime, MachineLocalTimesAndJobViews) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The machine's zone and the application zone must differ here, or a missing conversion would go
  // unnoticed.
  use_zone("Europe/Warsaw");
  EXPECT_EQ(display_machine_local_time("2026-12-27 02:41:35.314783"), "2026-12-27 03:41:35");
  EXPECT_EQ(display_machine_local_time("2026-07-27 02:41:35"), "2026-07-27 04:41:35");
  EXPECT_EQ(display_machine_local_time("12.02.2000"), "12.02.2000");
  EXPECT_EQ(display_machine_local_time("2026-07-27 02:41:35 trailing"), "2026-07-27 02:41:35 trailing");

  core::json view = {{"id", "j1"}, {"started", 1798339295.25}, {"finished", nullptr}};
  // Each named key gains a sibling ending in _text; a null time gives an empty one.
  add_display_times(view, {"started", "finished"});
  EXPECT_EQ(view["started_text"], "2026-12-27 03:41:35");
  EXPECT_EQ(view["finished_text"], "");
  EXPECT_EQ(view["started"], 1798339295.25);  // the epoch stays for scripts that compute with it
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(SafeRedirectBack, Table) {
  Router router;
  router.add("/dashboard", {"GET"}, "dashboard", [](Request&) { return text_response(""); });
  set_current_router(&router);
  struct Case {
    const char* host;
    bool secure;
    const char* referer;  // nullptr: no header
    const char* location;
  };
  // The host is compared without case, but the port must match as written: a Referer with
  // console:80 does not match the Host console. The scheme may differ from the request's own.
  // Backslashes, blanks, tabs and a path starting with two slashes all lead to the dashboard,
  // because browsers may read such addresses differently.
  const std::vector<Case> cases = {
      {"console:8444", false, nullptr, "/dashboard"},
      {"console:8444", false, "", "/dashboard"},
      {"console:8444", false, "ftp://console:8444/x", "/dashboard"},
      {"console:8444", false, "//console:8444/x", "/dashboard"},
      {"console:8444", false, "http://other:8444/x", "/dashboard"},
      {"console:8444", false, "http://console:9000/x", "/dashboard"},
      {"console:8444", false, "http://[::1/x", "/dashboard"},
      {"console:8444", false, "http://[me@console:8444/x", "/dashboard"},  // unpaired bracket: no URL
      {"console:8444", false, "http://CONSOLE:8444/Multi_UI?a=1", "http://CONSOLE:8444/Multi_UI?a=1"},
      {"console:8444", false, "https://user:pw@console:8444/ops", "https://user:pw@console:8444/ops"},
      {"console", false, "http://console:80/x", "/dashboard"},
      {"console:443", true, "https://console:443/x", "/dashboard"},
      {"console", true, "https://console/x", "https://console/x"},
      {"console:8444", false, "http://evil.example\\@console:8444/x", "/dashboard"},
      {"console:8444", false, "http://evil.example\\@console:8444\\x", "/dashboard"},
      {"console:8444", false, "http://console:8444//evil.example/x", "/dashboard"},
      {"console:8444", false, "http://console:8444/x y", "/dashboard"},
      {"console:8444", false, "http://console:8444/x\ty", "/dashboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer ? c.referer : "(none)");
    Request r("POST", "/backup");
    r.set_header("Host", c.host);
    r.set_secure(c.secure);
    if (c.referer) r.set_header("Referer", c.referer);
    Response res = safe_redirect_back(r, "dashboard");
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), c.location);
  }
  // The router is a local of this test, so the registered pointer must be cleared before it is
  // destroyed.
  set_current_router(nullptr);
}

}  // namespace
}  // namespace quorvane::web
