#include "clamd/resident_client.h"

#include <cerrno>

#include "base/utf8.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;

// A connect to loopback is answered at once or refused; this only bounds a stuck system.
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::milliseconds kCancelCheckPeriod{250};

std::string framed(std::string_view command) {
  std::string bytes = "z";
  bytes += command;
  bytes += '\0';
  return bytes;
}

bool cancelled(const ReplyWait& wait) {
  return wait.cancel != nullptr && wait.cancel->load(std::memory_order_relaxed);
}

Result<std::string> read_until_closed(TcpConnection& connection, const ReplyWait& wait) {
  std::string bytes;
  char buffer[8192];
  auto last_byte = Clock::now();
  for (;;) {
    if (cancelled(wait)) return fail("cancelled");
    auto slice = kCancelCheckPeriod;
    if (wait.silence_limit) {
      const auto left = *wait.silence_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  Clock::now() - last_byte);
      if (left.count() <= 0) return fail(os_error(ETIMEDOUT));
      slice = std::min(slice, left);
    }
    auto got = connection.receive_within(buffer, slice);
    if (!got) return fail(got.error());
    if (!got->has_value()) continue;
    if (**got == 0) return to_utf8_lossy(bytes);
    bytes.append(buffer, **got);
    last_byte = Clock::now();
  }
}

}  // namespace

Result<TcpConnection> connect_resident(uint16_t port) {
  auto connection = connect_loopback(port, kConnectTimeout);
  if (!connection) return fail(connection.error());
  auto ours = connection->peer_is_ours();
  if (!ours) return fail(ours.error());
  if (!*ours)
    return fail("the program on 127.0.0.1:{} belongs to another user; it is not used", port);
  return connection;
}

Result<std::string> resident_command(uint16_t port, std::string_view command,
                                     const ReplyWait& wait) {
  auto connection = connect_resident(port);
  if (!connection) return fail(connection.error());
  if (auto sent = connection->send_all(framed(command)); !sent) return fail(sent.error());
  return read_until_closed(*connection, wait);
}

bool resident_ping(uint16_t port) {
  auto reply = resident_command(port, "PING", ReplyWait{.silence_limit = kResidentPingTimeout});
  if (!reply) return false;
  std::string_view text = *reply;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text == "PONG";
}

Status send_resident_shutdown(uint16_t port) {
  auto connection = connect_resident(port);
  if (!connection) return fail(connection.error());
  return connection->send_all(framed("SHUTDOWN"));
}

}  // namespace brackwen
