// A TCP listener on the loopback address only, for a local test server.
//
// A TcpListener owns its listening socket and closes it on destruction; it is move-only. accept()
// may be called from one thread while another thread calls close_listening(), which wakes it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/descriptor.h"
#include "platform/tcp.h"

namespace brackwen {

class TcpListener {
 public:
  // Listens on 127.0.0.1:`port`; port 0 lets the system pick a free one. Fails with the
  // system's error (for example "Address already in use (os error 98)").
  static Result<TcpListener> open_loopback(uint16_t port);

  TcpListener(TcpListener&& other) noexcept = default;
  TcpListener& operator=(TcpListener&&) = delete;

  // The port it listens on.
  uint16_t port() const { return port_; }

  // Waits for the next connection and returns it. Fails with the system's error, and once
  // close_listening() was called.
  Result<TcpConnection> accept();

  // Stops listening: a waiting accept() and every later one fail.
  void close_listening();

 private:
  TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}

  Descriptor fd_;
  uint16_t port_;
};

}  // namespace brackwen
