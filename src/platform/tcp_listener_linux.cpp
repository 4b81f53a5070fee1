#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/tcp_listener.h"

namespace brackwen {

Result<TcpListener> TcpListener::open_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error().wrap("opening a socket"));
  TcpListener listener(fd, port);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(last_os_error().wrap("listening on 127.0.0.1:{}", port));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return fail(last_os_error().wrap("listening on 127.0.0.1:{}", port));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(last_os_error().wrap("listening on 127.0.0.1:{}", port));
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

Result<TcpConnection> TcpListener::accept() {
  for (;;) {
    int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return TcpConnection(connection);
    if (errno != EINTR) return fail(last_os_error().wrap("accepting a connection"));
  }
}

void TcpListener::close_listening() {
  // shutdown() wakes a thread blocked in accept(); the descriptor itself stays until destruction
  // so that it cannot be reused under that thread.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace brackwen
