/*
 * Collects the failures of a run's late steps as translated lines: attempt turns a thrown
 * std::exception into a call to add, which shortens, logs and stores it, and sentence_of joins the
 * stored lines.
 */
#include "jobs/end_warnings.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/task_status.hpp"

namespace quorvane::jobs {

namespace {

// A warning names its cause in a line of the job, not a page of it.
constexpr std::size_t kDetailsMax = 300;

}  // namespace

bool EndWarnings::attempt(std::string_view what_key, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    add(what_key, e.what());
    return false;
  }
}

void EndWarnings::add(std::string_view what_key, std::string_view details) {
  // The cut counts bytes and may split a character: of a two-byte one starting at byte 300 only
  // the first byte is kept, which the loop pops, leaving 299.
  std::string cut(details.substr(0, kDetailsMax));
  while (!cut.empty() && !core::is_valid_utf8(cut)) cut.pop_back();
  std::string line = task_msg(what_key, {{"details", cut}});
  core::log_warning("{}: {}", run_, line);
  lines_.push_back(std::move(line));
}

std::string EndWarnings::sentence() const { return sentence_of(lines_); }

std::string EndWarnings::sentence_of(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  return " ⚠️ " + task_msg("Warning:") + " " + core::join(lines, "; ");
}

}  // namespace quorvane::jobs
