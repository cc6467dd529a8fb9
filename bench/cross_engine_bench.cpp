// cross_engine_bench: one cross-engine copy between the PostgreSQL and the
// MariaDB of the environment, timed; prints the seconds, the copied rows and
// the process's peak resident memory.
//
//   cross_engine_bench pg2my|my2pg SOURCE_DB TARGET_DB
//
// Servers: QV_BENCH_PG_HOST/PORT/USER/PASSWORD and
// QV_BENCH_MY_HOST/PORT/USER/PASSWORD.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "db_engines/cross_engine.hpp"

namespace qe = quorvane::db_engines;

namespace {

// An empty variable counts as unset and gives the fallback.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The prefix selects the set of variables: "QV_BENCH_MY" reads QV_BENCH_MY_HOST and so on. Host
// and user have a default; port and password are passed on empty when unset.
qe::ServerCredentials creds(const std::string& prefix, const char* user) {
  qe::ServerCredentials c;
  c.host = env((prefix + "_HOST").c_str(), "127.0.0.1");
  c.port = env((prefix + "_PORT").c_str());
  c.username = env((prefix + "_USER").c_str(), user);
  c.password = env((prefix + "_PASSWORD").c_str());
  return c;
}

}  // namespace

// Exit codes: 0 for a finished copy, 1 for an exception, 2 for a wrong call.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s pg2my|my2pg SOURCE_DB TARGET_DB\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const qe::ServerCredentials pg = creds("QV_BENCH_PG", "postgres");
  const qe::ServerCredentials my = creds("QV_BENCH_MY", "root");
  try {
    const auto start = std::chrono::steady_clock::now();
    qe::RowCounts counts;
    if (mode == "pg2my") {
      // Engines, credentials and database names all go source first, so the two modes swap engines
      // and credentials but not argv[2] and argv[3].
      counts = qe::migrate_cross_engine("postgres", "mysql", pg, my, argv[2], argv[3]);
    } else if (mode == "my2pg") {
      counts = qe::migrate_cross_engine("mysql", "postgres", my, pg, argv[2], argv[3]);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long rows = 0;
    // Only the second number of each pair goes into the sum.
    for (const auto& [key, pair] : counts) rows += pair.second;
    rusage usage{};
    // ru_maxrss is the peak of this process over its whole life, in kilobytes on Linux; the memory
    // of the two database servers is not in it.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.3f rows=%lld peak_rss_kb=%ld\n", seconds, rows, usage.ru_maxrss);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cross_engine_bench: %s\n", e.what());
    return 1;
  }
}
