// History log: `history.csv` in the log folder, one line per finished
// backup, restore, migration, deletion, repository clean-up, upload or
// test-database creation, and one ("INTERRUPTED") per such run that a killed
// process left behind.
//
// Each line is "Data,Typ,Baza,Plik,Status,Użytkownik": the local time
// ("%Y-%m-%d %H:%M:%S" and ".ffffff" unless the microseconds are 0), then
// the five values. A value holding a comma, a double quote, CR or LF is
// written CSV-quoted (inner quotes doubled), so no name can split or forge
// a line; the date is never quoted, so the first 19 characters stay the
// time. Each call opens the file for appending, writes its whole line in one
// write and closes it: concurrent calls each add one complete line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::jobs {

inline constexpr const char* HISTORY_HEADER = "Data,Typ,Baza,Plik,Status,Użytkownik";

// ---- Functions ----

// Sets the history file (once at load; tests may set it again).
void set_history_path(const std::filesystem::path& path);
// Creates the file with its header line when it does not exist; an existing
// file (also an empty one) is left alone. Throws core::OsError.
void ensure_history_file();

// Appends one event line. Throws core::OsError when the file cannot be
// opened or written (the caller handles it as its own failure).
void log_history(std::string_view typ, std::string_view db, std::string_view file, std::string_view status,
                 std::string_view user);

// One field in its written form (quoted when it must be).
std::string history_field(std::string_view value);

// ---- Getters ----

std::filesystem::path history_path();

}  // namespace quorvane::jobs
