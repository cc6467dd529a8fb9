// Decisions of the load sequence that need no servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace quorvane::web::detail
