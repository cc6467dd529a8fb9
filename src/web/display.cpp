// Display and redirect helpers.
#include "web/display.hpp"

#include <algorithm>

#include <cfenv>
#include <cmath>
#include <ctime>

#include <date/date.h>
#include <fmt/format.h>

#include "config/expansion_limit.hpp"
#include "core/text.hpp"
#include "plans/app_timezone.hpp"
#include "web/session.hpp"

namespace quorvane::web {

namespace {

// The one output format behind display_time and display_stored_time, so instants and stored texts
// look alike on a page. A change here reaches both, and display_epoch and
// display_machine_local_time too, since they end in display_time.
std::string seconds_text(const plans::ZonedTime& t) { return plans::format_zoned(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace

std::string display_time(std::chrono::system_clock::time_point utc) { return seconds_text(plans::as_app_local(utc)); }

std::string display_epoch(std::optional<double> epoch) {
  // The optional is tested first because the later terms dereference it. NaN fails every
  // comparison and would slip through the range tests, hence isfinite. The upper bound also keeps
  // the value times 1e6 within long long for the cast below.
  if (!epoch || !std::isfinite(*epoch) || *epoch <= 0 || *epoch > 253402300799.0) return {};
  const auto us = std::chrono::microseconds(static_cast<long long>(std::floor(*epoch * 1e6)));
  return display_time(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(us)));
}

std::string display_stored_time(std::string_view stored) {
  const std::string trimmed = core::trim(std::string(stored));
  if (trimmed.empty()) return {};
  // Parsing uses the trimmed copy, but unreadable text goes back with its original spacing.
  if (const auto t = plans::as_app_local(std::string_view(trimmed))) return seconds_text(*t);
  return std::string(stored);
}

std::string display_machine_local_time(std::string_view stored) {
  const std::string text = core::trim(std::string(stored));
  std::tm tm{};
  // strptime returns null on a mismatch, else the first character it did not consume. Only the end
  // of the text or a dot may follow the seconds: "2024-05-01 10:00:00.25" is read and its fraction
  // ignored, while "2024-05-01T10:00:00" comes back unchanged.
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || (*end != '\0' && *end != '.')) return std::string(stored);
  // Minus one lets mktime work out whether daylight saving applies. The zero left by tm{} would
  // claim standard time and shift summer times.
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::string(stored);
  return display_time(std::chrono::system_clock::from_time_t(secs));
}

void add_display_times(core::json& view, std::initializer_list<const char*> keys) {
  if (!view.is_object()) return;
  for (const char* key : keys) {
    // The number is copied out before the insertion below, which may invalidate the iterator. A
    // key that is missing or not a number still gets its "_text" member, with empty text.
    const auto it = view.find(key);
    std::optional<double> epoch;
    if (it != view.end() && it->is_number()) epoch = it->get<double>();
    view[std::string(key) + "_text"] = display_epoch(epoch);
  }
}

std::string format_seconds(double sec) { return core::format_seconds(sec); }

std::string engine_label(std::string_view engine) {
  // The trimmed, lower-case copy serves only the comparisons, so " MariaDB " gives "MySQL" while
  // an unknown code keeps its own case and spacing.
  const std::string code = core::ascii_lower(core::trim(engine));
  if (code == "postgres" || code == "postgresql") return "PostgreSQL";
  if (code == "mysql" || code == "mariadb") return "MySQL";
  if (code == "mssql" || code == "sqlserver") return "SQL Server";
  return std::string(engine);
}

std::string display_bytes(std::int64_t bytes) {
  // Clamping has to precede the cast, as -1 would otherwise become the largest unsigned 64-bit
  // value.
  return config::byte_size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)));
}

namespace {
// Session key shared by push_flash, which writes the list, and take_flashes, which empties it.
constexpr const char* kFlashKey = "_flashes";
// The session travels in its signed cookie (about 4 KB at most in browsers):
// few, short notices only.
constexpr std::size_t kMaxFlashes = 3;
constexpr std::size_t kMaxFlashBytes = 200;
// Several notes of one action travel as one notice, so that none pushes
// another out.
constexpr std::size_t kMaxNotesBytes = 1200;

// At most `limit` bytes of UTF-8 text, cut before a character that would not fit.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut
  // falls inside a character, so end moves back to that character's lead byte. With limit 200 and
  // a two-byte character at bytes 199 and 200, end becomes 199 and the whole character goes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  // The ellipsis, three bytes in UTF-8, comes on top of the limit.
  return text + "…";
}
}  // namespace

namespace {

// Shared by flash and flash_notes, which differ only in the byte limit. When the list grows past
// kMaxFlashes the oldest notices go first, so the newest one is kept.
void push_flash(Request& request, std::string text, std::string category, std::size_t limit) {
  if (text.empty()) return;
  text = cut_utf8(std::move(text), limit);
  core::json list = request.session().get(kFlashKey);
  if (!list.is_array()) list = core::json::array();
  list.push_back({{"category", std::move(category)}, {"text", std::move(text)}});
  while (list.size() > kMaxFlashes) list.erase(list.begin());
  // The list edited above is a local value, so the notice is lost unless it is stored back.
  request.session().set(kFlashKey, std::move(list));
}

}  // namespace

void flash(Request& request, std::string text, std::string category) {
  push_flash(request, std::move(text), std::move(category), kMaxFlashBytes);
}

void flash_notes(Request& request, const std::vector<std::string>& texts, std::string category) {
  std::string joined;
  for (const std::string& text : texts) {
    // Skipping empty texts avoids doubled blanks: "a", "", "b" joins to "a b". If all are empty,
    // push_flash gets an empty text and leaves the session alone.
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  push_flash(request, std::move(joined), std::move(category), kMaxNotesBytes);
}

core::json take_flashes(Request& request) {
  core::json out = core::json::array();
  if (!request.session().contains(kFlashKey)) return out;
  const core::json list = request.session().get(kFlashKey);
  // Erased before its shape is checked, so a malformed value is dropped as well and does not
  // linger in the session.
  request.session().erase(kFlashKey);
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) continue;
    std::string category = item.value("category", "info");
    // An unlisted category falls back to "info", so the layout receives only the four known names.
    if (category != "success" && category != "info" && category != "warning" && category != "danger") category = "info";
    out.push_back({{"category", category}, {"text", item["text"]}});
  }
  return out;
}

Response safe_redirect_back(const Request& request, std::string_view default_endpoint) {
  const std::string referer = request.header("referer");
  // A backslash (which browsers read as "/"), blanks or control characters
  // make the text mean another place to a browser than to this check.
  const bool plain = std::none_of(referer.begin(), referer.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as blanks without this
    // cast.
    const auto u = static_cast<unsigned char>(c);
    return c == '\\' || u <= 0x20 || u == 0x7f;
  });
  if (!referer.empty() && plain) {
    const auto sep = referer.find("://");
    if (sep != std::string::npos) {
      const std::string scheme = core::ascii_lower(referer.substr(0, sep));
      if (scheme == "http" || scheme == "https") {
        std::string netloc = referer.substr(sep + 3);
        const auto end = netloc.find_first_of("/?#");
        // The path after the host is an absolute path on this origin, never
        // "//elsewhere".
        const bool same_origin_path = end == std::string::npos || netloc.compare(end, 2, "//") != 0;
        // This removes the text that same_origin_path inspects, so that test has to come first.
        if (end != std::string::npos) netloc.resize(end);
        // A network location with an unpaired bracket (an IPv6 address cut
        // short) is no URL.
        const bool parse_ok = (netloc.find('[') == std::string::npos) == (netloc.find(']') == std::string::npos);
        // The last @ ends any user name part, so "a@b@host" is compared as "host".
        if (const auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
        // Only the referer side is lower-cased here, so the comparison relies on request.host()
        // having no capitals.
        const std::string host = core::ascii_lower(netloc);
        if (parse_ok && same_origin_path && !host.empty() && host == request.host()) return redirect(referer);
      }
    }
  }
  return redirect(url_for(default_endpoint));
}

}  // namespace quorvane::web
