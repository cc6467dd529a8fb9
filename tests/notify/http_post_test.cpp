// The POST helper's URL checks and the cleaning of failure texts.
#include "notify/http_post.hpp"

#include <gtest/gtest.h>

namespace quorvane::notify {
namespace {

TEST(HttpPost, WebUrlsAndOrigins) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"http://Hooks.Example.test/x?y=1", true, "http://hooks.example.test:80"},
      {"https://hooks.example.test:8443/services/T0/B1", true, "https://hooks.example.test:8443"},
      {"HTTPS://user:pw@h.test/p", true, "https://h.test:443"},
      {"ftp://h.test/x", false, "(invalid URL)"},
      {"file:///etc/passwd", false, "(invalid URL)"},
      {"javascript:alert(1)", false, "(invalid URL)"},
      {"h.test/x", false, "(invalid URL)"},
      {"", false, "(invalid URL)"},
      {"http://", false, "(invalid URL)"},
  };
  for (const auto& [url, web, origin] : cases) {
    EXPECT_EQ(is_web_url(url), web) << url;
    EXPECT_EQ(url_origin(url), origin) << url;
  }
}

TEST(HttpPost, FailureTextsLoseThePathQueryAndSecrets) {
  const std::string url = "https://user:pw@hooks.example.test/services/T0KEN?sig=abc";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Could not resolve host: hooks.example.test", "Could not resolve host: hooks.example.test"},
      {"bad URL " + url, "bad URL ***"},
      {"GET /services/T0KEN?sig=abc failed", "GET *** failed"},
      {"token tok-123 refused", "token *** refused"},
      {"credentials user:pw in use", "credentials *** in use"},
  };
  for (const auto& [text, cleaned] : cases) EXPECT_EQ(clean_error_text(text, url, {"tok-123"}), cleaned) << text;
}

TEST(HttpPost, OtherSchemesAreRefusedBeforeAnythingIsSent) {
  HttpPostRequest request;
  request.url = "file:///etc/passwd";
  EXPECT_THROW(http_post(request), HttpTransportError);
}

}  // namespace
}  // namespace quorvane::notify
