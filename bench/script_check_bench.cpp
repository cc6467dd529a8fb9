// script_check_bench: the speed of the MySQL script check, on dump-like
// scripts held in memory and fed in pieces of 1 MiB as a backup feeds it.
//
//   script_check_bench [MIB] [ROUNDS]     (default 256 MiB, 5 rounds)
//
// Two scripts of MIB MiB each: "rows" (extended INSERTs with escapes and
// quotes, as the bulk of a dump) and "code" (routines between
// DELIMITER lines, under a client character set with backslash second
// bytes, read byte by byte; a script the check before the two readings
// were followed side by side also passes). Prints per script one line
// "script=<name> bytes=<n> median_seconds=<s> mib_per_second=<x>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/mysql_script_check.hpp"

namespace {

std::string rows_script(std::size_t size) {
  std::string s = "/*!40101 SET NAMES utf8mb4 */;\n/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n";
  s.reserve(size + 4096);
  unsigned long long n = 0;
  while (s.size() < size) {
    s += "INSERT INTO `orders` VALUES ";
    for (int r = 0; r < 2000 && s.size() < size; ++r, ++n) {
      if (r) s += ',';
      s += "(" + std::to_string(n) + ",'customer " + std::to_string(n * 7919 % 100003) +
           "','line one\\r\\nline two, it\\'s \\\"quoted\\\"',12" + std::to_string(n % 100) +
           ".50,'2026-12-30 23:15:00',_binary 'ab\\0\\Z',NULL)";
    }
    s += ";\n";
  }
  return s;
}

std::string code_script(std::size_t size) {
  std::string s = "/*!50003 SET @saved_cs_client = @@character_set_client */ ;\n"
                  "/*!50003 SET character_set_client = sjis */ ;\nDELIMITER ;;\n";
  s.reserve(size + 4096);
  for (unsigned long long n = 0; s.size() < size; ++n) {
    const std::string id = std::to_string(n);
    s += "CREATE DEFINER=`root`@`localhost` PROCEDURE `p" + id +
         "`(IN a INT)\nBEGIN\n  DECLARE x VARCHAR(20) DEFAULT '\x82\xa0" "a';\n  SELECT `c`, \"d\", 'it''s \\n' FROM `t" +
         id + "` WHERE a = 1 -- a comment\n  /* another */;\n  SET x = CONCAT(x, '\x82\xa0\\\\');\nEND ;;\n";
  }
  s += "DELIMITER ;\n/*!50003 SET character_set_client = @saved_cs_client */ ;\n";
  return s;
}

double check_seconds(const std::string& script) {
  const auto start = std::chrono::steady_clock::now();
  quorvane::db_engines::MysqlScriptCheck check("en");
  const std::string_view all(script);
  for (std::size_t at = 0; at < all.size(); at += 1 << 20) check.feed(all.substr(at, 1 << 20));
  check.finish();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: script_check_bench [MIB] [ROUNDS]\n");
    return 2;
  }
  const std::pair<const char*, std::string> scripts[] = {{"rows", rows_script(mib << 20)},
                                                         {"code", code_script(mib << 20)}};
  for (const auto& [name, script] : scripts) {
    std::vector<double> times;
    try {
      for (int r = 0; r < rounds; ++r) times.push_back(check_seconds(script));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "script %s refused: %s\n", name, e.what());
      return 1;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("script=%s bytes=%zu median_seconds=%.3f mib_per_second=%.1f\n", name, script.size(), median,
                static_cast<double>(script.size()) / 1048576.0 / median);
  }
  return 0;
}
