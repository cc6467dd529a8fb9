/*
 * Builds the plans page's texts from stored columns, in three functions that do not depend on each
 * other. Each tolerates bad stored text in its own way: retention_display falls back to the days
 * text, schedule_time_display returns nothing, and names_for_ids hands the parser's message back
 * in its result.
 */
#include "plans/plan_model_display.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::plans {

namespace {

// A value as the page writes it: texts as they stand, integers in decimal.
std::string value_text(const core::json& v) {
  // Texts are returned before dump() is reached, which would put them in quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

std::string retention_display(const std::optional<std::string>& retention_days, const std::string& retention_config_json) {
  const std::string days = retention_days.value_or("None");
  // This text is the fallback for each early return below; NULL days read "None dni".
  std::string display = days + " dni";
  if (retention_config_json.empty() || retention_config_json == "{}") return display;
  const core::json doc = core::read_json(retention_config_json).value_or(core::json());
  if (!doc.is_object()) return display;
  const core::json type = doc.contains("type") ? doc["type"] : core::json("simple");
  const core::json config = doc.contains("config") ? doc["config"] : core::json::object();
  if (!config.is_object()) return display;
  if (type == "simple") {
    const core::json kind = config.contains("type") ? config["type"] : core::json(nullptr);
    // A missing value takes the days column. A simple document with kind "count" and value 5 shows
    // "5 kopii"; a kind other than days or count keeps the text set at the top.
    const std::string value = config.contains("value") ? value_text(config["value"]) : days;
    if (kind == "days") display = value + " dni";
    else if (kind == "count") display = value + " kopii";
    return display;
  }
  // Each missing member takes its own default: a config with only daily = 14 gives "14 dziennych,
  // 12 miesięcznych, 3 rocznych".
  auto member = [&](const char* key, int fallback) {
    return config.contains(key) ? value_text(config[key]) : std::to_string(fallback);
  };
  return member("daily", 7) + " dziennych, " + member("monthly", 12) + " miesięcznych, " + member("yearly", 3) +
         " rocznych";
}

std::optional<std::string> schedule_time_display(const std::optional<std::string>& cron,
                                                 const std::optional<std::string>& schedule_type) {
  // A missing type does not count as manual; the cron text is still read.
  if (!cron || cron->empty() || (schedule_type && *schedule_type == "manual")) return std::nullopt;
  const auto parts = core::split_whitespace(core::trim(*cron));
  if (parts.size() < 2 || parts[0] == "*" || parts[1] == "*") return std::nullopt;
  const auto minute = core::parse_python_int(parts[0]);
  const auto hour = core::parse_python_int(parts[1]);
  if (!minute || !hour) {
    // Names the first field that failed, the minute before the hour.
    core::log_debug("plans: błąd parsowania godziny z cron '{}': invalid literal for int() with base 10: '{}'", *cron,
                    minute ? parts[1] : parts[0]);
    return std::nullopt;
  }
  // "5 2 * * *" becomes "02:05".
  return fmt::format("{:02d}:{:02d}", *hour, *minute);
}

IdNames names_for_ids(const std::optional<std::string>& list_json, const std::map<std::string, std::string>& names,
                      const std::string& missing_prefix, const std::map<std::string, std::string>* paths) {
  IdNames out;
  if (!list_json || list_json->empty()) return out;
  core::json ids;
  try {
    ids = core::read_json_or_throw(*list_json, "servers_json");
  } catch (const std::exception& e) {
    // The message goes to the caller with both lists empty, so a broken list can be told from an
    // empty one.
    out.parse_error = e.what();
    return out;
  }
  if (!ids.is_array()) return out;
  for (const auto& id : ids) {
    if (!id.is_number_integer() && !id.is_string()) continue;
    const std::string text = id.is_string() ? id.get<std::string>() : id.dump();
    // Ids are looked up as the database returns them, as integers: a text never matches.
    const bool lookup = id.is_number_integer();
    // With names {"3": "main"} and the prefix "#", the list [3, "3"] gives "main" and "#3".
    const auto it = lookup ? names.find(text) : names.end();
    out.names.push_back(it != names.end() ? it->second : missing_prefix + text);
    // Ids without a known path add nothing, so paths can be shorter than names and the two must
    // not be paired by index.
    if (paths != nullptr && lookup) {
      const auto p = paths->find(text);
      if (p != paths->end() && !p->second.empty()) out.paths.push_back(p->second);
    }
  }
  return out;
}

}  // namespace quorvane::plans
