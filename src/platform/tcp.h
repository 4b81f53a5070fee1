// TCP client connections to the loopback address, and who listens on a loopback port.
//
// A TcpConnection owns its socket and closes it on destruction; it is move-only and
// thread-compatible. Every wait is bounded by a time-out the caller gives, so a silent peer
// never blocks a thread for longer than the caller chose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/descriptor.h"

namespace brackwen {

class TcpConnection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}

  // Sends all of `bytes`. Fails with the system's error (a peer that has gone: EPIPE; no
  // signal is raised).
  Status send_all(std::string_view bytes);

  // Waits at most `timeout` for bytes and reads up to `buffer.size()` of them. Returns how many
  // were read, 0 when the peer has closed the connection, none when nothing arrived in time.
  // Fails with the system's error of the read.
  Result<std::optional<std::size_t>> receive_within(std::span<char> buffer,
                                                    std::chrono::milliseconds timeout);

 private:
  Descriptor fd_;
};

// One socket that listens for the TCP connections made to 127.0.0.1:`port`: one bound to
// 127.0.0.1, or to every address of IPv4 or of IPv6.
struct PortListener {
  // The processes that hold it; empty when none can be seen (another user's processes, which
  // this process may not look into).
  std::vector<uint32_t> owners;
};

// Every socket that listens for connections to 127.0.0.1:`port`, with the processes holding it
// (on Linux, from the system's socket tables and the open descriptors of each process). Fails
// with the system's error when the IPv4 socket table cannot be read.
Result<std::vector<PortListener>> loopback_port_listeners(uint16_t port);

// Connects to 127.0.0.1:`port`, waiting at most `timeout`. Fails with the system's error:
// "Connection refused (os error 111)" when nothing listens, ETIMEDOUT's text after the time-out.
Result<TcpConnection> connect_loopback(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace brackwen
