#include "update/line_log.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace brackwen {

std::optional<std::string_view> kept_line_part(std::string_view raw) {
  const std::string_view kept = truncate_utf8(raw, kLogLineBytes);
  // A character is at most four bytes: a cut of valid text moves back at most three.
  if (kept.size() + 3 < std::min(raw.size(), kLogLineBytes)) return std::nullopt;
  if (!is_valid_utf8(kept)) return std::nullopt;
  return kept;
}

void LineLog::add(std::string_view line) {
  lines_.emplace_back(truncate_utf8(line, kLogLineBytes));
  if (lines_.size() > kLogLines) {
    lines_.pop_front();
    ++left_out_;
  }
}

void LineLog::clear() {
  lines_.clear();
  left_out_ = 0;
}

std::vector<std::string> LineLog::shown() const {
  std::vector<std::string> shown;
  shown.reserve(lines_.size() + 1);
  if (left_out_ > 0) shown.push_back(fmt::format("{} earlier lines left out", left_out_));
  shown.insert(shown.end(), lines_.begin(), lines_.end());
  return shown;
}

}  // namespace brackwen
