// The one reader of outside JSON text: depth and size limits for every form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json_read.hpp"

namespace quorvane::core {
namespace {

// Wraps the value 1 in the given number of levels: nested(2) gives [[1]]. The number itself adds
// no level, so depth is the exact nesting tested.
std::string nested(int depth, const char* open = "[", const char* close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// The same for objects: nested_objects(2) gives {"a":{"a":1}}.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<std::size_t>(depth), '}');
  return text;
}

TEST(JsonRead, EveryFormRefusesTextsPastItsLimits) {
  // Reduces each call to a yes or no, so one table covers both the forms that return an empty
  // result and those that throw.
  struct Reader {
    const char* name;
    std::function<bool(std::string_view, const JsonLimits&)> reads;  // true: a value came back
  };
  const std::vector<Reader> readers = {
      {"read_json", [](std::string_view t, const JsonLimits& l) { return read_json(t, l).has_value(); }},
      {"read_ordered_json", [](std::string_view t, const JsonLimits& l) { return read_ordered_json(t, l).has_value(); }},
      {"read_json_or_throw",
       [](std::string_view t, const JsonLimits& l) {
         // Only InvalidValueError counts as a refusal; another exception type leaves the lambda
         // and fails the test.
         try {
           (void)read_json_or_throw(t, "value", l);
           return true;
         } catch (const InvalidValueError&) {
           return false;
         }
       }},
      {"read_ordered_json_or_throw",
       [](std::string_view t, const JsonLimits& l) {
         try {
           (void)read_ordered_json_or_throw(t, "value", l);
           return true;
         } catch (const InvalidValueError&) {
           return false;
         }
       }},
  };
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    bool reads;
  };
  // The default limits allow 64 levels, so 65 is refused. At 200,000 levels a reader that recursed
  // without a check could exhaust the stack, so refusal has to come first. Brackets inside a
  // string add no depth, and a reader that took the escaped quote for the string's end would
  // wrongly count the hundred brackets after it. Under {64, 50} the padded text is refused at 103
  // characters though its value is just [1].
  const std::vector<Case> cases = {
      {"arrays 200,000 deep", nested(200'000), {}, false},
      {"objects 200,000 deep", nested_objects(200'000), {}, false},
      {"unclosed 200,000 deep", std::string(200'000, '['), {}, false},
      {"arrays 64 deep", nested(64), {}, true},
      {"arrays 65 deep", nested(65), {}, false},
      {"objects 64 deep", nested_objects(64), {}, true},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", {}, true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(100, '[') + "\"]", {}, true},
      {"past the size limit", "[" + std::string(100, ' ') + "1]", {64, 50}, false},
      {"within the size limit", "[1]", {64, 50}, true},
      {"not JSON", "{oops", {}, false},
      {"empty text", "", {}, false},
  };
  for (const auto& r : readers)
    for (const auto& c : cases) EXPECT_EQ(r.reads(c.text, c.limits), c.reads) << r.name << ": " << c.name;
}

TEST(JsonRead, ErrorsNameWhatWasRead) {
  try {
    (void)read_json_or_throw(nested(100), "databases_json");
    FAIL();
  } catch (const InvalidValueError& e) {
    // The label passed by the caller opens the message, so the user can tell which input was
    // refused.
    EXPECT_EQ(std::string(e.what()), "databases_json: JSON nested too deep");
  }
}

}  // namespace
}  // namespace quorvane::core

#include "core/text.hpp"

namespace quorvane::core {
namespace {

TEST(ParseId, OnlyDigitsWithin64Bits) {
  // Blanks at the ends are dropped, but signs and separators are refused. The first value past
  // INT64_MAX must not turn negative, and 18446744073709551616 is 2^64, which wrapping 64-bit
  // arithmetic would turn into the valid id 0.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"1", 1},
      {" 42 ", 42},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1_000", std::nullopt},
      {"", std::nullopt},
      {"１", std::nullopt},  // a full-width digit is not an id
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parse_id(text), id) << text;
}

}  // namespace
}  // namespace quorvane::core
