#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

// One row of /proc/net/tcp or tcp6: the local address as 32-bit words in the kernel's raw
// (network-order) form, the local port, the state and the owner's uid.
struct SocketRow {
  std::vector<uint32_t> address_words;
  uint16_t port = 0;
  unsigned state = 0;
  unsigned long uid = 0;
};

constexpr unsigned kListenState = 0x0A;

std::optional<SocketRow> parse_socket_row(const std::string& line) {
  std::istringstream fields(line);
  std::string slot, local, remote, state, queues, timer, retransmits;
  SocketRow row;
  if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> row.uid)) {
    return std::nullopt;
  }
  const std::size_t colon = local.find(':');
  if (colon == std::string::npos || colon % 8 != 0) return std::nullopt;
  try {
    // The kernel prints each 32-bit word of the address as a number in host order, which
    // leaves the bytes of the raw network-order value intact when parsed back the same way.
    for (std::size_t at = 0; at < colon; at += 8) {
      row.address_words.push_back(
          static_cast<uint32_t>(std::stoul(local.substr(at, 8), nullptr, 16)));
    }
    row.port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    row.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return row;
}

// Whether a listener bound to this address takes connections made to 127.0.0.1.
bool accepts_loopback_v4(const std::vector<uint32_t>& words) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (words.size() == 1) return words[0] == loopback || words[0] == 0;
  if (words.size() != 4 || words[0] != 0 || words[1] != 0) return false;
  const bool any = words[2] == 0 && words[3] == 0;
  const bool mapped_loopback = words[2] == htonl(0x0000FFFF) && words[3] == loopback;
  return any || mapped_loopback;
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

Result<bool> loopback_listener_is_ours(uint16_t port) {
  auto ipv4 = read_file("/proc/net/tcp");
  if (!ipv4) return fail(ipv4.error());
  // A system without IPv6 has no tcp6 table; then only the IPv4 listeners count.
  const std::string tables = *ipv4 + read_file("/proc/net/tcp6").value_or("");
  bool found = false;
  std::istringstream lines(tables);
  for (std::string line; std::getline(lines, line);) {
    const auto row = parse_socket_row(line);
    if (!row || row->state != kListenState || row->port != port) continue;
    if (!accepts_loopback_v4(row->address_words)) continue;
    if (row->uid != static_cast<unsigned long>(::geteuid())) return false;
    found = true;
  }
  return found;
}

}  // namespace brackwen
