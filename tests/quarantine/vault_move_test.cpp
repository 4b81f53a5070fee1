#include "quarantine/vault_move.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/digest.h"
#include "platform/dir_walk.h"
#include "platform/file_reader.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "quarantine/faulty_vault_file_ops.h"  // tests/quarantine
#include "quarantine/vault_folder.h"
#include "quarantine/vault_items.h"
#include "quarantine/vault_scrambler.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::testing::ElementsAre;
using testing::FaultyVaultFileOps;
using testing::FileFault;
using testing::FileOp;
using testing::HasError;
using testing::held_folder;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::MatchesRegex;
using testing::TempDir;

constexpr std::string_view kEicarBytes =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!";

const std::vector<Detection> kEicarDetections = {{EngineKind::kHashList, "Eicar-Test", "built-in"}};

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class VaultMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = vault_dir(home_.path());
    ASSERT_THAT(made, IsOk());
    vault_ = *made;
    victim_ = home_.write("downloads/victim.exe", kEicarBytes);
  }

  // The file is where it was with its bytes, and the vault holds nothing.
  void expect_untouched() {
    auto left = read_file(victim_);
    ASSERT_THAT(left, IsOk());
    EXPECT_EQ(*left, kEicarBytes);
    EXPECT_THAT(folder_entries(vault_), IsEmpty());
  }

  // A scan of the whole test folder that recorded no digest.
  ScannedFile in_home() const { return {.root = held_folder(home_.path())}; }

  TempDir home_;
  std::filesystem::path vault_;
  std::filesystem::path victim_;
};

TEST_F(VaultMoveTest, MovesTheFileAsAVerifiedScrambledCopyWithItsRecord) {
  ASSERT_EQ(::chmod(victim_.c_str(), 04750), 0);
  const uint64_t before = unix_now();
  auto item = move_to_vault(vault_, victim_, kEicarDetections, in_home());
  ASSERT_THAT(item, IsOk());
  const std::string sha256 = sha256_hex(kEicarBytes);
  EXPECT_EQ(item->sha256, sha256);
  EXPECT_EQ(item->size, kEicarBytes.size());
  EXPECT_EQ(item->original_path, victim_);
  EXPECT_EQ(item->detections, kEicarDetections);
  EXPECT_GE(item->quarantined_unix, before);
  EXPECT_EQ(item->id, fmt::format("{}-{}", item->quarantined_unix, sha256.substr(0, 12)));
  EXPECT_EQ(item->mode, 04750u);
  EXPECT_FALSE(std::filesystem::exists(victim_));

  auto record = read_file(vault_ / (item->id + ".json"));
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record, item_to_json_text(*item));
  auto copy = read_file(vault_ / (item->id + ".vault"));
  ASSERT_THAT(copy, IsOk());
  std::string expected_copy(kEicarBytes);
  scramble_vault_bytes(item->id, expected_copy);
  EXPECT_EQ(*copy, expected_copy);
  struct stat info;
  ASSERT_EQ(::stat((vault_ / (item->id + ".vault")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VaultMoveTest, RecordsTheCanonicalPathButDeletesThePathAsGiven) {
  std::filesystem::create_directory_symlink(home_ / "downloads", home_ / "link");
  const std::filesystem::path given = home_ / "link//./victim.exe";
  // The link is the scan's root, which the user chose; nothing below it is a link.
  auto item = move_to_vault(vault_, given, kEicarDetections, {.root = held_folder(home_ / "link")});
  ASSERT_THAT(item, IsOk());
  EXPECT_EQ(item->original_path, std::filesystem::canonical(home_ / "downloads") / "victim.exe");
  EXPECT_FALSE(std::filesystem::exists(victim_));
}

TEST_F(VaultMoveTest, MovesAnEmptyFile) {
  const auto empty = home_.write("empty", "");
  auto item = move_to_vault(vault_, empty, {}, in_home());
  ASSERT_THAT(item, IsOk());
  EXPECT_EQ(item->size, 0u);
  EXPECT_EQ(item->sha256, sha256_hex(""));
  EXPECT_EQ(std::filesystem::file_size(vault_ / (item->id + ".vault")), 0u);
}

TEST_F(VaultMoveTest, OnlyRegularFilesAreMoved) {
  std::filesystem::create_directory(home_ / "folder");
  std::filesystem::create_symlink(victim_, home_ / "file-link");
  std::filesystem::create_directory_symlink(home_ / "folder", home_ / "folder-link");
  ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "file-link", "folder-link", "fifo"}) {
    const std::filesystem::path path = home_ / name;
    EXPECT_THAT(move_to_vault(vault_, path, kEicarDetections, in_home()),
                HasError(fmt::format("{} is not a regular file", path.string())));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
  expect_untouched();
}

TEST_F(VaultMoveTest, AMissingFileCannotBeRead) {
  const auto missing = home_ / "missing.exe";
  EXPECT_THAT(move_to_vault(vault_, missing, kEicarDetections, in_home()),
              HasError(fmt::format("reading {}: No such file or directory (os error 2)",
                                   missing.string())));
  expect_untouched();
}

TEST_F(VaultMoveTest, AVaultThatIsAFileTakesNothing) {
  const auto not_a_folder = home_.write("plain-file", "x");
  EXPECT_THAT(move_to_vault(not_a_folder, victim_, kEicarDetections, in_home()),
              HasError("Not a directory (os error 20)"));
  expect_untouched();
}

// A name that is not UTF-8 is moved like any other, and the restore puts the same bytes back
// under the very same name, beside a name that only displays alike.
TEST_F(VaultMoveTest, ANameThatIsNotUtf8IsMovedAndRestoredUnderItsOwnBytes) {
  const auto odd = home_.write("bad\xff\xfe.com", kEicarBytes);
  const auto alike = home_.write("bad\xfe\xff.com", "another file");
  auto item = move_to_vault(vault_, odd, kEicarDetections, in_home());
  ASSERT_THAT(item, IsOk());
  EXPECT_EQ(item->original_path.native(),
            std::filesystem::canonical(home_.path()).native() + "/bad\xff\xfe.com");
  EXPECT_FALSE(std::filesystem::exists(odd));
  auto listed = list_vault_items(vault_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(*listed, ElementsAre(*item));
  EXPECT_EQ(restore_vault_item(vault_, item->id), item->original_path);
  EXPECT_EQ(read_file(odd), kEicarBytes);
  EXPECT_EQ(read_file(alike), "another file");
}

// Each step of a move made to fail: the file stays and no part of an item is left behind.
TEST_F(VaultMoveTest, EveryFailingStepKeepsTheFileAndLeavesNoPartOfAnItem) {
  const std::string path = victim_.string();
  struct Case {
    FileFault fault;
    std::string error;
  };
  const Case cases[] = {
      {{FileOp::kRead, "victim.exe"}, "reading " + path + ": Input/output error (os error 5)"},
      {{FileOp::kCreate, ".vault", EROFS}, "Read-only file system (os error 30)"},
      {{FileOp::kCreate, ".json", EROFS}, "Read-only file system (os error 30)"},
      {{FileOp::kWrite, ".vault", ENOSPC}, "No space left on device (os error 28)"},
      {{FileOp::kWrite, ".json", ENOSPC}, "No space left on device (os error 28)"},
      {{FileOp::kSync, ".vault"}, "Input/output error (os error 5)"},
      {{FileOp::kSync, ".json"}, "Input/output error (os error 5)"},
      {{FileOp::kSyncFolder, "quarantine"}, "Input/output error (os error 5)"},
      {{FileOp::kRead, ".vault"}, "Input/output error (os error 5)"},
      {{FileOp::kCorruptRead, ".vault"},
       "vault copy of " + path + " did not verify; original left in place"},
      {{FileOp::kRemove, "victim.exe", EBUSY},
       "could not remove " + path + ": Device or resource busy (os error 16); nothing quarantined"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.error);
    const FaultyVaultFileOps ops({test.fault});
    EXPECT_THAT(move_to_vault(vault_, victim_, kEicarDetections, in_home(), ops),
                HasError(test.error));
    expect_untouched();
  }
}

// The real file system, for fakes that change the files at one step of a move.
class PassThroughOps : public VaultFileOps {
 public:
  Result<FileStatus> status_below(const HeldFolder& folder, const std::filesystem::path& relative,
                                  std::filesystem::path* link) const override {
    return real().status_below(folder, relative, link);
  }
  Result<FileContents> read(const std::filesystem::path& path) const override {
    return real().read(path);
  }
  Result<std::unique_ptr<VaultReadFile>> open(const std::filesystem::path& path) const override {
    return real().open(path);
  }
  Result<std::unique_ptr<VaultReadFile>> open_below(const HeldFolder& folder,
                                                    const std::filesystem::path& relative,
                                                    std::filesystem::path* link) const override {
    return real().open_below(folder, relative, link);
  }
  Result<std::unique_ptr<NewVaultFile>> create(const std::filesystem::path& path, unsigned mode,
                                               const std::string& temporary) const override {
    return real().create(path, mode, temporary);
  }
  Status remove(const std::filesystem::path& path) const override { return real().remove(path); }
  Status remove_below(const HeldFolder& folder, const std::filesystem::path& relative,
                      const FileIdentity& expected) const override {
    return real().remove_below(folder, relative, expected);
  }
  Result<HeldFolder> hold_folder(const std::filesystem::path& path, bool create_missing,
                                 std::filesystem::path* link,
                                 UntrustedFolder* untrusted) const override {
    return real().hold_folder(path, create_missing, link, untrusted);
  }
  Result<std::unique_ptr<NewVaultFile>> create_in(const HeldFolder& folder, const std::string& name,
                                                  unsigned mode,
                                                  const std::string& temporary) const override {
    return real().create_in(folder, name, mode, temporary);
  }
  Status sync_folder(const std::filesystem::path& path) const override {
    return real().sync_folder(path);
  }
  Status sync_held_folder(const HeldFolder& folder) const override {
    return real().sync_held_folder(folder);
  }

 protected:
  static const VaultFileOps& real() { return system_vault_file_ops(); }
};

// Replaces the file between the read and the deletion, as another program might.
class ReplacingOps final : public PassThroughOps {
 public:
  explicit ReplacingOps(std::filesystem::path victim) : victim_(std::move(victim)) {}
  Result<FileStatus> status_below(const HeldFolder& folder, const std::filesystem::path& relative,
                                  std::filesystem::path* link) const override {
    if (folder.path() / relative == victim_ && ++stamps_ == 2) {
      // The old file lives on under another name, so its inode cannot be reused.
      std::filesystem::rename(victim_, victim_.string() + ".old");
      EXPECT_THAT(write_file(victim_, kEicarBytes), IsOk());
    }
    return real().status_below(folder, relative, link);
  }

 private:
  std::filesystem::path victim_;
  mutable std::atomic<int> stamps_ = 0;
};

TEST_F(VaultMoveTest, AFileReplacedAfterTheReadIsNotDeleted) {
  const ReplacingOps ops(victim_);
  EXPECT_THAT(move_to_vault(vault_, victim_, kEicarDetections, in_home(), ops),
              HasError("could not remove " + victim_.string() +
                       ": the file changed after it was read; nothing quarantined"));
  std::filesystem::remove(victim_.string() + ".old");
  expect_untouched();
}

// The scanned file's folder swapped for a link to a folder holding a file of the same name: the
// move refuses whether that file has other bytes or the very bytes the scan recorded.
TEST_F(VaultMoveTest, AFolderSwappedForALinkMovesNothing) {
  const ScannedFile scanned{.root = held_folder(home_.path()), .sha256 = sha256_hex(kEicarBytes)};
  for (const std::string_view decoy : {std::string_view("an unrelated file"), kEicarBytes}) {
    SCOPED_TRACE(decoy);
    TempDir elsewhere;
    const auto other = elsewhere.write("victim.exe", decoy);
    std::filesystem::rename(home_ / "downloads", home_ / "downloads.real");
    std::filesystem::create_directory_symlink(elsewhere.path(), home_ / "downloads");
    EXPECT_THAT(move_to_vault(vault_, victim_, kEicarDetections, scanned),
                HasError((home_ / "downloads").string() + " is a link; not moved"));
    EXPECT_EQ(read_file(other), decoy);
    std::filesystem::remove(home_ / "downloads");
    std::filesystem::rename(home_ / "downloads.real", home_ / "downloads");
    expect_untouched();
  }
}

TEST_F(VaultMoveTest, BytesOtherThanTheScanRecordedAreNotMoved) {
  const ScannedFile other_bytes{.root = held_folder(home_.path()),
                                .sha256 = sha256_hex("other bytes"),
                                .size = kEicarBytes.size()};
  EXPECT_THAT(move_to_vault(vault_, victim_, kEicarDetections, other_bytes),
              HasError(victim_.string() + " changed since it was scanned; not moved"));
  expect_untouched();
  const ScannedFile same_bytes{.root = held_folder(home_.path()),
                               .sha256 = sha256_hex(kEicarBytes),
                               .size = kEicarBytes.size()};
  EXPECT_THAT(move_to_vault(vault_, victim_, kEicarDetections, same_bytes), IsOk());
  EXPECT_FALSE(std::filesystem::exists(victim_));
}

// A copy put in the scanned file's place has the very bytes and size the scan recorded; only its
// identity tells it apart, and it is not moved.
TEST_F(VaultMoveTest, AnotherFileWithTheScannedBytesIsNotMoved) {
  const ScannedFile scanned{.root = held_folder(home_.path()),
                            .identity = file_status(victim_, /*follow_links=*/false)->identity,
                            .sha256 = sha256_hex(kEicarBytes),
                            .size = kEicarBytes.size()};
  std::filesystem::rename(victim_, victim_.string() + ".scanned");
  ASSERT_THAT(write_file(victim_, kEicarBytes), IsOk());
  EXPECT_THAT(move_to_vault(vault_, victim_, kEicarDetections, scanned),
              HasError(victim_.string() + " is no longer the file that was scanned; not moved"));
  std::filesystem::remove(victim_.string() + ".scanned");
  expect_untouched();
}

// The root a result is moved from: the longest root that holds it, checked to be the folder the
// walk began with; the file itself when it was the root; the file system's root when no root
// holds it (nothing on the way may then be a link).
TEST_F(VaultMoveTest, AResultIsMovedBeneathTheRootItsScanBeganWith) {
  const auto identity = [](const std::filesystem::path& path) {
    return file_status(path, /*follow_links=*/true)->identity;
  };
  const std::filesystem::path downloads = home_ / "downloads";
  struct Case {
    std::vector<ScanRoot> roots;
    std::string error;  // empty: moved
  };
  const Case cases[] = {
      {{{home_.path(), identity(home_.path())}, {downloads, identity(downloads)}}, ""},
      {{{victim_, identity(victim_)}}, ""},
      {{}, ""},
      {{{home_.path(), identity(home_.path())}, {downloads, identity(vault_)}},
       downloads.string() + " is no longer the folder that was scanned; not moved"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.roots.size());
    // Each restore puts a new file in the victim's place: the scan saw that one.
    const FileResult result{.path = victim_,
                            .size = kEicarBytes.size(),
                            .sha256 = sha256_hex(kEicarBytes),
                            .identity = identity(victim_)};
    for (ScanRoot& root : c.roots) {
      if (root.path == victim_) root.identity = identity(victim_);
    }
    auto scanned = scanned_file(result, c.roots);
    if (!c.error.empty()) {
      EXPECT_THAT(scanned, HasError(c.error));
      continue;
    }
    ASSERT_THAT(scanned, IsOk());
    auto item = move_to_vault(vault_, victim_, kEicarDetections, *scanned);
    ASSERT_THAT(item, IsOk());
    EXPECT_FALSE(std::filesystem::exists(victim_));
    ASSERT_THAT(restore_vault_item(vault_, item->id), IsOk());
  }
}

// Opens the real file but fails the test when a byte of the source is read.
class NoReadOps final : public PassThroughOps {
 public:
  class Unread final : public VaultReadFile {
   public:
    explicit Unread(std::unique_ptr<VaultReadFile> file) : file_(std::move(file)) {}
    const FileStatus& status() const override { return file_->status(); }
    Result<std::size_t> read_at(uint64_t, std::span<char>) override {
      ADD_FAILURE() << "the file was read";
      return fail(os_error(EIO));
    }

   private:
    std::unique_ptr<VaultReadFile> file_;
  };
  Result<std::unique_ptr<VaultReadFile>> open_below(const HeldFolder& folder,
                                                    const std::filesystem::path& relative,
                                                    std::filesystem::path* link) const override {
    auto file = real().open_below(folder, relative, link);
    if (!file) return file;
    return std::make_unique<Unread>(std::move(*file));
  }
};

// A file of another size than the scan recorded is refused before any of it is read, so that a
// large file put in a scanned file's place costs nothing.
TEST_F(VaultMoveTest, AFileOfAnotherSizeIsRefusedUnread) {
  const ScannedFile smaller{.root = held_folder(home_.path()),
                            .sha256 = sha256_hex(kEicarBytes),
                            .size = kEicarBytes.size() - 1};
  EXPECT_THAT(move_to_vault(vault_, victim_, kEicarDetections, smaller, NoReadOps()),
              HasError(victim_.string() + " changed since it was scanned; not moved"));
  expect_untouched();
}

// Swaps the victim's folder for a link to `decoy`'s folder at one step of the move.
class SwappingOps final : public PassThroughOps {
 public:
  enum class When { kBeforeRead, kBeforeRemoval };
  SwappingOps(std::filesystem::path folder, std::filesystem::path decoy_folder, When when)
      : folder_(std::move(folder)), decoy_folder_(std::move(decoy_folder)), when_(when) {}
  Result<FileStatus> status_below(const HeldFolder& folder, const std::filesystem::path& relative,
                                  std::filesystem::path* link) const override {
    if (when_ == When::kBeforeRead) swap();
    return real().status_below(folder, relative, link);
  }
  Status remove_below(const HeldFolder& folder, const std::filesystem::path& relative,
                      const FileIdentity& expected) const override {
    if (when_ == When::kBeforeRemoval) swap();
    return real().remove_below(folder, relative, expected);
  }
  // Puts the real folder back.
  void undo() const {
    if (!swapped_) return;
    std::filesystem::remove(folder_);
    std::filesystem::rename(folder_.string() + ".real", folder_);
  }

 private:
  void swap() const {
    if (std::exchange(swapped_, true)) return;
    std::filesystem::rename(folder_, folder_.string() + ".real");
    std::filesystem::create_directory_symlink(decoy_folder_, folder_);
  }
  std::filesystem::path folder_;
  std::filesystem::path decoy_folder_;
  When when_;
  mutable bool swapped_ = false;
};

TEST_F(VaultMoveTest, AFolderSwappedDuringTheMoveMovesNothing) {
  const ScannedFile scanned{.root = held_folder(home_.path()), .sha256 = sha256_hex(kEicarBytes)};
  struct Case {
    SwappingOps::When when;
    std::string error;
  };
  const Case cases[] = {
      {SwappingOps::When::kBeforeRead, "/downloads is a link; not moved"},
      // The identical decoy passes every check of the path; the folder held open refuses it.
      {SwappingOps::When::kBeforeRemoval,
       ": the file changed after it was read; nothing quarantined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir elsewhere;
    const auto decoy = elsewhere.write("victim.exe", kEicarBytes);
    const SwappingOps ops(home_ / "downloads", elsewhere.path(), c.when);
    auto moved = move_to_vault(vault_, victim_, kEicarDetections, scanned, ops);
    ops.undo();
    EXPECT_THAT(moved, HasError(::testing::EndsWith(c.error)));
    EXPECT_EQ(read_file(decoy), kEicarBytes);
    expect_untouched();
  }
}

TEST_F(VaultMoveTest, CollidingIdsNeverTouchTheOtherItem) {
  // Items of the id this move will form, for this second and the next two.
  const std::string digest = sha256_hex(kEicarBytes).substr(0, 12);
  const uint64_t now = unix_now();
  std::vector<std::string> taken;
  for (uint64_t second = now; second <= now + 2; ++second) {
    const std::string id = fmt::format("{}-{}", second, digest);
    home_.write("quarantine/" + id + ".vault", "other item");
    std::filesystem::create_directory(vault_ / (id + ".json"));  // a folder where a file goes
    taken.push_back(id);
  }
  auto item = move_to_vault(vault_, victim_, kEicarDetections, in_home());
  ASSERT_THAT(item, IsOk());
  EXPECT_THAT(item->id, MatchesRegex("[0-9]+-[0-9a-f]{12}-2"));
  for (const std::string& id : taken) {
    EXPECT_EQ(read_file(vault_ / (id + ".vault")), "other item");
    EXPECT_TRUE(std::filesystem::is_directory(vault_ / (id + ".json")));
  }
  auto restored = restore_vault_item(vault_, item->id);
  ASSERT_THAT(restored, IsOk());
  EXPECT_EQ(read_file(victim_), kEicarBytes);
}

TEST_F(VaultMoveTest, TheSameBytesMovedTwiceGiveTwoRestorableItems) {
  const auto twin = home_.write("elsewhere/twin.exe", kEicarBytes);
  auto first = move_to_vault(vault_, victim_, kEicarDetections, in_home());
  auto second = move_to_vault(vault_, twin, kEicarDetections, in_home());
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(restore_vault_item(vault_, first->id), victim_);
  EXPECT_EQ(restore_vault_item(vault_, second->id), twin);
  EXPECT_EQ(read_file(victim_), kEicarBytes);
  EXPECT_EQ(read_file(twin), kEicarBytes);
}

TEST_F(VaultMoveTest, TwoMovesOfOneFileAtOnceKeepExactlyOneItem) {
  std::optional<Result<Item>> results[2];
  {
    std::jthread a(
        [&] { results[0] = move_to_vault(vault_, victim_, kEicarDetections, in_home()); });
    std::jthread b(
        [&] { results[1] = move_to_vault(vault_, victim_, kEicarDetections, in_home()); });
  }
  const int moved = results[0]->has_value() + results[1]->has_value();
  EXPECT_EQ(moved, 1);
  auto items = list_vault_items(vault_);
  ASSERT_THAT(items, IsOk());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(folder_entries(vault_).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(victim_));
  EXPECT_THAT(restore_vault_item(vault_, (*items)[0].id), IsOk());
  EXPECT_EQ(read_file(victim_), kEicarBytes);
}

}  // namespace
}  // namespace brackwen
