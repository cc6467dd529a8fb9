#include "update/docker_update.hpp"

#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::update {

int docker_recreate_main() {
  const char* image = std::getenv("QUORV_UPDATE_IMAGE");
  std::string img = core::trim(image ? image : "");
  if (img.empty()) {
    core::log_error("QUORV_UPDATE_IMAGE missing");
    return 2;
  }
  core::log_error("docker helper import failed: {}", "container engine client is not available in this build");
  return 2;
}

}  // namespace quorvane::update
