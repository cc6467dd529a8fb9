/*
 * Checks that names are compared by a folded form, which removes letter case and some letter
 * variants but keeps look-alikes, accents, character width and blanks distinct.
 */
#include "core/case_fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc = quorvane::core;

// Names a storage that ignores case may take for one, and names it keeps
// apart under any table.
TEST(CaseFold, NamesOfOneFoldedFormAndNamesApart) {
  struct Case {
    const char* why;
    std::string a, b;
    bool same;
  };
  // One character may fold to several: sharp s becomes "ss", so names of different lengths can
  // match.
  const std::vector<Case> cases = {
      {"ASCII", "Shop", "sHOP", true},
      {"Cyrillic", "\u041C\u0418\u0420", "\u043C\u0438\u0440", true},                      // МИР, мир
      {"Cyrillic and its Latin look-alike", "\u043C\u0438\u0440", "mир", false},
      {"Greek with final sigma", "\u0398\u0395\u039F\u03A3", "\u03B8\u03B5\u03BF\u03C2", true},  // ΘΕΟΣ, θεος
      {"final and medial sigma", "\u03B8\u03B5\u03BF\u03C2", "\u03B8\u03B5\u03BF\u03C3", true},
      {"German sharp s", "stra\u00DFe", "STRASSE", true},
      {"capital sharp s", "\u1E9Eig", "\u00DFIG", true},
      {"Turkish dotted capital I", "\u0130ZM\u0130R", "izmir", true},
      {"Turkish dotless i", "\u0131l\u0131k", "ILIK", true},
      {"fullwidth", "\uFF33\uFF28\uFF2F\uFF30", "\uFF53\uFF48\uFF4F\uFF50", true},       // ＳＨＯＰ, ｓｈｏｐ
      {"fullwidth and ASCII", "\uFF53\uFF48\uFF4F\uFF50", "shop", false},
      {"Kelvin sign", "\u212A", "k", true},
      {"an accent", "caf\u00E9", "cafe", false},
      {"a trailing blank", "shop ", "shop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::same_folded(c.a, c.b), c.same) << c.why;
  EXPECT_EQ(qc::fold_case("Stra\u00DFe"), "strasse");
  EXPECT_EQ(qc::fold_case("\u0130\u0131I"), "iii");
  EXPECT_EQ(qc::fold_case(""), "");
}
