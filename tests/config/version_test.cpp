/*
 * Checks how the process names its distribution channel, whether it counts as running in a
 * container, and where it looks for updates. The fixture clears the variables that steer these
 * answers and moves the container marker into a temporary folder, so the host machine does not
 * decide the results. The channel and container answers follow each change at once. The update
 * locations are held after first use, so a test must call detail::reset_version_facts() between
 * setting their variables and reading them.
 */
#include "config/version.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "test_env.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QUORV_DISTRIBUTION", "QUORV_IN_DOCKER", "QUORV_IGNORE_CONFIG_LOCAL",
                          "QUORV_RELEASE_PAGE_URL", "QUORV_UPDATE_MANIFEST_URL", "QUORV_REGISTRY_IMAGE"})
      env_.set(v, std::nullopt);
    // Nothing exists at this path until a test creates it, so the marker starts absent even when
    // the tests themselves run in a container.
    detail::set_dockerenv_path(dir_.path() / "dockerenv");
  }
  void TearDown() override {
    detail::set_dockerenv_path("/.dockerenv");
    // Drops the held update locations, so values read under one test's variables do not reach the
    // next.
    detail::reset_version_facts();
  }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(VersionTest, FixedFacts) {
  EXPECT_STREQ(APP_VERSION, "1.0.44");
  EXPECT_EQ(supported_backup_engines(), (std::set<std::string>{"postgres", "mysql", "mssql"}));
  EXPECT_EQ(bundled_pg_majors(), (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST_F(VersionTest, ChannelAndContainerTest) {
  EXPECT_EQ(detect_distribution_channel(), "windows");
  EXPECT_FALSE(in_docker_runtime());

  env_.set("QUORV_DISTRIBUTION", "  Container ");
  EXPECT_EQ(detect_distribution_channel(), "docker");
  env_.set("QUORV_DISTRIBUTION", "windows");
  EXPECT_EQ(detect_distribution_channel(), "windows");

  // The marked channel outranks QUORV_DISTRIBUTION, still "windows" here. The channel trims this
  // value, while the runtime check accepts only the exact "1".
  env_.set("QUORV_IN_DOCKER", " 1 ");
  EXPECT_EQ(detect_distribution_channel(), "docker");
  EXPECT_FALSE(in_docker_runtime());
  env_.set("QUORV_IN_DOCKER", "1");
  EXPECT_TRUE(in_docker_runtime());
  env_.set("QUORV_IN_DOCKER", std::nullopt);

  // This flag changes the runtime answer alone.
  env_.set("QUORV_IGNORE_CONFIG_LOCAL", "1");
  EXPECT_TRUE(in_docker_runtime());
  EXPECT_EQ(detect_distribution_channel(), "windows");
  env_.set("QUORV_IGNORE_CONFIG_LOCAL", std::nullopt);

  // The container marker counts for the channel only where this process
  // runs the image's program; a build from a checkout inside some
  // container is not the container distribution.
  detail::set_image_program_path(fs::read_symlink("/proc/self/exe"));
  fs::create_directory(dir_.path() / "dockerenv");  // a folder: channel only
  EXPECT_EQ(detect_distribution_channel(), "docker");
  EXPECT_FALSE(in_docker_runtime());
  fs::remove(dir_.path() / "dockerenv");
  std::ofstream(dir_.path() / "dockerenv") << "";
  EXPECT_TRUE(in_docker_runtime());
  EXPECT_EQ(detect_distribution_channel(), "docker");
  // This process is no longer the image's program: the marker file still proves the runtime but
  // not the channel.
  detail::set_image_program_path(dir_.path() / "app" / "quorvane");
  EXPECT_TRUE(in_docker_runtime());
  EXPECT_EQ(detect_distribution_channel(), "windows");
  detail::set_image_program_path("/app/quorvane");
}

TEST_F(VersionTest, UpdateLocations) {
  env_.set("QUORV_RELEASE_PAGE_URL", "https://rel.example///");
  env_.set("QUORV_REGISTRY_IMAGE", "  reg.example/qv/app  ");
  detail::reset_version_facts();
  EXPECT_EQ(release_page_url(), "https://rel.example");
  // Built from the release page after its trailing slashes are cut, so no double slash appears.
  EXPECT_EQ(update_manifest_url(), "https://rel.example/releases/release_manifest.json");
  EXPECT_EQ(docker_registry_image(), "reg.example/qv/app");

  env_.set("QUORV_RELEASE_PAGE_URL", "");
  env_.set("QUORV_UPDATE_MANIFEST_URL", "  https://m.example/x/  ");
  detail::reset_version_facts();
  EXPECT_EQ(release_page_url(), "");
  // Blanks are trimmed but the final slash stays, unlike in the release page.
  EXPECT_EQ(update_manifest_url(), "https://m.example/x/");

  // An empty release page names no manifest: no check is made.
  env_.set("QUORV_UPDATE_MANIFEST_URL", std::nullopt);
  detail::reset_version_facts();
  EXPECT_EQ(update_manifest_url(), "");
  // Fixed at first use: later changes have no effect.
  env_.set("QUORV_RELEASE_PAGE_URL", "https://changed");
  EXPECT_EQ(release_page_url(), "");
}

}  // namespace
}  // namespace quorvane::config
