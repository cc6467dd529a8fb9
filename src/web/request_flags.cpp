/*
 * Turns a JSON value or form field into a yes/no flag: request_bool_flag picks the one source that
 * applies and brings it into object form, and flag_value judges the value found there.
 */
#include "web/request_flags.hpp"

#include "core/text.hpp"

namespace quorvane::web {

bool flag_value(const core::json& value, bool default_value) {
  if (value.is_null()) return default_value;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return default_value;
    return core::is_true_word(text);
  }
  return core::is_true_word(value.dump());
}

bool request_bool_flag(const Request& request, const std::string& name, bool default_value,
                       const std::optional<core::json>& data) {
  // Given data settles it alone: if it is no object or lacks the name, the default is returned
  // without looking at the body or form.
  core::json record;
  if (data) {
    record = *data;
  } else {
    std::optional<core::json> body;
    if (request.is_json()) body = request.json();
    if (body && body->is_object()) {
      record = *body;
    } else {
      const auto v = request.form(name);
      if (!v) return default_value;
      record = core::json{{name, *v}};
    }
  }
  if (!record.is_object()) return default_value;
  const auto it = record.find(name);
  if (it == record.end()) return default_value;
  return flag_value(*it, default_value);
}

}  // namespace quorvane::web
