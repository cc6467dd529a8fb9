/*
 * Turns loosely typed JSON server ids into a map with one test server per engine, and picks from
 * that map later. On saving, normalize_test_restore_targets checks a request against the engines
 * of the plan's source servers and returns the text to store. On reading,
 * parse_test_target_servers_map rebuilds the map, and test_target_server_for_source looks up one
 * source server in it. Nothing is kept between calls; server engines come from the lookup passed
 * in.
 */
#include "plans/test_targets.hpp"

#include <algorithm>

#include "config/translations.hpp"
#include "core/json_read.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "repo/server_records.hpp"

namespace quorvane::plans {

namespace {

// Map keys and engine names both pass through here, so " MSSQL " in a request matches the engine
// "mssql".
std::string key_text(const std::string& key) { return core::ascii_lower(core::trim(key)); }

std::string upper_engine(const std::string& engine) { return core::ascii_upper(engine); }

// Null and "" mean that no server was chosen for the engine.
bool skipped_value(const PlanJson& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

}  // namespace

// Order matters beyond display: normalize_test_restore_targets takes the first entry's id as the
// legacy id.
void TargetMap::set(const std::string& key, std::int64_t id) {
  for (auto& entry : entries_)
    if (entry.first == key) {
      entry.second = id;
      return;
    }
  entries_.emplace_back(key, id);
}

std::optional<std::int64_t> TargetMap::get(const std::string& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return entry.second;
  return std::nullopt;
}

void TargetMap::erase(const std::string& key) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
}

PlanJson TargetMap::to_json() const {
  PlanJson out = PlanJson::object();
  for (const auto& [key, id] : entries_) out[key] = id;
  return out;
}

EngineLookup records_engine_lookup() {
  return [](std::int64_t id) { return repo::get_server_engine(repo::RecordId(id)); };
}

// A boolean is refused even where it would convert, so true can't pass for a server id. A blank
// engine on a found record counts as "postgres", while a missing record gives nothing.
std::optional<std::string> server_engine_type(const PlanJson& server_id, const EngineLookup& engine_of) {
  const auto id = json_to_int(server_id);
  if (!id || server_id.is_boolean()) return std::nullopt;
  auto engine = engine_of(*id);
  if (!engine) return std::nullopt;
  std::string e = key_text(*engine);
  return e.empty() ? std::string("postgres") : e;
}

// Duplicates collapse, so the size is the number of distinct engines, which decides whether a
// default target may be used.
std::set<std::string> engines_for_server_ids(const PlanJson& server_ids, const EngineLookup& engine_of) {
  std::set<std::string> out;
  if (!server_ids.is_array()) return out;
  for (const auto& id : server_ids)
    if (auto engine = server_engine_type(id, engine_of)) out.insert(*engine);
  return out;
}

TargetMap parse_test_target_servers_map(const PlanJson& raw, const PlanJson& fallback_id) {
  TargetMap map;
  PlanJson decoded;
  if (raw.is_string()) {
    if (!raw.get_ref<const std::string&>().empty()) {
      // Text that can't be parsed becomes null, fails the object test below and so leads to the
      // fallback.
      decoded = core::read_ordered_json(raw.get_ref<const std::string&>()).value_or(PlanJson());
    }
  } else {
    decoded = raw;
  }
  if (decoded.is_object()) {
    for (auto it = decoded.begin(); it != decoded.end(); ++it) {
      if (skipped_value(it.value())) continue;
      const auto id = json_to_int(it.value());
      if (!id) continue;
      map.set(key_text(it.key()), *id);
    }
  }
  // One readable entry is enough to suppress the fallback.
  if (map.empty() && !fallback_id.is_null())
    if (const auto id = json_to_int(fallback_id)) map.set(kDefaultTargetKey, *id);
  return map;
}

NormalizedTargets normalize_test_restore_targets(const PlanJson& data, const PlanJson& source_server_ids,
                                                 const std::string& lang, const EngineLookup& engine_of) {
  const PlanJson empty = PlanJson::object();
  // The reference binds to the request's own object or to `empty`, which must therefore outlive
  // it. The contains test comes first because [] on a const object needs an existing key.
  const PlanJson& request_map =
      data.is_object() && data.contains("test_target_servers") && data["test_target_servers"].is_object()
          ? data["test_target_servers"]
          : empty;
  std::optional<std::int64_t> legacy;
  if (data.is_object() && data.contains("test_target_server_id") && !data["test_target_server_id"].is_null())
    legacy = json_to_int(data["test_target_server_id"]);

  TargetMap map;
  for (auto it = request_map.begin(); it != request_map.end(); ++it) {
    if (skipped_value(it.value())) continue;
    const auto id = json_to_int(it.value());
    if (!id) continue;
    map.set(key_text(it.key()), *id);
  }
  if (map.empty() && legacy) map.set(kDefaultTargetKey, *legacy);

  const std::set<std::string> needed = engines_for_server_ids(source_server_ids, engine_of);
  const std::string language = lang.empty() ? config::DEFAULT_LANGUAGE : lang;
  for (const std::string& engine : needed) {
    std::optional<std::int64_t> target = map.get(engine);
    // A single server has one engine, so the default can only serve a plan needing one. With
    // legacy id 7 and needed {"mssql"}, the map goes from {"__default__": 7} to {"mssql": 7}; with
    // two engines needed, each must have its own entry.
    if (!target && needed.size() == 1) target = map.get(kDefaultTargetKey);
    if (!target)
      return {std::nullopt, std::nullopt,
              config::get_text(language, "Missing test target server for engine: {engine}",
                               {{"engine", upper_engine(engine)}})};
    // An id without a record yields nothing, which differs from any engine name and is refused
    // too.
    const auto target_engine = server_engine_type(PlanJson(*target), engine_of);
    if (target_engine != engine)
      return {std::nullopt, std::nullopt,
              config::get_text(language, "Test target server must be the same engine type ({engine})",
                               {{"engine", upper_engine(engine)}})};
    map.set(engine, *target);
  }
  // Only after the loop, which still reads this key.
  map.erase(kDefaultTargetKey);
  // With no entries left, as when no source engine is known and only a legacy id was sent, that id
  // passes through unchanged.
  std::optional<std::int64_t> legacy_out = map.empty() ? legacy : std::optional(map.entries().front().second);
  return {core::python_json_dump(map.to_json(), true), legacy_out, std::nullopt};
}

std::optional<std::int64_t> test_target_server_for_source(const PlanJson& source_server_id, const TargetMap* target_map,
                                                          const EngineLookup& engine_of) {
  if (target_map == nullptr || target_map->empty()) return std::nullopt;
  // An unknown source engine, or one without an entry, falls through to the default.
  if (const auto engine = server_engine_type(source_server_id, engine_of))
    if (const auto id = target_map->get(*engine)) return id;
  return target_map->get(kDefaultTargetKey);
}

std::string docker_loopback_target_hint(const std::optional<std::string>& host, const std::string& lang,
                                        const std::string& distribution_channel) {
  if (distribution_channel != "docker") return "";
  // A missing host becomes "" and gets no hint; " LocalHost " does.
  const std::string h = core::ascii_lower(core::trim(host.value_or("")));
  if (h != "localhost" && h != "127.0.0.1" && h != "::1") return "";
  return config::get_text(lang.empty() ? config::DEFAULT_LANGUAGE : lang,
                          "In Docker, localhost is this container — use the SQL service name (e.g. mssql) or "
                          "host.docker.internal.");
}

}  // namespace quorvane::plans
