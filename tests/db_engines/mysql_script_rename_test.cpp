// A dump loaded under another name: only the source qualifiers of view,
// routine, trigger and event definitions change, whatever the chunking.
#include <gtest/gtest.h>

#include "db_engines/mysql_script_rename.hpp"

namespace qe = quorvane::db_engines;

namespace {

// The Database part of the Host line is what gives the cases below their source name, src, since
// they pass no known name. Each expected text starts with the same header, so the header itself
// must come out byte for byte.
const std::string kHeader =
    "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n--\n-- Host: 127.0.0.1    Database: src\n"
    "-- ------\n/*!40101 SET NAMES utf8mb4 */;\n";

// Runs a script through one fresh rename object and returns all it wrote. A chunk of 0 means the
// whole script in a single feed.
std::string renamed(const std::string& script, const std::string& target,
                    const std::optional<std::string>& known = std::nullopt, std::size_t chunk = 0) {
  qe::MysqlDefinitionRename rename(target, known);
  std::string out;
  // The added 1 keeps the step above zero even for an empty script, and for any other script makes
  // the loop run once.
  if (chunk == 0) chunk = script.size() + 1;
  for (std::size_t at = 0; at < script.size(); at += chunk) rename.feed(std::string_view(script).substr(at, chunk), out);
  // finish writes to the same string, so whatever it adds at the end is part of the compared
  // result.
  rename.finish(out);
  return out;
}

struct Case {
  const char* name;
  std::string script;
  std::string expected;  // empty: the script unchanged
};

// Only a quoted name directly before a dot, inside a definition, may change. In the routine case
// `src`.b becomes `new`.b, while the definer `src`@`h`, the string, the line comment and the
// INSERT after the delimiter is restored keep src. The last case has a foreign key and a plain
// SELECT outside any definition, then a view with near misses such as `src2` and `src``x`.
TEST(MysqlDefinitionRename, RenamesOnlyQualifiersOfDefinitions) {
  const std::vector<Case> cases = {
      {"view body",
       kHeader + "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`%` SQL SECURITY DEFINER */\n"
                 "/*!50001 VIEW `v` AS select `src`.`f`() AS `c`,`a`.`id` from `a` */;\n",
       kHeader + "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`%` SQL SECURITY DEFINER */\n"
                 "/*!50001 VIEW `v` AS select `new`.`f`() AS `c`,`a`.`id` from `a` */;\n"},
      {"routine under another delimiter",
       kHeader + "DELIMITER ;;\nCREATE DEFINER=`src`@`h` PROCEDURE `p`()\nBEGIN\n SELECT '`src`.x', `src`.b; "
                 "-- `src`.c\n SELECT * FROM `src`.`c`;\nEND ;;\nDELIMITER ;\nINSERT INTO `t` VALUES ('`src`.`a`');\n",
       kHeader + "DELIMITER ;;\nCREATE DEFINER=`src`@`h` PROCEDURE `p`()\nBEGIN\n SELECT '`src`.x', `new`.b; "
                 "-- `src`.c\n SELECT * FROM `new`.`c`;\nEND ;;\nDELIMITER ;\nINSERT INTO `t` VALUES ('`src`.`a`');\n"},
      {"trigger and event",
       kHeader + "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW "
                 "SET NEW.v = (SELECT COUNT(*) FROM `src`.b) */;\n/*!50106 CREATE*/ /*!50106 EVENT `e` ON SCHEDULE "
                 "EVERY 1 DAY DO DELETE FROM `src`.`b` */ ;\n",
       kHeader + "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW "
                 "SET NEW.v = (SELECT COUNT(*) FROM `new`.b) */;\n/*!50106 CREATE*/ /*!50106 EVENT `e` ON SCHEDULE "
                 "EVERY 1 DAY DO DELETE FROM `new`.`b` */ ;\n"},
      {"data rows, tables and other names stay",
       kHeader + "CREATE TABLE `x` (`src` int, CONSTRAINT `k` FOREIGN KEY (`src`) REFERENCES `src`.`y` (`id`));\n"
                 "INSERT INTO `x` VALUES (1,'it''s `src`.`a`'),(2,\"\\\" `src`.`a`\");\n"
                 "SELECT `src`.`a` FROM `src`;\nCREATE VIEW `w` AS SELECT `src2`.`a`, `src` AS `src`, `src``x`.`a` "
                 "/* `src`.`a` */ # `src`.`a`\n FROM `t`;\n",
       ""},
  };
  for (const auto& c : cases) {
    const std::string want = c.expected.empty() ? c.script : c.expected;
    // The one-piece run sets the baseline. The small chunks then cut quoted names, doubled quotes,
    // comment marks and DELIMITER lines at many places, so state has to carry over from one feed
    // to the next.
    EXPECT_EQ(renamed(c.script, "new"), want) << c.name;
    // Any chunking reads the same.
    for (const std::size_t chunk : {1, 2, 3, 7})
      EXPECT_EQ(renamed(c.script, "new", std::nullopt, chunk), want) << c.name << " in chunks of " << chunk;
  }
}

TEST(MysqlDefinitionRename, SourceAndTargetNames) {
  // Two qualifiers stand in the view, so the result shows which of src and old was taken as the
  // source.
  const std::string view = "CREATE VIEW `v` AS SELECT `src`.`f`() AS c, `old`.`f`() AS d;\n";
  struct Names {
    std::string header_db;  // empty: no header
    std::optional<std::string> known;
    std::string target;
    // Holds the view only; the loop puts the header in front of both input and expectation.
    std::string expected_view;
  };
  const std::vector<Names> cases = {
      // The header names the source; the caller's name only without one.
      {"src", std::nullopt, "new", "CREATE VIEW `v` AS SELECT `new`.`f`() AS c, `old`.`f`() AS d;\n"},
      {"src", "old", "new", "CREATE VIEW `v` AS SELECT `new`.`f`() AS c, `old`.`f`() AS d;\n"},
      {"", "old", "new", "CREATE VIEW `v` AS SELECT `src`.`f`() AS c, `new`.`f`() AS d;\n"},
      {"", std::nullopt, "new", view},
      {"src", std::nullopt, "src", view},
      // Grave accents doubled, other bytes as they are.
      {"src", std::nullopt, "a`b-ż c", "CREATE VIEW `v` AS SELECT `a``b-ż c`.`f`() AS c, `old`.`f`() AS d;\n"},
      // A target that could read otherwise inside a string or a comment.
      {"src", std::nullopt, "a'b", view},
      {"src", std::nullopt, "a\\b", view},
      {"src", std::nullopt, "a*/b", view},
      {"src", std::nullopt, "a\nb", view},
  };
  for (const auto& c : cases) {
    // The header line is expected back with its old database name even when the view below it is
    // renamed.
    const std::string header = c.header_db.empty() ? "" : "-- Host: h    Database: " + c.header_db + "\n";
    EXPECT_EQ(renamed(header + view, c.target, c.known), header + c.expected_view) << c.target;
  }
  // A source name with grave accents is matched in its quoted form.
  EXPECT_EQ(renamed("-- Host: h    Database: s`q\r\nCREATE FUNCTION f() RETURNS INT RETURN (SELECT 1 FROM `s``q`.t);\n",
                    "n"),
            "-- Host: h    Database: s`q\r\nCREATE FUNCTION f() RETURNS INT RETURN (SELECT 1 FROM `n`.t);\n");
}

// The name runs to the end of the line, inner spaces included, without a trailing carriage return.
// An empty name gives no value rather than an empty string, and the marker counts only at the
// start of the line.
TEST(MysqlDefinitionRename, HeaderLine) {
  EXPECT_EQ(qe::MysqlDefinitionRename::header_database("-- Host: 127.0.0.1    Database: shop"), "shop");
  EXPECT_EQ(qe::MysqlDefinitionRename::header_database("-- Host: h    Database: a b\r"), "a b");
  EXPECT_EQ(qe::MysqlDefinitionRename::header_database("-- Host: localhost    Database: "), std::nullopt);
  EXPECT_EQ(qe::MysqlDefinitionRename::header_database("-- Server version 10.11"), std::nullopt);
  EXPECT_EQ(qe::MysqlDefinitionRename::header_database("INSERT -- Host: h    Database: x"), std::nullopt);
}

}  // namespace
