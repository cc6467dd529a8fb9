// Rebuilding a PostgreSQL database's attributes as statements.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "test_scratch.hpp"

namespace quorvane::pipelines {
namespace {

// Follows a database's attributes from their stored form to the statements that rebuild them. JSON
// or an access list is parsed and turned into quoted SQL; for a dump, the same JSON travels as a
// base64 comment on the last line and is read back from there. What comes from a dump is then
// narrowed: settings that load libraries are dropped and MySQL charsets must be plain words.
// Creation runs the statements through callbacks, so the order and the handling of failures can be
// checked without a server.
TEST(PgDatabaseAttributes, AccessListsBecomeGrants) {
  struct Case {
    std::string acl;
    std::vector<std::string> statements;
  };
  const std::string db = "\"shop\"";
  const Case cases[] = {
      {"{=Tc/postgres,postgres=CTc/postgres}",
       {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC", "GRANT TEMPORARY, CONNECT ON DATABASE " + db + " TO PUBLIC",
        "REVOKE ALL ON DATABASE " + db + " FROM \"postgres\"",
        "GRANT CREATE, TEMPORARY, CONNECT ON DATABASE " + db + " TO \"postgres\""}},
      // PUBLIC revoked, a reader with a grant option, a quoted role name.
      {"{postgres=CTc/postgres,reader=c*/postgres,\"\\\"odd \\\"\\\" name\\\"=c/postgres\"}",
       {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC", "REVOKE ALL ON DATABASE " + db + " FROM \"postgres\"",
        "GRANT CREATE, TEMPORARY, CONNECT ON DATABASE " + db + " TO \"postgres\"",
        "REVOKE ALL ON DATABASE " + db + " FROM \"reader\"",
        "GRANT CONNECT ON DATABASE " + db + " TO \"reader\" WITH GRANT OPTION",
        "REVOKE ALL ON DATABASE " + db + " FROM \"odd \"\" name\"",
        "GRANT CONNECT ON DATABASE " + db + " TO \"odd \"\" name\""}},
      {"{}", {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_database_acl_statements("shop", c.acl), c.statements) << c.acl;
  // In order: no text, no braces, an unknown privilege letter, and an entry without `=`. One bad
  // entry refuses the whole list instead of being skipped.
  for (const char* bad : {"", "postgres=c/postgres", "{postgres=X/postgres}", "{nobody}"}) {
    EXPECT_THROW(pg_database_acl_statements("shop", bad), core::InvalidValueError) << bad;
  }
}

TEST(PgDatabaseAttributes, CatalogueValuesAreQuotedNeverPasted) {
  // A null `acl` means the defaults are in force, so no REVOKE or GRANT is expected below, unlike
  // the list `{}`.
  const auto a = parse_pg_database_attributes(
      R"({"owner":"o\"wner","acl":null,"comment":"it's; DROP \\ x","encoding":"UTF8","collate":"pl_PL.UTF-8",)"
      R"("ctype":"C","settings":[{"role":null,"config":["work_mem=64MB","search_path=\"$user\", public"]},)"
      R"({"role":"app","config":["statement_timeout=5s"]}]})");
  ASSERT_TRUE(a);
  // PostgreSQL accepts an encoding or locale that differs from the template's only with template0,
  // so the template has to be named here.
  EXPECT_EQ(pg_create_database_like("shop", *a),
            "CREATE DATABASE \"shop\" TEMPLATE template0 ENCODING E'UTF8' LC_COLLATE E'pl_PL.UTF-8' LC_CTYPE E'C'");
  // A null role gives ALTER DATABASE, a named one ALTER ROLE ... IN DATABASE. `search_path` is a
  // list, so its value is split and each element becomes its own literal; a single literal would
  // name one schema called `$user, public`. The comment's single backslash is doubled because E''
  // strings treat it as an escape.
  const std::vector<std::string> expected = {
      "ALTER DATABASE \"shop\" OWNER TO \"o\"\"wner\"",
      "COMMENT ON DATABASE \"shop\" IS E'it''s; DROP \\\\ x'",
      "ALTER DATABASE \"shop\" SET \"work_mem\" = E'64MB'",
      "ALTER DATABASE \"shop\" SET \"search_path\" = E'$user', E'public'",
      "ALTER ROLE \"app\" IN DATABASE \"shop\" SET \"statement_timeout\" = E'5s'",
  };
  EXPECT_EQ(pg_apply_database_attributes("shop", *a), expected);
  // Text that cannot be parsed gives an empty result here, not an exception.
  EXPECT_FALSE(parse_pg_database_attributes(""));
  EXPECT_FALSE(parse_pg_database_attributes("not json"));
}

namespace fs = std::filesystem;

// Replaces the file's content, so a path can be reused from case to case. Binary mode keeps the
// bytes as given, which the checks on prefixes and line ends depend on.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(RecordedAttributes, TheDumpsLastLineCarriesThemAndOlderDumpsHaveNone) {
  const fs::path dir = test_support::new_scratch_dir("qv_attrs_");
  const core::json pg = {{"owner", "app owner"}, {"acl", "{=T/postgres,reader=c/postgres}"}, {"comment", "it's \\ ok"}};
  struct Case {
    const char* what;
    std::string dump;
    bool recorded;
  };
  const Case cases[] = {
      {"ends with a newline", "-- PostgreSQL database dump complete\n", true},
      {"ends without one", "SELECT 1;", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path sql = dir / "dump.sql";
    write_file(sql, c.dump);
    // The empty dump gets no record, so that case checks reading a file of no bytes.
    if (!c.dump.empty()) append_recorded_attributes(sql, "postgres", pg);
    const auto back = read_recorded_attributes(sql);
    ASSERT_EQ(back.has_value(), c.recorded);
    if (!c.recorded) continue;
    EXPECT_EQ(back->engine, "postgres");
    EXPECT_EQ(back->attributes, pg);
    const auto a = recorded_pg_attributes(*back);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->owner, "app owner");
    // The engine is part of the record: one written for postgres yields no MySQL charset.
    EXPECT_FALSE(recorded_mysql_charset(*back));
    // The dump itself is untouched and the record is one comment line of
    // plain base64: no quote or backslash reaches a client.
    std::ifstream in(sql, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.dump, 0), 0u);
    // The search starts at `size() - 2` to step over the record's own closing newline: in "a\nb\n"
    // it starts at 2, finds the newline at 1 and yields "b\n". For the dump that ends without a
    // newline this also shows that the record was put on a line of its own.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last.rfind(kRecordedAttributesMarker, 0), 0u);
    EXPECT_EQ(last.find_first_of("'\"\\;"), std::string::npos);
  }
  // Dumps of older backups, and lines that are not ours, give nothing.
  const std::string marker = kRecordedAttributesMarker;
  // In order: no marker, a good record followed by another statement, text that is not base64,
  // JSON that is not an object, and attributes that are not an object. The second shows that only
  // the last line counts.
  for (const std::string& text :
       {std::string("--\n-- PostgreSQL database dump complete\n--\n"),
        marker + core::base64_encode(R"({"engine":"postgres","attributes":{}})") + "\nSELECT 1;\n",
        marker + "not base64!\n", marker + core::base64_encode("[1, 2]") + "\n",
        marker + core::base64_encode(R"({"engine":"postgres","attributes":"x"})") + "\n"}) {
    const fs::path sql = dir / "other.sql";
    write_file(sql, text);
    EXPECT_FALSE(read_recorded_attributes(sql)) << text;
  }
  // A file that cannot be opened reads as having no record and does not throw.
  EXPECT_FALSE(read_recorded_attributes(dir / "missing.sql"));
  fs::remove_all(dir);
}

TEST(RecordedAttributes, MysqlCharsetsArePlainWordsOnly) {
  const auto charset = [](const core::json& a) { return recorded_mysql_charset({"mysql", a}); };
  EXPECT_EQ(charset({{"charset", "utf8mb4"}, {"collation", "utf8mb4_unicode_ci"}}),
            std::make_pair(std::string("utf8mb4"), std::string("utf8mb4_unicode_ci")));
  // A charset may come without a collation, which is then the empty string. A collation that is
  // present but malformed refuses the pair as a whole, as the second bad case shows.
  EXPECT_EQ(charset({{"charset", "latin2"}}), std::make_pair(std::string("latin2"), std::string()));
  for (const core::json& bad :
       {core::json{{"charset", "utf8mb4; DROP DATABASE x"}}, core::json{{"charset", "utf8mb4"}, {"collation", "a b"}},
        core::json{{"charset", ""}}, core::json{{"charset", 7}}, core::json::object()}) {
    EXPECT_FALSE(charset(bad)) << bad.dump();
  }
  // The same valid charset under another engine is not taken.
  EXPECT_FALSE(recorded_mysql_charset({"postgres", {{"charset", "utf8mb4"}}}));
}

TEST(RecordedAttributes, SettingsThatLoadLibrariesAreNotTakenFromADump) {
  auto a = parse_pg_database_attributes(
      R"({"owner":"o","settings":[{"role":null,"config":["work_mem=8MB","session_preload_libraries=evil",)"
      R"("search_path=a, b"]},{"role":"r","config":["local_preload_libraries=x","dynamic_library_path=/x"]}]})");
  ASSERT_TRUE(a);
  std::vector<std::string> warnings;
  // The three dropped settings name libraries or the path they load from, which would let a dump
  // choose code for the server to run. Role `r` is left with no setting, so no statement for it is
  // expected.
  const auto kept = without_code_settings(*a, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(pg_apply_database_attributes("shop", kept),
            (std::vector<std::string>{"ALTER DATABASE \"shop\" OWNER TO \"o\"",
                                      "ALTER DATABASE \"shop\" SET \"work_mem\" = E'8MB'",
                                      "ALTER DATABASE \"shop\" SET \"search_path\" = E'a', E'b'"}));
  // One warning for each dropped setting, whether it belongs to the database or to a role.
  EXPECT_EQ(warnings.size(), 3u);
}

TEST(PgMakeDatabase, EachAttributeStandsAloneAndARefusedLocaleFallsBack) {
  const auto a = parse_pg_database_attributes(
      R"({"owner":"missing","acl":"{=T/postgres}","comment":"c","encoding":"UTF8","collate":"xx_XX","ctype":"C",)"
      R"("settings":[{"role":null,"config":["work_mem=8MB"]}]})");
  ASSERT_TRUE(a);
  std::vector<std::string> ran, warnings;
  pg_make_database(
      "shop", a,
      [&](const std::string& sql) {
        // The statement is noted before the throw, so refused statements appear in `expected` too.
        ran.push_back(sql);
        // Only the first CREATE contains LC_COLLATE; the plain CREATE that follows it is therefore
        // let through.
        if (sql.find("LC_COLLATE") != std::string::npos) throw core::RuntimeFailure("invalid locale name");
        if (sql.find("OWNER TO") != std::string::npos) throw core::RuntimeFailure("role \"missing\" does not exist");
      },
      [&](const std::string& w) { warnings.push_back(w); });
  // After the refused locale comes a plain CREATE, then owner, comment, access list and settings.
  // The refused owner does not stop the statements behind it.
  const std::vector<std::string> expected = {
      "CREATE DATABASE \"shop\" TEMPLATE template0 ENCODING E'UTF8' LC_COLLATE E'xx_XX' LC_CTYPE E'C'",
      "CREATE DATABASE \"shop\"",
      "ALTER DATABASE \"shop\" OWNER TO \"missing\"",
      "COMMENT ON DATABASE \"shop\" IS E'c'",
      "REVOKE ALL ON DATABASE \"shop\" FROM PUBLIC",
      "GRANT TEMPORARY ON DATABASE \"shop\" TO PUBLIC",
      "ALTER DATABASE \"shop\" SET \"work_mem\" = E'8MB'",
  };
  EXPECT_EQ(ran, expected);
  ASSERT_EQ(warnings.size(), 2u);
  // The first warning belongs to the locale fallback, the second to the owner and carries the
  // server's own words.
  EXPECT_NE(warnings[1].find("role \"missing\" does not exist"), std::string::npos);
  // Without attributes: one plain CREATE; a failing plain CREATE fails.
  ran.clear();
  pg_make_database("shop", std::nullopt, [&](const std::string& sql) { ran.push_back(sql); }, {});
  EXPECT_EQ(ran, std::vector<std::string>{"CREATE DATABASE \"shop\""});
  // With no attributes there is nothing to fall back to, so the failure reaches the caller and is
  // not turned into a warning.
  EXPECT_THROW(pg_make_database("shop", std::nullopt, [](const std::string&) { throw core::RuntimeFailure("x"); }, {}),
               core::RuntimeFailure);
}

}  // namespace
}  // namespace quorvane::pipelines
