// Shared fixture helpers for the application-database tests: a private data
// folder, a configuration pointing at a chosen server, a known installation
// key, and clean module state.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/files.hpp"

namespace qv_test {

// A TCP port on 127.0.0.1 where nothing listens (bound, then released).
inline int closed_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

inline void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// A fresh data folder in QUORV_DATA_DIR, the configuration reloaded, no
// QUORV_FERNET_KEY, and every module cache of appdb reset.
class AppdbEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = quorvane::core::unique_path(std::filesystem::temp_directory_path(), "qv-appdb-", "");
    std::filesystem::create_directories(data_dir_);
    set_env("QUORV_DATA_DIR", data_dir_.string());
    set_env("QUORV_FERNET_KEY", std::nullopt);
    set_env("QUORV_IN_DOCKER", std::nullopt);
    set_env("QUORV_IGNORE_CONFIG_LOCAL", "1");
    quorvane::config::load_configuration();
    point_at_closed_port();
    reset_state();
  }
  void TearDown() override {
    reset_state();
    quorvane::appdb::detail::set_sleep_function(nullptr);
    std::error_code ec;
    std::filesystem::permissions(data_dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(data_dir_, ec);
    set_env("QUORV_DATA_DIR", std::nullopt);
    set_env("QUORV_FERNET_KEY", std::nullopt);
  }
  static void reset_state() {
    quorvane::appdb::invalidate_setting_cache();
    quorvane::appdb::detail::set_settings_clock(nullptr);
    quorvane::appdb::detail::reset_runtime_settings();
    quorvane::appdb::detail::reset_schema_state();
    quorvane::appdb::detail::set_schema_clock(nullptr);
    quorvane::appdb::detail::set_installation_key_for_tests(std::nullopt);
  }
  // The application database on a port where nothing listens.
  void point_at_closed_port() {
    quorvane::config::set("SERVER", "127.0.0.1");
    quorvane::config::set("PG_PORT", std::to_string(closed_local_port()));
    quorvane::config::set("PGPASSWORD", "x");
  }
  std::filesystem::path key_file() const { return data_dir_ / "fernet.key"; }

  std::filesystem::path data_dir_;
};

}  // namespace qv_test
