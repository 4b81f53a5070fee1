// A bounded log of text lines: the update job's log, and what a run keeps of the updater's
// error output.
//
// The updater is a program outside ours, and a broken one can write without end: hundreds of
// thousands of lines, or one line of many megabytes. A LineLog keeps only the most recent lines,
// each cut to kLogLineBytes, and counts the lines it left out, so its size stays bounded
// whatever the updater writes: at most kLogLines lines of kLogLineBytes each, about 8 MiB.
//
// A LineLog is a plain value; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen {

// How many recent lines a log keeps. A real updater run writes a few dozen.
inline constexpr std::size_t kLogLines = 2000;

// How long a kept line may be, in bytes. A real updater line is shorter than 200 bytes.
inline constexpr std::size_t kLogLineBytes = 4096;

// The part of the line `raw` (UTF-8, without its line ending) that a log keeps: all of it when
// it is at most kLogLineBytes long, else its longest prefix of at most kLogLineBytes bytes that
// does not end inside a character. Of a longer line only its first kLogLineBytes + 1 bytes need
// be given. None when the kept part is not valid UTF-8; the bytes past it are not looked at.
std::optional<std::string_view> kept_line_part(std::string_view raw);

class LineLog {
 public:
  // Appends `line` (valid UTF-8), cut as kept_line_part() cuts it; past kLogLines the oldest
  // line is left out and counted.
  void add(std::string_view line);

  // Empties the log and its count of lines left out.
  void clear();

  bool empty() const { return lines_.empty() && left_out_ == 0; }
  const std::deque<std::string>& lines() const { return lines_; }
  uint64_t left_out() const { return left_out_; }

  // The log as the update status shows it: when lines were left out, first the line
  // "{n} earlier lines left out", then the kept lines in order.
  std::vector<std::string> shown() const;

 private:
  std::deque<std::string> lines_;
  uint64_t left_out_ = 0;
};

}  // namespace brackwen
