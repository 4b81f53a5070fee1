#include "clamd/resident_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "clamd/resident_engine.h"
#include "platform/local_socket.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Optional;

TEST(ResidentFilesTest, DaemonWritesOnlyInItsRunFolderUnderTmp) {
  const ResidentFiles files = resident_files("/data/engine");
  EXPECT_EQ(files.config, "/data/engine/clamd.conf");
  EXPECT_EQ(files.pid, "/data/engine/clamd.pid");
  const std::string run = files.run_dir.string();
  EXPECT_THAT(run, MatchesRegex(fmt::format("/tmp/brackwen-clamd-{}-[0-9a-f]{{12}}", ::geteuid())));
  EXPECT_EQ(files.socket, files.run_dir / "clamd.sock");
  EXPECT_EQ(files.log, files.run_dir / "clamd.log");
  EXPECT_EQ(files.output, files.run_dir / "clamd.out");
  EXPECT_EQ(files.tmp, files.run_dir / "tmp");
  EXPECT_EQ(resident_socket_path("/data/engine"), files.socket);
  // Each engine folder has its own; a long one still gives a socket path that fits.
  EXPECT_NE(resident_files("/data/engine2").run_dir, files.run_dir);
  EXPECT_LE(resident_socket_path("/" + std::string(4000, 'a')).native().size(),
            kMaxLocalSocketPathBytes);

  EXPECT_THAT(resident_config_text("/data/db/clamav", files),
              Optional("# Written by Brackwen. Private to this app; not a system service.\n"
                       "LocalSocket " +
                       run +
                       "/clamd.sock\n"
                       "LocalSocketMode 600\n"
                       "DatabaseDirectory /data/db/clamav\n"
                       "Foreground yes\n"
                       "LogFile " +
                       run +
                       "/clamd.log\n"
                       "TemporaryDirectory " +
                       run +
                       "/tmp\n"
                       "MaxThreads 4\n"
                       "ConcurrentDatabaseReload no\n"));
}

TEST(ResidentFilesTest, PathWithALineBreakIsRefused) {
  EXPECT_THAT(resident_config_text("/db\nUser root", resident_files("/e")),
              HasError("/db\nUser root cannot go into the engine's configuration: it holds a "
                       "line break"));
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
