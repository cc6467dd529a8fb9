// The text rules of the connections endpoints: the `since` text of a
// session start, server labels and session ids of a request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "plans/app_timezone.hpp"
#include "web/connections/connection_views.hpp"

namespace quorvane::web::connection_views::detail {
namespace {

// A session start is shown to the second: a text with its offset in the
// application zone, one without (a server's own clock) as it stands.
TEST(ConnectionViewsText, SinceIsTheApplicationZonesTime) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // This zone is 14 hours ahead of UTC, while the process runs in UTC, so a conversion that used
  // the machine's zone would give other results.
  plans::detail::set_timezone_setting_reader([] { return std::optional<std::string>("Pacific/Kiritimati"); });
  // For "10:11:12.345678-05:30" the UTC time is 15:41:12, and 14 hours more is 05:41:12 on the
  // next day. Fractions are cut off, a bare date gains midnight, and text that doesn't parse,
  // including a time without seconds, is returned unchanged.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"2026-12-26 10:11:12.3+01", "2026-12-26 23:11:12"},
      {"2026-12-26 10:11:12.345678-05:30", "2026-12-27 05:41:12"},
      {"2026-12-26 10:11:12+00", "2026-12-27 00:11:12"},
      {"2026-12-26 10:11:12Z", "2026-12-27 00:11:12"},
      {"2026-12-26 10:11:12+0100", "2026-12-26 23:11:12"},
      {"2026-12-26 10:11:12", "2026-12-26 10:11:12"},
      {"2026-12-26T10:11:12.5", "2026-12-26 10:11:12"},
      {"2026-12-26", "2026-12-26 00:00:00"},
      {"yesterday", "yesterday"},
      {"2026-12-26 10:11", "2026-12-26 10:11"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(since_text(in), out) << in.value_or("<none>");
  // The reader outlasts this test, so an empty function replaces the stub before other tests run.
  plans::detail::set_timezone_setting_reader({});
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(ConnectionViewsText, ServerLabels) {
  struct Case {
    std::string name, engine, host;
    long long port;
    std::string instance, label;
  };
  // The instance takes the place of the port only for mssql; mysql with an instance still shows
  // its port. An empty engine is labelled POSTGRES, and an empty host or a port of 0 is printed as
  // it is.
  const std::vector<Case> cases = {
      {"Main", "postgres", "192.0.2.10", 5432, "", "Main [POSTGRES] (192.0.2.10:5432)"},
      {"Sales", "mssql", "192.0.2.20", 1433, "SQLEXPRESS", "Sales [MSSQL] (192.0.2.20\\SQLEXPRESS)"},
      {"Sales", "mssql", "192.0.2.20", 1433, "", "Sales [MSSQL] (192.0.2.20:1433)"},
      {"Shop", "mysql", "db", 3306, "IGNORED", "Shop [MYSQL] (db:3306)"},
      {"Server 7", "", "", 5432, "", "Server 7 [POSTGRES] (:5432)"},
      {"X", "postgres", "h", 0, "", "X [POSTGRES] (h:0)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server_label(c.name, c.engine, c.host, c.port, c.instance), c.label) << c.label;
}

TEST(ConnectionViewsText, SessionIdsOfARequest) {
  // Fractions are cut, so 812.9 gives 812, and negative numbers pass through unchanged.
  const std::vector<std::pair<core::json, long long>> good = {
      {812, 812}, {"812", 812}, {" 42 ", 42}, {812.9, 812}, {-3, -3}};
  for (const auto& [in, out] : good) EXPECT_EQ(pid_from_value(in), out) << in.dump();
  // A boolean is not taken as 0 or 1, a space inside the digits is an error, and 1e30 does not fit
  // a long long.
  for (const core::json& bad : {core::json("abc"), core::json(""), core::json("4 2"), core::json::array(),
                                core::json(true), core::json(1e30)})
    EXPECT_THROW(pid_from_value(bad), core::InvalidValueError) << bad.dump();
}

}  // namespace
}  // namespace quorvane::web::connection_views::detail
