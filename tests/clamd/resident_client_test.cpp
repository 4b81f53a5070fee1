#include "clamd/resident_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fake_daemon.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::FakeDaemon;
using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Optional;
using namespace std::chrono_literals;

TEST(ResidentPingTest, OnlyPongFollowedByNulBytesCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string("PONG\0", 5), true},
      {std::string("PONG\0\0\0", 7), true},
      {"PONG", true},
      {"PONG\n", false},
      {"", false},
      {std::string("PANG\0", 5), false},
      {std::string(" PONG\0", 6), false},
  };
  for (const auto& [reply, expected] : cases) {
    FakeDaemon daemon([&](const std::string&) { return reply; });
    EXPECT_EQ(resident_ping(daemon.port()), expected) << ::testing::PrintToString(reply);
    EXPECT_THAT(daemon.commands(), ElementsAre("PING"));
  }
}

TEST(ResidentPingTest, FalseWhenNothingListensOrThePeerStaysSilent) {
  EXPECT_FALSE(resident_ping(brackwen::testing::free_loopback_port()));
  FakeDaemon silent([](const std::string&) { return std::nullopt; });
  EXPECT_FALSE(resident_ping(silent.port()));  // after kResidentPingTimeout, not 600 s
}

TEST(ResidentCommandTest, SendsFramedCommandAndReadsUntilClosed) {
  const std::string big(100000, 'x');
  FakeDaemon daemon([&](const std::string&) { return big + std::string("\xff\0", 2); });
  auto reply = resident_command(daemon.port(), "MULTISCAN /a b", ReplyWait{});
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, big + "\xEF\xBF\xBD" + std::string("\0", 1));  // invalid byte replaced
  EXPECT_THAT(daemon.commands(), ElementsAre("MULTISCAN /a b"));
}

TEST(ResidentCommandTest, SilenceLimitAndCancelEndTheWait) {
  FakeDaemon silent([](const std::string&) { return std::nullopt; });
  EXPECT_THAT(resident_command(silent.port(), "PING", ReplyWait{.silence_limit = 100ms}),
              HasError("Connection timed out (os error 110)"));

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  EXPECT_THAT(resident_command(silent.port(), "MULTISCAN /x", ReplyWait{.cancel = &cancel}),
              HasError("cancelled"));
  canceller.join();
}

TEST(ResidentCommandTest, NothingListeningIsTheConnectError) {
  EXPECT_THAT(resident_command(brackwen::testing::free_loopback_port(), "PING", ReplyWait{}),
              HasError("Connection refused (os error 111)"));
}

TEST(ResidentCommandTest, ProgramOfAnotherUserIsNotUsed) {
  brackwen::testing::ForeignListener foreign;
  if (foreign.port() == 0) GTEST_SKIP() << "needs root to listen as another user";
  EXPECT_THAT(
      connect_resident(foreign.port()),
      HasError(fmt::format("the program on 127.0.0.1:{} belongs to another user; it is not used",
                           foreign.port())));
  EXPECT_FALSE(resident_ping(foreign.port()));
  EXPECT_THAT(send_resident_shutdown(foreign.port()),
              HasError(::testing::HasSubstr("another user")));
}

}  // namespace
}  // namespace brackwen
