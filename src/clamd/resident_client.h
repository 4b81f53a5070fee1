// Talking to the resident ClamAV daemon over its loopback socket.
//
// One command per connection: "z", the command and a NUL byte are sent, and the reply is read
// until the daemon closes the connection. A daemon is used only when the socket at the other end
// belongs to this user, so another user's program on the port can neither answer nor be told to
// shut down. Nothing is kept between calls; every function is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tcp.h"

namespace brackwen {

// How long a PING may wait for its reply: a daemon that answers at all answers at once.
inline constexpr std::chrono::seconds kResidentPingTimeout{3};

// How a command waits for its reply.
struct ReplyWait {
  // Fail with the system's time-out error when no byte arrives for this long; none: no limit
  // (a MULTISCAN sends nothing while it walks clean files, however long that takes).
  std::optional<std::chrono::milliseconds> silence_limit;
  // When set and it turns true, the wait ends with the error "cancelled"; looked at every 250 ms.
  // Borrowed: must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// Connects to 127.0.0.1:`port` and checks the other end's owner. Fails with the system's connect
// error, or "the program on 127.0.0.1:{port} belongs to another user; it is not used".
Result<TcpConnection> connect_resident(uint16_t port);

// Sends `command` and returns the whole reply as text (invalid UTF-8 replaced by U+FFFD). Fails
// as connect_resident() does, with the system's error of the send or the receive, with the
// time-out error or with "cancelled" as `wait` says.
Result<std::string> resident_command(uint16_t port, std::string_view command,
                                     const ReplyWait& wait);

// True when a daemon of this user answers "PING" on `port` with "PONG" followed by nothing but
// NUL bytes, within kResidentPingTimeout; false on anything else. Never fails.
bool resident_ping(uint16_t port);

// Sends "SHUTDOWN" without waiting for a reply. Fails as connect_resident() does or with the
// system's error of the send.
Status send_resident_shutdown(uint16_t port);

}  // namespace brackwen
