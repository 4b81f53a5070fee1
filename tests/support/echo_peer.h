// Both ends of a small exchange over a stream socket, for the connection tests of each kind of
// socket.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace brackwen::testing {

// On the listening socket `listener`: accepts one connection, reads what comes first (up to 16
// bytes), sends it back with "-reply" added, and closes the connection.
inline std::thread echo_once(int listener) {
  return std::thread([listener] {
    const int client = ::accept(listener, nullptr, nullptr);
    char request[16] = {};
    const ssize_t got = ::recv(client, request, sizeof request, 0);
    const std::string reply = std::string(request, got > 0 ? got : 0) + "-reply";
    ::send(client, reply.data(), reply.size(), 0);
    ::close(client);
  });
}

// What `connection` receives until its peer closes, read 4 bytes at a time; none when a read
// fails or nothing arrives for 5 s.
template <typename Connection>
std::optional<std::string> receive_until_closed(Connection& connection) {
  std::string received;
  char buffer[4];
  for (;;) {
    auto got = connection.receive_within(buffer, std::chrono::seconds(5));
    if (!got || !got->has_value()) return std::nullopt;
    if (**got == 0) return received;
    received.append(buffer, **got);
  }
}

}  // namespace brackwen::testing
