// Request flags, caller kinds and job ids of the manual operation requests.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "web/http.hpp"
#include "web/operations/backup_routes.hpp"
#include "web/request_flags.hpp"

namespace quorvane::web::operations {
namespace {

// These tests pin how a manual operation request is read: the value of a yes/no flag, whether the
// caller is a script or a browser, and the shape of the id given to a backup job. Each test builds
// a fresh Request per table row, fills its form, body or headers, and compares one helper's answer
// with the row. The flag tests cover three sources, a form, a JSON body and a JSON value handed in
// directly, which differ in how they treat numbers and blanks.
TEST(RequestBoolFlag, FormValues) {
  struct Case {
    std::optional<std::string> value;
    bool fallback;
    bool expected;
  };
  // Absent and empty both mean "not given" and take the fallback. Other text ignores case and
  // outer spaces, and a word outside the accepted ones is false: "2" gives false here, while the
  // JSON number 2 below gives true.
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"", true, true},   {"off", true, false},
      {"0", true, false},         {"no", true, false},          {"yes", false, true}, {" On ", false, true},
      {"TRUE", false, true},      {"2", false, false},
  };
  for (const auto& c : cases) {
    Request r("POST", "/backup_server");
    std::multimap<std::string, std::string> form;
    if (c.value) form.emplace("send_email_report", *c.value);
    r.set_form(form);
    EXPECT_EQ(request_bool_flag(r, "send_email_report", c.fallback), c.expected) << c.value.value_or("<absent>");
  }
}

TEST(RequestBoolFlag, JsonValues) {
  struct Case {
    core::json body;
    bool fallback;
    bool expected;
  };
  const Case cases[] = {
      {{{"f", true}}, false, true}, {{{"f", false}}, true, false}, {{{"f", 0}}, true, false},
      {{{"f", 2}}, false, true},    {{{"f", nullptr}}, true, true}, {{{"f", ""}}, true, true},
      {{{"f", "yes"}}, false, true}, {core::json::object(), true, true},
  };
  for (const auto& c : cases) {
    Request r("POST", "/backup_server");
    r.set_body(c.body.dump(), "application/json");
    EXPECT_EQ(request_bool_flag(r, "f", c.fallback), c.expected) << c.body.dump();
    // The parsed body passed as an argument must give the same answer as the body read from the
    // request.
    EXPECT_EQ(request_bool_flag(r, "f", c.fallback, c.body), c.expected) << c.body.dump();
  }
}

TEST(RequestBoolFlag, DataValues) {
  // Only null and the truly empty string fall back to true; two spaces are a given value and read
  // as false.
  const std::pair<core::json, bool> flags[] = {{" Yes ", true}, {"ON", true},     {"2", false},
                                               {"", true},      {"  ", false},    {0.0, false},
                                               {3, true},       {nullptr, true},  {false, false}};
  for (const auto& [v, b] : flags) EXPECT_EQ(flag_value(v, true), b) << v.dump();
  Request r("POST", "/backup_server");
  EXPECT_TRUE(request_bool_flag(r, "send_email_report", true, core::json::object()));
  EXPECT_FALSE(request_bool_flag(r, "send_email_report", true, core::json{{"send_email_report", 0}}));
  // A body that is not an object has no named fields, so the fallback stands.
  EXPECT_TRUE(request_bool_flag(r, "send_email_report", true, core::json::array({1})));
}

TEST(ScriptedCaller, Headers) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool scripted;
  };
  // The X-Requested-With value is compared with its case, while Accept only has to mention
  // application/json somewhere, even after text/html.
  const Case cases[] = {
      {{}, false},
      {{{"X-Requested-With", "XMLHttpRequest"}}, true},
      {{{"X-Requested-With", "xmlhttprequest"}}, false},
      {{{"Accept", "text/html, application/json;q=0.9"}}, true},
      {{{"Accept", "text/html"}}, false},
  };
  for (const auto& c : cases) {
    Request r("POST", "/backup_server");
    for (const auto& [k, v] : c.headers) r.set_header(k, v);
    EXPECT_EQ(is_scripted_caller(r), c.scripted);
  }
}

TEST(BackupJobId, FitsTheJobTable) {
  EXPECT_EQ(backup_job_id("shop", 123), "backup-shop-123");
  // The time has 19 digits, so "backup-", the dash and the digits take 27 of the 96 bytes and
  // leave 69 for the name. Each "ż" is two bytes in UTF-8, so a plain cut at byte 69 would split
  // the 35th letter; the cut has to fall between characters.
  const long long ns = 1798000000000000000LL;
  for (const std::string& db : {std::string(200, 'a'), std::string(60, 'a') + std::string(40, 'z'), 
                               [] { std::string s; for (int i = 0; i < 80; ++i) s += "ż"; return s; }()}) {
    const std::string id = backup_job_id(db, ns);
    EXPECT_LE(id.size(), 96u);
    EXPECT_TRUE(id.starts_with("backup-"));
    EXPECT_TRUE(id.ends_with("-" + std::to_string(ns)));
    EXPECT_TRUE(core::is_valid_utf8(id));
  }
}

}  // namespace
}  // namespace quorvane::web::operations
