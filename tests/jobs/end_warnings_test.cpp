// What a run does after its point of no return: each failure is kept as a
// warning of its own kind, in the record's language, and named together in
// one sentence of the final message.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/task_status.hpp"
#include "jobs_fixture.hpp"

namespace quorvane::jobs {
namespace {

using EndWarningsTest = testing::JobsTest;

TEST_F(EndWarningsTest, FailuresBecomeOneSentenceAndStepsGoOn) {
  EndWarnings w("test run");
  int ran = 0;
  EXPECT_TRUE(w.attempt("The history line was not written: {details}", [&] { ++ran; }));
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.after("✅ Done."), "✅ Done.");
  EXPECT_FALSE(w.attempt("The history line was not written: {details}",
                         [] { throw core::OsError("history.csv: Is a directory", 21); }));
  EXPECT_TRUE(w.attempt("The audit line was not written: {details}", [&] { ++ran; }));
  w.add("The report was not completed: {details}", "mail server gone");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(w.after("✅ Done."),
            "✅ Done. ⚠️ Warning: The history line was not written: history.csv: Is a directory; The report was not "
            "completed: mail server gone");
  task_status().set("lang", "pl");
  EndWarnings pl("test run");
  pl.add("The report was not completed: {details}", "x");
  EXPECT_EQ(pl.sentence(), " ⚠️ Uwaga: Raport nie został ukończony: x");
}

TEST_F(EndWarningsTest, LongDetailsAreCutOnACharacterBoundary) {
  EndWarnings w("test run");
  std::string details(299, 'a');
  details += "żżżż";
  w.add("The report was not completed: {details}", details);
  ASSERT_EQ(w.lines().size(), 1u);
  const std::string& line = w.lines().front();
  EXPECT_TRUE(core::is_valid_utf8(line));
  EXPECT_TRUE(core::ends_with(line, std::string(299, 'a'))) << line;
}

}  // namespace
}  // namespace quorvane::jobs
