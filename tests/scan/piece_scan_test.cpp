// A file read in pieces must give exactly what one read of the whole file gives.
#include "scan/piece_scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/hex.h"
#include "base/limits.h"
#include "clamav/signature_db.h"
#include "pe_image.h"
#include "scan/pe_sections.h"
#include "scan/scan_worker.h"
#include "support/bytes.h"
#include "support/md5_hex.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;
using ::brackwen::testing::md5_hex;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

std::string hex_of(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

ScanEngines engines_from(std::initializer_list<std::pair<std::string_view, std::string>> files) {
  SignatureDb db;
  for (const auto& [name, text] : files) load_signature_file(db, name, text, false);
  EXPECT_TRUE(finish_database(db).has_value());
  ScanEngines engines;
  engines.clamav = std::move(db);
  return engines;
}

std::vector<std::string> names_of(const ScanOutcome& outcome) {
  std::vector<std::string> names;
  for (const Detection& detection : outcome.detections) names.push_back(detection.name);
  return names;
}

// A PE image of pseudo-random bytes with hits of every kind planted around the offsets where
// pieces of 64, 100 and 4,096 bytes end, and a section that spans several pieces.
class PieceScanTest : public ::testing::Test {
 protected:
  PieceScanTest() {
    content_ = pe_image({{3000, 1000}, {40, 20000}}, 24'000);
    std::mt19937 random(11);
    for (std::size_t i = 256; i < content_.size(); ++i)
      content_[i] = static_cast<char>('a' + random() % 20);  // no byte of the planted texts
    auto plant = [&](std::size_t at, std::string_view text) {
      content_.replace(at, text.size(), text);
    };
    plant(1593, "LITERAL-ACROSS");  // over 1,600 (25 x 64, 16 x 100)
    plant(4090, "WINDOW<");         // "WINDOW<" 3 to 9 bytes ">GAP" over 4096
    plant(4100, ">GAP");
    plant(8190, "AT-8190");      // at an offset, over the boundary at 8192
    plant(12'295, "RANGE-HIT");  // within 12,280 + 20, over 12,300
    plant(content_.size() - 9, "END-HIT!!");
    plant(1200, "STAR-START");  // unbounded: start in the first section,
    plant(20'010, "STAR-END");  // end in the second, over 20,000
    engines_ = engines_from(
        {{"own.ndb", "Plant.Literal:0:*:" + hex_of("LITERAL-ACROSS") + "\n" +
                         "Plant.Window:0:*:" + hex_of("WINDOW<") + "{3-9}" + hex_of(">GAP") + "\n" +
                         "Plant.At:1:8190:" + hex_of("AT-8190") + "\n" +
                         "Plant.Range:0:12280,20:" + hex_of("RANGE-HIT") + "\n" +
                         "Plant.End:0:EOF-9:" + hex_of("END-HIT!!") + "\n" +
                         "Plant.Star:1:*:" + hex_of("STAR-START") + "*" + hex_of("STAR-END") +
                         "\n" + "Plant.NotElf:6:*:" + hex_of("LITERAL-ACROSS") + "\n"},
         {"own.mdb",
          "3000:" + md5_hex(std::string_view(content_).substr(1000, 3000)) + ":Plant.Section\n"},
         {"own.hdb", md5_hex(content_) + ":" + std::to_string(content_.size()) + ":Plant.File\n"}});
    path_ = dir_.write("planted.bin", content_);
  }

  std::optional<ScanOutcome> scan_pieces(const ScanEngines& engines, std::size_t piece_bytes,
                                         const std::function<void(uint64_t)>& after_piece = {}) {
    auto reader = open_file(path_, OpenPolicy::kFollowLinks);
    EXPECT_TRUE(reader.has_value());
    return scan_in_pieces(engines, *reader, piece_bytes, nullptr, after_piece);
  }

  TempDir dir_;
  std::string content_;
  std::filesystem::path path_;
  ScanEngines engines_;
};

TEST_F(PieceScanTest, PiecesGiveTheDetectionsAndDigestsOfOneRead) {
  const ScanOutcome whole = ScanWorker(engines_, {}).scan_bytes(bytes_of(content_));
  EXPECT_THAT(names_of(whole),
              IsSupersetOf({"Plant.File", "Plant.Section", "Plant.Literal", "Plant.Window",
                            "Plant.At", "Plant.Range", "Plant.End", "Plant.Star"}));
  for (const std::size_t piece_bytes : {std::size_t{64}, std::size_t{100}, std::size_t{4096},
                                        content_.size() - 1, content_.size() + 1}) {
    auto pieces = scan_pieces(engines_, piece_bytes);
    ASSERT_TRUE(pieces.has_value()) << piece_bytes;
    EXPECT_EQ(pieces->detections, whole.detections) << piece_bytes;
    EXPECT_EQ(pieces->digests, whole.digests) << piece_bytes;
    EXPECT_EQ(pieces->allowlisted, whole.allowlisted) << piece_bytes;
    EXPECT_EQ(pieces->errors, whole.errors) << piece_bytes;
  }

  const ScanEngines allowing = engines_from(
      {{"own.fp", md5_hex(content_) + ":" + std::to_string(content_.size()) + ":Plant.Good\n"},
       {"own.ndb", "Plant.Literal:0:*:" + hex_of("LITERAL-ACROSS") + "\n"}});
  auto cleared = scan_pieces(allowing, 100);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->allowlisted,
            ScanWorker(allowing, {}).scan_bytes(bytes_of(content_)).allowlisted);
  EXPECT_EQ(cleared->allowlisted, "Plant.Good (own.fp)");
  EXPECT_TRUE(cleared->detections.empty());

  const std::atomic<bool> stopped{true};
  auto reader = open_file(path_, OpenPolicy::kFollowLinks);
  ASSERT_TRUE(reader.has_value());
  auto cancelled = scan_in_pieces(engines_, *reader, 100, &stopped);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->errors,
            ScanWorker(engines_, {.cancel = &stopped}).scan_bytes(bytes_of(content_)).errors);
  EXPECT_THAT(cancelled->errors, ElementsAre(StartsWith("body signatures: ")));
}

// A file that grows, shrinks or is rewritten while it is read in pieces has no one answer: the
// caller is told to read it again.
TEST_F(PieceScanTest, AFileThatChangesWhileReadIsGivenBack) {
  struct Change {
    const char* what;
    std::function<void(int fd)> apply;
  };
  const std::vector<Change> changes = {
      {"grows", [](int fd) { ASSERT_EQ(::pwrite(fd, "more", 4, 24'000), 4); }},
      {"shrinks", [](int fd) { ASSERT_EQ(::ftruncate(fd, 5000), 0); }},
      // A rewrite in the same clock tick as the file's creation keeps its modification time on
      // kernels with coarse timestamps; the time is moved so that the rewrite shows on any.
      {"rewritten",
       [](int fd) {
         ASSERT_EQ(::pwrite(fd, "zz", 2, 100), 2);
         const struct timespec earlier[2] = {{.tv_sec = 1, .tv_nsec = 0},
                                             {.tv_sec = 1, .tv_nsec = 0}};
         ASSERT_EQ(::futimens(fd, earlier), 0);
       }},
  };
  for (const Change& change : changes) {
    dir_.write("planted.bin", content_);
    bool changed = false;
    auto outcome = scan_pieces(engines_, 4096, [&](uint64_t read_so_far) {
      if (read_so_far < 8192 || changed) return;
      changed = true;
      const int fd = ::open(path_.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      change.apply(fd);
      ::close(fd);
    });
    EXPECT_TRUE(changed) << change.what;
    EXPECT_FALSE(outcome.has_value()) << change.what;
  }
}

// A file scan reads a file over the large-file size in pieces: a literal across the boundary of
// its first two pieces is found, and its digests are those of the whole file.
TEST(LargeFileScanTest, ScanFileGivesTheAnswerOfOneReadForALargeFile) {
  TempDir dir;
  const auto path = dir / "large.bin";
  const std::string literal = "ACROSS-THE-PIECES";
  const uint64_t at = 4 * 1024 * 1024 - 7;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLargeFileBytes + 1000)), 0);
    ASSERT_EQ(::pwrite(fd, literal.data(), literal.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(literal.size()));
    ::close(fd);
  }
  std::string content(kLargeFileBytes + 1000, '\0');
  content.replace(at, literal.size(), literal);
  const ScanEngines engines =
      engines_from({{"own.ndb", "Large.Body:0:*:" + hex_of(literal) + "\n"}});
  const ScanOutcome whole = ScanWorker(engines, {}).scan_bytes(bytes_of(content));
  ASSERT_EQ(names_of(whole), std::vector<std::string>{"Large.Body"});

  const PathScan scan = ScanWorker(engines, {}).scan_file(path);
  EXPECT_TRUE(scan.scanned);
  EXPECT_EQ(scan.result.detections, whole.detections);
  EXPECT_EQ(scan.result.sha256, to_hex(whole.digests.sha256));
  EXPECT_EQ(scan.result.error, std::nullopt);
}

}  // namespace
}  // namespace brackwen
