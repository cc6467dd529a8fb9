// The repository backup-file scan and the backup list exports over real
// folder trees in a temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "reports/backup_exports.hpp"
#include "reports/report_scan.hpp"

namespace fs = std::filesystem;
namespace qr = quorvane::reports;

namespace {

// Each test builds a real folder tree under a random root with file() and reads it back with
// scan(), which turns every record into a tuple that is easy to compare.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qv_scan_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4)));
    fs::create_directories(root);
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have ended while the root had no permissions. Owner access is added back first,
    // or remove_all could not enter the folder.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  // Creates the parent folders as needed. The byte count is what the size checks rely on, as the
  // content itself does not matter.
  void file(const fs::path& rel, std::size_t bytes) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << std::string(bytes, 'x');
  }
  using Rec = std::tuple<std::string, std::string, long long>;
  std::vector<Rec> scan(const fs::path& where) {
    std::vector<Rec> out;
    qr::scan_repo_files(where.string(), [&](const qr::ScanRecord& r) {
      out.emplace_back(r.database, r.file_name, r.size_kb);
      // Returning true asks the scan to go on to the next file.
      return true;
    });
    return out;
  }
  fs::path root;
};

// Files count in two places: server_N/database/file, and database/file directly under the root.
// Everything else here is a near miss by folder, depth or extension, and only four files may
// remain.
TEST_F(ScanTest, BothLayoutsSkippedFoldersAndExtensions) {
  // Sizes are cut to whole KB: 3000 / 1024 gives 2, and the 1023-byte file below gives 0 but is
  // still listed.
  file("server_1/shop/shop_2024-03-01_1200.ozk", 3000);
  file("server_1/shop/notes.txt", 10);
  // One level below the database folder is already too deep.
  file("server_1/shop/deeper/x.ozk", 10);
  file("server_1/_hidden/a.ozk", 10);
  file("server_1/roles/a.ozk", 10);
  // A file directly in a server folder belongs to no database and is left out.
  file("server_1/loose.ozk", 10);
  file("roles/r.ozk", 10);
  file("RoleDump/r.ozk", 10);
  file("_raporty/raport.csv", 10);
  file("_raporty/x.ozk", 10);
  // With a capital S the folder is not taken for a server folder, so its own name becomes the
  // database. Of the three files only the one ending in .sql.gz counts; .sql or .gz alone is not
  // enough.
  file("Server_1/old.sql.gz", 2048);
  file("Server_1/old.sql", 2048);
  file("Server_1/old.gz", 2048);
  file("legacy/a.7z", 1023);
  file("legacy/b.sql.7z", 0);
  file("top.ozk", 10);
  // A folder whose name ends like a backup must not be reported as a file.
  fs::create_directories(root / "legacy" / "dir.ozk");
  auto got = scan(root);
  // This test is about which files are found, so their order is evened out before comparing.
  std::sort(got.begin(), got.end());
  const std::vector<Rec> want = {
      {"Server_1", "old.sql.gz", 2},
      {"legacy", "a.7z", 0},
      {"legacy", "b.sql.7z", 0},
      {"shop", "shop_2024-03-01_1200.ozk", 2},
  };
  EXPECT_EQ(got, want);
}

// Order is the point here, so nothing is sorted. "B" comes before "a" by character code, and the
// linked folder appears under the link's own name, not that of its target.
TEST_F(ScanTest, TopLevelFoldersInCodePointOrderAndLinksFollowed) {
  file("b/x.ozk", 1);
  file("B/y.ozk", 1);
  file("a/z.ozk", 1);
  fs::create_directory_symlink(root / "a", root / "c_link");
  auto got = scan(root);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<0>(got[0]), "B");
  EXPECT_EQ(std::get<0>(got[1]), "a");
  EXPECT_EQ(std::get<0>(got[2]), "b");
  EXPECT_EQ(std::get<0>(got[3]), "c_link");
}

// A missing path, a plain file as root, a root without folders and an unreadable folder all give
// an empty result instead of an exception.
TEST_F(ScanTest, MissingEmptyAndUnreadableRootsGiveNothingAndLog) {
  quorvane::core::LogCapture log;
  const auto level = quorvane::core::log_level();
  // The messages checked below are expected at info level, so the level is set for this part and
  // then put back for the tests that follow.
  quorvane::core::set_log_level(quorvane::core::LogLevel::info);
  EXPECT_TRUE(scan(root / "missing").empty());
  EXPECT_TRUE(log.contains("_scan_repo_files: ścieżka nie istnieje lub nie jest katalogiem: " + (root / "missing").string()));
  file("plain.ozk", 1);
  EXPECT_TRUE(scan(root / "plain.ozk").empty());
  // The root exists but holds only a file, so the scan reports that it found no subfolders to look
  // into.
  EXPECT_TRUE(scan(root).empty());
  EXPECT_TRUE(log.contains("brak podkatalogów (lub wszystkie pominięte) w " + root.string()));
  quorvane::core::set_log_level(level);
  // The superuser can read folders whatever their permission bits, so these checks would fail when
  // run as root.
  if (::geteuid() != 0) {
    file("db/a.ozk", 1);
    fs::permissions(root / "db", fs::perms::none);
    EXPECT_TRUE(scan(root).empty());  // the database folder is passed over
    fs::permissions(root / "db", fs::perms::owner_all);
    fs::permissions(root, fs::perms::none);
    EXPECT_TRUE(scan(root).empty());
    // Access is given back so that the cleanup can delete the tree.
    fs::permissions(root, fs::perms::owner_all);
  }
}

// The visitor returns false on its first call, since ++seen is 1 and not below 1. Two folders are
// needed: a scan that left only the current folder would go on to the second and count 2.
TEST_F(ScanTest, VisitorStopsTheWalk) {
  file("a/1.ozk", 1);
  file("b/2.ozk", 1);
  int seen = 0;
  qr::scan_repo_files(root.string(), [&](const qr::ScanRecord&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

// Paths are normalised as text: none of these folders has to exist for "/srv/a/.." to become
// "/srv". An empty path becomes ".".
TEST(BackupExports, NormalisedPathsAndDateOfNames) {
  EXPECT_EQ(qr::normalize_path_text("/srv//backups/"), "/srv/backups");
  EXPECT_EQ(qr::normalize_path_text("/srv/backups/./main/"), "/srv/backups/main");
  EXPECT_EQ(qr::normalize_path_text("/srv/a/../b"), "/srv/b");
  EXPECT_EQ(qr::normalize_path_text(""), ".");
  struct Case {
    std::string name;
    std::optional<std::string> date;
  };
  // A date counts only after an underscore and only if it is a real day: 29 February passes for
  // 2024 but not for 2023. When the name holds two dates, the first one decides, even if it is not
  // valid.
  const Case cases[] = {
      {"db1_2024-03-01_1200.ozk", "2024-03-01"},
      {"db_2024-13-40_x_2024-01-01.ozk", std::nullopt},  // only the first match counts
      {"db_2024-02-29.ozk", "2024-02-29"},
      {"db_2023-02-29.ozk", std::nullopt},
      {"db2024-03-01.ozk", std::nullopt},
      {"x_2024-05-02_0800_2024-06-01.ozk", "2024-05-02"},
  };
  for (const auto& c : cases) EXPECT_EQ(qr::backup_name_date(c.name), c.date) << c.name;
}

// Rows of name and path become export roots. Paths are normalised before they are compared, and
// rows with a blank or absent path are dropped, so six rows leave three roots.
TEST(BackupExports, RootsFromRows) {
  using R = qr::RepositoryRow;
  const std::vector<R> rows = {
      {std::string("A"), std::string("/srv/backups")},
      {std::string("B"), std::string("/srv//backups/")},   // the same folder: left out
      {std::string("C"), std::string("   ")},              // blank path: left out
      {std::string("D"), std::nullopt},
      {std::nullopt, std::string(" /srv/backups/./main/ ")},
      {std::string(""), std::string("rel/dir")},
  };
  const auto roots = qr::export_roots_from_rows(rows, "/fallback");
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].label, "A");
  EXPECT_EQ(roots[0].path, "/srv/backups");
  // Without a name the normalised path serves as the label.
  EXPECT_EQ(roots[1].label, "/srv/backups/main");
  EXPECT_EQ(roots[2].label, "rel/dir");
  // A relative path is made absolute against the working directory, while the label keeps the
  // short form.
  EXPECT_EQ(roots[2].path, (fs::current_path() / "rel" / "dir").string());
  // For a user who does not see host paths, an unnamed repository goes by its id.
  std::vector<R> with_ids = rows;
  // Only this row gets an id, so the other unnamed one shows what happens without it: its label is
  // just "Repo".
  with_ids[4].id = 4;
  const auto hidden = qr::export_roots_from_rows(with_ids, "/fallback", false);
  ASSERT_EQ(hidden.size(), 3u);
  EXPECT_EQ(hidden[0].label, "A");
  EXPECT_EQ(hidden[1].label, "Repo 4");
  // Hiding host paths changes the label only. The root still needs its real path to be scanned.
  EXPECT_EQ(hidden[1].path, "/srv/backups/main");
  EXPECT_EQ(hidden[2].label, "Repo");

  // Both no rows at all and rows without a usable path lead to the single fallback root, whose
  // path is normalised too.
  for (const auto& none : {std::vector<R>{}, std::vector<R>{{std::string("X"), std::string("")}}}) {
    const auto fallback = qr::export_roots_from_rows(none, "/fallback//dir/");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].label, "Default (settings)");
    EXPECT_EQ(fallback[0].path, "/fallback/dir");
  }
}

// The same database name lies under two server folders. The list keeps one line per file, while
// the summary adds both up under one database of the repository.
TEST_F(ScanTest, CsvRowsAndSummaryOfTwoServerFolders) {
  file("server_1/db1/db1_2024-03-01_1200.ozk", 4096);
  file("server_2/db1/db1_2024-05-02_0800.ozk", 2048);
  // The name starts like a formula, so the CSV guards it with an apostrophe. It holds no date
  // either, so it adds to the count and the size but not to the last date.
  file("server_2/db1/=evil.ozk", 1024);
  // This root has only a skipped folder and therefore counts as empty, which gives one placeholder
  // line in the list and an entry without databases in the summary.
  fs::create_directories(root / "empty" / "_raporty");
  const std::vector<qr::ExportRoot> roots = {{root.string(), "Repo"}, {(root / "empty").string(), "Empty"}};
  const std::string csv = qr::backup_list_csv(roots);
  // A set is used because the order of files within a folder is not part of this check.
  const std::set<std::string> body = [&] {
    std::set<std::string> lines;
    // Starts after the header line. The 2 is the length of the CRLF, here and in the loop.
    std::size_t at = csv.find("\r\n") + 2;
    while (at < csv.size()) {
      const auto end = csv.find("\r\n", at);
      lines.insert(csv.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }();
  EXPECT_EQ(csv.substr(0, csv.find("\r\n") + 2), "Repozytorium,Baza,Plik,Rozmiar\r\n");
  EXPECT_EQ(body, (std::set<std::string>{"Repo,db1,db1_2024-03-01_1200.ozk,4 KB", "Repo,db1,db1_2024-05-02_0800.ozk,2 KB",
                                         "Repo,db1,'=evil.ozk,1 KB", "Empty,-,(brak kopii),0 KB"}));
  const qr::BackupSummary summary = qr::backup_list_summary(roots);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_TRUE(summary.at("Empty").empty());
  const qr::BackupStats& db1 = summary.at("Repo").at("db1");
  EXPECT_EQ(db1.count, 3);
  // 4096, 2048 and 1024 bytes make 4 + 2 + 1 = 7 KB.
  EXPECT_EQ(db1.total_kb, 7);
  EXPECT_EQ(db1.last, "2024-05-02");
}

// The filter sees each record with the server id taken from its folder, and both exports must
// leave out what it rejects.
TEST_F(ScanTest, ExportsListOnlyTheFilesTheFilterKeeps) {
  file("server_1_pg/shop/shop_2024-03-01.ozk", 1024);
  file("server_2/cart/cart_2024-03-02.ozk", 1024);
  file("legacy/cart_2024-03-03.ozk", 1024);
  const std::vector<qr::ExportRoot> roots = {{root.string(), "Repo"}};
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> seen;
  const qr::ScanFilter server_2 = [&](const qr::ScanRecord& rec) {
    seen.emplace_back(rec.database, rec.server_id);
    // Comparing an empty optional with 2 gives false, so a file outside any server folder is
    // rejected here.
    return rec.server_id == 2;
  };
  EXPECT_EQ(qr::backup_list_csv(roots, server_2), "Repozytorium,Baza,Plik,Rozmiar\r\nRepo,cart,cart_2024-03-02.ozk,1 KB\r\n");
  // The filter must also have been asked about the legacy file, with no id. The set drops the
  // order and any repeated calls.
  EXPECT_EQ(std::set(seen.begin(), seen.end()),
            (std::set<std::pair<std::string, std::optional<std::int64_t>>>{
                {"shop", 1}, {"cart", 2}, {"legacy", std::nullopt}}));
  const qr::BackupSummary summary = qr::backup_list_summary(roots, server_2);
  EXPECT_EQ(summary.at("Repo").size(), 1u);
  EXPECT_EQ(summary.at("Repo").at("cart").count, 1);
  // Nothing kept: the root is not named at all, in the list or the summary.
  const qr::ScanFilter nothing = [](const qr::ScanRecord&) { return false; };
  // Only the header is left. Unlike a root that is empty on disk, one emptied by the filter gets
  // no placeholder line.
  EXPECT_EQ(qr::backup_list_csv(roots, nothing), "Repozytorium,Baza,Plik,Rozmiar\r\n");
  EXPECT_TRUE(qr::backup_list_summary(roots, nothing).empty());
  // The id is the number right after "server_", with an optional further part behind an
  // underscore, so "server_12_Main_PG" gives 12. With no digits at that place there is no id.
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"server_7", 7}, {"server_12_Main_PG", 12}, {"server_", std::nullopt}, {"server_x1", std::nullopt},
           {"db", std::nullopt}})
    EXPECT_EQ(qr::server_folder_id(name), id) << name;
}

// The PDF goes back to the caller and a copy goes to a folder. The copy is a side effect: when it
// cannot be written, the caller still gets the full document.
TEST_F(ScanTest, PdfCopyIsWrittenAndAMissingCopyFolderIsNoFailure) {
  file("db/db_2024-01-01.ozk", 10);
  const std::vector<qr::ExportRoot> roots = {{root.string(), "Repo"}};
  const fs::path copies = root / "copies";
  fs::create_directories(copies);
  const std::string pdf = qr::backup_list_pdf_with_copy(roots, "en", copies);
  ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
  std::vector<fs::path> written(fs::directory_iterator(copies), fs::directory_iterator{});
  // Exactly one file may appear, which also makes the indexing below valid.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].filename().string().rfind("backup_list_", 0), 0u);
  EXPECT_EQ(written[0].extension(), ".pdf");
  // The file must be complete: its size on disk equals that of the returned bytes.
  EXPECT_EQ(fs::file_size(written[0]), pdf.size());
  // Capturing starts just before the failing call, so the message can come only from that one.
  quorvane::core::LogCapture log;
  EXPECT_EQ(qr::backup_list_pdf_with_copy(roots, "en", root / "gone").substr(0, 5), "%PDF-");
  EXPECT_TRUE(log.contains("Nie udało się zapisać kopii PDF na dysku: "));
}

}  // namespace
