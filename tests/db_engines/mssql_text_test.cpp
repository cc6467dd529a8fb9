// SQL Server text helpers: literals, column types, INSERT sizing, batch and
// statement splitting, date repair, error previews, the date-time-offset
// converter, import mode and sqlcmd location, connection strings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "db_engines/mssql.hpp"

namespace {

namespace qe = quorvane::db_engines;
namespace odbc = quorvane::db_engines::odbc;
using qe::MssqlAdapter;
using odbc::Value;

// The offset is in minutes east of UTC, so 120 stands for +02:00 and -330 for -05:30. Leaving it
// out means the value carries no zone at all, which the typed literal cases treat differently from
// an offset of zero.
odbc::Timestamp ts(int y, int mo, int d, int h, int mi, int s, int us = 0, std::optional<int> off = std::nullopt) {
  return odbc::Timestamp{y, mo, d, h, mi, s, us, off};
}

TEST(MssqlLiterals, UntypedRules) {
  struct Case {
    Value v;
    std::string out;
  } cases[] = {
      {odbc::Null{}, "NULL"},
      {true, "1"},
      {false, "0"},
      {std::int64_t{42}, "42"},
      {std::int64_t{-7}, "-7"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {1e16, "1e+16"},
      {0.00000015, "1.5e-07"},
      {ts(2024, 3, 5, 7, 8, 9, 123456), "'2024-03-05T07:08:09.123456'"},
      {ts(2024, 3, 5, 7, 8, 9, 0, 120), "'2024-03-05T07:08:09+02:00'"},
      {odbc::Date{2024, 3, 5}, "'2024-03-05'"},
      {odbc::TimeOfDay{7, 8, 9, 0}, "'07:08:09'"},
      {odbc::TimeOfDay{7, 8, 9, 5}, "'07:08:09.000005'"},
      {odbc::Bytes{0x01, 0xAB}, "0x01ab"},
      {odbc::Bytes{}, "0x"},
      {std::string("O'Brien"), "N'O''Brien'"},
      {std::string(""), "N''"},
      {odbc::Decimal{"12.50"}, "N'12.50'"},
      {std::string("tab\there"), "N'tab\there'"},
  };
  for (const auto& c : cases) EXPECT_EQ(MssqlAdapter::sql_literal(c.v), c.out) << c.out;
}

// A raw line break would let part of a value begin a new line, where GO reads as a batch separator
// and USE as a database switch. The text is therefore cut at each CR or LF and the pieces are
// joined with NCHAR calls. Empty pieces are left out, so a text that starts with a break starts
// with NCHAR(10).
TEST(MssqlLiterals, LineBreaksNeverStandRawInALiteral) {
  EXPECT_EQ(MssqlAdapter::sql_literal(std::string("a\nGO\nb")), "N'a'+NCHAR(10)+N'GO'+NCHAR(10)+N'b'");
  EXPECT_EQ(MssqlAdapter::sql_literal(std::string("x\r\nuse [y];")), "N'x'+NCHAR(13)+NCHAR(10)+N'use [y];'");
  EXPECT_EQ(MssqlAdapter::sql_literal(std::string("\nit's")), "NCHAR(10)+N'it''s'");
  // Above 4,000 characters the first piece is cast so that nothing is cut.
  std::string big(4100, 'x');
  // The break at index 10 leaves a first piece of ten characters, short enough to see the whole
  // cast in the expected prefix. Without an nvarchar(max) operand, SQL Server would cap the
  // concatenated result at 4,000 characters.
  big[10] = '\n';
  const std::string lit = MssqlAdapter::sql_literal(big);
  // Calling rfind with position 0 can match only at the start, so a result of 0 means the literal
  // begins with this text.
  EXPECT_EQ(lit.rfind("CAST(N'xxxxxxxxxx' AS nvarchar(max))+NCHAR(10)+N'x", 0), 0u) << lit.substr(0, 60);
  std::string small(3999, 'y');
  // The text stays 3,999 characters long and its first piece is empty, so the literal must open
  // with NCHAR(10) and carry no cast.
  small[0] = '\n';
  EXPECT_EQ(MssqlAdapter::sql_literal(small).rfind("NCHAR(10)+N'y", 0), 0u);
}

// The cast is decided by the length the server counts, UTF-16 code units: a
// character outside the Basic Multilingual Plane counts two.
TEST(MssqlLiterals, TheCastCountsUtf16Units) {
  const auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string emoji = "\U0001F600";  // two units
  // The units field counts the whole text including the line break, which adds one to the two
  // pieces.
  struct Case {
    const char* name;
    std::string first, rest;  // the text is first + "\n" + rest
    std::size_t units;
    bool cast;
  };
  // The rows sit on both sides of the limit and separate the possible ways of counting. 1,900
  // emoji twice plus the break are only 3,801 code points but 7,601 units, so the cast is needed.
  // 1,999 emoji, the break and an x are nearly 8,000 UTF-8 bytes but exactly 4,000 units, so it is
  // not.
  const Case cases[] = {
      {"1,900 emoji, a line break, 1,900 emoji", repeat(emoji, 1900), repeat(emoji, 1900), 7601, true},
      {"3,999 units", repeat(emoji, 1999), "", 3999, false},
      {"4,000 units", repeat(emoji, 1999), "x", 4000, false},
      {"4,001 units", repeat(emoji, 2000), "", 4001, true},
      {"4,001 units, the emoji after the break", "a", repeat(emoji, 1999) + "z", 4001, true},
      {"4,000 BMP characters", std::string(2000, 'b'), std::string(1999, 'c'), 4000, false},
      {"4,001 BMP characters", "\u017C\u00F3\u0142w", std::string(3996, 'c'), 4001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.first + "\n" + c.rest;
    EXPECT_EQ(qe::detail::utf16_units(text), c.units);
    // The expected literal is rebuilt from the rule instead of being spelled out. Only the first
    // piece is wrapped in the cast, since one nvarchar(max) operand at the left makes the whole
    // chain nvarchar(max).
    std::string expected = "N'" + c.first + "'";
    if (c.cast) expected = "CAST(" + expected + " AS nvarchar(max))";
    expected += "+NCHAR(10)";
    // A text that ends in the break must not gain an empty N'' piece after NCHAR(10).
    if (!c.rest.empty()) expected += "+N'" + c.rest + "'";
    EXPECT_EQ(MssqlAdapter::sql_literal(text), expected);
  }
}

// The column type chooses the CONVERT target and style: 23 for a plain date, 126 for ISO form with
// a T, 127 when a zone follows. Names match in any case but must match whole, so datetime2(7) and
// sql_variant fall back to the untyped literal. A Date or TimeOfDay value keeps its own type
// whatever the column says, as with the Date sent to datetime2.
TEST(MssqlLiterals, TypedWorkedExamples) {
  // This value has microseconds and no zone. For datetime they are cut, not rounded, to three
  // digits, so 123456 becomes .123 and 999999 becomes .999. For datetimeoffset the missing zone is
  // written as +00:00, while a zone on a value meant for datetime2 is dropped without shifting the
  // clock time.
  const auto us = ts(2024, 3, 5, 7, 8, 9, 123456);
  // For string values the blank between date and time becomes a T, except for a date column or
  // text such as 'Sat 05 Mar' that does not look like a date. Placeholders are compared after
  // trimming and as a whole: '  NULL ' gives NULL, but 'NULL value' is passed on as text. The
  // integer 0 also gives NULL for a date, while 7 is converted as '7'.
  struct Case {
    Value v;
    std::string dt, out;
  } cases[] = {
      {us, "date", "CONVERT(date, '2024-03-05', 23)"},
      {us, "datetime", "CONVERT(datetime, '2024-03-05T07:08:09.123', 126)"},
      // datetime2 and time keep their microseconds.
      {us, "DATETIME2", "CONVERT(datetime2, '2024-03-05T07:08:09.123456', 126)"},
      {us, "time", "CONVERT(time, '2024-03-05T07:08:09.123456', 126)"},
      {ts(2024, 3, 5, 7, 8, 9), "smalldatetime", "CONVERT(smalldatetime, '2024-03-05T07:08:09', 126)"},
      {ts(2024, 3, 5, 7, 8, 9, 500), "datetime2", "CONVERT(datetime2, '2024-03-05T07:08:09.000500', 126)"},
      {ts(2024, 3, 5, 7, 8, 9, 500), "datetime", "CONVERT(datetime, '2024-03-05T07:08:09.000', 126)"},
      {ts(2024, 3, 5, 7, 8, 9, 999999), "datetime", "CONVERT(datetime, '2024-03-05T07:08:09.999', 126)"},
      {ts(2024, 3, 5, 7, 8, 9, 123456, 120), "datetimeoffset",
       "CONVERT(datetimeoffset, '2024-03-05T07:08:09.123456+02:00', 127)"},
      {ts(2024, 3, 5, 7, 8, 9, 0, -330), "datetimeoffset", "CONVERT(datetimeoffset, '2024-03-05T07:08:09-05:30', 127)"},
      {us, "datetimeoffset", "CONVERT(datetimeoffset, '2024-03-05T07:08:09.123456+00:00', 127)"},
      {ts(2024, 3, 5, 7, 8, 9, 123456, 120), "datetime2", "CONVERT(datetime2, '2024-03-05T07:08:09.123456', 126)"},
      {odbc::Date{2024, 3, 5}, "datetime2", "CONVERT(date, '2024-03-05', 23)"},
      {odbc::TimeOfDay{7, 8, 9, 0}, "datetime", "CONVERT(time, '07:08:09', 126)"},
      {odbc::TimeOfDay{7, 8, 9, 120000}, "time", "CONVERT(time, '07:08:09.120000', 126)"},
      {std::string("2024-03-05 07:08:09"), "datetime2", "CONVERT(datetime2, '2024-03-05T07:08:09', 126)"},
      {std::string("2024-03-05 07:08:09"), "date", "CONVERT(date, '2024-03-05 07:08:09', 23)"},
      {std::string("  2024-03-05 "), "date", "CONVERT(date, '2024-03-05', 23)"},
      {std::string("2024-03-05 07:08:09 +02:00"), "datetimeoffset",
       "CONVERT(datetimeoffset, '2024-03-05T07:08:09 +02:00', 127)"},
      {std::string("05.03.2024 07:08"), "datetime", "CONVERT(datetime, '05.03.2024T07:08', 126)"},
      {std::string("Sat 05 Mar"), "datetime", "CONVERT(datetime, 'Sat 05 Mar', 126)"},
      {std::string("it's"), "date", "CONVERT(date, 'it''s', 23)"},
      {std::string("N/D"), "date", "NULL"},
      {std::string("  NULL "), "datetime", "NULL"},
      {std::string("0000-00-00 00:00:00"), "datetime2", "NULL"},
      {std::string(""), "time", "NULL"},
      {std::string("   "), "smalldatetime", "NULL"},
      {std::string("NULL value"), "date", "CONVERT(date, 'NULL value', 23)"},
      {std::string("0000-00-00T00:00:00"), "datetime2", "CONVERT(datetime2, '0000-00-00T00:00:00', 126)"},
      {std::int64_t{0}, "date", "NULL"},
      {std::int64_t{7}, "date", "CONVERT(date, '7', 23)"},
      {us, "sql_variant", "'2024-03-05T07:08:09.123456'"},
      {us, "datetime2(7)", "'2024-03-05T07:08:09.123456'"},
      {std::string("O'Brien"), "nvarchar", "N'O''Brien'"},
      {odbc::Null{}, "datetime", "NULL"},
      {odbc::Null{}, "int", "NULL"},
      {std::int64_t{1}, "int", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(MssqlAdapter::sql_literal_typed(c.v, c.dt), c.out) << c.dt << " " << c.out;
}

using qe::ColumnRow;
// The argument order follows ColumnRow after the column name: type, nullable, length, precision,
// scale, identity. Whatever a case leaves out is Null, which the code under test must tell apart
// from a zero.
ColumnRow row(Value type, Value nullable, Value len = odbc::Null{}, Value prec = odbc::Null{},
              Value scale = odbc::Null{}, Value ident = odbc::Null{}) {
  return {std::string("c"), type, nullable, len, prec, scale, ident};
}

TEST(MssqlColumns, TypeText) {
  using I = std::int64_t;
  // Null and zero differ by type. A missing scale leaves datetime2 bare, but a scale of 0 is
  // written as datetime2(0). For numeric, a precision of 0 is treated like a missing one and
  // becomes 18. A character type with length -1 or no length becomes (max). A Null nullable flag
  // yields NULL, whereas an unknown word such as "maybe" yields NOT NULL.
  struct Case {
    ColumnRow r;
    std::string out;
  } cases[] = {
      {row(std::string("NVARCHAR"), std::string("YES"), I{-1}), "nvarchar(max) NULL"},
      {row(std::string("varchar"), std::string("NO")), "varchar(max) NOT NULL"},
      {row(std::string("nchar"), std::string("NO"), I{10}), "nchar(10) NOT NULL"},
      {row(std::string("decimal"), std::string("NO"), odbc::Null{}, I{18}, I{2}), "decimal(18,2) NOT NULL"},
      {row(std::string("decimal"), std::string("YES")), "decimal(18,0) NULL"},
      {row(std::string("numeric"), std::string("YES"), odbc::Null{}, I{0}, I{3}), "numeric(18,3) NULL"},
      {row(std::string("datetime2"), std::string("YES"), odbc::Null{}, odbc::Null{}, I{0}), "datetime2(0) NULL"},
      {row(std::string("datetime2"), std::string("YES")), "datetime2 NULL"},
      {row(std::string("time"), std::string("NO"), odbc::Null{}, odbc::Null{}, I{3}), "time(3) NOT NULL"},
      {row(std::string("int"), std::string("NO"), odbc::Null{}, odbc::Null{}, odbc::Null{}, I{1}),
       "int IDENTITY(1,1) NOT NULL"},
      {row(std::string("int"), odbc::Null{}, odbc::Null{}, odbc::Null{}, odbc::Null{}, I{0}), "int NULL"},
      {row(std::string("bit"), std::string("maybe")), "bit NOT NULL"},
      {row(odbc::Null{}, std::string("YES")), " NULL"},
      {row(std::string("timestamp"), std::string("NO")), "timestamp NOT NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(MssqlAdapter::column_type_sql(c.r), c.out);
}

// Wider tables get fewer rows in one INSERT, and the pairs 40 and 39, 20 and 19 pin the edges of
// each step. A column of unbounded size overrides the column count and forces a single row.
TEST(MssqlColumns, RowsPerInsert) {
  // Only the first column takes the given type and the others stay int, so a result of 1 shows
  // that one large column is enough.
  auto cols = [](int n, const std::string& type = "int", Value len = odbc::Null{}) {
    std::vector<ColumnRow> v(static_cast<std::size_t>(n), row(std::string("int"), std::string("NO")));
    // With n equal to 0 the vector is empty and v[0] must not be touched.
    if (n > 0) v[0] = row(std::string(type), std::string("YES"), len);
    return v;
  };
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(60, "xml")), 1);
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(60)), 10);
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(40)), 10);
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(39)), 25);
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(20)), 25);
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(19)), 50);
  EXPECT_EQ(qe::mssql_rows_per_insert({}), 50);
  // The same type with a length of 50 keeps the full 50 rows; the next case changes only the
  // length to -1 and drops to 1.
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(3, "nvarchar", std::int64_t{50})), 50);
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(3, "nvarchar", std::int64_t{-1})), 1);
  EXPECT_EQ(qe::mssql_rows_per_insert(cols(3, "varbinary")), 1);
  EXPECT_EQ(qe::mssql_rows_per_insert({ColumnRow{std::string("c"), std::string("varchar")}}), 1);
}

// A separator is a line holding only GO, in any case and with blanks around it, so GO 5 stays in
// the batch as text. Batches are trimmed, empty ones are dropped, and every kind of line end used
// in the cases comes out as a plain \n.
TEST(MssqlSplit, GoBatches) {
  using V = std::vector<std::string>;
  // With skip_use set, a line goes only if USE is followed by a space and the line starts outside
  // a literal, comment or bracketed name. The quote in "-- 'x" belongs to the comment and opens no
  // literal, so the USE [y] line after it is still removed. In the last row the literals are split
  // because a hex escape would otherwise swallow the letter d or e that follows it.
  struct Case {
    std::string in;
    bool skip_use;
    V out;
  } cases[] = {
      {"", false, {}},
      {"GO\n  go \n\n", false, {}},
      {"SELECT 1\nGO\nSELECT 2\nGO\nGO\n", false, {"SELECT 1", "SELECT 2"}},
      {"a\n\tGo\nb\nGO 5\nc", false, {"a", "b\nGO 5\nc"}},
      {"a\r\nb\r\nGO\r\nc\rd", false, {"a\nb", "c\nd"}},
      {"  x\n    indented\n  ", false, {"x\n    indented"}},
      {"SET NOCOUNT ON;\n  use [Sales];\nGO\nUSE [x]\nGO\nUSE\tx\nUSE\nUSER_NAME()", true,
       {"SET NOCOUNT ON;", "USE\tx\nUSE\nUSER_NAME()"}},
      {"USE [a];\nSELECT 1", false, {"USE [a];\nSELECT 1"}},
      // A line that begins inside a literal or comment is data, not a USE line.
      {"INSERT INTO t VALUES (N'first\nuse [other];\nlast');\n/* note\nUSE x\n*/\n-- 'x\nUSE [y];", true,
       {"INSERT INTO t VALUES (N'first\nuse [other];\nlast');\n/* note\nUSE x\n*/\n-- 'x"}},
      {"SELECT [a\nuse b]\nGO", true, {"SELECT [a\nuse b]"}},
      {"a\vb\fc\x1d" "d\xc2\x85" "e\xe2\x80\xa8" "f", false, {"a\nb\nc\nd\ne\nf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qe::split_go_batches(c.in, c.skip_use), c.out) << c.in;
}

// A semicolon splits only outside quotes, and a doubled quote keeps the literal open, so
// N'it''s;x' stays whole. An unclosed quote keeps all the remaining text in one statement.
// Comments get no special treatment: the apostrophe in "-- it's" opens a literal that runs to the
// quote after C.
TEST(MssqlSplit, Statements) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {";;  ; \n", {}},
      {"A; B", {"A", "B"}},
      {"INSERT 'a;b'; X", {"INSERT 'a;b'", "X"}},
      {"N'it''s;x'; Y", {"N'it''s;x'", "Y"}},
      {"'' ; Z", {"''", "Z"}},
      {"A 'open; B; C", {"A 'open; B; C"}},
      {"  line1\nline2 ;", {"line1\nline2"}},
      {"-- it's; a\nB; C'", {"-- it's; a\nB; C'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MssqlAdapter::split_sql_statements_safe(c.in), c.out) << c.in;
}

// Literals are rewritten in place within the surrounding SQL. Missing seconds are filled with 00
// and a fraction is cut to three digits, so .1234567 becomes .123. Dotted and slashed dates are
// read day first, which turns 05/06/2021 into 2021-06-05.
TEST(MssqlDateRepair, Normalize) {
  // A rewritten literal loses its upper-case N, while a lower-case n is left standing before the
  // quote. A date alone gains T00:00:00 in the dotted and slashed forms but not in the dashed one.
  // Near misses stay untouched, among them two blanks before the time, eight fraction digits and a
  // one-digit day.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"N'2024-01-02 03:04:05'", "'2024-01-02T03:04:05'"},
      {"'2024-01-02 03:04:05.1234567'", "'2024-01-02T03:04:05.123'"},
      {"n'2024-01-02 03:04:05'", "n'2024-01-02T03:04:05'"},
      {"'2024-01-02 03:04'", "'2024-01-02T03:04:00'"},
      {"N'2024-01-02 03:04.5'", "'2024-01-02T03:04:00.5'"},
      {"'31.12.2020'", "'2020-12-31T00:00:00'"},
      {"N'31.12.2020 23:59'", "'2020-12-31T23:59:00'"},
      {"'31.12.2020T23:59:58.1234'", "'2020-12-31T23:59:58.123'"},
      {"'31.12.2020t23:59:58'", "'31.12.2020t23:59:58'"},
      {"'05/06/2021'", "'2021-06-05T00:00:00'"},
      {"'05/06/2021 07:08:09'", "'2021-06-05T07:08:09'"},
      {"'31-12-2020'", "'2020-12-31'"},
      {"'31-12-2020 23:59'", "'2020-12-31T23:59:00'"},
      {"'31-12-2020 23:59:58.5'", "'2020-12-31T23:59:58.5'"},
      {"CONVERT(datetime2, '2024-01-02 03:04:05', 126)", "CONVERT(datetime2, '2024-01-02T03:04:05', 126)"},
      {"CONVERT(date, '2024-01-02 03:04:05', 23)", "CONVERT(date, '2024-01-02T03:04:05', 23)"},
      {"'2024-01-02'", "'2024-01-02'"},
      {"'2024-01-02  03:04:05'", "'2024-01-02  03:04:05'"},
      {"'2024-01-02 03:04:05.12345678'", "'2024-01-02 03:04:05.12345678'"},
      {"'12/31/2020'", "'2020-31-12T00:00:00'"},
      {"'1.12.2020'", "'1.12.2020'"},
      {"", ""},
      {"(1, N'2024-01-02 03:04', '05/06/2021')", "(1, '2024-01-02T03:04:00', '2021-06-05T00:00:00')"},
  };
  for (const auto& c : cases) EXPECT_EQ(MssqlAdapter::normalize_datetime_literals_in_sql(c.in), c.out) << c.in;
}

// When CONVERT targets a date type the whole call becomes NULL, but for varchar only the literal
// inside it is replaced. A zero date counts only if its time is also zero, so '0000-00-00
// 12:00:00' stays.
TEST(MssqlDateRepair, Nullify) {
  // The rows with doubled quotes guard against reading the '' inside N'It''s' or '''' as an empty
  // literal, which would put NULL in the middle of a string and break the statement.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"CONVERT(date, '', 23)", "NULL"},
      {"CONVERT(datetime2, N'  ', 126)", "NULL"},
      {"convert(DATETIME,'0000-00-00 00:00:00',126)", "NULL"},
      {"CONVERT(datetime2, '0000-00-00T00:00:00.000', 126)", "NULL"},
      {"N'' and n'' and '   '", "NULL and NULL and NULL"},
      {"'0000-00-00' and N'0000-00-00 00:00' and N'0000-00-00 00:00:00.5'", "NULL and NULL and NULL"},
      {"(1, N'', '0000-00-00', N'x')", "(1, NULL, NULL, N'x')"},
      {"CONVERT(varchar, '', 23)", "CONVERT(varchar, NULL, 23)"},
      {"N'It''s'", "N'It''s'"},
      {"N'O''Brien', ''''", "N'O''Brien', ''''"},
      {"N'say 0000-00-00'", "N'say 0000-00-00'"},
      {"'0000-00-00 12:00:00'", "'0000-00-00 12:00:00'"},
      {"'0'", "'0'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MssqlAdapter::nullify_bad_date_literals_in_sql(c.in), c.out) << c.in;
}

TEST(MssqlErrors, PreviewAndTransient) {
  EXPECT_EQ(qe::safe_err_preview(std::string(400, 'a')), std::string(400, 'a'));
  // The ellipsis counts towards the default limit of 400, so one character too many leaves 399
  // plus the ellipsis.
  EXPECT_EQ(qe::safe_err_preview(std::string(401, 'a')), std::string(399, 'a') + "…");
  EXPECT_EQ(qe::safe_err_preview("  a\n\tb   c\r\n"), "a b c");
  // The limit counts characters, not bytes. Each of these letters takes two bytes in UTF-8, so a
  // cut by bytes could split one in half.
  EXPECT_EQ(qe::safe_err_preview("ąąąą", 3), "ąą…");
  EXPECT_EQ(qe::safe_err_preview("", 10), "");
  EXPECT_EQ(qe::safe_err_preview("ab", 1), "…");
  // Even with a limit of 0, text that had to be cut leaves the ellipsis behind, while empty text
  // stays empty.
  EXPECT_EQ(qe::safe_err_preview("ab", 0), "…");
  // The check works on the message text, by SQLSTATE or by phrase and without regard to case. Lost
  // links and timeouts count as transient, including a driver message in Polish. Syntax and key
  // errors would fail again on a retry, so they do not.
  struct Case {
    std::string text;
    bool transient;
  } cases[] = {
      {"[08S01] link failure (0)", true},
      {"Communication LINK failure", true},
      {"tcp provider: error", true},
      {"błąd łącza komunikacyjnego", true},
      {"[HYT00] Timeout expired (0)", true},
      {"[42000] Incorrect syntax near 'x'. (102)", false},
      {"[23000] Violation of PRIMARY KEY constraint (2627)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qe::is_transient_odbc_error(c.text), c.transient) << c.text;
}

// Packs the 20 bytes in which the SQL Server ODBC driver returns a datetimeoffset: six 16-bit
// fields, a 32-bit fraction in nanoseconds, then zone hours and minutes as 16-bit fields. That is
// 12 + 4 + 4 bytes. A size other than 20 cuts or zero-pads the result to make malformed input.
odbc::Bytes dto(int y, int mo, int d, int h, int mi, int s, std::uint32_t frac, int zh, int zm,
                std::size_t size = 20) {
  odbc::Bytes b;
  // Writes the low byte first. Masking also gives negative zone values their two's complement
  // bytes, so -5 becomes FB FF.
  auto put16 = [&](int v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  };
  put16(y), put16(mo), put16(d), put16(h), put16(mi), put16(s);
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>((frac >> (8 * k)) & 0xFF));
  put16(zh), put16(zm);
  b.resize(size);
  return b;
}

TEST(MssqlConverter, DateTimeOffset) {
  // The fraction of 123456700 nanoseconds becomes 123456 microseconds, losing the last 700, and
  // the zone 5:30 becomes 5 * 60 + 30 = 330 minutes.
  auto v = qe::mssql_datetimeoffset_converter(dto(2024, 3, 1, 12, 34, 56, 123456700, 5, 30));
  EXPECT_EQ(std::get<odbc::Timestamp>(v), ts(2024, 3, 1, 12, 34, 56, 123456, 330));
  // In a negative zone both hours and minutes carry the sign, so the sum is -300 - 30 = -330.
  EXPECT_EQ(std::get<odbc::Timestamp>(qe::mssql_datetimeoffset_converter(dto(2024, 3, 1, 0, 0, 0, 0, -5, -30)))
                .offset_minutes,
            -330);
  EXPECT_EQ(std::get<odbc::Timestamp>(qe::mssql_datetimeoffset_converter(dto(2024, 3, 1, 0, 0, 0, 0, 0, 0)))
                .offset_minutes,
            0);
  // One byte short and one byte too long both throw, so the length must be exact before any field
  // is read.
  EXPECT_THROW(qe::mssql_datetimeoffset_converter(dto(2024, 3, 1, 0, 0, 0, 0, 0, 0, 19)),
               quorvane::core::InvalidValueError);
  EXPECT_THROW(qe::mssql_datetimeoffset_converter(dto(2024, 3, 1, 0, 0, 0, 0, 0, 0, 21)),
               quorvane::core::InvalidValueError);
  // Fields of a buffer with the right length are still checked for range: month 13 and a zone of
  // 24 hours are refused.
  EXPECT_THROW(qe::mssql_datetimeoffset_converter(dto(2024, 13, 1, 0, 0, 0, 0, 0, 0)),
               quorvane::core::InvalidValueError);
  EXPECT_THROW(qe::mssql_datetimeoffset_converter(dto(2024, 1, 1, 0, 0, 0, 0, 24, 0)),
               quorvane::core::InvalidValueError);
  // Anything that is not a byte buffer passes through unchanged, so Null, text and a Timestamp
  // that is already decoded come back as they went in.
  EXPECT_TRUE(odbc::is_null(qe::mssql_datetimeoffset_converter(odbc::Null{})));
  EXPECT_EQ(qe::mssql_datetimeoffset_converter(std::string("x")), Value(std::string("x")));
  EXPECT_EQ(qe::mssql_datetimeoffset_converter(ts(2020, 1, 1, 0, 0, 0)), Value(ts(2020, 1, 1, 0, 0, 0)));
}

TEST(MssqlQuoting, IdentifiersAndLiterals) {
  EXPECT_EQ(MssqlAdapter::q_ident(""), "[]");
  // Only the closing bracket is doubled, as it alone could end the quoted name early.
  EXPECT_EQ(MssqlAdapter::q_ident("a]b"), "[a]]b]");
  EXPECT_EQ(MssqlAdapter::sql_escape(""), "");
  EXPECT_EQ(MssqlAdapter::sql_escape("plain"), "plain");
  // sql_escape doubles the quotes but adds none around the text; the caller supplies those.
  EXPECT_EQ(MssqlAdapter::sql_escape("O'Brien"), "O''Brien");
}

// Sets or clears an environment variable for one scope and puts the former state back on leaving
// it, even when a fatal assertion returns early. The environment belongs to the whole process, so
// a change is visible to all code that runs meanwhile.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may not survive a
    // later setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string and no value are different here: the first sets the variable to nothing, the
    // second removes it.
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object. String literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MssqlImportMode, FromEnvironment) {
  // The setting is trimmed, lower-cased and has its underscores turned into hyphens before it is
  // compared. AUTO_FALLBACK thus matches auto-fallback, while py_odbc becomes py-odbc, which is no
  // known mode and falls back to auto like any other unknown word.
  struct Case {
    std::optional<std::string> env;
    std::string mode;
  } cases[] = {
      {std::nullopt, "auto"}, {"", "auto"},          {"   ", "auto"},     {" SqlCmd ", "sqlcmd"},
      {"PYODBC", "pyodbc"},   {"AUTO_FALLBACK", "auto-fallback"},       {"auto_fallback", "auto-fallback"},
      {"odbc", "auto"},       {"py_odbc", "auto"},    {"none", "auto"},
  };
  for (const auto& c : cases) {
    EnvVar v("QUORV_MSSQL_IMPORT", c.env);
    EXPECT_EQ(qe::mssql_import_mode(), c.mode) << c.env.value_or("<unset>");
  }
}

TEST(MssqlImportMode, SqlcmdOnPathWins) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("qv_mssql_path_" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  // A directory named sqlcmd sits earlier on the PATH than the real file, so the lookup must
  // accept only regular files and go on past it.
  fs::create_directories(dir / "dironly" / "sqlcmd");
  {
    // The stream is a temporary that closes at the end of the statement, so the file exists in
    // full before its permissions are changed.
    std::ofstream(dir / "bin" / "sqlcmd") << "#!/bin/sh\n";
  }
  fs::permissions(dir / "bin" / "sqlcmd", fs::perms::owner_all);
  {
    EnvVar p("PATH", (dir / "dironly").string() + ":" + (dir / "bin").string());
    EXPECT_EQ(qe::resolve_sqlcmd(), (dir / "bin" / "sqlcmd").string());
  }
  {
    // Not executable on PATH: not taken (the fixed paths do not exist here).
    fs::permissions(dir / "bin" / "sqlcmd", fs::perms::owner_read);
    EnvVar p("PATH", (dir / "bin").string());
    // Where one of the fixed install paths does exist, the lookup may rightly return it, so the
    // empty result is expected only when both are absent.
    if (!fs::exists("/opt/mssql-tools18/bin/sqlcmd") && !fs::exists("/opt/mssql-tools/bin/sqlcmd")) {
      EXPECT_EQ(qe::resolve_sqlcmd(), std::nullopt);
    }
  }
  fs::remove_all(dir);
}

TEST(MssqlConnect, ServerCandidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qe::mssql_server_candidates("", "", "", false), (V{"tcp:127.0.0.1,1433", "127.0.0.1,1433", "127.0.0.1"}));
  // With the last argument true, only the two forms that carry the port remain.
  EXPECT_EQ(qe::mssql_server_candidates("  ", "1500", "", true), (V{"tcp:127.0.0.1,1500", "127.0.0.1,1500"}));
  EXPECT_EQ(qe::mssql_server_candidates("db", "1433", " SQLEXPRESS ", false),
            (V{"tcp:db,1433", "db,1433", "db\\SQLEXPRESS", "db"}));
  // A port that is not a number throws instead of quietly becoming the default.
  EXPECT_THROW(qe::mssql_server_candidates("db", "14x", "", false), quorvane::core::InvalidValueError);
}

TEST(MssqlConnect, DriverCandidates) {
  using V = std::vector<std::string>;
  // The preferred driver comes first, then the usual names whether installed or not, then other
  // installed SQL Server drivers, each once. FreeTDS is installed here but is not added to the
  // list.
  EXPECT_EQ(qe::detail::mssql_driver_candidates(
                "ODBC Driver 18 for SQL Server",
                {"ODBC Driver 18 for SQL Server", "ODBC Driver 13 for SQL Server", "FreeTDS"}, false),
            (V{"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server", "SQL Server",
               "ODBC Driver 13 for SQL Server"}));
  EXPECT_EQ(qe::detail::mssql_driver_candidates("ODBC Driver 17 for SQL Server", {}, false),
            (V{"ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server", "SQL Server"}));
  // With the last argument true there are no alternatives, only the chosen driver.
  EXPECT_EQ(qe::detail::mssql_driver_candidates("FreeTDS", {"FreeTDS"}, true), (V{"FreeTDS"}));
  // A Microsoft driver wins over FreeTDS even when it is listed later, and FreeTDS is taken only
  // when no such driver is there.
  EXPECT_EQ(qe::detail::mssql_default_driver({"FreeTDS", "ODBC Driver 18 for SQL Server"}),
            "ODBC Driver 18 for SQL Server");
  EXPECT_EQ(qe::detail::mssql_default_driver({"PostgreSQL Unicode", "FreeTDS"}), "FreeTDS");
  EXPECT_EQ(qe::detail::mssql_default_driver({}), "ODBC Driver 18 for SQL Server");
}

TEST(MssqlConnect, ConnectionStrings) {
  using qe::detail::mssql_connection_string;
  const std::string d18 = "ODBC Driver 18 for SQL Server";
  EXPECT_EQ(mssql_connection_string(d18, "tcp:127.0.0.1,1433", "127.0.0.1", 1433, "", "sa", "", std::nullopt),
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=tcp:127.0.0.1,1433;UID=sa;PWD=;"
            "TrustServerCertificate=yes;Encrypt=yes;");
  // A semicolon in a value would end it early, so the value goes in braces and a closing brace
  // inside is doubled: p;w}d becomes {p;w}}d}. Plain values such as sa stay bare.
  EXPECT_EQ(mssql_connection_string(d18, "h,1", "h", 1, "", "u;x", "p;w}d", std::string("master")),
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=h,1;UID={u;x};PWD={p;w}}d};DATABASE=master;"
            "TrustServerCertificate=yes;Encrypt=yes;");
  // A leading blank also calls for braces, since it could be lost otherwise. The older "SQL
  // Server" driver gets no encryption or certificate attributes.
  EXPECT_EQ(mssql_connection_string("SQL Server", "h", "h", 1433, "", "sa", " pw", std::nullopt),
            "DRIVER={SQL Server};SERVER=h;UID=sa;PWD={ pw};");
  EXPECT_EQ(mssql_connection_string("My}Driver", "h", "h", 1433, "", "sa", "", std::nullopt),
            "DRIVER={My}}Driver};SERVER=h;UID=sa;PWD=;");
  // FreeTDS: host and port as attributes for both port forms, TDS 7.4 with
  // encryption required.
  const std::string tds = "DRIVER={FreeTDS};Server=db;Port=1500;UID=sa;PWD=x;DATABASE=Sales;"
                          "TDS_Version=7.4;Encryption=require;";
  EXPECT_EQ(mssql_connection_string("FreeTDS", "tcp:db,1500", "db", 1500, "", "sa", "x", std::string("Sales")), tds);
  EXPECT_EQ(mssql_connection_string("FreeTDS", "db,1500", "db", 1500, "", "sa", "x", std::string("Sales")), tds);
  // With a named instance the Port attribute is left out although 1500 is passed in, because the
  // instance name decides the port. The bare host in the next case omits it too.
  EXPECT_EQ(mssql_connection_string("FreeTDS", "db\\INST", "db", 1500, "INST", "sa", "x", std::nullopt),
            "DRIVER={FreeTDS};Server=db\\INST;UID=sa;PWD=x;TDS_Version=7.4;Encryption=require;");
  EXPECT_EQ(mssql_connection_string("FreeTDS", "db", "db", 1500, "", "sa", "x", std::nullopt),
            "DRIVER={FreeTDS};Server=db;UID=sa;PWD=x;TDS_Version=7.4;Encryption=require;");
}

TEST(MssqlUseStrip, FileCopyKeepsLiteralLines) {
  namespace fs = std::filesystem;
  const fs::path src = fs::temp_directory_path() / ("qv_mssql_strip_src_" + std::to_string(::getpid()) + ".sql");
  const fs::path dst = fs::temp_directory_path() / ("qv_mssql_strip_dst_" + std::to_string(::getpid()) + ".sql");
  {
    // Binary mode keeps the \r\n exactly as written, so the later comparison shows that the copy
    // changes it to \n.
    std::ofstream(src, std::ios::binary) << "SET NOCOUNT ON;\r\nUSE [Sales];\nINSERT INTO t VALUES (N'a\nuse [b];\n');\n"
                                            "  Use master\nUSE\tx\n-- USE x\n";
  }
  EXPECT_TRUE(MssqlAdapter::sql_file_needs_use_strip(src.string()));
  MssqlAdapter::write_sql_without_use(src.string(), dst.string());
  std::ifstream in(dst, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  // The indented, mixed-case "Use master" line is removed, while the use line inside the literal,
  // the one with a tab and the commented one stay. These are the same rules that split_go_batches
  // follows with skip_use set.
  EXPECT_EQ(out, "SET NOCOUNT ON;\nINSERT INTO t VALUES (N'a\nuse [b];\n');\nUSE\tx\n-- USE x\n");
  { std::ofstream(src, std::ios::binary) << "SELECT 1;\nN'\nUSE x\n'\n"; }
  // The only USE line now lies inside a literal, so no stripped copy is needed.
  EXPECT_FALSE(MssqlAdapter::sql_file_needs_use_strip(src.string()));
  fs::remove(src);
  fs::remove(dst);
}

}  // namespace
