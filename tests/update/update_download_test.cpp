// The verified package download: the work folder's rules, the streamed
// download with its progress, and the checksum.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "update/app_updater.hpp"
#include "stalling_server.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;
using qv_test::ReleaseServer;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUORV_UPDATE_CA_FILE", server_.ca_file());
    env_.set("QUORV_UPDATE_ALLOW_HTTP", std::nullopt);
    env_.set("QUORV_COMPOSE_DIR", " " + compose_.path().string() + " ");
  }
  ReleaseServer server_;
  qv_test::ScopedEnv env_;
  qv_test::TempDir compose_;
};

TEST_F(DownloadTest, WorkFolderIsPrivate) {
  const fs::path dir = updates_dir();
  EXPECT_EQ(dir, compose_.path() / ".update-tmp");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::chmod(dir.c_str(), 0770);
  EXPECT_THROW(updates_dir(), UpdateError);
  fs::remove(dir);
  qv_test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir);
  EXPECT_THROW(updates_dir(), UpdateError);
}

TEST_F(DownloadTest, StreamsWithProgressAndRenamesAtTheEnd) {
  const std::string body(3 * 256 * 1024 + 10, 'z');
  server_.serve("/pkg.zip", {200, body, ""});
  const fs::path dest = updates_dir() / "pkg.zip";
  std::vector<std::pair<double, std::string>> reports;
  download(server_.url("/pkg.zip?token=secret"), dest,
           [&](double pct, const std::string& msg) { reports.emplace_back(pct, msg); });
  EXPECT_EQ(read_all(dest), body);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::pair<double, std::string>{85, "Downloading update\u2026 100%"}));
  for (const auto& r : reports) EXPECT_LE(r.first, 89);
  EXPECT_EQ(server_.last_user_agent(), std::string("Quorvane/") + config::APP_VERSION);
  EXPECT_EQ(verify_sha256(dest, std::nullopt), sha256_file(dest));
}

// A package never brings more than its bound: an announced length above it
// is refused before the body, a body with no announced length is cut at
// it; neither leaves a file under its name or a part file.
TEST_F(DownloadTest, APackageStopsAtItsBound) {
  const fs::path dest = updates_dir() / "pkg.zip";
  server_.serve("/big.zip", {200, std::string(64 * 1024, 'b'), ""});
  try {
    download(server_.url("/big.zip"), dest, {}, DOWNLOAD_TIMEOUT, 16 * 1024);
    FAIL() << "a package past its bound was taken";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 16384 bytes"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  // Exactly the bound is a whole package.
  download(server_.url("/big.zip"), dest, {}, DOWNLOAD_TIMEOUT, 64 * 1024);
  EXPECT_EQ(fs::file_size(dest), 64u * 1024);
  fs::remove(dest);

  qv_test::StallingServer endless(qv_test::StallingServer::Mode::endless);
  env_.set("QUORV_UPDATE_ALLOW_HTTP", std::string("1"));
  try {
    download(endless.url("/pkg.zip"), dest, {}, DOWNLOAD_TIMEOUT, 1024 * 1024);
    FAIL() << "an endless body was taken";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.reason_key(), "update_download_failed") << e.what();
    const std::string m = e.what();
    EXPECT_TRUE(m.find("bound") != std::string::npos || m.find("larger than") != std::string::npos) << m;
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

TEST_F(DownloadTest, FailuresNameTheAddressWithoutItsQuery) {
  const fs::path dest = updates_dir() / "pkg.zip";
  std::ofstream(dest) << "earlier";
  try {
    download(server_.url("/missing.zip?token=secret"), dest);
    FAIL();
  } catch (const UpdateError& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("Download failed (" + server_.url("/missing.zip") + "): ", 0), 0u) << m;
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_EQ(e.reason_key(), "update_download_failed");
  }
  EXPECT_EQ(read_all(dest), "earlier");
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  // http:// is refused before any request.
  EXPECT_THROW(download("http://127.0.0.1:1/pkg.zip", dest), UpdateError);
  EXPECT_EQ(server_.hits("/missing.zip"), 1);
}

TEST_F(DownloadTest, Checksums) {
  const fs::path file = compose_.path() / "f.bin";
  std::ofstream(file) << "abc";
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_file(file, 1), digest);
  EXPECT_EQ(verify_sha256(file, " " + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") + " ", true),
            digest);
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("  ")}) {
    try {
      verify_sha256(compose_.path() / "absent", none, true);
      FAIL();
    } catch (const ChecksumMismatch&) {
      FAIL() << "not a mismatch";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "Manifest is missing SHA256 \u2014 refusing to run the installer.");
      EXPECT_EQ(e.reason_key(), "update_checksum_mismatch");
    }
  }
  try {
    verify_sha256(file, std::string(64, '0'), true);
    FAIL();
  } catch (const ChecksumMismatch& e) {
    EXPECT_EQ(std::string(e.what()),
              "Checksum mismatch \u2014 installer was not run. expected=" + std::string(64, '0') + " actual=" + digest);
  }
}

}  // namespace
}  // namespace quorvane::update
