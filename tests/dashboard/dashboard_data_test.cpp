// The dashboard's page rules: backup labels, the newest entry per database,
// the twelve largest charts, and the alert groups by server.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "dashboard/dashboard_data.hpp"

namespace quorvane::dashboard {
namespace {

using core::json;

// The seconds pattern needs no boundary behind it, so a name ending in 14-07-099 still reads as
// 14:07:09. The date-only pattern does: 2024-03-051 has a digit too many, and the whole file name
// comes back as its own label.
TEST(DashboardData, BackupLabelsFollowTheFirstMatchingPattern) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shop_2024-03-05_14-07-09.sql", "2024-03-05 14:07:09"},
      {"shop_20240305_140709.sql", "2024-03-05 14:07:09"},
      {"shop_2024-03-05_14-07.sql", "2024-03-05 14:07"},
      {"shop_2024-03-05.sql", "2024-03-05 (bez godz.)"},
      {"shop_20240305.sql", "2024-03-05 (bez godz.)"},
      {"shop.sql", "shop.sql"},
      {"shop_2024-03-051.sql", "shop_2024-03-051.sql"},
      {"shop_2024-03-05_14-07-099.sql", "2024-03-05 14:07:09"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(backup_display_label(name), label) << name;
}

// Results keep the order in which each database is first read, so shop stays at index 0 even
// though its winning entry sits in the third row.
TEST(DashboardData, NewestEntryPerDatabaseCarriesItsServer) {
  const std::vector<VisibleRow> rows = {
      {"shop", 1, json::array({json{{"date", "2024-05-01"}, {"size_kb", 5}}})},
      {"crm", std::nullopt, json::array({json{{"date", "2024-05-02"}, {"size_kb", 1}}})},
      {"shop", 2, json::array({json{{"date", "2024-04-30"}, {"size_kb", 7}}, json{{"date", "2024-05-03"}, {"size_kb", 9}}})},
      {"same", 1, json::array({json{{"date", "2024-05-03"}, {"size_kb", 1}}})},
      {"same", 2, json::array({json{{"date", "2024-05-03"}, {"size_kb", 2}}})},
  };
  const auto merged = merge_newest_by_database(rows);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].db, "shop");
  // The server comes from the row that held the winning entry: 2024-05-03 under server 2 beats
  // 2024-05-01 under server 1.
  EXPECT_EQ(merged[0].server_id, 2);
  // Just one entry survives of the three read for shop; the older one in the winning row is
  // dropped too.
  EXPECT_EQ(merged[0].entries, json::array({json{{"date", "2024-05-03"}, {"size_kb", 9}}}));
  EXPECT_EQ(merged[1].db, "crm");
  EXPECT_FALSE(merged[1].server_id.has_value());
  EXPECT_EQ(merged[2].server_id, 1);  // equal dates: the row read first
  // A text size throws even with a single row and nothing to compare it with. top_charts below
  // takes the same kind of entry without throwing.
  EXPECT_THROW(merge_newest_by_database({{"bad", 1, json::array({json{{"date", "2024-05-03"}, {"size_kb", "x"}}})}}),
               std::exception);
}

TEST(DashboardData, TopChartsKeepTheTwelveLargestNewestSizesInOrder) {
  std::vector<std::pair<std::string, json>> items;
  for (int i = 1; i <= 15; ++i)
    items.emplace_back("db" + std::to_string(i), json::array({json{{"date", "2024-05-01"}, {"size_kb", i}}}));
  items.emplace_back("tie", json::array({json{{"date", "2024-05-01"}, {"size_kb", 10}}}));
  items.emplace_back("bad", json::array({json{{"date", "2024-05-01"}, {"size_kb", "x"}}}));
  // Seventeen items go in. The one with a text size takes no place among the twelve, and db1 to
  // db4 are too small.
  const auto top = top_charts(items);
  ASSERT_EQ(top.size(), 12u);
  std::vector<std::string> names;
  for (const auto& [n, s] : top) names.push_back(n);
  // db10 and tie both have size 10 and keep their input order, so the sort has to be stable for
  // equal sizes.
  EXPECT_EQ(names, (std::vector<std::string>{"db15", "db14", "db13", "db12", "db11", "db10", "tie", "db9", "db8", "db7",
                                             "db6", "db5"}));
}

// Names sort by bytes: capitals come before lower case, which puts Repository ahead of beta, and
// the dash comes last because its UTF-8 bytes are above ASCII. Groups are formed by server id, so
// the two servers called Alpha stay apart.
TEST(DashboardData, AlertGroupsAreNamedAndSortedByServerName) {
  json alerts = json::array({{{"db", "a"}, {"server_id", 2}, {"kind", "stale"}},
                             {{"db", "b"}, {"server_id", nullptr}, {"kind", "stale"}},
                             {{"db", "c"}, {"server_id", 9}, {"kind", "stale"}},
                             {{"db", "d"}, {"server_id", 1}, {"kind", "stale"}},
                             {{"db", "e"}, {"server_id", 2}, {"kind", "zero_size"}},
                             {{"db", "f"}, {"server_id", 4}, {"kind", "stale"}}});
  // This writes the names into the alerts in place and has to run before the grouping, which is
  // given no name map of its own.
  set_alert_server_names(alerts, {{1, "beta"}, {2, "Alpha"}, {4, "Alpha"}}, "Repository only (no server)");
  EXPECT_EQ(alerts[1]["server_name"], "Repository only (no server)");
  // Id 9 is not in the map, so it gets a dash. A null id gets the caller's text instead.
  EXPECT_EQ(alerts[2]["server_name"], "—");
  const json groups = group_alerts_by_server(alerts);
  std::vector<std::string> order;
  // dump() is used because server_id may be null, which a read as a number would reject.
  for (const auto& g : groups) order.push_back(g["server_name"].get<std::string>() + "#" + g["server_id"].dump());
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha#2", "Alpha#4", "Repository only (no server)#null", "beta#1", "—#9"}));
  // Server 2 owns alerts a and e, which are not neighbours in the input; inside the group they
  // keep their input order.
  EXPECT_EQ(groups[0]["alerts"].size(), 2u);
  EXPECT_EQ(groups[0]["alerts"][1]["db"], "e");
  EXPECT_TRUE(group_alerts_by_server(json::array()).empty());
}

TEST(DashboardData, RecentJobErrorsCountFailuresAndErrorCounts) {
  const json views = json::array({{{"status", "Error"}}, {{"status", "finished"}, {"errors", 2}},
                                  {{"status", "cancelled"}, {"errors", 0}}, {{"status", "finished"}, {"errors", 0}},
                                  {{"status", "FAIL"}}, {{"status", nullptr}},
                                  // A stopped job counted its stopped databases as errors once.
                                  {{"status", "cancelled"}, {"errors", 1}}});
  // The three are "Error", the finished job with 2 errors, and "FAIL". Status is matched without
  // regard to case, a null status counts as no failure, and a cancelled job is left out even with
  // an error count of 1.
  EXPECT_EQ(count_recent_job_errors(views), 3);
  EXPECT_EQ(count_recent_job_errors(nullptr), 0);
}

}  // namespace
}  // namespace quorvane::dashboard
