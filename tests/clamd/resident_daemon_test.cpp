// The real ClamAV daemon, started for an engine folder of its own with a one-line database
// written here: start, who can reach it, scan, merge, stop, and the failures of a start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "clamd/resident_client.h"
#include "clamd/resident_engine.h"
#include "clamd/resident_files.h"
#include "clamd/resident_scan.h"
#include "platform/executable_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/local_listener.h"
#include "support/matchers.h"
#include "support/md5_hex.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::md5_hex;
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
    // Whatever happened, nothing is left running, and the run folder goes too.
    if (daemon_) stop_resident_engine(*daemon_);
    ignore_error(stop_resident_engine(engine_), "an engine never started needs no stop");
    ::unsetenv("BRACKWEN_CLAMD");
  }

  Status start(const fs::path& database) {
    auto daemon = start_resident_engine(engine_, database, {}, kStartLimit);
    if (!daemon) return fail(daemon.error());
    daemon_.emplace(*std::move(daemon));
    files_ = daemon_->files;
    return {};
  }

  TempDir dir_;
  fs::path engine_ = dir_ / "engine";
  std::optional<ResidentDaemon> daemon_;
  ResidentFiles files_;
};

unsigned mode_of(const fs::path& path, bool* is_socket = nullptr) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (is_socket != nullptr) *is_socket = S_ISSOCK(info.st_mode);
  return info.st_mode & 07777;
}

// The inodes of the TCP sockets that listen, over IPv4 and IPv6.
std::set<std::string> tcp_listener_inodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream rows(table);
    std::string line;
    std::getline(rows, line);  // the heading
    while (std::getline(rows, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// The inodes of the sockets that process `pid` holds.
std::set<std::string> socket_inodes_of(uint32_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code gone;
    const std::string target = fs::read_symlink(fd.path(), gone).string();
    if (!gone && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

TEST_F(ResidentDaemonTest, StartScanMergeAndStop) {
  ASSERT_THAT(start(dir_ / "db"), IsOk());
  EXPECT_TRUE(resident_ping(files_.socket));
  EXPECT_THAT(read_file(files_.pid), ::testing::Optional(std::to_string(daemon_->child.pid())));

  // An answering daemon is left alone by a second start.
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, kStartLimit),
              HasErrorMessage("the engine is already running"));
  EXPECT_TRUE(resident_ping(files_.socket));

  const std::vector<fs::path> roots{dir_ / "scan"};
  auto scan = resident_multiscan(files_.socket, roots, {}, ReplyWait{});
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

  // Asked with the connection held open, the daemon shuts down by itself rather than being
  // killed after the grace, and takes nothing of ours with it but what we remove.
  stop_resident_engine(*daemon_);
  auto ended = daemon_->child.wait();
  ASSERT_THAT(ended, IsOk());
  EXPECT_EQ(ended->text(), "exit code: 0");
  daemon_.reset();
  EXPECT_FALSE(resident_ping(files_.socket));
  EXPECT_FALSE(fs::exists(files_.pid));
  EXPECT_FALSE(fs::exists(files_.run_dir));
}

// A daemon that an earlier run left (this process holds no handle on it) is stopped through its
// pid file, even when it no longer answers (SIGSTOP): its whole process group is ended.
TEST_F(ResidentDaemonTest, StopThroughThePidFileEndsAStoppedDaemon) {
  ASSERT_THAT(start(dir_ / "db"), IsOk());
  const uint32_t pid = daemon_->child.pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  EXPECT_THAT(stop_resident_engine(engine_), IsOk());
  auto ended = daemon_->child.wait();
  ASSERT_THAT(ended, IsOk());
  EXPECT_EQ(ended->text(), "signal: 9");
  daemon_.reset();
  EXPECT_FALSE(fs::exists(files_.run_dir));
  EXPECT_FALSE(fs::exists(files_.pid));
}

// The daemon listens on its local socket alone, in a folder only this user can enter: a process
// of another user cannot connect, and no TCP port is open.
TEST_F(ResidentDaemonTest, OnlyThisUserReachesTheDaemon) {
  ASSERT_THAT(start(dir_ / "db"), IsOk());
  const uint32_t pid = daemon_->child.pid();
  bool is_socket = false;
  EXPECT_EQ(mode_of(files_.socket, &is_socket), 0600u);
  EXPECT_TRUE(is_socket);
  EXPECT_EQ(mode_of(files_.run_dir), 0700u);
  EXPECT_TRUE(fs::exists(files_.log));

  const int refused = brackwen::testing::connect_as_nobody(files_.socket);
  if (refused == -1) GTEST_SKIP() << "needs root to try as another user";
  EXPECT_EQ(refused, EACCES) << std::strerror(refused);
  // Even with the folder opened up, the socket itself keeps others out.
  fs::permissions(files_.run_dir, fs::perms(0711));
  EXPECT_EQ(brackwen::testing::connect_as_nobody(files_.socket), EACCES);
  fs::permissions(files_.run_dir, fs::perms(0700));
  EXPECT_TRUE(resident_ping(files_.socket));

  const std::set<std::string> listening = tcp_listener_inodes();
  for (const std::string& inode : socket_inodes_of(pid)) {
    EXPECT_FALSE(listening.contains(inode)) << "the daemon listens on TCP (socket " << inode << ")";
  }
}

TEST_F(ResidentDaemonTest, NoDatabaseMakesTheStartFailWithTheDaemonsErrors) {
  EXPECT_THAT(start(dir_ / "empty-db"),
              HasErrorMessage(MatchesRegex("engine exited \\(exit code: [0-9]+\\) while "
                                           "loading: .*(ERROR|Error).*")));
  EXPECT_FALSE(fs::exists(engine_ / "clamd.pid"));
}

}  // namespace
}  // namespace brackwen
