/*
 * Checks how scan plans are put together: which candidate folders become roots, which paths are
 * skipped and which notes go with the plan. The fixture builds a small tree in a temporary folder
 * for each test, with a linked folder and a plain file, and the tests name paths in it through
 * at(). Lists are compared element by element, so the order of roots and skipped paths is part of
 * what is checked. The quick plan also depends on environment variables and the current folder, so
 * its test saves them before it changes them.
 */
#include "scan/scan_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/json.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Paths = std::vector<std::filesystem::path>;

// Puts the variables and the current folder back as they were, so later tests see them unchanged.
class EnvironmentRestorer {
 public:
  EnvironmentRestorer() : folder_(std::filesystem::current_path()) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An unset variable is kept apart from one set to nothing, since the two lead to different
      // homes. The value is copied because a later setenv may invalidate the pointer from getenv.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentRestorer() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The restorer is local to the test body, so this runs before the fixture destroys dir_, while
    // the process may still stand inside that folder.
    std::filesystem::current_path(folder_);
  }

 private:
  // A test that changes another variable has to add it here, or the change leaks into later tests.
  static constexpr const char* kNames[] = {"HOME", "USERPROFILE", "TMPDIR"};
  std::filesystem::path folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ScanPlanTest : public ::testing::Test {
 protected:
  ScanPlanTest() {
    // "a" and "A" are two folders only where the file system tells case apart; the case test below
    // needs that.
    for (const char* name : {"a", "a/b", "a/b/c", "A", "docs", "docs2"}) {
      std::filesystem::create_directories(dir_ / name);
    }
    // The first argument is the target: link leads to a/b.
    std::filesystem::create_directory_symlink(dir_ / "a/b", dir_ / "link");
    dir_.write("file", "x");
  }
  std::filesystem::path at(std::string_view name) const { return dir_ / name; }

  TempDir dir_;
};

TEST_F(ScanPlanTest, AddScanRootsKeepsExistingFoldersWithoutNesting) {
  struct Case {
    std::vector<std::string> candidates;
    std::vector<std::string> roots;
  };
  // In the second row a/b/c is taken first and docs next; then a, which contains a/b/c, pushes it
  // out and goes to the end. In the third row docs is a prefix of docs2 as text but not as a
  // folder, so both stay.
  const Case cases[] = {
      {{"a/b", "a/b/c", "a/b"}, {"a/b"}},       // inside or equal to a root: dropped
      {{"a/b/c", "docs", "a"}, {"docs", "a"}},  // a later container replaces, at the end
      {{"docs", "docs2"}, {"docs", "docs2"}},   // a sibling with a longer name
      {{"a", "A"}, {"a", "A"}},                 // case matters
      {{"missing", "file", "link"}, {"link"}},  // a link to a folder, under its own path
  };
  for (const Case& c : cases) {
    Paths candidates, expected;
    for (const auto& name : c.candidates) candidates.push_back(at(name));
    for (const auto& name : c.roots) expected.push_back(at(name));
    EXPECT_EQ(add_scan_roots(candidates), expected) << c.candidates.front();
  }
}

TEST_F(ScanPlanTest, QuickPlanStartsFromHomeThenUserProfile) {
  // Has to come before the first setenv, or it would save the test's own values.
  EnvironmentRestorer restorer;
  std::filesystem::create_directories(at("home/Documents"));
  std::filesystem::create_directories(at("home/Downloads"));
  std::filesystem::create_directories(at("home/.config/autostart"));
  std::filesystem::create_directories(at("profile/Desktop"));
  ::setenv("TMPDIR", at("home/Documents/tmp").c_str(), 1);
  // The temporary folder lies inside home/Documents, and the expected roots hold no separate entry
  // for it.
  std::filesystem::create_directories(at("home/Documents/tmp"));
  ::setenv("USERPROFILE", at("profile").c_str(), 1);

  ::setenv("HOME", at("home").c_str(), 1);
  // HOME and USERPROFILE are both set here, and nothing of the profile folder appears among the
  // roots: HOME wins.
  ScanPlan plan = quick_scan_plan(at("data"));
  Paths expected = {at("home/Downloads"), at("home/Documents"), at("home/.config/autostart")};
  // Whether this folder exists depends on the machine, so the expectation follows it.
  if (std::filesystem::is_directory("/etc/xdg/autostart")) expected.push_back("/etc/xdg/autostart");
  EXPECT_EQ(plan.roots, expected);
  EXPECT_EQ(plan.skip, Paths{at("data")});
  // Nothing here is kept only in the cloud, so no note says it is left out.
  EXPECT_THAT(plan.notes, ElementsAre("Files larger than 256 MB are skipped and counted."));

  ::unsetenv("HOME");
  EXPECT_EQ(quick_scan_plan(at("data")).roots.front(), at("profile/Desktop"));

  // A home set to nothing means the current folder.
  ::setenv("HOME", "", 1);
  // USERPROFILE is still set, yet it is not used: an empty HOME counts as set. The root is then
  // relative, so the process must stand in a folder that has a Downloads.
  ASSERT_EQ(::chdir(at("home").c_str()), 0);
  EXPECT_EQ(quick_scan_plan(at("data")).roots.front(), std::filesystem::path("Downloads"));
}

TEST_F(ScanPlanTest, FullPlanCoversTheSystemDiskWithItsNotes) {
  ScanPlan plan = full_scan_plan(at("data"));
  EXPECT_EQ(plan.roots, Paths{"/"});
  // The extra parentheses keep the commas of the list from splitting the macro's arguments.
  EXPECT_EQ(plan.skip, (Paths{at("data"), "/proc", "/sys", "/dev", "/run"}));
  EXPECT_THAT(plan.notes,
              ElementsAre("Files larger than 256 MB are skipped and counted.",
                          "Folders this account cannot open are counted and listed, not scanned.",
                          "Only the system drive (/) is scanned; other drives are left out."));
}

TEST_F(ScanPlanTest, DataDirSkipList) {
  const auto data = at("link/data");  // reached through a link: canonical form differs
  std::filesystem::create_directories(data);
  // canonical() fails on a path that does not exist, so the folder is created first.
  const auto canonical = std::filesystem::canonical(data);
  EXPECT_THAT(data_dir_skip_list(data, {data}), IsEmpty());
  // The root is spelled canonically and the data folder through the link, so being inside has to
  // be judged across both spellings.
  EXPECT_THAT(data_dir_skip_list(data, {canonical / "x"}), IsEmpty());
  // This root contains the data folder, which really is a/b/data. The walk may meet it under
  // either spelling, so both are listed.
  EXPECT_EQ(data_dir_skip_list(data, {at("a")}), (Paths{data, canonical}));
  // Both spellings are the same here and are listed once.
  EXPECT_EQ(data_dir_skip_list(canonical, {at("a")}), Paths{canonical});
  // A folder that cannot be resolved is still listed as given.
  EXPECT_EQ(data_dir_skip_list(at("nowhere"), {at("a")}), Paths{at("nowhere")});
}

TEST_F(ScanPlanTest, FolderPlanKeepsThePathsAndSkipsTheDataFolder) {
  const auto data = at("docs");
  auto plan = folder_scan_plan(data, {at("file").native(), at("a").native()});
  ASSERT_TRUE(plan.has_value());
  // A plain file is a valid root here, while add_scan_roots drops it.
  EXPECT_EQ(plan->roots, (Paths{at("file"), at("a")}));
  EXPECT_EQ(plan->skip, Paths{data});
  EXPECT_THAT(plan->notes, ElementsAre(kSizeNote));
  // A scan of the data folder itself keeps nothing out.
  EXPECT_THAT(folder_scan_plan(data, {data.native()})->skip, IsEmpty());

  // The first path that cannot be looked up is named; a link that leads nowhere is one.
  std::filesystem::create_directory_symlink(at("gone"), at("dangling"));
  EXPECT_THAT(folder_scan_plan(data, {at("a").native(), at("dangling").native(), "/nowhere"}),
              HasError(at("dangling").native() + " does not exist"));
}

TEST_F(ScanPlanTest, PlanValueRefusesPathsThatAreNotUtf8) {
  ScanPlan plan{.roots = {"/r"}, .skip = {"/s"}, .notes = {"n"}};
  EXPECT_EQ(to_compact_json(*scan_plan_to_value(plan)),
            R"({"roots":["/r"],"skip":["/s"],"notes":["n"]})");
  // The byte 0xff occurs nowhere in valid UTF-8, though a Linux path may hold it. One such path
  // fails the whole conversion instead of being left out.
  plan.skip.push_back("/bad\xff");
  EXPECT_THAT(scan_plan_to_value(plan), HasError("path contains invalid UTF-8 characters"));
}

}  // namespace
}  // namespace brackwen
