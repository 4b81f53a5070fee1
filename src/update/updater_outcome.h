// Reading the ClamAV updater's output and classifying a finished run.
//
// The updater's exit code and a few substrings of its output decide the outcome: a code above 1
// (or an end by a signal) is "failed", with the output's ERROR and WARNING lines; otherwise a
// line holding " updated (" means "updated", and exit code 1 or a line holding "is up-to-date"
// without one means "up-to-date". Plain values and pure functions; thread-compatible.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "update/last_update.h"
#include "update/line_log.h"

namespace brackwen {

// How many standard-output lines the tail keeps.
inline constexpr std::size_t kUpdaterTailLines = 12;

// How long the list of ERROR and WARNING lines in a failure's summary may grow, in bytes (the
// lines joined with line feeds), so that a flood of such lines cannot swell last-update.json.
inline constexpr std::size_t kProblemListBytes = 16 * 1024;

// Lines that hold "ERROR" or "WARNING" (case-sensitive substrings), in the order offered, as
// many as fit: a line is taken while the list joined with line feeds stays within
// kProblemListBytes; from the first line that does not fit on, none is taken.
class ProblemLines {
 public:
  void offer(std::string_view line);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;  // of the lines joined with line feeds
  bool full_ = false;
};

// What a run keeps of the updater's error output: the most recent lines, for the log and the
// summary of a success, and its ERROR and WARNING lines from the first on, as many as fit, for
// the summary of a failure.
struct ErrorOutput {
  LineLog recent;
  ProblemLines problems;

  void add(std::string_view line) {
    recent.add(line);
    problems.offer(line);
  }
};

// What the classification looks at. Its size is bounded whatever the updater writes.
struct UpdaterOutput {
  bool any_updated = false;             // a standard-output line held " updated ("
  bool any_up_to_date = false;          // a standard-output line held "is up-to-date"
  std::deque<std::string> output_tail;  // the last kUpdaterTailLines standard-output lines
  ErrorOutput errors;

  // Notes a standard-output line and adds it to the tail, dropping the tail's oldest line past
  // kUpdaterTailLines.
  void add_output_line(std::string_view line);
  void add_error_line(std::string_view line) { errors.add(line); }
};

// A standard-output line as the log shows it: without its trailing white space; none when
// nothing is left. `raw` is one line without its line feed (a carriage return before it may
// remain).
std::optional<std::string_view> counting_output_line(std::string_view raw);

// An error-output line as the log shows it: untrimmed; none when it is only white space. `raw`
// is one line without its line feed and a carriage return before it.
std::optional<std::string_view> counting_error_line(std::string_view raw);

struct UpdaterVerdict {
  UpdateOutcome outcome = UpdateOutcome::kFailed;
  std::string summary;

  bool operator==(const UpdaterVerdict&) const = default;
};

// The outcome of a run that ended with `status`. A failure's summary is "updater exited with
// {status}" followed, when there are any, by ":" and the ERROR and WARNING lines of the output
// tail and then of the error output, as many as fit (ProblemLines), each on a line of its own
// ({status}
// is "exit code: N" or "signal: N"). Otherwise the summary is the last four lines of the output
// tail followed by the recent error-output lines, joined with line feeds.
UpdaterVerdict classify_updater_run(const ExitStatus& status, const UpdaterOutput& output);

}  // namespace brackwen
