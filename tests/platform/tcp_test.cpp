#include "platform/tcp.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/echo_peer.h"
#include "support/free_port.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at a port the system picked.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(TcpTest, ConnectToAPortNobodyListensOnIsRefused) {
  EXPECT_THAT(connect_loopback(brackwen::testing::free_port(), 2s),
              HasError("Connection refused (os error 111)"));
}

TEST(TcpTest, SendsAndReceivesUntilThePeerCloses) {
  Listener listener;
  std::thread peer = brackwen::testing::echo_once(listener.fd());
  auto connection = connect_loopback(listener.port(), 2s);
  ASSERT_THAT(connection, IsOk());
  ASSERT_THAT(connection->send_all("ping"), IsOk());
  EXPECT_EQ(brackwen::testing::receive_until_closed(*connection), "ping-reply");
  peer.join();
}

TEST(TcpTest, ReceiveFromASilentPeerTimesOutWithNothing) {
  Listener listener;
  auto connection = connect_loopback(listener.port(), 2s);
  ASSERT_THAT(connection, IsOk());
  char buffer[8];
  auto got = connection->receive_within(buffer, 50ms);
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace brackwen
