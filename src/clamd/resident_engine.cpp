#include "clamd/resident_engine.h"

#include <charconv>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "clamd/resident_client.h"
#include "clamd/resident_files.h"
#include "platform/confined_process.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/owned_folder.h"
#include "platform/process.h"
#include "tools/tool_command.h"
#include "tools/tool_location.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStartPollPeriod{250};
constexpr std::chrono::milliseconds kStopPollPeriod{200};
constexpr std::chrono::seconds kShutdownGrace{10};
constexpr std::size_t kMaxErrorLines = 3;

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string output_error_text(const std::filesystem::path& output) {
  auto text = read_data_file(output);
  if (!text || !is_valid_utf8(*text)) return {};
  std::string joined;
  for (const auto& line : engine_error_lines(*text)) {
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  return joined;
}

// Makes the run folder, or accepts it only as this user's own with mode 0700, and its
// temporary folder inside.
Status prepare_run_folder(const ResidentFiles& files) {
  if (auto made = make_user_only_folder(files.run_dir); !made) return made;
  std::error_code error;
  std::filesystem::create_directory(files.tmp, error);
  if (error) return fail(os_error(error.value()));
  return {};
}

Result<ChildProcess> spawn_daemon(const std::filesystem::path& engine_dir,
                                  const std::filesystem::path& database_dir,
                                  const ResidentFiles& files) {
  auto tool = find_tool("clamd", "BRACKWEN_CLAMD");
  if (!tool) {
    return fail(
        "ClamAV engine (clamd) not found in the app's engine folder; for the deep scan, install "
        "the package clamav-daemon (sudo apt-get install clamav-daemon)");
  }
  auto config = resident_config_text(database_dir, files);
  if (!config) return fail(config.error());
  if (auto prepared = prepare_run_folder(files); !prepared) return fail(prepared.error());
  std::error_code error;
  std::filesystem::create_directories(engine_dir, error);
  if (error) return fail(os_error(error.value()));
  if (auto written = write_file(files.config, *config); !written) return fail(written.error());
  remove_quietly(files.socket);
  if (auto emptied = write_file(files.output, ""); !emptied) return fail(emptied.error());

  ProcessCommand command;
  prepare_tool_command(command, tool->path);
  command.arguments = {"--config-file=" + files.config.native()};
  command.standard_output = ToFile{files.output};
  command.standard_error = ToFile{files.output};
  return start_confined_process(command, kClamdProfile);
}

// Whether process `pid` runs from this engine folder's configuration.
bool runs_our_config(uint32_t pid, const ResidentFiles& files) {
  auto arguments = process_command_line(pid);
  if (!arguments) return false;
  const std::string ours = "--config-file=" + files.config.native();
  for (const auto& argument : *arguments) {
    if (argument == ours) return true;
  }
  return false;
}

std::optional<uint32_t> parse_pid(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
  uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<std::string> engine_error_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < kMaxErrorLines) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("ERROR") != std::string_view::npos ||
        line.find("Error") != std::string_view::npos) {
      lines.emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<uint32_t> start_resident_engine(const std::filesystem::path& engine_dir,
                                       const std::filesystem::path& database_dir,
                                       std::chrono::seconds time_limit) {
  const ResidentFiles files = resident_files(engine_dir);
  if (resident_ping(files.socket)) return fail("the engine is already running");
  auto child = spawn_daemon(engine_dir, database_dir, files);
  if (!child) return fail(child.error());
  if (auto written = write_file(files.pid, std::to_string(child->pid())); !written) {
    return fail(written.error());
  }

  const auto started = Clock::now();
  for (;;) {
    if (Clock::now() - started >= time_limit) {
      (void)child->kill_tree();
      (void)child->wait();
      return fail("engine did not answer within {} s; see {}", time_limit.count(),
                  display(files.log));
    }
    if (resident_ping(files.socket)) return child->pid();
    auto exited = child->wait_for(std::chrono::milliseconds(0));
    if (exited && *exited) {
      remove_quietly(files.pid);
      return fail("engine exited ({}) while loading: {}", (*exited)->text(),
                  output_error_text(files.output));
    }
    std::this_thread::sleep_for(kStartPollPeriod);
  }
}

Status stop_resident_engine(const std::filesystem::path& engine_dir) {
  const ResidentFiles files = resident_files(engine_dir);
  const std::filesystem::path& socket = files.socket;
  if (resident_ping(socket)) {
    if (auto sent = send_resident_shutdown(socket); !sent) return sent;
  }
  if (auto pid_text = read_data_file(files.pid)) {
    const auto waited_from = Clock::now();
    while (resident_ping(socket) && Clock::now() - waited_from < kShutdownGrace) {
      std::this_thread::sleep_for(kStopPollPeriod);
    }
    const auto pid = parse_pid(*pid_text);
    if (pid && resident_ping(socket) && runs_our_config(*pid, files)) {
      (void)kill_process_tree(*pid);
    }
  }
  remove_quietly(files.pid);
  // Through a folder that is not the run folder itself (a link put in its place), the removal
  // would reach somewhere else.
  if (check_user_only_folder(files.run_dir)) remove_quietly(files.socket);
  return {};
}

}  // namespace brackwen
