// The real ClamAV daemon, started on a free loopback port with a one-line database written
// here: start, scan, merge, stop, and the failures of a start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "clamd/resident_client.h"
#include "clamd/resident_engine.h"
#include "clamd/resident_files.h"
#include "clamd/resident_scan.h"
#include "fake_daemon.h"
#include "platform/executable_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Pair;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/sbin/clamd";
constexpr auto kStartLimit = 120s;

// The EICAR test file, put together here so that no file of the source tree holds it.
std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!" +
         "$H+H*";
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class ResidentDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_executable_file(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
    ::setenv("BRACKWEN_CLAMD", kDaemon, 1);
    dir_.write("db/test.hdb", md5_hex(eicar()) + ":68:Brackwen.Test.Eicar\n");
    fs::create_directories(dir_ / "empty-db");
    dir_.write("scan/eicar.com", eicar());
    dir_.write("scan/clean.txt", "nothing to see\n");
  }

  void TearDown() override {
    // Whatever happened, nothing is left running.
    (void)stop_resident_engine(port_, engine_);
    if (started_pid_ != 0) (void)kill_process_tree(started_pid_);
    ::unsetenv("BRACKWEN_CLAMD");
  }

  Result<uint32_t> start(const fs::path& database) {
    auto pid = start_resident_engine(port_, engine_, database, kStartLimit);
    if (pid) started_pid_ = *pid;
    return pid;
  }

  TempDir dir_;
  fs::path engine_ = dir_ / "engine";
  uint16_t port_ = brackwen::testing::free_loopback_port();
  uint32_t started_pid_ = 0;
};

TEST_F(ResidentDaemonTest, StartScanMergeAndStop) {
  ASSERT_FALSE(resident_ping(port_));
  auto pid = start(dir_ / "db");
  ASSERT_THAT(pid, IsOk());
  EXPECT_TRUE(resident_ping(port_));
  EXPECT_THAT(read_file(resident_files(engine_).pid), ::testing::Optional(std::to_string(*pid)));

  // An answering daemon is left alone by a second start.
  EXPECT_THAT(start_resident_engine(port_, engine_, dir_ / "db", kStartLimit),
              HasErrorMessage("the engine is already running"));
  EXPECT_TRUE(resident_ping(port_));

  const std::vector<fs::path> roots{dir_ / "scan"};
  auto scan = resident_multiscan(port_, roots, {}, nullptr);
  ASSERT_THAT(scan, IsOk());
  const fs::path infected = canonical_path(dir_ / "scan/eicar.com").value();
  ASSERT_THAT(scan->hits, ElementsAre(Pair(
                              infected, ElementsAre(::testing::Field(
                                            &Detection::name, HasSubstr("Brackwen.Test.Eicar"))))));
  EXPECT_EQ(scan->hits.begin()->second[0].engine, EngineKind::kClamavOfficial);
  EXPECT_EQ(scan->unscanned, 0u);

  // Our own engine found the clean file clean; the daemon's hit becomes a new result.
  std::vector<FileResult> results{{.path = dir_ / "scan/clean.txt", .size = 15}};
  EXPECT_EQ(merge_resident_hits(scan->hits, results), 1u);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].path, infected);
  EXPECT_TRUE(results[0].detections.empty());

  ASSERT_THAT(stop_resident_engine(port_, engine_), IsOk());
  EXPECT_FALSE(resident_ping(port_));
  EXPECT_FALSE(fs::exists(resident_files(engine_).pid));
}

TEST_F(ResidentDaemonTest, NoDatabaseMakesTheStartFailWithTheDaemonsErrors) {
  EXPECT_THAT(start(dir_ / "empty-db"),
              HasErrorMessage(MatchesRegex("engine exited \\(exit code: [0-9]+\\) while "
                                           "loading: .*(ERROR|Error).*")));
  EXPECT_FALSE(fs::exists(resident_files(engine_).pid));
  EXPECT_FALSE(resident_ping(port_));
}

TEST_F(ResidentDaemonTest, PortTakenMakesTheStartFail) {
  // A silent listener of our own holds the port: it never answers PING.
  brackwen::testing::FakeDaemon holder([](const std::string&) { return std::nullopt; });
  port_ = holder.port();
  EXPECT_THAT(start(dir_ / "db"),
              HasErrorMessage(MatchesRegex("engine exited \\(exit code: [0-9]+\\) while "
                                           "loading: .*Address already in use.*")));
}

}  // namespace
}  // namespace brackwen
