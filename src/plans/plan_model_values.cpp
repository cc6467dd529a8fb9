/*
 * Reads loosely typed JSON values by switching on the stored type, so that a value of an
 * unsuitable type gives false or nothing instead of the exception a direct get would throw.
 */
#include "plans/plan_model_values.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace quorvane::plans {

bool json_truthy(const PlanJson& value) {
  switch (value.type()) {
    case PlanJson::value_t::null: return false;
    case PlanJson::value_t::boolean: return value.get<bool>();
    case PlanJson::value_t::number_integer: return value.get<std::int64_t>() != 0;
    // The parser stores non-negative integers as unsigned, so both integer kinds need a case.
    case PlanJson::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case PlanJson::value_t::number_float: return value.get<double>() != 0.0;
    case PlanJson::value_t::string: return !value.get_ref<const std::string&>().empty();
    case PlanJson::value_t::array:
    case PlanJson::value_t::object: return !value.empty();
    default: return false;
  }
}

std::optional<std::int64_t> json_to_int(const PlanJson& value) {
  switch (value.type()) {
    case PlanJson::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case PlanJson::value_t::number_integer: return value.get<std::int64_t>();
    case PlanJson::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // A number above the signed maximum is refused, since the cast could not keep its value.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case PlanJson::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // The bound lies just under 2^63 (about 9.223e18), which keeps the cast below defined; NaN
      // and infinities fail the finite check. -2.7 gives -2.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case PlanJson::value_t::string: return core::parse_python_int(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::string json_id_text(const PlanJson& value) {
  if (value.is_string()) return value.get<std::string>();
  // The text 7 and the number 7 both come out as 7, because only non-texts go through dump().
  return value.dump();
}

}  // namespace quorvane::plans
