// Test-restore target servers of a plan.
//
// A test-restore plan restores each database onto a test server of the same
// engine, so it keeps one target per engine: the test-target map, engine
// name (trimmed, lower case) to server id, in insertion order. The key
// "__default__" stands for the legacy single target while a map is built or
// read back; it is never stored. Server engines are read through an
// EngineLookup so that the rules can be checked without a database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plans/plan_model_values.hpp"

namespace quorvane::plans {

inline constexpr const char* kDefaultTargetKey = "__default__";

// Engine name to server id, first insertion first; a repeated key keeps its
// place and takes the new id.
class TargetMap {
 public:
  void set(const std::string& key, std::int64_t id);
  std::optional<std::int64_t> get(const std::string& key) const;
  void erase(const std::string& key);
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return entries_; }
  // {"postgres": 3, ...} in map order.
  PlanJson to_json() const;
  bool operator==(const TargetMap&) const = default;

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
};

// The engine of a registered server ("postgres" for an empty one), nothing
// when no record can be read.
using EngineLookup = std::function<std::optional<std::string>(std::int64_t server_id)>;
// The lookup through the server records (repo::get_server_engine).
EngineLookup records_engine_lookup();

// ---- Functions ----

// The engine of one server id in any form that converts to an integer.
std::optional<std::string> server_engine_type(const PlanJson& server_id, const EngineLookup& engine_of);

// The engines of the registered servers among `server_ids` (a list; null or
// anything else gives none). Malformed and unknown ids add nothing.
std::set<std::string> engines_for_server_ids(const PlanJson& server_ids, const EngineLookup& engine_of);

// The stored map read back: `raw` is the stored text, a decoded object, or
// null; unreadable members are left out; when nothing was read and
// `fallback_id` converts to an integer, the single entry "__default__".
TargetMap parse_test_target_servers_map(const PlanJson& raw, const PlanJson& fallback_id = nullptr);

struct NormalizedTargets {
  std::optional<std::string> map_json;     // the map as stored JSON text
  std::optional<std::int64_t> legacy_id;   // test_target_server_id to store
  std::optional<std::string> error;        // translated refusal
};

// The per-engine targets of a request body for the plan's servers, checked
// for a target of the same engine for every engine the plan needs.
NormalizedTargets normalize_test_restore_targets(const PlanJson& data, const PlanJson& source_server_ids,
                                                 const std::string& lang, const EngineLookup& engine_of);

// The target of one source server: the entry of its engine, else the
// "__default__" entry, else nothing.
std::optional<std::int64_t> test_target_server_for_source(const PlanJson& source_server_id, const TargetMap* target_map,
                                                          const EngineLookup& engine_of);

// In the container distribution, the translated hint for a loopback target
// host ("localhost", "127.0.0.1", "::1"); otherwise the empty text.
std::string docker_loopback_target_hint(const std::optional<std::string>& host, const std::string& lang,
                                        const std::string& distribution_channel);

}  // namespace quorvane::plans
