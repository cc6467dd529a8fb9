// Backup file names.
//
// A naming pattern mixes literal text with tokens in braces ({database},
// {date}, {time}, {server} ...). build_backup_basename fills the tokens from
// the database, the source server and a moment, and cleans the result into a
// safe file name (Unicode letters and digits stay, so Polish names keep their
// letters). parse_backup_datetime reads the moment back out of any name the
// current or an earlier scheme produced.
//
// Pure functions over read-only constants: safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::archive {

// ---- Constants ------------------------------------------------------------

inline constexpr const char* DEFAULT_PATTERN = "{database}_{date}_{time}";

// One entry of the naming presets offered on the settings page.
struct FilenamePreset {
  const char* id;
  const char* label_key;  // translation key of the preset's label
  const char* pattern;
  const char* example;  // "shop" on "Production" (id 3) at 2026-06-05 14:30:45
};

inline constexpr std::array<FilenamePreset, 5> FILENAME_PRESETS = {{
    {"default", "Backup name preset: database + date + time", "{database}_{date}_{time}", "shop_2026-06-05_14-30-45"},
    {"database_date", "Backup name preset: database + date", "{database}_{date}", "shop_2026-06-05"},
    {"database_datetime_server", "Backup name preset: database + date/time + server", "{database}_{datetime}_{server}",
     "shop_2026-06-05_14-30-45_Production"},
    {"server_database_datetime", "Backup name preset: server + database + date/time", "{server}_{database}_{datetime}",
     "Production_shop_2026-06-05_14-30-45"},
    {"database_date_server_id", "Backup name preset: database + date + server id", "{database}_{date}_{server_id}",
     "shop_2026-06-05_3"},
}};

// ---- Types ----------------------------------------------------------------

// A local date and time without time zone.
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  auto operator<=>(const DateTime&) const = default;
};

// The current local date and time (the process's time zone).
DateTime local_now();

// True when the fields form a real date and time (year 1-9999).
bool is_valid_datetime(const DateTime& dt);

// "YYYY-MM-DD HH:MM:SS".
std::string format_datetime(const DateTime& dt);

// ---- Naming ---------------------------------------------------------------

// The pattern to use: stripped, DEFAULT_PATTERN when empty.
std::string normalize_pattern(std::optional<std::string_view> pattern);

// A backup's base name (1 to 200 characters, no extension). `dt` defaults to
// local_now(); `time_resolution` "minutes" gives the stamp to the minute.
std::string build_backup_basename(std::optional<std::string_view> pattern, std::optional<std::string_view> database,
                                  std::optional<std::string_view> server_name = std::nullopt,
                                  std::optional<std::int64_t> server_id = std::nullopt,
                                  std::optional<DateTime> dt = std::nullopt,
                                  std::string_view time_resolution = "seconds");

// The base name followed by ".sql".
std::string build_backup_sql_filename(std::optional<std::string_view> pattern, std::optional<std::string_view> database,
                                      std::optional<std::string_view> server_name = std::nullopt,
                                      std::optional<std::int64_t> server_id = std::nullopt,
                                      std::optional<DateTime> dt = std::nullopt,
                                      std::string_view time_resolution = "seconds");

// ---- Dating ---------------------------------------------------------------

// The date and time a backup file name carries, or nothing.
std::optional<DateTime> parse_backup_datetime(std::optional<std::string_view> filename);

// parse_backup_datetime, then a looser search for a bare date (retention).
std::optional<DateTime> extract_backup_date(std::string_view filename);

// ---- Attribution ----------------------------------------------------------

// The database a backup file of the database folder `folder` was made of, as
// the file's name records it. Where a storage ignores letter case, "shop" and
// "Shop" share one folder: the name's database part (the folder's cleaned
// name, standing alone between separators, in whatever letter case) tells
// them apart. Returns `folder` (its blanks kept: " shop" is not "shop")
// with the letter case of that part, or `folder` itself when the name
// records no such part or several that differ.
std::string database_named_in_backup(std::string_view file_name, std::string_view folder);

namespace detail {
// Cleaning of a server name: punctuation removed, white space runs to "_".
std::string sanitize_part(std::optional<std::string_view> value, std::size_t max_len = 80);
// Cleaning of a database name: never empty ("database").
std::string sanitize_database(std::optional<std::string_view> database);
}  // namespace detail

}  // namespace quorvane::archive
