/*
 * Follows a scan reply from raw bytes to merged file results. ReplyLines cuts the bytes at each
 * NUL, classify_multiscan_line reads one line, resident_multiscan sends a MULTISCAN command for a
 * resolved root and gathers the hits, and merge_resident_hits adds them to the results. The scan
 * tests talk to a FakeDaemon whose handler returns a scripted reply, so a reported path need not
 * exist on disk. A handler that returns nullopt stands for a daemon that stays silent.
 */
#include "clamd/resident_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "clamd/reply_lines.h"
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

// Ends each line with a NUL, the last one too, so the result is a complete reply; text appended
// after it is a line cut short. The explicit length of 1 is needed because a plain "\0" literal
// converts to an empty string.
std::string nul_joined(std::vector<std::string> lines) {
  std::string text;
  for (const auto& line : lines) text += line + std::string("\0", 1);
  return text;
}

TEST(MultiscanLineTest, FoundLinesAreSplitAtTheirLastColonAndErrorsAreTold) {
  using Kind = MultiscanLine::Kind;
  // A path may hold ": " itself, so "/r/x: y: z: Sig.One FOUND" gives the path "/r/x: y: z" and
  // the name Sig.One. Without a colon, or without the space before FOUND, a line is no hit. An
  // error line yields neither path nor name.
  const std::vector<std::tuple<std::string, Kind, std::string, std::string>> cases = {
      {"/r/a: Eicar FOUND", Kind::kFound, "/r/a", "Eicar"},
      {"  /r/b: OK  ", Kind::kOther, "", ""},
      {"/r/c: Access denied. ERROR", Kind::kError, "", ""},
      {"/r/x: y: z: Sig.One FOUND", Kind::kFound, "/r/x: y: z", "Sig.One"},
      {"/r/d Sig FOUND", Kind::kOther, "", ""},
      {"/r/e: SigFOUND", Kind::kOther, "", ""},
      {"", Kind::kOther, "", ""},
      {"\n", Kind::kOther, "", ""},
      {"/r/f: Sig FOUND\n", Kind::kFound, "/r/f", "Sig"},
  };
  for (const auto& [line, kind, path, name] : cases) {
    const MultiscanLine said = classify_multiscan_line(line);
    EXPECT_EQ(said.kind, kind) << line;
    EXPECT_EQ(said.path, path) << line;
    EXPECT_EQ(said.name, name) << line;
  }
}

TEST(ReplyLinesTest, CutsAtEveryNulWhereverTheBytesBreak) {
  const std::string reply =
      nul_joined({"one", "", "two two", std::string(20, 'x') + " FOUND"}) + "last without end";
  // Fed whole, and one byte at a time: the same lines.
  for (const std::size_t step : {reply.size(), std::size_t{1}}) {
    // The limit is 16 bytes. "last without end" is exactly 16 and is not flagged, while the 26
    // bytes of the x line are. That line still arrives whole, since the end that is kept is sized
    // by kReplyLineTailBytes and not by this limit.
    ReplyLines lines(16);
    std::vector<std::pair<std::string, bool>> seen;
    const ReplyLines::Take take = [&](const ReplyLines::Line& line) {
      seen.emplace_back(line.bytes, line.cut);
      return Status();
    };
    for (std::size_t at = 0; at < reply.size(); at += step) {
      ASSERT_THAT(lines.feed(std::string_view(reply).substr(at, step), take), IsOk());
    }
    // The long line keeps only its end, flagged as cut; the last one, never ended, is no line.
    EXPECT_THAT(seen, ElementsAre(Pair("one", false), Pair("", false), Pair("two two", false),
                                  Pair(std::string(20, 'x') + " FOUND", true)))
        << step;
    // Bytes are pending without their NUL, which is how a reply cut short can be told from a
    // finished one. The single NUL fed next completes the line and hands it on.
    EXPECT_FALSE(lines.at_line_end());
    ASSERT_THAT(lines.feed(std::string("\0", 1), take), IsOk());
    EXPECT_TRUE(lines.at_line_end());
    EXPECT_EQ(seen.back(), std::make_pair(std::string("last without end"), false));
  }
  // A line far past the limit: its end alone is handed on.
  ReplyLines lines(8);
  std::string tail;
  const ReplyLines::Take keep_tail = [&](const ReplyLines::Line& line) {
    tail = line.bytes;
    return Status();
  };
  // Before any byte is fed the reader already counts as being at a line end.
  EXPECT_TRUE(lines.at_line_end());
  ASSERT_THAT(lines.feed(std::string(100000, 'y') + " OK", keep_tail), IsOk());
  EXPECT_FALSE(lines.at_line_end());
  ASSERT_THAT(lines.feed(std::string("\0", 1), keep_tail), IsOk());
  // The 3 bytes of " OK" are part of the kept end, which leaves room for kReplyLineTailBytes - 3
  // of the y bytes.
  EXPECT_EQ(tail, std::string(kReplyLineTailBytes - 3, 'y') + " OK");
}

class ResidentScanTest : public ::testing::Test {
 protected:
  // The canonical forms are kept because the scan resolves its roots: replies and expected keys
  // must be spelled the resolved way even if the temporary folder is reached through a link.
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
    // Each line is one case. Both hits on a are kept under one key in reply order. link-out lies
    // inside the root by name but resolves to outside/d, so its hit is dropped, and the ERROR line
    // is what makes unscanned 1.
    return nul_joined({r + "/a: First FOUND", r + "/b: OK", r + "/a: Second FOUND",
                       r + "/skipped/c: Skipped FOUND", outside_.string() + "/d: Elsewhere FOUND",
                       "/etc/passwd: Elsewhere FOUND", r + "/link-out: ThroughLink FOUND",
                       r + "/gone: Vanished FOUND", r + "/locked: Access denied. ERROR"});
  });
  // The roots and the skip list are passed unresolved, while the command sent and the keys of the
  // hits carry the canonical path.
  const std::vector<fs::path> roots{dir_ / "root"};
  const std::vector<fs::path> skip{dir_ / "root/skipped"};
  auto scan = resident_multiscan(daemon.socket(), roots, skip, ReplyWait{});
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
  // The first root exists and would give a hit, yet the error of the second is all the caller
  // gets: no partial result.
  const std::vector<fs::path> roots{dir_ / "root", dir_ / "deleted"};
  EXPECT_THAT(resident_multiscan(daemon.socket(), roots, {}, ReplyWait{}),
              HasError((dir_ / "deleted").string() + ": No such file or directory (os error 2)"));
}

TEST_F(ResidentScanTest, FailedCommandFailsTheScan) {
  const std::vector<fs::path> roots{dir_ / "root"};
  EXPECT_THAT(resident_multiscan(brackwen::testing::unused_socket(dir_), roots, {}, ReplyWait{}),
              HasError("No such file or directory (os error 2)"));
  // A daemon that falls silent in its reply: the receive time-out fails the whole scan.
  FakeDaemon stalling(
      [&](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  // The short silence_limit replaces the default, so the test need not sit through a long wait.
  // 110 is ETIMEDOUT on Linux.
  EXPECT_THAT(resident_multiscan(stalling.socket(), roots, {}, ReplyWait{.silence_limit = 200ms}),
              HasError("Connection timed out (os error 110)"));
}

// A reply that ends inside a line is one whose sender went away, not the end of the scan: the
// pass fails rather than read as complete with the hits that came before.
TEST_F(ResidentScanTest, ReplyCutInsideALineFailsThePass) {
  const std::string r = root_.string();
  const std::vector<fs::path> roots{dir_ / "root"};
  // The replies end in half a line, in a bare path after a whole hit, and in a line that lacks
  // nothing but its NUL. The last shows that the missing NUL decides, however complete the words
  // look.
  for (const std::string& reply : {r + "/a: Half.Of.A.Li", nul_joined({r + "/a: Whole FOUND"}) + r,
                                   nul_joined({r + "/a: Whole FOUND"}) + r + "/b: Cut FOUND"}) {
    FakeDaemon daemon([&](const std::string&) { return reply; });
    EXPECT_THAT(resident_multiscan(daemon.socket(), roots, {}, ReplyWait{}),
                HasError("the engine stopped during the scan"))
        << reply;
  }
}

TEST_F(ResidentScanTest, KeepsTheHitsOfALongReplyAndFailsPastItsBounds) {
  const std::string r = root_.string();
  const std::vector<fs::path> roots{dir_ / "root"};
  // The handler refers to the by-value parameter reply, which outlives the daemon because a
  // function's locals are destroyed before its parameters.
  const auto scan_of = [&](std::string reply) {
    FakeDaemon daemon([&](const std::string&) { return reply; });
    return resident_multiscan(daemon.socket(), roots, {}, ReplyWait{});
  };
  // Many clean lines, one far longer than any path, and hits among them: only the hits stay.
  std::string flood;
  for (int i = 0; i < 100000; ++i) flood += fmt::format("{}/clean-{}: OK", r, i) + '\0';
  // The clean line of over 20000 bytes is far past the 8 KiB bound on a detection line, but it is
  // no detection, so it is dropped without failing the scan.
  auto scan =
      scan_of(nul_joined({r + "/a: First FOUND", r + "/" + std::string(20000, 'c') + ": OK"}) +
              flood + r + "/a: Last FOUND" + '\0');
  ASSERT_THAT(scan, IsOk());
  EXPECT_THAT(scan->hits,
              ElementsAre(Pair(root_ / "a", ElementsAre(official("First"), official("Last")))));

  std::vector<std::string> many;
  // The <= makes one hit more than kMaxResidentHits, the smallest count that must fail.
  for (std::size_t i = 0; i <= kMaxResidentHits; ++i)
    many.push_back(fmt::format("{}/f{}: X FOUND", r, i));
  EXPECT_THAT(scan_of(nul_joined(many)),
              HasError(fmt::format("the engine's reply was too large: more than {} detections",
                                   kMaxResidentHits)));
  // Long paths (one name longer than a file name may be, so the path stays as reported).
  std::vector<std::string> long_hits;
  // Leaves 64 bytes for the slash, the number and ": X FOUND", so each line stays about 50 bytes
  // under the line bound and only the total can fail. With bounds of 8 KiB and 2 MiB the loop
  // makes 258 lines of about 8140 bytes, just past 2 MiB.
  const std::string long_name(kMaxResidentLineBytes - r.size() - 64, 'n');
  for (std::size_t bytes = 0; bytes <= kMaxResidentHitBytes; bytes += kMaxResidentLineBytes - 50) {
    long_hits.push_back(fmt::format("{}/{}{}: X FOUND", r, long_hits.size(), long_name));
  }
  EXPECT_THAT(scan_of(nul_joined(long_hits)),
              HasError("the engine's reply was too large: its detections pass 2 MiB"));
  // The same length that is harmless in a clean line is an error here: a detection whose path
  // would be cut is not reported with part of a path.
  EXPECT_THAT(
      scan_of(nul_joined({r + "/" + std::string(kMaxResidentLineBytes, 'd') + ": X FOUND"})),
      HasError("the engine's reply was too large: a detection line passes 8 KiB"));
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
  auto scan = resident_multiscan(daemon.socket(), roots, {}, ReplyWait{.cancel = &cancel});
  // Joined before the first ASSERT, because a failed one returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  // A cancelled scan is a value with cancelled set and not an error, which is what lets the first
  // root's hit survive.
  ASSERT_THAT(scan, IsOk());
  EXPECT_TRUE(scan->cancelled);
  EXPECT_THAT(scan->hits, ElementsAre(Pair(root_ / "a", ElementsAre(official("First")))));

  // Cancelled before the pass: nothing is sent.
  FakeDaemon idle([](const std::string&) { return std::string(); });
  auto none = resident_multiscan(idle.socket(), roots, {}, ReplyWait{.cancel = &cancel});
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

  // The count is of files that become infected: b was clean and /no/such/file is added at the end.
  // a gains two names but had one already, so it is not counted. alias/b reaches b's result
  // because both paths resolve to the same file.
  EXPECT_EQ(merge_resident_hits(hits, results), 2u);  // b and the new file
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[0].detections, ElementsAre(official("ViaAlias")));
  EXPECT_THAT(results[1].detections,
              ElementsAre(official("Own"), official("One"), official("Two")));
  EXPECT_EQ(results[2], (FileResult{.path = "/no/such/file", .detections = {official("New")}}));
}

}  // namespace
}  // namespace brackwen
