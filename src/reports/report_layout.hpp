// Report layout: the column catalogue, the branding flags and the stored
// layout document.
//
// Every report type has a fixed, ordered list of columns; report tables are
// built in that order and cut by position. The layout (setting
// app.report_content_json) says which columns each type shows and which
// branding elements the PDF pages draw. Stored values are read leniently:
// anything unreadable falls back to its default, member by member, and no
// type is ever left without a column. Layouts are ordered JSON objects:
// "common" first, then the types in catalogue order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::reports {

using Layout = nlohmann::ordered_json;

struct ReportColumn {
  const char* key;
  const char* label;
};
struct ReportType {
  const char* name;
  std::vector<ReportColumn> columns;
};

// The catalogue in order: backup, restore, test_restore, migration, upload,
// decrypt.
const std::vector<ReportType>& REPORT_COLUMNS();
// The columns of one type, or nothing for a type the catalogue lacks.
const std::vector<ReportColumn>* report_columns(std::string_view type);

// The branding flags and their defaults, in order.
const std::vector<std::pair<const char*, bool>>& COMMON_DEFAULTS();

// ---- Functions ----

// Every flag and every column true.
Layout default_report_layout();

// The flag reading rule: null gives `def`; booleans themselves; numbers true
// unless zero; texts "0/false/no/off/"" false, "1/true/yes/on" true (trimmed,
// any case); anything else `def`.
bool as_bool(const Layout& value, bool def = true);

// A complete layout from JSON text (nothing, blank or unreadable: defaults)
// or from a layout value of any shape.
Layout normalize_report_layout(std::optional<std::string_view> raw);
Layout normalize_report_layout(const Layout& raw);

// The column keys the layout enables for the type, in catalogue order; the
// first column when none is; empty for a type the catalogue lacks.
std::vector<std::string> enabled_column_keys(const Layout& layout, std::optional<std::string_view> operation_type);

// The four branding flags (an empty or null layout: all true).
Layout common_flags(const Layout& layout = nullptr);

// ---- Table filtering ----

// The texts that make a cell blank: "", em dash, hyphen-minus, minus sign,
// en dash.
const std::vector<std::string>& BLANK_CELL_TOKENS();

// A report table: headers and rows of cells of any JSON kind (a null row is
// an empty row).
struct ReportTable {
  std::vector<std::string> headers;
  std::vector<std::vector<Layout>> rows;
};

// Keeps the columns the layout enables for the type (by catalogue position;
// catalogue labels where headers are missing, empty texts where rows are
// short), then, when `drop_all_blank`, drops the columns whose cells are
// all blank. Never changes its inputs.
ReportTable filter_table_by_layout(std::optional<std::string_view> operation_type, const std::vector<Layout>& headers,
                                   const std::vector<Layout>& rows, const Layout& layout = nullptr,
                                   bool drop_all_blank = true);

// Drops the columns whose every cell is blank (none when there are no rows;
// the first when all are).
ReportTable drop_blank_columns(const std::vector<Layout>& headers, const std::vector<Layout>& rows,
                               const std::vector<std::string>& blank_tokens = BLANK_CELL_TOKENS());

}  // namespace quorvane::reports
