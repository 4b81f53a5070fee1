#include "update/updater_outcome.h"

#include <fmt/format.h>

#include <algorithm>

#include "hashdb/text_trim.h"

namespace brackwen {
namespace {

bool any_line_holds(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [part](const std::string& line) {
    return line.find(part) != std::string::npos;
  });
}

std::string failure_summary(const ExitStatus& status, const std::vector<std::string>& tail) {
  std::vector<std::string_view> problems;
  for (const std::string& line : tail) {
    if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos) {
      problems.push_back(line);
    }
  }
  std::string summary = "updater exited with " + status.text();
  if (!problems.empty()) summary += fmt::format(": {}", fmt::join(problems, " | "));
  return summary;
}

}  // namespace

void UpdaterOutput::add_output_line(const std::string& line) {
  lines.push_back(line);
  tail.push_back(line);
  if (tail.size() > kUpdaterTailLines) tail.erase(tail.begin());
}

void UpdaterOutput::add_error_line(const std::string& line) { tail.push_back(line); }

std::optional<std::string> counting_output_line(std::string_view raw) {
  const std::string_view kept = trim_trailing_white_space(raw);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::vector<std::string> counting_error_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_white_space(line).empty()) lines.emplace_back(line);
  }
  return lines;
}

UpdaterVerdict classify_updater_run(const ExitStatus& status, const UpdaterOutput& output) {
  if (status.signaled || status.code > 1) {
    return {UpdateOutcome::kFailed, failure_summary(status, output.tail)};
  }
  const bool up_to_date = !any_line_holds(output.lines, " updated (") &&
                          (status.code == 1 || any_line_holds(output.lines, "is up-to-date"));
  const std::size_t shown = std::min<std::size_t>(output.tail.size(), 4);
  return {up_to_date ? UpdateOutcome::kUpToDate : UpdateOutcome::kUpdated,
          fmt::format("{}", fmt::join(output.tail.end() - shown, output.tail.end(), "\n"))};
}

}  // namespace brackwen
