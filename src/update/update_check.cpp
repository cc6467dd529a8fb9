// Update check (no release checks yet: no update).
#include "update/update_check.hpp"

#include "config/version.hpp"

namespace quorvane::update {

core::json get_update_status() {
  return core::json{{"available", false}, {"current_version", config::APP_VERSION}, {"latest_version", nullptr}};
}

}  // namespace quorvane::update
