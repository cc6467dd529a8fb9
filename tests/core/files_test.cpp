#include "core/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/errors.hpp"
#include "placement_seam.hpp"
#include "test_scratch.hpp"

namespace fs = std::filesystem;
namespace qc = quorvane::core;
using quorvane::test_support::refused_with;

TEST(Files, AtomicWriteReplacesAndKeepsModes) {
  fs::path dir = fs::temp_directory_path() / ("qv_files_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "secret.key";
  qc::write_file_atomic(target, "first", qc::kSecretFileMode);
  qc::write_file_atomic(target, "second", qc::kSecretFileMode);
  EXPECT_EQ(qc::read_file(target), "second");
  EXPECT_FALSE(fs::exists(dir / "secret.key.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that does not exist: error, nothing left behind.
  EXPECT_THROW(qc::write_file_atomic(dir / "missing" / "x", "y"), std::exception);
  EXPECT_EQ(qc::read_file_tail(target, 3), "ond");
  EXPECT_EQ(qc::read_file_tail(target, 100), "second");
  fs::remove_all(dir);
}

TEST(Files, PathIsWithin) {
  EXPECT_TRUE(qc::path_is_within("/srv/repo", "/srv/repo/a/b"));
  EXPECT_TRUE(qc::path_is_within("/srv/repo/", "/srv/repo"));
  EXPECT_FALSE(qc::path_is_within("/srv/repo", "/srv/repo/../other"));
  EXPECT_FALSE(qc::path_is_within("/srv/repo", "/srv/repository"));
  EXPECT_TRUE(qc::path_is_within("/", "/anything"));
}

namespace {

std::string copy_test_data() {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 23);
  return data;
}

}  // namespace

TEST(FileCopy, CopiesRegularFilesAndPipesWhole) {
  const fs::path dir = quorvane::test_support::new_scratch_dir("qv_copy_");
  const std::string data = copy_test_data();
  qc::write_file_atomic(dir / "src", data);
  EXPECT_EQ(qc::copy_file_data(dir / "src", dir / "dst"), data.size());
  EXPECT_EQ(qc::read_file(dir / "dst"), data);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing destination is kept unless replacing was asked for.
  qc::write_file_atomic(dir / "other", "short");
  try {
    qc::copy_file_data(dir / "other", dir / "dst");
    ADD_FAILURE() << "an existing destination was replaced";
  } catch (const qc::OsError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_EQ(qc::read_file(dir / "dst"), data);
  EXPECT_EQ(qc::copy_file_data(dir / "other", dir / "dst", qc::CopyExisting::replace), 5u);
  EXPECT_EQ(qc::read_file(dir / "dst"), "short");

  // A pipe is no file for copy_file_range or sendfile: the plain loop runs.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "through a pipe", 14), 14);
  ::close(fds[1]);
  int out = ::open((dir / "from_pipe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(out, 0);
  EXPECT_EQ(qc::copy_fd_data(fds[0], out, "pipe copy"), 14u);
  ::close(fds[0]);
  ::close(out);
  EXPECT_EQ(qc::read_file(dir / "from_pipe"), "through a pipe");
  fs::remove_all(dir);
}

// Only a regular file opens, and nothing at the name holds the call: a fifo
// without a writer is refused at once, for reading and for writing alike.
TEST(Files, OnlyARegularFileOpens) {
  const fs::path dir = quorvane::test_support::new_scratch_dir("qv_regular_");
  qc::write_file_atomic(dir / "file", "data");
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  const struct Case {
    const char* name;
    int flags;
    int error;  // 0: opens
    const char* text;
  } cases[] = {
      {"file", O_RDONLY, 0, ""},
      {"link", O_RDONLY, 0, ""},
      {"file", O_WRONLY | O_APPEND, 0, ""},
      {"fifo", O_RDONLY, ENOENT, "Plik nie istnieje: "},
      {"fifo", O_RDWR, ENOENT, "Plik nie istnieje: "},
      {"folder", O_RDONLY, EISDIR, "[Errno 21] "},
      {"missing", O_RDONLY, ENOENT, "[Errno 2] "},
      {"copy_of_fifo", -1, ENOENT, "copy "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    try {
      if (c.flags < 0) {
        qc::copy_file_data(dir / "fifo", dir / c.name);
      } else {
        const int fd = qc::open_regular_file(dir / c.name, c.flags);
        EXPECT_EQ(c.error, 0);
        // Opened in blocking mode.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(fd);
      }
    } catch (const qc::OsError& e) {
      EXPECT_EQ(e.error_number(), c.error) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(qc::is_regular_file_at(dir / "link"));
  EXPECT_FALSE(qc::is_regular_file_at(dir / "fifo"));
  EXPECT_FALSE(qc::is_regular_file_at(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "copy_of_fifo"));
  fs::remove_all(dir);
}

TEST(FileCopy, AFullDiskKeepsItsErrorAndLeavesNothing) {
  const fs::path dir = quorvane::test_support::new_scratch_dir("qv_copy_");
  qc::write_file_atomic(dir / "src", copy_test_data());
  // /dev/full answers every write with ENOSPC.
  int in = ::open((dir / "src").c_str(), O_RDONLY);
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_GE(full, 0);
  try {
    qc::copy_fd_data(in, full, "copy to repository");
    ADD_FAILURE() << "a write to a full device succeeded";
  } catch (const qc::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  ::close(in);
  ::close(full);
  // A source that cannot be read: its own errno, no destination made.
  try {
    qc::copy_file_data(dir / "missing", dir / "dst");
    ADD_FAILURE() << "a missing source was copied";
  } catch (const qc::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(dir / "dst"));
  fs::remove_all(dir);
}

namespace {

// A folder as a file system plays it: which of the placement's calls it
// refuses, and with what.
struct PlacementCase {
  const char* name;
  int link_error;    // 0: the real link()
  int rename_error;  // 0: the real no-replace rename
  bool expect_claim;  // the name is claimed empty, then renamed over
};

}  // namespace

TEST(Placement, EveryFolderGetsTheFileAndNoneLosesOne) {
  const PlacementCase cases[] = {
      {"links", 0, 0, false},
      {"no links (EPERM)", EPERM, 0, false},
      {"no links (EMLINK)", EMLINK, 0, false},
      {"no links, no no-replace rename (EINVAL)", EOPNOTSUPP, EINVAL, true},
      {"no links, no no-replace rename (ENOSYS)", EPERM, ENOSYS, true},
  };
  const std::string data = copy_test_data();
  using quorvane::test_support::PlaceBy;
  for (const PlaceBy by : {PlaceBy::paths, PlaceBy::held_folder})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(by == PlaceBy::paths ? "by paths" : "in the held folder");
    const fs::path dir = quorvane::test_support::new_scratch_dir("qv_place_");
    int claims = 0;
    qc::PlacementCalls calls = qc::system_placement_calls();
    const auto real = calls;
    if (c.link_error) calls.link = refused_with(c.link_error);
    if (c.rename_error) calls.rename_no_replace = refused_with(c.rename_error);
    calls.rename = [&](int at, const char* from, const char* to) {
      // What is replaced is the empty file the placement made.
      struct stat claimed {};
      EXPECT_EQ(::fstatat(at, to, &claimed, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_EQ(claimed.st_size, 0);
      ++claims;
      return real.rename(at, from, to);
    };
    qc::PlacementCallsOverride seam(calls);
    quorvane::test_support::expect_placed_then_taken_name_kept(dir, data, by);
    // Each of the two placements claims the name first, or none does; the
    // file keeps its private mode.
    EXPECT_EQ(claims, c.expect_claim ? 2 : 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "archive.ozk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove_all(dir);
  }
}

TEST(Placement, AFailureKeepsTheFileAndLeavesNoPartOfIt) {
  const fs::path dir = quorvane::test_support::new_scratch_dir("qv_place_");
  const std::string data = copy_test_data();
  qc::write_file_atomic(dir / ".private", data);
  qc::PlacementCalls calls = qc::system_placement_calls();
  calls.link = refused_with(EPERM);
  calls.rename_no_replace = refused_with(EINVAL);
  // The rename over the claimed name fails.
  calls.rename = refused_with(EIO);
  {
    qc::PlacementCallsOverride seam(calls);
    try {
      qc::place_no_replace(dir / ".private", dir / "archive.ozk");
      ADD_FAILURE() << "a rename that failed was placed";
    } catch (const qc::OsError& e) {
      EXPECT_EQ(e.error_number(), EIO);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "archive.ozk"));
  EXPECT_EQ(qc::read_file(dir / ".private"), data);

  // A refusal that is no missing feature, and two file systems: an error,
  // nothing tried after it, the file kept.
  for (const int link_error : {EACCES, EXDEV}) {
    SCOPED_TRACE(link_error);
    int later_calls = 0;
    calls.link = refused_with(link_error);
    calls.rename_no_replace = [&](int at, const char* from, const char* to) {
      ++later_calls;
      return refused_with(EINVAL)(at, from, to);
    };
    calls.rename = [&](int, const char*, const char*) { return ++later_calls, 0; };
    qc::PlacementCallsOverride seam(calls);
    try {
      qc::place_no_replace(dir / ".private", dir / "archive.ozk");
      ADD_FAILURE() << "placed";
    } catch (const qc::OsError& e) {
      EXPECT_EQ(e.error_number(), link_error);
    }
    EXPECT_EQ(later_calls, 0);
    EXPECT_FALSE(fs::exists(dir / "archive.ozk"));
    EXPECT_EQ(qc::read_file(dir / ".private"), data);
  }
  // A rename refused for another reason than a missing feature: no claim.
  calls.link = refused_with(EPERM);
  calls.rename_no_replace = refused_with(EACCES);
  calls.rename = [](int, const char*, const char*) {
    ADD_FAILURE() << "claimed";
    return 0;
  };
  {
    qc::PlacementCallsOverride seam(calls);
    EXPECT_THROW(qc::place_no_replace(dir / ".private", dir / "archive.ozk"), qc::OsError);
  }
  EXPECT_FALSE(fs::exists(dir / "archive.ozk"));
  EXPECT_EQ(qc::read_file(dir / ".private"), data);
  fs::remove_all(dir);
}

// A file of a held folder is opened for reading only when it is a regular
// file at that name: a link there is refused, never followed, and a fifo
// never holds the open.
TEST(HeldFolder, AFileIsOpenedOnlyAsTheRegularFileAtItsName) {
  const fs::path top = quorvane::test_support::new_scratch_dir("qv_held_open_");
  std::ofstream(top / "backup.ozk") << "own";
  std::ofstream(top / "elsewhere.ozk") << "outside";
  fs::create_symlink(top / "elsewhere.ozk", top / "link.ozk");
  ASSERT_EQ(::mkfifo((top / "fifo.ozk").c_str(), 0600), 0);
  fs::create_directories(top / "dir.ozk");
  const qc::HeldFolder held = qc::HeldFolder::open(top);
  const int fd = held.open_regular_file("backup.ozk");
  char buffer[8] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer), "own");
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  const std::pair<const char*, int> refused[] = {
      {"link.ozk", ELOOP}, {"fifo.ozk", ENOENT}, {"dir.ozk", EISDIR}, {"missing.ozk", ENOENT}, {"../x", EINVAL}};
  for (const auto& [name, error_number] : refused) {
    SCOPED_TRACE(name);
    try {
      ::close(held.open_regular_file(name));
      ADD_FAILURE() << "opened";
    } catch (const qc::OsError& e) {
      EXPECT_EQ(e.error_number(), error_number) << e.what();
    }
  }
  fs::remove_all(top);
}

// A folder below a held one is reached without following a link, whatever
// the link leads to, and made where it is missing; nothing is made through
// a link or beyond something that is no folder.
TEST(HeldFolder, FoldersBelowAreReachedWithoutFollowingALink) {
  const fs::path top = quorvane::test_support::new_scratch_dir("qv_held_");
  const fs::path root = top / "repo", outside = top / "outside";
  fs::create_directories(root / "server_1" / "in");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "server_2");
  fs::create_directory_symlink(root / "server_1" / "in", root / "server_1" / "inner_link");
  std::ofstream(root / "server_1" / "file") << "x";
  // The root's own link is followed.
  fs::create_directory_symlink(root, top / "root_link");
  const qc::HeldFolder held = qc::HeldFolder::open(top / "root_link");

  const qc::HeldFolder made = held.below("server_1/new/deeper", true);
  EXPECT_TRUE(fs::is_directory(root / "server_1" / "new" / "deeper"));
  EXPECT_EQ(made.path(), top / "root_link" / "server_1/new/deeper");
  struct stat by_fd {}, by_path {};
  ASSERT_EQ(::fstat(made.fd(), &by_fd), 0);
  ASSERT_EQ(::stat((root / "server_1" / "new" / "deeper").c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  EXPECT_NO_THROW(held.below("server_1/in", false));
  EXPECT_NO_THROW(held.below("", false));

  struct Case {
    const char* relative;
    bool create;
    int error_number;
  };
  const Case cases[] = {
      {"server_2", false, ELOOP},        {"server_2/shop", true, ELOOP},
      {"server_1/inner_link", true, ELOOP}, {"server_1/file", true, ENOTDIR},
      {"server_1/file/x", true, ENOTDIR},  {"server_1/missing", false, ENOENT},
      {"../outside", true, EINVAL},        {"server_1/../../outside", true, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    try {
      held.below(c.relative, c.create);
      ADD_FAILURE() << "opened";
    } catch (const qc::OsError& e) {
      EXPECT_EQ(e.error_number(), c.error_number) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root / "server_1" / "missing"));
  // A name that is no plain entry of the folder is never placed.
  EXPECT_THROW(qc::place_no_replace(held, "server_1/file", "moved"), qc::OsError);
  EXPECT_THROW(qc::place_no_replace(held, "x", "../escaped"), qc::OsError);
  fs::remove_all(top);
}
