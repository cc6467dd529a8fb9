#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "db_engines/cross_copy.hpp"

namespace quorvane::db_engines {
namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::RuntimeFailure& e) {
    return e.what();
  }
  return "<ok>";
}

TEST(CrossCopy, MysqlNamesKeepTheirGraveAccents) {
  EXPECT_EQ(mysql_q("orders"), "`orders`");
  EXPECT_EQ(mysql_q("a`b"), "`a``b`");
  EXPECT_EQ(mysql_q("``"), "``````");
  EXPECT_EQ(mysql_q(""), "``");
}

TEST(CrossCopy, MysqlTargetNamesPerSourceSchema) {
  EXPECT_EQ(mysql_target_table("public", "orders", "public"), "orders");
  EXPECT_EQ(mysql_target_table("PUBLIC", "orders", "public"), "orders");
  EXPECT_EQ(mysql_target_table("sales", "orders", "public"), "sales_orders");
  EXPECT_EQ(mysql_target_table("dbo", "Orders", "dbo"), "Orders");
  EXPECT_EQ(mysql_target_table("hr", "people", "dbo"), "hr_people");
}

TEST(CrossCopy, TwoSourceTablesNeverShareATarget) {
  struct Case {
    std::vector<CrossTarget> targets;
    bool ignores_case;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"public.t", "t"}, {"sales.t", "sales_t"}}, false, "<ok>"},
      {{{"public.sales_t", "sales_t"}, {"sales.t", "sales_t"}}, false,
       "Tabele public.sales_t i sales.t trafiają do jednej tabeli docelowej sales_t."},
      {{{"a_b.c", "a_b_c"}, {"a.b_c", "a_b_c"}}, false,
       "Tabele a_b.c i a.b_c trafiają do jednej tabeli docelowej a_b_c."},
      {{{"public.T", "T"}, {"public.t", "t"}}, false, "<ok>"},
      {{{"public.T", "T"}, {"public.t", "t"}}, true, "Tabele public.T i public.t trafiają do jednej tabeli docelowej t."},
      {{}, true, "<ok>"},
      // two tables that only read alike once schema and table are joined
      {{{"a.b.c", "a.b.c", "a.b"}, {"a.b.c", "a.b.c", "a"}}, false, "<ok>"},
      {{{"x.T", "dbo.T", "dbo"}, {"y.t", "dbo.t", "dbo"}}, true,
       "Tabele x.T i y.t trafiają do jednej tabeli docelowej dbo.t."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { check_distinct_targets(c.targets, c.ignores_case); }), c.error);
  }
}

TEST(CrossCopy, ProgressTexts) {
  EXPECT_EQ(cross_table_start_message("PostgreSQL → MySQL: ", "public.orders", 1, 4),
            "PostgreSQL → MySQL: public.orders (1/4)");
  EXPECT_EQ(cross_table_done_message("MySQL → PostgreSQL: ", "shop.orders", 1234567),
            "MySQL → PostgreSQL: shop.orders OK (1,234,567 wierszy)");
  const std::vector<std::pair<std::int64_t, const char*>> groups = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {-1234, "-1,234"},
      {LLONG_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& [value, text] : groups) EXPECT_EQ(group_thousands(value), text);
}

TEST(CrossCopy, CountsMustBeEqual) {
  EXPECT_EQ(error_of([] { verify_counts("public.t", 0, 0); }), "<ok>");
  EXPECT_EQ(error_of([] { verify_counts("public.t", 2500, 2500); }), "<ok>");
  // A shortfall within what a ratio would let pass, and a surplus, both fail.
  EXPECT_EQ(error_of([] { verify_counts("public.t", 2500, 2475); }),
            "Tabela public.t: źródło 2500 wierszy, cel 2475 wierszy (liczba wierszy celu różni się od źródła).");
  EXPECT_EQ(error_of([] { verify_counts("dbo.T", 10, 11); }),
            "Tabela dbo.T: źródło 10 wierszy, cel 11 wierszy (liczba wierszy celu różni się od źródła).");
  EXPECT_EQ(error_of([] { verify_counts("shop.x", 0, 1); }),
            "Tabela shop.x: źródło 0 wierszy, cel 1 wierszy (liczba wierszy celu różni się od źródła).");
}

}  // namespace
}  // namespace quorvane::db_engines
