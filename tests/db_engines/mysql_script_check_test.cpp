// The MySQL client command check on its own: what passes and what is
// refused, whole and in small pieces alike.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "db_engines/mysql_script_check.hpp"
#include "mysql_wide_literals.hpp"

namespace qe = quorvane::db_engines;
namespace ts = quorvane::test_support;

namespace {

// The refusal text, "" when the script passes; the script is fed whole and
// in pieces of 1, 2 and 3 bytes, which must agree.
std::string verdict(const std::string& script) {
  std::string first;
  bool have_first = false;
  for (const std::size_t chunk : {script.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    std::string got;
    try {
      qe::MysqlScriptCheck check;
      for (std::size_t at = 0; at < script.size(); at += chunk) check.feed(std::string_view(script).substr(at, chunk));
      check.finish();
    } catch (const quorvane::core::InvalidValueError& e) {
      got = e.what();
    }
    if (!have_first) {
      first = got;
      have_first = true;
    }
    EXPECT_EQ(got, first) << "pieces of " << chunk;
  }
  return first;
}

std::string command(const std::string& name, int line) {
  return "Skrypt SQL zawiera niedozwolone polecenie klienta MySQL " + name + " (wiersz " + std::to_string(line) + ").";
}

std::string unjudged(int line) {
  return "Skrypt SQL zawiera zmianę sql_mode na wartość, której nie można ocenić (wiersz " + std::to_string(line) +
         "): dozwolony jest tylko zwykły napis.";
}

TEST(MysqlScriptCheck, WhatMysqldumpWritesPasses) {
  const std::string dump =
      "/*M!999999\\- enable the sandbox mode */ \n"
      "-- MariaDB dump 10.19\n--\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET NAMES utf8mb4 */;\n"
      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
      "DROP TABLE IF EXISTS `t`;\n"
      "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `status` text,\n  PRIMARY KEY (`id`)\n);\n"
      "INSERT INTO `t` VALUES (1,'a\\r\\nb\\\\c\\0d \\' connect x'),(2,_binary '\\0\\n\\Z\\'\\\"');\n"
      "/*!50003 SET character_set_client  = utf8mb3 */ ;\n"
      "/*!50003 SET sql_mode              = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION' */ ;\n"
      "DELIMITER ;;\n"
      "/*!50003 CREATE*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.s = ';x'; END */;;\n"
      "CREATE PROCEDURE `p`()\nBEGIN SELECT 1; SELECT 2; END\n;;\r\n"
      "DELIMITER ;\r\n"
      "USE `shop`;\n"
      "# a comment \\r x\n-- \\! x\n/* \\. x */ SELECT 1; -- x\n"
      "SELECT 1 - -1, 2--1, 'a'/'b';\n"
      "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
      "/*!50003 SET sql_mode              = 'NO_ZERO_IN_DATE' */ ;\n"
      "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t "
      "FOR EACH ROW SET NEW.x=1 */;\n"
      "/*!50003 SET sql_mode              = @saved_sql_mode */ ;\n"
      "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n";
  EXPECT_EQ(verdict(dump), "");
}

TEST(MysqlScriptCheck, ClientCommandsAreRefused) {
  struct Case {
    std::string script, error;
  };
  const Case cases[] = {
      {"connect shopx 127.0.0.2\n", command("connect", 1)},
      {"SELECT 1;\n  CONNECT shopx 127.0.0.2\n", command("connect", 2)},
      {"SELECT 1; connect shopx\n", command("connect", 1)},
      {"SELECT 1;\n\\r shopx 127.0.0.2\n", command("\\r", 2)},
      {"SELECT 1 \\r shopx 127.0.0.2\n", command("\\r", 1)},
      {"SELECT 1;\nsource /etc/passwd\n", command("source", 2)},
      {"\\. /etc/passwd\n", command("\\.", 1)},
      {"system id\n", command("system", 1)},
      {"tee out.txt\n", command("tee", 1)},
      {"pager cat\n", command("pager", 1)},
      {"exit;\n", command("exit", 1)},
      {"-- c\n/* c */ prompt x\n", command("prompt", 2)},
      {"SELECT 1;\n\\", command("\\", 2)},
      {"\\d //\n", command("\\d", 1)},
      // After a string, a comment or an executable comment's end.
      {"SELECT 'it''s', \"a\\\"b\" \\! id\n", command("\\!", 1)},
      {"SELECT `a\\` \\! id\n", command("\\!", 1)},
      {"/*! SELECT 1 \\! id */;\n", command("\\!", 1)},
      {"/*M!100100 \\u mysql */;\n", command("\\u", 1)},
      {"SELECT 1 --x \\! id\n", command("\\!", 1)},
      // "--" and no blank: a comment at a statement's start, text after it.
      {"--x\nsystem id\n", command("system", 2)},
      {"--- x\nsystem id\n", command("system", 2)},
      {"SELECT 1 --- it's\n\\! id\n", command("\\!", 2)},
      {"--x '\n' \\! id\n", "Skrypt SQL zawiera niejednoznaczny komentarz -- (wiersz 1)."},
      // Rows of data are read as quickly, their quotes still followed.
      {"INSERT INTO t VALUES ('a\\\\', 'b''c', \"d\\\"\"), (`e\\`); \\r x 127.0.0.2\n", command("\\r", 1)},
      {"REPLACE INTO t VALUES ('\n\\'\n');\nconnect x\n", command("connect", 4)},
      {"INSERT INTO t VALUES ('\\r x', \"\\! y\");\n", ""},
      // The delimiter in force decides where a statement ends.
      {"DELIMITER //\nSELECT 1; connect x\n//\n", ""},
      {"DELIMITER //\nSELECT 1//connect x\n", command("connect", 2)},
      {"DELIMITER ;;\nSELECT 1;;\nDELIMITER ;\nSELECT 2;\nstatus\n", command("status", 5)},
      // A delimiter the scan could not follow.
      {"DELIMITER '\n", "Skrypt SQL zawiera niedozwolony separator poleceń klienta MySQL (wiersz 1)."},
      {"delimiter\n", "Skrypt SQL zawiera niedozwolony separator poleceń klienta MySQL (wiersz 1)."},
      {"delimiter // x\n", "Skrypt SQL zawiera niedozwolony separator poleceń klienta MySQL (wiersz 1)."},
      {"DELIMITER \\\\\n", "Skrypt SQL zawiera niedozwolony separator poleceń klienta MySQL (wiersz 1)."},
      {"DELIMITER GO\n", "Skrypt SQL zawiera niedozwolony separator poleceń klienta MySQL (wiersz 1)."},
      // A quoting mode set where it may not reach the session, or set by a
      // statement that is not a SET.
      {"SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES';\n", unjudged(1)},
      {"/*!80000 SET sql_mode = 'ANSI_QUOTES' */;\n", unjudged(1)},
      {"/*M!100100 SET sql_mode = 'ANSI_QUOTES' */;\n", unjudged(1)},
      {"PREPARE s FROM 'SET sql_mode=''ANSI''';\n",
       "Skrypt SQL zawiera zmianę sql_mode na ansi (wiersz 1): w tym trybie klient MySQL inaczej czyta cudzysłowy i "
       "ukośniki."},
      {"SET sql_mode='ANSI';\nEXECUTE IMMEDIATE 'SET sql_mode=''''';\n",
       "Skrypt SQL uruchamia przygotowane polecenie (EXECUTE, wiersz 2): jego treści, która może zmienić sql_mode lub "
       "kodowanie klienta, nie da się odczytać przed uruchomieniem."},
      // sql_mode set to anything but one plain literal or a saved sql_mode.
      {"SET @m='NO_BACKSLASH_ESCAPES'; SET sql_mode=@m;\n", unjudged(1)},
      {"SET sql_mode=CONCAT('NO_BACKSLASH','_ESCAPES');\n", unjudged(1)},
      {"SET sql_mode=2097152;\n", unjudged(1)},
      {"SET SESSION sql_mode := DEFAULT;\n", unjudged(1)},
      {"SET @@session.sql_mode = 'a' 'b';\n", unjudged(1)},
      {"SET @m=@@sql_mode;\nSELECT 'NO_BACKSLASH_ESCAPES' INTO @m;\nSET sql_mode=@m;\n", unjudged(3)},
      {"SET @m=@@sql_mode, @m=CONCAT('NO_BACKSLASH','_ESCAPES');\nSET sql_mode=@m;\n", unjudged(2)},
      {"SET @m=@@global.sql_mode;\nSET sql_mode=@m;\n", unjudged(2)},
      {"SET @m=@@sql_mode;\nSET @`m`='ANSI';\nSET sql_mode=@m;\n", unjudged(3)},
      {"SET @m=@@sql_mode;\nINSERT INTO t SELECT @m:='ANSI';\nSET sql_mode=@m;\n", unjudged(3)},
      {"SET @m=@@SESSION.sql_mode, sql_mode='';\nSET sql_mode = @m, @x = 1;\n", ""},
      {"SET NAMES sjis;\n", ""},
      {"/*!40101 SET character_set_client = 'GB\\K' */;\n", ""},
      {"\\C big5\nSELECT 1;\n",
       "Skrypt SQL zawiera zmianę kodowania klienta na big5 (wiersz 1): w tym kodowaniu ukośnik może być drugim bajtem "
       "znaku."},
      {"charset cp932\n",
       "Skrypt SQL zawiera zmianę kodowania klienta na cp932 (wiersz 1): w tym kodowaniu ukośnik może być drugim bajtem "
       "znaku."},
      {"\\C utf8mb4\nSELECT 1;\n", ""},
      {"\\C 'sjis'\nSELECT 1;\n", command("charset", 1)},
      {"CREATE TABLE t (a text CHARACTER SET sjis);\n", ""},
      {std::string("SELECT 1;\0\n", 11), "Skrypt SQL zawiera bajt zerowy (wiersz 1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(verdict(c.script), c.error);
  }
}

// What the server's dump tool writes around objects made under another
// sql_mode or client character set is read as the client reads it.
TEST(MysqlScriptCheck, DumpedModesAndCharsetsAreFollowed) {
  struct Case {
    std::string script, error;
  };
  const auto wide = [](const std::string& charset, const std::string& byte, int line) {
    return "Skrypt SQL zawiera w kodowaniu klienta " + charset + " znak, którego drugim bajtem jest " + byte +
           " (wiersz " + std::to_string(line) + "): klient MySQL może go czytać jako dwa znaki.";
  };
  const Case cases[] = {
      // ANSI_QUOTES: double quotes are names, a backslash in them no escape.
      {"/*!50003 SET @saved_sql_mode = @@sql_mode */ ;\n/*!50003 SET sql_mode = 'ANSI_QUOTES' */ ;\n"
       "DELIMITER ;;\nCREATE PROCEDURE p() SELECT \"col\", 'it\\'s' FROM \"t\" ;;\nDELIMITER ;\n"
       "/*!50003 SET sql_mode = @saved_sql_mode */ ;\nSELECT \"a\\\"b\";\n",
       ""},
      {"SET sql_mode='ANSI_QUOTES';\nSELECT \"x\" \\! id \";\n", command("\\!", 2)},
      {"SET sql_mode='PIPES_AS_CONCAT,ANSI_QUOTES';\n\nSELECT \"a\\\" \\! id \";\n",
       "Skrypt SQL zawiera ukośnik w nazwie w cudzysłowie przy sql_mode ANSI_QUOTES (wiersz 3): nie każdy klient MySQL "
       "czyta go tak samo."},
      // Restored: double quotes are strings again.
      {"SET @m=@@sql_mode, sql_mode='ANSI';\nSET sql_mode=@m;\nSELECT \"a\\\" \\! id \";\n", ""},
      // The server reads a SET's values before it assigns: saved after the
      // switch in the same SET, the mode from before it.
      {"SET sql_mode='NO_BACKSLASH_ESCAPES';\nSET sql_mode='', @a=@@sql_mode;\nSET sql_mode=@a;\nSELECT 'a\\' \\! id ';\n",
       command("\\!", 4)},
      // NO_BACKSLASH_ESCAPES: a backslash ends nothing in a string.
      {"SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'a\\' \\! id ';\n", command("\\!", 2)},
      {"SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'a\\' connect ';\n", ""},
      {"SELECT 'a\\' \\! id ';\n", ""},
      // A client character set with backslash second bytes: the client reads
      // byte by byte; where a multibyte reading would part from it, refused.
      {"/*!50003 SET @saved_cs_client = @@character_set_client */ ;\n"
       "/*!50003 SET character_set_client = gbk */ ;\nCREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET "
       "NEW.a = '\xb5\xa1';\n/*!50003 SET character_set_client = @saved_cs_client */ ;\nSELECT '\x95\\\\';\n",
       ""},
      {"SET @c=@@character_set_client;\nSET NAMES gbk;\nSELECT '\x95\\' \\! id ';\n", wide("gbk", "'\\'", 3)},
      {"SET @c=@@character_set_client;\nSET NAMES gbk;\nSET character_set_client=@c;\nSELECT '\x95\\' \\! id ';\n", ""},
      {"SET CHARACTER SET big5;\nSELECT `\xa4`` \\! id `;\n", wide("big5", "'`'", 2)},
      {"SET NAMES sjis;\nSELECT '\xb1\\\\';\n", ""},  // half-width katakana: one byte in sjis
      {"SET character_set_client=@unknown;\nSELECT '\xb1\\\\';\n", wide("?", "'\\'", 2)},
      {"SET NAMES gbk;\nDELIMITER ~~\nSELECT 1\x95~~ connect x\n", wide("gbk", "'~'", 3)},
      // Whole characters before a backslash, a delimiter no second byte can be.
      {"SET NAMES gbk;\nSELECT '\xb5\xa1\\n', `\xb5\xa1`;\nSELECT 1\x95; connect x\n", command("connect", 3)},
      {"SET NAMES gb18030;\nSELECT '\x81\x30\x81\x30\\n';\n", ""},
      // The two readers pair the escapes otherwise but end the literal at
      // the same quote; right before the quote they part.
      {"SET NAMES gb18030;\nSELECT '\x81\x30\x81\\n';\n", ""},
      {"SET NAMES gb18030;\nSELECT '\x81\x30\x81\\';\n", wide("gb18030", "'\\'", 2)},
      {"SET NAMES gbk;\nSET GLOBAL character_set_client=latin1;\nSELECT '\x95\\' x';\n", wide("gbk", "'\\'", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(verdict(c.script), c.error);
  }
}

// A character of a wide set inside a literal, a name or a comment is refused
// only where the client's byte reading and the server's reading end it at
// different bytes.
TEST(MysqlScriptCheck, WideCharactersAreRefusedOnlyWhereTheReadersPart) {
  const std::string ansi =
      "Skrypt SQL zawiera ukośnik w nazwie w cudzysłowie przy sql_mode ANSI_QUOTES (wiersz 3): nie każdy klient MySQL "
      "czyta go tak samo.";
  for (const auto& cs : ts::wide_charsets()) {
    for (const auto& lit : ts::wide_literals()) {
      for (std::size_t i = 0; i < ts::wide_positions().size(); ++i) {
        const std::string script = ts::wide_case(cs, lit, ts::wide_positions()[i], "m").script();
        SCOPED_TRACE(cs.name + ", " + lit.kind + ", " + ts::wide_positions()[i]);
        std::string expected;
        if (lit.verdicts[i] == ts::WideVerdict::parts)
          expected = "Skrypt SQL zawiera w kodowaniu klienta " + cs.name + " znak, którego drugim bajtem jest '" +
                     (lit.backtick_char ? "`" : "\\") + "' (wiersz 3): klient MySQL może go czytać jako dwa znaki.";
        if (lit.verdicts[i] == ts::WideVerdict::ansi_backslash) expected = ansi;
        EXPECT_EQ(verdict(script), expected);
      }
    }
  }
  // In statement text the character's second byte is a command, a name or
  // an end to the client alone.
  for (const auto& cs : ts::wide_charsets()) {
    SCOPED_TRACE(cs.name);
    const std::string set = "SET NAMES " + cs.name + ";\n";
    EXPECT_NE(verdict(set + "SELECT a" + cs.backslash_char + "b;\n"), "");
    EXPECT_NE(verdict(set + "SELECT a" + cs.backtick_char + "b;\n"), "");
    EXPECT_NE(verdict(set + "DELIMITER ``\n"), "");
  }
}

// The check holds its whole state between pieces: a script cut at every
// byte, and in three pieces at every pair of places, is judged as it is
// whole, with a character, an escape, a doubled quote, a comment's or a
// delimiter's opening and a client command cut across pieces.
TEST(MysqlScriptCheck, AScriptCutAnywhereIsJudgedAsWhole) {
  const std::string scripts[] = {
      "SET NAMES sjis;\nSELECT '\x83\x5c' 'a\\'b', \"x\"\"y\", `\x83\x5c`; -- c\n/* \\! */ SELECT 1;\n",
      "SET NAMES sjis;\nSELECT '\x83\x5cz', 'it''s';\nSELECT '\x83\x5c';\n",
      "SET NAMES big5;\nSELECT `a\xa4\x60 b`;\n",
      "SET NAMES gbk;\nDELIMITER ;;\nCREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = '\x81\x5c\\n';;\n"
      "DELIMITER ;\nSELECT 1; \\! id\n",
      "INSERT INTO t VALUES ('a\\'b', 'c''d', \"e\\\"f\");\nSELECT 1;\nsystem id\n",
      "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSET NAMES cp932;\nSELECT '\x83\x5c';\nSELECT 'a\\' \\! id ';\n",
  };
  const auto judged = [](const std::vector<std::string_view>& pieces) {
    try {
      qe::MysqlScriptCheck check;
      for (const auto piece : pieces) check.feed(piece);
      check.finish();
    } catch (const quorvane::core::InvalidValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    const std::string_view whole(script);
    const std::string expected = judged({whole});
    for (std::size_t a = 0; a <= whole.size(); ++a) {
      ASSERT_EQ(judged({whole.substr(0, a), whole.substr(a)}), expected) << "cut at " << a;
      for (std::size_t b = a; b <= whole.size(); b += 5)
        ASSERT_EQ(judged({whole.substr(0, a), whole.substr(a, b - a), whole.substr(b)}), expected)
            << "cut at " << a << " and " << b;
    }
  }
}

// A switch of sql_mode or of the client character set that the scan could
// not follow is refused: one sent with further statements (the server reads
// them under the new setting, the client under the old one), one inside a
// compound statement, one made by a prepared statement's text. Each refused
// script below makes the plain client (no binary mode) run its \! command.
TEST(MysqlScriptCheck, SwitchesTheScanCannotFollowAreRefused) {
  const std::string among =
      "Skrypt SQL zmienia sql_mode lub kodowanie klienta w poleceniu wysłanym razem z dalszymi poleceniami (wiersz ";
  const std::string execute = "Skrypt SQL uruchamia przygotowane polecenie (EXECUTE, wiersz ";
  const std::string saved_nbe = "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSET @a=@@sql_mode;\nSET sql_mode='';\n";
  const std::string hidden = "SELECT 'a\\';\n\\! id\n';\n";
  struct Case {
    std::string script, refusal_start;
  };
  const Case cases[] = {
      {saved_nbe + "DELIMITER //\nSELECT 1; SET sql_mode=@a//\nDELIMITER ;\n" + hidden, among + "5)"},
      {saved_nbe + "DELIMITER //\nSET sql_mode='ANSI_QUOTES'; SELECT 1 AS \"x\\\"; SET sql_mode=@a; SELECT 1 #\"//\n" +
           "DELIMITER ;\n" + hidden,
       among + "5)"},
      {"CREATE TABLE t (i INT);\nDELIMITER //\nINSERT INTO t VALUES (1); SET sql_mode='NO_BACKSLASH_ESCAPES'//\n"
       "DELIMITER ;\n" + hidden,
       "Skrypt SQL zawiera zmianę sql_mode na no_backslash_escapes (wiersz 3)"},
      {saved_nbe + "DELIMITER //\nSELECT 1; SET NAMES gbk//\nDELIMITER ;\nSELECT '\x81\\'; SET sql_mode=@a; SELECT 1 #';\n" +
           hidden,
       among + "5)"},
      {"DELIMITER //\nBEGIN NOT ATOMIC SET NAMES gbk; END//\nDELIMITER ;\n", among + "2)"},
      {"EXECUTE IMMEDIATE CONCAT('SET sql', '_mode=''NO_BACKSLASH_ESCAPES''');\n" + hidden, execute + "1)"},
      {"SET @q = CONCAT('SET sql', '_mode=''ANSI_QUOTES''');\nPREPARE s FROM @q;\nEXECUTE s;\n"
       "SELECT 1 AS \"a\\\";\n\\! id\n\";\n",
       execute + "3)"},
      {saved_nbe + "/*!50003 EXECUTE IMMEDIATE 'SET NAMES gbk' */;\nSELECT '\x81\\'; SET sql_mode=@a; SELECT 1 #';\n" +
           hidden,
       execute + "4)"},
      {"DELIMITER //\nCREATE TABLE x (i INT); EXECUTE IMMEDIATE 'SELECT 1'//\n", execute + "2)"},
      {"DELIMITER //\nGRANT SELECT ON d.* TO u@h; EXECUTE IMMEDIATE 'SET NAMES gbk'//\n", execute + "2)"},
      // After the definition's body, a statement sent with it runs now.
      {"DELIMITER //\nCREATE PROCEDURE p() SELECT 1; EXECUTE IMMEDIATE CONCAT('SET sql', '_mode=''NO_BACKSLASH_ESCAPES''')"
       "//\nDELIMITER ;\n" + hidden,
       execute + "2)"},
      {"DELIMITER //\nCREATE PROCEDURE p() BEGIN IF 1 THEN SELECT 1; END IF; END; EXECUTE IMMEDIATE 'SELECT 1'//\n",
       execute + "2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string got = verdict(c.script);
    EXPECT_EQ(got.rfind(c.refusal_start, 0), 0u) << got;
  }
  // What stays allowed: stored code that runs EXECUTE when called, a grant
  // of it, statements sent together that switch nothing, a compound
  // statement's switch to a character set with no backslash second bytes, a
  // column's character set.
  const std::string passes[] = {
      "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN PREPARE s FROM @q; EXECUTE s; DEALLOCATE PREPARE s; END ;;\n"
      "DELIMITER ;\nSELECT 'a\\'';\n",
      "GRANT EXECUTE ON PROCEDURE d.p TO u@h;\n",
      "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN DECLARE x INT; CASE WHEN 1 THEN SET x=1; END CASE; SET x = CASE WHEN 1 "
      "THEN 2 END; IF x THEN SELECT 1; END IF; l: LOOP LEAVE l; END LOOP l; BEGIN END; EXECUTE IMMEDIATE @q; END ;;\n",
      "DELIMITER //\nSET @x=1; SELECT 'a\\'' //\nSELECT 1; SET sql_mode='STRICT_ALL_TABLES'//\n",
      "DELIMITER //\nBEGIN NOT ATOMIC SET NAMES utf8mb4; SELECT 1; END//\n",
      "CREATE TABLE t (c VARCHAR(3) CHARACTER SET gbk) DEFAULT CHARSET=gbk;\nSELECT '\xe4\xb8\xad\\\\';\n",
  };
  for (const auto& script : passes) {
    SCOPED_TRACE(script);
    EXPECT_EQ(verdict(script), "");
  }
}

// A variable that saved sql_mode may be written by a trigger, a routine or
// a function that a later statement runs without naming it: restored after
// such a statement, the mode is no longer known, and a backslash inside a
// quote (where the modes part) is refused until a literal mode is set. What
// the dump tool writes (its frame restores after the rows) passes.
TEST(MysqlScriptCheck, ModesSavedBeforeStoredCodeRanAreNoLongerKnown) {
  const std::string unknown =
      "Skrypt SQL zawiera ukośnik w napisie w cudzysłowie po przywróceniu sql_mode ze zmiennej, którą mógł zmienić kod "
      "składowany (wiersz ";
  const std::string hidden = "SELECT 'a\\';\n\\! id\n';\n";
  struct Case {
    std::string script, error;
  };
  const Case cases[] = {
      {"CREATE TABLE t (i INT);\nCREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET @a = 'NO_BACKSLASH_ESCAPES';\n"
       "SET @a=@@sql_mode;\nINSERT INTO t VALUES (1);\nSET sql_mode=@a;\n" + hidden,
       unknown + "6): klient MySQL może inaczej odczytać cudzysłów."},
      {"CREATE PROCEDURE p() SET @a = 'NO_BACKSLASH_ESCAPES';\nSET @a=@@sql_mode;\nCALL p();\nSET sql_mode=@a;\n" + hidden,
       unknown + "5): klient MySQL może inaczej odczytać cudzysłów."},
      {"SET @a=@@sql_mode;\nSELECT f();\nSET sql_mode=@a;\nSELECT \"x\\\" \\! id \";\n",
       unknown + "4): klient MySQL może inaczej odczytać cudzysłów."},
      {"SET @a=@@sql_mode;\nSET @b=f();\nSET sql_mode=@a;\nSELECT 'x\\' \\! id ';\n",
       unknown + "4): klient MySQL może inaczej odczytać cudzysłów."},
      {"SET @a=@@sql_mode;\nCREATE TABLE x AS VALUES (f());\nSET sql_mode=@a;\nSELECT 'x\\' \\! id ';\n",
       unknown + "4): klient MySQL może inaczej odczytać cudzysłów."},
      // Quotes without a backslash end alike in every mode; a literal mode
      // is known again.
      {"SET @a=@@sql_mode;\nCALL p();\nSET sql_mode=@a;\nSELECT 'it''s', \"a\"\"b\";\nSET sql_mode='';\n"
       "SELECT 'a\\\\';\n",
       ""},
      {"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
       "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\nINSERT INTO `t` VALUES (1,'a\\\\b');\n"
       "/*!50003 SET @saved_sql_mode = @@sql_mode */ ;\n/*!50003 SET sql_mode = 'ANSI_QUOTES' */ ;\nDELIMITER ;;\n"
       "/*!50003 CREATE*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.\"s\" = 'x\\'y' */;;\n"
       "DELIMITER ;\n/*!50003 SET sql_mode = @saved_sql_mode */ ;\nSELECT 'a\\\\';\n"
       "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n"
       "-- Dump completed\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(verdict(c.script), c.error);
  }
}

// Every client command form stays refused under each sql_mode and client
// character set a dump may set.
TEST(MysqlScriptCheck, CommandsStayRefusedUnderEveryDumpedSetting) {
  const std::string settings[] = {
      "/*!50003 SET sql_mode = 'ANSI_QUOTES' */ ;\n",
      "/*!50003 SET sql_mode = 'PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI' */ ;\n",
      "/*!50003 SET sql_mode = 'NO_BACKSLASH_ESCAPES' */ ;\n",
      "/*!50003 SET sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES' */ ;\n",
      "/*!50003 SET character_set_client = gbk */ ;\n",
      "/*!50003 SET character_set_client = big5 */ ;\n",
      "/*!50003 SET character_set_client = sjis */ ;\n",
      "/*!50003 SET character_set_client = cp932 */ ;\n",
      "/*!50003 SET character_set_client = gb18030 */ ;\n",
      "/*!50003 SET character_set_client = latin1 */ ;\n",
      "/*!50003 SET character_set_client = utf8mb4 */ ;\n",
  };
  const std::string forms[] = {
      "connect shopx 127.0.0.2\n",
      "SELECT 1;\n  CONNECT shopx 127.0.0.2\n",
      "SELECT 1; connect shopx\n",
      "SELECT 1;\n\\r shopx 127.0.0.2\n",
      "SELECT 1 \\r shopx 127.0.0.2\n",
      "SELECT 1;\nsource /etc/passwd\n",
      "\\. /etc/passwd\n",
      "system id\n",
      "tee out.txt\n",
      "pager cat\n",
      "exit;\n",
      "-- c\n/* c */ prompt x\n",
      "SELECT 1;\n\\",
      "\\d //\n",
      "SELECT 'it''s' \\! id\n",
      "SELECT `a\\` \\! id\n",
      "/*! SELECT 1 \\! id */;\n",
      "/*M!100100 \\u mysql */;\n",
      "SELECT 1 --x \\! id\n",
      "--x\nsystem id\n",
      "--- x\nsystem id\n",
      "SELECT 1 --- it's\n\\! id\n",
      "--x '\n' \\! id\n",
      "INSERT INTO t VALUES ('b''c'), (`e\\`); \\r x 127.0.0.2\n",
      "REPLACE INTO t VALUES ('\n''\n');\nconnect x\n",
      "DELIMITER //\nSELECT 1//connect x\n",
      "DELIMITER ;;\nSELECT 1;;\nDELIMITER ;\nSELECT 2;\nstatus\n",
      "DELIMITER '\n",
      "delimiter\n",
      "delimiter // x\n",
      "DELIMITER \\\\\n",
      "DELIMITER GO\n",
      "SET @m='NO_BACKSLASH_ESCAPES'; SET sql_mode=@m;\n",
      "SET sql_mode=CONCAT('NO_BACKSLASH','_ESCAPES');\n",
      "SET sql_mode=2097152;\n",
      "\\C big5\nSELECT 1;\n",
      "charset cp932\n",
      "\\C 'sjis'\nSELECT 1;\n",
      std::string("SELECT 1;\0\n", 11),
  };
  for (const auto& setting : settings) {
    for (const auto& form : forms) {
      SCOPED_TRACE(setting + form);
      EXPECT_NE(verdict(setting + form), "");
    }
  }
}

// The refusal is told in the language the check is made for.
TEST(MysqlScriptCheck, RefusalsAreToldInTheCheckLanguage) {
  const auto refusal = [](const std::string& lang, const std::string& script) {
    try {
      qe::MysqlScriptCheck check(lang);
      check.feed(script);
      check.finish();
    } catch (const quorvane::core::InvalidValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal("en", "SELECT 1;\nsystem id\n"),
            "The SQL script contains the MySQL client command system, which is not allowed (line 2).");
  EXPECT_EQ(refusal("pl", "SELECT 1;\nsystem id\n"), command("system", 2));
  EXPECT_EQ(refusal("en", "SET sql_mode=@m;\n"),
            "The SQL script sets sql_mode to a value that cannot be judged (line 1): only a plain literal is allowed.");
  EXPECT_EQ(refusal("en", "SET NAMES gbk;\nSELECT '\x95\\';\n"),
            "The SQL script holds, in the client character set gbk, a character whose second byte is '\\' (line 2): the "
            "MySQL client may read it as two characters.");
  EXPECT_EQ(refusal("en", "\\C sjis\n"),
            "The SQL script switches the client character set to sjis (line 1): in that character set a backslash can "
            "be the second byte of a character.");
  EXPECT_EQ(refusal("en", "DELIMITER //\nSELECT 1; SET NAMES gbk//\n"),
            "The SQL script switches sql_mode or the client character set in a statement sent together with further "
            "statements (line 2): the server reads them under the new setting, the MySQL client under the old one.");
  EXPECT_EQ(refusal("en", "EXECUTE IMMEDIATE 'SELECT 1';\n"),
            "The SQL script runs a prepared statement (EXECUTE, line 1): its text, which may switch sql_mode or the "
            "client character set, cannot be read before it runs.");
}

}  // namespace
