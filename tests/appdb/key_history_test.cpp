/*
 * Checks the two pure functions behind the key history: one merges replaced keys into the old
 * list, the other reads the list back from stored text. Short made-up keys suffice, since neither
 * function asks for a real Fernet key here.
 */
#include "appdb/key_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qa = quorvane::appdb;

namespace {

using Keys = std::vector<std::string>;

// The history a replacement leaves: the replaced keys in front, each key
// once, the key now in force and blanks left out, the oldest cut at the limit.
TEST(KeyHistory, ReplacedKeysJoinTheFrontOnce) {
  struct Case {
    const char* what;
    Keys replaced, history;
    std::string current;
    Keys expected;
  };
  // In the third case the current key is given as " k3 " and still removes "k3" from both lists,
  // so keys are compared after trimming.
  const Case cases[] = {
      {"a replaced key goes first", {"k2"}, {"k1"}, "k3", {"k2", "k1"}},
      {"a key already there moves to the front", {"k1"}, {"k2", "k1"}, "k3", {"k1", "k2"}},
      {"the key in force is no history", {"k3", "k2"}, {"k1", "k3"}, " k3 ", {"k2", "k1"}},
      {"blanks and repeats go", {" ", "k2", " k2 "}, {"", "k1"}, "", {"k2", "k1"}},
      {"nothing replaced keeps the history", {}, {"k1"}, "k2", {"k1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qa::history_with_replaced(c.replaced, c.history, c.current), c.expected) << c.what;

  Keys many;
  // With N as the limit, the list holds k0 to k(N+4). Putting "new" in front leaves room for N-1
  // old keys, k0 to k(N-2), which is why the last one kept is k(N-2).
  for (std::size_t i = 0; i < qa::kMaxKeyHistory + 5; ++i) many.push_back("k" + std::to_string(i));
  const Keys kept = qa::history_with_replaced({"new"}, many, "");
  ASSERT_EQ(kept.size(), qa::kMaxKeyHistory);
  EXPECT_EQ(kept.front(), "new");
  EXPECT_EQ(kept.back(), "k" + std::to_string(qa::kMaxKeyHistory - 2));
}

TEST(KeyHistory, StoredTextIsReadAsAListOfKeysOnly) {
  struct Case {
    const char* text;
    Keys expected;
  };
  // " k1 " is trimmed before repeats are dropped, so the later "k1" goes. The number, the null and
  // the empty text are skipped without spoiling the rest, while an object or broken JSON gives an
  // empty list.
  const Case cases[] = {
      {R"([" k1 ", "k2", "k1", 7, null, ""])", {"k1", "k2"}},
      {R"({"k1": 1})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(qa::parse_key_history(c.text), c.expected) << c.text;
}

}  // namespace
