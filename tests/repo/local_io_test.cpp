// Repository operations on local folders, and disk-usage reconciliation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/errors.hpp"
#include "repo/remove_inside.hpp"
#include "repo/repo_io.hpp"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;

// Runs the repository operations on real files and folders below the system's temporary directory,
// then checks a calculation on disk figures that touches no storage. Each folder test starts from
// an empty root of its own. Most tests call the r_ functions and then look at the result through
// the standard library or the write and read helpers, so a defect in one operation cannot hide
// behind another. Failures are checked by exception type, often with the errno value as well,
// since callers can tell cases apart by it.
class LocalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test processes running at once out of each
    // other's folders. A reused process id can still meet an old folder, so the root is removed
    // before it is made.
    root = fs::temp_directory_path() / ("qv-local-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string path(const std::string& name) const { return (root / name).string(); }
  static void write(const std::string& p, const std::string& data) {
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before the next line of the test looks at it.
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path root;
};

TEST_F(LocalFixture, ExistsAndIsdir) {
  EXPECT_FALSE(r_exists(""));
  EXPECT_FALSE(r_isdir(""));
  EXPECT_TRUE(r_isdir(root.string()));
  EXPECT_FALSE(r_exists(path("none")));
  write(path("f"), "x");
  EXPECT_TRUE(r_exists(path("f")));
  EXPECT_FALSE(r_isdir(path("f")));
}

TEST_F(LocalFixture, MakedirsListOpenRemove) {
  r_makedirs(path("a/b/c"));
  // By default an existing folder is accepted; passing false turns the same call into an error.
  EXPECT_NO_THROW(r_makedirs(path("a/b/c")));
  EXPECT_THROW(r_makedirs(path("a/b/c"), false), core::OsError);
  auto out = r_open(path("a/f.ozk"), "wb");
  out->write("hello", 5);
  out->close();
  auto in = r_open(path("a/f.ozk"));
  char buf[16];
  // The buffer holds 16 bytes and the file 5, so the first read comes back short with 5 and the
  // second returns 0, which is how the end of the file shows.
  EXPECT_EQ(in->read(buf, sizeof buf), 5u);
  EXPECT_EQ(in->read(buf, sizeof buf), 0u);
  auto names = r_listdir(path("a"));
  // The listing promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f.ozk"}));
  EXPECT_EQ(r_getsize(path("a/f.ozk")), 5u);
  r_remove(path("a/f.ozk"));
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and could not share one braced list. The file was removed just above, so
  // each call must report ENOENT.
  for (auto call : {+[](const std::string& p) { r_getsize(p); }, +[](const std::string& p) { r_listdir(p); },
                    +[](const std::string& p) { r_remove(p); }}) {
    try {
      call(path("a/f.ozk"));
      FAIL();
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.error_number(), ENOENT);
    }
  }
  EXPECT_THROW(r_listdir(""), core::OsError);
}

// A removal inside a repository goes through its folders held from the
// root down: a folder on the way that is a link (out of the repository or
// to another of its folders) removes nothing, nor does a path not below
// the root or a folder at the name; a file in place is removed.
TEST_F(LocalFixture, ARemovalInsideARepositoryFollowsNoLinkOnTheWay) {
  const fs::path repository = root / "repo", outside = root / "outside";
  fs::create_directories(repository / "server_1" / "crm");
  fs::create_directories(outside);
  write((outside / "shop.ozk").string(), "kept outside");
  write((repository / "server_1" / "crm" / "shop.ozk").string(), "crm's");
  fs::create_directory_symlink(outside, repository / "server_1" / "shop");
  fs::create_directory_symlink(outside, repository / "server_2");
  fs::create_directory_symlink(repository / "server_1" / "crm", repository / "server_1" / "orders");
  struct Case {
    std::string path;
    int error_number;
  };
  // The expected code tells which check stopped the removal. The link named orders leads to a
  // folder of the same repository and still gives ELOOP. The path with ".." leads to a file that
  // exists, so EINVAL shows it was refused for where it points and not for being absent.
  const Case cases[] = {
      {(repository / "server_1" / "shop" / "shop.ozk").string(), ELOOP},
      {(repository / "server_2" / "shop" / "shop.ozk").string(), ELOOP},
      {(repository / "server_1" / "orders" / "shop.ozk").string(), ELOOP},
      {(outside / "shop.ozk").string(), EINVAL},
      {(repository / ".." / "outside" / "shop.ozk").string(), EINVAL},
      {repository.string(), EINVAL},
      {(repository / "server_1" / "crm").string(), EISDIR},
      {(repository / "server_1" / "crm" / "gone.ozk").string(), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      // The root is given here with a closing separator and in the successful removal below
      // without one; both forms have to work.
      r_remove_inside(repository.string() + "/", c.path);
      ADD_FAILURE() << "removed";
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.error_number(), c.error_number) << e.what();
    }
  }
  // Both contents are compared after all the refused removals, because a call may throw and still
  // have done damage.
  EXPECT_EQ(read((outside / "shop.ozk").string()), "kept outside");
  EXPECT_EQ(read((repository / "server_1" / "crm" / "shop.ozk").string()), "crm's");
  r_remove_inside(repository.string(), (repository / "server_1" / "crm" / "shop.ozk").string());
  EXPECT_FALSE(fs::exists(repository / "server_1" / "crm" / "shop.ozk"));
  EXPECT_TRUE(fs::is_directory(repository / "server_1" / "crm"));
}

TEST_F(LocalFixture, PathsCutShortByANulByteAreRefused) {
  write(path("a.ozk"), "keep me");
  // A system call reads a path only up to the NUL byte, so this string would name the existing
  // a.ozk. Passing it on unchecked would act on a file the caller did not name.
  const std::string cut = path("a.ozk") + std::string(1, '\0') + ".x";
  EXPECT_FALSE(r_exists(cut));
  EXPECT_FALSE(r_isdir(root.string() + std::string(1, '\0')));
  const std::function<void()> calls[] = {
      [&] { r_remove(cut); },
      [&] { r_getsize(cut); },
      [&] { r_open(cut); },
      [&] { r_listdir(root.string() + std::string(1, '\0')); },
      [&] { r_makedirs(path("d") + std::string(1, '\0') + "x"); },
      [&] { r_copy2(path("a.ozk"), cut); },
      [&] { r_move(cut, path("b.ozk")); },
      [&] { r_disk_usage(cut); },
      [&] { r_walk(root.string() + std::string(1, '\0')).next(); },
  };
  // The two yes-or-no questions above answer false for such a path; the operations throw
  // InvalidValueError, not the OsError of a failed system call.
  for (const auto& call : calls) EXPECT_THROW(call(), core::InvalidValueError);
  EXPECT_EQ(read(path("a.ozk")), "keep me");
  // Folder d is what the cut form of the makedirs path would have created.
  EXPECT_FALSE(fs::exists(path("d")));
  EXPECT_FALSE(fs::exists(path("b.ozk")));
}

TEST_F(LocalFixture, FoldersAndTheEmptyPathAreNoFiles) {
  struct Case {
    std::function<void()> call;
    int error_number;
  };
  const Case cases[] = {
      {[&] { r_open(root.string()); }, EISDIR},
      {[&] { r_makedirs(""); }, ENOENT},
      {[&] { r_open(""); }, ENOENT},
      {[&] { r_getsize(""); }, ENOENT},
      {[&] { r_remove(""); }, ENOENT},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    try {
      cases[i].call();
      ADD_FAILURE() << "case " << i;
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.error_number(), cases[i].error_number) << "case " << i;
    }
  }
}

TEST_F(LocalFixture, WalkIsTopDownAndSkipsWhatItCannotRead) {
  fs::create_directories(root / "s1" / "orders");
  write(path("s1/orders/o.ozk"), "x");
  write(path("top.ozk"), "x");
  fs::create_directories(root / "s2");
  std::vector<std::string> roots;
  std::vector<std::string> files;
  // The root keeps its closing separator in the first step, yet the folders below it must come out
  // with a single separator, as in root + "/s1".
  auto walk = r_walk(root.string() + "/");
  while (auto step = walk.next()) {
    roots.push_back(step->root);
    for (const auto& f : step->files) files.push_back(r_join(step->root, f));
  }
  // Four folders are met: the root, s1, s1/orders and s2. The order of s1 and s2 is left open,
  // which is why s1 is searched for and only its successor is fixed.
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0], root.string() + "/");
  EXPECT_EQ(std::count(roots.begin(), roots.end(), root.string() + "/s1/orders"), 1);
  auto s1 = std::find(roots.begin(), roots.end(), root.string() + "/s1");
  ASSERT_NE(s1, roots.end());
  EXPECT_EQ(*(s1 + 1), root.string() + "/s1/orders");  // a subtree before the next sibling
  EXPECT_EQ(std::count(files.begin(), files.end(), root.string() + "/s1/orders/o.ozk"), 1);

  // A root that is missing or empty ends the walk at once instead of throwing.
  auto missing = r_walk(path("none"));
  EXPECT_EQ(missing.next(), std::nullopt);
  EXPECT_EQ(r_walk("").next(), std::nullopt);
}

TEST_F(LocalFixture, CopyKeepsModeAndTimesAndNeverLeavesAPartFile) {
  write(path("src.ozk"), "payload");
  ::chmod(path("src.ozk").c_str(), 0640);
  // The first entry is the access time and the second the modification time; the copy is checked
  // against the second, 1200000000.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ::utimensat(AT_FDCWD, path("src.ozk").c_str(), times, 0);
  // The old content has 24 bytes and the new one 7, so writing over it without cutting it off
  // would leave a visible tail.
  write(path("dst.ozk"), "older and longer content");
  r_copy2(path("src.ozk"), path("dst.ozk"));
  struct stat st {};
  ASSERT_EQ(::stat(path("dst.ozk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read(path("dst.ozk")), "payload");
  EXPECT_FALSE(fs::exists(path("dst.ozk.part")));
  EXPECT_EQ(read(path("src.ozk")), "payload");
}

TEST_F(LocalFixture, CopyOntoItselfFailsAndKeepsTheFile) {
  write(path("a.ozk"), "keep me");
  EXPECT_THROW(r_copy2(path("a.ozk"), path("a.ozk")), core::OsError);
  // The same file under another spelling: comparing the two strings would not notice it.
  EXPECT_THROW(r_copy2(path("a.ozk"), root.string() + "/./a.ozk"), core::OsError);
  EXPECT_EQ(read(path("a.ozk")), "keep me");
}

TEST_F(LocalFixture, FailedCopyRemovesItsPartFile) {
  write(path("src.ozk"), "x");
  fs::create_directories(root / "dst.ozk");  // a folder in the way of the final rename
  EXPECT_THROW(r_copy2(path("src.ozk"), path("dst.ozk")), core::OsError);
  EXPECT_FALSE(fs::exists(path("dst.ozk.part")));
  EXPECT_THROW(r_copy2(path("missing"), path("x.ozk")), core::OsError);
  EXPECT_FALSE(fs::exists(path("x.ozk.part")));
}

TEST_F(LocalFixture, MoveRenames) {
  write(path("a"), "1");
  write(path("b"), "2");
  // The target already exists and is replaced, so b ends up with the content of a.
  r_move(path("a"), path("b"));
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_EQ(read(path("b")), "1");
  EXPECT_THROW(r_move(path("a"), path("c")), core::OsError);
}

TEST_F(LocalFixture, DiskUsageOfALocalFolder) {
  DiskUsage u = r_disk_usage(root.string());
  EXPECT_GT(u.total, 0);
  // The sum may stay below the total, since a file system can hold back blocks that count as
  // neither used nor free for ordinary users.
  EXPECT_LE(u.used + u.free, u.total);
  // An empty path gives the zero value, whereas a path that does not exist throws.
  EXPECT_EQ(r_disk_usage(""), DiskUsage{});
  try {
    r_disk_usage(path("none"));
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(ReconcileTest, Table) {
  constexpr std::int64_t MiB = 1048576, GiB = 1024 * MiB, TiB = 1024 * GiB;
  struct Case {
    std::int64_t total, vol_used, free, by_backups;
    DiskUsage expected;
  };
  // When volume use exceeds the backups' size by enough, the backups' size becomes the used figure
  // and the rest of the total is free: 2048 GiB with 300 GiB of backups leaves 1748 GiB. For a
  // total of 1 GiB, a gap of exactly 256 MiB keeps the volume's figures and one byte more replaces
  // them. A total of zero or less is passed through, and a negative backup size counts as 0.
  const Case cases[] = {
      {2 * TiB, 1500 * GiB, 548 * GiB, 300 * GiB, {2 * TiB, 300 * GiB, 1748 * GiB}},
      {GiB, 900 * MiB, 124 * MiB, 700 * MiB, {GiB, 900 * MiB, 124 * MiB}},
      {GiB, GiB, 0, 0, {GiB, 0, GiB}},
      {GiB, 200 * MiB, 824 * MiB, 0, {GiB, 200 * MiB, 824 * MiB}},
      {0, 5, 6, 7, {0, 5, 6}},
      {-1, 5, 6, 7, {-1, 5, 6}},
      {GiB, 256 * MiB + 10, 1, 10, {GiB, 256 * MiB + 10, 1}},
      {GiB, 256 * MiB + 11, 1, 10, {GiB, 10, GiB - 10}},
      {GiB, GiB, 0, -5, {GiB, 0, GiB}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reconcile_repo_disk_usage(c.total, c.vol_used, c.free, c.by_backups), c.expected) << c.vol_used;
}

}  // namespace
}  // namespace quorvane::repo
