// CSV of the report files and exports: the writer (fields quoted only when
// needed, CR LF after every record) and a lenient reader for previews.
//
// Texts that a spreadsheet would take for a formula (starting with "=",
// "+", "-", "@", a tab or a carriage return) get a leading "'"; a lone "-"
// and plain numbers are left alone. Characters that set the direction of
// the text (overrides, isolates, marks) are written as spaces, so that a
// name reads as it is spelt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::reports {

// The text form of a CSV cell: null empty, anything else its cell_text.
std::string csv_cell_text(const nlohmann::ordered_json& cell);
// The formula guard above.
std::string guard_csv_formula(std::string field);
// One record: guarded fields, quoted when they hold ",", "\"", CR or LF,
// CR LF at the end; a record of one empty field is written as "\"\"".
std::string csv_record(const std::vector<std::string>& fields);
std::string csv_record(const std::vector<nlohmann::ordered_json>& cells);

// A CSV text written again record by record through csv_record, so that
// every cell is guarded (a text the guard already wrote stays as it is).
// Every CSV the console serves goes through this or through csv_record.
std::string guarded_csv_text(std::string_view text);

// The records of a CSV text (CR LF, LF or CR line ends, quoted fields with
// doubled quotes, line breaks inside quotes); a quote inside an unquoted
// field is kept, an unclosed quote runs to the end. Empty lines are skipped.
std::vector<std::vector<std::string>> read_csv(std::string_view text);

}  // namespace quorvane::reports
