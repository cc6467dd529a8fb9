// Report layout and table filtering.
#include "reports/report_layout.hpp"

#include <algorithm>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "reports/pdf_text_forms.hpp"

namespace quorvane::reports {

namespace {

// False and zero count as empty too, so a layout given as either is treated like a null one.
bool is_empty_value(const Layout& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  return false;
}

// Gives callers an object they can search without further checks: a missing member, or one of
// another kind, becomes a shared empty object. The reference otherwise points into `v`, so `v`
// must outlive its use.
const Layout& member_object(const Layout& v, const char* name) {
  static const Layout empty = Layout::object();
  if (!v.is_object()) return empty;
  auto it = v.find(name);
  if (it == v.end() || !it->is_object()) return empty;
  return *it;
}

// A missing member reads as null, which as_bool turns into the default, so absent and null flags
// mean the same.
const Layout& member_or_null(const Layout& obj, const char* name) {
  static const Layout null_value = nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? null_value : *it;
}

std::string op_name(std::optional<std::string_view> t) { return core::unicode_lower(unicode_strip(t.value_or(""))); }

// A row as a list of cells (null: empty).
std::vector<Layout> row_cells(const Layout& row) {
  // Only arrays carry cells; an object, a number or a text given as a row becomes an empty row.
  if (row.is_array()) return std::vector<Layout>(row.begin(), row.end());
  return {};
}

}  // namespace

// Order and keys both carry meaning. filter_table_by_layout matches headers and cells by position,
// so a column moved here must move in the code that builds the tables too. Layout documents refer
// to columns by key, so after a rename the old flag is ignored and the column shows by default.
// The first column of each type is the fallback when all are switched off. The list is built once,
// on the first call, so pointers into it stay valid.
const std::vector<ReportType>& REPORT_COLUMNS() {
  static const std::vector<ReportType> catalogue = {
      {"backup",
       {{"database", "Database"},
        {"file", "Backup file"},
        {"size", "Size"},
        {"dump", "Dump"},
        {"compression", "Compression"},
        {"duration", "Duration"},
        {"sql_size", "SQL size"},
        {"error", "Error"}}},
      {"restore",
       {{"repository", "Repository"},
        {"source_server", "Source server"},
        {"target_server", "Target server"},
        {"source_database", "Source database"},
        {"target_database", "Target database"},
        {"file", "File"},
        {"size", "Size"},
        {"time", "Time"},
        {"tables", "Tables"},
        {"rows", "Rows"},
        {"status", "Status"}}},
      {"test_restore",
       {{"database", "Database"},
        {"target_database", "Target database"},
        {"file", "File"},
        {"status", "Status"},
        {"result", "Result"},
        {"verification", "Verification"},
        {"tables", "Tables"},
        {"rows", "Rows"},
        {"duration", "Duration"}}},
      {"migration",
       {{"source_server", "Source server"},
        {"source_database", "Source database"},
        {"target_server", "Target server"},
        {"target_database", "Target database"},
        {"time", "Time"},
        {"tables", "Tables"},
        {"rows", "Rows"},
        {"status", "Status"}}},
      {"upload", {{"database", "Database"}, {"file", "File"}, {"encrypted", "Encrypted"}, {"status", "Status"}}},
      {"decrypt",
       {{"database", "Database"},
        {"file", "File"},
        {"output_file", "Output file"},
        {"size", "Size"},
        {"status", "Status"}}},
  };
  return catalogue;
}

const std::vector<ReportColumn>* report_columns(std::string_view type) {
  for (const auto& t : REPORT_COLUMNS())
    if (type == t.name) return &t.columns;
  return nullptr;
}

const std::vector<std::pair<const char*, bool>>& COMMON_DEFAULTS() {
  static const std::vector<std::pair<const char*, bool>> flags = {
      {"show_logo", true}, {"show_header_text", true}, {"show_generated_at", true}, {"show_retention_footer", true}};
  return flags;
}

Layout default_report_layout() {
  Layout out = Layout::object();
  Layout common = Layout::object();
  for (const auto& [name, def] : COMMON_DEFAULTS()) common[name] = def;
  out["common"] = common;
  for (const auto& t : REPORT_COLUMNS()) {
    Layout cols = Layout::object();
    for (const auto& c : t.columns) cols[c.key] = true;
    out[t.name] = cols;
  }
  return out;
}

bool as_bool(const Layout& value, bool def) {
  if (value.is_null()) return def;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return def;
  // A blank text means false although null means the default; a word outside both lists, such as
  // "maybe", gives the default as well.
  const std::string t = core::unicode_lower(unicode_strip(value.get<std::string>()));
  if (t == "0" || t == "false" || t == "no" || t == "off" || t.empty()) return false;
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  return def;
}

static Layout normalize_parsed(const Layout& raw);

Layout normalize_report_layout(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return default_report_layout();
  const auto parsed = core::read_ordered_json(*raw);
  if (!parsed) return default_report_layout();
  return normalize_parsed(Layout(*parsed));
}

Layout normalize_report_layout(const Layout& raw) {
  // A JSON string is taken as the text of a layout document. What it parses to goes straight to
  // normalize_parsed, so a string inside that string is not unpacked again and yields the
  // defaults.
  if (raw.is_string()) return normalize_report_layout(std::optional<std::string_view>(raw.get<std::string>()));
  return normalize_parsed(raw);
}

static Layout normalize_parsed(const Layout& raw) {
  // Starts from the full default and overwrites only names the catalogue and the flag list know.
  // Unknown members of the input are therefore dropped, and the member order does not depend on
  // the input.
  Layout base = default_report_layout();
  if (is_empty_value(raw) || !raw.is_object()) return base;
  const Layout& common = member_object(raw, "common");
  for (const auto& [name, def] : COMMON_DEFAULTS()) {
    auto it = common.find(name);
    base["common"][name] = it == common.end() ? def : as_bool(*it, def);
  }
  for (const auto& t : REPORT_COLUMNS()) {
    const Layout& src = member_object(raw, t.name);
    // Tracks whether a column of this type stays on. With all four upload columns false,
    // "database" is switched back on below, so the type still has a column to show.
    bool any = false;
    for (const auto& c : t.columns) {
      const bool on = as_bool(member_or_null(src, c.key), true);
      base[t.name][c.key] = on;
      any = any || on;
    }
    if (!any) base[t.name][t.columns.front().key] = true;
  }
  return base;
}

std::vector<std::string> enabled_column_keys(const Layout& layout, std::optional<std::string_view> operation_type) {
  // The type is trimmed and lowercased before the lookup, so " Backup " finds "backup". The layout
  // itself is searched with this lowercase name.
  const std::string op = op_name(operation_type);
  const auto* cols = report_columns(op);
  if (!cols) return {};
  // A layout without this type, or one that is not an object, gives an empty flag object here, and
  // then every column of the type is enabled.
  const Layout& flags = member_object(layout, op.c_str());
  std::vector<std::string> out;
  for (const auto& c : *cols)
    if (as_bool(member_or_null(flags, c.key), true)) out.emplace_back(c.key);
  if (out.empty()) out.emplace_back(cols->front().key);
  return out;
}

Layout common_flags(const Layout& layout) {
  // The conditional yields a temporary in both cases, a copy when `layout` is used; binding it to
  // a reference keeps it alive until the function returns.
  const Layout& src = is_empty_value(layout) ? default_report_layout() : layout;
  const Layout common = member_object(src, "common");
  Layout out = Layout::object();
  for (const auto& [name, def] : COMMON_DEFAULTS()) {
    auto it = common.find(name);
    out[name] = it == common.end() ? def : as_bool(*it, def);
  }
  return out;
}

const std::vector<std::string>& BLANK_CELL_TOKENS() {
  static const std::vector<std::string> tokens = {"", "\u2014", "-", "\u2212", "\u2013"};
  return tokens;
}

ReportTable filter_table_by_layout(std::optional<std::string_view> operation_type, const std::vector<Layout>& headers,
                                   const std::vector<Layout>& rows, const Layout& layout_in, bool drop_all_blank) {
  const Layout layout = is_empty_value(layout_in) ? default_report_layout() : layout_in;
  const std::string op = op_name(operation_type);
  const auto* cols = report_columns(op);
  std::vector<Layout> out_headers;
  std::vector<Layout> out_rows;
  // A type the catalogue lacks has no positions to select by, so headers and cells pass uncut;
  // rows that are not arrays still become empty ones.
  if (!cols) {
    out_headers = headers;
    for (const auto& r : rows) out_rows.push_back(Layout(row_cells(r)));
  } else {
    const auto enabled = enabled_column_keys(layout, op);
    // Catalogue positions of the enabled columns, used for headers and rows alike. For "upload"
    // with "file" off they are 0, 2 and 3, so the row a, b, c, d becomes a, c, d.
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < cols->size(); ++i)
      if (std::find(enabled.begin(), enabled.end(), (*cols)[i].key) != enabled.end()) indices.push_back(i);
    if (indices.empty()) indices.push_back(0);
    for (std::size_t i : indices)
      out_headers.push_back(i < headers.size() ? Layout(cell_text(headers[i])) : Layout((*cols)[i].label));
    for (const auto& r : rows) {
      const auto cells = row_cells(r);
      Layout row = Layout::array();
      // Padding short rows with empty texts keeps each row as long as the header list.
      for (std::size_t i : indices) row.push_back(i < cells.size() ? cells[i] : Layout(""));
      out_rows.push_back(std::move(row));
    }
  }
  // Blank columns are judged after the selection, so cells of disabled columns have no say.
  if (drop_all_blank) return drop_blank_columns(out_headers, out_rows);
  ReportTable t;
  for (const auto& h : out_headers) t.headers.push_back(cell_text(h));
  for (const auto& r : out_rows) t.rows.push_back(row_cells(r));
  return t;
}

ReportTable drop_blank_columns(const std::vector<Layout>& headers, const std::vector<Layout>& rows,
                               const std::vector<std::string>& blank_tokens) {
  ReportTable t;
  for (const auto& h : headers) t.headers.push_back(cell_text(h));
  std::vector<std::vector<Layout>> copied;
  for (const auto& r : rows) copied.push_back(row_cells(r));
  // Without headers there are no columns to judge, so the rows are returned as they came.
  if (t.headers.empty()) {
    t.rows = std::move(copied);
    return t;
  }
  const std::size_t n = t.headers.size();
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < n; ++i) {
    // With no rows every column is kept, so an empty table still shows its headers.
    bool retained = copied.empty();
    for (const auto& row : copied) {
      // Null is caught before cell_text, which would turn it into "None", a text that is not a
      // blank token. A missing cell counts as blank too, and stripping makes " - " match "-". A
      // zero is not blank.
      const std::string text = (i >= row.size() || row[i].is_null()) ? "" : unicode_strip(cell_text(row[i]));
      if (std::find(blank_tokens.begin(), blank_tokens.end(), text) == blank_tokens.end()) {
        retained = true;
        break;
      }
    }
    if (retained) keep.push_back(i);
  }
  // When every column is blank the first one stays, so the table is not left without columns.
  if (keep.empty()) keep.push_back(0);
  ReportTable out;
  for (std::size_t i : keep) out.headers.push_back(t.headers[i]);
  for (const auto& row : copied) {
    std::vector<Layout> r;
    // Cells beyond the last header are dropped here, and rows that are too short are filled with
    // empty texts.
    for (std::size_t i : keep) r.push_back(i < row.size() ? row[i] : Layout(""));
    out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorvane::reports
