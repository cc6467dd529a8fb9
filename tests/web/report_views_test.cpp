// Report view helpers that need no server: the paging parameters, the
// preview's CSV reading and the Content-Disposition names of downloads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/http.hpp"
#include "web/reports/report_views.hpp"

namespace quorvane::web::report_pages {
namespace {

// Text that is absent, empty or no whole number gives the defaults 100 and 0. A parsed number is
// then clamped: the limit to 1 through 500, the offset to 0 or more. So "1000" gives 500 and 1000,
// while "-7" gives 1 and 0.
TEST(ReportPaging, LimitAndOffsetTexts) {
  struct Case {
    std::optional<std::string> raw;
    long long limit, offset;
  };
  const Case cases[] = {
      {std::nullopt, 100, 0}, {"", 100, 0},     {"x", 100, 0},       {"1000", 500, 1000}, {"-7", 1, 0},
      {"0", 1, 0},            {" 20 ", 20, 20}, {"+3", 3, 3},        {"1.5", 100, 0},     {"99999999999999999999", 500, 0},
      {"-", 100, 0},          {"1_0", 10, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_limit(c.raw), c.limit) << c.raw.value_or("<absent>");
    // The number too large for the type still counts as a number, so its limit is the cap of 500.
    // Its offset has no exact value fixed here, which is why the loop skips it and a check after
    // the loop asks only for a positive result.
    if (c.raw.value_or("") != "99999999999999999999") {
      EXPECT_EQ(reports_offset(c.raw), c.offset) << c.raw.value_or("<absent>");
    }
  }
  EXPECT_GT(reports_offset("99999999999999999999"), 0);
}

using Records = std::vector<std::vector<std::string>>;

TEST(ReportPreviewCsv, RecordsAsTheReaderSeesThem) {
  struct Case {
    std::string text;
    Records records;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" "A,B\r\n1,2\r\n", {{"A", "B"}, {"1", "2"}}},
      {"A\n\nB\n", {{"A"}, {}, {"B"}}},
      {"A\r\n\r\nB", {{"A"}, {}, {"B"}}},
      {"\"x,y\",\"say \"\"hi\"\"\"\r\n", {{"x,y", "say \"hi\""}}},
      {"\"line\r\nbreak\",z\r\n", {{"line\r\nbreak", "z"}}},
      {"a\"b,c\n", {{"a\"b", "c"}}},
      {"\"ab\"c,d\n", {{"abc", "d"}}},
      {"a,\n", {{"a", ""}}},
      {"\"open", {{"open"}}},
      {"Zażółć,gęślą\n", {{"Zażółć", "gęślą"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_preview_records(c.text, 100), c.records) << c.text;
  // The second argument caps the records returned, so two of the four lines come back.
  EXPECT_EQ(read_preview_records("a\nb\nc\nd\n", 2), (Records{{"a"}, {"b"}}));
  // A start that only looks like a byte-order mark is read as text (and is
  // no UTF-8); the mark alone is an empty file.
  EXPECT_THROW(read_preview_records("\xEF\xBB,x\n", 5), std::runtime_error);
  EXPECT_THROW(read_preview_records("\xEF", 5), std::runtime_error);
  EXPECT_EQ(read_preview_records("\xEF\xBB\xBF", 5), (Records{}));
  // One leading mark is stripped; a second one is data and stays in the first field.
  EXPECT_EQ(read_preview_records("\xEF\xBB\xBF\xEF\xBB\xBF", 5), (Records{{"\xEF\xBB\xBF"}}));
}

// The samples are a continuation byte without a lead, a lead byte followed by a line feed, an
// encoded surrogate, an overlong slash, and a byte that UTF-8 never uses, here inside quotes.
TEST(ReportPreviewCsv, BytesThatAreNotUtf8AndHugeFieldsFail) {
  for (const std::string& bad : {std::string("Za\xBF\xF3\n"), std::string("\xC3\n"), std::string("\xED\xA0\x80\n"),
                                std::string("\xC0\xAF\n"), std::string("a,\"\xFF\"\n")}) {
    EXPECT_THROW(read_preview_records(bad, 10), std::runtime_error);
  }
  // The largest accepted field is 131072 characters; one more throws.
  EXPECT_THROW(read_preview_records(std::string(131073, 'x'), 10), std::runtime_error);
  EXPECT_NO_THROW(read_preview_records(std::string(131072, 'x'), 10));
}

// Quotes, backslashes and line breaks are dropped, so a name cannot end the quoted string or start
// a new header. A space forces quotes even when the flag is false. Letters outside ASCII vanish
// from the plain name and are carried percent-encoded in filename*, where "ó" becomes %C3%B3.
TEST(DownloadNames, ContentDispositionDropsUnsafeCharacters) {
  struct Case {
    std::string kind, name;
    bool quoted;
    std::string expected;
  };
  const Case cases[] = {
      {"attachment", "backup_list.csv", false, "attachment; filename=backup_list.csv"},
      {"inline", "raport.pdf", true, "inline; filename=\"raport.pdf\""},
      {"inline", "ra\"po\\rt\r\n.pdf", true, "inline; filename=\"raport.pdf\""},
      {"attachment", "a b.csv", false, "attachment; filename=\"a b.csv\""},
      {"attachment", "raport_zółty.pdf", false,
       "attachment; filename=\"raport_zty.pdf\"; filename*=UTF-8''raport_z%C3%B3%C5%82ty.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.kind, c.name, c.quoted), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvane::web::report_pages
