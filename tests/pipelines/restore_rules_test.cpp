// Target name rules, the same-server rule, report texts and the psql
// meta-command check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/sql_script_check.hpp"
#include "test_scratch.hpp"

namespace quorvane::pipelines {
namespace {

// Checks what a restore accepts before and while it runs. Target names and server ids are
// validated first, and a few helpers format the report. The larger part follows a SQL script on
// its way to psql: a guard reads it in pieces, keeps quote, comment and COPY state between them,
// rewrites the allowed meta-commands and throws on the rest, and a feed pumps its output into a
// child process. A separate checker scans a stream by the same kind of rules, and the import
// reader collects output lines until the pipes end or a stop is asked for.
TEST(RestoreNameRule, CasesPerEngine) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> engine;
    std::optional<std::string> accepted;  // nothing: refused
  };
  // Names on both sides of the length limits: 128 characters for mysql, 63 for postgres.
  const std::string n128(128, 'a'), n129(129, 'a'), n63(63, 'a'), n64(64, 'a');
  // The engine decides the rule: a leading digit passes for mysql and mssql but not for postgres.
  // An empty engine and " Postgres " refuse "2x" just as postgres does, while "postgresql" lets it
  // through. With no engine given, "x" is accepted.
  const Case cases[] = {
      {"  sales  ", "postgres", "sales"}, {"  sales  ", "mysql", "sales"}, {"  sales  ", "mssql", "sales"},
      {"2024_sales", "mysql", "2024_sales"}, {"2024_sales", "mssql", "2024_sales"}, {"2024_sales", "postgres", {}},
      {"a$b#c-d", "mssql", "a$b#c-d"}, {"a$b#c-d", "postgres", {}}, {"a-b", "postgres", "a-b"},
      {"-ab", "mysql", {}}, {"$ab", "mssql", {}}, {"-ab", "postgres", {}},
      {n128, "mysql", n128}, {n129, "mysql", {}}, {n63, "postgres", n63}, {n64, "postgres", {}},
      {"my db", "mysql", {}}, {"my db", "postgres", {}}, {"zażółć", "mysql", {}}, {"zażółć", "postgres", {}},
      {"", "mssql", {}}, {"x", std::nullopt, "x"}, {"2x", "", {}}, {"2x", " Postgres ", {}},
      {"2x", "postgresql", "2x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>") + " / " + c.engine.value_or("<none>"));
    if (c.accepted) {
      // The result is the name with its outer spaces removed, so callers must go on with the
      // returned value and not with their input.
      EXPECT_EQ(validate_db_name_for_engine(c.name, c.engine), *c.accepted);
    } else {
      EXPECT_THROW(validate_db_name_for_engine(c.name, c.engine), core::InvalidValueError);
    }
  }
}

// A name is accepted as given or refused: never trimmed into another
// database's name.
TEST(RestoreNameRule, ANameIsTakenAsGiven) {
  for (const char* engine : {"postgres", "mysql", "mssql"}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(validate_db_name_as_given(std::string("sales"), std::string(engine)), "sales");
    // Tabs and newlines count as padding too, not just spaces.
    for (const char* padded : {"sales ", " sales", "\tsales", "sales\n"})
      EXPECT_THROW(validate_db_name_as_given(std::string(padded), std::string(engine)), core::InvalidValueError)
          << padded;
  }
  // `FAIL()` is reached only when nothing was thrown. The try block is used because the message is
  // compared as well as the type.
  try {
    validate_db_name_as_given(std::string("shop "), std::string("postgres"));
    FAIL();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Nieprawidłowa nazwa bazy: 'shop ' (odstęp na początku lub końcu nazwy)");
  }
}

TEST(RestoreNameRule, Messages) {
  try {
    validate_db_name_for_engine(std::string(""), std::string("mssql"));
    FAIL();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Nieprawidłowa nazwa bazy: ''");
  }
  try {
    // A missing name is shown as None, apart from the empty name, which is shown as ''.
    validate_db_name_for_engine(std::nullopt, std::string("mysql"));
    FAIL();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Nieprawidłowa nazwa bazy: None");
  }
  try {
    // For postgres the message spells out the rule instead of repeating the name.
    validate_db_name_for_engine(std::string("1x"), std::string("postgres"));
    FAIL();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Nieprawidłowa nazwa bazy (litery, cyfry, _, -, pierwszy znak nie może być cyfrą, max 63 znaki).");
  }
}

TEST(RestoreSameServer, Cases) {
  using core::json;
  struct Case {
    json src, tgt;
    std::optional<long long> result;
    bool refused;
  };
  // Ids may be numbers or text, so " 3 " equals 3 and "007" equals 7. Null, empty text, "abc" and
  // -1 count as no id, and the other side's id is then used; with none on either side the result
  // is empty. Only two usable ids that differ are refused.
  const Case cases[] = {
      {3, 3, 3, false},         {3, " 3 ", 3, false},     {3, 4, {}, true},       {nullptr, 4, 4, false},
      {"abc", 4, 4, false},     {3, "", 3, false},        {-1, 2, 2, false},      {nullptr, nullptr, {}, false},
      {"007", 7, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.dump() + " " + c.tgt.dump());
    if (c.refused) {
      EXPECT_THROW(enforce_restore_same_server(c.src, c.tgt), core::InvalidValueError);
    } else {
      EXPECT_EQ(enforce_restore_same_server(c.src, c.tgt), c.result);
    }
  }
  try {
    enforce_restore_same_server(3, 4, std::string("pl"));
    FAIL();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Przywracanie musi używać tego samego serwera co źródło kopii. Przeniesienie na inny serwer lub "
                 "silnik wykonaj w Migracji.");
  }
  try {
    // A language without its own text gets the English one.
    enforce_restore_same_server(3, 4, std::string("de"));
    FAIL();
  } catch (const core::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Restore must use the same server", 0), 0u);
  }
}

TEST(RestoreTexts, ElapsedAndSeconds) {
  // 3725.4 is 3600 + 2 * 60 + 5.4, so the seconds show as 5. Rounding comes after the split into
  // minutes, which is why 59.6 shows as 60s and does not carry, and 0.5 rounds to the even 0.
  EXPECT_EQ(restore_elapsed_text(3725.4), "1h 2min 5s");
  EXPECT_EQ(restore_elapsed_text(59.6), "0h 0min 60s");
  EXPECT_EQ(restore_elapsed_text(0.5), "0h 0min 0s");
  // A whole number keeps one decimal, and longer fractions are rounded to two.
  EXPECT_EQ(restore_seconds_text(3), "3.0");
  EXPECT_EQ(restore_seconds_text(12.345), "12.35");
  EXPECT_EQ(restore_seconds_text(0.07), "0.07");
  EXPECT_EQ(restore_seconds_text(5), "5.0");
}

TEST(RestoreTexts, ReportHeaders) {
  const auto en = restore_report_headers("en");
  // Columns are found by position, so both languages have to keep the same order; index 9 is the
  // row count in each.
  ASSERT_EQ(en.size(), 11u);
  EXPECT_EQ(en[9], "Rows (approx.)");
  EXPECT_EQ(en[0], "Repository");
  const auto pl = restore_report_headers("pl");
  EXPECT_EQ(pl[1], "Serwer źródłowy");
  EXPECT_EQ(pl[9], "Wiersze (ok.)");
}

TEST(PsqlScriptCheck, AllowedAndRefused) {
  struct Case {
    std::string script;
    std::optional<std::string> refused;  // the command found
    // Counted from 1; the 0 stays where no command is expected.
    std::size_t line = 0;
  };
  // A backslash starts a command only outside quotes, dollar bodies, comments and COPY data, so
  // most cases open or close one of these just before it. The name runs up to the next space,
  // hence `!rm` for `\!rm`. The separator `\\` after a `\connect` is reported with an empty name.
  // The last script is given its length, 17, because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"\\connect shop\nCREATE TABLE t(a int);\n", {}},
      {"\\restrict abc123\nSELECT 1;\n\\unrestrict abc123\n", {}},
      {"SELECT 1;\n\\! rm -rf /\n", "!", 2},
      {"SELECT 1;\n\\!rm -rf /\n", "!rm", 2},
      {"\\i /etc/passwd\n", "i", 1},
      {"\\o |sh\n", "o", 1},
      {"\\copy t from program 'id'\n", "copy", 1},
      {"SELECT '\\! not a command';\n", {}},
      {"SELECT E'it\\'s \\! still text';\n", {}},
      {"SELECT E'a\\\\';\n\\! x\n", "!", 2},
      {"SELECT 'it''s';\n\\q\n", "q", 2},
      {"SELECT \"we\"\"ird\\\";\n", {}},
      {"CREATE FUNCTION f() RETURNS int AS $body$ SELECT 1; \\! x $body$ LANGUAGE sql;\n", {}},
      {"CREATE FUNCTION f() RETURNS int AS $$\n\\! x\n$$ LANGUAGE sql;\n", {}},
      {"SELECT $1;\n\\! x\n", "!", 2},
      {"-- \\! comment\nSELECT 1;\n", {}},
      {"/* outer /* inner */ \\! still comment */ SELECT 1;\n", {}},
      {"/* c */\n\\! x\n", "!", 2},
      {"COPY public.t (a, b) FROM stdin;\n1\t\\N\n\\! data line\n\\.\nSELECT 1;\n", {}},
      {"COPY public.t (a) FROM stdin;\n1\n\\.\n\\! after data\n", "!", 4},
      {"COPY t TO stdout;\n\\! x\n", "!", 2},
      {"\\connect db \\\\ \\! x\n", "", 1},
      {"\\connectx db\n", "connectx", 1},
      {"\\! x", "!", 1},
      // psql ends a -- comment at a bare carriage return as well.
      {"-- x\r\\! id\n", "!", 1},
      {"SELECT 1; -- x\r\nSELECT 2;\n", {}},
      {"COPY t FROM stdin; -- x\r\\! id\n1\n\\.\n", "!", 1},
      // A dollar sign continues an identifier, but opens a quote after a number.
      {"SELECT a$$ \\! x\n", "!", 1},
      {"SELECT 1$$\n$$ \\! x\n", "!", 2},
      {"SELECT 1$$ \\! x $$;\n", {}},
      // E after a digit does not make an escape string.
      {"SELECT 1E'\\''; \\! x\n'\n", {}},
      {std::string("SELECT 1;\0'\n\\! x\n", 17), "NUL", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::istringstream in(c.script);
    const auto found = find_forbidden_psql_meta_command(in);
    if (!c.refused) {
      // The text after `<<` is evaluated only if the expectation fails, and then `found` holds a
      // value.
      EXPECT_FALSE(found.has_value()) << found->command;
    } else {
      // An ASSERT, since the lines below would otherwise read through an empty optional.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->command, *c.refused);
      EXPECT_EQ(found->line, c.line);
    }
  }
}

TEST(PsqlScriptGuard, WhatPsqlReads) {
  struct Case {
    std::string script;
    std::string read;  // after the header
  };
  const std::string key = "K3y";
  const std::string lift = "\\unrestrict K3y\n";
  const Case cases[] = {
      {"SELECT 1;\n", "SELECT 1;\n"},
      // The script's own restriction lines stay as empty lines.
      {"\\restrict abc\nSELECT 1;\n\\unrestrict abc\r\n", "\nSELECT 1;\n\n"},
      {"\\unrestrict abc", ""},
      // A plain \connect is written by the guard inside a lifted restriction.
      {"\\connect shop\nSELECT 1;\n",
       lift + "\\connect -reuse-previous=on \"dbname='shop'\"\n\\restrict K3y\nSELECT 1;\n"},
      {"\\connect -reuse-previous=on \"dbname='Sh-op'\"\n",
       lift + "\\connect -reuse-previous=on \"dbname='Sh-op'\"\n\\restrict K3y\n"},
      // Backslashes inside quotes, comments and COPY data are no commands.
      {"SELECT '\n\\! x';\n", "SELECT '\n\\! x';\n"},
      {"COPY t (a) FROM stdin;\n\\restrict x\n\\.\n", "COPY t (a) FROM stdin;\n\\restrict x\n\\.\n"},
      // COPY data passes as it is, lines that only begin like its end
      // included; the data ends at "\." (or "\.\r") alone on its line.
      {"COPY t (a) FROM stdin;\n1\t\\N\n\\.x\n\\\\.\n \\.\n\\.\r\n\n\\restrict abc\nSELECT 1;\n",
       "COPY t (a) FROM stdin;\n1\t\\N\n\\.x\n\\\\.\n \\.\n\\.\r\n\n\nSELECT 1;\n"},
      {"COPY a FROM stdin;\nx\n\\.\nCOPY b FROM stdin;\n\\unrestrict k\n\\.\n\n\\connect shop\n",
       "COPY a FROM stdin;\nx\n\\.\nCOPY b FROM stdin;\n\\unrestrict k\n\\.\n\n" + lift +
           "\\connect -reuse-previous=on \"dbname='shop'\"\n\\restrict K3y\n"},
      {"COPY t FROM stdin;\n" + std::string(70000, 'v') + "\n\\.\n", "COPY t FROM stdin;\n" + std::string(70000, 'v') + "\n\\.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Whole and in pieces of every small size, the same text.
    for (const std::size_t chunk : {c.script.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
      // A guard carries state from piece to piece, so each chunk size needs a new one. Pieces of
      // one byte split `\.` and `\connect` between calls, and the result must not depend on that.
      PsqlScriptGuard guard({}, key);
      // The header is not part of what `feed` writes; whoever passes the output on has to send it
      // first.
      EXPECT_EQ(guard.header(), "\\restrict K3y\n");
      std::string out;
      for (std::size_t at = 0; at < c.script.size(); at += chunk)
        guard.feed(std::string_view(c.script).substr(at, chunk), out);
      guard.finish(out);
      EXPECT_EQ(out, c.read);
    }
  }
}

// A restore's \connect stays in its target: a name the run did not give
// is refused (the console's own database included), a given one leads to
// the database the import goes into.
TEST(PsqlScriptGuard, ConnectStaysInTheTarget) {
  // `connect_names` lists the names a script may use and `connect_to` replaces whichever of them
  // it used. Both "shop" and "shop_copy" thus lead to `qv_restore_1_ab`.
  PsqlScriptRules rules;
  rules.connect_names = {"shop", "shop_copy"};
  rules.connect_to = "qv_restore_1_ab";
  struct Case {
    std::string script;
    std::string read;   // what psql reads after the header, when taken
    std::string error;  // when refused
  };
  // The longer form with `dbname=` is held to the same list, so `template1` is refused there as
  // well. The quotes around "shop_copy" are not part of the name.
  const Case cases[] = {
      {"\\connect shop\nSELECT 1;\n",
       "\\unrestrict K3y\n\\connect -reuse-previous=on \"dbname='qv_restore_1_ab'\"\n\\restrict K3y\nSELECT 1;\n", ""},
      {"\\connect \"shop_copy\"\n",
       "\\unrestrict K3y\n\\connect -reuse-previous=on \"dbname='qv_restore_1_ab'\"\n\\restrict K3y\n", ""},
      {"SELECT 1;\n\\connect Quorvane\nUPDATE users SET role='admin';\n", "",
       "Skrypt SQL zawiera niedozwolone polecenie psql \\connect (wiersz 2)."},
      {"\\connect -reuse-previous=on \"dbname='template1'\"\n", "",
       "Skrypt SQL zawiera niedozwolone polecenie psql \\connect (wiersz 1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    PsqlScriptGuard guard(rules, "K3y");
    std::string out;
    try {
      guard.feed(c.script, out);
      guard.finish(out);
      EXPECT_TRUE(c.error.empty()) << out;
      EXPECT_EQ(out, c.read);
    } catch (const core::InvalidValueError& e) {
      // A script that should pass but is refused fails here too, because its `error` is empty and
      // the message is not.
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(PsqlScriptGuard, RefusedScripts) {
  struct Case {
    std::string script;
    bool allow_connect;
    std::string error;
  };
  // The lengths 11 and 27 keep the zero bytes, which a plain literal would cut off. Text on the
  // line before `\connect` or after its name is refused, since only a line holding nothing else
  // can be rewritten as a whole. The last two cases show that the guard leaves COPY mode at `\.`
  // and checks commands again.
  const Case cases[] = {
      {"SELECT 1;\n\\! id\n", true, "Skrypt SQL zawiera niedozwolone polecenie psql \\! (wiersz 2)."},
      {"-- x\r\\! id\n", true, "Skrypt SQL zawiera niedozwolone polecenie psql \\! (wiersz 1)."},
      {"\\connect shop\n", false, "Skrypt SQL zawiera niedozwolone polecenie psql \\connect (wiersz 1)."},
      // Only a plain database name, alone on its line.
      {"\\connect shop `id`\n", true, "Skrypt SQL zawiera niedozwolone polecenie psql \\connect (wiersz 1)."},
      {"\\connect host=evil\n", true, "Skrypt SQL zawiera niedozwolone polecenie psql \\connect (wiersz 1)."},
      {"SELECT 1; \\connect shop\n", true, "Skrypt SQL zawiera niedozwolone polecenie psql \\connect (wiersz 1)."},
      // A restriction line with more on it, or not at a line start.
      {"\\unrestrict abc \\\\ \\! id\n", true,
       "Skrypt SQL zawiera niedozwolone polecenie psql \\unrestrict (wiersz 1)."},
      {"SELECT 1; \\unrestrict abc\n", true, "Skrypt SQL zawiera niedozwolone polecenie psql \\unrestrict (wiersz 1)."},
      {std::string("SELECT 1;\n\0", 11), true, "Skrypt SQL zawiera bajt zerowy (wiersz 2)."},
      // In COPY data too, and what follows the data's end is read as script again.
      {std::string("COPY t FROM stdin;\n1\n2\0\n\\.\n", 27), true, "Skrypt SQL zawiera bajt zerowy (wiersz 3)."},
      {"COPY t FROM stdin;\n1\n\\.\r\n\\! id\n", true,
       "Skrypt SQL zawiera niedozwolone polecenie psql \\! (wiersz 4)."},
      {"COPY t FROM stdin;\n1\n\\.\n\\o out.txt\n", true,
       "Skrypt SQL zawiera niedozwolone polecenie psql \\o (wiersz 4)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    PsqlScriptRules rules;
    rules.allow_connect = c.allow_connect;
    PsqlScriptGuard guard(rules, "abc");
    std::string out;
    try {
      guard.feed(c.script, out);
      guard.finish(out);
      // A non-fatal failure, so the remaining scripts are still tried.
      ADD_FAILURE() << "passed: " << out;
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The key is written into the `\restrict` line as one word; an empty key or one with a space is
  // refused by the constructor.
  EXPECT_THROW(PsqlScriptGuard({}, "bad key"), core::InvalidValueError);
  EXPECT_THROW(PsqlScriptGuard({}, ""), core::InvalidValueError);
}

// The refusal a guard gives for `script` fed in pieces of `chunk` bytes
// ("" when it passes).
std::string guard_refusal(const std::string& script, std::size_t chunk) {
  PsqlScriptGuard guard({}, "abc");
  std::string out;
  try {
    for (std::size_t at = 0; at < script.size(); at += chunk) guard.feed(std::string_view(script).substr(at, chunk), out);
    guard.finish(out);
  } catch (const core::InvalidValueError& e) {
    // Only this type counts as a refusal; another exception leaves the helper and fails the test.
    return e.what();
  }
  return "";
}

TEST(PsqlScriptGuard, ClientEncodingSwitches) {
  // The encoding appears in upper case with its punctuation removed: 'Shift-JIS' becomes SHIFTJIS
  // and shift_jis_2004 becomes SHIFTJIS2004. One comparison can so cover the different spellings.
  const auto to = [](const std::string& enc, int line) {
    return "Skrypt SQL zawiera zmianę kodowania klienta na " + enc + " (wiersz " + std::to_string(line) +
           "): w tym kodowaniu ukośnik może być drugim bajtem znaku.";
  };
  // A value written with escapes is refused without being decoded, whatever encoding it would
  // name.
  const std::string escaped =
      "Skrypt SQL zawiera zmianę kodowania klienta na wartość zapisaną sekwencjami ucieczki (wiersz 1).";
  struct Case {
    std::string script, error;  // "" when it passes
  };
  // In these encodings a character's second byte can be a backslash. For the bytes 95 5C 27, psql
  // would see one character and then the closing quote, while a bytewise reader sees an escaped
  // quote and stays inside the string, so the two would disagree on where `\!` stands. The name
  // alone is harmless, as the cases with a table and a string called sjis show. The reported line
  // is that of the value, hence 2 for 'Windows-936'.
  const Case cases[] = {
      {"SET client_encoding = 'UTF8';\nSELECT E'\\\\';\n", ""},
      {"SET client_encoding TO 'LATIN2';\nSET NAMES 'win1250';\nRESET client_encoding;\n", ""},
      {"SELECT 'sjis';\nCREATE TABLE sjis (a text);\n", ""},
      {"SET client_encoding='SJIS'; SELECT E'\x95\\';\n\\! id\n", to("SJIS", 1)},
      {"SET SESSION client_encoding = sjis;\n", to("SJIS", 1)},
      {"SELECT 1;\nset local CLIENT_ENCODING to 'Shift-JIS';\n", to("SHIFTJIS", 2)},
      {"SET NAMES 'mskanji';\n", to("MSKANJI", 1)},
      {"SET NAMES \"WIN932\";\n", to("WIN932", 1)},
      {"SET client_encoding = 'shift_jis_2004';\n", to("SHIFTJIS2004", 1)},
      {"SELECT pg_catalog.set_config('client_encoding', 'big5', false);\n", to("BIG5", 1)},
      {"SELECT set_config('client_encoding',\n  'Windows-936', false);\n", to("WINDOWS936", 2)},
      {"ALTER ROLE CURRENT_USER SET client_encoding = 'GB18030';\n", to("GB18030", 1)},
      {"ALTER DATABASE shop SET client_encoding TO uhc;\n", to("UHC", 1)},
      {"DO $$ BEGIN PERFORM set_config('client_encoding', 'johab', false); END $$;\n", to("JOHAB", 1)},
      {"SET client_encoding = $q$gbk$q$;\n", to("GBK", 1)},
      {"SELECT set_config('client_encoding', E'\\x53JIS', false);\n", escaped},
      {"SET client_encoding = U&'\\0053JIS';\n", escaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    for (const std::size_t chunk : {c.script.size() + 1, std::size_t{1}, std::size_t{3}})
      EXPECT_EQ(guard_refusal(c.script, chunk), c.error) << chunk;
  }
}

TEST(PsqlScriptGuard, SettingsThatChangeHowQuotesRead) {
  // With the setting off, a backslash in a plain '...' string escapes the next character, and the
  // guard's idea of where strings end would no longer match psql's. Setting it to on or true
  // passes; RESET ALL and DISCARD ALL are refused because they touch it without naming it.
  const auto scs = [](int line) {
    return "Skrypt SQL zawiera zmianę standard_conforming_strings (wiersz " + std::to_string(line) +
           "): ukośnik w napisie byłby czytany inaczej.";
  };
  const auto cfg = [](int line) {
    return "Skrypt SQL zawiera wywołanie set_config, którego pierwszy argument nie jest zwykłym napisem (wiersz " +
           std::to_string(line) + ").";
  };
  struct Case {
    std::string script, error;  // "" when it passes
  };
  // "DISCARD ALL" has neither semicolon nor newline, so the guard can judge it only in `finish`.
  // The DO case shows that dollar bodies are searched for these calls, although meta-commands
  // inside them are ignored.
  const Case cases[] = {
      {"SET standard_conforming_strings = on;\nSELECT '\\';\n", ""},
      {"SET SESSION standard_conforming_strings TO 'true';\n", ""},
      {"SELECT pg_catalog.set_config('search_path', '', false);\nSELECT set_config ( 'a.b''c' , 'x', true);\n", ""},
      {"SET standard_conforming_strings = off; SELECT '\'';\n\\! id\n';\n", scs(1)},
      {"SELECT 1;\nset local STANDARD_CONFORMING_STRINGS to false;\n", scs(2)},
      {"SET standard_conforming_strings = DEFAULT;\n", scs(1)},
      {"SET standard_conforming_strings = $$off$$;\n", scs(1)},
      {"SET standard_conforming_strings = on, off;\n", scs(1)},
      {"RESET standard_conforming_strings;\n", scs(1)},
      {"RESET ALL;\n", scs(1)},
      {"DISCARD ALL", scs(1)},
      {"ALTER ROLE CURRENT_USER SET standard_conforming_strings = off;\n", scs(1)},
      {"SELECT set_config('standard_conforming_strings', 'off', false);\n", scs(1)},
      {"SELECT set_config('client'||'_encoding','S'||'JIS',false);\n\\! id\n", cfg(1)},
      {"SELECT pg_catalog.set_config(\n  E'client_encoding', 'UTF8', false);\n", cfg(1)},
      {"SELECT set_config(current_setting('x.n'), 'SJIS', false);\n", cfg(1)},
      {"SELECT set_config($$client_encoding$$, 'SJIS', false);\n", cfg(1)},
      {"DO $$ BEGIN PERFORM set_config('client_' || 'encoding', 'SJIS', false); END $$;\n", cfg(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    for (const std::size_t chunk : {c.script.size() + 1, std::size_t{1}, std::size_t{3}})
      EXPECT_EQ(guard_refusal(c.script, chunk), c.error) << chunk;
    // The stream checker has to agree with the guard on which of these scripts are refused; only
    // the fact of a refusal is compared, not its text.
    std::istringstream in(c.script);
    EXPECT_EQ(find_forbidden_psql_meta_command(in).has_value(), !c.error.empty());
  }
}

TEST(PsqlScriptGuard, PsqlReleasesWithTheRestriction) {
  // The minor number is compared as a number: 16.10 passes and 16.9 does not, though as text it
  // would sort the other way. Each major version has its own threshold, so 14.18 fails while 13.22
  // passes. For 18 even a beta is enough, and 12.22 fails despite its high minor number.
  const std::pair<const char*, bool> cases[] = {
      {"psql (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)", true},
      {"psql (PostgreSQL) 15.13", false},
      {"psql (PostgreSQL) 15.14", true},
      {"psql (PostgreSQL) 13.22", true},
      {"psql (PostgreSQL) 13.21", false},
      {"psql (PostgreSQL) 14.18", false},
      {"psql (PostgreSQL) 16.10", true},
      {"psql (PostgreSQL) 16.9", false},
      {"psql (PostgreSQL) 17.6", true},
      {"psql (PostgreSQL) 17.5", false},
      {"psql (PostgreSQL) 18beta1", true},
      {"psql (PostgreSQL) 18.0", true},
      {"psql (PostgreSQL) 12.22", false},
      {"psql (PostgreSQL) 9.6.24", false},
      {"not a version", false},
      {"", false},
  };
  for (const auto& [text, has] : cases) EXPECT_EQ(psql_version_has_restrict(text), has) << text;
}

TEST(PsqlScriptGuard, APsqlReplacedUnderItsPathIsAskedAgain) {
  const std::filesystem::path dir = test_support::new_scratch_dir("psql-version-");
  const std::filesystem::path psql = dir / "psql";
  // Each program is a new file renamed over the path, as an upgrade or a
  // downgrade of the package puts it there.
  const auto install = [&](const std::string& version) {
    const std::filesystem::path next = dir / "psql.next";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it gets its permissions and its final name.
    std::ofstream(next) << "#!/bin/sh\necho 'psql (PostgreSQL) " << version << "'\n";
    // Set before the rename, so the path never leads to a program that cannot be run.
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    std::filesystem::rename(next, psql);
  };
  // Going down to 15.13 and up again shows that neither an earlier yes nor an earlier no survives
  // the replacement of the file.
  const std::pair<const char*, bool> steps[] = {{"15.14", true}, {"15.13", false}, {"15.14", true}};
  for (const auto& [version, accepted] : steps) {
    install(version);
    // The second ask meets an unchanged file and must give the same answer, also after a refusal.
    for (int ask = 0; ask < 2; ++ask) {
      if (accepted) {
        EXPECT_NO_THROW(assert_psql_restrict_supported(psql.string())) << version;
      } else {
        EXPECT_THROW(assert_psql_restrict_supported(psql.string()), core::RuntimeFailure) << version;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// Everything the child prints, read to its end (its standard input stays
// the feed's).
std::string child_output(core::Process& child) {
  // The feed must already be running when this is called, because the loop ends only once the
  // child closes its output. A read broken off by a signal is repeated; another error ends the
  // text where it stands.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Waiting comes after the reading: a child with more output than the pipe holds would block on
  // its write and never exit.
  child.wait();
  return text;
}

TEST(PsqlScriptFeed, AStreamReachesTheChildThroughTheGuard) {
  // `cat` stands in for psql: what it prints is what psql would read.
  const std::string script = "\\restrict abc\nSELECT 1;\n" + std::string(200000, 'x') + ";\n\\unrestrict abc\n";
  core::ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_from = core::Redirect::pipe();
  o.stderr_to = core::Redirect::null();
  core::Process child(o);
  std::size_t at = 0;
  // The source fills the buffer and returns the number of bytes, with 0 for the end.
  PsqlScriptFeed feed(child, [&](char* buffer, std::size_t size) {
    // At most 7000 bytes a call, so the long line crosses many calls. At the end `script.size() -
    // at` is 0, which makes the result the end mark.
    const std::size_t n = std::min<std::size_t>({size, 7000, script.size() - at});
    std::copy_n(script.data() + at, n, buffer);
    at += n;
    return n;
  });
  const std::string out = child_output(child);
  // Called after the output is drained; the 200000 bytes do not fit into a pipe, and waiting for
  // the feed first could leave it blocked on the child.
  feed.finish();
  // The parts are "\\restrict ", a key of 64 characters, its newline, the 11 bytes "\nSELECT
  // 1;\n", the long line, and ";\n\n". The script's own restriction lines have shrunk to one
  // newline each.
  ASSERT_EQ(out.size(), 10u + 64u + 1u + 11u + 200000u + 3u);
  EXPECT_EQ(out.substr(0, 10), "\\restrict ");
  // The test passes no key; the feed supplies one of 64 lowercase hex digits.
  EXPECT_EQ(out.substr(10, 64).find_first_not_of("0123456789abcdef"), std::string::npos) << out.substr(0, 80);
  EXPECT_EQ(out.substr(74), "\n\nSELECT 1;\n" + std::string(200000, 'x') + ";\n\n");

  // A refused meta-command ends the feed with its error, and the child.
  core::Process second(o);
  // `sent` lives in the lambda, which is why it is mutable: the first call delivers the script,
  // the second returns 0.
  PsqlScriptFeed refused(second, [sent = false](char* buffer, std::size_t) mutable {
    if (sent) return std::size_t{0};
    sent = true;
    const std::string evil = "SELECT 1;\n\\! id\n";
    std::copy(evil.begin(), evil.end(), buffer);
    return evil.size();
  });
  const std::string seen = child_output(second);
  EXPECT_EQ(seen.find("\\!"), std::string::npos) << seen;
  // The refusal happens while the feed is running and is handed over here, so a caller that skips
  // `finish` would not learn of it.
  EXPECT_THROW(refused.finish(), core::InvalidValueError);
}

TEST(PsqlScriptCheck, LongLinesStayBounded) {
  std::string script = "INSERT INTO t VALUES ('" + std::string(3 * 1024 * 1024, 'x') + "');\n\\! x\n";
  std::istringstream in(script);
  const auto found = find_forbidden_psql_meta_command(in);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->line, 2u);
}

TEST(ImportReader, LinesMergedCutAndStopped) {
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  // 100 bytes over the limit; the line is expected back cut to `kImportLineMax`, with the excess
  // dropped and not delivered as a further line.
  const std::string long_line(kImportLineMax + 100, 'y');
  // The byte \xff is not valid UTF-8 and is missing from the delivered "two". "last" has no
  // newline and still counts as a line when the stream ends.
  const std::string out = "one\n\xff" "two\n" + long_line + "\nlast";
  // More than a pipe holds: the writer runs while the reader reads.
  std::thread writer([&] {
    (void)!::write(b[1], "err\n", 4);
    ::close(b[1]);
    // A write to a pipe may take only part of the data, so the loop continues from `done`.
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(a[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(a[1]);
  });
  std::vector<std::string> lines;
  // True means that both streams reached their end, which needs both write ends closed by the
  // writer. Lines from the second descriptor go to the same callback.
  EXPECT_TRUE(detail::read_lines(a[0], [&](const std::string& l) { lines.push_back(l); }, [] { return false; }, b[0]));
  // Joined before the read ends are closed; a write to a pipe without a reader would raise SIGPIPE
  // and end the test program.
  writer.join();
  ::close(a[0]);
  ::close(b[0]);
  ASSERT_EQ(lines.size(), 5u);
  // Nothing fixes the order between the two pipes, so the lines are sorted before they are
  // compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "err");
  EXPECT_EQ(lines[1], "last");
  EXPECT_EQ(lines[2], "one");
  EXPECT_EQ(lines[3], "two");
  EXPECT_EQ(lines[4].size(), kImportLineMax);
}

TEST(ImportReader, SilentPipeStillSeesTheStop) {
  int a[2];
  ASSERT_EQ(::pipe(a), 0);
  // The stop is answered with yes only at the second question, so the reader has to wake up and
  // ask again although no data came. The write end stays open meanwhile, or the end of the stream
  // would finish the read first.
  int asked = 0;
  // Nothing is ever written: the stop is seen without a line arriving.
  EXPECT_FALSE(detail::read_lines(a[0], [](const std::string&) {}, [&] { return ++asked >= 2; }));
  ::close(a[0]);
  ::close(a[1]);
}

TEST(ImportReader, ClosedDescriptorEndsItsStream) {
  // After the two closes `a[0]` is just a number. Nothing may open a descriptor before the read,
  // because the system could hand out the same number again.
  int a[2];
  ASSERT_EQ(::pipe(a), 0);
  ::close(a[0]);
  ::close(a[1]);
  // poll() marks a descriptor that is not open; the reader ends instead of
  // waiting on it for ever.
  EXPECT_TRUE(detail::read_lines(a[0], [](const std::string&) {}, [] { return false; }));
}

}  // namespace
}  // namespace quorvane::pipelines
