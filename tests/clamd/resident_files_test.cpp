/*
 * Checks where the resident daemon's files lie, the configuration text written for it, and which
 * lines of its output count as errors. The engine folder keeps the configuration, the pid file and
 * a record; the run folder holds the socket, log, output and temporary files.
 * prepare_resident_files makes the run folder under /tmp, and current_resident_files finds it
 * again through the record. That folder lies outside the TempDir, so the test that makes one
 * removes it itself.
 */
#include "clamd/resident_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "clamd/resident_engine.h"
#include "platform/local_socket.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Optional;

TEST(ResidentFilesTest, DaemonWritesOnlyInItsRunFolder) {
  const ResidentFiles files = resident_files("/data/engine", "/tmp/brackwen-clamd-Ab12Cd");
  EXPECT_EQ(files.config, "/data/engine/clamd.conf");
  EXPECT_EQ(files.pid, "/data/engine/clamd.pid");
  EXPECT_EQ(files.run_dir, "/tmp/brackwen-clamd-Ab12Cd");
  EXPECT_EQ(files.socket, files.run_dir / "clamd.sock");
  EXPECT_EQ(files.log, files.run_dir / "clamd.log");
  EXPECT_EQ(files.output, files.run_dir / "clamd.out");
  EXPECT_EQ(files.tmp, files.run_dir / "tmp");
  EXPECT_EQ(run_folder_record("/data/engine"), "/data/engine/clamd.run");
  const std::string run = files.run_dir.string();

  // The text is compared whole, so a directive added, dropped or moved fails here.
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

// Each engine folder gets a fresh run folder of its own, kept for the next start; whatever long
// path the data folder has, the socket's path fits. A record that names anything but one of our
// run folders is not followed.
TEST(ResidentFilesTest, RunFolderIsFreshAndRemembered) {
  TempDir dir;
  // This path is past 200 bytes, more than a Unix socket address holds. The socket fits because it
  // lies in the run folder: /tmp/brackwen-clamd-Ab12Cd/clamd.sock takes 37 bytes.
  const std::filesystem::path engine = dir / std::string(200, 'e') / "engine";
  EXPECT_FALSE(current_resident_files(engine).has_value());
  auto made = prepare_resident_files(engine);
  ASSERT_THAT(made, IsOk());
  EXPECT_THAT(made->run_dir.string(), MatchesRegex("/tmp/brackwen-clamd-[A-Za-z0-9]{6}"));
  EXPECT_LE(made->socket.native().size(), kMaxLocalSocketPathBytes);
  EXPECT_EQ(current_resident_files(engine).value_or(ResidentFiles{}).run_dir, made->run_dir);
  EXPECT_EQ(prepare_resident_files(engine).value_or(ResidentFiles{}).run_dir, made->run_dir);
  auto other = prepare_resident_files(dir / "engine2");
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(other->run_dir, made->run_dir);

  // Makes the first recorded folder real, so it is refused for where it lies and not for being
  // absent.
  dir.write("elsewhere/x", "");
  for (const std::string& record : {(dir / "elsewhere").string(), std::string("/tmp"),
                                    made->run_dir.string() + "/tmp", std::string()}) {
    dir.write(std::filesystem::relative(run_folder_record(engine), dir.path()).string(), record);
    EXPECT_FALSE(current_resident_files(engine).has_value()) << record;
  }
  std::filesystem::remove_all(made->run_dir);
  std::filesystem::remove_all(other->run_dir);
}

// A line break would let the rest of the path, here User root, stand as a directive of its own, so
// an error comes back instead of a text.
TEST(ResidentFilesTest, PathWithALineBreakIsRefused) {
  EXPECT_THAT(resident_config_text("/db\nUser root", resident_files("/e", "/r")),
              HasError("/db\nUser root cannot go into the engine's configuration: it holds a "
                       "line break"));
}

// Matching minds case: "error lower" is passed over while Error and ERROR count. The carriage
// return is cut off, and "ERROR: c" is the fourth match, so it is dropped.
TEST(EngineErrorLinesTest, KeepsTheFirstThreeErrorLines) {
  EXPECT_THAT(engine_error_lines("LibClamAV Error: no db\r\ninfo\nerror lower\nERROR: a\n"
                                 "ERROR: b\nERROR: c\n"),
              ElementsAre("LibClamAV Error: no db", "ERROR: a", "ERROR: b"));
  EXPECT_THAT(engine_error_lines("ok\nerror only\n"), ElementsAre());
  EXPECT_THAT(engine_error_lines("last ERROR without end"), ElementsAre("last ERROR without end"));
}

}  // namespace
}  // namespace brackwen
