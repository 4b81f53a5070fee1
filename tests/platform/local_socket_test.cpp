#include "platform/local_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/echo_peer.h"
#include "support/local_listener.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::Optional;
using namespace std::chrono_literals;

TEST(LocalSocketTest, ConnectFailsWithTheSystemsError) {
  TempDir dir;
  EXPECT_THAT(connect_local(dir / "none.sock", 1s),
              HasError("No such file or directory (os error 2)"));
  // A socket file whose listener has gone.
  const int stale = brackwen::testing::bind_local_listener(dir / "stale.sock");
  ASSERT_GE(stale, 0);
  ::close(stale);
  EXPECT_THAT(connect_local(dir / "stale.sock", 1s), HasError("Connection refused (os error 111)"));
  EXPECT_THAT(connect_local("/tmp/" + std::string(kMaxLocalSocketPathBytes, 'a'), 1s),
              HasError("File name too long (os error 36)"));
}

TEST(LocalSocketTest, SendsReceivesAndKnowsItsOwnPeer) {
  TempDir dir;
  // The longest path a socket may have works.
  const std::string name(kMaxLocalSocketPathBytes - dir.path().native().size() - 1, 's');
  const int listener = brackwen::testing::bind_local_listener(dir / name);
  ASSERT_GE(listener, 0);
  std::thread peer = brackwen::testing::echo_once(listener);
  auto connection = connect_local(dir / name, 2s);
  ASSERT_THAT(connection, IsOk());
  EXPECT_THAT(connection->peer_is_ours(), Optional(true));
  ASSERT_THAT(connection->send_all("ping"), IsOk());
  EXPECT_EQ(brackwen::testing::receive_until_closed(*connection), "ping-reply");
  peer.join();
  ::close(listener);

  // A listener that never answers: the wait ends with nothing.
  const int silent = brackwen::testing::bind_local_listener(dir / "silent.sock");
  auto quiet = connect_local(dir / "silent.sock", 2s);
  ASSERT_THAT(quiet, IsOk());
  char buffer[4];
  auto nothing = quiet->receive_within(buffer, 50ms);
  ASSERT_THAT(nothing, IsOk());
  EXPECT_FALSE(nothing->has_value());
  ::close(silent);
}

TEST(LocalSocketTest, PeerOfAnotherUserIsNotOurs) {
  brackwen::testing::ForeignLocalListener foreign;
  if (foreign.socket().empty()) GTEST_SKIP() << "needs root to listen as another user";
  auto connection = connect_local(foreign.socket(), 2s);
  ASSERT_THAT(connection, IsOk());
  EXPECT_THAT(connection->peer_is_ours(), Optional(false));
}

}  // namespace
}  // namespace brackwen
