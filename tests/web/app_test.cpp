// Decisions of the load sequence that need no servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "web/app.hpp"

namespace quorvane::web::detail {
namespace {

TEST(LoadSequence, BackgroundServicesSkipOnlyForExactlyOne) {
  EXPECT_FALSE(background_services_enabled("1"));
  for (const char* v : {"true", " 1", "1 ", "0", "", "yes"}) EXPECT_TRUE(background_services_enabled(v)) << v;
  EXPECT_TRUE(background_services_enabled(nullptr));
}

TEST(LoadSequence, RetentionSetting) {
  for (const char* v : {"", "   ", "0", "-3", "7.5", "abc", "0x10"}) EXPECT_FALSE(retention_configured(v)) << v;
  for (const char* v : {"30", " 30 ", "1"}) EXPECT_TRUE(retention_configured(v)) << v;
}

TEST(LoadSequence, SessionSecretFromTheEnvironmentIsTakenUnchanged) {
  ::setenv("QUORV_SECRET_KEY", " spaced secret ", 1);
  EXPECT_EQ(choose_session_secret(), " spaced secret ");
  ::unsetenv("QUORV_SECRET_KEY");
}

TEST(LoadSequence, HistoryFileIsCreatedOnceWithItsHeading) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qv-web-history-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "history.csv").string();
  ensure_history_file(path);
  EXPECT_EQ(core::read_file(path), "Data,Typ,Baza,Plik,Status,Użytkownik\n");
  std::ofstream(path, std::ios::trunc).close();  // an existing empty file stays as it is
  ensure_history_file(path);
  EXPECT_EQ(core::read_file(path), "");
  EXPECT_THROW(ensure_history_file((dir / "missing" / "history.csv").string()), std::exception);
  fs::remove_all(dir);
}

// A program folder whose log folder or log file cannot be made stops the
// start before any log line and before the installation key is touched.
TEST(LoadSequence, StartStopsWhenTheLogCannotBeMade) {
  namespace fs = std::filesystem;
  const char* touched[] = {"QUORV_BASE_DIR", "QUORV_TEMP_DIR", "QUORV_IGNORE_CONFIG_LOCAL", "TMPDIR", "TMP", "TEMP"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : touched) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  const fs::path base = fs::temp_directory_path() / ("qv-web-start-" + std::to_string(::getpid()));
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& base);
  };
  const Case cases[] = {
      {"logs is a file", [](const fs::path& b) { std::ofstream(b / "logs") << "x"; }},
      {"app.log is a folder", [](const fs::path& b) { fs::create_directories(b / "logs" / "app.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::create_directories(base / "templates");  // a usable base folder otherwise
    c.prepare(base);
    ::setenv("QUORV_BASE_DIR", base.c_str(), 1);
    ::setenv("QUORV_TEMP_DIR", (base / "tmp").c_str(), 1);
    ::setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    config::detail::reset_for_tests();
    // The folder or file error itself, not a later step's (the installation
    // key would fail with a RuntimeFailure without a database).
    try {
      load_application();
      ADD_FAILURE() << "the start went on";
    } catch (const core::RuntimeFailure& e) {
      ADD_FAILURE() << "stopped too late: " << e.what();
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(fs::is_regular_file(base / "logs" / "history.csv"));
  }
  config::detail::reset_for_tests();
  fs::remove_all(base);
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace quorvane::web::detail
