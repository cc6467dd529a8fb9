// Calendar days of the dashboard.
#include "dashboard/calendar_day.hpp"

#include <cctype>
#include <string>

#include "core/text.hpp"

namespace quorvane::dashboard {

namespace {

// Gives today's UTC date and reads written dates as whole-day values that callers can subtract.
// Both readers check the shape of the text with digits before std::stoi sees it, so stoi neither
// throws nor overflows, then let make_day refuse impossible dates.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The ok() check turns away dates such as 2023-02-30.
std::optional<date::sys_days> make_day(int y, unsigned m, unsigned d) {
  const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

}  // namespace

date::sys_days utc_today(const core::Clock& clock) { return date::floor<date::days>(clock.now()); }

std::optional<date::sys_days> parse_strptime_day(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view y = text.substr(0, first);
  const std::string_view m = text.substr(first + 1, second - first - 1);
  const std::string_view d = text.substr(second + 1);
  // "2024-5-1" passes; a third hyphen ends up in the day part and fails the digit test.
  if (y.size() != 4 || !digits(y) || m.empty() || m.size() > 2 || !digits(m) || d.empty() || d.size() > 2 ||
      !digits(d))
    return std::nullopt;
  return make_day(std::stoi(std::string(y)), static_cast<unsigned>(std::stoi(std::string(m))),
                  static_cast<unsigned>(std::stoi(std::string(d))));
}

std::optional<date::sys_days> parse_day_prefix(std::string_view text) {
  const std::string t = core::trim(text);
  // The length test must come before the fixed positions are read. "2024-05-01 13:00" gives 1 May
  // 2024, while "2024-5-1" is too short.
  if (t.size() < 10) return std::nullopt;
  const std::string_view s(t.data(), 10);
  if (s[4] != '-' || s[7] != '-' || !digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)))
    return std::nullopt;
  return make_day(std::stoi(std::string(s.substr(0, 4))), static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2)))),
                  static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2)))));
}

}  // namespace quorvane::dashboard
