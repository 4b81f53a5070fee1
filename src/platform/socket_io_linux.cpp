#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/internal/socket_io.h"
#include "platform/os_error.h"

namespace brackwen::internal {
namespace {

using Clock = std::chrono::steady_clock;

int poll_timeout_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

int wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int polled = ::poll(&entry, 1, poll_timeout_ms(deadline));
    if (polled >= 0 || errno != EINTR) return polled;
  }
}

Status send_all_on(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket is non-blocking: wait until the peer takes more.
        if (wait_for_socket(fd, POLLOUT, Clock::time_point::max()) < 0) {
          return fail(last_os_error());
        }
        continue;
      }
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::optional<std::size_t>> receive_within_on(int fd, std::span<char> buffer,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int ready = wait_for_socket(fd, POLLIN, deadline);
    if (ready < 0) return fail(last_os_error());
    if (ready == 0) return std::optional<std::size_t>();
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
  }
}

}  // namespace brackwen::internal
