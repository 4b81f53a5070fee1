#include "update/updater_outcome.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace brackwen {
namespace {

// One problem line under another, as freshclam wrote them.
constexpr std::string_view kProblemSeparator = "\n";

bool holds(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

std::string failure_summary(const ExitStatus& status, const UpdaterOutput& output) {
  ProblemLines problems;
  for (const std::string& line : output.output_tail) problems.offer(line);
  for (const std::string& line : output.errors.problems.lines()) problems.offer(line);
  std::string summary = "updater exited with " + status.text();
  if (!problems.lines().empty()) {
    summary += fmt::format(":\n{}", fmt::join(problems.lines(), kProblemSeparator));
  }
  return summary;
}

// The last four lines of the output tail followed by the recent error-output lines.
std::string success_summary(const UpdaterOutput& output) {
  std::vector<std::string_view> tail(output.output_tail.begin(), output.output_tail.end());
  const auto& errors = output.errors.recent.lines();
  tail.insert(tail.end(), errors.end() - std::min<std::size_t>(errors.size(), 4), errors.end());
  const std::size_t shown = std::min<std::size_t>(tail.size(), 4);
  return fmt::format("{}", fmt::join(tail.end() - shown, tail.end(), "\n"));
}

}  // namespace

void ProblemLines::offer(std::string_view line) {
  if (full_ || (!holds(line, "ERROR") && !holds(line, "WARNING"))) return;
  const std::size_t grown = bytes_ + (lines_.empty() ? 0 : kProblemSeparator.size()) + line.size();
  if (grown > kProblemListBytes) {
    full_ = true;
    return;
  }
  lines_.emplace_back(line);
  bytes_ = grown;
}

void UpdaterOutput::add_output_line(std::string_view line) {
  any_updated = any_updated || holds(line, " updated (");
  any_up_to_date = any_up_to_date || holds(line, "is up-to-date");
  output_tail.emplace_back(line);
  if (output_tail.size() > kUpdaterTailLines) output_tail.pop_front();
}

std::optional<std::string_view> counting_output_line(std::string_view raw) {
  const std::string_view kept = trim_unicode_space_end(raw);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string_view> counting_error_line(std::string_view raw) {
  if (trim_unicode_space(raw).empty()) return std::nullopt;
  return raw;
}

UpdaterVerdict classify_updater_run(const ExitStatus& status, const UpdaterOutput& output) {
  if (status.signaled || status.code > 1) {
    return {UpdateOutcome::kFailed, failure_summary(status, output)};
  }
  const bool up_to_date = !output.any_updated && (status.code == 1 || output.any_up_to_date);
  return {up_to_date ? UpdateOutcome::kUpToDate : UpdateOutcome::kUpdated, success_summary(output)};
}

}  // namespace brackwen
