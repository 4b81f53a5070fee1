#include "quarantine/vault_tidy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_scrambler.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::TempDir;

constexpr std::string_view kQuarantinedBytes = "the bytes of a quarantined file";
constexpr std::string_view kId = "1700000000-0123456789ab";

std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class VaultTidyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = *vault_dir(home_.path());
    original_ = home_ / "place" / "found.com";
    std::filesystem::create_directories(original_.parent_path());
    paths_ = *vault_item_paths(vault_, kId);
  }

  // Writes the item's copy and, when `with_record`, its record, as a move names them.
  void put_item(bool with_record) {
    std::string copy(kQuarantinedBytes);
    scramble_vault_bytes(kId, copy);
    ASSERT_THAT(write_file(paths_.copy, copy), IsOk());
    const Item item{.id = std::string(kId),
                    .original_path = original_,
                    .sha256 = sha256_hex(kQuarantinedBytes),
                    .size = kQuarantinedBytes.size(),
                    .quarantined_unix = 1700000000,
                    .mode = 0600};
    if (with_record) {
      ASSERT_THAT(write_file(paths_.record, item_to_json_text(item)), IsOk());
    }
  }

  // A marker that no running move or restore holds, as a crash leaves it.
  void put_marker(VaultMarker marker, std::string_view contents = "") {
    ASSERT_THAT(write_file(vault_marker_path(paths_, marker), contents), IsOk());
  }

  std::vector<std::string> item_files() const {
    return {std::string(kId) + ".json", std::string(kId) + ".vault"};
  }

  TempDir home_;
  std::filesystem::path vault_;
  std::filesystem::path original_;
  VaultItemPaths paths_;
};

// A move cut short: each state it can leave, and what the next vault operation makes of it.
TEST_F(VaultTidyTest, AnInterruptedMoveIsFinishedOrUndone) {
  struct Case {
    const char* name;
    bool record;    // the record had its name
    bool original;  // the file still lay in its place
    bool kept;      // the item stays
  };
  for (const Case& c : {Case{"copy named only", false, true, false},
                        Case{"item named, file not yet removed", true, true, false},
                        Case{"item named, file removed", true, false, true}}) {
    SCOPED_TRACE(c.name);
    put_item(c.record);
    put_marker(VaultMarker::kMoving);
    ASSERT_THAT(write_file(vault_ / vault_temporary_name(kId, ".json"), "{"), IsOk());
    if (c.original) {
      ASSERT_THAT(write_file(original_, kQuarantinedBytes), IsOk());
    }
    tidy_vault(vault_);
    EXPECT_EQ(entries_of(vault_), c.kept ? item_files() : std::vector<std::string>{});
    if (c.original) {
      EXPECT_EQ(read_file(original_).value_or(""), kQuarantinedBytes);
    }
    std::filesystem::remove_all(vault_);
    vault_ = *vault_dir(home_.path());
    std::filesystem::remove(original_);
  }
}

// A restore cut short: the item goes once the file is whole at its place, and stays otherwise,
// with the temporary file of its naming beside the place removed.
TEST_F(VaultTidyTest, AnInterruptedRestoreIsFinishedOrLeavesTheItem) {
  put_item(true);
  put_marker(VaultMarker::kRestoring, original_.native());
  const std::filesystem::path temporary = original_.parent_path() / restore_temporary_name(kId);
  ASSERT_THAT(write_file(temporary, kQuarantinedBytes.substr(0, 5)), IsOk());
  tidy_vault(vault_);
  EXPECT_EQ(entries_of(vault_), item_files());
  EXPECT_THAT(entries_of(original_.parent_path()), IsEmpty());

  put_marker(VaultMarker::kRestoring, original_.native());
  ASSERT_THAT(write_file(original_, kQuarantinedBytes), IsOk());
  tidy_vault(vault_);
  EXPECT_THAT(entries_of(vault_), IsEmpty());
  EXPECT_EQ(read_file(original_).value_or(""), kQuarantinedBytes);
}

// What a running move or restore holds is left alone.
TEST_F(VaultTidyTest, AMarkerHeldByARunningOperationIsLeftAlone) {
  put_item(false);
  auto held = FileLock::create_new(vault_marker_path(paths_, VaultMarker::kMoving));
  ASSERT_TRUE(held.has_value() && held->has_value());
  ASSERT_THAT(write_file(vault_ / vault_temporary_name(kId, ".vault"), "part"), IsOk());
  tidy_vault(vault_);
  EXPECT_THAT(entries_of(vault_),
              ElementsAre("." + std::string(kId) + ".vault.part", std::string(kId) + ".moving",
                          std::string(kId) + ".vault"));
  held->reset();
  tidy_vault(vault_);
  EXPECT_THAT(entries_of(vault_), IsEmpty());
}

}  // namespace
}  // namespace brackwen
