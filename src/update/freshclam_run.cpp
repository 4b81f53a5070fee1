#include "update/freshclam_run.h"

#include <array>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/utf8.h"
#include "platform/os_error.h"
#include "tools/tool_command.h"
#include "tools/tool_location.h"
#include "update/freshclam_conf.h"
#include "update/updater_outcome.h"

namespace brackwen {
namespace {

constexpr std::size_t kPipeBufferBytes = 8192;

// Reads `pipe` line by line (a line ends at a line feed, or at the end of the output) and hands
// each counting line to `take`. Stops at the end, at a read error, or before the first line
// that is not valid UTF-8; the pipe is closed when it returns.
template <typename Take>
void read_output_lines(OutputPipe pipe, Take&& take) {
  std::array<char, kPipeBufferBytes> buffer;
  std::string pending;
  const auto hand_on = [&](std::string_view raw) {
    if (!is_valid_utf8(raw)) return false;
    if (auto line = counting_output_line(raw)) take(std::move(*line));
    return true;
  };
  for (;;) {
    auto got = pipe.read(buffer);
    if (!got || *got == 0) break;
    pending.append(buffer.data(), *got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!hand_on(std::string_view(pending).substr(start, end - start))) return;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) hand_on(pending);
}

// Starts the updater, reads both of its output streams and classifies its end.
Result<UpdaterVerdict> run_updater(const std::filesystem::path& tool,
                                   const std::filesystem::path& data_home,
                                   const UpdateLineSink& sink) {
  const std::filesystem::path database_dir = data_home / "db" / "clamav";
  auto conf = write_freshclam_conf(data_home, database_dir);
  if (!conf) return fail(conf.error());

  ProcessCommand command;
  prepare_tool_command(command, tool);
  command.arguments = {"--config-file=" + conf->native(), "--stdout"};
  command.standard_output = ToPipe{};
  command.standard_error = ToPipe{};
  auto child = start_process(command);
  if (!child) return fail(child.error());

  std::string error_text;
  std::thread error_reader;
  try {
    error_reader = std::thread([&error_text, pipe = *child->take_standard_error()]() mutable {
      error_text = read_pipe_to_string(std::move(pipe));
    });
  } catch (const std::system_error& error) {
    (void)child->kill_tree();
    (void)child->wait();
    return fail(os_error(error.code().value()).wrap("reading the updater's error output"));
  }

  UpdaterOutput output;
  read_output_lines(*child->take_standard_output(), [&](std::string line) {
    sink(line);
    output.add_output_line(line);
  });
  auto status = child->wait();
  if (!status) (void)child->kill_tree();  // so the error output ends and its reader returns
  error_reader.join();
  if (!status) return fail(status.error());

  for (const std::string& line : counting_error_lines(error_text)) {
    sink(line);
    output.add_error_line(line);
  }
  return classify_updater_run(*status, output);
}

}  // namespace

std::string read_pipe_to_string(OutputPipe pipe) {
  std::string text;
  try {
    std::array<char, kPipeBufferBytes> buffer;
    for (;;) {
      auto got = pipe.read(buffer);
      if (!got || *got == 0) break;
      text.append(buffer.data(), *got);
    }
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (!is_valid_utf8(text)) return {};
  return text;
}

LastUpdate run_freshclam(const std::filesystem::path& data_home, const UpdateLineSink& sink) {
  const std::optional<ToolLocation> tool = find_tool("freshclam", "BRACKWEN_FRESHCLAM");
  Result<UpdaterVerdict> verdict =
      tool ? run_updater(tool->path, data_home, sink)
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
  (void)write_last_update(data_home, record);
  return record;
}

}  // namespace brackwen
