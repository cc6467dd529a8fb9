// The program's readers of outside JSON text, each given a text nested
// 200,000 deep: every one refuses it (no value, its default, or its named
// error) and the process goes on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "plans/plan_model_display.hpp"
#include "plans/test_targets.hpp"
#include "reports/report_layout.hpp"
#include "repo/repo_s3.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"

namespace quorvane::web {
namespace {

// 200,000 opening brackets and as many closing ones make 400,000 bytes of well-formed JSON, so a
// reader can refuse the text only for its depth and not for its syntax.
std::string deep_array() { return std::string(200'000, '[') + std::string(200'000, ']'); }

// The same depth through objects: each step opens {"a": and the innermost value is 1, so the text
// is well-formed once the 200,000 braces close it.
std::string deep_object() {
  std::string text;
  for (int i = 0; i < 200'000; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(200'000, '}');
}

// The content type and the matching Content-Length make this a regular JSON request, so a refusal
// comes from the body's depth and not from its headers.
Request json_request(const std::string& body) {
  RawRequest raw;
  raw.method = "POST";
  raw.target = "/api/x";
  raw.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
  raw.body = body;
  return Request(std::move(raw), "secret", false);
}

// Turns a refusal by exception into a bool. Only exceptions derived from std::exception count;
// another type would pass through and fail the test.
template <class F>
bool throws(F&& f) {
  try {
    f();
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

TEST(JsonReaders, EveryReaderRefusesTextsNested200000Deep) {
  struct Reader {
    const char* name;
    // True when the reader refused the text in its own way, so one loop can check readers that
    // answer with no value, a default or an exception.
    std::function<bool(const std::string&)> refuses;
  };
  const std::vector<Reader> readers = {
      {"request body (json)", [](const std::string& t) { return !json_request(t).json(true).has_value(); }},
      {"request body (get_json)", [](const std::string& t) { return throws([&] { (void)json_request(t).get_json(); }); }},
      {"plan list column (names_for_ids)",
       [](const std::string& t) { return plans::names_for_ids(t, {}, "#").parse_error.has_value(); }},
      {"plan retention document",
       [](const std::string& t) { return plans::retention_display(std::string("7"), t) == "7 dni"; }},
      {"plan test target map",
       [](const std::string& t) { return plans::parse_test_target_servers_map(plans::PlanJson(t)).empty(); }},
      {"report layout",
       [](const std::string& t) {
         return reports::normalize_report_layout(std::optional<std::string_view>(t)) == reports::default_report_layout();
       }},
      {"S3 repository configuration", [](const std::string& t) { return !repo::parse_s3_config(core::json(t)).has_value(); }},
      {"permissions list field",
       [](const std::string& t) {
         // Both fields must throw: with && the second is tried only after the first has refused.
         return throws([&] { (void)auth::detail::build_permissions_document({{"allowed_databases", t}}); }) &&
                throws([&] { (void)auth::detail::build_permissions_document({{"allowed_servers", t}}); });
       }},
  };
  // A failure message shows the first six characters only, "[[[[[[" or "{"a":{", which is enough
  // to tell the two texts apart.
  for (const std::string& text : {deep_array(), deep_object()})
    for (const auto& r : readers) EXPECT_TRUE(r.refuses(text)) << r.name << " (" << text.substr(0, 6) << "...)";
}

}  // namespace
}  // namespace quorvane::web
