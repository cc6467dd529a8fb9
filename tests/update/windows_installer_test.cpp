// The Windows installer path: the switches and the helper script against
// golden files, the artifact and file-name rules, and the apply step on a
// recording stand-in host.
#include <gtest/gtest.h>

#include <fstream>

#include "update/app_updater.hpp"
#include "update/windows_installer.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;
using qv_test::ReleaseServer;

std::string golden(const std::string& name) {
  std::ifstream in(fs::path(QV_SOURCE_DIR) / "tests/update/golden" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowsInstaller, SwitchesAndScriptMatchTheGoldenFiles) {
  const std::string setup_log = "C:\\Quorvane\\logs\\O'Brien-inno.log";
  std::string args;
  for (const auto& a : inno_args(setup_log)) args += a + "\n";
  EXPECT_EQ(args, golden("inno_args.txt"));
  EXPECT_EQ(windows_helper_script("C:\\Quorvane\\updates\\Quorvane-Setup-1.0.45.exe",
                                  "C:\\Quorvane\\logs\\in-app-update.log", setup_log),
            golden("qv-apply-update.ps1"));
  EXPECT_EQ(ps_quote("it's"), "'it''s'");
}

TEST(WindowsInstaller, ArtifactAndInstallerName) {
  EXPECT_EQ(parse_windows_artifact({{"windows", "text"}}).dump(), R"({"download_url":"","sha256":"","filename":""})");
  EXPECT_EQ(parse_windows_artifact({{"windows", {{"download_url", " https://h/x.exe "}, {"sha256", "AB"}}}}).dump(),
            R"({"download_url":"https://h/x.exe","sha256":"ab","filename":""})");
  EXPECT_EQ(parse_windows_artifact({{"windows", {{"download_url", 0}, {"sha256", ojson::array()}, {"filename", 0.0}}}}).dump(),
            R"({"download_url":"","sha256":"","filename":""})");
  struct Case {
    const char* filename;
    const char* url;
    const char* name;
  } cases[] = {
      {"", "https://h/dl/Setup-1.0.45.exe?sig=1", "Setup-1.0.45.exe"},
      {"", "https://h/dl/", "Quorvane-Setup.exe"},
      {"a\\b/Setup.exe", "https://h/x.exe", "Setup.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installer_file_name({{"filename", c.filename}, {"download_url", c.url}}), c.name) << c.url;
}

class WindowsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUORV_UPDATE_CA_FILE", server_.ca_file());
    env_.set("QUORV_COMPOSE_DIR", work_.path().string());
    server_.serve("/dl/Quorvane-Setup-1.0.45.exe", {200, "MZ installer", ""});
    detail::reset_update_job();
    reset_windows_host();
    windows_host().shell_execute_runas = [this](const std::string& installer, const std::string& params) {
      calls_.push_back("runas " + installer + " " + params);
      return runas_answer_;
    };
    windows_host().schedule_helper = [this](const std::string& ps, const std::string& helper) {
      calls_.push_back("schedule " + ps + " " + helper);
      return scheduler_;
    };
    windows_host().spawn_detached = [this](const std::string& ps, const std::string& helper) {
      calls_.push_back("detached " + ps + " " + helper);
    };
  }
  void TearDown() override {
    reset_windows_host();
    detail::reset_update_job();
  }
  ojson status(const std::string& sha) {
    return {{"windows", {{"download_url", server_.url("/dl/Quorvane-Setup-1.0.45.exe")}, {"sha256", sha}}}};
  }
  std::string digest() {
    std::ofstream(work_.path() / "x", std::ios::binary) << "MZ installer";
    return sha256_file(work_.path() / "x");
  }

  ReleaseServer server_;
  qv_test::ScopedEnv env_;
  qv_test::TempDir work_;
  std::vector<std::string> calls_;
  long runas_answer_ = 33;
  bool scheduler_ = false;
};

TEST_F(WindowsRunTest, WithoutTheSchedulerTheHelperStartsDetached) {
  run_windows(status(digest()), ojson::object());
  const fs::path helper = work_.path() / ".update-tmp" / WINDOWS_HELPER_SCRIPT;
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1], std::string("detached ") + WINDOWS_POWERSHELL + " " + helper.string());
  const ojson job = *get_update_job();
  EXPECT_EQ(job["log"].back(), "spawned detached PowerShell helper (schtasks unavailable)");
  EXPECT_EQ(job["message"], "Update installed. The service is restarting \u2014 refresh this page.");
  EXPECT_EQ(job["progress"], 95);
  std::ifstream in(helper, std::ios::binary);
  const std::string script((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(script.find("in-app-update-inno.log"), std::string::npos);
}

TEST_F(WindowsRunTest, ElevationAnswersAndRefusals) {
  runas_answer_ = 32;
  try {
    run_windows(status(digest()), {{"mode", "windows_installer_uac"}});
    FAIL();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.reason_key(), "update_windows_uac_no_ui");
  }
  runas_answer_ = 33;
  calls_.clear();
  run_windows(status(digest()), {{"mode", "windows_installer_uac"}});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_NE(calls_[0].find("/TASKS= /LOG="), std::string::npos);
  calls_.clear();
  try {
    run_windows(status(""), ojson::object());
    FAIL();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.reason_key(), "update_checksum_mismatch");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_THROW(run_windows(ojson::object(), ojson::object()), UpdateError);
}

}  // namespace
}  // namespace quorvane::update
