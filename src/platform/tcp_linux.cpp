#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/internal/socket_io.h"
#include "platform/os_error.h"
#include "platform/tcp.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;
using internal::wait_for_socket;

// One row of /proc/net/tcp or tcp6: the local and remote ends as the kernel prints them
// ("0100007F:B927", the raw network-order address as host-order numbers, then the port), the
// state ("0A" for a listener), the owner's uid and the socket's inode.
struct SocketRow {
  std::string local;
  std::string remote;
  std::string state;
  unsigned long uid = 0;
  std::string inode;
};

std::optional<SocketRow> parse_socket_row(const std::string& line) {
  std::istringstream fields(line);
  std::string slot, queues, timer, retransmits, timeout;
  SocketRow row;
  if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >>
        row.uid >> timeout >> row.inode)) {
    return std::nullopt;
  }
  return row;
}

// The local ends, in the tables' form, whose listeners take connections to 127.0.0.1.
bool reaches_loopback(std::string_view address) {
  for (std::string_view covering : {"0100007F", "00000000", "00000000000000000000000000000000",
                                    "0000000000000000FFFF00000100007F"}) {
    if (address == covering) return true;
  }
  return false;
}

// The inodes of the listening sockets in the table at `table_path` that reach
// 127.0.0.1:`port`.
Result<std::vector<std::string>> listener_inodes(const char* table_path, uint16_t port) {
  auto table = read_file(table_path);
  if (!table) return fail(table.error());
  const std::string port_suffix = fmt::format(":{:04X}", port);
  std::vector<std::string> inodes;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    const auto row = parse_socket_row(line);
    if (!row || row->state != "0A" || !row->local.ends_with(port_suffix)) continue;
    if (reaches_loopback(std::string_view(row->local).substr(0, row->local.size() - 5))) {
      inodes.push_back(row->inode);
    }
  }
  return inodes;
}

}  // namespace

Status TcpConnection::send_all(std::string_view bytes) {
  return internal::send_all_on(fd_.get(), bytes);
}

Result<std::optional<std::size_t>> TcpConnection::receive_within(
    std::span<char> buffer, std::chrono::milliseconds timeout) {
  return internal::receive_within_on(fd_.get(), buffer, timeout);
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
  const int ready = wait_for_socket(fd, POLLOUT, Clock::now() + timeout);
  if (ready < 0) return fail(last_os_error());
  if (ready == 0) return fail(os_error(ETIMEDOUT));
  int outcome = 0;
  socklen_t size = sizeof outcome;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) return fail(last_os_error());
  if (outcome != 0) return fail(os_error(outcome));
  return connection;
}

Result<std::vector<PortListener>> loopback_port_listeners(uint16_t port) {
  auto inodes = listener_inodes("/proc/net/tcp", port);
  if (!inodes) return fail(inodes.error());
  // A system without IPv6 has no second table.
  if (auto inodes6 = listener_inodes("/proc/net/tcp6", port)) {
    inodes->insert(inodes->end(), inodes6->begin(), inodes6->end());
  }
  std::vector<PortListener> listeners(inodes->size());
  if (inodes->empty()) return listeners;
  std::vector<std::string> links;
  for (const std::string& inode : *inodes) links.push_back("socket:[" + inode + "]");

  // Each process's descriptors name the sockets it holds; processes this one may not look into
  // are passed over.
  std::error_code error;
  for (std::filesystem::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string name = process->path().filename().string();
    uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
        name.data() + name.size()) {
      continue;
    }
    std::error_code inner;
    for (std::filesystem::directory_iterator fd(process->path() / "fd", inner), last;
         !inner && fd != last; fd.increment(inner)) {
      std::error_code unreadable;
      const std::string target = std::filesystem::read_symlink(fd->path(), unreadable).string();
      if (unreadable || !target.starts_with("socket:[")) continue;
      for (std::size_t i = 0; i < links.size(); ++i) {
        auto& owners = listeners[i].owners;
        if (target == links[i] && std::find(owners.begin(), owners.end(), pid) == owners.end()) {
          owners.push_back(pid);
        }
      }
    }
  }
  return listeners;
}

}  // namespace brackwen
