// Yes/no flags of a request (report switches and the like), read the same
// way by every route.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "web/http.hpp"

namespace quorvane::web {

// A value as a flag: null or the empty text gives `default_value`; booleans
// are themselves; numbers are true when not zero; text is true for
// 1/true/yes/on (trimmed, any case).
bool flag_value(const core::json& value, bool default_value);

// A flag of the request: from `data` when given, else the JSON body (when
// the request declares one and it parses to an object) or the form.
// Absent gives `default_value`, a present value reads as flag_value.
bool request_bool_flag(const Request& request, const std::string& name, bool default_value,
                       const std::optional<core::json>& data = std::nullopt);

}  // namespace quorvane::web
