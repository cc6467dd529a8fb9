/*
 * Pins down how a backup's file name is built from a pattern and how facts are read back out of
 * it. The naming tests expand patterns for a fixed moment and check cleaning, cut-offs and
 * fallbacks; one takes the clock instead and feeds the built name to the date parser, which ties
 * both directions together. The dating tests compare a strict reader with a looser one. The
 * attribution tests recover a database's letter case from a file name and its folder.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/backup_naming.hpp"

namespace quorvane::archive {
namespace {

// Month and day have one digit so that the zero padding shows (6 becomes 06); the microseconds are
// set although no expected name carries them.
const DateTime kMoment{2026, 6, 5, 14, 30, 45, 123456};

TEST(BackupNaming, WorkedExamples) {
  struct Case {
    std::optional<std::string> pattern;
    std::optional<std::string> database;
    std::optional<std::string> server;
    // An id of 0 counts as given: with a server name that cleans to nothing, {server} becomes
    // server_0.
    std::optional<std::int64_t> server_id;
    std::string resolution;
    std::string expected;
  };
  // Characters a name can't hold become one underscore apiece: in "backup of {db} + {date}" the
  // space, plus and space give three. An unknown {Database} loses only its braces, and the
  // underscore left at the front is trimmed. A server name instead drops dots, slashes, brackets
  // and colons, and an empty server leaves a single underscore between its neighbours. A pattern
  // that leaves nothing, such as !!!, falls back to the default form, with seconds written as 00
  // in minute resolution.
  const std::vector<Case> cases = {
      {"{database}_{date}_{time}", "shop", {}, {}, "seconds", "shop_2026-06-05_14-30-45"},
      {std::nullopt, "shop", {}, {}, "seconds", "shop_2026-06-05_14-30-45"},
      {" \t ", "shop", {}, {}, "seconds", "shop_2026-06-05_14-30-45"},
      {"{database}_{date}_{time}", "shop", {}, {}, "minutes", "shop_2026-06-05_14-30"},
      {"{database}_{datetime}_{server}", "shop", {}, 7, "seconds", "shop_2026-06-05_14-30-45_server_7"},
      {"{database}_{datetime}_{server}", "shop", {}, {}, "seconds", "shop_2026-06-05_14-30-45"},
      {"{database}_{datetime}_{server}", "shop", "Production EU (main)", {}, "seconds",
       "shop_2026-06-05_14-30-45_Production_EU_main"},
      {"{database}_{date}_{time}", "sales db 2024", {}, {}, "seconds", "sales_db_2024_2026-06-05_14-30-45"},
      {"{database}_{date}_{time}", "sales/eu:main", {}, {}, "seconds", "sales_eu_main_2026-06-05_14-30-45"},
      {"{database}_{date}_{time}", "", {}, {}, "seconds", "database_2026-06-05_14-30-45"},
      {"{database}_{date}_{time}", "  ", {}, {}, "seconds", "database_2026-06-05_14-30-45"},
      {"{database}_{date}_{time}", std::nullopt, {}, {}, "seconds", "database_2026-06-05_14-30-45"},
      {"{database}.{date}", "shop", {}, {}, "seconds", "shop.2026-06-05"},
      {"{Database}_{date}", "shop", {}, {}, "seconds", "Database__2026-06-05"},
      {"backup of {db} + {date}", "shop", {}, {}, "seconds", "backup_of_shop___2026-06-05"},
      {"!!!", "shop", {}, {}, "seconds", "shop_2026-06-05_14-30-45"},
      {"!!!", "shop", {}, {}, "minutes", "shop_2026-06-05_14-30-00"},
      {"backup", "shop", {}, {}, "seconds", "backup"},
      // any resolution but "seconds" gives the minute forms, without zeroing seconds
      {"{time}|{datetime}|{time_min}|{datetime_min}", "shop", {}, {}, "hours",
       "14-30_2026-06-05_14-30_14-30_2026-06-05_14-30"},
      {"{server}_{server_id}", "shop", "...", 0, "seconds", "server_0_0"},
      {"{database}_{server}_{date}", "shop", "...", {}, "seconds", "shop_2026-06-05"},
      {"{server}", "shop", "a.b\\c/d(e){f}:g", {}, "seconds", "abcdefg"},
      {"{database}", "my.db", {}, {}, "seconds", "my.db"},
      {"{database}_{server}", "Księgowość", "Serwer Łódź", {}, "seconds", "Księgowość_Serwer_Łódź"},
      {"{database}_{server}", "baza\u00a0główna", "\u3000 Zażółć\u2003gęślą ", {}, "seconds",
       "baza_główna_Zażółć_gęślą"},
      {"{{date}}", "shop", {}, {}, "seconds", "2026-06-05"},
      {"{date}{", "shop", {}, {}, "seconds", "2026-06-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.value_or("<none>") + " / " + c.database.value_or("<none>"));
    EXPECT_EQ(build_backup_basename(c.pattern, c.database, c.server, c.server_id, kMoment, c.resolution), c.expected);
  }
}

TEST(BackupNaming, PresetsMatchTheirExamples) {
  for (const auto& preset : FILENAME_PRESETS) {
    EXPECT_EQ(build_backup_basename(preset.pattern, "shop", "Production", 3, kMoment), preset.example) << preset.id;
  }
  // Compares the text of two C strings, not their addresses; the default pattern must stay the
  // first preset.
  EXPECT_STREQ(FILENAME_PRESETS[0].pattern, DEFAULT_PATTERN);
}

TEST(BackupNaming, LengthsCountCharacters) {
  const std::string long_db(150, 'd');
  const std::string long_server(100, 's');
  EXPECT_EQ(build_backup_basename("{database}", long_db, {}, {}, kMoment), std::string(100, 'd'));
  EXPECT_EQ(build_backup_basename("{server}", "x", long_server, {}, kMoment), std::string(80, 's'));
  std::string polish;
  // This letter takes two bytes in UTF-8, so a limit counted in bytes would keep 50 of them
  // instead of 100.
  for (int i = 0; i < 150; ++i) polish += "ą";
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "ą";
  EXPECT_EQ(detail::sanitize_database(polish), expected);
  // A cut server name may end in an underscore.
  EXPECT_EQ(detail::sanitize_part(std::string(79, 'a') + " b", 80), std::string(79, 'a') + "_");
  // The cut falls on the expanded text, so 300 literal characters push the date out entirely.
  const std::string name = build_backup_basename(std::string(300, 'p') + "{date}", "x", {}, {}, kMoment);
  EXPECT_EQ(name, std::string(200, 'p'));
  EXPECT_EQ(build_backup_sql_filename("{database}_{date}", "shop", {}, {}, kMoment), "shop_2026-06-05.sql");
}

// Normalizing trims the ends and puts the default in place of a blank or absent pattern;
// placeholder names aren't checked here, so {nope} comes back unchanged.
TEST(BackupNaming, NormalizePattern) {
  EXPECT_EQ(normalize_pattern(std::nullopt), DEFAULT_PATTERN);
  EXPECT_EQ(normalize_pattern("   "), DEFAULT_PATTERN);
  EXPECT_EQ(normalize_pattern("  {db} x "), "{db} x");
  EXPECT_EQ(normalize_pattern("{nope}"), "{nope}");
}

TEST(BackupNaming, CurrentMomentWhenNoneGiven) {
  const DateTime before = local_now();
  const auto parsed = parse_backup_datetime(build_backup_sql_filename(DEFAULT_PATTERN, "shop"));
  ASSERT_TRUE(parsed.has_value());
  DateTime floor = before;
  // The name carries whole seconds: built at 14:30:45.7 it reads back as 14:30:45, which would
  // sort before an unfloored start of 14:30:45.6.
  floor.microsecond = 0;
  EXPECT_GE(*parsed, floor);
}

// Turns an absent date into the word none, so that a table row can state both outcomes as text.
std::string show(const std::optional<DateTime>& dt) { return dt ? format_datetime(*dt) : "none"; }

TEST(BackupDating, WorkedExamples) {
  struct Case {
    std::string filename;
    std::string parsed;
    std::string extracted;
  };
  // The columns part where the strict reader refuses a date that the looser one still picks out:
  // shop_20260605.sql gives none against midnight of that day. An impossible hour, 25, costs only
  // the time, while month 13 or 29 February 2026 gives nothing at all. With two dates in a name
  // the later one in the text counts, so a database called 2020-01-01_copy_shop doesn't misdate
  // its backups.
  const std::vector<Case> cases = {
      {"shop_2026-06-05_14-30-45.sql", "2026-06-05 14:30:45", "2026-06-05 14:30:45"},
      {"shop_2026-06-05_14-30.sql", "2026-06-05 14:30:00", "2026-06-05 14:30:00"},
      {"shop_20260605_143045.sql", "2026-06-05 14:30:45", "2026-06-05 14:30:45"},
      {"shop_2026-06-05.sql", "2026-06-05 00:00:00", "2026-06-05 00:00:00"},
      {"shop_20260605.sql", "none", "2026-06-05 00:00:00"},
      {"shop_2026-06-05_25-30-45.sql", "2026-06-05 00:00:00", "2026-06-05 00:00:00"},
      {"shop_2026-13-05_14-30-45.sql", "none", "none"},
      {"shop_2026-06-051.sql", "none", "2026-06-05 00:00:00"},
      {"2020-01-01_copy_shop_2026-06-05_14-30-45.sql", "2026-06-05 14:30:45", "2026-06-05 14:30:45"},
      {"my.db_2026-06-05_14-30-45", "none", "2026-06-05 00:00:00"},
      {"shop_2026-06-05_14-30-45.sql.ozk", "2026-06-05 14:30:45", "2026-06-05 14:30:45"},
      {"shop_2026-02-29.sql", "none", "none"},
      {"shop_2024-02-29.sql", "2024-02-29 00:00:00", "2024-02-29 00:00:00"},
      {"shop_0000-01-01.sql", "none", "none"},
      {"", "none", "none"},
      {"no date here.sql", "none", "none"},
      {"baza_\u0662\u0660\u0662\u0666-\u0660\u0666-\u0660\u0665.sql", "2026-06-05 00:00:00", "2026-06-05 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(show(parse_backup_datetime(c.filename)), c.parsed);
    EXPECT_EQ(show(extract_backup_date(c.filename)), c.extracted);
  }
  EXPECT_EQ(parse_backup_datetime(std::nullopt), std::nullopt);
}


// The folder gives the name and the file gives its letter case. The name is looked for as a whole
// part of the file name, ignoring case, which is why shopper doesn't count as shop. Found as both
// shop and Shop, it settles nothing and the folder's spelling stays.
TEST(BackupAttribution, NameTellsCaseVariantsApart) {
  struct Case {
    const char* file;
    const char* folder;
    const char* expected;
  };
  const Case cases[] = {
      {"shop_2026-06-05_14-30-45.ozk", "shop", "shop"},
      {"Shop_2026-06-05_14-30-45_2.ozk", "shop", "Shop"},
      {"shop_2026-06-05_14-30-45.ozk", "Shop", "shop"},
      {"Production_SHOP_2026-06-05_14-30-45.ozk", "shop", "SHOP"},
      {"shop_2026-06-05_3.sql.gz", "Shop", "shop"},
      // No part, or two spellings: the folder's own name.
      {"2026-06-05_14-30-45.ozk", "Shop", "Shop"},
      {"shopper_2026-06-05.ozk", "Shop", "Shop"},
      {"shop_2026-06-05_Shop.ozk", "shop", "shop"},
      // A cleaned name: the raw name keeps its other characters.
      {"My_Shop_2026-06-05.ozk", "my shop", "My Shop"},
      {"Sklep-Łódź_2026-06-05.ozk", "sklep-łódź", "Sklep-Łódź"},
      // A folder's blanks are its own: " shop" and "shop " are not "shop".
      {"ab_2026.ozk", "  AB  ", "  ab  "},
      {"shop_2026-06-05.ozk", " shop", " shop"},
      {"Shop_2026-06-05.ozk", "shop ", "Shop "},
  };
  for (const Case& c : cases) EXPECT_EQ(database_named_in_backup(c.file, c.folder), c.expected) << c.file;
}

// Letter case beyond ASCII, as a storage that ignores case may fold it: the
// name's part is found in its folded form and given back as the name spells
// it, also where folding changes its length.
TEST(BackupAttribution, NameTellsCaseVariantsApartInEveryScript) {
  struct Case {
    const char* file;
    const char* folder;
    const char* expected;
  };
  // Lengths can change in folding: straße has six letters and folds to the seven of strasse, so it
  // matches STRASSE, while STRASS is one letter short and fails. Folding doesn't cross scripts or
  // widths: Latin mir isn't Cyrillic мир, and plain shop isn't its full-width form.
  const Case cases[] = {
      {"МИР_2026-12-30_20-29-01.ozk", "мир", "МИР"},  // МИР in мир
      {"мир_2026-12-30_20-29-01.ozk", "МИР", "мир"},
      {"ΘΕΟΣ_2026-12-30.ozk", "θεος", "ΘΕΟΣ"},
      {"θεος_2026-12-30.ozk", "ΘΕΟΣ", "θεος"},
      {"STRASSE_2026-12-30.ozk", "straße", "STRASSE"},
      {"straße_2026-12-30.ozk", "STRASSE", "straße"},
      {"Groß_und_klein_2026-12-30.ozk", "gross und klein", "Groß und klein"},
      {"İZMİR_2026-12-30.ozk", "izmir", "İZMİR"},
      {"ılık_2026-12-30.ozk", "ILIK", "ılık"},
      {"ＳＨＯＰ_2026-12-30.ozk", "ｓｈｏｐ", "ＳＨＯＰ"},
      // Still no part: the folder's own name.
      {"mir_2026-12-30.ozk", "мир", "мир"},
      {"МИРА_2026-12-30.ozk", "мир", "мир"},
      {"shop_2026-12-30.ozk", "ｓｈｏｐ", "ｓｈｏｐ"},
      {"STRASS_2026-12-30.ozk", "straße", "straße"},
  };
  for (const Case& c : cases) EXPECT_EQ(database_named_in_backup(c.file, c.folder), c.expected) << c.file;
}

}  // namespace
}  // namespace quorvane::archive
