/*
 * Runs clamd as a child process: a start writes its configuration, spawns it, records its pid and
 * then polls the socket until the daemon answers. The configuration path is also the daemon's
 * identity, since a recorded pid is acted on only while that process still has this path on its
 * command line. Stopping has two routes, one through the child handle, which can also collect the
 * process, and one through the pid file alone. Both send the shut-down request only after a ping
 * has been answered, and both remove the files last, once the process has been dealt with.
 */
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
// Stopping through the handle counts the request and its close wait within this grace. Stopping
// through the pid file starts the grace only after the request has returned, so there the two
// waits add up, to about 5 + 10 s.
constexpr std::chrono::seconds kShutdownGrace{10};
constexpr std::chrono::seconds kShutdownCloseWait{5};
constexpr std::size_t kMaxErrorLines = 3;

// Drops the error, so a file that is missing or cannot be removed does not change the caller's
// outcome. A symbolic link is itself removed, not its target.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Removes the pid file, and the run folder with everything in it while it is still this user's
// own: through a folder that is not the run folder itself (a link put in its place), the
// removal would reach somewhere else.
void remove_daemon_files(const ResidentFiles& files) {
  remove_quietly(files.pid);
  if (!check_user_only_folder(files.run_dir)) return;
  std::error_code ignored;
  // The engine folder's record still names the folder after this; the next start finds it gone and
  // makes a fresh one.
  std::filesystem::remove_all(files.run_dir, ignored);
}

// Gives an empty text when the output cannot be read or is not valid UTF-8, so the caller's
// message then ends after its colon.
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

Result<ChildProcess> spawn_daemon(const std::filesystem::path& database_dir,
                                  const ResidentFiles& files,
                                  const std::filesystem::path& program) {
  // Built before anything is written, so a path that is refused leaves the earlier configuration
  // as it was.
  auto config = resident_config_text(database_dir, files);
  if (!config) return fail(config.error());
  std::error_code error;
  std::filesystem::create_directory(files.tmp, error);
  if (error) return fail(os_error(error.value()));
  if (auto written = write_file(files.config, *config); !written) return fail(written.error());
  // A socket file left by an earlier run would make binding to the same path fail.
  remove_quietly(files.socket);
  // Emptied so that error lines of an earlier run in a reused folder are not reported as the
  // reason this start failed.
  if (auto emptied = write_file(files.output, ""); !emptied) return fail(emptied.error());

  ProcessCommand command;
  prepare_tool_command(command, program);
  command.arguments = {"--config-file=" + files.config.native()};
  command.standard_output = ToFile{files.output};
  command.standard_error = ToFile{files.output};
  return start_confined_process(command, kClamdProfile);
}

// Whether process `pid` runs from the configuration `config`.
bool runs_config(uint32_t pid, const std::filesystem::path& config) {
  auto arguments = process_command_line(pid);
  if (!arguments) return false;
  // Must stay the same text as the argument spawn_daemon() passes: the comparison is of whole
  // strings, so another spelling of the same engine folder does not match. A command line that
  // cannot be read counts as no match, and nothing is killed.
  const std::string ours = "--config-file=" + config.native();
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
  // The number must fill the whole trimmed text: " 4321\n" gives 4321, while "43 21", "-5" and
  // 4294967296 (too large for 32 bits) give none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

// Ends the process that the pid file `files.pid` names when it runs `files.config` (a pid may
// have been reused): at once, or when `wait` after it has had kShutdownGrace to exit.
void end_recorded_daemon(const ResidentFiles& files, bool wait) {
  auto pid_text = read_data_file(files.pid);
  if (!pid_text) return;
  const auto pid = parse_pid(*pid_text);
  if (!pid) return;
  const auto waited_from = Clock::now();
  // The command line is read anew each round, so the wait ends as soon as the process is gone or
  // its pid belongs to another program.
  while (wait && runs_config(*pid, files.config) && Clock::now() - waited_from < kShutdownGrace) {
    std::this_thread::sleep_for(kStopPollPeriod);
  }
  if (runs_config(*pid, files.config))
    ignore_error(kill_process_tree(*pid), "a daemon that ended meanwhile needs no end");
}

// Ends a child that is being started and collects it.
void end_child(ChildProcess& child) {
  // The kill comes first because the wait has no time limit and would last as long as the daemon
  // lives.
  ignore_error(child.kill_tree(), "the start's own failure is the one to tell");
  ignore_error(child.wait(), "the start's own failure is the one to tell");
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

Result<ResidentDaemon> start_resident_engine(const std::filesystem::path& engine_dir,
                                             const std::filesystem::path& database_dir,
                                             std::span<const std::filesystem::path> tool_dirs,
                                             std::chrono::seconds time_limit,
                                             const std::atomic<bool>* cancel) {
  // Without a usable run folder there is no socket to ask, so a daemon named by the pid file is
  // then ended below even if it is still working.
  if (auto current = current_resident_files(engine_dir);
      current && resident_ping(current->socket)) {
    return fail("the engine is already running");
  }
  // Nothing answers: a daemon that an earlier run left, stopped or stuck, goes first.
  end_recorded_daemon(resident_files(engine_dir, {}), /*wait=*/false);
  auto tool = find_tool("clamd", "BRACKWEN_CLAMD", tool_dirs);
  if (!tool) {
    return fail(
        "ClamAV engine (clamd) not found in the app's engine folder; for the deep scan, install "
        "the package clamav-daemon (sudo apt-get install clamav-daemon)");
  }
  auto files = prepare_resident_files(engine_dir);
  if (!files) return fail(files.error());
  auto child = spawn_daemon(database_dir, *files, tool->path);
  if (!child) return fail(child.error());
  // Without this record a later run could not find the daemon, so a daemon that cannot be recorded
  // is not kept.
  if (auto written = write_file(files->pid, std::to_string(child->pid())); !written) {
    end_child(*child);
    return fail(written.error());
  }

  const auto started = Clock::now();
  for (;;) {
    // Checked before the first ping, so a limit of 0 s fails at once. The run folder stays,
    // because the message points to the log in it; a cancelled start removes it.
    if (Clock::now() - started >= time_limit) {
      end_child(*child);
      return fail("engine did not answer within {} s; see {}", time_limit.count(),
                  display(files->log));
    }
    if (cancel != nullptr && cancel->load()) {
      end_child(*child);
      remove_daemon_files(*files);
      return fail("cancelled");
    }
    if (resident_ping(files->socket)) {
      return ResidentDaemon{.child = *std::move(child), .files = *std::move(files)};
    }
    // A wait of 0 ms only looks. The outer test is for a wait that failed, the inner one for an
    // exit status; a failed wait counts as still running and is left to the time limit.
    auto exited = child->wait_for(std::chrono::milliseconds(0));
    if (exited && *exited) {
      remove_quietly(files->pid);
      return fail("engine exited ({}) while loading: {}", (*exited)->text(),
                  output_error_text(files->output));
    }
    std::this_thread::sleep_for(kStartPollPeriod);
  }
}

void stop_resident_engine(ResidentDaemon& daemon) {
  const auto began = Clock::now();
  // A daemon that does not answer (stopped, or stuck) would not hear the request either.
  if (resident_ping(daemon.files.socket) &&
      resident_shutdown(daemon.files.socket, kShutdownCloseWait)) {
    // What the ping and the request took is subtracted: after 4 s, 6 s are left. The result can be
    // negative, hence the floor of zero below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownGrace -
                                                                            (Clock::now() - began));
    ignore_error(daemon.child.wait_for(std::max(left, std::chrono::milliseconds(0))),
                 "a daemon still running is ended below");
  }
  // Ends it unless it has exited, and collects it either way (SIGKILL ends a stopped one too).
  end_child(daemon.child);
  remove_daemon_files(daemon.files);
}

Status stop_resident_engine(const std::filesystem::path& engine_dir) {
  const std::optional<ResidentFiles> current = current_resident_files(engine_dir);
  bool asked = false;
  if (current && resident_ping(current->socket)) {
    // Returns before the process is touched, so the pid file is still there for another attempt.
    if (auto sent = resident_shutdown(current->socket, kShutdownCloseWait); !sent) return sent;
    asked = true;
  }
  // With no usable run folder only the configuration and pid paths mean anything here, which is
  // why the clean-up below then removes the pid file alone.
  const ResidentFiles files = current.value_or(resident_files(engine_dir, {}));
  end_recorded_daemon(files, /*wait=*/asked);
  if (current) {
    remove_daemon_files(*current);
  } else {
    remove_quietly(files.pid);
  }
  return {};
}

}  // namespace brackwen
