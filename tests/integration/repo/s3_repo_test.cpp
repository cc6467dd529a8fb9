// The S3 back-end against a real S3 test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/crypto.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;

// Runs upload, listing, ranged read, download and delete against a live bucket named by the
// QUORV_TEST_S3_* variables. SetUp gives each test a bucket prefix and a local scratch directory
// that share one random name, which keeps concurrent runs apart. The transfer tests write a local
// file, upload it under a key built by object_key and compare what comes back. TearDown then
// deletes the objects it can list and removes the scratch directory.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class S3RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty())
      GTEST_SKIP() << "QUORV_TEST_S3_* not set";
    std::random_device rd;
    run = "qv-repo-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
    raw = core::json{{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                     {"bucket", env("QUORV_TEST_S3_BUCKET")},
                     {"prefix", "/" + run + "/"},
                     {"region", env("QUORV_TEST_S3_REGION")}};
    cfg = *parse_s3_config(raw);
    access = env("QUORV_TEST_S3_ACCESS_KEY");
    secret = env("QUORV_TEST_S3_SECRET_KEY");
    dir = fs::temp_directory_path() / run;
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (env("QUORV_TEST_S3_ENDPOINT").empty()) return;
    // A listing of one folder does not descend into subfolders, so the prefix root and "db" are
    // each listed. A test that stores objects deeper has to delete them itself.
    for (const auto& folder : {object_key(cfg), object_key(cfg, "db")})
      for (const auto& o : list_keys(cfg, access, secret, folder)) delete_key(cfg, access, secret, o.key);
    fs::remove_all(dir);
  }

  std::string run;
  // Kept beside cfg because AccessTest passes the unparsed settings to test_s3_access, which takes
  // either form.
  core::json raw;
  S3Config cfg;
  std::string access;
  std::string secret;
  fs::path dir;
};

TEST_F(S3RepoTest, AccessTest) {
  EXPECT_EQ(test_s3_access(raw, access, secret), (std::pair<bool, std::string>{true, "OK"}));
  // Only the bucket differs from the working settings, so the failure comes from the bucket lookup
  // and not from the endpoint or credentials.
  S3Config other = cfg;
  other.bucket = "no-such-bucket-" + run;
  auto r = test_s3_access(other, access, secret);
  EXPECT_FALSE(r.first);
  EXPECT_NE(r.second.find("when calling the HeadBucket operation"), std::string::npos) << r.second;
}

TEST_F(S3RepoTest, MultipartPutDownloadsByteEqual) {
  std::string data = core::random_bytes(20u << 20);
  fs::path src = dir / "big.ozk";
  std::ofstream(src, std::ios::binary) << data;
  S3TransferOptions options;
  // The 20 MiB object is far over this 1 MiB threshold and splits into four parts of 5 MiB, the
  // smallest size S3 accepts for a part other than the last.
  options.multipart_threshold = 1 << 20;
  options.part_size = 5 << 20;
  std::string key = object_key(cfg, "db", "big.ozk");
  put_file(cfg, access, secret, src.string(), key, options);

  // The "down" directory does not exist yet, so download_file has to create it.
  fs::path back = dir / "down" / "big.ozk";
  download_file(cfg, access, secret, key, back.string());
  EXPECT_EQ(fs::file_size(back), data.size());
  EXPECT_EQ(core::sha256(file_text(back)), core::sha256(data));
  auto listed = list_keys(cfg, access, secret, object_key(cfg, "db"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].size, static_cast<std::int64_t>(data.size()));
}

TEST_F(S3RepoTest, RangedReadsGiveTheObjectInOrder) {
  // The 9,437,187 bytes need two full 4 MiB ranges and a last one of 1,048,579. The 5,000,001-byte
  // prefix needs one full range and 805,697 bytes more.
  const std::string data = core::random_bytes((9u << 20) + 3);
  const fs::path src = dir / "ranged.ozk";
  std::ofstream(src, std::ios::binary) << data;
  const std::string key = object_key(cfg, "db", "ranged.ozk");
  put_file(cfg, access, secret, src.string(), key);
  // Whole object in 4 MiB ranges, read in odd pieces; then only a prefix.
  for (const std::uint64_t size : {static_cast<std::uint64_t>(data.size()), std::uint64_t{5'000'001}}) {
    S3RangeReader reader(cfg, access, secret, key, size, 4u << 20);
    std::string got;
    std::vector<char> piece(777'777);
    for (std::size_t n; (n = reader.read(piece.data(), piece.size())) > 0;) got.append(piece.data(), n);
    EXPECT_EQ(got.size(), size);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(got == data.substr(0, size)) << size;
  }
  // An object shorter than the length asked for fails rather than ending early.
  S3RangeReader longer(cfg, access, secret, key, data.size() + 10, 4u << 20);
  std::vector<char> piece(8u << 20);
  // The reads are repeated because the early ranges exist and can succeed; the error may show only
  // near the end.
  EXPECT_THROW(
      {
        while (longer.read(piece.data(), piece.size()) > 0) {
        }
      },
      std::exception);
}

TEST_F(S3RepoTest, ListingOverThreePagesAndDelete) {
  fs::path src = dir / "small.ozk";
  std::ofstream(src, std::ios::binary) << "x";
  std::vector<std::string> names = {"a.ozk", "b.ozk", "c.ozk", "d.ozk", "e.ozk"};
  for (const auto& n : names) put_file(cfg, access, secret, src.string(), object_key(cfg, "db", n));
  put_file(cfg, access, secret, src.string(), object_key(cfg, "db", "sub", "deeper.ozk"));

  S3TransferOptions paged;
  // Five files at two per page force the listing to follow continuation at least twice.
  paged.list_page_size = 2;
  auto listed = list_keys(cfg, access, secret, object_key(cfg, "db"), paged);
  std::vector<std::string> got;
  for (const auto& o : listed) {
    got.push_back(o.name);
    EXPECT_EQ(o.key, object_key(cfg, "db", o.name));
    EXPECT_EQ(o.size, 1);
  }
  // Equality also proves ascending order and that sub/deeper.ozk was left out.
  EXPECT_EQ(got, names);

  EXPECT_EQ(delete_key(cfg, access, secret, object_key(cfg, "db", "c.ozk")), (std::pair<bool, std::string>{true, "OK"}));
  EXPECT_EQ(list_keys(cfg, access, secret, object_key(cfg, "db")).size(), 4u);
  EXPECT_THROW(download_file(cfg, access, secret, object_key(cfg, "db", "c.ozk"), (dir / "c.ozk").string()), S3Error);
  EXPECT_FALSE(fs::exists(dir / "c.ozk"));
  for (const auto& o : list_keys(cfg, access, secret, object_key(cfg, "db", "sub")))
    delete_key(cfg, access, secret, o.key);
}

}  // namespace
}  // namespace quorvane::repo
