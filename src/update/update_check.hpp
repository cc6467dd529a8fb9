// Update check: whether a newer release is available.
#pragma once

#include "core/json.hpp"

namespace quorvane::update {

// The last known update status for the pages: {"available": false, ...}.
// Until release checks are built, no update is ever available.
core::json get_update_status();

}  // namespace quorvane::update
