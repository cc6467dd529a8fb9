// JSON values: nlohmann's json with its default ordered-by-key objects.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvane::core {
using json = nlohmann::json;
}  // namespace quorvane::core
