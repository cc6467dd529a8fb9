// Display and redirect helpers.
#include <gtest/gtest.h>

#include "web/display.hpp"
#include "web/http.hpp"

namespace quorvane::web {
namespace {

TEST(FormatSeconds, Table) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0h 0min 0s"},      {59.4, "0h 0min 59s"},    {59.5, "0h 0min 60s"},   {2.5, "0h 0min 2s"},
      {3.5, "0h 0min 4s"},    {90061, "25h 1min 1s"},   {119.6, "0h 1min 60s"},  {-1, "-1h 59min 59s"},
      {3661, "1h 1min 1s"},
  };
  for (const auto& [sec, text] : cases) EXPECT_EQ(format_seconds(sec), text) << sec;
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
  set_current_router(nullptr);
}

}  // namespace
}  // namespace quorvane::web
