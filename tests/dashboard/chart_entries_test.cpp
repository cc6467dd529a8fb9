// Chart entry readers and anomaly marking, as tables of series.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "dashboard/chart_entries.hpp"

namespace quorvane::dashboard {
namespace {

using core::json;

// Builds one entry per size on consecutive days from 1 May 2024, in the order given. The day is
// padded to two digits so that the dates also sort correctly as text.
json series(const std::vector<long long>& sizes) {
  json out = json::array();
  int day = 1;
  for (long long s : sizes) {
    char d[32];
    std::snprintf(d, sizeof d, "2024-05-%02d", day++);
    out.push_back({{"date", d}, {"size_kb", s}, {"duration_sec", nullptr}});
  }
  return out;
}

AnomalySettings on(int threshold = 50) { return AnomalySettings{true, threshold}; }

// A drop is measured against the last size that was not zero, so in 1000, 0, 400 the last entry is
// compared with 1000 and marked 60.0. The threshold itself is not a drop: 500 after 1000 is
// exactly 50 percent and stays unmarked, while 499 gives 50.1. A series that starts with zero has
// no base yet, so the 100 after it is not marked.
TEST(ChartEntries, MarksZeroAndDropAgainstTheLastNonZeroSize) {
  struct Case {
    std::vector<long long> sizes;
    int threshold;
    std::vector<json> marks;  // per entry: null (no mark) or {reason, drop_percent?}
  };
  const json none = nullptr;
  const std::vector<Case> cases = {
      {{1000, 499}, 50, {none, {{"reason", "drop"}, {"drop", 50.1}}}},
      {{1000, 500}, 50, {none, none}},
      {{1000, 0, 400}, 50, {none, {{"reason", "zero"}}, {{"reason", "drop"}, {"drop", 60.0}}}},
      {{0, 100}, 50, {{{"reason", "zero"}}, none}},
      {{100, 300}, 50, {none, none}},
      {{800, 500}, 30, {none, {{"reason", "drop"}, {"drop", 37.5}}}},
  };
  for (const auto& c : cases) {
    // The settings go in as a callable rather than a value, so that they are fetched only when
    // there are entries to judge.
    const json out = annotate_chart_anomalies(series(c.sizes), [&] { return on(c.threshold); });
    ASSERT_EQ(out.size(), c.marks.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(out.dump());
      if (c.marks[i].is_null()) {
        EXPECT_FALSE(out[i].contains("anomaly"));
        EXPECT_FALSE(out[i].contains("drop_percent"));
      } else {
        EXPECT_EQ(out[i]["anomaly"], true);
        EXPECT_EQ(out[i]["anomaly_reason"], c.marks[i]["reason"]);
        if (c.marks[i].contains("drop")) {
          // Compared with a small tolerance, since a computed percentage may differ from the
          // literal in its last bits.
          EXPECT_DOUBLE_EQ(out[i]["drop_percent"].get<double>(), c.marks[i]["drop"].get<double>());
        }
      }
    }
  }
}

TEST(ChartEntries, MarkingOffStripsEveryMarkAndEmptyInputReadsNoSettings) {
  json in = series({1000, 0});
  // Marks already present in the input have to go as well; otherwise switching the marking off
  // would leave old ones on the chart.
  in[0]["anomaly"] = true;
  in[0]["anomaly_reason"] = "drop";
  in[0]["drop_percent"] = 70;
  const json out = annotate_chart_anomalies(in, [] { return AnomalySettings{false, 50}; });
  for (const auto& e : out) {
    EXPECT_FALSE(e.contains("anomaly"));
    EXPECT_FALSE(e.contains("anomaly_reason"));
    EXPECT_FALSE(e.contains("drop_percent"));
  }
  // The flag records whether the callable ran. Null is handled like an empty list, and neither may
  // trigger a read of the settings.
  bool asked = false;
  EXPECT_TRUE(annotate_chart_anomalies(json::array(), [&] { asked = true; return on(); }).empty());
  EXPECT_TRUE(annotate_chart_anomalies(nullptr, [&] { asked = true; return on(); }).empty());
  EXPECT_FALSE(asked);
}

TEST(ChartEntries, NormalisesRecordsAndArraysAndDropsNonEntries) {
  // Of these seven items three survive. An array is read as date, size and optional duration and
  // needs at least two elements, so the one holding only "x" is dropped, as are the bare number
  // and the bare text. A null size becomes 0, and the padded text " 9 " becomes the number 9.
  const json in = json::array({json{{"date", ""}, {"size_kb", 5}}, json::array({"x"}), json::array({"2024-05-01", 7}),
                               json::array({"2024-05-02", nullptr, 12.5}), 42, "text",
                               json{{"date", "2024-05-03"}, {"size_kb", " 9 "}, {"drop_percent", 3}}});
  const json out = annotate_chart_anomalies(in, [] { return AnomalySettings{false, 50}; });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (json{{"date", "2024-05-01"}, {"size_kb", 7}, {"duration_sec", nullptr}}));
  EXPECT_EQ(out[1]["size_kb"], 0);
  EXPECT_EQ(out[1]["duration_sec"], 12.5);
  EXPECT_EQ(out[2]["size_kb"], 9);
  EXPECT_FALSE(out[2].contains("drop_percent"));
  // Read directly, a size that is not a number throws, a fraction is cut off rather than rounded,
  // and an absent size is 0.
  EXPECT_THROW(chart_entry_size(json{{"date", "2024-01-01"}, {"size_kb", "abc"}}), std::exception);
  EXPECT_EQ(chart_entry_size(json{{"date", "2024-01-01"}, {"size_kb", 12.9}}), 12);
  EXPECT_EQ(chart_entry_size(json::array({"d"})), 0);
  EXPECT_EQ(chart_entry_date(json::array({"2024-01-02", 1})), "2024-01-02");
}

// Unlike chart_entry_size, which throws on an unreadable size, this reader falls back to 0. Only
// the last entry matters: the bad size in front of 2048 does no harm.
TEST(ChartEntries, LastSizeNeverFails) {
  EXPECT_EQ(last_size(json::array()), 0);
  EXPECT_EQ(last_size(json::array({json{{"size_kb", "bad"}}, json{{"date", "d"}, {"size_kb", 2048}}})), 2048);
  EXPECT_EQ(last_size(json::array({json{{"date", "d"}, {"size_kb", "bad"}}})), 0);
  EXPECT_EQ(last_size(nullptr), 0);
}

TEST(ChartEntries, SettingsReadTheirTextsTolerantly) {
  // One stored text is read in two ways. For marking it is clamped to 1 through 99, so 0 becomes 1
  // and 150 becomes 99; for the page it is returned as stored. Text that is no whole number, 12.5
  // included, gives 50 in both.
  struct Threshold { std::optional<std::string> stored; int marking; int page; };
  for (const auto& c : std::vector<Threshold>{{std::nullopt, 50, 50}, {"0", 1, 0}, {"150", 99, 150}, {"abc", 50, 50},
                                              {"12.5", 50, 50}, {" 30 ", 30, 30}, {"", 50, 50}, {"  ", 50, 50}}) {
    SCOPED_TRACE(c.stored.value_or("<unset>"));
    EXPECT_EQ(anomaly_settings_from(std::nullopt, c.stored).drop_percent, c.marking);
    EXPECT_EQ(parse_drop_percent_setting(c.stored), c.page);
  }
  // Case is ignored, but blanks are not trimmed here, so " yes" switches highlighting off although
  // " 30 " is a valid threshold. An unset value means on.
  struct Switch { std::optional<std::string> stored; bool on; };
  for (const auto& c : std::vector<Switch>{{std::nullopt, true}, {"", true}, {"Yes", true}, {"ON", true}, {"1", true},
                                           {" yes", false}, {"0", false}, {"False", false}, {"off", false},
                                           {"disabled", false}, {" true", false}}) {
    SCOPED_TRACE(c.stored.value_or("<unset>"));
    EXPECT_EQ(parse_highlight_setting(c.stored), c.on);
  }
}

TEST(ChartEntries, MetricRowsKeepOneEntryPerDateTheLastRecordedWinning) {
  // The rows arrive unsorted and hold 2 May twice. The result is ordered by date, the later row's
  // 20 replaces the 10, and the row without a date is left out.
  const std::vector<json> rows = {{{"date", "2024-05-02"}, {"size_kb", 10}, {"duration_sec", 1.5}},
                                  {{"date", "2024-05-01"}, {"size_kb", 5}, {"duration_sec", nullptr}},
                                  {{"date", "2024-05-02"}, {"size_kb", 20}, {"duration_sec", 2.0}},
                                  {{"date", nullptr}, {"size_kb", 99}, {"duration_sec", nullptr}}};
  const json out = entries_from_metric_rows(rows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["date"], "2024-05-01");
  EXPECT_EQ(out[1]["size_kb"], 20);
  EXPECT_TRUE(entries_from_metric_rows({{{"date", ""}, {"size_kb", 1}}}).empty());
}

}  // namespace
}  // namespace quorvane::dashboard
