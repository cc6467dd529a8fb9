// Backup file names: patterns, cleaning and dating.
#include "archive/backup_naming.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/case_fold.hpp"
#include "core/text.hpp"

namespace quorvane::archive {

namespace {

// ---- Character classes (Unicode) ------------------------------------------

bool is_space(char32_t c) {
  // The set of blanks is written out by hand, control separators 0x1c to 0x1f included. Cleaning,
  // trimming and database_named_in_backup all share it, so a change here shifts which names count
  // as equal.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
  if (c < 0x80) return false;
  switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// A letter or number of the Unicode character database, or the underscore.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  const UChar32 u = static_cast<UChar32>(c);
  // U_MASK turns the general category into one bit, so a single test covers every letter and
  // number category. Combining marks are in neither mask: an "e" followed by U+0301 is a word
  // character and then a non-word one.
  const std::uint32_t mask = U_MASK(u_charType(u));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// A decimal digit (any script) and its value, or -1.
int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  const UChar32 u = static_cast<UChar32>(c);
  if (u_charType(u) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(u);
}

using U32 = std::u32string;

U32 strip_space(const U32& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

U32 strip_underscores(const U32& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == U'_') ++b;
  while (e > b && s[e - 1] == U'_') --e;
  return s.substr(b, e - b);
}

// Each character that is not a word character, "-" or "." becomes "_".
U32 replace_unsafe(const U32& s) {
  // Works one character for one, so the result has the length of `s` and an index into it is also
  // an index into the input. database_named_in_backup and respelt depend on that.
  U32 out = s;
  for (auto& c : out) {
    if (!is_word(c) && c != U'-' && c != U'.') c = U'_';
  }
  return out;
}

U32 collapse_underscores(const U32& s) {
  U32 out;
  for (char32_t c : s) {
    if (c == U'_' && !out.empty() && out.back() == U'_') continue;
    out += c;
  }
  return out;
}

U32 to_u32(std::string_view s) { return core::utf8_to_u32(s); }
std::string to_utf8(const U32& s) { return core::u32_to_utf8(s); }

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string four(int v) {
  std::string s = std::to_string(v);
  while (s.size() < 4) s = "0" + s;
  return s;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table unchecked; is_valid_datetime tests the month before
// it calls this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// ---- Date patterns --------------------------------------------------------

// One element of a date pattern: a group of `digits` digits, or a literal.
struct Element {
  int digits;       // > 0: a digit group of this length
  char32_t literal;  // when digits == 0
};

struct DatePattern {
  std::vector<Element> elements;
  bool non_digit_after;  // "(?:\D|$)" at the end
  bool has_time;
};

Element d(int n) { return {n, 0}; }
Element lit(char32_t c) { return {0, c}; }

// Tried in this order by parse_backup_datetime, the fuller forms first: the date-only pattern
// would also match "2024-03-05_07-08-09" and lose its time. The first two are the shapes
// build_backup_basename writes for "{datetime}" with and without seconds.
const std::vector<DatePattern>& date_patterns() {
  static const std::vector<DatePattern> patterns = {
      {{d(4), lit('-'), d(2), lit('-'), d(2), lit('_'), d(2), lit('-'), d(2), lit('-'), d(2)}, false, true},
      {{d(4), lit('-'), d(2), lit('-'), d(2), lit('_'), d(2), lit('-'), d(2)}, true, true},
      {{d(4), d(2), d(2), lit('_'), d(2), d(2), d(2)}, false, true},
      {{d(4), lit('-'), d(2), lit('-'), d(2)}, true, false},
  };
  return patterns;
}

// The leftmost match of `pattern` in `text`: the numbers of its groups.
std::optional<std::vector<int>> search(const U32& text, const DatePattern& pattern) {
  // Every start position is tried in turn and a failed attempt drops its groups, so in
  // "db12_2024-03-05" the digits "12" fail at the underscore and the match begins at "2024". Only
  // the shape is checked here; whether the numbers form a real date is for make_datetime.
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::size_t pos = start;
    std::vector<int> groups;
    bool ok = true;
    for (const Element& e : pattern.elements) {
      if (e.digits > 0) {
        int value = 0;
        for (int k = 0; k < e.digits; ++k) {
          if (pos >= text.size()) {
            ok = false;
            break;
          }
          const int dv = digit_value(text[pos]);
          if (dv < 0) {
            ok = false;
            break;
          }
          value = value * 10 + dv;
          ++pos;
        }
        if (!ok) break;
        groups.push_back(value);
      } else {
        if (pos >= text.size() || text[pos] != e.literal) {
          ok = false;
          break;
        }
        ++pos;
      }
    }
    if (!ok) continue;
    // The following character is only looked at, not consumed, and the end of the text also
    // passes. "2024-03-05_07-081" is therefore refused by the pattern without seconds, and its
    // date is left to the date-only pattern.
    if (pattern.non_digit_after && pos < text.size() && digit_value(text[pos]) >= 0) continue;
    return groups;
  }
  return std::nullopt;
}

// Gives nothing for numbers that have the right shape but name no real moment, such as 2023-02-29
// or hour 25.
std::optional<DateTime> make_datetime(int y, int mo, int dd, int h, int mi, int s) {
  DateTime dt{y, mo, dd, h, mi, s, 0};
  if (!is_valid_datetime(dt)) return std::nullopt;
  return dt;
}

}  // namespace

// ---- Date and time ----------------------------------------------------------

DateTime local_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::localtime_r(&ts.tv_sec, &tm);
  // struct tm counts years from 1900 and months from 0, while DateTime holds calendar numbers.
  // Nanoseconds are cut, not rounded, so the microseconds stay at or below 999999.
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000)};
}

bool is_valid_datetime(const DateTime& dt) {
  // The month has to be checked before the day, because days_in_month uses it as an index.
  if (dt.year < 1 || dt.year > 9999 || dt.month < 1 || dt.month > 12) return false;
  if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) return false;
  return dt.hour >= 0 && dt.hour <= 23 && dt.minute >= 0 && dt.minute <= 59 && dt.second >= 0 && dt.second <= 59 &&
         dt.microsecond >= 0 && dt.microsecond <= 999999;
}

std::string format_datetime(const DateTime& dt) {
  return four(dt.year) + "-" + two(dt.month) + "-" + two(dt.day) + " " + two(dt.hour) + ":" + two(dt.minute) + ":" +
         two(dt.second);
}

// ---- Naming -----------------------------------------------------------------

namespace detail {

// Drops characters that are neither word characters, blanks nor "-", then turns each run of blanks
// into one underscore: " Prod  (EU) 1 " becomes "Prod_EU_1". Underscores already in the value are
// kept as they are. The limit counts code points, not bytes, and the result may be empty.
std::string sanitize_part(std::optional<std::string_view> value, std::size_t max_len) {
  const U32 stripped = strip_space(to_u32(value.value_or("")));
  U32 kept;
  for (char32_t c : stripped) {
    if (is_word(c) || is_space(c) || c == U'-') kept += c;
  }
  U32 joined;
  for (char32_t c : kept) {
    if (is_space(c)) {
      // U+0001 stands for a run of blanks until the loop below. It cannot come from the value, as
      // it is neither a word character nor a blank and was filtered out above, so only blanks are
      // merged and "a_ b" gives "a__b".
      if (joined.empty() || joined.back() != U'\x01') joined += U'\x01';
    } else {
      joined += c;
    }
  }
  for (auto& c : joined) {
    if (c == U'\x01') c = U'_';
  }
  U32 result = strip_underscores(joined);
  if (result.size() > max_len) result.resize(max_len);
  return to_utf8(result);
}

// Unlike sanitize_part it replaces unsafe characters instead of dropping them and keeps dots: " my
// db! " becomes "my_db". database_named_in_backup repeats these steps, the limit of 100 code
// points included, to find the name again, so the two must change together.
std::string sanitize_database(std::optional<std::string_view> database) {
  U32 result = strip_underscores(replace_unsafe(strip_space(to_u32(database.value_or("")))));
  if (result.size() > 100) result.resize(100);
  // A missing name, or one made only of replaced characters such as "!!!", still gives a usable
  // part.
  if (result.empty()) return "database";
  return to_utf8(result);
}

}  // namespace detail

// A missing pattern and one of blanks alone both mean the default, so build_backup_basename always
// starts from a non-empty text.
std::string normalize_pattern(std::optional<std::string_view> pattern) {
  const std::string stripped = to_utf8(strip_space(to_u32(pattern.value_or(""))));
  return stripped.empty() ? std::string(DEFAULT_PATTERN) : stripped;
}

// Fills the placeholders of the pattern, then cleans the whole text. For database "shop" at
// 2024-03-05 07:08:09, "{db}_{datetime}" gives "shop_2024-03-05_07-08-09" with "seconds" and
// "shop_2024-03-05_07-08" with any other resolution.
std::string build_backup_basename(std::optional<std::string_view> pattern, std::optional<std::string_view> database,
                                  std::optional<std::string_view> server_name, std::optional<std::int64_t> server_id,
                                  std::optional<DateTime> dt, std::string_view time_resolution) {
  const U32 pat = to_u32(normalize_pattern(pattern));
  DateTime moment = dt ? *dt : local_now();
  // Affects the fallback name further down, which always carries seconds: with "minutes" it ends
  // in "-00".
  if (time_resolution == "minutes") {
    moment.second = 0;
    moment.microsecond = 0;
  }
  const std::string date_str = four(moment.year) + "-" + two(moment.month) + "-" + two(moment.day);
  const std::string time_str = two(moment.hour) + "-" + two(moment.minute) + "-" + two(moment.second);
  const std::string time_min = two(moment.hour) + "-" + two(moment.minute);
  const std::string datetime_str = date_str + "_" + time_str;
  const std::string datetime_min = date_str + "_" + time_min;
  const bool seconds = time_resolution == "seconds";

  const std::string db_part = detail::sanitize_database(database);
  std::string server_part = detail::sanitize_part(server_name.value_or(""));
  // The id stands in only when cleaning left nothing of the server's name: a missing name, or
  // "***", with id 7 gives "server_7".
  if (server_part.empty() && server_id) server_part = "server_" + std::to_string(*server_id);

  auto token_value = [&](const U32& name) -> std::optional<std::string> {
    const std::string n = to_utf8(name);
    if (n == "database" || n == "db") return db_part;
    if (n == "date") return date_str;
    if (n == "time") return seconds ? time_str : time_min;
    if (n == "time_min") return time_min;
    if (n == "datetime") return seconds ? datetime_str : datetime_min;
    if (n == "datetime_min") return datetime_min;
    if (n == "server") return server_part;
    if (n == "server_id") return server_id ? std::to_string(*server_id) : std::string();
    // Nothing means an unknown placeholder, which differs from a known one with an empty value:
    // the first stays in the text, the second vanishes.
    return std::nullopt;
  };

  U32 result;
  for (std::size_t i = 0; i < pat.size();) {
    if (pat[i] == U'{') {
      const std::size_t close = pat.find(U'}', i + 1);
      if (close != U32::npos) {
        if (auto value = token_value(pat.substr(i + 1, close - i - 1))) {
          result += to_u32(*value);
          i = close + 1;
          continue;
        }
      }
    }
    // Reached for ordinary characters, for a brace that is never closed and for an unknown
    // placeholder. Its braces are copied and become underscores in the cleaning below, so "{foo}"
    // alone ends as "foo".
    result += pat[i];
    ++i;
  }
  // An empty value leaves its neighbours' separators side by side: "{db}_{server}_{date}" without
  // a server gives "shop__2024-03-05", which becomes "shop_2024-03-05" here. The second trim is
  // needed because replacing unsafe characters can put new underscores at the ends.
  result = strip_underscores(collapse_underscores(result));
  result = strip_underscores(replace_unsafe(result));
  if (result.empty()) result = to_u32(db_part + "_" + datetime_str);
  if (result.size() > 200) result.resize(200);
  return to_utf8(result);
}

std::string build_backup_sql_filename(std::optional<std::string_view> pattern, std::optional<std::string_view> database,
                                      std::optional<std::string_view> server_name,
                                      std::optional<std::int64_t> server_id, std::optional<DateTime> dt,
                                      std::string_view time_resolution) {
  // The extension is added after the limit of 200 code points was applied, so it is never cut off.
  return build_backup_basename(pattern, database, server_name, server_id, dt, time_resolution) + ".sql";
}

// ---- Dating -----------------------------------------------------------------

std::optional<DateTime> parse_backup_datetime(std::optional<std::string_view> filename) {
  if (!filename || filename->empty()) return std::nullopt;
  const std::string_view name = *filename;
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "shop_2024-03-05.sql.gz" is searched as "shop_2024-03-05.sql".
  const U32 base = to_u32(dot == std::string_view::npos ? name : name.substr(0, dot));
  for (const DatePattern& pattern : date_patterns()) {
    const auto groups = search(base, pattern);
    if (!groups) continue;
    const auto& g = *groups;
    std::optional<DateTime> result;
    if (pattern.has_time && g.size() >= 6) {
      result = make_datetime(g[0], g[1], g[2], g[3], g[4], g[5]);
    } else if (pattern.has_time && g.size() >= 5) {
      result = make_datetime(g[0], g[1], g[2], g[3], g[4], 0);
    } else {
      result = make_datetime(g[0], g[1], g[2], 0, 0, 0);
    }
    // An impossible date does not end the search. "2024-03-05_25-00-00" fails both dashed patterns
    // with a time because of hour 25, and the date-only pattern then gives 2024-03-05 at midnight.
    if (result) return result;
  }
  return std::nullopt;
}

// ---- Attribution -------------------------------------------------------------

namespace {

// The folded form of `text` (core/case_fold.hpp).
U32 folded(const U32& text) {
  U32 out;
  // One character may fold to several, as "ß" to "ss", so lengths and positions in the folded text
  // do not carry over to the original.
  for (const char32_t c : text) core::fold_case_append(c, out);
  return out;
}

// A separator around a name's database part: anything but a letter or number.
bool separates(const U32& text, std::size_t pos) {
  if (pos >= text.size()) return true;
  const char32_t c = text[pos];
  // The underscore needs its own test because is_word accepts it. "shop" is thus found in
  // "my_shop_1" but not in "shop2_1".
  return c == U'_' || !is_word(c);
}

// The end of the text that starts at `pos` of `name` and has the folded
// form `key`; nothing when none has.
std::optional<std::size_t> folded_match_end(const U32& name, std::size_t pos, const U32& key) {
  U32 got;
  for (std::size_t i = pos; i < name.size() && got.size() < key.size(); ++i) {
    core::fold_case_append(name[i], got);
    // Stops at the first difference, and also when one character's folding runs past the end of
    // the key: "ß" folds to "ss" and cannot match a key "s", as half a character has no end
    // position.
    if (got.size() > key.size() || got.compare(0, got.size(), key, 0, got.size()) != 0) return std::nullopt;
    if (got.size() == key.size()) return i + 1;
  }
  return std::nullopt;
}

// `found` (a spelling of `safe`'s folded form, as a file name records it)
// written back into the folder's name `raw`: each run between underscores
// as `found` spells it, and each underscore where `raw` holds a character
// the cleaning replaced as `raw` holds it. Folding neither makes nor
// removes an underscore, so the runs of the two pair up.
U32 respelt(const U32& raw, const U32& safe, const U32& found) {
  U32 out;
  std::size_t f = 0;
  for (std::size_t i = 0; i <= safe.size(); ++i) {
    // Acts only at an underscore of `safe` or one step past its end, where the last run is
    // written. With raw "my db", safe "my_db" and found "My_DB" it appends "My", the blank from
    // `raw`, then "DB".
    if (i < safe.size() && safe[i] != U'_') continue;
    const std::size_t next = found.find(U'_', f);
    const std::size_t run_end = next == U32::npos ? found.size() : next;
    out += found.substr(f, run_end - f);
    f = run_end + 1;
    if (i < safe.size()) out += raw[i];
  }
  return out;
}

}  // namespace

// Returns the folder's name with its database part spelt as the file name spells it: folder "my
// db" and file "My_DB_2024-03-05.sql" give "My DB". The folder comes back unchanged when the part
// does not occur between separators or occurs in differing spellings.
std::string database_named_in_backup(std::string_view file_name, std::string_view folder) {
  // The folder's own blanks stay: " shop" and "shop " are databases of their
  // own, never "shop".
  const U32 whole = to_u32(folder);
  std::size_t lead = 0;
  while (lead < whole.size() && is_space(whole[lead])) ++lead;
  const U32 raw = strip_space(whole);
  // The cleaned name as sanitize_database makes it, and where it starts in `raw`.
  const U32 safe = replace_unsafe(raw);
  std::size_t begin = 0, end = safe.size();
  while (begin < end && safe[begin] == U'_') ++begin;
  while (end > begin && safe[end - 1] == U'_') --end;
  // Cut at 100 as sanitize_database cuts, since a longer name is in the file name only up to
  // there. Whatever follows the cut is taken from the folder at the end.
  const U32 part = safe.substr(begin, std::min<std::size_t>(end - begin, 100));
  if (part.empty()) return to_utf8(whole);
  // The part is looked for in its folded form, as a storage that ignores
  // case compares names: "мир" in "МИР_…", "straße" in "STRASSE_…".
  const U32 key = folded(part);
  const U32 name = to_u32(file_name);
  std::optional<U32> found;
  for (std::size_t pos = 0; pos < name.size(); ++pos) {
    // A match may begin only at the start of the file name or right after a separator, and the
    // test below asks the same of its end.
    if (pos > 0 && !separates(name, pos - 1)) continue;
    const std::optional<std::size_t> stop = folded_match_end(name, pos, key);
    if (!stop || !separates(name, *stop)) continue;
    const U32 text = name.substr(pos, *stop - pos);
    if (found && *found != text) return to_utf8(whole);  // two spellings: the name does not tell
    found = text;
  }
  if (!found) return to_utf8(whole);
  // The slice of `raw` is measured by `part`, not by `*found`, which may be longer or shorter:
  // "straße" has 6 characters where "STRASSE" has 7.
  const U32 spelt = respelt(raw.substr(begin, part.size()), part, *found);
  // `begin` counts from the start of `raw`, so `lead` is added to get positions in the untrimmed
  // folder name. For " my db" lead is 1 and begin 0: the first blank is kept, "My DB" follows, and
  // the rest from position 6 is empty.
  return to_utf8(whole.substr(0, lead + begin) + spelt + whole.substr(lead + begin + part.size()));
}

// Falls back to looser date-only searches over the full name, extension included, with no
// condition on what follows the date. "shop_20240305.sql" has no form parse_backup_datetime knows,
// and the compact pattern reads it as 2024-03-05 at midnight.
std::optional<DateTime> extract_backup_date(std::string_view filename) {
  if (auto parsed = parse_backup_datetime(filename)) return parsed;
  const U32 text = to_u32(filename);
  static const DatePattern dashed{{d(4), lit('-'), d(2), lit('-'), d(2)}, false, false};
  static const DatePattern compact{{d(4), d(2), d(2)}, false, false};
  for (const DatePattern* pattern : {&dashed, &compact}) {
    // The first pattern that matches decides: if its numbers are no real date, the answer is
    // nothing and the compact form is not tried.
    if (const auto g = search(text, *pattern)) return make_datetime((*g)[0], (*g)[1], (*g)[2], 0, 0, 0);
  }
  return std::nullopt;
}

}  // namespace quorvane::archive
