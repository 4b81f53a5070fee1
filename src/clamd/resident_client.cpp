/*
 * Carries out one command per connection. Commands go through connect_resident(), which checks the
 * peer before any byte is sent, and are framed the same way. resident_command_stream() passes
 * reply pieces on as they arrive; resident_command() collects them up to a limit, and
 * resident_ping() builds on that. resident_shutdown() has its own receive loop, since it discards
 * the reply.
 */
#include "clamd/resident_client.h"

#include <cerrno>

#include "base/utf8.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;

// A connect to a local socket is answered at once; this only bounds a daemon whose queue of
// connections is full.
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::milliseconds kCancelCheckPeriod{250};

// The longest reply a PING looks at: "PONG" and a few NUL bytes.
constexpr std::size_t kMaxPingReplyBytes = 64;

// "PING" becomes six bytes: 'z', the four letters and the closing NUL, which is part of the
// string's size and so is sent too.
std::string framed(std::string_view command) {
  std::string bytes = "z";
  bytes += command;
  bytes += '\0';
  return bytes;
}

bool cancelled(const ReplyWait& wait) {
  return wait.cancel != nullptr && wait.cancel->load(std::memory_order_relaxed);
}

Status read_until_closed(LocalConnection& connection, const ReplyWait& wait,
                         const std::function<Status(std::string_view)>& take) {
  char buffer[65536];
  auto last_byte = Clock::now();
  for (;;) {
    if (cancelled(wait)) return fail("cancelled");
    // The limit is on silence, not on the whole reply: each piece restarts it, so a daemon that
    // keeps sending may take longer in total.
    const auto left = wait.silence_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - last_byte);
    if (left.count() <= 0) return fail(os_error(ETIMEDOUT));
    // Waiting in slices of at most 250 ms lets the loop look at `cancel` even when the limit is
    // 600 s; an empty result only means that the slice ran out.
    auto got = connection.receive_within(buffer, std::min(kCancelCheckPeriod, left));
    if (!got) return fail(got.error());
    if (!got->has_value()) continue;
    // A close counts as success even in the middle of a line; a caller that feeds ReplyLines can
    // tell by at_line_end().
    if (**got == 0) return {};
    if (auto taken = take(std::string_view(buffer, **got)); !taken) return taken;
    // Taken after take() returns, so a slow consumer does not use up the daemon's time.
    last_byte = Clock::now();
  }
}

}  // namespace

Result<LocalConnection> connect_resident(const std::filesystem::path& socket) {
  auto connection = connect_local(socket, kConnectTimeout);
  if (!connection) return fail(connection.error());
  auto ours = connection->peer_is_ours();
  if (!ours) return fail(ours.error());
  if (!*ours)
    return fail("the program at {} belongs to another user; it is not used", display(socket));
  return connection;
}

Status resident_command_stream(const std::filesystem::path& socket, std::string_view command,
                               const ReplyWait& wait,
                               const std::function<Status(std::string_view)>& take) {
  auto connection = connect_resident(socket);
  if (!connection) return fail(connection.error());
  if (auto sent = connection->send_all(framed(command)); !sent) return fail(sent.error());
  return read_until_closed(*connection, wait, take);
}

Result<std::string> resident_command(const std::filesystem::path& socket, std::string_view command,
                                     const ReplyWait& wait, std::size_t max_bytes) {
  std::string bytes;
  auto read = resident_command_stream(socket, command, wait, [&](std::string_view piece) -> Status {
    // The subtraction cannot wrap, because bytes never grows past max_bytes. With a limit of 64
    // and 60 held, a piece of 5 fails and one of 4 fits.
    if (piece.size() > max_bytes - bytes.size()) {
      return fail("the engine's reply was too large: more than {} bytes", max_bytes);
    }
    bytes.append(piece);
    return {};
  });
  if (!read) return fail(read.error());
  // Decoded only once whole, so a character split between two pieces is not taken for invalid
  // UTF-8.
  return to_utf8_lossy(bytes);
}

bool resident_ping(const std::filesystem::path& socket) {
  auto reply = resident_command(socket, "PING", ReplyWait{.silence_limit = kResidentPingTimeout},
                                kMaxPingReplyBytes);
  if (!reply) return false;
  std::string_view text = *reply;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text == "PONG";
}

Status resident_shutdown(const std::filesystem::path& socket,
                         std::chrono::milliseconds close_wait) {
  auto connection = connect_resident(socket);
  if (!connection) return fail(connection.error());
  if (auto sent = connection->send_all(framed("SHUTDOWN")); !sent) return sent;
  // One fixed deadline: unlike in read_until_closed(), bytes that arrive do not extend the wait.
  const auto deadline = Clock::now() + close_wait;
  char buffer[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    auto got = connection->receive_within(buffer, left);
    // Closed, broken or still open at the deadline: the request has been heard or never will be.
    if (!got || (got->has_value() && **got == 0)) return {};
  }
}

}  // namespace brackwen
