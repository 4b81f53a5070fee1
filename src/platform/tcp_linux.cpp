#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/tcp.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 timed out, -1 failed (errno set).
int wait_for_events(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int polled = ::poll(&entry, 1, poll_timeout_ms(deadline));
    if (polled >= 0 || errno != EINTR) return polled;
  }
}

// One row of /proc/net/tcp: the local and remote ends as the kernel prints them
// ("0100007F:B927", the raw network-order address as a host-order number, then the port) and the
// owner's uid.
struct SocketRow {
  std::string local;
  std::string remote;
  unsigned long uid = 0;
};

std::optional<SocketRow> parse_socket_row(const std::string& line) {
  std::istringstream fields(line);
  std::string slot, state, queues, timer, retransmits;
  SocketRow row;
  if (!(fields >> slot >> row.local >> row.remote >> state >> queues >> timer >> retransmits >>
        row.uid)) {
    return std::nullopt;
  }
  return row;
}

// An IPv4 end in the table's form.
Result<std::string> table_form(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (rc != 0) return fail(last_os_error());
  return fmt::format("{:08X}:{:04X}", address.sin_addr.s_addr, ntohs(address.sin_port));
}

}  // namespace

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Status TcpConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket is non-blocking: wait until the peer takes more.
        if (wait_for_events(fd_, POLLOUT, Clock::time_point::max()) < 0) {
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

Result<std::optional<std::size_t>> TcpConnection::receive_within(
    std::span<char> buffer, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int ready = wait_for_events(fd_, POLLIN, deadline);
    if (ready < 0) return fail(last_os_error());
    if (ready == 0) return std::optional<std::size_t>();
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
  }
}

Result<TcpConnection> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_os_error());
  TcpConnection connection(fd);  // closes the socket on every failure below
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return connection;
  }
  if (errno != EINPROGRESS) return fail(last_os_error());
  const int ready = wait_for_events(fd, POLLOUT, Clock::now() + timeout);
  if (ready < 0) return fail(last_os_error());
  if (ready == 0) return fail(os_error(ETIMEDOUT));
  int outcome = 0;
  socklen_t size = sizeof outcome;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) return fail(last_os_error());
  if (outcome != 0) return fail(os_error(outcome));
  return connection;
}

Result<bool> TcpConnection::peer_is_ours() const {
  auto ours = table_form(fd_, /*peer=*/false);
  if (!ours) return fail(ours.error());
  auto theirs = table_form(fd_, /*peer=*/true);
  if (!theirs) return fail(theirs.error());
  auto table = read_file("/proc/net/tcp");
  if (!table) return fail(table.error());
  // The other end's row is the one whose local end is our peer and whose remote end is us.
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    const auto row = parse_socket_row(line);
    if (row && row->local == *theirs && row->remote == *ours) {
      return row->uid == static_cast<unsigned long>(::geteuid());
    }
  }
  return false;
}

}  // namespace brackwen
