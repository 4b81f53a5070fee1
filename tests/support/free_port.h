// A port on 127.0.0.1 where nothing listens: picked by the system, then released.
#pragma once

#include <cstdint>

#include "platform/tcp_listener.h"

namespace brackwen::testing {

inline uint16_t free_port() {
  auto listener = TcpListener::open_loopback(0);
  return listener ? listener->port() : 0;
}

}  // namespace brackwen::testing
