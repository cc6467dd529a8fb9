// Test-target maps: reading the stored map, normalising a request's
// targets, the target of one source, and the container hint.
#include <gtest/gtest.h>

#include <map>

#include "plans/test_targets.hpp"

namespace quorvane::plans {
namespace {

using J = PlanJson;

// Registered servers of the cases: 3 and 7 PostgreSQL, 4 MySQL, 2 and 8 SQL
// Server, 6 with an empty engine; nothing else exists.
EngineLookup fake_engines() {
  // The map is static because the returned lambda captures nothing and runs after this function
  // has returned. Server 5 is spelled "Postgres " with a capital and a trailing space, so a case
  // that expects "postgres" from it holds only if engine names are trimmed and lowercased.
  static const std::map<std::int64_t, std::string> engines = {
      {3, "postgres"}, {5, "Postgres "}, {7, "postgres"}, {4, "mysql"}, {2, "mssql"}, {8, "mssql"}, {6, ""}};
  return [](std::int64_t id) -> std::optional<std::string> {
    const auto it = engines.find(id);
    // An unknown id yields nullopt, while id 6 yields an empty string, so the cases can tell a
    // missing server from one without an engine.
    if (it == engines.end()) return std::nullopt;
    return it->second;
  };
}

J parsed(const std::string& text) { return J::parse(text); }

TEST(PlanTargets, ParsingTheStoredMap) {
  struct Case {
    J raw;
    J fallback;
    J expected;
  };
  // A quoted or raw literal in the first column is a JSON string holding text, while parsed(...)
  // passes a real object; both forms must work. The fallback becomes "__default__" only when no
  // entry survives: null and "" with fallback 3 give default 3, but {"postgres": 5} keeps just 5.
  // A fallback of 0 counts as a value. Fractions are cut toward zero, so 2.9 gives 2 and -1.5
  // gives -1.
  const std::vector<Case> cases = {
      {nullptr, 7, parsed(R"({"__default__": 7})")},
      {"", 7, parsed(R"({"__default__": 7})")},
      {"{}", 7, parsed(R"({"__default__": 7})")},
      {nullptr, nullptr, J::object()},
      {R"({" Postgres ": "12", "mysql": 4})", nullptr, parsed(R"({"postgres": 12, "mysql": 4})")},
      {R"({"postgres": null, "mysql": ""})", 3, parsed(R"({"__default__": 3})")},
      {R"({"postgres": "abc", "mssql": 2.9})", nullptr, parsed(R"({"mssql": 2})")},
      {R"({"postgres": 5})", 3, parsed(R"({"postgres": 5})")},
      {"[1, 2]", 3, parsed(R"({"__default__": 3})")},
      {"42", 3, parsed(R"({"__default__": 3})")},
      {"not json", nullptr, J::object()},
      {nullptr, 0, parsed(R"({"__default__": 0})")},
      {nullptr, "x", J::object()},
      {R"({"Postgres": 1, "postgres": 2})", nullptr, parsed(R"({"postgres": 2})")},
      {R"({"__default__": 9})", 3, parsed(R"({"__default__": 9})")},
      {parsed(R"({"5": "7"})"), nullptr, parsed(R"({"5": 7})")},
      {R"({"a": -1.5, "b": "+12", "c": " -3 ", "d": true, "e": 1e2, "f": [1]})", nullptr,
       parsed(R"({"a": -1, "b": 12, "c": -3, "d": 1, "e": 100})")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_test_target_servers_map(c.raw, c.fallback).to_json(), c.expected) << c.raw;
}

TEST(PlanTargets, EnginesOfServerLists) {
  // "4" and 4 name the same server and collapse in the set; "x", null and the unknown 999 are
  // skipped without an error.
  EXPECT_EQ(engines_for_server_ids(parsed(R"(["4", 4, "x", null, 999])"), fake_engines()),
            (std::set<std::string>{"mysql"}));
  EXPECT_EQ(engines_for_server_ids(parsed("[6, 5]"), fake_engines()), (std::set<std::string>{"postgres"}));
  EXPECT_TRUE(engines_for_server_ids(nullptr, fake_engines()).empty());
  EXPECT_TRUE(engines_for_server_ids(J::array(), fake_engines()).empty());
}

TEST(PlanTargets, NormalisingRequestTargets) {
  const std::string missing_pg = "Missing test target server for engine: POSTGRES";
  const std::string same_pg = "Test target server must be the same engine type (POSTGRES)";
  struct Case {
    const char* body;
    const char* servers;
    std::optional<std::string> map;
    // On success this is the first target in the order written: postgres 7 before mssql 8 gives 7,
    // although mssql sorts first.
    std::optional<std::int64_t> legacy;
    std::optional<std::string> error;
  };
  // A single id serves one engine only, so 7 passes for [3] but fails for [3, 2], which spans two.
  // Once a map is given, the single id does not fill its gaps: mysql 4 plus id 5 still lacks
  // postgres. An unknown target such as 999 gets the same-engine error, not the missing one.
  // Sources 900 and 901 have no known engine, so nothing is required and the map stays empty.
  const std::vector<Case> cases = {
      {R"({"test_target_server_id": 7})", "[3]", R"({"postgres": 7})", 7, std::nullopt},
      {R"({"test_target_server_id": 7})", "[3, 2]", std::nullopt, std::nullopt, "Missing test target server for engine: "},
      {R"({"test_target_servers": {"PostgreS ": "7"}})", "[3]", R"({"postgres": 7})", 7, std::nullopt},
      {R"({"test_target_servers": {"postgres": null}})", "[3]", std::nullopt, std::nullopt, missing_pg},
      {R"({"test_target_servers": {"postgres": ""}})", "[3]", std::nullopt, std::nullopt, missing_pg},
      {R"({"test_target_servers": {"postgres": "abc"}})", "[3]", std::nullopt, std::nullopt, missing_pg},
      {R"({"test_target_servers": {"mysql": 4}, "test_target_server_id": 5})", "[3]", std::nullopt, std::nullopt,
       missing_pg},
      {R"({"test_target_servers": {"mysql": 4, "postgres": 3}})", "[3]", R"({"mysql": 4, "postgres": 3})", 4,
       std::nullopt},
      {R"({"test_target_servers": {"postgres": 2}})", "[3]", std::nullopt, std::nullopt, same_pg},
      {R"({"test_target_servers": {"postgres": 999}})", "[3]", std::nullopt, std::nullopt, same_pg},
      {R"({"test_target_servers": "{\"postgres\": 7}"})", "[3]", std::nullopt, std::nullopt, missing_pg},
      {R"({"test_target_server_id": "9"})", "[900, 901]", "{}", 9, std::nullopt},
      {R"({"test_target_servers": {"postgres": 7, "mssql": 8}})", "[3, 2]", R"({"postgres": 7, "mssql": 8})", 7,
       std::nullopt},
      {R"({"test_target_servers": {"__default__": 7}})", "[3]", R"({"postgres": 7})", 7, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = normalize_test_restore_targets(parsed(c.body), parsed(c.servers), "en", fake_engines());
    if (c.error) {
      // ASSERT stops the whole test here, because the next line dereferences the error.
      ASSERT_TRUE(r.error) << c.body;
      // Searching backwards from position 0 makes this a prefix check, so the two-engine row need
      // not fix which engine is named.
      EXPECT_EQ(r.error->rfind(*c.error, 0), 0u) << *r.error;
      EXPECT_FALSE(r.map_json);
      EXPECT_FALSE(r.legacy_id);
    } else {
      EXPECT_FALSE(r.error) << c.body << " " << r.error.value_or("");
      ASSERT_TRUE(r.map_json) << c.body;
      // Parsing both sides makes spacing irrelevant; the exact stored text is pinned separately at
      // the end of this test.
      EXPECT_EQ(parsed(*r.map_json), parsed(*c.map)) << c.body;
      EXPECT_EQ(r.legacy_id, c.legacy) << c.body;
    }
  }
  const auto pl = normalize_test_restore_targets(parsed(R"({"test_target_servers": {"postgres": 2}})"), parsed("[3]"),
                                                 "pl", fake_engines());
  EXPECT_EQ(pl.error, "Serwer docelowy musi być tego samego typu (POSTGRES)");
  const auto stored = normalize_test_restore_targets(parsed(R"({"test_target_servers": {"postgres": 7, "mssql": 8}})"),
                                                     parsed("[3, 2]"), "en", fake_engines());
  // Compares raw text, so key order and the spaces after colons and commas matter here.
  EXPECT_EQ(*stored.map_json, R"({"postgres": 7, "mssql": 8})");
}

TEST(PlanTargets, TargetOfOneSource) {
  const TargetMap pg = parse_test_target_servers_map(R"({"postgres": 3})");
  // A null map with fallback 5 leaves only the "__default__" entry.
  const TargetMap legacy = parse_test_target_servers_map(nullptr, 5);
  // Source 2 is mssql and the map has neither that engine nor a default, so there is no target.
  EXPECT_EQ(test_target_server_for_source(2, &pg, fake_engines()), std::nullopt);
  EXPECT_EQ(test_target_server_for_source(7, &pg, fake_engines()), 3);
  // The default applies whatever the source's engine: an mssql source gets server 5, and so does
  // the unknown source 999 below.
  EXPECT_EQ(test_target_server_for_source(2, &legacy, fake_engines()), 5);
  EXPECT_EQ(test_target_server_for_source(999, &legacy, fake_engines()), 5);
  EXPECT_EQ(test_target_server_for_source(3, nullptr, fake_engines()), std::nullopt);
}

TEST(PlanTargets, ContainerHintForLoopbackHosts) {
  // The padded upper-case name shows that the host is trimmed and compared without regard to case.
  for (const char* host : {" LOCALHOST ", "::1", "127.0.0.1"})
    EXPECT_FALSE(docker_loopback_target_hint(std::string(host), "en", "docker").empty()) << host;
  // Matching is by exact name, so neither another 127.x address nor the bracketed IPv6 form gets a
  // hint.
  for (const char* host : {"127.0.0.2", "[::1]", "db"})
    EXPECT_EQ(docker_loopback_target_hint(std::string(host), "en", "docker"), "") << host;
  EXPECT_EQ(docker_loopback_target_hint(std::nullopt, "en", "docker"), "");
  EXPECT_EQ(docker_loopback_target_hint(std::string("localhost"), "en", "windows"), "");
  // Only a difference between the languages is required, which leaves the wording free to change.
  EXPECT_NE(docker_loopback_target_hint(std::string("localhost"), "pl", "docker"),
            docker_loopback_target_hint(std::string("localhost"), "en", "docker"));
}

}  // namespace
}  // namespace quorvane::plans
