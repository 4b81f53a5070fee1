#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/internal/socket_io.h"
#include "platform/local_socket.h"
#include "platform/os_error.h"

namespace brackwen {

static_assert(sizeof(sockaddr_un::sun_path) == kMaxLocalSocketPathBytes + 1);

Status LocalConnection::send_all(std::string_view bytes) {
  return internal::send_all_on(fd_.get(), bytes);
}

Result<std::optional<std::size_t>> LocalConnection::receive_within(
    std::span<char> buffer, std::chrono::milliseconds timeout) {
  return internal::receive_within_on(fd_.get(), buffer, timeout);
}

Result<bool> LocalConnection::peer_is_ours() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return fail(last_os_error());
  return peer.uid == ::geteuid();
}

Result<LocalConnection> connect_local(const std::filesystem::path& socket,
                                      std::chrono::milliseconds timeout) {
  const std::string& text = socket.native();
  if (text.size() > kMaxLocalSocketPathBytes) return fail(os_error(ENAMETOOLONG));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  LocalConnection connection(fd);  // closes the socket on every failure below
  // A blocking connect to a local socket waits only while the listener's queue is full, and no
  // longer than the send time-out.
  // (A zero time-out would mean none at all.)
  const int64_t micros =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  const timeval limit{.tv_sec = micros / 1'000'000, .tv_usec = micros % 1'000'000};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail(last_os_error());
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return fail(os_error(ETIMEDOUT));
    return fail(last_os_error());
  }
  // Every later wait is a poll with its own time-out.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail(last_os_error());
  return connection;
}

}  // namespace brackwen
