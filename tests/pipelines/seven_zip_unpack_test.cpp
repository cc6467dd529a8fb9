// Bounded unpacking with 7-Zip: the listing's declaration, an archive of
// zeros stopped at a lowered bound with nothing left behind, and the same
// archive unpacked exactly when the bound allows it.
#include "pipelines/seven_zip_unpack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "config/expansion_limit.hpp"
#include "core/process.hpp"
#include "test_scratch.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kZeros = 64 * MiB;

// Gives the first of the three names that is found, or an empty string, which makes the fixture
// skip its tests.
std::string seven_zip() {
  for (const char* name : {"7zz", "7z", "7za"})
    if (core::find_program(name)) return name;
  return {};
}

TEST(SevenZipListing, DeclarationIsTheSumOfSizesExceptForGzip) {
  const std::string head = "--\nPath = x\nType = TYPE\nPhysical Size = 976\n\n----------\n";
  // The declared size adds up the Size lines only: 5000000 + 5 = 5000005. The packed size of 807
  // and the physical size of 976 in the head stay out of it.
  const std::string two = "Path = a.sql\nSize = 5000000\nPacked Size = 807\n\nPath = b.txt\nSize = 5\nPacked Size = \n";
  struct Case {
    std::string type, entries;
    std::optional<std::uint64_t> declared;
  };
  // No declaration is different from a declaration of 0: an empty Size, no entries at all, or
  // 99999999999999999999, which is above the 64-bit maximum of 18446744073709551615, each give
  // nullopt. The zip case has CRLF line ends, which must not spoil the number.
  const std::vector<Case> cases = {
      {"7z", two, 5000005},
      {"zip", "Path = a.sql\r\nSize = 12\r\n", 12},
      {"gzip", "Path = a.sql\nSize = 5000000\n", std::nullopt},  // only the size modulo 2^32
      {"bzip2", "Path = a.sql\nSize = \n", std::nullopt},
      {"7z", "Path = a.sql\nSize = 99999999999999999999\n", std::nullopt},
      {"7z", "", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = head;
    // The search is case-sensitive, so it passes over "Type" and finds the placeholder.
    text.replace(text.find("TYPE"), 4, c.type);
    const SevenZipListing l = detail::parse_seven_zip_listing(text + c.entries);
    EXPECT_EQ(l.type, c.type);
    EXPECT_EQ(l.declared, c.declared) << c.type << " " << c.entries;
  }
}

// Packs one file of 64 MiB of zeros in three formats, so that very small archives unpack to a
// large, known size.
class SevenZipUnpack : public testing::Test {
 protected:
  void SetUp() override {
    program_ = seven_zip();
    if (program_.empty()) GTEST_SKIP() << "7-Zip is not installed";
    dir_ = test_support::new_scratch_dir("qv-7z-bound-");
    const fs::path zeros = dir_ / "dump.sql";
    {
      // The inner block closes the file before 7-Zip reads it.
      std::ofstream out(zeros, std::ios::binary);
      const std::string block(MiB, '\0');
      for (std::uint64_t i = 0; i < kZeros / MiB; ++i) out << block;
    }
    for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{
             {"7z", "dump.sql.7z"}, {"gzip", "dump.sql.gz"}, {"zip", "dump.zip"}}) {
      const auto made = core::run_capture({program_, "a", "-t" + type, (dir_ / name).string(), zeros.string()});
      ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
      archives_.push_back(dir_ / name);
    }
    fs::remove(zeros);
  }
  void TearDown() override {
    // The probe is shared by the whole process, so it is put back even when a test fails, or later
    // tests would see the made-up space.
    config::detail::set_space_probe(nullptr);
    // The folder is still unset when SetUp skipped for want of 7-Zip, since TearDown runs then
    // too.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string program_;
  fs::path dir_;
  std::vector<fs::path> archives_;
};

TEST_F(SevenZipUnpack, ZerosStopAtTheBoundAndUnpackExactlyWhenAllowed) {
  // 16 MiB over the reserve: each archive of 64 MiB is stopped there, and
  // an observer never sees its output past the bound.
  config::detail::set_space_probe([](const fs::path&) { return config::SpaceInfo{100 * GiB, GiB + 16 * MiB}; });
  for (const auto& archive : archives_) {
    // The archive itself is under 1 MiB, so only its unpacked size can reach the bound of 16 MiB.
    ASSERT_LT(fs::file_size(archive), MiB) << archive;
    const fs::path out = dir_ / ("out-" + archive.filename().string());
    std::atomic<bool> done{false};
    // A plain integer is enough: the observer alone writes it, and the test reads it only after
    // the join.
    std::uint64_t largest_seen = 0;
    std::thread observer([&] {
      while (!done) {
        std::error_code ec;
        // The file may not exist yet or may already be removed, so the error goes to ec; an
        // exception leaving the thread would end the process.
        const auto size = fs::file_size(out / "dump.sql", ec);
        if (!ec) largest_seen = std::max<std::uint64_t>(largest_seen, size);
      }
    });
    try {
      unpack_with_seven_zip(program_, archive, out, 60s, "en");
      ADD_FAILURE() << archive << " was unpacked";
    } catch (const config::ExpansionLimitError& e) {
      EXPECT_EQ(e.limit(), 16 * MiB) << archive;
      EXPECT_NE(std::string(e.what()).find("16.0 MiB"), std::string::npos) << e.what();
    }
    done = true;
    observer.join();
    EXPECT_FALSE(fs::exists(out)) << archive;
    // One byte past the bound is tolerated, which makes 16777217 bytes the largest size accepted.
    EXPECT_LE(largest_seen, 16 * MiB + 1) << archive;
  }
  // The real file system's room: each archive gives its 64 MiB exactly.
  config::detail::set_space_probe(nullptr);
  for (const auto& archive : archives_) {
    const fs::path out = dir_ / ("ok-" + archive.filename().string());
    const SevenZipOutcome run = unpack_with_seven_zip(program_, archive, out, 60s, "en");
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(fs::file_size(out / "dump.sql"), kZeros) << archive;
    std::ifstream in(out / "dump.sql", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kZeros - 1));
    // The last byte, at offset 67108863, must read as 0; at the end of a shorter file get() would
    // give -1.
    EXPECT_EQ(in.get(), 0);
    fs::remove_all(out);
  }
}

// A program that stands for 7-Zip: it lists nothing, and unpacking, it
// writes part of a file and says which file size cap it started under.
TEST(SevenZipUnpackRun, AFailedRunLeavesNothingAndTheCapHoldsFromTheStart) {
  const fs::path dir = test_support::new_scratch_dir("qv-7z-fake-");
  const fs::path program = dir / "fake7z";
  std::ofstream(dir / "a.7z", std::ios::binary) << std::string(64 * 1024, 'x');
  // A negative exit code stands for a signal: the script that kills itself with signal 9 is
  // expected to report -9.
  struct Case {
    std::string what;
    int exit_code;
  } cases[] = {{"ends with an error", 2}, {"ends cleanly", 0}, {"killed by a signal", -9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The script fails for any command but "e", takes the output folder from its third argument,
      // and prints its file size limit before it writes, so the limit shown was in force from the
      // start. The block closes the script first, as Linux refuses to run a file that is still
      // open for writing.
      std::ofstream(program, std::ios::trunc)
          << "#!/bin/sh\n[ \"$1\" = e ] || exit 1\nout=${3#-o}\nulimit -f\nprintf 'SELECT 1;' > \"$out/part.sql\"\n"
          << (c.exit_code < 0 ? "kill -9 $$\n" : "exit " + std::to_string(c.exit_code) + "\n");
    }
    fs::permissions(program, fs::perms::owner_all);
    const fs::path out = dir / "out";
    const SevenZipOutcome run = unpack_with_seven_zip(program.string(), dir / "a.7z", out, 60s, "en");
    EXPECT_EQ(run.exit_code, c.exit_code);
    // Only the clean end keeps part.sql; after an error or a signal the partial output must be
    // gone.
    EXPECT_EQ(fs::exists(out / "part.sql"), c.exit_code == 0);
    // A shell without a cap prints "unlimited", which has no digit.
    EXPECT_NE(run.out.find_first_of("0123456789"), std::string::npos) << run.out;  // a cap, not "unlimited"
    fs::remove_all(out);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::pipelines
