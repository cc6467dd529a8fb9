#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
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

// A guard stops a copy once its stop is asked for, and shuts the sockets it
// holds when the stop is not obeyed in time: a read blocked on one of them
// returns, a socket held after the cut is shut at once, and one let go
// before it is left alone.
TEST(CrossCopy, AStopNotObeyedInTimeCutsTheSocketsHeld) {
  struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
      ::close(fd[0]);
      ::close(fd[1]);
    }
  };
  {
    CopyStopGuard none;
    EXPECT_FALSE(none.check());
    EXPECT_NO_THROW(none.throw_if_stopped());
  }
  std::atomic<bool> asked{false};
  CrossCopyStop stop;
  stop.requested = [&] { return asked.load(); };
  stop.cut_after = std::chrono::milliseconds(300);
  CopyStopGuard guard(stop);
  Pair blocked, released, later;
  auto hold = guard.hold(blocked.fd[0]);
  {
    auto gone = guard.hold(released.fd[0]);
  }
  EXPECT_FALSE(guard.check());
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char c;
    const ssize_t got = ::recv(blocked.fd[0], &c, 1, 0);
    EXPECT_EQ(got, 0);  // the end of the stream: shut under the read
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  asked = true;
  EXPECT_TRUE(guard.check());
  EXPECT_TRUE(guard.stopped());
  EXPECT_THROW(guard.throw_if_stopped(), CrossCopyStopped);
  for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(returned.load());
  reader.join();
  EXPECT_TRUE(guard.cut());
  // Held after the cut: shut at once.
  auto late = guard.hold(later.fd[0]);
  char c = 0;
  EXPECT_EQ(::recv(later.fd[0], &c, 1, 0), 0);
  // Let go before the cut: still works.
  ASSERT_EQ(::send(released.fd[1], "x", 1, 0), 1);
  EXPECT_EQ(::recv(released.fd[0], &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(std::string(CrossCopyStopped().what()), "CANCELLED");
}

}  // namespace
}  // namespace quorvane::db_engines
