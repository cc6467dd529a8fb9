// Values of the cross-engine copy and their normalisers.
//
// A value read from the source engine is held as one `CrossValue` kind (the
// readers make it from the column's metadata), then passes through the
// normaliser of the target engine before it is bound into the target's
// insert: `normalize_for_mssql` for SQL Server targets, `normalize_for_pg`
// for PostgreSQL targets, `normalize_for_mysql` for MySQL targets. The
// normalisers are pure functions of one value and never fail. The text forms
// they write (durations, JSON of maps and lists, decimals inside JSON) are
// those the rest of the console shows for the same values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::db_engines {

struct CrossValue;

// ---- Kinds ----------------------------------------------------------------

struct CrossNull {
  bool operator==(const CrossNull&) const = default;
};
// Owned bytes (bytea, BLOB, VARBINARY).
struct CrossBytes {
  std::string bytes;
  bool operator==(const CrossBytes&) const = default;
};
// An exact decimal as its digits: "-12.50", "NaN", "Infinity".
struct CrossDecimal {
  std::string text;
  bool operator==(const CrossDecimal&) const = default;
};
struct CrossUuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const CrossUuid&) const = default;
};
struct CrossDate {
  int year = 1, month = 1, day = 1;
  bool operator==(const CrossDate&) const = default;
};
// A time of day, with an offset from UTC in minutes where it has one.
struct CrossTime {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> offset_minutes;
  bool operator==(const CrossTime&) const = default;
};
// A date with a time of day, with an offset from UTC where it has one.
struct CrossTimestamp {
  CrossDate date;
  CrossTime time;
  bool operator==(const CrossTimestamp&) const = default;
};
// A signed span: days carry the sign, 0 <= seconds < 86400 and
// 0 <= microseconds < 1000000 (as Python's timedelta holds it).
struct CrossDuration {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  bool operator==(const CrossDuration&) const = default;
};
// A decoded JSON object or array, kept as its JSON text (json and jsonb).
struct CrossJson {
  std::string text;
  bool operator==(const CrossJson&) const = default;
};
// An array of values (PostgreSQL arrays).
struct CrossList {
  std::vector<CrossValue> items;
  bool operator==(const CrossList&) const;
};
// A range value, as the source renders it ("[1,5)").
struct CrossRange {
  std::string text;
  bool operator==(const CrossRange&) const = default;
};
// Any further kind (a network address ...), as the source renders it.
struct CrossOther {
  std::string text;
  bool operator==(const CrossOther&) const = default;
};

using CrossKind = std::variant<CrossNull, CrossBytes, bool, std::int64_t, double, CrossDecimal, CrossUuid,
                               CrossTimestamp, CrossDate, CrossTime, CrossDuration, CrossJson, CrossList, CrossRange,
                               std::string, CrossOther>;

struct CrossValue {
  CrossKind kind;
  CrossValue() = default;
  template <typename T>
  CrossValue(T value) : kind(std::move(value)) {}  // NOLINT: values convert implicitly
  bool operator==(const CrossValue&) const = default;
};

// ---- Normalisers ----------------------------------------------------------

// For a SQL Server target: a date travels as the timestamp of its midnight
// (older drivers cannot bind a date alone); durations, JSON and lists as
// their text; ranges, other kinds and text as text; everything else as it is.
CrossValue normalize_for_mssql(const CrossValue& value);
// For a PostgreSQL target: a UUID as its text, everything else as it is.
CrossValue normalize_for_pg(const CrossValue& value);
// For a MySQL target: truth values as 1 or 0, UUIDs as text, a timestamp's
// offset dropped (the wall-clock time kept), durations, JSON, lists and
// ranges as text, everything else as it is.
CrossValue normalize_for_mysql(const CrossValue& value);

// ---- Text forms -----------------------------------------------------------

// "1 day, 2:03:04", "2 days, 0:00:00", "0:00:01.500000", "-1 day, 23:59:59".
std::string duration_text(const CrossDuration& d);
// 36 lower-case hexadecimal digits in groups of 8-4-4-4-12.
std::string uuid_text(const CrossUuid& u);
// "2024-03-05 10:00:00", "...:00.250000", "...+02:00".
std::string timestamp_text(const CrossTimestamp& t);
std::string date_text(const CrossDate& d);
std::string time_text(const CrossTime& t);
// The same texts added to the end of `out`.
void append_timestamp_text(std::string& out, const CrossTimestamp& t);
void append_date_text(std::string& out, const CrossDate& d);
void append_time_text(std::string& out, const CrossTime& t);
// A decimal's to-scientific-string form: "1.50" stays, "0.0000001" is
// "1E-7", "1E+3" for a positive exponent.
std::string decimal_sci_text(std::string_view plain);
// JSON text with ", " between items and ": " after keys, characters beyond
// ASCII as themselves, integers exact: a JSON document re-written so, or a
// list of values with each element in its JSON form (kinds JSON has no form
// for as strings of their text).
std::string json_text_of(std::string_view json_document);
std::string json_text_of(const CrossList& list);

// ---- Readers' helpers ------------------------------------------------------

// A duration from days and microseconds of any sign (a month counted as 30
// days and a year as 365 by the callers), carried into the timedelta form.
CrossDuration make_duration(std::int64_t days, std::int64_t microseconds);
// A UUID from its text in any of the usual forms; nullopt when it is none.
std::optional<CrossUuid> parse_uuid(std::string_view text);

}  // namespace quorvane::db_engines
