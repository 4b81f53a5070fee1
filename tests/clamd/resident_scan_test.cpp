#include "clamd/resident_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "fake_daemon.h"
#include "platform/paths.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::FakeDaemon;
using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

Detection official(std::string name) {
  return Detection{.engine = EngineKind::kClamavOfficial,
                   .name = std::move(name),
                   .detail = "official engine (resident)"};
}

std::string nul_joined(std::vector<std::string> lines) {
  std::string text;
  for (const auto& line : lines) text += line + std::string("\0", 1);
  return text;
}

TEST(MultiscanReplyTest, SplitsFoundLinesAndCountsErrors) {
  const auto parsed = parse_multiscan_reply(
      nul_joined({"/r/a: Eicar FOUND", "  /r/b: OK  ", "/r/c: Access denied. ERROR",
                  "/r/x: y: z: Sig.One FOUND", "/r/d Sig FOUND", "/r/e: SigFOUND", "", "\n",
                  "/r/f: Sig FOUND\n"}));
  EXPECT_THAT(parsed.found, ElementsAre(Pair("/r/a", "Eicar"), Pair("/r/x: y: z", "Sig.One"),
                                        Pair("/r/f", "Sig")));
  EXPECT_EQ(parsed.errors, 1u);
}

class ResidentScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("root/a", "infected");
    dir_.write("root/b", "clean");
    dir_.write("root/skipped/c", "infected");
    dir_.write("outside/d", "infected");
    fs::create_symlink(dir_ / "outside/d", dir_ / "root/link-out");
    root_ = canonical_path(dir_ / "root").value();
    outside_ = canonical_path(dir_ / "outside").value();
  }

  TempDir dir_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(ResidentScanTest, KeepsOnlyHitsInsideTheRootAndOutsideTheSkipList) {
  const std::string r = root_.string();
  FakeDaemon daemon([&](const std::string&) {
    return nul_joined({r + "/a: First FOUND", r + "/b: OK", r + "/a: Second FOUND",
                       r + "/skipped/c: Skipped FOUND", outside_.string() + "/d: Elsewhere FOUND",
                       "/etc/passwd: Elsewhere FOUND", r + "/link-out: ThroughLink FOUND",
                       r + "/gone: Vanished FOUND", r + "/locked: Access denied. ERROR"});
  });
  const std::vector<fs::path> roots{dir_ / "root"};
  const std::vector<fs::path> skip{dir_ / "root/skipped"};
  auto scan = resident_multiscan(daemon.port(), roots, skip, nullptr);
  ASSERT_THAT(scan, IsOk());
  EXPECT_THAT(daemon.commands(), ElementsAre("MULTISCAN " + r));
  // A file that vanished since cannot be resolved; its reported path still lies inside the root.
  EXPECT_THAT(scan->hits,
              ElementsAre(Pair(root_ / "a", ElementsAre(official("First"), official("Second"))),
                          Pair(root_ / "gone", ElementsAre(official("Vanished")))));
  EXPECT_EQ(scan->unscanned, 1u);
  EXPECT_FALSE(scan->cancelled);
}

TEST_F(ResidentScanTest, RootThatCannotBeResolvedFailsTheWholeScan) {
  FakeDaemon daemon(
      [&](const std::string&) { return nul_joined({root_.string() + "/a: X FOUND"}); });
  const std::vector<fs::path> roots{dir_ / "root", dir_ / "deleted"};
  EXPECT_THAT(resident_multiscan(daemon.port(), roots, {}, nullptr),
              HasError((dir_ / "deleted").string() + ": No such file or directory (os error 2)"));
}

TEST_F(ResidentScanTest, FailedCommandFailsTheScan) {
  const std::vector<fs::path> roots{dir_ / "root"};
  EXPECT_THAT(resident_multiscan(brackwen::testing::free_loopback_port(), roots, {}, nullptr),
              HasError("Connection refused (os error 111)"));
}

TEST_F(ResidentScanTest, CancelEndsTheWaitAndKeepsEarlierHits) {
  const std::string r = root_.string();
  FakeDaemon daemon([&](const std::string& command) -> std::optional<std::string> {
    if (command == "MULTISCAN " + r) return nul_joined({r + "/a: First FOUND"});
    return std::nullopt;  // the second root: a long quiet scan
  });
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const std::vector<fs::path> roots{dir_ / "root", dir_ / "outside"};
  auto scan = resident_multiscan(daemon.port(), roots, {}, &cancel);
  canceller.join();
  ASSERT_THAT(scan, IsOk());
  EXPECT_TRUE(scan->cancelled);
  EXPECT_THAT(scan->hits, ElementsAre(Pair(root_ / "a", ElementsAre(official("First")))));

  // Cancelled before the pass: nothing is sent.
  FakeDaemon idle([](const std::string&) { return std::string(); });
  auto none = resident_multiscan(idle.port(), roots, {}, &cancel);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->cancelled);
  EXPECT_TRUE(idle.commands().empty());
}

TEST_F(ResidentScanTest, MergeAddsToResultsByResolvedPath) {
  std::vector<FileResult> results = {
      {.path = dir_ / "root/b", .size = 5},                                   // clean so far
      {.path = dir_ / "root/a", .size = 8, .detections = {official("Own")}},  // already infected
  };
  fs::create_symlink(dir_ / "root", dir_ / "alias");
  ResidentHits hits;
  hits[dir_ / "alias/b"] = {official("ViaAlias")};
  hits[root_ / "a"] = {official("One"), official("Two")};
  hits["/no/such/file"] = {official("New")};

  EXPECT_EQ(merge_resident_hits(hits, results), 2u);  // b and the new file
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[0].detections, ElementsAre(official("ViaAlias")));
  EXPECT_THAT(results[1].detections,
              ElementsAre(official("Own"), official("One"), official("Two")));
  EXPECT_EQ(results[2], (FileResult{.path = "/no/such/file", .detections = {official("New")}}));
}

}  // namespace
}  // namespace brackwen
