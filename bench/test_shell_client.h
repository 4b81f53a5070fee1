// Talking to a running brackwen-test-shell from a benchmark: its port, one command, the memory
// figures of its process, and a whole start-up update watched from outside.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "platform/tcp.h"

namespace brackwen::bench {

// The test shell a benchmark runs: the one its first argument names, or else the one built beside
// the benchmark.
inline std::filesystem::path test_shell_program(int argc, char** argv) {
  if (argc > 1) return argv[1];
  return std::filesystem::canonical("/proc/self/exe").parent_path() / "brackwen-test-shell";
}

// A "Key:" figure of /proc/PID/status (VmHWM, VmRSS, RssAnon, ...) in MiB; 0 when it cannot be
// read.
inline double status_mib(uint32_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

// The body of one POST to /invoke/`command` with the JSON `arguments`, or none when the shell did
// not answer.
inline std::optional<std::string> invoke(uint16_t port, std::string_view command,
                                         std::string_view arguments = "{}") {
  using namespace std::chrono_literals;
  auto connection = connect_loopback(port, 5s);
  if (!connection) return std::nullopt;
  const std::string request = fmt::format(
      "POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      command, port, arguments.size(), arguments);
  if (!connection->send_all(request)) return std::nullopt;
  std::string raw;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto got = connection->receive_within(buffer, 120s);
    if (!got || !*got || **got == 0) break;
    raw.append(buffer.data(), **got);
  }
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  return raw.substr(head_end + 4);
}

// The port from the shell's first line, "listening on http://127.0.0.1:PORT/".
inline std::optional<uint16_t> read_port(OutputPipe& out) {
  using namespace std::chrono_literals;
  std::string line;
  std::array<char, 1> c;
  while (line.find('\n') == std::string::npos) {
    auto got = out.read_within(c, 20s);
    if (!got || !*got || **got == 0) return std::nullopt;
    line += c[0];
  }
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

// A test shell started by a benchmark: the child, its output (kept open: a line written to a
// closed pipe would end it) and the port it listens on.
struct RunningShell {
  ChildProcess child;
  OutputPipe out;
  uint16_t port = 0;
};

// Starts `shell` with "--port 0", then `arguments`, and `environment`, and reads its port.
// None, with the reason on standard error, when it cannot be started or says no port.
inline std::optional<RunningShell> start_shell(
    const std::filesystem::path& shell, std::vector<std::string> arguments,
    std::vector<std::pair<std::string, std::string>> environment) {
  arguments.insert(arguments.begin(), {"--port", "0"});
  auto child = start_process({.program = shell,
                              .arguments = std::move(arguments),
                              .environment = std::move(environment),
                              .standard_output = ToPipe{}});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().full_text().c_str());
    return std::nullopt;
  }
  OutputPipe out = *child->take_standard_output();
  const std::optional<uint16_t> port = read_port(out);
  if (!port) {
    std::fprintf(stderr, "the shell said no port\n");
    ignore_error(child->kill_tree(), "the shell may have ended already");
    ignore_error(child->wait(), "only collected");
    return std::nullopt;
  }
  return RunningShell{.child = std::move(*child), .out = std::move(out), .port = *port};
}

// What the start-up update of a test shell did, seen from outside.
struct StartupUpdate {
  bool finished = false;           // the job ended within the time allowed
  double seconds = 0;              // from the shell's start to the end of the job
  double peak_mib = 0;             // the shell's peak resident memory (VmHWM)
  double rss_after_mib = 0;        // its resident memory after the job
  std::size_t largest_answer = 0;  // bytes of the largest update_status answer
  Json last_status;                // the last update_status answer that parsed
};

// Starts `shell` as start_shell() does (BRACKWEN_HOME among `environment`), polls
// update_status every 500 ms, as the page does, until the start-up update has ended (its log
// has lines and it no longer runs) or `limit` has passed, and ends the shell. None when the
// shell cannot be started.
inline std::optional<StartupUpdate> run_startup_update(
    const std::filesystem::path& shell, std::vector<std::string> arguments,
    std::vector<std::pair<std::string, std::string>> environment, std::chrono::minutes limit) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::optional<RunningShell> running =
      start_shell(shell, std::move(arguments), std::move(environment));
  if (!running) return std::nullopt;
  StartupUpdate update;
  while (Clock::now() - started < limit) {
    if (const std::optional<std::string> body = invoke(running->port, "update_status")) {
      update.largest_answer = std::max(update.largest_answer, body->size());
      auto status = parse_json(*body);
      if (status && status->is_object()) {
        update.last_status = std::move(*status);
        // The start-up update writes its rules line last; until then the job may not have begun.
        if (update.last_status["running"] == false && update.last_status["lines"].size() > 0) {
          update.finished = true;
          break;
        }
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  update.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  update.peak_mib = status_mib(running->child.pid(), "VmHWM:");
  update.rss_after_mib = status_mib(running->child.pid(), "VmRSS:");
  ignore_error(running->child.kill_tree(), "the shell may have ended already");
  ignore_error(running->child.wait(), "only collected");
  return update;
}

}  // namespace brackwen::bench
