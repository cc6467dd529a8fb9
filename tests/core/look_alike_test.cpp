#include "core/look_alike.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qc = quorvane::core;

// Names a reader of a list takes for "admin", and names that are told apart.
TEST(LookAlike, NamesThatReadAsAdminAndNamesThatDoNot) {
  struct Case {
    const char* why;
    std::string name;
    bool alike;
  };
  const std::vector<Case> cases = {
      {"the name itself", "admin", true},
      {"zero-width space", "ad\u200Bmin", true},
      {"zero-width joiner and non-joiner", "\u200Dadm\u200Cin", true},
      {"word joiner and byte order mark", "admin\u2060\uFEFF", true},
      {"soft hyphen", "ad\u00ADmin", true},
      {"bidirectional marks", "\u200Eadmin\u202E", true},
      {"fullwidth letters", "\uFF41\uFF44\uFF4D\uFF49\uFF4E", true},
      {"a fullwidth letter among Latin ones", "adm\uFF49n", true},
      {"no-break spaces at the ends", "\u00A0admin\u3000", true},
      {"Cyrillic a", "\u0430dmin", true},
      {"Cyrillic a and i", "\u0430dm\u0456n", true},
      {"dotless i", "adm\u0131n", true},
      {"r and n for m", "adrnin", true},
      {"blank braille pattern at the end", "admin\u2800", true},
      {"blank braille pattern at the start", "\u2800\u2800admin", true},
      {"Hangul filler", "admin\u3164", true},
      {"halfwidth Hangul filler", "\uFFA0admin", true},
      {"Hangul choseong and jungseong fillers", "admin\u115F\u1160", true},
      {"ogham space mark and ideographic space", "\u1680admin\u3000", true},
      {"line and paragraph separators", "admin\u2028\u2029", true},
      {"Mongolian vowel separator", "admin\u180E", true},
      {"medium mathematical space", "\u205Fadmin", true},
      {"dotless i with a combining dot above", "adm\u0131\u0307n", true},
      {"i with a combining dot above", "adm\u0069\u0307n", true},
      {"dotless i with two dots above", "adm\u0131\u0307\u0307n", true},
      {"fullwidth i with a combining dot above", "adm\uFF49\u0307n", true},
      {"a braille blank inside", "adm\u2800in", false},
      {"a filler inside", "ad\u3164min", false},
      {"i with a diaeresis", "adm\u0069\u0308n", false},
      {"a dot above elsewhere", "a\u0307dmin", false},
      {"Greek iota and nu", "adm\u03B9\u03BD", false},
      {"another name", "admins", false},
      {"letter case", "Admin", false},
      {"upper case", "ADMIN", false},
      {"a blank inside", "ad min", false},
      {"an accent", "adm\u00EDn", false},
      {"empty", "", false},
      {"only invisible", "\u200B\u200B", false},
      {"invalid bytes", "adm\xFFn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(qc::reads_alike(c.name, "admin"), c.alike) << qc::visual_skeleton(c.name);
  }
}

// Blank-looking characters inside a name read as one blank: the name is
// told apart from the one without it, not from the one with a plain space.
TEST(LookAlike, BlanksInsideReadAsOneSpace) {
  EXPECT_TRUE(qc::reads_alike("ad\u2800min", "ad min"));
  EXPECT_TRUE(qc::reads_alike("ad \u200B\u3000 min", "ad min"));
  EXPECT_FALSE(qc::reads_alike("ad\u2800min", "admin"));
  // Plain new names keep their own skeletons.
  EXPECT_FALSE(qc::reads_alike("jan.kowalski", "admin"));
  EXPECT_FALSE(qc::reads_alike("administrator", "admin"));
}

// The configuration's own name is folded too, so a look-alike configured
// name still meets the plain one.
TEST(LookAlike, BothSidesAreFolded) {
  EXPECT_TRUE(qc::reads_alike("cfg\u0430dmin", "\uFF43fgadmin\u200B"));
  EXPECT_EQ(qc::visual_skeleton("\uFF41\u200Bdm\u0131n"), qc::visual_skeleton("admin"));
  EXPECT_TRUE(qc::reads_alike("", "\u200B"));
}

// One checker serves every thread.
TEST(LookAlike, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> alike(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) alike[t] += qc::reads_alike("\u0430dm\u0131n", "admin") ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  for (int n : alike) EXPECT_EQ(n, 200);
}

// A name that cannot be shown as the text it is: a control character, a
// direction override, embedding or isolate, bytes that are no UTF-8. Ordinary
// names, right-to-left ones with their marks included, pass.
TEST(LookAlike, NamesWithDisplayControls) {
  struct Case {
    const char* why;
    std::string name;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"right-to-left override shown as admin", "\u202Enimda", true},
      {"left-to-right embedding and pop", "\u202Aadmin\u202C", true},
      {"isolates", "\u2066admin\u2069", true},
      {"NUL inside", std::string("admin\0x", 7), true},
      {"NUL at the end", std::string("admin\0", 6), true},
      {"tab and line feed", "ad\tmin\n", true},
      {"DEL and a C1 control", "adm\x7F\u0085in", true},
      {"bytes that are no UTF-8", "adm\xFFin", true},
      {"plain name", "adminka", false},
      {"digits", "admin2", false},
      {"blank inside", "Jan Kowalski", false},
      {"Polish letters", "\u017C\u00F3\u0142\u0107", false},
      {"Hebrew with a right-to-left mark", "\u05D3\u05E0\u05D4\u200F", false},
      {"zero-width space (folded by the look-alike check instead)", "ad\u200Bmin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::has_display_controls(c.name), c.refused) << c.why;
}

// Names that differ only in blanks at their ends are shown apart: each such
// blank drawn as a visible mark; names without them, and blanks inside, as
// they are.
TEST(LookAlike, BlanksAtTheEndsAreShown) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"shop", "shop"},
      {" shop", "\u2423shop"},
      {"shop  ", "shop\u2423\u2423"},
      {"\tshop\u00A0", "\u2423shop\u2423"},
      {"my shop", "my shop"},
      {" my shop ", "\u2423my shop\u2423"},
      {"\u3000", "\u2423"},
      {"", ""},
      {"shop\xFF ", "shop\xFF "},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::shown_with_blanks(c.name), c.shown) << c.name;
}
