// End warnings: what a run does after its point of no return.
//
// Once a run's data is in (an import done and swapped, an archive
// published, a copy complete), the steps that follow (history line, audit,
// report, e-mail, removal of a temporary or of the caller's file) can no
// longer change how the run ended. EndWarnings runs each of them, logs a
// failure as a warning and keeps it, so that the run's final message names
// it; the run stays a success and its work stays where it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::jobs {

class EndWarnings {
 public:
  // `run` names the run in the log ("Restore crm").
  explicit EndWarnings(std::string run) : run_(std::move(run)) {}

  // ---- Functions ----

  // Runs `step`; a std::exception it throws is logged and kept under
  // `what_key`, a task-message key with a {details} placeholder. True when
  // the step went through.
  bool attempt(std::string_view what_key, const std::function<void()>& step);
  // Keeps a failure the caller caught itself (logged here as well).
  void add(std::string_view what_key, std::string_view details);

  // ---- Getters ----

  bool empty() const { return lines_.empty(); }
  // The kept warnings, each one translated sentence.
  const std::vector<std::string>& lines() const { return lines_; }
  // " ⚠️ Warning: first; second" to append to the run's final message, or
  // empty when nothing failed.
  std::string sentence() const;
  // `message` with the sentence appended.
  std::string after(const std::string& message) const { return message + sentence(); }
  // The sentence of warnings kept elsewhere (a run's result carries them to
  // the job's end).
  static std::string sentence_of(const std::vector<std::string>& lines);

 private:
  std::string run_;
  std::vector<std::string> lines_;
};

}  // namespace quorvane::jobs
