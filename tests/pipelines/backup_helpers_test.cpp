// The backup run's figures and names: sizes, progress mappings, settings
// parsing, compression ratios, archive names and database names.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/errors.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup.hpp"
#include "pipelines/backup_progress.hpp"
#include "pipelines/run_context.hpp"
#include "test_scratch.hpp"

namespace quorvane::pipelines {
namespace {

// The unit is picked from the raw byte count before any rounding: 1073741823 is one byte short of
// a gigabyte, so it stays in megabytes and prints 1024.00 MB. Kilobytes are cut to a whole number
// (1048575 gives 1023 KB), while megabytes round to two places (12939427 / 1048576 is 12.339999,
// shown as 12.34). A negative size reads as 0 B.
TEST(FormatByteSize, Steps) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0 B"},           {-5, "0 B"},          {512, "512 B"},          {1023, "1023 B"},
      {1024, "1 KB"},       {1048575, "1023 KB"}, {1048576, "1.00 MB"},    {12939427, "12.34 MB"},
      {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"}, {2199023255552LL, "2048.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

// With an estimate the size fills the band: 500000 of 1000000 in 5 to 45 is 5 + 0.5 * 40 = 25.
// With neither an estimate nor bytes, elapsed time moves it one point per ten seconds and by four
// at most, so 40 s and 400 s both give 9. The result stops one short of the band's end, which is
// why the band 5 to 5 gives 4.
TEST(PollerProgress, CasesOfTheBand) {
  struct Case {
    int start, end;
    std::int64_t estimate;
    std::uint64_t size;
    double elapsed;
    int expected;
  };
  const Case cases[] = {
      {5, 45, 0, 0, 0, 5},          {5, 45, 0, 0, 9.9, 5},       {5, 45, 0, 0, 10, 6},
      {5, 45, 0, 0, 40, 9},         {5, 45, 0, 0, 400, 9},       {5, 45, 1000000, 500000, 0, 25},
      {5, 45, 1000000, 5000000, 0, 38} /* the estimate grows first */, {5, 45, 1000000, 0, 0, 5}, {5, 45, -7, 10, 0, 7},
      {5, 45, 0, 200ULL << 20, 60, 22}, {5, 45, 0, 10ULL << 20, 600, 44}, {5, 5, 0, 100, 0, 4},
  };
  for (const auto& c : cases) {
    // The poller changes the estimate inside the state, so a state shared between cases would
    // carry a raised estimate into the next one.
    auto state = make_poller_state(c.start, c.end, c.estimate);
    EXPECT_EQ(poller_progress(state, c.size, c.elapsed), c.expected)
        << c.estimate << " " << c.size << " " << c.elapsed;
  }
}

TEST(PollerProgress, RaisedEstimateHolds) {
  auto state = make_poller_state(5, 45, 1000000);
  // 950000 is too near the estimate, which is first raised to 950000 * 1.18 = 1121000; 5 + 40 /
  // 1.18 is then 38.9, cut to 38.
  EXPECT_EQ(poller_progress(state, 950000, 0), 38);
  EXPECT_EQ(state.effective_estimate, 1121000u);
  // Half of 1121000 gives 25, where the first estimate would have given 27. A smaller size later
  // does not bring the estimate back down.
  EXPECT_EQ(poller_progress(state, 560500, 0), 25);  // ratio against the raised estimate
}

TEST(ProgressMappings, Tables) {
  // The band 5 to 45 is stretched over 0 to 100, cut down and held between 1 and 98: 44 is 39/40
  // of the way, 97.5, shown as 97.
  const std::pair<int, int> display[] = {{5, 1}, {25, 50}, {44, 97}, {45, 98}, {60, 98}, {0, 1}};
  for (const auto& [p, d] : display) EXPECT_EQ(dump_display_percent(p), d) << p;
  // This is 45 percent of the adapter's figure, cut down and held between 5 and 45: 30 gives 13.5,
  // so 13, and 10 gives 4.5, lifted to 5.
  const std::pair<double, int> adapter[] = {{0, 5}, {10, 5}, {20, 9}, {30, 13}, {50, 22},
                                            {90, 40}, {100, 45}, {150, 45}, {-10, 5}, {25, 11}, {75, 33}};
  for (const auto& [p, v] : adapter) EXPECT_EQ(adapter_progress_value(p), v) << p;
  // Compression takes over where the dump's band ends: 45 plus 45 percent of the figure, cut down,
  // so 50 gives 67.5, shown as 67.
  const std::pair<int, int> writer[] = {{5, 47}, {10, 49}, {15, 51}, {50, 67}, {60, 72}, {80, 81}, {99, 89}, {100, 90}};
  for (const auto& [p, v] : writer) EXPECT_EQ(archive_progress_value(p), v) << p;
}

TEST(DumpSizeEstimate, FloorAndFailures) {
  EXPECT_EQ(pg_dump_size_estimate(1LL << 30), 4LL << 30);
  // Four times 1 MiB falls under the floor of 256 MiB, so the floor is returned. Zero and negative
  // sizes skip the floor and stay 0, so an unknown size does not turn into an estimate.
  EXPECT_EQ(pg_dump_size_estimate(1LL << 20), 268435456);
  EXPECT_EQ(pg_dump_size_estimate(0), 0);
  EXPECT_EQ(pg_dump_size_estimate(-1), 0);
}

TEST(CompressionSettings, LevelAndWorkers) {
  // An absent or empty setting means 6, and numbers out of range are pulled to 0 or 9. Text that
  // is no number throws.
  const std::pair<std::optional<std::string>, int> levels[] = {
      {std::nullopt, 6}, {"", 6}, {"12", 9}, {"-3", 0}, {" 7 ", 7}, {"+2", 2}};
  for (const auto& [s, v] : levels) EXPECT_EQ(compression_preset_from(s), v) << s.value_or("<none>");
  EXPECT_THROW(compression_preset_from("abc"), core::InvalidValueError);
  // Unlike the level, an unreadable worker count is treated as not set and does not throw; a
  // number below one becomes 1.
  const std::pair<std::optional<std::string>, std::optional<int>> workers[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"0", 1}, {"-2", 1}, {"abc", std::nullopt}, {"4", 4}};
  for (const auto& [s, v] : workers) EXPECT_EQ(compression_workers_from(s), v) << s.value_or("<none>");
}

TEST(CompressionRatio, Texts) {
  // The text keeps at least one decimal and at most two. A ratio over 100 is not capped, as an
  // archive can be larger than its source.
  EXPECT_EQ(ratio_text(4096, 32768), "12.5");
  EXPECT_EQ(ratio_text(1000, 3000), "33.33");
  EXPECT_EQ(ratio_text(200, 100), "200.0");
  EXPECT_EQ(ratio_text(151, 100), "151.0");
  EXPECT_DOUBLE_EQ(round2(12.34 + 3.2), 15.54);
}

TEST(ArchiveNames, ExtensionAndNumbering) {
  EXPECT_EQ(compressed_name_for("shop_2026-12-26_10-00-00.sql", ".ozk"), "shop_2026-12-26_10-00-00.ozk");
  // Just the final .sql is replaced, so a database name that contains .sql itself survives.
  EXPECT_EQ(compressed_name_for("a.sql.b_2026.sql", ".ozk"), "a.sql.b_2026.ozk");
  // The first number leaves the name as it is; from 2 on it goes before the last extension, so
  // other dots in the name stay put.
  EXPECT_EQ(numbered_name("x.ozk", 1), "x.ozk");
  EXPECT_EQ(numbered_name("x.ozk", 2), "x_2.ozk");
  EXPECT_EQ(numbered_name("a.b.ozk", 3), "a.b_3.ozk");
}

TEST(DatabaseName, OnePlainComponent) {
  // A dot inside a name is fine, and so are the non-ASCII bytes of UTF-8 letters, which must not
  // be mistaken for control characters.
  for (const char* ok : {"shop", "sklep-2", "a.b", "Zażółć"}) {
    EXPECT_NO_THROW(assert_db_name_is_path_component(ok)) << ok;
  }
  // Either kind of slash is refused, and so are control characters, including DEL (0x7f).
  for (const char* bad : {"", "../x", "a/b", "a\\b", "..", ".", "x\ny", "tab\there", "del\x7f"}) {
    EXPECT_THROW(assert_db_name_is_path_component(bad), core::RuntimeFailure) << bad;
  }
}

TEST(StagingRemoval, TheNameGoesAtOnceAndOnlyIt) {
  const std::filesystem::path dir = test_support::new_scratch_dir("staging-removal-");
  const std::filesystem::path kept = dir / "kept.sql";
  std::ofstream(kept) << "SELECT 1;\n";
  // A file, a link standing for one (the link goes, what it names stays),
  // a name that is already gone.
  std::ofstream(dir / "dump.sql") << std::string(1 << 20, 'x');
  std::filesystem::create_symlink(kept, dir / "link.sql");
  for (const char* name : {"dump.sql", "link.sql", "missing.sql"}) {
    EXPECT_NO_THROW(remove_staging_file(dir / name)) << name;
    // The status is read from the name itself. Following the link would report a leftover link as
    // gone if its target had been deleted instead.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(kept));
  // A name that cannot be removed (a folder) says so and stays.
  EXPECT_THROW(remove_staging_file(dir), core::OsError);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  std::filesystem::remove_all(dir);
}

// Text and numeric ids give the same number; an id that is empty or no number gives 0, which
// has_server counts as no server.
TEST(StagingSid, ServerIds) {
  EXPECT_EQ(staging_sid({}), 0);
  EXPECT_EQ(staging_sid(repo::RecordId("7")), 7);
  EXPECT_EQ(staging_sid(repo::RecordId("x")), 0);
  EXPECT_EQ(staging_sid(repo::RecordId(3)), 3);
  EXPECT_FALSE(has_server(repo::RecordId(0)));
  EXPECT_FALSE(has_server(repo::RecordId("")));
  EXPECT_TRUE(has_server(repo::RecordId("7")));
}

class EmitTest : public ::testing::Test {
 protected:
  // Cancel requests and job records are shared by the whole process, so they are cleared on both
  // sides of a test.
  void SetUp() override { jobs::detail::reset_registry(); }
  void TearDown() override { jobs::detail::reset_registry(); }
};

TEST_F(EmitTest, ClampsAndPassesMessages) {
  std::vector<std::pair<int, std::optional<std::string>>> seen;
  RunSignals signals(std::nullopt, [&](int p, const std::optional<std::string>& m) { seen.emplace_back(p, m); });
  auto& ts = jobs::task_status();
  ts.set("message", "before");
  // Fractions are cut, not rounded (45.9 gives 45), and a NaN, which plain comparisons would let
  // through a clamp, becomes 0.
  const std::pair<double, int> clamps[] = {{150, 100}, {-3, 0}, {45.9, 45}, {std::nan(""), 0}};
  for (const auto& [in, out] : clamps) {
    signals.emit(in);
    EXPECT_EQ(ts.get("progress"), out) << in;
  }
  // The four emits above have already reached the callback; the indexes below count from here.
  seen.clear();
  // An empty message leaves the shared text alone but is handed to the callback as it is, and it
  // is not remembered as the run's last message.
  signals.emit(50, std::string());
  EXPECT_EQ(ts.get_string("message"), "before");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, std::optional<std::string>(""));
  // Without a message the callback gets the run's own last one, never the
  // shared status's (another run's "before").
  signals.emit(50);
  EXPECT_EQ(seen[1].second, std::nullopt);
  signals.emit(60, std::string("now"));
  EXPECT_EQ(ts.get_string("message"), "now");
  ts.set("message", "another run's");
  signals.emit(70);
  EXPECT_EQ(seen.back().second, std::optional<std::string>("now"));
  // The run's own last progress, whatever another run writes meanwhile.
  ts.set("progress", 95);
  EXPECT_EQ(signals.last_progress(), 70);
}

TEST_F(EmitTest, ThrowingCallbackIsIgnored) {
  RunSignals signals(std::nullopt, [](int, const std::optional<std::string>&) { throw std::runtime_error("boom"); });
  // The callback's exception stays inside emit, and the shared progress is still written.
  EXPECT_NO_THROW(signals.emit(10, std::string("x")));
  EXPECT_EQ(jobs::task_status().get("progress"), 10);
}

TEST_F(EmitTest, BlankJobIdFollowsOnlyTheGlobalFlag) {
  RunSignals blank(std::optional<std::string>(), {});
  // A request for another job must not stop a run that has no id of its own; the global request
  // below does.
  jobs::request_job_cancel(std::vector<std::string>{"other"});
  EXPECT_FALSE(blank.cancelled());
  jobs::request_job_cancel(std::nullopt, true);
  EXPECT_TRUE(blank.cancelled());
}

TEST(CancelledRun, BeforeTheCallNothingIsTouched) {
  jobs::detail::reset_registry();
  jobs::request_job_cancel(std::nullopt, true);
  BackupArgs args;
  args.db = "shop";
  args.user = "u";
  args.server_id = 3;
  // Outside batch mode a cancelled run has no result at all; in batch mode the same arguments give
  // a row, so the batch can still report this database.
  EXPECT_EQ(run_backup(args), std::nullopt);
  args.batch_mode = true;
  const auto r = run_backup(args);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (core::json{{"db", "shop"}, {"file", "-"}, {"size_kb", 0}, {"status", "CANCELLED"},
                            {"compression_info", "CANCELLED"}, {"server_id", 3}, {"repository_id", nullptr}}));
  EXPECT_EQ(jobs::task_status().get_string("message"), "⛔️ Operation cancelled by user.");
  jobs::detail::reset_registry();
}

}  // namespace
}  // namespace quorvane::pipelines
