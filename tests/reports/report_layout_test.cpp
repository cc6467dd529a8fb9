// Report layout: lenient reading of the stored document, enabled columns,
// branding flags and the table filter.
#include <gtest/gtest.h>

#include "reports/report_layout.hpp"

namespace qr = quorvane::reports;
using qr::Layout;

namespace {

// Expects an object of objects, as the layout has it. Only a real JSON true passes, so a text
// "true" or a 1 would count as a failure, and an empty layout passes.
bool all_true(const Layout& l) {
  for (const auto& [k, v] : l.items())
    for (const auto& [c, b] : v.items())
      if (b != true) return false;
  return true;
}

TEST(ReportLayout, DefaultShapeAndOrder) {
  const Layout d = qr::default_report_layout();
  std::vector<std::string> members;
  for (const auto& [k, v] : d.items()) members.push_back(k);
  // Comparing against an ordered list checks the order of the sections as well as their names, so
  // the layout type has to keep insertion order.
  EXPECT_EQ(members, (std::vector<std::string>{"common", "backup", "restore", "test_restore", "migration", "upload",
                                               "decrypt"}));
  EXPECT_EQ(d["backup"].size(), 8u);
  EXPECT_EQ(d["restore"].size(), 11u);
  EXPECT_EQ(d["test_restore"].size(), 9u);
  EXPECT_EQ(d["migration"].size(), 8u);
  EXPECT_EQ(d["upload"].size(), 4u);
  EXPECT_EQ(d["decrypt"].size(), 5u);
  // The dumped text pins the order of the flags, which a comparison of JSON objects by member
  // would not show as plainly.
  EXPECT_EQ(d["common"].dump(),
            R"({"show_logo":true,"show_header_text":true,"show_generated_at":true,"show_retention_footer":true})");
  EXPECT_TRUE(all_true(d));
  // The result is dereferenced without a check, so this form suits only report types that are in
  // the catalogue. The index is the column's position there, starting at 0.
  EXPECT_STREQ((*qr::report_columns("backup"))[1].label, "Backup file");
  EXPECT_STREQ((*qr::report_columns("restore"))[5].label, "File");
}

TEST(ReportLayout, UnusableRawValuesGiveTheDefault) {
  // Valid JSON that is not an object is treated like broken text. The explicit optional selects
  // the overload that parses text; a Layout built from the same characters would be a JSON string
  // value.
  for (const char* text : {"", "   ", "{}", "not json", "[1,2]", "42", "\"text\"", "null"})
    EXPECT_EQ(qr::normalize_report_layout(std::optional<std::string_view>(text)), qr::default_report_layout()) << text;
  EXPECT_EQ(qr::normalize_report_layout(std::optional<std::string_view>{}), qr::default_report_layout());
  for (const Layout& v : {Layout(nullptr), Layout::object(), Layout::array(), Layout(false), Layout(0), Layout(7)})
    EXPECT_EQ(qr::normalize_report_layout(v), qr::default_report_layout()) << v.dump();
}

TEST(ReportLayout, MembersAreReadOneByOne) {
  // One bad member does not spoil the rest. Unknown names are dropped, a section of the wrong type
  // falls back to its defaults, and missing columns are filled in as true. Among the flags, "off"
  // and empty text read as false, while "maybe" and null keep the default.
  auto l = qr::normalize_report_layout(std::optional<std::string_view>(
      R"({"backup":{"database":false,"bogus":false},"restore":"text","extra":1,
          "common":{"show_logo":"off","show_header_text":"","show_generated_at":"maybe","show_retention_footer":null}})"));
  EXPECT_EQ(l["backup"]["database"], false);
  EXPECT_EQ(l["backup"]["file"], true);
  EXPECT_FALSE(l["backup"].contains("bogus"));
  EXPECT_FALSE(l.contains("extra"));
  // The helper walks two levels, so the single section is wrapped in an object to give it that
  // shape.
  EXPECT_TRUE(all_true(Layout{{"r", l["restore"]}}));
  EXPECT_EQ(l["common"]["show_logo"], false);
  EXPECT_EQ(l["common"]["show_header_text"], false);
  EXPECT_EQ(l["common"]["show_generated_at"], true);
  EXPECT_EQ(l["common"]["show_retention_footer"], true);
  // Normalising twice must change nothing, so a stored layout can be passed through again without
  // harm to its settings.
  EXPECT_EQ(qr::normalize_report_layout(l), l);
}

TEST(ReportLayout, AllColumnsOffKeepsTheFirst) {
  Layout raw = {{"backup", Layout::object()}};
  // Taking the keys from the catalogue keeps the case complete when a backup column is added. One
  // forgotten key would default to true and the first-column rule would not apply.
  for (const auto& c : *qr::report_columns("backup")) raw["backup"][c.key] = false;
  const auto l = qr::normalize_report_layout(raw);
  EXPECT_EQ(l["backup"]["database"], true);
  EXPECT_EQ(l["backup"]["file"], false);
  EXPECT_EQ(qr::enabled_column_keys(l, "backup"), (std::vector<std::string>{"database"}));
  // This layout has not been normalised, so enabled_column_keys must read 0 and "no" as off by
  // itself and then apply the same first-column rule.
  Layout upload_off = {{"upload", {{"database", false}, {"file", false}, {"encrypted", 0}, {"status", "no"}}}};
  EXPECT_EQ(qr::enabled_column_keys(upload_off, "upload"), (std::vector<std::string>{"database"}));
  // The type name is trimmed and compared without regard to case. An unknown or absent type gives
  // an empty list and not an error.
  EXPECT_EQ(qr::enabled_column_keys(l, " Backup "), qr::enabled_column_keys(l, "backup"));
  EXPECT_TRUE(qr::enabled_column_keys(l, "hourly").empty());
  EXPECT_TRUE(qr::enabled_column_keys(l, std::nullopt).empty());
}

TEST(ReportLayout, FlagReadingRule) {
  struct Case {
    Layout value;
    bool def, expected;
  };
  // Booleans count as they are and numbers are true unless zero. Text is trimmed, compared without
  // regard to case and must be a known word: the number 2 is true, but the text "2" is not known
  // and yields the default. Blank text is false and does not yield the default, unlike null,
  // arrays and objects.
  const Case cases[] = {
      {nullptr, true, true},       {nullptr, false, false},  {true, false, true},     {false, true, false},
      {0, true, false},            {0.5, false, true},       {2, false, true},        {"2", false, false},
      {"2", true, true},           {"off", true, false},     {"", true, false},       {"   ", true, false},
      {"TRUE ", false, true},      {"Yes", false, true},     {"maybe", true, true},   {"maybe", false, false},
      {Layout::array(), true, true}, {Layout::object(), false, false}, {"0", true, false}, {"on", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(qr::as_bool(c.value, c.def), c.expected) << c.value.dump() << " " << c.def;
}

TEST(ReportLayout, CommonFlags) {
  EXPECT_EQ(qr::common_flags(), qr::default_report_layout()["common"]);
  // A partial section is merged over the defaults: only the named flag changes. A section that is
  // not an object counts as absent.
  EXPECT_EQ(qr::common_flags(Layout{{"common", {{"show_logo", "no"}}}}),
            (Layout{{"show_logo", false}, {"show_header_text", true}, {"show_generated_at", true},
                    {"show_retention_footer", true}}));
  EXPECT_EQ(qr::common_flags(Layout{{"common", Layout::array()}}), qr::default_report_layout()["common"]);
}

// Builds one JSON string per header, the element type that the filter takes.
std::vector<Layout> hdrs(std::initializer_list<const char*> v) {
  std::vector<Layout> out;
  for (const char* s : v) out.emplace_back(s);
  return out;
}

TEST(TableFilter, LayoutSelectsByPosition) {
  // Size and duration are the third and sixth backup columns. The headers below are Polish and
  // match no key, so the right ones can only be removed by position.
  Layout layout = qr::normalize_report_layout(Layout{{"backup", {{"size", false}, {"duration", false}}}});
  const auto headers = hdrs({"Baza", "Plik", "Rozmiar", "Dump", "Kompresja", "Czas", "SQL"});
  const std::vector<Layout> rows = {Layout::array({"db1", "f1", "1 MB", "OK", "40%", "3 s", "2 MB"}),
                                    Layout::array({"db2", "f2", "2 MB", "OK", "41%", "4 s", "3 MB"})};
  const auto t = qr::filter_table_by_layout(" Backup ", headers, rows, layout);
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Baza", "Plik", "Dump", "Kompresja", "SQL"}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(Layout(t.rows[1]).dump(), R"(["db2","f2","OK","41%","3 MB"])");
}

TEST(TableFilter, MissingHeadersShortRowsAndBlankColumns) {
  // Six headers face eight catalogue columns, so the last two have neither a header nor, in the
  // first row, a cell.
  const auto headers = hdrs({"Database", "File", "Size", "Dump", "Compression", "Duration"});
  // Short rows: the seventh column is empty text and dropped as blank...
  std::vector<Layout> rows = {Layout::array({"a", "f", 1, "OK", "-", "1 s"})};
  auto t = qr::filter_table_by_layout("backup", headers, rows);
  // Compression goes too, because its only value is a dash, which counts as blank.
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Database", "File", "Size", "Dump", "Duration"}));
  // ... unless a row has a seventh cell that is not blank; the eighth (the
  // reason column) takes its catalogue label when no header names it.
  rows.push_back(Layout::array({"b", "g", 2, "OK", "—", "2 s", "5 MB", "extra"}));
  t = qr::filter_table_by_layout("backup", headers, rows);
  EXPECT_EQ(t.headers.back(), "Error");
  EXPECT_EQ(t.headers[t.headers.size() - 2], "SQL size");
  // Values keep their JSON type, so the size stays the number 1. The short row is padded with
  // empty text up to the retained columns, and Compression is still missing because the second row
  // has only a dash there as well.
  EXPECT_EQ(Layout(t.rows[0]).dump(), R"(["a","f",1,"OK","1 s","",""])");
  EXPECT_EQ(t.rows[1].size(), 7u);
}

TEST(TableFilter, BlankTokens) {
  const auto headers = hdrs({"A", "B", "C", "D", "E"});
  // A column is dropped only if all its cells are blank. Null, empty text and a single hyphen, en
  // dash, em dash or minus sign count as blank, also with Unicode spaces around them. C stays for
  // the text "0", D for the double hyphen and E for the number 0.
  const std::vector<Layout> rows = {
      Layout::array({"", "", "", "", nullptr}),     Layout::array({"—", "-", "0", "--", "-"}),
      Layout::array({" - ", "\u00a0–\u2003", "−", "–", "-"}), Layout::array({"−", "-", "-", "-", 0}),
  };
  const auto t = qr::filter_table_by_layout("unknown", headers, rows);
  EXPECT_EQ(t.headers, (std::vector<std::string>{"C", "D", "E"}));
  EXPECT_TRUE(t.rows[0][2].is_null());  // a null in a retained column stays null
  EXPECT_EQ(t.rows[3][2], 0);
}

TEST(TableFilter, EdgeShapes) {
  // Every column blank: the first stays.
  auto t = qr::filter_table_by_layout("unknown", hdrs({"A", "B"}), {Layout::array({"-", ""}), Layout(nullptr)});
  EXPECT_EQ(t.headers, (std::vector<std::string>{"A"}));
  EXPECT_EQ(t.rows.size(), 2u);
  // Headers without rows: nothing is dropped.
  t = qr::filter_table_by_layout("upload", hdrs({"D", "F", "E", "S"}), {});
  // With no rows there is no cell to show that a column is in use, so the blank test must not run,
  // or an empty table would lose its headers.
  EXPECT_EQ(t.headers.size(), 4u);
  // All rows empty: only the first enabled column.
  t = qr::filter_table_by_layout("upload", hdrs({"D", "F", "E", "S"}), {Layout(nullptr), Layout::array()});
  EXPECT_EQ(t.headers, (std::vector<std::string>{"D"}));
  // Unknown type without headers: rows come back as copies.
  t = qr::filter_table_by_layout("unknown", {}, {Layout::array({1, 2, 3}), Layout(nullptr)});
  EXPECT_TRUE(t.headers.empty());
  EXPECT_EQ(t.rows[0].size(), 3u);
  EXPECT_TRUE(t.rows[1].empty());
  // Catalogued type without headers: the catalogue labels.
  t = qr::filter_table_by_layout("upload", {}, {Layout::array({"db", "f", "yes", "OK"})});
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Database", "File", "Encrypted", "Status"}));
  // Dropping off: a column of dashes stays.
  t = qr::filter_table_by_layout("upload", hdrs({"D", "F", "E", "S"}), {Layout::array({"db", "-", "-", "OK"})},
                                 nullptr, false);
  EXPECT_EQ(t.headers.size(), 4u);
  // All backup columns false in an unnormalised layout: database remains.
  Layout off = {{"backup", Layout::object()}};
  for (const auto& c : *qr::report_columns("backup")) off["backup"][c.key] = false;
  // The filter receives the layout without normalising it first, so the rule that keeps the first
  // column has to hold inside the filter as well.
  t = qr::filter_table_by_layout("backup", hdrs({"Database"}), {Layout::array({"x"})}, off);
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Database"}));
}

}  // namespace
