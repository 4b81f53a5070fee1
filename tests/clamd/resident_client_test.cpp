#include "clamd/resident_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fake_daemon.h"
#include "support/local_listener.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::FakeDaemon;
using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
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
      {"PONG" + std::string(1 << 20, '\0'), false},  // more than a ping's reply is not read
  };
  for (const auto& [reply, expected] : cases) {
    FakeDaemon daemon([&](const std::string&) { return reply; });
    EXPECT_EQ(resident_ping(daemon.socket()), expected) << reply.size();
    EXPECT_THAT(daemon.commands(), ElementsAre("PING"));
  }
}

TEST(ResidentPingTest, FalseWhenNothingListensOrThePeerStaysSilent) {
  TempDir dir;
  EXPECT_FALSE(resident_ping(brackwen::testing::unused_socket(dir)));
  FakeDaemon silent([](const std::string&) { return std::nullopt; });
  EXPECT_FALSE(resident_ping(silent.socket()));  // after kResidentPingTimeout, not 600 s
}

TEST(ResidentCommandTest, SendsFramedCommandAndReadsUntilClosed) {
  const std::string big(100000, 'x');
  FakeDaemon daemon([&](const std::string&) { return big + std::string("\xff\0", 2); });
  auto reply = resident_command(daemon.socket(), "MULTISCAN /a b", ReplyWait{}, 1 << 20);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, big + "\xEF\xBF\xBD" + std::string("\0", 1));  // invalid byte replaced
  EXPECT_THAT(daemon.commands(), ElementsAre("MULTISCAN /a b"));
  EXPECT_THAT(
      resident_command(daemon.socket(), "PING", ReplyWait{}, big.size()),
      HasError(fmt::format("the engine's reply was too large: more than {} bytes", big.size())));
}

TEST(ResidentCommandTest, SilenceLimitAndCancelEndTheWait) {
  FakeDaemon silent([](const std::string&) { return std::nullopt; });
  // The default wait is the 600 s of every daemon connection.
  EXPECT_EQ(ReplyWait{}.silence_limit, kResidentReceiveTimeout);
  EXPECT_THAT(resident_command(silent.socket(), "PING", ReplyWait{.silence_limit = 100ms}, 64),
              HasError("Connection timed out (os error 110)"));

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  EXPECT_THAT(resident_command(silent.socket(), "MULTISCAN /x", ReplyWait{.cancel = &cancel}, 64),
              HasError("cancelled"));
  canceller.join();
}

TEST(ResidentCommandTest, StreamHandsOnEachPieceAndStopsAtARefusal) {
  const std::string reply(1 << 20, 'y');
  FakeDaemon daemon([&](const std::string&) { return reply; });
  std::size_t seen = 0;
  EXPECT_THAT(resident_command_stream(daemon.socket(), "MULTISCAN /a", ReplyWait{},
                                      [&](std::string_view piece) {
                                        seen += piece.size();
                                        return Status();
                                      }),
              IsOk());
  EXPECT_EQ(seen, reply.size());
  int calls = 0;
  EXPECT_THAT(resident_command_stream(daemon.socket(), "MULTISCAN /a", ReplyWait{},
                                      [&](std::string_view) -> Status {
                                        ++calls;
                                        return fail("enough");
                                      }),
              HasError("enough"));
  EXPECT_EQ(calls, 1);
}

TEST(ResidentCommandTest, NothingListeningIsTheConnectError) {
  TempDir dir;
  EXPECT_THAT(resident_command(brackwen::testing::unused_socket(dir), "PING", ReplyWait{}, 64),
              HasError("No such file or directory (os error 2)"));
}

TEST(ResidentCommandTest, ProgramOfAnotherUserIsNotUsed) {
  brackwen::testing::ForeignLocalListener foreign;
  if (foreign.socket().empty()) GTEST_SKIP() << "needs root to listen as another user";
  const std::string refusal =
      "the program at " + foreign.socket().string() + " belongs to another user; it is not used";
  EXPECT_THAT(connect_resident(foreign.socket()), HasError(refusal));
  EXPECT_FALSE(resident_ping(foreign.socket()));
  EXPECT_THAT(resident_shutdown(foreign.socket(), std::chrono::seconds(1)), HasError(refusal));
}

}  // namespace
}  // namespace brackwen
