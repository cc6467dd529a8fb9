// Grandfather-father-son thinning over generated folders with an injected now.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "pipelines/retention.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using archive::DateTime;

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::temp_directory_path() / ("qv_gfs_" + std::to_string(rd()));
    fs::create_directories(base);
    appdb::detail::set_runtime_settings({{"backup_dir", base.string()}});
  }
  void TearDown() override {
    appdb::detail::reset_runtime_settings();
    std::error_code ec;
    fs::permissions(base / "locked", fs::perms::owner_all, ec);
    fs::remove_all(base, ec);
  }
  void touch(const std::string& db, const std::string& name) {
    fs::create_directories(base / db);
    std::ofstream(base / db / name) << "x";
  }
  static std::string stamp(const DateTime& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d-%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
    return buf;
  }
  std::set<std::string> files(const std::string& db) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(base / db)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path base;
};

const DateTime kNow{2024, 5, 15, 12, 0, 0};

TEST_F(RetentionTest, EdgeCasesOfOneFolder) {
  // Names and whether each stays.
  const std::map<std::string, bool> plan = {
      {"shop_2024-04-15_12-00-00.ozk", true},     // exactly 30 days: recent
      {"shop_2024-04-14_12-00-00.ozk", true},     // 31 days, newest of April
      {"shop_2024-04-02_12-00-00.ozk", false},    // older April backup
      {"shop_2024-01-05_00-00-00.ozk", true},     // 2024's oldest
      {"shop_2025-01-01_00-00-00.ozk", true},     // future: recent
      {"shop_2021-06-10_00-00-00.sql.gz", true},  // month age 35, newest of its month
      {"shop_2021-06-01_00-00-00.sql.gz", false}, // not newest of June, not oldest of 2021
      {"shop_2021-05-20_00-00-00.7z", false},     // month age 36; 2021's oldest is January
      {"shop_2021-01-03_00-00-00.ozk", true},     // 2021's oldest (and newest of January)
      {"shop_2017-08-01_00-00-00.ozk", true},     // year age 7: year's oldest
      {"shop_2016-08-01_00-00-00.ozk", false},    // year age 8
      {"shop_2016-08-01.sql", true},              // ".sql" is never touched
      {"shop_nodate.ozk", true},                  // no date: never touched
      {"notes.txt", true},
  };
  for (const auto& [name, stays] : plan) touch("shop", name);
  touch("server_3", "ignored.ozk");  // a per-server folder: only folders inside it count
  fs::create_directories(base / "server_4" / "crm");
  std::ofstream(base / "server_4" / "crm" / "crm_2010-01-01_00-00-00.ozk") << "x";
  std::ofstream(base / "loose_2010-01-01_00-00-00.ozk") << "x";  // a file at the top: skipped

  auto sim = run_retention(true, "pl", kNow);
  std::set<std::string> reported;
  for (const auto& row : sim) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[2], "Usunięto (GFS)");
    EXPECT_EQ(row[3], "Symulacja usunięcia");
    reported.insert(row[1]);
  }
  EXPECT_EQ(files("shop").size(), plan.size());  // simulation removes nothing

  auto rows = run_retention(false, "pl", kNow);
  std::set<std::string> removed;
  for (const auto& row : rows) {
    EXPECT_EQ(row[0], row[1].rfind("shop", 0) == 0 ? "shop" : row[0]);
    EXPECT_EQ(row[3], "Usunięto");
    removed.insert(row[1]);
  }
  std::set<std::string> expected_removed;
  for (const auto& [name, stays] : plan)
    if (!stays) expected_removed.insert(name);
  EXPECT_EQ(reported, expected_removed);
  EXPECT_EQ(removed, expected_removed);
  for (const auto& [name, stays] : plan) EXPECT_EQ(fs::exists(base / "shop" / name), stays) << name;
  EXPECT_TRUE(fs::exists(base / "server_4" / "crm" / "crm_2010-01-01_00-00-00.ozk"));
  EXPECT_TRUE(fs::exists(base / "loose_2010-01-01_00-00-00.ozk"));
}

TEST_F(RetentionTest, TenYearTreeKeepsEachFolderNewest) {
  // Daily backups for ten years in one folder, and an abandoned database
  // whose last backups are all older than eight years.
  using namespace std::chrono;
  const sys_days end = year{2024} / May / 15;
  for (sys_days d = end - days{3650}; d <= end; d += days{1}) {
    year_month_day ymd{d};
    DateTime dt{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), 3, 0, 0};
    touch("shop", "shop_" + stamp(dt) + ".ozk");
  }
  touch("gone", "gone_2012-02-01_03-00-00.ozk");
  touch("gone", "gone_2012-03-01_03-00-00.ozk");

  auto rows = run_retention(false, "en", kNow);
  for (const auto& row : rows) {
    EXPECT_EQ(row[2], "Deleted (GFS)");
    EXPECT_EQ(row[3], "Deleted");
  }
  const auto shop = files("shop");
  std::set<std::string> months;
  std::set<int> years;
  int recent = 0;
  for (const std::string& f : shop) {
    auto dt = archive::parse_backup_datetime(f);
    ASSERT_TRUE(dt);
    const sys_days d = year{dt->year} / month{unsigned(dt->month)} / day{unsigned(dt->day)};
    if ((end - d).count() <= 30) ++recent;
    months.insert(f.substr(5, 7));
    years.insert(dt->year);
  }
  EXPECT_EQ(recent, 31);
  // 36 calendar months (some already covered by the recent days) and 8 years.
  EXPECT_GE(months.size(), 36u);
  EXPECT_EQ(*years.begin(), 2017);
  EXPECT_LE(shop.size(), 31u + 36u + 8u);
  EXPECT_TRUE(shop.count("shop_2017-01-01_03-00-00.ozk"));  // the year's oldest
  EXPECT_TRUE(shop.count("shop_2021-06-30_03-00-00.ozk"));  // month age 35: its month's newest
  EXPECT_FALSE(shop.count("shop_2021-05-31_03-00-00.ozk") && !shop.count("shop_2021-01-01_03-00-00.ozk"));
  // The abandoned database keeps its newest backup only.
  EXPECT_EQ(files("gone"), (std::set<std::string>{"gone_2012-03-01_03-00-00.ozk"}));
}

TEST_F(RetentionTest, MissingFolderAndUnlistableFolder) {
  appdb::detail::set_runtime_settings({{"backup_dir", (base / "absent").string()}});
  EXPECT_TRUE(run_retention(false, "en", kNow).empty());
  appdb::detail::set_runtime_settings({{"backup_dir", base.string()}});
  touch("locked", "locked_2010-01-01_00-00-00.ozk");
  touch("shop", "shop_2010-01-01_00-00-00.ozk");
  touch("shop", "shop_2010-02-01_00-00-00.ozk");
  touch("shop", "shop_2011-02-01_00-00-00.ozk");
  fs::permissions(base / "locked", fs::perms::none);
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  auto rows = run_retention(false, "en", kNow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "locked");
  EXPECT_EQ(rows[0][2], "Error");
  EXPECT_EQ(rows[1], (std::vector<std::string>{"shop", "shop_2010-02-01_00-00-00.ozk", "Deleted (GFS)", "Deleted"}));
}

// A database folder that is a link leading out of the backup folder is
// never thinned: it gives an "Error" row and everything it leads to stays;
// the other folders are thinned as ever, and the backup folder's own link
// is followed.
TEST_F(RetentionTest, AFolderThatIsALinkIsNotThinned) {
  const fs::path outside = base / ".." / (base.filename().string() + "_outside");
  fs::create_directories(outside);
  for (const char* name : {"away_2010-01-01_00-00-00.ozk", "away_2010-02-01_00-00-00.ozk", "away_2011-02-01_00-00-00.ozk"})
    std::ofstream(outside / name) << "x";
  fs::create_directory_symlink(outside, base / "away");
  touch("shop", "shop_2010-01-01_00-00-00.ozk");
  touch("shop", "shop_2010-02-01_00-00-00.ozk");
  touch("shop", "shop_2011-02-01_00-00-00.ozk");
  fs::create_directory_symlink(base, base.string() + "_link");
  appdb::detail::set_runtime_settings({{"backup_dir", base.string() + "_link"}});
  const auto rows = run_retention(false, "en", kNow);
  fs::remove(base.string() + "_link");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "away");
  EXPECT_EQ(rows[0][2], "Error");
  EXPECT_NE(rows[0][3].find("leads out of the repository through a link: nothing was removed there"),
            std::string::npos)
      << rows[0][3];
  // Only the folder's newest backup stays, the others go newest first.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"shop", "shop_2010-02-01_00-00-00.ozk", "Deleted (GFS)", "Deleted"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"shop", "shop_2010-01-01_00-00-00.ozk", "Deleted (GFS)", "Deleted"}));
  EXPECT_EQ(files("shop"), (std::set<std::string>{"shop_2011-02-01_00-00-00.ozk"}));
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(outside)) kept += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(kept, 3u);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace quorvane::pipelines
