// Test e-mail parameters: request fields over saved settings over the
// configuration, as one table of cases.
#include "notify/smtp_test_params.hpp"

#include <gtest/gtest.h>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"

namespace quorvane::notify {
namespace {

using Fields = std::map<std::string, std::string>;
using Saved = appdb::RuntimeSettingsTable;

class SmtpTestParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::detail::reset_for_tests();
    config::set("SMTP_SERVER", "mail.config.test");
    config::set("SMTP_PORT", "25");
    config::set("EMAIL_FROM", "from@config.test");
    config::set("EMAIL_TO", "to@config.test");
    config::set("EMAIL_USER", "config-user");
    config::set("EMAIL_PASS", "");
  }
  void TearDown() override {
    appdb::detail::reset_runtime_settings();
    config::detail::reset_for_tests();
  }
  static Saved saved_account() {
    return {{"smtp_server", "mail.saved.test"}, {"smtp_port", "587"},        {"email_from", "from@saved.test"},
            {"email_to", "to@saved.test"},      {"email_user", "saved-user"}, {"email_pass", "  saved-pass  "},
            {"verbose_logging", "0"}};
  }
};

TEST_F(SmtpTestParamsTest, EachValueFromTheFirstSourceThatHasIt) {
  struct Case {
    std::string name;
    Saved saved;
    std::optional<core::json> json;
    Fields form;
    SmtpTestParams expected;
  };
  const SmtpTestParams saved{"mail.saved.test", 587, "from@saved.test", "to@saved.test", "saved-user", "saved-pass"};
  auto with = [](SmtpTestParams p, auto change) {
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"nothing typed: the saved values", saved_account(), std::nullopt, {}, saved},
      // The stored password never goes to another port either.
      {"port field over the saved port", saved_account(), std::nullopt, {{"smtp_port", "2525"}},
       with(saved, [](auto& p) { p.port = 2525, p.password = ""; })},
      {"port of letters: the configured port", saved_account(), std::nullopt, {{"smtp_port", "abc"}},
       with(saved, [](auto& p) { p.port = 25, p.password = ""; })},
      {"the saved port typed: the saved account", saved_account(), std::nullopt, {{"smtp_port", " 587 "}}, saved},
      {"no port anywhere: the configured port", {{"smtp_server", "mail.saved.test"}}, std::nullopt, {},
       SmtpTestParams{"mail.saved.test", 25, "from@config.test", "to@config.test", "config-user", ""}},
      {"saved port zero: the configured port", {{"smtp_port", "0"}}, std::nullopt, {},
       SmtpTestParams{"mail.config.test", 25, "from@config.test", "to@config.test", "config-user", ""}},
      {"password left empty: the saved one, trimmed", saved_account(), std::nullopt,
       {{"email_pass", ""}, {"email_user", " saved-user "}}, saved},
      {"smtp_password alone", saved_account(), std::nullopt, {{"smtp_password", "typed"}},
       with(saved, [](auto& p) { p.password = "typed"; })},
      {"email_pass wins over smtp_password", saved_account(), std::nullopt,
       {{"smtp_password", "second"}, {"email_pass", " first "}}, with(saved, [](auto& p) { p.password = "first"; })},
      {"smtp_user alone, with its password", saved_account(), std::nullopt,
       {{"smtp_user", "other"}, {"smtp_password", "pw"}},
       with(saved, [](auto& p) { p.login = "other", p.password = "pw"; })},
      {"email_user wins over smtp_user", saved_account(), std::nullopt,
       {{"smtp_user", "second"}, {"email_user", "first"}, {"email_pass", "pw"}},
       with(saved, [](auto& p) { p.login = "first", p.password = "pw"; })},
      {"blank fields count as empty", saved_account(), std::nullopt,
       {{"smtp_server", "   "}, {"email_from", " "}, {"smtp_port", "  "}}, saved},
      {"typed values are trimmed", saved_account(), std::nullopt,
       {{"smtp_server", " mail.saved.test "}, {"email_to", " a@x.test, b@x.test "}},
       with(saved, [](auto& p) { p.recipients = "a@x.test, b@x.test"; })},
      {"empty JSON object: the form fields", saved_account(), core::json::object(), {{"smtp_port", "2526"}},
       with(saved, [](auto& p) { p.port = 2526, p.password = ""; })},
      {"JSON that did not parse: the form fields", saved_account(), core::json(core::json::value_t::discarded),
       {{"smtp_port", "2527"}}, with(saved, [](auto& p) { p.port = 2527, p.password = ""; })},
      {"JSON port as a number", saved_account(), core::json{{"smtp_port", 2525}, {"smtp_server", nullptr}},
       {{"smtp_port", "1"}}, with(saved, [](auto& p) { p.port = 2525, p.password = ""; })},
      {"JSON port with a sign and blanks", saved_account(), core::json{{"smtp_port", " +465 "}}, {},
       with(saved, [](auto& p) { p.port = 465, p.password = ""; })},
      {"JSON port 2525.0: the configured port", saved_account(), core::json{{"smtp_port", 2525.0}}, {},
       with(saved, [](auto& p) { p.port = 25, p.password = ""; })},
      {"blank saved login: chosen, then empty; blank saved password: skipped",
       {{"email_user", "   "}, {"email_pass", "   "}}, std::nullopt, {},
       SmtpTestParams{"mail.config.test", 25, "from@config.test", "to@config.test", "", ""}},
      // The stored password never goes to a server or login typed in.
      {"another server without a password: none", saved_account(), std::nullopt,
       {{"smtp_server", "evil.example.test"}}, with(saved, [](auto& p) { p.server = "evil.example.test", p.password = ""; })},
      {"another login without a password: none", saved_account(), std::nullopt, {{"email_user", "someone"}},
       with(saved, [](auto& p) { p.login = "someone", p.password = ""; })},
      {"the saved server in capitals: still the saved account", saved_account(), std::nullopt,
       {{"smtp_server", "MAIL.SAVED.TEST"}}, with(saved, [](auto& p) { p.server = "MAIL.SAVED.TEST"; })},
      {"another server with its own password", saved_account(), std::nullopt,
       {{"smtp_server", "other.test"}, {"email_pass", "own"}},
       with(saved, [](auto& p) { p.server = "other.test", p.password = "own"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    appdb::detail::set_runtime_settings(c.saved);
    const SmtpTestParams got = smtp_params_for_test(smtp_test_request_data(c.json, c.form));
    EXPECT_EQ(got.server, c.expected.server);
    EXPECT_EQ(got.port, c.expected.port);
    EXPECT_EQ(got.sender, c.expected.sender);
    EXPECT_EQ(got.recipients, c.expected.recipients);
    EXPECT_EQ(got.login, c.expected.login);
    EXPECT_EQ(got.password, c.expected.password);
  }
}

TEST_F(SmtpTestParamsTest, AConfiguredPortThatIsNoNumberGives25) {
  config::set("SMTP_PORT", "smtp");
  appdb::detail::set_runtime_settings({{"verbose_logging", "0"}});
  EXPECT_EQ(smtp_params_for_test(smtp_test_request_data(std::nullopt, {{"smtp_port", "x"}})).port, 25);
  config::set("SMTP_PORT", "2500");
  EXPECT_EQ(smtp_params_for_test(smtp_test_request_data(std::nullopt, {{"smtp_port", "x"}})).port, 2500);
}

TEST_F(SmtpTestParamsTest, JsonThatCannotBeReadByKeyIsRefused) {
  appdb::detail::set_runtime_settings(saved_account());
  for (const core::json& body : {core::json::array({1}), core::json(5), core::json("text")}) {
    EXPECT_THROW(smtp_params_for_test(smtp_test_request_data(body, {})), core::InvalidValueError) << body.dump();
  }
  // Empty values read as no body.
  for (const core::json& body : {core::json::array(), core::json(0), core::json(""), core::json(false)}) {
    EXPECT_EQ(smtp_params_for_test(smtp_test_request_data(body, {{"smtp_port", "2"}})).port, 2) << body.dump();
  }
}

}  // namespace
}  // namespace quorvane::notify
