// The migration relays on the status record, the row sums and the serial
// progress.
#include <gtest/gtest.h>

#include <limits>

#include "db_engines/cross_copy.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/migration_progress.hpp"
#include "pipelines/migration_serial.hpp"

namespace quorvane::pipelines {
namespace {

using core::json;

// Runs the migration's progress relays against one shared status record and checks the number
// helpers beside them. A table relay raises a percent to its floor, holds it at 99, and puts its
// text into `message` and a short log, while an import line goes to the log alone. The record
// outlives a case, so it is reset before each one and again at the end.
TEST(MigrationProgress, TableCopyRelaysClampAndRecord) {
  struct Case {
    const char* what;
    int floor;
    std::optional<double> percent;
    int progress;
  };
  // A percent of 45.9 gives 45, cut and not rounded; an absent or negative one gives the floor,
  // and infinity stops at 99.
  const Case cases[] = {
      {"cross 0", 30, 0.0, 30},        {"cross 100", 30, 100.0, 99}, {"cross absent", 30, std::nullopt, 30},
      {"cross 45.9", 30, 45.9, 45},    {"cross negative", 30, -5.0, 30}, {"copy 0", 0, 0.0, 0},
      {"copy 100", 0, 100.0, 99},      {"copy 33.9", 0, 33.9, 33},
      {"copy huge", 0, std::numeric_limits<double>::infinity(), 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jobs::task_status().reset();
    // Both fields are seeded so that the empty text passed next can be seen to change neither.
    jobs::task_status().update({{"message", "before"}, {"log", json::array()}});
    relay_table_progress(c.percent, "", c.floor);
    EXPECT_EQ(jobs::task_status().get("progress"), c.progress);
    EXPECT_EQ(jobs::task_status().get_string("message"), "before");
    EXPECT_TRUE(jobs::task_status().get("log").empty());
  }
  // A long message: whole in `message`, 300 code points in the log; ten lines kept.
  jobs::task_status().reset();
  jobs::task_status().set("log", json::array());
  std::string long_line;
  for (int i = 0; i < 500; ++i) long_line += "ż";
  for (int i = 0; i < 10; ++i) cross_progress(10.0, "line " + std::to_string(i));
  cross_progress(50.0, long_line);
  const json log = jobs::task_status().get("log");
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log.front(), "line 1");
  EXPECT_EQ(log.back().get<std::string>().size(), 600u);  // 300 two-byte code points
  EXPECT_EQ(jobs::task_status().get_string("message"), long_line);
  EXPECT_EQ(jobs::task_status().get("progress"), 50);
  // Imports add lines only.
  import_progress(90.0, "");
  // The 90 has no effect: `progress` keeps the 50 that `cross_progress` set.
  import_progress(90.0, "imported");
  EXPECT_EQ(jobs::task_status().get("progress"), 50);
  EXPECT_EQ(jobs::task_status().get("log").back(), "imported");
  EXPECT_EQ(jobs::task_status().get_string("message"), long_line);
  jobs::task_status().reset();
}

TEST(MigrationProgress, RowSumsCommasAndSerialProgress) {
  // The two columns are summed apart: 1234567 + 3 and 1234560 + 3.
  const db_engines::RowCounts counts = {{"a", {1234567, 1234560}}, {"b", {3, 3}}};
  EXPECT_EQ(row_sums(counts), (std::pair<long long, long long>{1234570, 1234563}));
  EXPECT_EQ(row_sums(db_engines::RowCounts{}), (std::pair<long long, long long>{0, 0}));
  EXPECT_EQ(comma_grouped(1234567), "1,234,567");
  EXPECT_EQ(comma_grouped(12345), "12,345");
  EXPECT_EQ(comma_grouped(0), "0");
  EXPECT_EQ(serial_progress(28, 100), 28);
  EXPECT_EQ(serial_progress(56, 100), 56);
  // 1 of 3 is 33.3 and 2 of 3 is 66.7; both are cut, so the second gives 66.
  EXPECT_EQ(serial_progress(1, 3), 33);
  EXPECT_EQ(serial_progress(2, 3), 66);
}

}  // namespace
}  // namespace quorvane::pipelines
