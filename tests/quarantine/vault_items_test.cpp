#include "quarantine/vault_items.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/digest.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "quarantine/faulty_vault_file_ops.h"  // tests/quarantine
#include "quarantine/vault_folder.h"
#include "quarantine/vault_move.h"
#include "quarantine/vault_scrambler.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FaultyVaultFileOps;
using testing::FileFault;
using testing::FileOp;
using testing::HasError;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::TempDir;

constexpr std::string_view kBytes = "harmless bytes that a scan found";

const std::vector<Detection> kDetections = {{EngineKind::kYara, "rule_a", "core.yar"}};

// Writes an item's two files directly, as an earlier move would have.
Item put_item(const std::filesystem::path& vault, std::string id, std::filesystem::path original,
              std::string_view bytes = kBytes) {
  Item item{.id = std::move(id),
            .original_path = std::move(original),
            .sha256 = sha256_hex(bytes),
            .size = bytes.size(),
            .detections = kDetections,
            .quarantined_unix = 1700000000};
  std::string copy(bytes);
  scramble_vault_bytes(item.id, copy);
  EXPECT_THAT(write_file(vault / (item.id + ".vault"), copy), IsOk());
  EXPECT_THAT(write_file(vault / (item.id + ".json"), item_to_json_text(item)), IsOk());
  return item;
}

template <typename T>
Status only_status(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> result;
  for (const Item& item : items) result.push_back(item.id);
  return result;
}

class VaultItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = vault_dir(home_.path());
    ASSERT_THAT(made, IsOk());
    vault_ = *made;
  }

  // The item is still listed with its copy, and nothing was written at `target`.
  void expect_item_kept(const std::string& id, const std::filesystem::path& target) {
    EXPECT_THAT(read_vault_item(vault_, id), IsOk());
    EXPECT_TRUE(std::filesystem::exists(vault_ / (id + ".vault")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
  }

  TempDir home_;
  std::filesystem::path vault_;
};

TEST_F(VaultItemsTest, ListsRecordsSortedByIdAndSkipsWhatIsNoItem) {
  auto empty = list_vault_items(vault_);
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());

  put_item(vault_, "1700000009-bbbbbbbbbbbb", "/a");
  put_item(vault_, "1700000001-ffffffffffff", "/b");
  put_item(vault_, "1700000001-ffffffffffff-2", "/c");
  put_item(vault_, "999999999-000000000000", "/d");
  home_.write("quarantine/orphan.vault", "copy without a record");
  home_.write("quarantine/foreign.json", R"({"name": "not an item"})");
  home_.write("quarantine/.json", "{}");
  const Item capital = put_item(vault_, "1600000000-cccccccccccc", "/e");
  std::filesystem::rename(vault_ / (capital.id + ".json"), vault_ / (capital.id + ".JSON"));

  auto items = list_vault_items(vault_);
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT(ids(*items), ElementsAre("1700000001-ffffffffffff", "1700000001-ffffffffffff-2",
                                       "1700000009-bbbbbbbbbbbb", "999999999-000000000000"));
  EXPECT_EQ((*items)[0].original_path, "/b");
}

TEST_F(VaultItemsTest, ARecordThatCannotBeReadIsPassedOverAndAMissingFolderFails) {
  put_item(vault_, "1-a", "/a");
  std::filesystem::create_directory(vault_ / "folder.json");
  std::filesystem::create_symlink(vault_ / "loop.json", vault_ / "loop.json");
  auto items = list_vault_items(vault_);
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT(ids(*items), ElementsAre("1-a"));
  EXPECT_THAT(list_vault_items(home_ / "missing"),
              HasError("No such file or directory (os error 2)"));
}

TEST_F(VaultItemsTest, DeleteRemovesBothFilesAndAnswersTheRecord) {
  const Item item = put_item(vault_, "1-a", "/home/u/x.exe");
  auto deleted = delete_vault_item(vault_, "1-a");
  ASSERT_THAT(deleted, IsOk());
  EXPECT_EQ(*deleted, item);
  EXPECT_TRUE(std::filesystem::is_empty(vault_));
}

TEST_F(VaultItemsTest, DeleteFailures) {
  EXPECT_THAT(delete_vault_item(vault_, "a.b"), HasError("not a quarantine id: a.b"));
  EXPECT_THAT(delete_vault_item(vault_, "1-a"),
              HasError("no quarantined item 1-a: No such file or directory (os error 2)"));
  put_item(vault_, "2-a", "/x");
  std::filesystem::remove(vault_ / "2-a.vault");
  EXPECT_THAT(delete_vault_item(vault_, "2-a"), HasError("No such file or directory (os error 2)"));
  EXPECT_THAT(read_vault_item(vault_, "2-a"), IsOk());

  put_item(vault_, "3-a", "/x");
  const FaultyVaultFileOps ops({{FileOp::kRemove, "3-a.json", EBUSY}});
  EXPECT_THAT(delete_vault_item(vault_, "3-a", ops),
              HasError("Device or resource busy (os error 16)"));
  EXPECT_THAT(read_vault_item(vault_, "3-a"), IsOk());
}

TEST_F(VaultItemsTest, RestoreWritesTheFileBackAndRemovesTheItem) {
  const auto target = home_ / "gone/deeper/x.exe";
  put_item(vault_, "1-a", target);
  auto restored = restore_vault_item(vault_, "1-a");
  ASSERT_THAT(restored, IsOk());
  EXPECT_EQ(*restored, target);
  EXPECT_EQ(read_file(target), kBytes);
  EXPECT_FALSE(std::filesystem::exists(vault_ / "1-a.vault"));
  EXPECT_FALSE(std::filesystem::exists(vault_ / "1-a.json"));
}

TEST_F(VaultItemsTest, RestoreToAnotherTarget) {
  put_item(vault_, "1-a", home_ / "original.exe");
  EXPECT_EQ(restore_vault_item(vault_, "1-a", home_ / "other.exe"), home_ / "other.exe");
  EXPECT_EQ(read_file(home_ / "other.exe"), kBytes);
  EXPECT_FALSE(std::filesystem::exists(home_ / "original.exe"));
}

TEST_F(VaultItemsTest, RestoreNeverReplacesOrFollowsWhatIsAtTheTarget) {
  const auto target = home_ / "x.exe";
  put_item(vault_, "1-a", target);
  const std::string refusal = target.string() + " already exists; move or rename that file first";

  home_.write("x.exe", "a newer file");
  EXPECT_THAT(restore_vault_item(vault_, "1-a"), HasError(refusal));
  EXPECT_EQ(read_file(target), "a newer file");

  std::filesystem::remove(target);
  std::filesystem::create_symlink(home_ / "nowhere", target);  // a dangling link
  EXPECT_THAT(restore_vault_item(vault_, "1-a"), HasError(refusal));
  EXPECT_FALSE(std::filesystem::exists(home_ / "nowhere"));

  std::filesystem::remove(target);
  EXPECT_THAT(restore_vault_item(vault_, "1-a"), IsOk());
  EXPECT_EQ(read_file(target), kBytes);
}

TEST_F(VaultItemsTest, RestoreRefusesDamagedCopiesAndEditedRecords) {
  const auto target = home_ / "x.exe";
  put_item(vault_, "1-a", target);
  std::string copy = *read_file(vault_ / "1-a.vault");
  copy[3] ^= 0x20;
  ASSERT_THAT(write_file(vault_ / "1-a.vault", copy), IsOk());
  EXPECT_THAT(restore_vault_item(vault_, "1-a"),
              HasError("vault item 1-a is damaged (SHA-256 mismatch); not restored"));
  expect_item_kept("1-a", target);

  put_item(vault_, "2-a", "relative/x.exe");
  EXPECT_THAT(restore_vault_item(vault_, "2-a"),
              HasError("vault item 2-a records a relative path relative/x.exe; not restored"));
  EXPECT_EQ(restore_vault_item(vault_, "2-a", home_ / "chosen.exe"), home_ / "chosen.exe");

  Item edited = put_item(vault_, "3-a", target);
  edited.id = "../3-a";
  ASSERT_THAT(write_file(vault_ / "3-a.json", item_to_json_text(edited)), IsOk());
  EXPECT_THAT(restore_vault_item(vault_, "3-a"), HasError("not a quarantine id: ../3-a"));
  expect_item_kept("3-a", target);

  EXPECT_THAT(restore_vault_item(vault_, "4 a"), HasError("not a quarantine id: 4 a"));
}

TEST_F(VaultItemsTest, RestoreFailuresOnTheRealFileSystemKeepTheItem) {
  const auto blocked = home_.write("a-file", "x") / "x.exe";  // a file where a folder must be
  put_item(vault_, "1-a", blocked);
  EXPECT_THAT(restore_vault_item(vault_, "1-a"), HasError("Not a directory (os error 20)"));
  expect_item_kept("1-a", blocked);

  const auto target = home_ / "x.exe";
  put_item(vault_, "2-a", target);
  std::filesystem::remove(vault_ / "2-a.vault");
  std::filesystem::create_directory(vault_ / "2-a.vault");  // a folder where the copy must be
  EXPECT_THAT(
      restore_vault_item(vault_, "2-a"),
      HasError("reading " + (vault_ / "2-a.vault").string() + ": Is a directory (os error 21)"));
  EXPECT_FALSE(std::filesystem::exists(target));

  std::filesystem::create_directory(vault_ / "3-a.json");
  EXPECT_THAT(restore_vault_item(vault_, "3-a"),
              HasError("no quarantined item 3-a: Is a directory (os error 21)"));
}

// Each step of writing the file back made to fail: the item stays and nothing is at the target.
TEST_F(VaultItemsTest, EveryFailingWriteStepKeepsTheItemAndLeavesNoPartialFile) {
  const auto target = home_ / "back/x.exe";
  put_item(vault_, "1-a", target);
  const FileFault faults[] = {
      {FileOp::kRead, "1-a.vault"},      {FileOp::kCreate, "x.exe", EROFS},
      {FileOp::kWrite, "x.exe", ENOSPC}, {FileOp::kSync, "x.exe"},
      {FileOp::kSyncFolder, "back"},
  };
  for (const FileFault& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.op));
    const FaultyVaultFileOps ops({fault});
    // A copy that cannot be read is named.
    const std::string reading =
        fault.op == FileOp::kRead ? "reading " + (vault_ / "1-a.vault").string() + ": " : "";
    EXPECT_THAT(restore_vault_item(vault_, "1-a", std::nullopt, ops),
                HasError(reading + os_error(fault.error_code).full_text()));
    expect_item_kept("1-a", target);
  }
}

TEST_F(VaultItemsTest, ARemovalFailingAfterTheRestoreLeavesTheFileInPlace) {
  const auto target = home_ / "x.exe";
  put_item(vault_, "1-a", target);
  const FaultyVaultFileOps ops({{FileOp::kRemove, "1-a.vault", EBUSY}});
  EXPECT_THAT(restore_vault_item(vault_, "1-a", std::nullopt, ops),
              HasError("Device or resource busy (os error 16)"));
  EXPECT_EQ(read_file(target), kBytes);
  EXPECT_THAT(read_vault_item(vault_, "1-a"), IsOk());
}

// A restore or a deletion that finds the item claimed waits; once the claim goes, it acts on the
// item when it is still there, and otherwise says it is no longer in the vault.
TEST_F(VaultItemsTest, ARestoreOrDeletionWaitsForTheClaimOnTheItem) {
  const auto target = home_ / "x.exe";
  const std::string gone =
      "vault item 1-a is no longer in the vault; it was restored or deleted meanwhile";
  const struct {
    const char* name;
    std::function<Status()> act;
    bool remove_meanwhile;
    std::optional<std::string> error;
  } cases[] = {
      {"delete", [&] { return only_status(delete_vault_item(vault_, "1-a")); }, false,
       std::nullopt},
      {"restore", [&] { return only_status(restore_vault_item(vault_, "1-a")); }, false,
       std::nullopt},
      {"delete after a removal", [&] { return only_status(delete_vault_item(vault_, "1-a")); },
       true, gone},
      {"restore after a removal", [&] { return only_status(restore_vault_item(vault_, "1-a")); },
       true, gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    put_item(vault_, "1-a", target);
    auto claim = FileLock::acquire(vault_ / "1-a.json");
    ASSERT_THAT(claim, IsOk());
    std::atomic<bool> done = false;
    Status outcome;
    std::thread acting([&] {
      outcome = c.act();
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done) << "it acted on a claimed item";
    if (c.remove_meanwhile) {
      std::filesystem::remove(vault_ / "1-a.vault");
      std::filesystem::remove(vault_ / "1-a.json");
    }
    claim->reset();
    acting.join();
    if (c.error) {
      EXPECT_THAT(outcome, HasError(*c.error));
    } else {
      EXPECT_THAT(outcome, IsOk());
    }
    EXPECT_FALSE(std::filesystem::exists(vault_ / "1-a.json"));
  }
}

TEST_F(VaultItemsTest, AMovedFileComesBackByteForByte) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 31 + i / 7));
  const auto file = home_.write("docs/report.bin", bytes);
  auto item =
      move_to_vault(vault_, file, kDetections, {.root = testing::held_folder(home_.path())});
  ASSERT_THAT(item, IsOk());
  auto listed = list_vault_items(vault_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(*listed, ElementsAre(*item));
  EXPECT_EQ(restore_vault_item(vault_, item->id), file);
  EXPECT_EQ(read_file(file), bytes);
}

}  // namespace
}  // namespace brackwen
