#include "state/settings.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;

TEST(SettingsTest, SavedFileHoldsAllKeysInOrderAndReadsBack) {
  TempDir home;
  Settings settings;
  settings.watch_on = true;
  settings.watch_extra = {"/srv/in"};
  settings.schedule = Schedule{.on = true, .every = Every::kDay, .hour = 9, .kind = "quick"};
  settings.schedule_handled = -7;
  ASSERT_THAT(write_settings(home.path(), settings), IsOk());
  const std::string text = *read_file(home / "app-settings.json");
  EXPECT_TRUE(text.starts_with(
      "{\n  \"watch_on\": true,\n  \"watch_quarantine\": false,\n  \"watch_extra\": [\n"
      "    \"/srv/in\"\n  ],\n"));
  EXPECT_NE(text.find("\"watch_removed\": [],\n  \"schedule\": {"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"schedule_handled\": -7\n}"));
  EXPECT_FALSE(std::filesystem::exists(home / "app-settings.json.tmp"));
  EXPECT_EQ(read_settings(home.path()), settings);
}

TEST(SettingsTest, MinimalFilesAndUnknownKeysAreAccepted) {
  for (const char* text :
       {R"({"watch_on": true, "watch_quarantine": false,
                               "later": {"nested": [1]}, "schedule": null})",
        // A key that is no field may be given twice, also in the schedule.
        R"({"later": 1, "watch_on": true, "later": [2], "watch_quarantine": false,
                               "schedule": {"on": true, "every": "day", "hour": 9, "minute": 0,
                               "kind": "quick", "x": 1, "x": 2}})",
        "[true, false]", "[true, false]\r\n\t "}) {
    SCOPED_TRACE(text);
    TempDir home;
    home.write("app-settings.json", text);
    const Settings settings = read_settings(home.path());
    EXPECT_TRUE(settings.watch_on);
    EXPECT_TRUE(settings.watch_extra.empty());
    EXPECT_EQ(settings.schedule.has_value(),
              std::string_view(text).find("\"schedule\": {") != std::string_view::npos);
    EXPECT_FALSE(std::filesystem::exists(home / "app-settings.json.bad"));
  }
}

TEST(SettingsTest, RejectedFileGivesDefaultsAndIsKeptBeside) {
  for (const char* text :
       {"", R"({"watch_quarantine": true})", R"({"watch_on": true, "watch_on": false,
            "watch_quarantine": false})",
        R"({"watch_on": true, "watch_quarantine": false} x)",
        R"({"watch_on": true, "watch_quarantine": false,
            "schedule": {"on": true, "every": "day", "minute": 0, "kind": "quick"}})",
        R"({"watch_on": true, "watch_quarantine": true, "watch_extra": null})",
        "[true, false, [], [], null, 1, 2]",
        // A field of the schedule given twice, a negative since_unix.
        R"({"watch_on": true, "watch_quarantine": false, "schedule": {"on": true, "every": "day",
            "hour": 9, "hour": 9, "minute": 0, "kind": "quick"}})",
        R"({"watch_on": true, "watch_quarantine": false, "schedule": {"on": true, "every": "day",
            "hour": 9, "minute": 0, "kind": "quick", "since_unix": -1}})",
        // Not white space after the value: a NUL byte, a form feed; nor a byte order mark before.
        "{\"watch_on\": true, \"watch_quarantine\": false}\f",
        "\xEF\xBB\xBF{\"watch_on\": true, \"watch_quarantine\": false}"}) {
    SCOPED_TRACE(text);
    TempDir home;
    home.write("app-settings.json", text);
    EXPECT_EQ(read_settings(home.path()), Settings{});
    EXPECT_EQ(read_file(home / "app-settings.json.bad"), text);
    EXPECT_EQ(read_file(home / "app-settings.json"), text);
  }
}

// The reader once took a NUL byte for the end of the document.
TEST(SettingsTest, NulByteAfterTheValueRejectsTheFile) {
  const std::string text("{\"watch_on\": true, \"watch_quarantine\": false}\0garbage", 53);
  TempDir home;
  home.write("app-settings.json", text);
  EXPECT_EQ(read_settings(home.path()), Settings{});
  EXPECT_EQ(read_file(home / "app-settings.json.bad"), text);
}

// A settings file is a few hundred bytes: one over 16 MiB is damage even when it would parse.
TEST(SettingsTest, FileOver16MiBIsRejectedAndKeptBeside) {
  const std::string valid = R"({"watch_on": true, "watch_quarantine": true})";
  for (const std::size_t size : {std::size_t{16} << 20, (std::size_t{16} << 20) + 1}) {
    SCOPED_TRACE(size);
    TempDir home;
    const std::string text = valid + std::string(size - valid.size(), ' ');
    home.write("app-settings.json", text);
    const bool rejected = size > (std::size_t{16} << 20);
    EXPECT_EQ(read_settings(home.path()).watch_on, !rejected);
    EXPECT_EQ(std::filesystem::exists(home / "app-settings.json.bad"), rejected);
    if (rejected) {
      EXPECT_EQ(read_file(home / "app-settings.json.bad"), text);
    }
    EXPECT_EQ(std::filesystem::file_size(home / "app-settings.json"), size);
  }
}

TEST(SettingsTest, MissingFileGivesDefaultsWithoutACopy) {
  TempDir home;
  EXPECT_EQ(read_settings(home.path()), Settings{});
  EXPECT_FALSE(std::filesystem::exists(home / "app-settings.json.bad"));
}

// A folder whose name is not UTF-8 is kept by its text form and read back as its very bytes,
// apart from the folder its display form would name.
TEST(SettingsTest, FolderThatIsNotUtf8IsKeptAsItsBytes) {
  TempDir home;
  Settings settings;
  settings.watch_extra = {std::string("/srv/\xff"), std::string("/srv/\xEF\xBF\xBD")};
  settings.watch_removed = {std::string("/srv/\\xff")};
  ASSERT_TRUE(write_settings(home.path(), settings).has_value());
  EXPECT_THAT(*read_file(home / "app-settings.json"), ::testing::HasSubstr(R"("/srv/\\xff")"));
  EXPECT_EQ(read_settings(home.path()), settings);
}

}  // namespace
}  // namespace brackwen
