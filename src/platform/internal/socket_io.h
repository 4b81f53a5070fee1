// Sending and bounded receiving on a connected non-blocking stream socket, shared by the TCP and
// the local connections. Internal to src/platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace brackwen::internal {

// Waits for the poll `events` on `fd` until `deadline` (time_point::max(): no limit): 1 ready,
// 0 timed out, -1 failed (errno set).
int wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Sends all of `bytes` on `fd`, waiting while the peer's buffer is full. Fails with the system's
// error (a peer that has gone: EPIPE; no signal is raised).
Status send_all_on(int fd, std::string_view bytes);

// Waits at most `timeout` for bytes on `fd` and reads up to `buffer.size()` of them. Returns how
// many were read, 0 when the peer has closed the connection, none when nothing arrived in time.
// Fails with the system's error of the wait or the read.
Result<std::optional<std::size_t>> receive_within_on(int fd, std::span<char> buffer,
                                                     std::chrono::milliseconds timeout);

}  // namespace brackwen::internal
