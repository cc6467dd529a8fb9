#include "pipelines/migration_progress.hpp"

#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "jobs/task_status.hpp"

namespace quorvane::pipelines {

std::string cut_code_points(const std::string& text, std::size_t max) {
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < max) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = text.size() - i;
    i += len;
    ++count;
  }
  return text.substr(0, i);
}

int relay_progress(std::optional<double> percent, int floor) {
  double p = percent.value_or(0.0);
  if (!std::isfinite(p)) p = p > 0 ? 99 : floor;
  long long whole = p >= 1e9 ? 1000000000LL : p <= -1e9 ? -1000000000LL : static_cast<long long>(std::trunc(p));
  if (whole < floor) whole = floor;
  if (whole > 99) whole = 99;
  return static_cast<int>(whole);
}

void relay_table_progress(std::optional<double> percent, const std::string& message, int floor) {
  core::json values = {{"progress", relay_progress(percent, floor)}};
  if (message.empty()) {
    jobs::task_status().update(values);
    return;
  }
  values["message"] = message;
  jobs::task_status().update_and_log(values, cut_code_points(message));
}

void cross_progress(std::optional<double> percent, const std::string& message) {
  relay_table_progress(percent, message, 30);
}

void copy_progress(std::optional<double> percent, const std::string& message) {
  relay_table_progress(percent, message, 0);
}

void import_progress(std::optional<double>, const std::string& message) {
  if (message.empty()) return;
  jobs::task_status().append_log(cut_code_points(message));
}

std::string comma_grouped(long long n) {
  const bool negative = n < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

}  // namespace quorvane::pipelines
