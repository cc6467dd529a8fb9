// Application time zone: zone name, zone, conversions, offset labels and the
// zone choice list.
#include "plans/app_timezone.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "appdb/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::plans {

namespace {

std::mutex g_reader_mutex;
std::function<std::optional<std::string>()> g_setting_reader;

std::optional<std::string> read_timezone_setting() {
  std::function<std::optional<std::string>()> reader;
  {
    // The reader is copied under the lock and called after its release. The mutex is not
    // recursive, so a reader that itself called set_timezone_setting_reader would deadlock if the
    // lock were still held.
    std::lock_guard lock(g_reader_mutex);
    reader = g_setting_reader;
  }
  try {
    if (reader) return reader();
    return appdb::get_setting("app", "timezone");
  } catch (const std::exception&) {
    // A settings store that cannot be read counts as no stored name, so get_app_timezone_name goes
    // on to the environment instead of failing its caller.
    return std::nullopt;
  }
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

const date::time_zone* utc_zone() { return date::locate_zone("UTC"); }

// Loads a zone by name; throws when the database does not hold it.
const date::time_zone* load_zone(const std::string& name) {
  if (name.empty()) throw core::InvalidValueError("empty zone name");
  return date::locate_zone(name);
}

int parse_int(const std::string& s) { return std::stoi(s); }

// The clock reading as written, with the written offset kept beside it and not yet applied. An
// absent offset stays distinct from +00:00 until as_app_local turns it into zero.
struct ParsedTimestamp {
  date::local_time<std::chrono::microseconds> local;
  std::optional<std::chrono::minutes> offset;
};

ParsedTimestamp parse_iso(const std::string& original) {
  // The regex knows only numeric offsets, so "Z" is rewritten first. The message of a failed match
  // therefore quotes the rewritten text.
  const std::string text = core::replace_all(original, "Z", "+00:00");
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,6})\d*)?)?([+-])?(?:(\d{2}):?(\d{2}))?)?$)");
  std::smatch m;
  // Sign and offset digits are separate optional groups, so the regex alone would let through a
  // sign without digits or digits without a sign. Both must be present or neither.
  if (!std::regex_match(text, m, re) || (m[8].matched != m[9].matched))
    throw core::InvalidValueError(fmt::format("Invalid isoformat string: {}", core::python_repr(text)));
  const date::year_month_day ymd{date::year{parse_int(m[1])}, date::month{unsigned(parse_int(m[2]))},
                                 date::day{unsigned(parse_int(m[3]))}};
  if (!ymd.ok()) throw core::InvalidValueError("day is out of range for month");
  int hh = m[4].matched ? parse_int(m[4]) : 0;
  int mm = m[5].matched ? parse_int(m[5]) : 0;
  int ss = m[6].matched ? parse_int(m[6]) : 0;
  if (hh > 23) throw core::InvalidValueError("hour must be in 0..23");
  if (mm > 59) throw core::InvalidValueError("minute must be in 0..59");
  if (ss > 59) throw core::InvalidValueError("second must be in 0..59");
  long us = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    // Padding on the right turns the digits into microseconds: "5" becomes "500000", half a
    // second, and "042" becomes "042000". The regex captures at most six digits and passes over
    // further ones, so a longer fraction is cut, not rounded.
    frac.resize(6, '0');
    us = std::stol(frac);
  }
  ParsedTimestamp out;
  out.local = date::local_days{ymd} + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) +
              std::chrono::microseconds(us);
  if (m[8].matched) {
    int oh = parse_int(m[9]), om = parse_int(m[10]);
    if (oh > 23 || om > 59) throw core::InvalidValueError("offset out of range");
    auto off = std::chrono::hours(oh) + std::chrono::minutes(om);
    // The sign covers hours and minutes together: "-05:30" gives -330 minutes, not -5 hours plus
    // 30 minutes.
    out.offset = m[8].str() == "-" ? -off : off;
  }
  return out;
}

struct CommonZone {
  const char* id;
  const char* title;
};
// Offsets are not stored here, since they change with summer time; build_timezone_choices computes
// them for its instant. An id that the host's zone database lacks is left out there, so the choice
// list can be shorter than this table.
constexpr CommonZone kCommonTimezones[] = {
    {"Pacific/Midway", "Midway Island"},
    {"Pacific/Honolulu", "Hawaii"},
    {"America/Anchorage", "Alaska"},
    {"America/Los_Angeles", "Pacific Time (US & Canada)"},
    {"America/Denver", "Mountain Time (US & Canada)"},
    {"America/Chicago", "Central Time (US & Canada)"},
    {"America/New_York", "Eastern Time (US & Canada)"},
    {"America/Halifax", "Atlantic Time (Canada)"},
    {"America/St_Johns", "Newfoundland"},
    {"America/Sao_Paulo", "Brasilia"},
    {"America/Argentina/Buenos_Aires", "Buenos Aires"},
    {"Atlantic/Azores", "Azores"},
    {"UTC", "UTC"},
    {"Europe/London", "London, Dublin"},
    {"Europe/Berlin", "Berlin, Paris, Rome, Madrid, Amsterdam"},
    {"Europe/Warsaw", "Warsaw, Prague, Budapest"},
    {"Europe/Athens", "Athens, Bucharest, Helsinki, Kyiv"},
    {"Europe/Moscow", "Moscow, Istanbul"},
    {"Asia/Dubai", "Dubai"},
    {"Asia/Karachi", "Karachi, Tashkent"},
    {"Asia/Kolkata", "India (Mumbai, New Delhi)"},
    {"Asia/Dhaka", "Dhaka"},
    {"Asia/Bangkok", "Bangkok, Jakarta"},
    {"Asia/Shanghai", "Beijing, Shanghai, Singapore, Hong Kong"},
    {"Asia/Tokyo", "Tokyo, Seoul"},
    {"Australia/Adelaide", "Adelaide"},
    {"Australia/Sydney", "Sydney, Melbourne"},
    {"Pacific/Auckland", "Auckland, Wellington"},
    {"Pacific/Fiji", "Fiji"},
};

}  // namespace

std::string get_app_timezone_name() {
  std::string stored = core::trim(read_timezone_setting().value_or(""));
  if (!stored.empty()) return stored;
  std::string env;
  if (!env_value("QUORV_TIMEZONE").empty()) env = env_value("QUORV_TIMEZONE");
  else if (!env_value("TZ").empty()) env = env_value("TZ");
  env = core::trim(env);
  if (!env.empty()) return env;
  return "Europe/Warsaw";
}

// The name is looked up again at each call, so a changed setting applies from the next call on.
// The pointer refers to an entry of date's zone database and must not be deleted.
const date::time_zone* get_app_tz() {
  const std::string name = get_app_timezone_name();
  try {
    return load_zone(name);
  } catch (const std::exception&) {
    core::log_warning("get_app_tz: invalid timezone {} — using UTC", core::python_repr(name));
  }
  try {
    return utc_zone();
  } catch (const std::exception&) {
    return nullptr;  // no zone database at all: date/tz then fails in the caller's conversion
  }
}

ZonedTime now_app_tz(const core::Clock& clock) {
  return ZonedTime(get_app_tz(), date::floor<std::chrono::microseconds>(clock.now()));
}

ZonedTime as_app_local(std::chrono::system_clock::time_point utc) {
  return ZonedTime(get_app_tz(), date::floor<std::chrono::microseconds>(utc));
}

std::optional<ZonedTime> as_app_local(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string value(*text);
  try {
    ParsedTimestamp p = parse_iso(value);
    auto offset = p.offset.value_or(std::chrono::minutes(0));
    // Local time minus offset is UTC: "10:00+02:00" becomes 08:00 UTC, and "10:00-05:30" becomes
    // 15:30 UTC, because subtracting a negative offset adds. The application zone comes in only
    // afterwards and does not move the instant.
    date::sys_time<std::chrono::microseconds> utc{p.local.time_since_epoch() - offset};
    return ZonedTime(get_app_tz(), utc);
  } catch (const std::exception& e) {
    core::log_warning("_as_app_local: {} ({})", e.what(), core::python_repr(value));
    return std::nullopt;
  }
}

std::string tz_offset_label(long long total_sec) {
  // The sign comes from the seconds because the hour part cannot carry it: -1800 gives 0 hours and
  // 30 minutes, shown as "UTC-00:30". For -12600 the magnitude is 210 minutes, hence "UTC-03:30".
  const char sign = total_sec >= 0 ? '+' : '-';
  const long long minutes = (total_sec < 0 ? -total_sec : total_sec) / 60;
  return fmt::format("UTC{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

long long zone_offset_seconds(const date::time_zone* zone, std::chrono::system_clock::time_point at) {
  // The offset includes summer time: Europe/Warsaw gives 3600 in winter and 7200 in summer.
  // get_info takes whole seconds, so the finer part is floored off first.
  return zone->get_info(date::floor<std::chrono::seconds>(at)).offset.count();
}

ZonedTime zoned_from_local(const date::time_zone* zone, LocalTime local) {
  const auto info = zone->get_info(date::floor<std::chrono::seconds>(local));
  // When clocks jump from 02:00 to 03:00, a local 02:30 does not exist. second.begin is the UTC
  // instant of the jump, so the result reads 03:00.
  if (info.result == date::local_info::nonexistent) {
    // The first instant after the skipped hour.
    return ZonedTime(zone, date::sys_time<std::chrono::microseconds>(info.second.begin));
  }
  // When clocks go back from 03:00 to 02:00, 02:30 happens twice and the first is taken. Without a
  // choose argument date throws for such a time.
  return ZonedTime(zone, local, date::choose::earliest);
}

std::string datetime_text(LocalTime local) {
  // The day needs floor, not a cast: before 1970 a cast would round up to the next midnight and
  // leave a negative time of day.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::microseconds> tod{local - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (tod.subseconds().count() != 0) out += fmt::format(".{:06d}", tod.subseconds().count());
  return out;
}

std::string datetime_text(const ZonedTime& t) {
  const long long off = t.get_info().offset.count();
  const long long m = (off < 0 ? -off : off) / 60;
  return datetime_text(t.get_local_time()) + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', m / 60, m % 60);
}

std::string format_zoned(const ZonedTime& t, std::string_view pattern) {
  const auto local = date::floor<std::chrono::seconds>(t.get_local_time());
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{local - day};
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone "%" at the end of the pattern is copied as it is; this test also keeps the ++i below
    // from reading past the end.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    switch (pattern[++i]) {
      case 'Y': out += fmt::format("{:04d}", int(ymd.year())); break;
      case 'm': out += fmt::format("{:02d}", unsigned(ymd.month())); break;
      case 'd': out += fmt::format("{:02d}", unsigned(ymd.day())); break;
      case 'H': out += fmt::format("{:02d}", tod.hours().count()); break;
      case 'M': out += fmt::format("{:02d}", tod.minutes().count()); break;
      case 'S': out += fmt::format("{:02d}", tod.seconds().count()); break;
      case 'Z': out += t.get_info().abbrev; break;
      case '%': out.push_back('%'); break;
      // An unsupported letter comes out together with its "%", so "%j" stays "%j".
      default: out.push_back('%'); out.push_back(pattern[i]);
    }
  }
  return out;
}

namespace detail {

void set_timezone_setting_reader(std::function<std::optional<std::string>()> reader) {
  std::lock_guard lock(g_reader_mutex);
  g_setting_reader = std::move(reader);
}

std::vector<TimezoneChoice> build_timezone_choices(std::chrono::system_clock::time_point at,
                                                   const std::vector<std::optional<std::string>>& extra) {
  struct Entry {
    TimezoneChoice choice;
    long long offset;
  };
  std::vector<Entry> entries;
  // date loads the zone database at first use and throws when it cannot. Probing it here leaves
  // UTC as the one choice in that case, and `extra` is then ignored.
  try {
    (void)date::get_tzdb();
  } catch (const std::exception&) {
    return {TimezoneChoice{"UTC", "(UTC+00:00) UTC"}};
  }
  auto added = [&](const std::string& id) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.choice.value == id; });
  };
  for (const auto& zone : kCommonTimezones) {
    if (added(zone.id)) continue;
    try {
      const long long off = zone_offset_seconds(date::locate_zone(zone.id), at);
      entries.push_back({{zone.id, "(" + tz_offset_label(off) + ") " + zone.title}, off});
    } catch (const std::exception&) {
      continue;
    }
  }
  for (const auto& configured : extra) {
    const std::string cfg = core::trim(configured.value_or(""));
    if (cfg.empty() || added(cfg)) continue;
    try {
      const long long off = zone_offset_seconds(date::locate_zone(cfg), at);
      const auto slash = cfg.rfind('/');
      // Only the last part of the name is shown: "America/Port_of_Spain" gives "Port of Spain".
      const std::string title = core::replace_all(slash == std::string::npos ? cfg : cfg.substr(slash + 1), "_", " ");
      entries.push_back({{cfg, "(" + tz_offset_label(off) + ") " + title}, off});
    } catch (const std::exception&) {
      // An unknown name stays in the list with itself as the label, so a configured value can
      // still be seen and chosen. Its offset of 0 is only a sort key.
      entries.push_back({{cfg, cfg}, 0});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Offsets are compared as numbers because the labels would sort wrongly as text: "+" comes
    // before "-", and "-03:00" before "-10:00".
    if (a.offset != b.offset) return a.offset < b.offset;
    return core::utf8_to_u32(a.choice.label) < core::utf8_to_u32(b.choice.label);
  });
  std::vector<TimezoneChoice> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.choice));
  return out;
}

std::vector<TimezoneChoice> build_timezone_choices(std::chrono::system_clock::time_point at,
                                                   std::optional<std::string> configured) {
  // The vector type is spelled out to reach the overload above; a bare braced value would match
  // this overload again and recurse without end.
  return build_timezone_choices(at, std::vector<std::optional<std::string>>{std::move(configured)});
}

}  // namespace detail

std::vector<TimezoneChoice> list_iana_timezone_choices(std::optional<std::string> in_force) {
  // Built afresh: a zone stored or set after an earlier call (an import,
  // another console) is in the list as soon as it is in force.
  if (!in_force) in_force = get_app_timezone_name();
  return detail::build_timezone_choices(std::chrono::system_clock::now(), {read_timezone_setting(), in_force});
}

}  // namespace quorvane::plans
