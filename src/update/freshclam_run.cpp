#include "update/freshclam_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/data_folder.h"
#include "base/utf8.h"
#include "platform/confined_process.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "tools/tool_command.h"
#include "tools/tool_location.h"
#include "update/freshclam_conf.h"
#include "update/line_log.h"
#include "update/updater_outcome.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kPipeBufferBytes = 8192;
// How long an updater ended at its time limit is waited for before it is left to the
// background reaper.
constexpr milliseconds kStoppedUpdaterWait{10'000};

milliseconds time_left(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// Reads `pipe` until its end, a read error or `deadline`, and hands `take` each line: the bytes
// up to a line feed (and a last line without one), without the line feed and a carriage return
// right before it. Of a longer line only its first kLogLineBytes + 1 bytes are handed on (all
// that kept_line_part() looks at); the rest is read and dropped, so a line without end holds no
// more memory than that. `take` returns false to stop reading. Returns false when the deadline
// came first.
template <typename Take>
bool read_lines(OutputPipe& pipe, Clock::time_point deadline, Take&& take) {
  constexpr std::size_t kLineCapacity = kLogLineBytes + 1;
  std::array<char, kPipeBufferBytes> buffer;
  std::string line;
  bool line_cut = false;  // bytes of the current line were dropped
  const auto hand_on = [&] {
    if (!line_cut && line.ends_with('\r')) line.pop_back();
    const bool more = take(std::string_view(line));
    line.clear();
    line_cut = false;
    return more;
  };
  for (;;) {
    // Checked before each read: an updater that writes without pause never lets a read wait.
    if (Clock::now() >= deadline) return false;
    auto got = pipe.read_within(buffer, time_left(deadline));
    if (!got) return true;    // a read error ends the reading
    if (!*got) return false;  // the deadline came
    if (**got == 0) break;    // the end of the output
    std::string_view chunk(buffer.data(), **got);
    for (;;) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      const std::size_t room = kLineCapacity - line.size();
      line.append(piece.substr(0, room));
      line_cut = line_cut || piece.size() > room;
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!hand_on()) return true;
    }
  }
  if (!line.empty()) (void)hand_on();
  return true;
}

// What the error-output thread leaves: the kept lines, and whether the deadline cut it short.
struct ErrorReading {
  ErrorOutput output;
  bool timed_out = false;
};

// Reads the error output to its end (or `deadline`) and closes it. Error output that is not
// valid UTF-8, as far as its lines are kept, contributes no lines; it is still read to its end,
// so the updater never blocks on a full pipe.
ErrorReading read_error_output(OutputPipe pipe, Clock::time_point deadline) {
  ErrorReading reading;
  bool valid = true;
  reading.timed_out = !read_lines(pipe, deadline, [&](std::string_view raw) {
    if (!valid) return true;
    const std::optional<std::string_view> kept = kept_line_part(raw);
    if (!kept) {
      valid = false;
      reading.output = {};
    } else if (auto line = counting_error_line(*kept)) {
      reading.output.add(*line);
    }
    return true;
  });
  return reading;
}

// Starts the updater, reads both of its output streams and classifies its end; ends its whole
// process group when it is still running at `time_limit`.
Result<UpdaterVerdict> run_updater(const std::filesystem::path& tool,
                                   const std::filesystem::path& data_home,
                                   const UpdateLineSink& sink, std::chrono::seconds time_limit) {
  const std::filesystem::path database_dir = DataFolder(data_home).databases();
  auto conf = write_freshclam_conf(data_home, database_dir);
  if (!conf) return fail(conf.error());

  ProcessCommand command;
  prepare_tool_command(command, tool);
  command.arguments = {"--config-file=" + conf->native(), "--stdout"};
  command.standard_output = ToPipe{};
  command.standard_error = ToPipe{};
  const Clock::time_point deadline = Clock::now() + time_limit;
  auto child = start_confined_process(command, kFreshclamProfile);
  if (!child) return fail(child.error());

  ErrorReading errors;
  std::thread error_reader;
  try {
    error_reader = std::thread([&errors, deadline, pipe = *child->take_standard_error()]() mutable {
      errors = read_error_output(std::move(pipe), deadline);
    });
  } catch (const std::system_error& error) {
    ignore_error(child->kill_tree(), "the failure to start the reader is the one to tell");
    ignore_error(child->wait(), "the failure to start the reader is the one to tell");
    return fail(os_error(error.code().value()).wrap("reading the updater's error output"));
  }

  UpdaterOutput output;
  bool in_time = true;
  {
    // Reading stops at the first line that is not valid UTF-8; the pipe is closed with it.
    OutputPipe standard_output = *child->take_standard_output();
    in_time = read_lines(standard_output, deadline, [&](std::string_view raw) {
      const std::optional<std::string_view> kept = kept_line_part(raw);
      if (!kept) return false;
      if (auto line = counting_output_line(*kept)) {
        sink(*line);
        output.add_output_line(*line);
      }
      return true;
    });
  }
  // Ending the group ends every writer of the error output, so its reader returns.
  if (!in_time) ignore_error(child->kill_tree(), "the wait below tells how the updater ended");
  error_reader.join();
  in_time = in_time && !errors.timed_out;

  // Past the time limit the group is ended before the child is reaped, so that the group's id
  // cannot have been given to another process meanwhile.
  std::optional<ExitStatus> status;
  if (in_time) {
    auto waited = child->wait_for(time_left(deadline));
    if (!waited) {
      ignore_error(child->kill_tree(), "the failed wait is the one to tell");
      return fail(waited.error());
    }
    status = *waited;
  }
  if (!status) {
    ignore_error(child->kill_tree(), "the time limit is the failure to tell");
    ignore_error(child->wait_for(kStoppedUpdaterWait), "the time limit is the failure to tell");
  }

  output.errors = std::move(errors.output);
  if (const uint64_t left_out = output.errors.recent.left_out(); left_out > 0) {
    sink(fmt::format("{} earlier lines of the updater's error output left out", left_out));
  }
  for (const std::string& line : output.errors.recent.lines()) sink(line);
  if (!status) {
    return UpdaterVerdict{
        UpdateOutcome::kFailed,
        fmt::format("the updater took longer than {} s and was stopped", time_limit.count())};
  }
  return classify_updater_run(*status, output);
}

}  // namespace

LastUpdate run_freshclam(const std::filesystem::path& data_home,
                         std::span<const std::filesystem::path> tool_dirs,
                         const UpdateLineSink& sink, std::chrono::seconds time_limit) {
  const std::optional<ToolLocation> tool = find_tool("freshclam", "BRACKWEN_FRESHCLAM", tool_dirs);
  Result<UpdaterVerdict> verdict =
      tool ? run_updater(tool->path, data_home, sink, time_limit)
           : fail("the signature updater (freshclam) was not found in the app");
  LastUpdate record;
  record.finished_unix = unix_now();
  if (verdict) {
    record.outcome = verdict->outcome;
    record.summary = std::move(verdict->summary);
  } else {
    record.outcome = UpdateOutcome::kFailed;
    record.summary = verdict.error().full_text();
  }
  if (tool) {
    record.tool = display(tool->path);
    record.tool_source = tool->source;
  }
  if (Status recorded = write_last_update(data_home, record); !recorded) {
    sink(fmt::format("the update could not be recorded in {}: {}",
                     display(last_update_path(data_home)), recorded.error().full_text()));
  }
  return record;
}

}  // namespace brackwen
