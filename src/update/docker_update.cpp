#include "update/docker_update.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "update/docker_engine.hpp"

namespace quorvane::update {

namespace {

// Helper mode has no log set-up: WARNING and above reach standard error.
void helper_log(const char* level, const std::string& message) {
  std::fprintf(stderr, "%s:root:%s\n", level, message.c_str());
  std::fflush(stderr);
}

std::string env_text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return core::trim(v != nullptr && *v != '\0' ? v : fallback);
}

std::vector<std::string> env_of(const nlohmann::ordered_json& info) {
  std::vector<std::string> out;
  if (!info.is_object() || !info.contains("Config") || !info["Config"].is_object()) return out;
  const auto& cfg = info["Config"];
  if (cfg.contains("Env") && cfg["Env"].is_array())
    for (const auto& e : cfg["Env"])
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

int docker_recreate_main() {
  const std::string target = env_text("QUORV_UPDATE_TARGET", "quorvane");
  const std::string image = env_text("QUORV_UPDATE_IMAGE", "");
  const std::string sock = docker_socket_path();
  if (image.empty()) {
    helper_log("ERROR", "QUORV_UPDATE_IMAGE missing");
    return 2;
  }
  // Let the main container answer the request that started us.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const DockerEngine engine(sock, 180);
  const std::string aside = target + PREUPDATE_SUFFIX;
  const nlohmann::ordered_json info = engine.inspect_container(target);
  const std::vector<std::string> env = env_of(info);
  const std::string old_id = info.value("Id", std::string());
  const nlohmann::ordered_json spec = spec_from_inspect(info, image);

  bool renamed = false;
  try {
    engine.stop_container(target, 25);
    try {
      engine.remove_container(aside, true);
    } catch (const std::exception&) {
    }
    engine.rename_container(target, aside);
    renamed = true;
    engine.create_container(target, spec);
    engine.start_container(target);
    engine.remove_container(aside, true);
    return 0;
  } catch (const std::exception& e) {
    helper_log("ERROR", "docker recreate failed: " + mask_engine_text(e.what(), env));
  }
  try {
    if (renamed) {
      // Only a container that is not the old one leaves the target name.
      std::string current_id;
      try {
        current_id = engine.inspect_container(target).value("Id", std::string());
      } catch (const std::exception&) {
      }
      if (!current_id.empty() && current_id != old_id) {
        try {
          engine.remove_container(current_id, true);
        } catch (const std::exception&) {
        }
      }
      if (current_id != old_id) engine.rename_container(old_id.empty() ? aside : old_id, target);
    }
    engine.start_container(old_id.empty() ? target : old_id);
  } catch (const std::exception& e) {
    // The record, then the cause on its own line as a trace would stand.
    helper_log("ERROR", "rollback of " + target + " failed\n" + mask_engine_text(e.what(), env));
  }
  return 1;
}

}  // namespace quorvane::update
