// Talking to a running brackwen-test-shell from a benchmark: its port, one command, and the
// memory figures of its process.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/tcp.h"

namespace brackwen::bench {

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

}  // namespace brackwen::bench
