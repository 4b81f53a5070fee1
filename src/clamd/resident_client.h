// Talking to the resident ClamAV daemon over its local socket.
//
// One command per connection: "z", the command and a NUL byte are sent, and the reply is read
// until the daemon closes the connection. The socket lies in a folder that only this user can
// enter (resident_files.h), and a daemon is used only when the process at the other end runs as
// this user, so a socket that another user's program put in its place can neither answer nor
// be told to shut down. Every wait for the daemon is bounded. Nothing is kept between calls;
// every function is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/local_socket.h"

namespace brackwen {

// How long any command waits for the next bytes of its reply. A MULTISCAN sends nothing while
// the daemon walks clean files, so this is the longest a daemon may stay quiet between lines.
inline constexpr std::chrono::seconds kResidentReceiveTimeout{600};

// How long a PING may wait for its reply: a daemon that answers at all answers at once.
inline constexpr std::chrono::seconds kResidentPingTimeout{3};

// How a command waits for its reply.
struct ReplyWait {
  // Fail with the system's time-out error when no byte arrives for this long.
  std::chrono::milliseconds silence_limit = kResidentReceiveTimeout;
  // When set and it turns true, the wait ends with the error "cancelled"; looked at every 250 ms.
  // Borrowed: must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// Connects to the daemon's local socket `socket` and checks who runs the other end. Fails with
// the system's connect error, or "the program at {socket} belongs to another user; it is not
// used".
Result<LocalConnection> connect_resident(const std::filesystem::path& socket);

// Sends `command` and hands each piece of the reply to `take` as it arrives, until the daemon
// closes the connection. Fails as connect_resident() does, with the system's error of the send
// or the receive, with the time-out error or with "cancelled" as `wait` says, or with the first
// failure of `take` (no more is read).
Status resident_command_stream(const std::filesystem::path& socket, std::string_view command,
                               const ReplyWait& wait,
                               const std::function<Status(std::string_view)>& take);

// Sends `command` and returns the whole reply as text (invalid UTF-8 replaced by U+FFFD). Fails
// as resident_command_stream() does, and with "the engine's reply was too large: more than {}
// bytes" when the reply is longer than `max_bytes`.
Result<std::string> resident_command(const std::filesystem::path& socket, std::string_view command,
                                     const ReplyWait& wait, std::size_t max_bytes);

// True when a daemon of this user answers "PING" on `socket` with "PONG" followed by nothing
// but NUL bytes, within kResidentPingTimeout; false on anything else. Never fails.
bool resident_ping(const std::filesystem::path& socket);

// Sends "SHUTDOWN" and keeps the connection open until the daemon closes it, at most
// `close_wait`: the daemon ignores a command whose sender has already gone. Fails as
// connect_resident() does or with the system's error of the send; a daemon that keeps the
// connection open past `close_wait`, or breaks it, is no failure (whether it stops is for the
// caller to see).
Status resident_shutdown(const std::filesystem::path& socket, std::chrono::milliseconds close_wait);

}  // namespace brackwen
