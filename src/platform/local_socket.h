// Client connections to a local stream socket: a socket in the file system, named by its path
// (on Linux a Unix-domain socket), which only processes on this machine can reach, and only those
// that may enter every folder of the path and write to the socket file.
//
// A LocalConnection owns its socket and closes it on destruction; it is move-only and
// thread-compatible. Every wait is bounded by a time-out the caller gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/descriptor.h"

namespace brackwen {

// The longest path a local socket may have, in bytes (a socket address holds 108 bytes, the
// last of them the terminating NUL).
inline constexpr std::size_t kMaxLocalSocketPathBytes = 107;

class LocalConnection {
 public:
  explicit LocalConnection(int fd) : fd_(fd) {}

  // Sends all of `bytes`. Fails with the system's error (a peer that has gone: EPIPE; no
  // signal is raised).
  Status send_all(std::string_view bytes);

  // Waits at most `timeout` for bytes and reads up to `buffer.size()` of them. Returns how many
  // were read, 0 when the peer has closed the connection, none when nothing arrived in time.
  // Fails with the system's error of the read.
  Result<std::optional<std::size_t>> receive_within(std::span<char> buffer,
                                                    std::chrono::milliseconds timeout);

  // True when the process at the other end runs as the user this process runs as (the
  // credentials the system recorded when the other end started listening). Fails with the
  // system's error when they cannot be read.
  Result<bool> peer_is_ours() const;

 private:
  Descriptor fd_;
};

// Connects to the local socket at `socket`, waiting at most `timeout` while its listener's queue
// is full. Fails with the system's error: ENOENT's text when nothing is at the path,
// "Connection refused (os error 111)" when no one listens on the socket there, EACCES's text when
// this user may not reach it, ENAMETOOLONG's text for a path longer than
// kMaxLocalSocketPathBytes, ETIMEDOUT's text after the time-out.
Result<LocalConnection> connect_local(const std::filesystem::path& socket,
                                      std::chrono::milliseconds timeout);

}  // namespace brackwen
