#include "clamd/resident_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "clamd/resident_engine.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Optional;

TEST(ResidentFilesTest, ConfigurationIsTheNineLines) {
  const ResidentFiles files = resident_files("/data/engine");
  EXPECT_EQ(files.config, "/data/engine/clamd.conf");
  EXPECT_EQ(files.output, "/data/engine/clamd.out");
  EXPECT_EQ(files.pid, "/data/engine/clamd.pid");
  EXPECT_THAT(
      resident_config_text(47335, "/data/db/clamav", files),
      Optional(std::string("# Written by Brackwen. Private to this app; not a system service.\n"
                           "TCPSocket 47335\n"
                           "TCPAddr 127.0.0.1\n"
                           "DatabaseDirectory /data/db/clamav\n"
                           "Foreground yes\n"
                           "LogFile /data/engine/clamd.log\n"
                           "TemporaryDirectory /data/engine/tmp\n"
                           "MaxThreads 4\n"
                           "ConcurrentDatabaseReload no\n")));
}

TEST(ResidentFilesTest, PathWithALineBreakIsRefused) {
  EXPECT_THAT(resident_config_text(1, "/db\nUser root", resident_files("/e")),
              HasError("/db\nUser root cannot go into the engine's configuration: it holds a "
                       "line break"));
  EXPECT_THAT(resident_config_text(1, "/db", resident_files("/e\r")),
              HasError("/e\r/clamd.log cannot go into the engine's configuration: it holds a "
                       "line break"));
}

TEST(ResidentFilesTest, SocketPathMovesToTmpFromOneHundredBytes) {
  // "/" + 87 letters + "/clamd.sock" is 99 bytes; one letter more makes 100.
  const std::string short_dir = "/" + std::string(87, 'a');
  EXPECT_EQ(resident_socket_path(short_dir), short_dir + "/clamd.sock");
  const std::string long_dir = short_dir + "a";
  const std::string moved = resident_socket_path(long_dir).string();
  EXPECT_THAT(moved, MatchesRegex("/tmp/brackwen-[0-9a-f]{12}\\.sock"));
  EXPECT_EQ(resident_socket_path(long_dir), moved);
  EXPECT_NE(resident_socket_path(long_dir + "b").string(), moved);
}

TEST(EngineErrorLinesTest, KeepsTheFirstThreeErrorLines) {
  EXPECT_THAT(engine_error_lines("LibClamAV Error: no db\r\ninfo\nerror lower\nERROR: a\n"
                                 "ERROR: b\nERROR: c\n"),
              ElementsAre("LibClamAV Error: no db", "ERROR: a", "ERROR: b"));
  EXPECT_THAT(engine_error_lines("ok\nerror only\n"), ElementsAre());
  EXPECT_THAT(engine_error_lines("last ERROR without end"), ElementsAre("last ERROR without end"));
}

}  // namespace
}  // namespace brackwen
