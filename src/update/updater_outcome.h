// Reading the ClamAV updater's output and classifying a finished run.
//
// The updater's exit code and a few substrings of its output decide the outcome: a code above 1
// (or an end by a signal) is "failed", with the tail's ERROR and WARNING lines; otherwise a
// line holding " updated (" means "updated", and exit code 1 or a line holding "is up-to-date"
// without one means "up-to-date". Plain values and pure functions; thread-compatible.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "update/last_update.h"

namespace brackwen {

// How many standard-output lines the tail keeps.
inline constexpr std::size_t kUpdaterTailLines = 12;

// What the classification looks at.
struct UpdaterOutput {
  std::vector<std::string> lines;  // every counting standard-output line, in order
  // The last kUpdaterTailLines standard-output lines, followed by every error-output line.
  std::vector<std::string> tail;

  // Adds a standard-output line to `lines` and to `tail`, dropping the tail's oldest line past
  // kUpdaterTailLines.
  void add_output_line(const std::string& line);
  // Adds an error-output line to `tail` only, with no limit.
  void add_error_line(const std::string& line);
};

// A standard-output line as the log shows it: without its trailing white space; none when
// nothing is left. `raw` is one line without its line feed (a carriage return before it may
// remain).
std::optional<std::string> counting_output_line(std::string_view raw);

// The counting lines of the error output: split at line feeds, a carriage return before a line
// feed removed, lines that are only white space left out, the others kept untrimmed.
std::vector<std::string> counting_error_lines(std::string_view text);

struct UpdaterVerdict {
  UpdateOutcome outcome = UpdateOutcome::kFailed;
  std::string summary;

  bool operator==(const UpdaterVerdict&) const = default;
};

// The outcome of a run that ended with `status`. A failure's summary is "updater exited with
// {status}" followed, when the tail has any, by ": " and its lines holding "ERROR" or "WARNING"
// joined with " | " ({status} is "exit code: N" or "signal: N"). Otherwise the summary is the
// tail's last four lines joined with line feeds.
UpdaterVerdict classify_updater_run(const ExitStatus& status, const UpdaterOutput& output);

}  // namespace brackwen
